#!/usr/bin/env python3
"""End-to-end dialogues of the "storagemgmt" script and conversion operations with the
real daemon on the simulated host: user scripts, the SAP certificates and scripts, reboot
preparation, masking sets, the conversion steps, the layout received in-band and the
conversion's clean-up. The scripts are real shell scripts at the agent's own paths.

  storagemgmt_scripts_e2e.py --binary path/to/zerizoze [unittest options]   (inside in-simhost.sh)
"""

import contextlib
import os
import pwd
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import daemon_e2e  # noqa: E402
import storagemgmt_e2e as sm  # noqa: E402
from daemon_e2e import Agent  # noqa: E402

SCALE = 0.005
SCRIPTS = "/kdr/scripts"
OUT = "/srv/out"


def write_script(path, body, mode=0o755):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, mode)


def root_account():
    return pwd.getpwuid(0)


def stamp(line):
    """Seconds of the day of a log line."""
    clock = line.split(" ")[1]
    h, m, sec = clock.split(":")
    return int(h) * 3600 + int(m) * 60 + float(sec)


def read(path):
    with open(path) as f:
        return f.read()


@contextlib.contextmanager
def host_files(oratab, hosts):
    """/etc/oratab and /etc/hosts with the given texts while the block runs, as they were after."""
    saved = {p: read(p) if os.path.exists(p) else None for p in ("/etc/hosts", "/etc/oratab")}
    try:
        for path, text in (("/etc/oratab", oratab), ("/etc/hosts", hosts)):
            with open(path, "w") as f:
                f.write(text)
        yield
    finally:
        for path, text in saved.items():
            if text is None:
                if os.path.exists(path):
                    os.unlink(path)
            else:
                with open(path, "w") as f:
                    f.write(text)


# Writes its arguments (one a line) and the password it was given to $OUT/<name>.args;
# EXIT=n makes it exit with n, SIG=n ends it with signal n.
RECORDER = """out=%s/$(basename "$0").args
: > "$out"
for a in "$0" "$@"; do printf '%%s\\n' "$a" >> "$out"; done
echo "env=${SRC_USER_PASSWD-unset}" >> "$out"
echo "the password is ${SRC_USER_PASSWD-unset}"
code=0
for a in "$@"; do
  case "$a" in
    EXIT=*) code=${a#EXIT=} ;;
    SIG=*) kill -${a#SIG=} $$ ;;
  esac
done
exit $code
""" % OUT


class StorageMgmtScriptsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.environ["KDR_TEST_TIMESCALE"] = str(SCALE)
        # A value of the agent's own environment for "$NAME" in a script parameter; the
        # runner's HOME may be unset.
        os.environ["KDR_TEST_SAPDIR"] = "/srv/sapdir"
        cls.agent = Agent(["ChallengeClient = false", "HeartbeatInterval = 2"]).start()

    @classmethod
    def tearDownClass(cls):
        assert cls.agent.stop() == 0

    def setUp(self):
        shutil.rmtree(OUT, ignore_errors=True)
        os.makedirs(OUT)
        os.chmod(OUT, 0o777)

    def assertReplies(self, cases):
        dialogues = [sm.Dialogue(self.agent, command) for command, _ in cases]
        for (command, expected), d in zip(cases, dialogues):
            with self.subTest(command=command):
                self.assertEqual((expected, True), (d.recv(), d.closed()))
            d.close()

    def test_executescript(self):
        write_script(SCRIPTS + "/exit3.sh", "exit 3\n")
        write_script(SCRIPTS + "/ok.sh", "exit 0\n")
        write_script(SCRIPTS + "/noexec.sh", "exit 0\n", 0o644)
        write_script(SCRIPTS + "/check.sh", "echo ran > %s/check\n" % OUT)
        write_script(SCRIPTS + "/who.sh", "id -u > %s/who\nenv >> %s/who\n" % (OUT, OUT))

        def refused(code, message):
            return sm.failed("executescript", errorcode=str(code), message=message)
        op = '<storagemgmt opcode="executescript" %s/>'
        self.assertReplies([
            (op % 'scriptname="exit3.sh"',
             refused(5579, "Keldora Connector: User script has failed with error. The script returned the error code 3")),
            (op % 'scriptname="ok.sh"', sm.ok("executescript")),
            (op % 'scriptname="noexec.sh"',
             refused(5562, "Script does not have executable permissions. Superscript validation failed")),
            (op % 'scriptname="missing.sh"', refused(5560, "Script not found. Superscript validation failed")),
            (op % "", refused(5921, "Keldora Connector: Invalid parameters while executing script.")),
            (op % 'scriptname="dir/../check.sh"', sm.ok("executescript")),
            (op % 'scriptname="who.sh" username="nobody" password="c2VjcmV0"', sm.ok("executescript")),
        ])
        self.assertEqual("ran\n", read(OUT + "/check"))
        who = read(OUT + "/who").splitlines()
        self.assertEqual(str(pwd.getpwnam("nobody").pw_uid), who[0])
        # The request's values are not handed to the script.
        self.assertFalse([line for line in who[1:] if "c2VjcmV0" in line])

    def test_executescript_of_another_account_never_runs_as_root(self):
        """A script another account could have changed is not run as root: not as the agent's own
        user, nor when the request names root (or another name of uid 0) as the user to run as.
        As that account itself it runs."""
        nobody = pwd.getpwnam("nobody").pw_uid
        write_script(SCRIPTS + "/theirs.sh", "id -u >> %s/theirs\n" % OUT)
        os.chown(SCRIPTS + "/theirs.sh", nobody, -1)
        refused = sm.failed("executescript", errorcode="5562",
                            message="Script does not have executable permissions. Superscript validation failed")
        op = '<storagemgmt opcode="executescript" scriptname="theirs.sh" %s/>'
        for user in ("", 'username="root"', 'username="%s"' % pwd.getpwuid(0).pw_name):
            with self.subTest(user=user):
                self.assertEqual((refused, True), sm.ask(self.agent, op % user))
                self.assertFalse(os.path.exists(OUT + "/theirs"))
        self.assertEqual((sm.ok("executescript"), True), sm.ask(self.agent, op % 'username="nobody"'))
        self.assertEqual("%d\n" % nobody, read(OUT + "/theirs"))
        os.unlink(SCRIPTS + "/theirs.sh")

    def test_executescript_as_a_user_only_root_or_that_user_could_change(self):
        """Run as a named account, the script and the folders above it are ones only root or that
        account could have changed: a third account's script never runs with its identity."""
        nobody = pwd.getpwnam("nobody")
        daemon = pwd.getpwnam("daemon")
        script = SCRIPTS + "/as.sh"
        refused = sm.failed("executescript", errorcode="5562",
                            message="Script does not have executable permissions. Superscript validation failed")
        op = '<storagemgmt opcode="executescript" scriptname="as.sh" username="%s"/>'
        # (what another account holds, its owner, the mode of the script, run as, runs)
        cases = [
            ("file", nobody, 0o755, "daemon", False),
            ("folder", nobody, 0o755, "daemon", False),
            ("file", daemon, 0o775, "daemon", False),   # its group could change it
            ("file", daemon, 0o757, "daemon", False),   # anyone could change it
            ("file", daemon, 0o755, "daemon", True),    # the user's own script
            ("file", nobody, 0o755, "nobody", True),
            ("file", root_account(), 0o755, "daemon", True),
        ]
        for what, owner, mode, user, runs in cases:
            with self.subTest(what=what, owner=owner.pw_name, mode=oct(mode), user=user):
                write_script(script, "id -u > %s/as\n" % OUT, mode)
                os.chown(script if what == "file" else SCRIPTS, owner.pw_uid, -1)
                try:
                    expected = sm.ok("executescript") if runs else refused
                    self.assertEqual((expected, True), sm.ask(self.agent, op % user))
                    self.assertEqual(runs, os.path.exists(OUT + "/as"))
                    if runs:
                        self.assertEqual("%d\n" % pwd.getpwnam(user).pw_uid, read(OUT + "/as"))
                finally:
                    os.chown(SCRIPTS, 0, -1)
                    os.unlink(script)
                    if os.path.exists(OUT + "/as"):
                        os.unlink(OUT + "/as")

    def test_helper_scripts_another_account_could_change_are_not_run(self):
        # The SAP and reboot-preparation scripts run as root: one that another account owns,
        # or in a folder it could write, is refused as not started.
        nobody = pwd.getpwnam("nobody").pw_uid
        cases = [
            ("/kdr/kdr_scripts/maxdb/automation/Backup/backupAutomation.sh",
             '<storagemgmt opcode="sap-config" apptype="maxdb"/>', sm.failed("sap-config")),
            ("/kdr/kdr_scripts/maxdb/automation/Restore/restore.sh",
             '<storagemgmt opcode="sap-restore" apptype="maxdb"/>', sm.failed("sap-restore")),
            (SCRIPTS + "/host_handlezephrareboot.sh", '<storagemgmt opcode="rebootprep"/>', sm.failed("rebootprep")),
        ]
        for script, request, refused in cases:
            for how in ("file", "folder"):
                with self.subTest(script=script, owner=how):
                    write_script(script, "id -u > %s/helper.ran\n" % OUT)
                    os.chown(script if how == "file" else os.path.dirname(script), nobody, -1)
                    self.assertEqual((refused, True), sm.ask(self.agent, request, timeout=200))
                    self.assertFalse(os.path.exists(OUT + "/helper.ran"))
                    os.chown(script, 0, -1)
                    os.chown(os.path.dirname(script), 0, -1)
            os.unlink(script)

    def test_executescript_limit(self):
        write_script(SCRIPTS + "/forever.sh", "while :; do sleep 1; done\n")
        d = sm.Dialogue(self.agent, '<storagemgmt opcode="executescript" scriptname="forever.sh"/>')
        self.assertEqual(sm.failed("executescript", errorcode="164", message="Keldora Connector: Backup script timed out"),
                         d.recv(timeout=120))
        # 3600 s of script time, a heartbeat every 120 s.
        self.assertGreaterEqual(d.heartbeats, 20)
        self.assertTrue(d.closed())
        d.close()

    def test_sap_certificates(self):
        own = "/kdr/certs/self/connector_sha256.crt"
        trusted = "/kdr/certs/trusted"
        os.makedirs(os.path.dirname(own), exist_ok=True)
        os.makedirs(trusted, exist_ok=True)
        with open(own, "w") as f:
            f.write("line1\nline2\n")
        self.assertEqual((sm.reply(sm.element("storagemgmt", {"sapcertpayload": "line1&#10;line2&#10;",
                                                              "value": "OK"})), True),
                         sm.ask(self.agent, '<storagemgmt opcode="sapgetcert"/>'))

        pem = read(daemon_e2e.CLIENT_CERT)
        key = read(daemon_e2e.CLIENT_KEY)

        def put(name, payload):
            return ('<storagemgmt opcode="sapputcert" sapcertname="%s" sapcertpayload="%s"/>'
                    % (name, payload.replace("\n", "&#10;")))

        def refused(code):
            return sm.reply(sm.element("storagemgmt", {"sapputerr": str(code), "value": "failed"}))

        # A SAP host's own certificate, which does not anchor the appliance's.
        with tempfile.TemporaryDirectory() as tmp:
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", tmp + "/k",
                            "-out", tmp + "/c", "-days", "2", "-subj", "/CN=saphost"], check=True,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            sap = read(tmp + "/c")
        # As the first anchor of the trust store it would turn peer verification on, and the
        # appliance could not connect again.
        self.assertEqual((refused(8523), True), sm.ask(self.agent, put("saphost.pem", sap)))
        self.assertEqual([], os.listdir(trusted))
        self.assertEqual((sm.reply(sm.element("storagemgmt", {"value": "OK"})), True),
                         sm.ask(self.agent, put("sap.pem", pem)))
        # Beside the appliance's anchor it goes in; in its place it does not.
        self.assertEqual((refused(8523), True), sm.ask(self.agent, put("sap.pem", sap)))
        self.assertEqual((sm.reply(sm.element("storagemgmt", {"value": "OK"})), True),
                         sm.ask(self.agent, put("saphost.pem", sap)))
        self.assertEqual(sap, read(trusted + "/saphost.pem"))
        os.unlink(trusted + "/saphost.pem")
        with open(trusted + "/sap.pem", "rb") as f:
            self.assertEqual(pem.encode(), f.read())
        self.assertEqual(0o644, stat.S_IMODE(os.stat(trusted + "/sap.pem").st_mode))
        before = sorted(os.listdir(trusted))
        self.assertReplies([
            (put("a/b", pem), refused(8521)),
            (put("connector.crt", pem), refused(8521)),
            (put("", pem), refused(8521)),
            (put("..", pem), refused(8521)),
            (put("a&#10;b.pem", pem), refused(8521)),
            (put("a&#13;b.pem", pem), refused(8521)),
            (put("-x.pem", pem), refused(8521)),
            (put("a&quot;b.pem", pem), refused(8521)),
            (put("a'b.pem", pem), refused(8521)),
            (put("sap.pem", key), refused(8522)),
            (put("sap.pem", "just some text"), refused(8522)),
        ])
        self.assertEqual(before, sorted(os.listdir(trusted)))
        with open(trusted + "/sap.pem", "rb") as f:
            self.assertEqual(pem.encode(), f.read())

        os.unlink(own)
        self.assertEqual((sm.reply(sm.element("storagemgmt", {"sapgeterr": "8525", "value": "failed"})), True),
                         sm.ask(self.agent, '<storagemgmt opcode="sapgetcert"/>'))

        # "CertificateFile" names one folder for both.
        shared = "/srv/certs"
        os.makedirs(shared, exist_ok=True)
        with open(shared + "/connector_sha256.crt", "w") as f:
            f.write("shared")
        conf = read(daemon_e2e.CONF)
        try:
            with open(daemon_e2e.CONF, "a") as f:
                f.write("CertificateFile = %s\n" % shared)
            self.assertEqual((sm.reply(sm.element("storagemgmt", {"sapcertpayload": "shared", "value": "OK"})), True),
                             sm.ask(self.agent, '<storagemgmt opcode="sapgetcert"/>'))
            self.assertReplies([
                (put("sap2.pem", pem), sm.reply(sm.element("storagemgmt", {"value": "OK"}))),
                (put("connector.key", pem), refused(8521)),
            ])
        finally:
            with open(daemon_e2e.CONF, "w") as f:
                f.write(conf)
        self.assertEqual(pem, read(shared + "/sap2.pem"))
        self.assertFalse(os.path.exists(trusted + "/sap2.pem"))

    def test_sap_config(self):
        script = "/kdr/kdr_scripts/saphana/automation/Backup/backupAutomation.sh"
        write_script(script, RECORDER)
        args = OUT + "/backupAutomation.sh.args"
        base = ('<storagemgmt opcode="sap-config" apptype="hana"><arguments SRC_USER_PASSWD="pw1"/>'
                '<arguments DB="H 1"/><arguments B="2" A="1"/>%s</storagemgmt>')
        self.assertEqual((sm.ok("sap-config"), True), sm.ask(self.agent, base % ""))
        self.assertEqual([script, '"DB=H 1"', "A=1", "env=pw1"], read(args).splitlines())
        # XML allows either quote and blanks around "=": the password stays out of the log all the same.
        self.assertEqual((sm.ok("sap-config"), True),
                         sm.ask(self.agent, "<storagemgmt opcode='sap-config' apptype='hana'>"
                                "<arguments SRC_USER_PASSWD = 'pwQ2'/></storagemgmt>"))
        self.assertEqual([script, "env=pwQ2"], read(args).splitlines())
        # Whatever a value holds, it arrives as one argument.
        for sent, received in [('a&quot;b', 'DB=a"b'), ("a'b", "DB=a'b"), ("a&#10;b", '"DB=a\nb"'),
                               ("$KDR_TEST_SAPDIR/x", "DB=/srv/sapdir/x"), ("$NOT_SET_HERE", "DB=$NOT_SET_HERE")]:
            with self.subTest(value=sent):
                self.assertEqual((sm.ok("sap-config"), True),
                                 sm.ask(self.agent, '<storagemgmt opcode="sap-config" apptype="hana">'
                                        '<arguments DB="%s"/></storagemgmt>' % sent))
                self.assertEqual(script + "\n" + received + "\nenv=unset\n", read(args))
        log = self.agent.log()
        self.assertIn("the password is *******", log)
        self.assertNotIn("pw1", log)
        self.assertEqual([], [l for l in log.splitlines() if "pwQ2" in l])

        self.assertReplies([
            (base % '<arguments EXIT="3"/>', sm.failed("sap-config", scripterror="3")),
            (base % '<arguments SIG="9"/>', sm.failed("sap-config", scripterror="9")),
        ])
        self.assertIn("ended by signal 9", self.agent.log())
        os.unlink(args)
        self.assertEqual((sm.failed("sap-config", scripterror="5731"), True),
                         sm.ask(self.agent, '<storagemgmt opcode="sap-config" apptype="HANA"/>'))
        self.assertFalse(os.path.exists(args))

    def test_sap_restore_pauses_after_its_reply(self):
        write_script("/kdr/kdr_scripts/maxdb/automation/Restore/restore.sh", RECORDER)
        self.assertEqual((sm.ok("sap-restore"), True),
                         sm.ask(self.agent, '<storagemgmt opcode="sap-restore" apptype="maxdb"><arguments '
                                            'TARGET_DBUSER_PASSWD="pw2"/></storagemgmt>'))
        self.assertNotIn("pw2", self.agent.log())
        # In the session's own log lines: the reply, then nothing during the pause.
        deadline = time.monotonic() + 20
        while True:
            lines = self.agent.log().splitlines()
            at = max(i for i, l in enumerate(lines) if "SapRestore: Sending XML response" in l)
            thread = lines[at].split("[")[1].split("]")[0]
            after = [l for l in lines[at + 1:] if "[%s]" % thread in l]
            if after or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertTrue(after)
        self.assertGreaterEqual(stamp(after[0]) - stamp(lines[at]), 60 * SCALE)

    def test_rebootprep(self):
        script = SCRIPTS + "/host_handlezephrareboot.sh"
        write_script(script, 'printf "%%s\\n" "$0" "$@" > %s/reboot.args\nexit $(cat %s/reboot.exit)\n' % (OUT, OUT))
        with open(OUT + "/reboot.exit", "w") as f:
            f.write("0")
        request = '<storagemgmt opcode="rebootprep"><appliance ip="10.0.0.9"/></storagemgmt>'
        self.assertEqual((sm.ok("rebootprep"), True), sm.ask(self.agent, request))
        self.assertEqual([script, "10.0.0.9"], read(OUT + "/reboot.args").splitlines())
        # The address reaches the script as one argument, exactly as sent.
        for sent, received in [("$HOME", "$HOME"), ("a&quot;b", 'a"b'), ("a'b", "a'b"), ("a b", "a b"),
                               ("a&#10;b", "a\nb"), ("$(id)", "$(id)")]:
            with self.subTest(ip=sent):
                self.assertEqual((sm.ok("rebootprep"), True),
                                 sm.ask(self.agent, '<storagemgmt opcode="rebootprep"><appliance ip="%s"/></storagemgmt>'
                                        % sent))
                self.assertEqual(script + "\n" + received + "\n", read(OUT + "/reboot.args"))
        with open(OUT + "/reboot.exit", "w") as f:
            f.write("2")
        self.assertEqual((sm.failed("rebootprep", scripterror="2"), True), sm.ask(self.agent, request))
        os.chmod(script, 0o644)
        self.assertEqual((sm.failed("rebootprep"), True), sm.ask(self.agent, request))
        os.unlink(script)
        self.assertEqual((sm.failed("rebootprep", scripterror="5733"), True), sm.ask(self.agent, request))

    def test_rebootprep_script_that_leaves_a_writer_behind(self):
        """A script that has ended is answered, also when a process it started in the background
        still writes to its output, or holds it open without writing."""
        script = SCRIPTS + "/host_handlezephrareboot.sh"
        request = '<storagemgmt opcode="rebootprep"><appliance ip="10.0.0.9"/></storagemgmt>'
        for name, writer, code, reply in [
                ("chatter", "while :; do echo chatter; done", "0", sm.ok("rebootprep")),
                ("quiet", "exec sleep 300", "0", sm.ok("rebootprep")),
                ("failing", "while :; do echo chatter; done", "3", sm.failed("rebootprep", scripterror="3"))]:
            with self.subTest(writer=name):
                write_script(script, 'echo before\n(%s) &\necho $! > %s/writer.pid\nexit %s\n' % (writer, OUT, code))
                try:
                    self.assertEqual((reply, True), sm.ask(self.agent, request, timeout=60))
                finally:
                    with contextlib.suppress(OSError, ValueError):
                        os.kill(int(read(OUT + "/writer.pid")), 9)
        os.unlink(script)

    def test_rebootprep_long_output_is_logged_by_its_start_and_end(self):
        """A script that writes much is answered as usual; the log keeps the start and the end
        of what it wrote, not all of it."""
        script = SCRIPTS + "/host_handlezephrareboot.sh"
        request = '<storagemgmt opcode="rebootprep"><appliance ip="10.0.0.9"/></storagemgmt>'
        for name, writer in [("lines", "yes the-first-line | head -c 8388608"),
                             ("one line", "echo the-first-line; head -c 8388608 /dev/zero | tr '\\0' x")]:
            with self.subTest(output=name):
                before = len(self.agent.log())
                write_script(script, "%s\necho\necho the-last-line\nexit 0\n" % writer)
                self.assertEqual((sm.ok("rebootprep"), True), sm.ask(self.agent, request, timeout=120))
                logged = self.agent.log()[before:]
                self.assertIn("the-first-line", logged)
                self.assertIn("bytes of output left out", logged)
                self.assertIn("the-last-line", logged)
                self.assertLess(len(logged), 2 * 1024 * 1024)
        os.unlink(script)

    def test_varnexlist(self):
        folder = SCRIPTS + "/varnex"
        request = '<storagemgmt opcode="varnexlist"/>'
        shutil.rmtree(folder, ignore_errors=True)
        self.assertEqual((sm.failed("varnexlist", message="No Varnex Masking Sets are defined, the %s directory "
                                                          "does not exist" % folder), True),
                         sm.ask(self.agent, request))
        os.makedirs(folder + "/x.txt")
        self.assertEqual((sm.failed("varnexlist", message="No Varnex Masking Sets were found in %s" % folder), True),
                         sm.ask(self.agent, request))
        for name in ("beta.txt", "Alpha.txt", "gamma.TXT"):
            with open(os.path.join(folder, name), "w") as f:
                f.write("set")
        os.symlink(folder + "/beta.txt", folder + "/y.txt")
        entries = "".join(sm.element("entry", {"value": v}) for v in ("Alpha", "beta", "y"))
        self.assertEqual((sm.ok("varnexlist", entries), True), sm.ask(self.agent, request))

    def test_layout_received_in_band(self):
        def request(job, sending):
            return ('<storagemgmt opcode="createlayoutp2v" jobname="%s"><vminformation><disk id="d1"/>'
                    '</vminformation><sending filename="l.xml" %s/></storagemgmt>' % (job, sending))
        cases = [
            ("J2", 'length="9" filechecksum="1290308287"', True),
            ("J3", 'length="9" filechecksum="1290308288"', True),
            ("J4", 'length="8"', True),
            ("J5", 'length="9"', False),
            ("a/b", 'length="9"', True),
        ]
        dialogues = []
        for job, sending, frame in cases:
            d = sm.Dialogue(self.agent, request(job, sending))
            if frame:
                d.send("<layout/>")
            dialogues.append(d)
        for (job, _, _), d in zip(cases, dialogues):
            with self.subTest(job=job):
                # On this host the layout cannot be made: stored, then "failed".
                self.assertEqual((sm.failed("createlayoutp2v"), True), (d.recv(), d.closed()))
            d.close()
        self.assertEqual("<layout/>", read(sm.TMPDATA + "/J2/l.xml"))
        for job in ("J3", "J4", "J5"):
            self.assertFalse(os.path.exists(sm.TMPDATA + "/%s/l.xml" % job), job)
        self.assertFalse(os.path.exists(sm.TMPDATA + "/a"))

    def test_conversion(self):
        warnings = self.agent.log().count("Source Type not provided")
        steps = self.agent.log().count("convert2Vm_Impl: Skipping Data Disk Migration")
        apps = '<applications><app name="a"><vol id="v1" mountpoint="/srv/a"/></app></applications>'
        self.assertReplies([
            ('<storagemgmt opcode="convertp2v" target_platform="vmware" appliance_ip="10.0.0.9">%s</storagemgmt>'
             % apps, sm.failed("convertp2v")),
            ('<storagemgmt opcode="convertp2v" target_platform="vmware" source_type="solaris" '
             'appliance_ip="10.0.0.9" repos_base_url="http://10.0.0.9/r">%s</storagemgmt>' % apps,
             sm.ok("convertp2v")),
            ('<storagemgmt opcode="validatep2v"/>', sm.ok("validatep2v")),
        ])
        log = self.agent.log()
        self.assertEqual(warnings + 1, log.count("Source Type not provided"))
        self.assertNotIn("Repository Base URL not provided", log)
        # Only the complete request reached the service.
        self.assertEqual(steps + 1, log.count("convert2Vm_Impl: Skipping Data Disk Migration"))

    def test_cleanup_follows_the_new_host(self):
        host = socket.gethostname()
        home = "/srv/orahome"
        os.makedirs(home + "/network/admin", exist_ok=True)
        with open(home + "/network/admin/tnsnames.ora", "w") as f:
            f.write("ORCL =\n  (ADDRESS = (PROTOCOL = TCP)(HOST = oldhost)(PORT = 1521))\n")
        with host_files("db1:%s:N\n" % home, "127.0.0.1 localhost\n10.0.0.9 %s old\n" % host):
            self.assertEqual((sm.ok("convert2vm_cleanup"), True),
                             sm.ask(self.agent, '<storagemgmt opcode="convert2vm_cleanup"/>'))
            self.assertEqual("127.0.0.1   %s\n127.0.0.1 localhost\n# 10.0.0.9 %s old\n" % (host, host),
                             read("/etc/hosts"))
            self.assertEqual("ORCL =\n  (ADDRESS = (PROTOCOL = TCP)(HOST = %s)(PORT = 1521))\n" % host,
                             read(home + "/network/admin/tnsnames.ora"))

    def test_cleanup_keeps_the_other_names_of_the_hosts_line(self):
        # The host's name on the loopback line beside localhost: the old line stays as a
        # comment and the loopback's names keep resolving. Elsewhere the line goes whole.
        host = socket.gethostname()
        hosts = "127.0.0.1 localhost %s loghost # set up by hand\n::1 localhost\n10.0.0.9\t%s\n" % (host, host)
        with host_files("", hosts):
            self.assertEqual((sm.ok("convert2vm_cleanup"), True),
                             sm.ask(self.agent, '<storagemgmt opcode="convert2vm_cleanup"/>'))
            self.assertEqual("127.0.0.1   %s\n"
                             "# 127.0.0.1 localhost %s loghost # set up by hand\n"
                             "127.0.0.1 localhost loghost # set up by hand\n"
                             "::1 localhost\n"
                             "# 10.0.0.9\t%s\n" % (host, host, host), read("/etc/hosts"))

    def test_cleanup_skips_a_home_without_network_files(self):
        # Homes in path order: the one between without network/admin is skipped and
        # logged, the ones before and after it take the new host.
        host = socket.gethostname()
        homes = ["/srv/h1", "/srv/h2", "/srv/h3"]
        old = "ORCL =\n  (ADDRESS = (PROTOCOL = TCP)(HOST = oldhost)(PORT = 1521))\n"
        new = old.replace("oldhost", host)
        os.makedirs(homes[1], exist_ok=True)
        for h in (homes[0], homes[2]):
            os.makedirs(h + "/network/admin", exist_ok=True)
            with open(h + "/network/admin/tnsnames.ora", "w") as f:
                f.write(old)
        try:
            with host_files("".join("db%d:%s:N\n" % (i, h) for i, h in enumerate(homes)), "127.0.0.1 localhost\n"):
                self.assertEqual((sm.ok("convert2vm_cleanup"), True),
                                 sm.ask(self.agent, '<storagemgmt opcode="convert2vm_cleanup"/>'))
                self.assertEqual([new, new], [read(h + "/network/admin/tnsnames.ora") for h in (homes[0], homes[2])])
                self.assertEqual([], os.listdir(homes[1]))
                self.assertIn("Oracle home /srv/h2 has no network/admin folder: nothing to adapt", self.agent.log())
        finally:
            for h in homes:
                shutil.rmtree(h)

    def test_cleanup_refuses_a_linked_network_file(self):
        # The home's owner links tnsnames.ora to a file of root's: the clean-up neither
        # rewrites nor reads it, and says it failed.
        host = socket.gethostname()
        home = "/srv/linkhome"
        nobody = pwd.getpwnam("nobody")
        admin = home + "/network/admin"
        os.makedirs(admin, exist_ok=True)
        for p in (home, home + "/network", admin):
            os.chown(p, nobody.pw_uid, nobody.pw_gid)
        os.makedirs("/srv/rootonly", mode=0o700, exist_ok=True)
        secret = "/srv/rootonly/secret"
        text = "SECRET =\n  (ADDRESS = (PROTOCOL = TCP)(HOST = rootonly)(PORT = 1))\n"
        with open(secret, "w") as f:
            f.write(text)
        os.chmod(secret, 0o600)
        os.symlink(secret, admin + "/tnsnames.ora")
        os.lchown(admin + "/tnsnames.ora", nobody.pw_uid, nobody.pw_gid)
        before = os.stat(secret)
        try:
            with host_files("db1:%s:N\n" % home, "127.0.0.1 localhost\n"):
                self.assertEqual((sm.failed("convert2vm_cleanup"), True),
                                 sm.ask(self.agent, '<storagemgmt opcode="convert2vm_cleanup"/>'))
                self.assertEqual(text, read(secret))
                after = os.stat(secret)
                self.assertEqual((before.st_mode, before.st_uid, before.st_mtime_ns),
                                 (after.st_mode, after.st_uid, after.st_mtime_ns))
                self.assertEqual(secret, os.readlink(admin + "/tnsnames.ora"))
                self.assertEqual(["tnsnames.ora"], os.listdir(admin))
                self.assertEqual("127.0.0.1   %s\n127.0.0.1 localhost\n" % host, read("/etc/hosts"))
        finally:
            shutil.rmtree(home)
            shutil.rmtree("/srv/rootonly")


if __name__ == "__main__":
    sys.exit(daemon_e2e.main(__name__))
