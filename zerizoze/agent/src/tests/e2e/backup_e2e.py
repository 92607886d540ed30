#!/usr/bin/env python3
"""End-to-end dialogues of the backup job with the real daemon on the simulated host and
the test build's stand-in provider "TestApp".

  backup_e2e.py --binary path/to/zerizoze [unittest options]   (inside in-simhost.sh)
"""

import os
import pwd
import socket
import ssl
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import daemon_e2e  # noqa: E402
from daemon_e2e import Agent, appliance_client  # noqa: E402
from maintenance_e2e import Dialogue, read, write  # noqa: E402

SCRIPT_LOG = "/var/kdr/script.log"
JOBS = "/kdr/tmpdata"


def checksum(data):
    """The in-band checksum of `data` (bytes)."""
    padded = data + b"\0" * ((len(data) & ~3) + 4 - len(data))
    a, b = 0xFFFF, 0xFFFF
    words = [padded[i] | (padded[i + 1] << 8) for i in range(0, len(padded), 2)]
    for start in range(0, len(words), 256):
        for w in words[start:start + 256]:
            a += w
            b += a
        a = (a & 0xFFFF) + (a >> 16)
        b = (b & 0xFFFF) + (b >> 16)
    a = (a & 0xFFFF) + (a >> 16)
    b = (b & 0xFFFF) + (b >> 16)
    return (b << 16) | a


def backup_start(job, app, extra="", files=(), children=""):
    x = '<backup-start jobname="%s" level="volume" backuptype="full" appid="42" %s>' % (job, extra)
    x += app + children
    if files:
        x += "<metadataconfigfiles>"
        for name, data, seq in files:
            x += '<configfile filename="%s" size="%d" checksum="%d"%s/>' % (
                name, len(data), checksum(data), ' fileseqnum="%s"' % seq if seq else "")
        x += "</metadataconfigfiles>"
    return x + "</backup-start>"


def app(name, options=""):
    return '<application name="%s" type="TestApp" options="%s"/>' % (name, options)


def script_log():
    try:
        return read(SCRIPT_LOG).decode()
    except FileNotFoundError:
        return ""


class BackupTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.environ["KDR_TEST_TIMESCALE"] = "0.02"
        cls.agent = Agent(["ChallengeClient = true", "SharedSecret = the-pairing-secret",
                           "HeartbeatInterval = 3"]).start(env={"KDR_TEST_PROVIDERS": "TestApp"})
        write("/kdr/scripts/appid.db1",
              '#!/bin/sh\necho "$1 $2 $KDR_JOBNAME $KDR_APPNAME $SRC_USER_PASSWD" >> %s\n'
              '[ "$KDR_JOBNAME" = E3 ] && [ "$1" = init ] && exit 3\nexit 0\n' % SCRIPT_LOG, 0o755)

    @classmethod
    def tearDownClass(cls):
        assert cls.agent.stop() == 0

    def step(self, d, command, name):
        d.send(command)
        x = d.xml()
        self.assertIsNotNone(x, command)
        self.assertEqual(name, x.tag)
        return x

    def test_forty_configuration_files_sent_before_the_answer_are_all_kept(self):
        """An appliance sends the announced files right behind the command, before it reads
        the challenge: every one of them is kept, however many volumes the job has."""
        files = [("vol%02d.xml" % i, b"<volume n=\"%d\"/>" % i, str(i + 1)) for i in range(40)]
        d = Dialogue(self.agent, backup_start("J40", app("/srv/data"), "", files))
        try:
            for _, data, _ in files:
                d.send(data)
            x = d.xml()
            self.assertIsNotNone(x, "no reply")
            self.assertEqual(("backup-start", "OK"), (x.tag, x.get("value")))
            self.assertEqual([data for _, data, _ in files], [read(JOBS + "/J40/" + n) for n, _, _ in files])
        finally:
            d.close()

    def test_whole_backup(self):
        d = Dialogue(self.agent, backup_start("J1", app("/srv/data"), 'scriptname="db1"',
                                              [("a.txt", b"abc", "2"), ("Catalog.xml", b"<catalog/>", "1")]))
        d.send(b"<catalog/>")
        d.send(b"abc")
        x = d.xml()
        self.assertEqual(("backup-start", "OK"), (x.tag, x.get("value")))
        self.assertEqual(b"abc", read(JOBS + "/J1/a.txt"))
        self.assertEqual(b"<catalog/>", read(JOBS + "/J1/Catalog.xml"))
        self.assertEqual(1, len(x.find("appcomponents")))
        self.assertIsNotNone(x.find("hostObject").get("name"))

        x = self.step(d, '<backup-prepare><appcomponents><appcomponent compuuid="vs-/srv/data" '
                         'staginglun="6D0C4E2000000000000000000000AA01" preformatted="false"/></appcomponents>'
                         '</backup-prepare>', "backup-prepare")
        self.assertEqual("OK", x.get("value"))
        self.assertIn("init 42 J1 /srv/data \n", script_log())

        x = self.step(d, '<backup-freeze sapdbpassword="s3"/>', "backup-freeze")
        self.assertEqual("OK", x.get("value"))
        freeze_time = int(x.get("freezeTime"))
        self.assertLessEqual(freeze_time, int(x.get("curTime")))
        self.assertIn("freeze 42 J1 /srv/data s3\n", script_log())
        self.assertIn("thaw 42 J1 /srv/data s3\n", script_log())

        self.assertEqual("OK", self.step(d, "<backup-unfreeze/>", "backup-unfreeze").get("value"))
        self.assertEqual("OK", self.step(d, "<backup-cleanup/>", "backup-cleanup").get("value"))
        self.assertIn("fini 42 J1 /srv/data s3\n", script_log())

        write(JOBS + "/J1/INDEX_01.TXT.GZ", b"abc")
        write(JOBS + "/J1/index_02.txt.gz", b"hello")
        write(JOBS + "/J1/index_03.txt", b"no")
        x = self.step(d, "<backup-finish/>", "backup-finish")
        self.assertEqual("OK", x.get("value"))
        self.assertEqual(["40", "39", "38", "37", "19", "18", "17", "16", "1"],
                         [s.get("index") for s in x.find("stats")])
        self.assertEqual([("index_02.txt.gz", "5", "53687109187"), ("INDEX_01.TXT.GZ", "3", "33307561668")],
                         [(s.get("filename"), s.get("length"), s.get("checksum")) for s in x.find("configFiles")])
        host = x.find("hostObjectMetadata").find("backupHost")
        self.assertEqual("Solaris_x86", host.get("ostype"))
        self.assertEqual(time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(freeze_time)),
                         host.get("consistencyPoint"))
        for expected in (b"hello", b"abc"):
            self.assertEqual(expected, d.recv())
        self.assertIsNone(d.recv())
        d.close()

    def test_configuration_file_over_64_kib(self):
        data = bytes(range(256)) * 280  # 70 KiB, right behind the request, before the challenge answer
        d = Dialogue(self.agent, backup_start("J70", app("/srv/data"), "", [("Catalog.xml", data, "1")]))
        d.send(data)
        x = d.xml()
        self.assertEqual(("backup-start", "OK"), (x.tag, x.get("value")))
        self.assertEqual(data, read(JOBS + "/J70/Catalog.xml"))
        d.close()

    def test_first_command_over_64_kib_waits_for_the_challenge_answer(self):
        # A file system with many excluded folders makes a long request; it comes before
        # the challenge, like a file behind it, and is served once the answer is in.
        excluded = "".join('<application name="/srv/data/excluded/folder-%05d/of/a/longer/path"/>' % i
                           for i in range(1200))
        command = backup_start("J88", '<application name="/srv/data" type="TestApp" options="">'
                                      '<exclude>%s</exclude></application>' % excluded)
        self.assertGreater(len(command), 64 * 1024)
        d = Dialogue(self.agent, command)
        x = d.xml(timeout=30)
        self.assertIsNotNone(x, "no reply to a long first command")
        self.assertEqual(("backup-start", "OK"), (x.tag, x.get("value")))
        d.close()
        # A peer that cannot answer gets the failure notice, and its request goes nowhere.
        rc, msgs, closed = self.agent.send(command.replace('jobname="J88"', 'jobname="J89"'), replies=0,
                                           challenge="wrong")
        self.assertEqual(['<challenge message="Challenge response was not valid" value="failed"/>'],
                         [m["body"] for m in msgs])
        self.assertTrue(closed)
        self.assertNotIn("J89", self.agent.log())

    def test_refusals_and_failures(self):
        cases = [
            (backup_start("../x", app("r1")), "agentError", "5006"),
            (backup_start("R4", app("r4")).replace('appid="42"', 'appid="../../../../srv/s3trav"'), "agentError",
             "5189"),
            (backup_start("R5", app("r5")).replace('appid="42"', 'appid="a&#10;b"'), "agentError", "5189"),
            ('<backup-start jobname="E2" level="volume">' + app("r2") + "</backup-start>", "backup-prepare", "5012"),
            (backup_start("E3", app("r3"), 'scriptname="db1"'), "backup-prepare", "165"),
        ]
        for command, name, code in cases:
            with self.subTest(code=code):
                d = Dialogue(self.agent, command)
                x = d.xml()
                if name != "agentError":
                    self.assertEqual("backup-start", x.tag)
                    d.send("<backup-freeze/>" if code == "5012" else "<backup-prepare/>")
                    x = d.xml()
                self.assertEqual((name, code), (x.tag, x.get("errorcode")))
                self.assertIsNone(d.recv())
                d.close()
        self.assertFalse(os.path.exists(JOBS + "/x"))
        self.assertIn("abort 42 E3 r3", script_log())

    def test_refused_nas_share_fails_the_prepare(self):
        # A share the request reader refuses, for its server or its client mount point, is
        # the job's error: nothing is staged on it, nothing is mounted.
        shares = ('<nas-share servername="filer;reboot" sharepath="/export/s" type="nfs"/>',
                  '<nas-share servername="filer" sharepath="/export/s" type="nfs" '
                  'clientmountpoint="/etc"/>')
        for n, share in enumerate(shares):
            with self.subTest(share=share):
                d = Dialogue(self.agent, backup_start("N%d" % n, app("/srv/data")))
                x = d.xml()
                self.assertEqual(("backup-start", "OK"), (x.tag, x.get("value")))
                x = self.step(d, '<backup-prepare><appcomponents><appcomponent compuuid="vs-/srv/data">' + share +
                              '</appcomponent></appcomponents></backup-prepare>', "backup-prepare")
                self.assertEqual(("failed", "5206"), (x.get("value"), x.get("errorcode")), x.attrib)
                self.assertIsNone(d.recv())
                d.close()
                self.assertNotIn("filer", read("/etc/mnttab").decode())

    def test_script_names_stay_in_the_scripts_folder(self):
        probe = "/srv/outside/probe.sh"
        write(probe, '#!/bin/sh\necho "$@" >> /srv/outside/ran\n', 0o755)
        climb = "../../srv/outside/probe.sh"
        lvm = '<application name="lv" type="LVM Volume" options="genericlvmscriptname#%s"/>' % climb
        cases = [
            (backup_start("S1", lvm), "<backup-prepare/>", "agentError", "5560"),
            (backup_start("S2", app("s2"), children='<scripts><script phase="pre" path="%s"/></scripts>' % climb),
             "<backup-prepare/>", "backup-prepare", "5560"),
            # A quiesce script that is not there is skipped; the failed job's abort runs none.
            (backup_start("S3", app("s3"), 'scriptname="/../../../srv/outside/probe.sh"'), "<backup-freeze/>",
             "backup-prepare", "5012"),
        ]
        for command, step, name, code in cases:
            with self.subTest(command=command):
                d = Dialogue(self.agent, command)
                x = d.xml()
                if name != "agentError":
                    self.assertEqual(("backup-start", "OK"), (x.tag, x.get("value")))
                    d.send(step)
                    x = d.xml()
                self.assertEqual((name, code), (x.tag, x.get("errorcode")))
                self.assertIsNone(d.recv())
                d.close()
        self.assertFalse(os.path.exists("/srv/outside/ran"))

    def test_configuration_files_that_cannot_be_saved(self):
        write(JOBS + "/W1", b"a file where the job folder goes")
        os.symlink("/dev", JOBS + "/W2")  # the file lands on /dev/full: every write fails
        cases = [("W1", "a.txt", "5191", "Failed to open file %s/W1/a.txt (Not a directory)" % JOBS),
                 ("W2", "full", "5036", "Failed to write to file %s/W2/full (No space left on device)" % JOBS)]
        try:
            for job, name, code, warning in cases:
                with self.subTest(job=job):
                    d = Dialogue(self.agent, backup_start(job, app(job.lower()), files=[(name, b"abc", "1")]))
                    d.send(b"abc")
                    x = d.xml()
                    self.assertEqual(("agentError", code), (x.tag, x.get("errorcode")))
                    d.close()
                    self.assertTrue(warning in self.agent.log(), warning)
        finally:
            os.unlink(JOBS + "/W1")
            os.unlink(JOBS + "/W2")

    def test_other_applications_whose_names_join_alike_are_not_replaced(self):
        # Names are joined without a separator: {/u01, /data} and {/u01/data} spell the
        # same text, yet are other applications. The same applications again do replace.
        older = Dialogue(self.agent, backup_start("JA", app("/u01") + app("/data")))
        self.assertEqual("OK", older.xml().get("value"))
        other = Dialogue(self.agent, backup_start("JB", app("/u01/data")))
        self.assertEqual("OK", other.xml().get("value"))
        self.assertNotIn("Killing old job JA to allow new job JB", self.agent.log())
        again = Dialogue(self.agent, backup_start("JC", app("/u01") + app("/data")))
        self.assertEqual("OK", again.xml().get("value"))
        self.assertIn("Killing old job JA to allow new job JC for same application /u01/data", self.agent.log())
        self.assertNotIn("Killing old job JB", self.agent.log())
        for d in (older, other, again):
            d.close()

    def test_every_generic_application_of_a_job_names_its_luns(self):
        # The appliance takes the reply's host objects as the LUNs it is to copy: each
        # application's own, each LUN once.
        apps = ('<application name="lunsA" type="Generic" options="vuid0#naa:600a0001|vuid1#600A0002"/>'
                '<application name="lunsB" type="Generic" options="vuid0#600A0003|vuid1#600a0001"/>'
                '<application name="lunsC" type="Generic" options="vuid1#600A0009"/>')
        d = Dialogue(self.agent, backup_start("JG", apps))
        x = d.xml()
        self.assertEqual(("backup-start", "OK"), (x.tag, x.get("value")))
        self.assertEqual(["600A0001", "600A0002", "600A0003"], sorted(h.get("name") for h in x.findall("hostObject")))
        d.close()

    def test_pam_refusal(self):
        os.makedirs("/etc/pam.d", exist_ok=True)
        write("/etc/pam.d/rlogin", "auth requisite pam_deny.so\naccount requisite pam_deny.so\n")
        d = Dialogue(self.agent, backup_start("P1", app("p1"), 'scriptname="db1" authusername="nobody" '
                                                               'authpassword="bm90LWEtc2VjcmV0"'))
        x = d.xml()
        self.assertEqual(("agentError", "861"), (x.tag, x.get("errorcode")))
        d.close()

    def test_quiesce_script_runs_as_its_user_only_when_no_third_account_could_change_it(self):
        os.makedirs("/etc/pam.d", exist_ok=True)
        saved = read("/etc/pam.d/rlogin") if os.path.exists("/etc/pam.d/rlogin") else None
        write("/etc/pam.d/rlogin", "auth required pam_permit.so\naccount required pam_permit.so\n")
        os.makedirs("/var/kdr/as", exist_ok=True)
        os.chmod("/var/kdr/as", 0o777)
        ran = "/var/kdr/as/ran"
        # (owner of the script, runs as daemon)
        cases = [("nobody", False), ("daemon", True), ("root", True)]
        try:
            for owner, runs in cases:
                with self.subTest(owner=owner):
                    if os.path.exists(ran):
                        os.unlink(ran)
                    write("/kdr/scripts/appid.as", "#!/bin/sh\nid -u >> %s\n" % ran, 0o755)
                    os.chown("/kdr/scripts/appid.as", pwd.getpwnam(owner).pw_uid, -1)
                    d = Dialogue(self.agent, backup_start("Q" + owner, app("q" + owner),
                                                          'scriptname="as" authusername="daemon" '
                                                          'authpassword="bm90LWEtc2VjcmV0"'))
                    self.assertEqual("backup-start", d.xml().tag)
                    d.send("<backup-prepare/>")
                    d.xml()
                    d.close()
                    self.assertEqual(runs, os.path.exists(ran))
                    if runs:
                        self.assertIn("%d\n" % pwd.getpwnam("daemon").pw_uid, read(ran).decode())
        finally:
            os.unlink("/kdr/scripts/appid.as")
            if saved is None:
                os.unlink("/etc/pam.d/rlogin")
            else:
                write("/etc/pam.d/rlogin", saved)

    def test_heartbeats_while_waiting_then_abort_on_close(self):
        d = Dialogue(self.agent, backup_start("H1", app("h1"), 'scriptname="db1"'))
        self.assertEqual("backup-start", d.xml().tag)
        beats = []
        d.sock.settimeout(2)
        deadline = time.monotonic() + 8
        while time.monotonic() < deadline:
            try:
                comp, req, body = d.link.recv()
            except (socket.timeout, ssl.SSLError):
                continue
            if comp == appliance_client.HEARTBEAT_COMP_ID and req == 0:
                beats.append(time.monotonic())
        self.assertGreaterEqual(len(beats), 2)
        for a, b in zip(beats, beats[1:]):
            self.assertAlmostEqual(3, b - a, delta=1.5)
        d.close()
        deadline = time.monotonic() + 60
        while "abort 42 H1" not in script_log() and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertIn("abort 42 H1", script_log())

    def test_a_cancel_ends_the_user_script_the_job_is_running(self):
        # Scripts without a time limit: only the cancel can end them before their own end.
        pid_file, done_file, abort_file = "/var/kdr/slow.pid", "/var/kdr/slow.done", "/var/kdr/slow.abort"
        body = ('#!/bin/sh\n[ "$1" = abort ] && { touch %s; exit 0; }\n'
                'echo $$ > %s\nsleep 60\necho done >> %s\n' % (abort_file, pid_file, done_file))
        write("/kdr/scripts/slow.sh", body, 0o755)
        write("/kdr/scripts/appid.slow", body, 0o755)
        cases = [
            ("the phase script", "C1", "", '<scripts><script phase="init" path="slow.sh" timeout="0"/></scripts>',
             None, ("backup-start", "failed", "5140"), False),
            # The failed job's abort runs the same script once more, after the cancel: it runs.
            ("the quiesce script", "C2", 'scriptname="slow"', "", "<backup-prepare/>", None, True),
        ]
        for name, job, extra, children, step, expected, aborts in cases:
            with self.subTest(name):
                for f in (pid_file, done_file, abort_file):
                    if os.path.exists(f):
                        os.unlink(f)
                d = Dialogue(self.agent, backup_start(job, app(job.lower()), extra, children=children))
                reply = []

                def converse():
                    if step:
                        reply.append(d.xml(timeout=90))
                        d.send(step)
                    reply.append(d.xml(timeout=90))

                reader = threading.Thread(target=converse)
                reader.start()
                deadline = time.monotonic() + 30
                while not os.path.exists(pid_file) and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertTrue(os.path.exists(pid_file), self.agent.log())
                pid = int(read(pid_file).decode().strip())
                started = time.monotonic()
                self.agent.send('<job-cancel jobname="%s"/>' % job, replies=0)
                reader.join(90)
                took = time.monotonic() - started
                d.close()
                self.assertLess(took, 20, "the cancelled job waited for its script")
                x = reply[-1] if reply else None
                self.assertIsNotNone(x)
                self.assertNotEqual("OK", x.get("value"))
                if expected:
                    self.assertEqual(expected, (x.tag, x.get("value"), x.get("errorcode")))
                with self.assertRaises(ProcessLookupError):
                    os.kill(pid, 0)
                self.assertFalse(os.path.exists(done_file))
                deadline = time.monotonic() + 20
                while aborts and not os.path.exists(abort_file) and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertEqual(aborts, os.path.exists(abort_file), self.agent.log())


if __name__ == "__main__":
    sys.exit(daemon_e2e.main(__name__))
