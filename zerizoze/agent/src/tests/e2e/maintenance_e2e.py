#!/usr/bin/env python3
"""End-to-end dialogues of the maintenance jobs (log transfer, truncation, cbt, packages,
agent upload and upgrade, catalogue scans) with the real daemon on the simulated host.

  maintenance_e2e.py --binary path/to/zerizoze [unittest options]   (inside in-simhost.sh)
"""

import hashlib
import hmac
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import daemon_e2e  # noqa: E402
from daemon_e2e import Agent, CONF, KEYS, LOG, appliance_client, config_value  # noqa: E402

LOGDIR = "/var/kdr/log"
STANDINS = "/srv/standins"
AGENT = "/opt/kdr/bin/zerizoze"  # the daemon runs from the rig, so its upgrader copy lands there
DECL = '<?xml version="1.0" encoding="UTF-8"?>'


def write(path, data, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    if mode is not None:
        os.chmod(path, mode)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def agent_hmac(data):
    return hmac.new(appliance_client.load_challenge_key(KEYS), data, hashlib.sha1).hexdigest()


def body_of(size):
    """`size` bytes that differ block by block."""
    block = hashlib.sha256(b"%d" % size).digest() * 2048
    return (block * (size // len(block) + 1))[:size]


def clear_standins():
    for name in os.listdir(STANDINS):
        if not os.path.isdir(os.path.join(STANDINS, name)):
            os.unlink(os.path.join(STANDINS, name))


def upgrader_running():
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if b"upgrader_zerizoze" in read("/proc/%s/cmdline" % pid):
                return True
        except OSError:
            pass
    return False


def wait_for_upgrade_end(timeout=120):
    deadline = time.monotonic() + timeout
    while (config_value("UpgradeCode") is None or upgrader_running()) and time.monotonic() < deadline:
        time.sleep(0.1)


class Dialogue:
    """One connection: the command, the challenge answered, then message by message."""

    def __init__(self, agent, command):
        sock = appliance_client.connect("127.0.0.1", agent.port, None, 60, daemon_e2e.CLIENT_CERT,
                                        daemon_e2e.CLIENT_KEY)
        self.link = appliance_client.Link(sock)
        self.sock = sock
        self.link.send(command.encode())

    def send(self, body):
        self.link.send(body if isinstance(body, bytes) else body.encode())

    def message(self, timeout=60):
        """(component id, body) of the next message that is no heartbeat; None once the agent
        has closed."""
        self.sock.settimeout(timeout)
        while True:
            try:
                comp, req, body = self.link.recv()
            except (appliance_client.ConnectionClosed, ConnectionResetError, ssl.SSLEOFError):
                return None
            if req == appliance_client.CHALLENGE_REQ_ID and body.startswith(b"<challenge"):
                self.send(appliance_client.challenge_answer(body, appliance_client.load_challenge_key(KEYS), "answer"))
                continue
            if comp == appliance_client.HEARTBEAT_COMP_ID:
                continue
            return comp, body

    def recv(self, timeout=60):
        """The next message's body (bytes); None once the agent has closed."""
        m = self.message(timeout)
        return None if m is None else m[1]

    def xml(self, timeout=60):
        body = self.recv(timeout)
        return None if body is None else ET.fromstring(body.decode())

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def ask(agent, command, expect_reply=True):
    d = Dialogue(agent, command)
    body = d.recv() if expect_reply else None
    closed = d.recv() is None
    d.close()
    return (body.decode() if body is not None else None), closed


class MaintenanceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.environ["KDR_TEST_TIMESCALE"] = "0.02"
        cls.agent = Agent(["ChallengeClient = true", "SharedSecret = the-pairing-secret"]).start()

    @classmethod
    def tearDownClass(cls):
        assert cls.agent.stop() == 0

    def test_cbt_and_logtruncate(self):
        ok = DECL + '<cbt value="OK"/>'
        cases = [
            ('<cbt type="block" op="enable"/>', ok),
            ('<cbt type="block" op="stoptracking" volumes="c0t0d0s0"/>', ok),
            ('<cbt type="block" op="stoptracking"/>',
             DECL + '<agentError errorcode="5522" errormessage="Missing volume(s) to stop tracking"/>'),
            ('<cbt/>', DECL + '<agentError errorcode="5521" errormessage="Missing type"/>'),
            ('<cbt type="block" op="Enable"/>', None),
            ('<logtruncate-start jobname="t1" policyoptions="a#b"/>',
             DECL + '<logtruncate-finish logtruncated="false" value="OK"/>'),
        ]
        for cmd, reply in cases:
            with self.subTest(cmd=cmd):
                self.assertEqual((reply, True), ask(self.agent, cmd, reply is not None))

    def fixture_logs(self):
        for name in os.listdir(LOGDIR):
            path = os.path.join(LOGDIR, name)
            if os.path.isdir(path):
                shutil.rmtree(path)
            elif name != "ZERIzoze.log":
                os.unlink(path)
        for name in ("ZERIzoze-20261201000000.log", "rman.log", "rman.log.1", "rman.log.2", "cbt.log",
                     "cbt_a.log.1", "cbt_a.log.3", "upgrade.log", "notes.txt"):
            write(os.path.join(LOGDIR, name), "content of %s\n" % name)
        os.makedirs(os.path.join(LOGDIR, "core.d"), exist_ok=True)
        diag = "/kdr/kdr_scripts/diag"
        write(os.path.join(diag, "osEnvDetail.sh"), "#!/bin/sh\necho \"os details $1\"\n", 0o755)
        write(os.path.join(diag, "asmEnvDetail.sh"), "#!/bin/sh\necho asm; exit 2\n", 0o755)

    def transfer(self, command):
        """Answers BEGIN then END for every offer; the files by name, and the finish."""
        d = Dialogue(self.agent, command)
        files, types = {}, {}
        while True:
            x = d.xml()
            self.assertIsNotNone(x)
            if x.tag == "logtransfer-finish":
                break
            self.assertEqual("filetransfer-start", x.tag)
            uuid = x.get("uuid")
            d.send('<filetransfer-start uuid="%s" action="BEGIN"/>' % uuid)
            head = d.xml()
            self.assertEqual(("datachunk", uuid, "0", "true"),
                             (head.tag, head.get("uuid"), head.get("offset"), head.get("IsLastChunk")))
            data = d.recv() if int(head.get("length")) or int(x.get("size")) == 0 else b""
            self.assertEqual(int(head.get("length")), len(data))
            files[x.get("name")], types[x.get("name")] = data, x.get("type")
            d.send('<filetransfer-start uuid="%s" action="END"/>' % uuid)
        finish = ET.tostring(x).decode()
        self.assertIsNone(d.recv())
        d.close()
        return files, types, finish

    def test_logtransfer(self):
        self.fixture_logs()
        files, types, finish = self.transfer('<logtransfer-start jobname="lt1"/>')
        self.assertEqual('<logtransfer-finish value="OK" />', finish)
        self.assertEqual({"ZERIzoze.log", "rman.log", "rman.log.2", "cbt.log", "cbt_a.log.3", "upgrade.log",
                          "diag.log", "connector.conf"}, set(files))
        for name in ("rman.log", "rman.log.2", "cbt.log", "cbt_a.log.3", "upgrade.log"):
            self.assertEqual(read(os.path.join(LOGDIR, name)), files[name], name)
        self.assertEqual({"AgentLog"}, set(types.values()))
        conf = files["connector.conf"].decode()
        self.assertIn("SharedSecret = ********", conf)
        self.assertNotIn("the-pairing-secret", conf)
        self.assertIn("the-pairing-secret", read(CONF).decode())
        bar = "=" * 76
        self.assertEqual(("Output from /kdr/kdr_scripts/diag/osEnvDetail.sh 0\n%s\nos details 0\n\n\n"
                          "Output from /kdr/kdr_scripts/diag/asmEnvDetail.sh 0\n%s\nasm\n\n\n" % (bar, bar)).encode(),
                         files["diag.log"])

        files, _, _ = self.transfer('<logtransfer-start jobname="lt2" maxagentlogs="0"/>')
        self.assertEqual({"ZERIzoze.log", "rman.log", "cbt.log", "upgrade.log", "diag.log", "connector.conf"},
                         set(files))

    def test_logtransfer_restart_after_the_finish(self):
        self.fixture_logs()
        write("/etc/zerizoze", read(os.path.join(HERE, "standins", "zerizoze")), 0o755)
        calls = os.path.join(STANDINS, "zerizoze.calls")
        if os.path.exists(calls):
            os.unlink(calls)
        _, _, finish = self.transfer('<logtransfer-start jobname="lt3" restarthyxagent="true"/>')
        self.assertEqual('<logtransfer-finish value="OK" />', finish)
        deadline = time.monotonic() + 20
        while not os.path.exists(calls) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(b"restart\n", read(calls))

    def test_packagemgmt(self):
        body = b"application package\x00\x01"
        attrs = 'apptype="oracle" version="19c" filename="p.zip"'
        path = "/opt/kdr/packages/oracle/19c/p.zip"
        d = Dialogue(self.agent, '<packagemgmt opcode="upload" %s size="%d" hmac="%s"/>'
                     % (attrs, len(body), agent_hmac(body)))
        d.send(body)
        self.assertEqual(DECL + '<packagemgmt value="OK"/>', d.recv().decode())
        d.close()
        self.assertEqual(body, read(path))
        self.assertEqual((None, True), ask(self.agent, '<packagemgmt opcode="validate" %s hmac="%s"/>'
                                           % (attrs, agent_hmac(body)), False))
        # A flipped byte: refused and the package removed.
        write(path, b"Application package\x00\x01")
        reply, _ = ask(self.agent, '<packagemgmt opcode="validate" %s hmac="%s"/>' % (attrs, agent_hmac(body)))
        self.assertEqual(DECL + '<packagemgmt errorcode="5126" message="Connector: The HMAC of the uploaded binary '
                         'is incorrect" value="failed"/>', reply)
        self.assertFalse(os.path.exists(path))
        reply, _ = ask(self.agent, '<packagemgmt opcode="upload" apptype="../x" version="1" filename="f"/>')
        self.assertEqual(DECL + '<agentError errorcode="5001" errormessage="Invalid XML syntax"/>', reply)
        self.assertFalse(os.path.exists("/opt/kdr/x"))

    def upload(self, body, name, attrs='version="10.2.0.1"', digest=None):
        d = Dialogue(self.agent, '<upload-start %s filename="%s" hmac="%s" size="%d"/>'
                     % (attrs, name, digest or agent_hmac(body), len(body)))
        d.send(body)
        reply = d.recv()
        d.close()
        return reply.decode() if reply is not None else None

    def test_files_over_64_kib_behind_their_requests(self):
        """Agent packages and application packages of real sizes, sent right behind their
        requests with the challenge on."""
        attrs = 'apptype="oracle" version="19c"'
        for size in (70 << 10, 2 << 20):
            with self.subTest(packagemgmt=size):
                body = body_of(size)
                d = Dialogue(self.agent, '<packagemgmt opcode="upload" %s filename="p%d.zip" size="%d" hmac="%s"/>'
                             % (attrs, size, size, agent_hmac(body)))
                d.send(body)
                self.assertEqual(DECL + '<packagemgmt value="OK"/>', (d.recv() or b"").decode())
                d.close()
                self.assertTrue(body == read("/opt/kdr/packages/oracle/19c/p%d.zip" % size))
        for size in (70 << 10, 20 << 20, 200 << 20):
            with self.subTest(upload=size):
                clear_standins()
                body = body_of(size)
                self.assertEqual(DECL + '<upload-finish value="OK"/>', self.upload(body, "agent.pkg"))
                wait_for_upgrade_end()
                self.assertEqual("0", config_value("UpgradeCode"))
                self.assertEqual(hashlib.sha256(body).hexdigest().encode() + b"\n",
                                 read(os.path.join(STANDINS, "pkgadd.package")))
                del body
                self.assertEqual([], os.listdir("/opt/kdr/upload"))
                self.assertEqual([], os.listdir("/opt/kdr/upgrade"))

    def test_pending_upgrade_is_out_of_reach(self):
        """Unchallenged uploads of the same name, with or without the right HMAC, while the
        upgrade of a verified package runs: refused, and the verified package is installed."""
        clear_standins()
        write(os.path.join(STANDINS, "pkginfo.sleep"), "3")
        body, other = body_of(3000), body_of(2000)
        self.assertEqual(DECL + '<upload-finish value="OK"/>', self.upload(body, "agent.pkg"))
        busy = DECL + '<upload-finish errorcode="1405" message="Object or resource busy" value="failed"/>'
        self.assertEqual(busy, self.upload(other, "agent.pkg", digest="00" * 20))
        self.assertEqual(busy, self.upload(other, "agent.pkg", 'version="10.2.0.2"'))
        # A certificate is no upgrade.
        pem = b"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"
        self.assertEqual(DECL + '<upload-finish value="OK"/>',
                         self.upload(pem, "during.pem", 'version="1" components="certificate"'))
        self.assertEqual("10.2.0.1", config_value("UpgradeVersion"))
        wait_for_upgrade_end()
        self.assertEqual("0", config_value("UpgradeCode"))
        self.assertEqual(hashlib.sha256(body).hexdigest().encode() + b"\n",
                         read(os.path.join(STANDINS, "pkgadd.package")))
        self.assertNotIn("does not exist", read(os.path.join(LOGDIR, "upgrade.log")).decode())
        os.unlink(os.path.join(STANDINS, "pkginfo.sleep"))
        # Once it has ended, the next package is taken.
        self.assertEqual(DECL + '<upload-finish value="OK"/>', self.upload(other, "agent.pkg"))
        wait_for_upgrade_end()

    def test_failed_upload_leaves_the_file_of_that_name(self):
        attrs = 'apptype="oracle" version="19c" filename="keep.zip"'
        body = body_of(3000)
        path = "/opt/kdr/packages/oracle/19c/keep.zip"
        for digest, reply in ((agent_hmac(body), '<packagemgmt value="OK"/>'),
                              ("00" * 20, '<packagemgmt errorcode="5126" message="Connector: The HMAC of the '
                                          'uploaded binary is incorrect" value="failed"/>')):
            d = Dialogue(self.agent, '<packagemgmt opcode="upload" %s size="%d" hmac="%s"/>'
                         % (attrs, len(body), digest))
            d.send(body)
            self.assertEqual(DECL + reply, d.recv().decode())
            d.close()
        self.assertEqual(body, read(path))
        self.assertEqual(["keep.zip"], os.listdir(os.path.dirname(path)))

    def test_upload_package_upgrades_in_place(self):
        clear_standins()
        body = b"new agent package"
        name = "hyx agent's.pkg"
        package = "/opt/kdr/upgrade/" + name
        d = Dialogue(self.agent, '<upload-start version="10.2.0.1" filename="%s" hmac="%s" size="%d"/>'
                     % ("hyx agent&apos;s.pkg", agent_hmac(body), len(body)))
        d.send(body)
        self.assertEqual(DECL + '<upload-finish value="OK"/>', d.recv().decode())
        d.close()
        self.assertEqual("10.2.0.1", config_value("UpgradeVersion"))
        deadline = time.monotonic() + 60
        while config_value("UpgradeCode") is None and time.monotonic() < deadline:
            time.sleep(0.1)
        admin = "/kdr/config/admin"
        self.assertEqual(b"-x\nhyxagent.*\n", read(os.path.join(STANDINS, "pkginfo.args")))
        self.assertEqual(("-nv\n-a\n%s\nhyxagent.*\n" % admin).encode(), read(os.path.join(STANDINS, "pkgrm.args")))
        self.assertEqual(("-v\n-G\n-a\n%s\n-d\n%s\nhyxagent\n" % (admin, package)).encode(),
                         read(os.path.join(STANDINS, "pkgadd.args")))
        self.assertEqual(b"555\n", read(os.path.join(STANDINS, "pkginfo.mode")))
        self.assertEqual("0", config_value("UpgradeCode"))
        self.assertIsNotNone(config_value("UpgradeDate"))
        self.assertIsNone(config_value("UpgradeVersion"))
        for gone in (admin, "/kdr/config/pkgupgrade.sh", "/tmp/upgr.zerizoze", package, "/opt/kdr/upload/" + name,
                     "/opt/kdr/bin/upgrader_zerizoze"):
            self.assertFalse(os.path.lexists(gone), gone)

    def test_upload_certificate(self):
        # A fresh install has no trust store.
        shutil.rmtree("/kdr/certs/trusted", ignore_errors=True)
        pem = b"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"
        d = Dialogue(self.agent, '<upload-start version="1" components="certificate" filename="peer.pem" '
                     'hmac="%s" size="%d"/>' % (agent_hmac(pem), len(pem)))
        d.send(pem)
        self.assertEqual(DECL + '<upload-finish value="OK"/>', d.recv().decode())
        d.close()
        self.assertEqual(pem, read("/kdr/certs/trusted/peer.pem"))
        self.assertEqual(0o755, os.stat("/kdr/certs/trusted").st_mode & 0o777)

    def test_catalog_scan(self):
        status = '<catalog-file-scan op="status" jobname="cs1"/>'
        self.assertEqual(('<catalog-file-scan jobname="cs1" state="Nonexistent" status="OK"/>', True),
                         ask(self.agent, status))
        self.assertEqual(('<catalog-file-scan jobname="cs1" status="OK"/>', True),
                         ask(self.agent, '<catalog-file-scan op="start" jobname="cs1" disk="SCSI:0:1:2"/>'))
        deadline = time.monotonic() + 60
        while True:
            reply, _ = ask(self.agent, status)
            if 'state="Running"' not in reply or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual('<catalog-file-scan errorcode="5651" jobname="cs1" message="Keldora Connector: The catalog '
                         'scan failed; " state="Failed" status="OK"/>', reply)
        self.assertIn("scanfs -o /kdr/tmpdata/cs1/index0.txt.gz --disk SCSI:0:1:2", Agent.log())
        reply, _ = ask(self.agent, '<catalog-file-scan op="start" jobname="cs1" disk="-x"/>')
        self.assertEqual('<catalog-file-scan errorcode="5650" message="Keldora Connector: Invalid XML for '
                         'catalog-file-scan command; invalid disk attribute" status="failed"/>', reply)


class PersonalityTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        install_program()

    def run_agent(self, *args):
        p = subprocess.run([AGENT] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def test_scanfs(self):
        self.assertEqual((0, "scanfs version 10.0.5.6690\n"), self.run_agent("scanfs", "--VERSION")[:2])
        self.assertEqual(1, self.run_agent("scanfs", "--help")[0])
        os.makedirs("/srv/scan", exist_ok=True)
        rc, _, _ = self.run_agent("scanfs", "--volume", "/", "--out", "/srv/scan/index0.txt.gz")
        self.assertEqual(1, rc)
        self.assertEqual([], os.listdir("/srv/scan"))
        rc, _, err = self.run_agent("scanfs", "--all", "-o", "/srv/scan/x.gz")
        self.assertEqual((1, "No volumes were found\n"), (rc, err))

    def test_upgrade_command_line(self):
        for args in (("/srv/up-logs", "/kdr/config"), ("/srv/up-logs", "/kdr/config", "/srv/none.pkg", "extra")):
            self.assertEqual(1, self.run_agent("upgrade", *args)[0], args)
        self.assertFalse(os.path.exists("/srv/up-logs/upgrade.log"))
        shutil.copyfile(AGENT, "/srv/upgrader")
        os.chmod("/srv/upgrader", 0o755)
        p = subprocess.run(["/srv/upgrader", "upgrade", "/srv/up-logs", "/kdr/config", "/srv/none.pkg"])
        self.assertEqual(4, p.returncode)
        self.assertIn("Installer binary file '/srv/none.pkg' does not exist", read("/srv/up-logs/upgrade.log").decode())


SOURCE_BINARY = None


def install_program():
    os.makedirs(os.path.dirname(AGENT), exist_ok=True)
    shutil.copyfile(SOURCE_BINARY, AGENT)
    os.chmod(AGENT, 0o755)


def rig():
    """Stand-ins over the packaging tools, a private /tmp, and the agent's program in /opt/kdr."""
    daemon_e2e.mount_keeping("/tmp", daemon_e2e.build_folders(SOURCE_BINARY))
    os.makedirs(os.path.join(STANDINS, "bin"), exist_ok=True)
    os.makedirs(os.path.join(STANDINS, "sbin"), exist_ok=True)
    tool = read(os.path.join(HERE, "standins", "pkgtool"))
    write(os.path.join(STANDINS, "bin", "pkginfo"), tool, 0o755)
    for name in ("pkgrm", "pkgadd"):
        write(os.path.join(STANDINS, "sbin", name), tool, 0o755)
    for d, sub in (("/usr/bin", "bin"), ("/usr/sbin", "sbin")):
        subprocess.run(["/usr/bin/mount", "-t", "overlay", "overlay", "-o",
                        "lowerdir=%s:%s" % (os.path.join(STANDINS, sub), d), d], check=True)


def main():
    global SOURCE_BINARY
    args = sys.argv[1:]
    binary = None
    if "--binary" in args:
        i = args.index("--binary")
        binary = os.path.abspath(args[i + 1])
        del args[i:i + 2]
    if not binary or os.geteuid() != 0:
        print("needs --binary and root (run through scripts/in-simhost.sh)", file=sys.stderr)
        return 2
    if not os.path.ismount("/kdr") or not os.path.ismount("/srv"):
        print("refusing to run outside the simulated host", file=sys.stderr)
        return 2
    SOURCE_BINARY = binary
    rig()
    work = tempfile.mkdtemp(prefix="kdr-maint-e2e-")
    try:
        daemon_e2e.STATE = os.path.join(work, "state")
        daemon_e2e.agent_sandbox.prepare_state(daemon_e2e.STATE)
        certdir, _, _ = appliance_client.throwaway_certificate()
        shutil.move(certdir, os.path.join(work, "client"))
        daemon_e2e.CLIENT_CERT = os.path.join(work, "client", "client.crt")
        daemon_e2e.CLIENT_KEY = os.path.join(work, "client", "client.key")
        # /opt/kdr is wiped by each Agent(): the program is copied back in before it starts.
        original_start = Agent.start

        def start(self):
            install_program()
            return original_start(self)

        Agent.start = start
        daemon_e2e.BINARY = AGENT
        prog = unittest.main(module=__name__, argv=[sys.argv[0]] + args, exit=False, verbosity=2,
                             testRunner=unittest.TextTestRunner(verbosity=2, resultclass=daemon_e2e.TimedResult))
        return 0 if prog.result.wasSuccessful() else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
