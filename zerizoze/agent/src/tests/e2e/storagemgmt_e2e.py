#!/usr/bin/env python3
"""End-to-end dialogues of the "storagemgmt" job with the real daemon on the simulated
host: refusals, LUN scans and removals with the follow-up request, SAN ports, iSCSI
log-on, NAS mounts, tests, unmounts and exports, and the LVM queries.

  storagemgmt_e2e.py --binary path/to/zerizoze [unittest options]   (inside in-simhost.sh)
"""

import json
import os
import pwd
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import daemon_e2e  # noqa: E402
from daemon_e2e import COMMANDS_LOG, DECL, KEYS, Agent, appliance_client  # noqa: E402
from fsbackup_e2e import populate, tree  # noqa: E402

TMPDATA = "/kdr/tmpdata"
NAA = "6D0C4E2000000000000000000000"


def lun_id(tail):
    return NAA + tail


def ctl(*args):
    subprocess.run(["hostsim", "ctl"] + list(args), check=True, stdout=subprocess.DEVNULL)


SIMHOST = os.environ.get("KDR_SIMHOST", "/run/hostsim")


def nfs_export(server, path, *extra):
    """Exports `path` of `server` on the simulated host; its folder."""
    root = os.path.join(SIMHOST, "exports")
    before = set(os.listdir(root)) if os.path.isdir(root) else set()
    ctl("nfs", "export", server, path, *extra)
    (new,) = set(os.listdir(root)) - before
    return os.path.join(root, new)


def mounts():
    """Mount point to device of the host's mount table."""
    with open("/etc/mnttab") as f:
        return {l.split("\t")[1]: l.split("\t")[0] for l in f if l.strip()}


def agent_mount_points():
    return sorted(os.listdir("/kdr/mnt")) if os.path.isdir("/kdr/mnt") else []


def commands():
    """The host commands run so far, each as its argument list."""
    try:
        with open(COMMANDS_LOG) as f:
            return [json.loads(line)["argv"] for line in f if line.strip()]
    except FileNotFoundError:
        return []


def clear_commands():
    open(COMMANDS_LOG, "w").close()


def reply(body):
    return DECL + body


def element(name, attrs, children=""):
    """The element as the agent writes it: attributes in name order."""
    text = "".join(' %s="%s"' % (k, v) for k, v in sorted(attrs.items()))
    return "<%s%s%s" % (name, text, ">%s</%s>" % (children, name) if children else "/>")


def failed(opcode, children="", **attrs):
    return reply(element("storagemgmt", dict(attrs, opcode=opcode, value="failed"), children))


def ok(opcode, children="", **attrs):
    return reply(element("storagemgmt", dict(attrs, opcode=opcode, value="OK"), children))


class Dialogue:
    """One connection: messages as they come, heartbeats counted apart."""

    def __init__(self, agent, command):
        self.sock = appliance_client.connect("127.0.0.1", agent.port, None, 60, daemon_e2e.CLIENT_CERT,
                                             daemon_e2e.CLIENT_KEY)
        self.link = appliance_client.Link(self.sock)
        self.heartbeats = 0
        self.send(command)

    def send(self, body):
        self.link.send(body if isinstance(body, bytes) else body.encode())

    def recv(self, timeout=90):
        """The next message that is not a heartbeat (text); None once the agent closed. A silence
        longer than `timeout` raises: it is no close."""
        self.sock.settimeout(timeout)
        while True:
            try:
                comp, req, body = self.link.recv()
            except socket.timeout:
                raise
            except (appliance_client.ConnectionClosed, ConnectionResetError, ssl.SSLEOFError, OSError):
                return None
            if req == appliance_client.CHALLENGE_REQ_ID and body.startswith(b"<challenge"):
                self.send(appliance_client.challenge_answer(body, appliance_client.load_challenge_key(KEYS), "answer"))
                continue
            if comp == appliance_client.HEARTBEAT_COMP_ID:
                self.heartbeats += 1
                continue
            return body.decode()

    def closed(self, timeout=90):
        return self.recv(timeout) is None

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def ask(agent, command, timeout=90):
    """The one reply of a job, and whether the agent then closed the connection."""
    d = Dialogue(agent, command)
    body = d.recv(timeout)
    closed = d.closed()
    d.close()
    return body, closed


class StorageMgmtTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.environ["KDR_TEST_TIMESCALE"] = "0.02"
        cls.agent = Agent(["ChallengeClient = false", "HeartbeatInterval = 2"]).start()

    @classmethod
    def tearDownClass(cls):
        assert cls.agent.stop() == 0

    def setUp(self):
        ctl("fault", "clear")
        clear_commands()

    def assertReplies(self, cases):
        # Sessions linger for seconds after their job: the cases run side by side.
        dialogues = [Dialogue(self.agent, command) for command, _ in cases]
        for (command, expected), d in zip(cases, dialogues):
            with self.subTest(command=command):
                self.assertEqual((expected, True), (d.recv(), d.closed()))
            d.close()

    def test_refusals(self):
        def error(code, text):
            return reply('<agentError errorcode="%d" errormessage="%s"/>' % (code, text))
        self.assertReplies([
            ("<storagemgmt/>", error(5039, "Missing opcode")),
            ('<storagemgmt opcode=""/>', error(5039, "Missing opcode")),
            ('<storagemgmt opcode="ScanLuns"/>', error(5040, "Unknown opcode")),
            ('<storagemgmt opcode="getsanports" target="a;b"/>', error(5001, "Invalid XML syntax")),
            ('<storagemgmt opcode="volumegroupinfo" portal="127.0.0.1 3260"/>', error(5001, "Invalid XML syntax")),
            ('<storagemgmt opcode="scanluns" target="iqn.x" portal="a$b"/>', error(5001, "Invalid XML syntax")),
            # Both reach iscsiadm as arguments, where a leading "-" is an option.
            ('<storagemgmt opcode="logoniscsitarget" target="-h" portal="127.0.0.2"/>',
             error(5001, "Invalid XML syntax")),
            ('<storagemgmt opcode="logoniscsitarget" target="iqn.x" portal="-h"/>', error(5001, "Invalid XML syntax")),
        ])
        self.assertFalse([c for c in commands() if c[0] == "iscsiadm"])

    def test_queries_without_host_work(self):
        self.assertReplies([
            ('<storagemgmt opcode="cleanupstaledevices"><vscsilun vscsilun-cl="0:1"/></storagemgmt>',
             ok("cleanupstaledevices")),
            ('<storagemgmt opcode="volumegroupinfo"/>', ok("volumegroupinfo")),
            ('<storagemgmt opcode="lvminfo"><lvm vgName="vg1"/></storagemgmt>', failed("lvminfo")),
            ('<storagemgmt opcode="lvminfo"><lvm vgName="vg1" lvName="lv1"/></storagemgmt>', ok("lvminfo")),
            ('<storagemgmt opcode="preparevolumes" mountVols="yes"/>', failed("preparevolumes")),
            ('<storagemgmt opcode="nasexport"><modifyexports><exportvolume mountpoint="/mnt/a"/></modifyexports>'
             '</storagemgmt>',
             failed("nasexport", message="Host platform is not supported")),
            ('<storagemgmt opcode="nasexport"><exportvolume mountpoint="/mnt/a"/></storagemgmt>',
             failed("nasexport", message="Keldora Connector: Missing NAS shares")),
            ('<storagemgmt opcode="nasunexportall"><modifyexports><exportvolume mountpoint="/mnt/a"/>'
             '</modifyexports></storagemgmt>', failed("nasexport")),
            # An export user's password travels in its "uuid".
            ('<storagemgmt opcode="nasunexportall"><modifyexports><exportvolume mountpoint="/mnt/b">'
             '<exportrule protocol="cifs" exportedname="b"><user name="u1" uuid="Unexp0rtPw"/></exportrule>'
             '</exportvolume></modifyexports></storagemgmt>', failed("nasexport")),
        ])
        self.assertEqual([], [l for l in self.agent.log().splitlines() if "Unexp0rtPw" in l])

    def test_replacelun_refused_after_its_heartbeat(self):
        d = Dialogue(self.agent, '<storagemgmt opcode="replacelun" sendHeartBeat="yes"><lun uuid="%s"/>'
                                 '<lun uuid="%s"/><targetlun uuid="%s"/></storagemgmt>'
                     % (lun_id("0B01"), lun_id("0B02"), lun_id("0B03")))
        self.assertEqual(failed("replacelun"), d.recv())
        self.assertEqual(1, d.heartbeats)
        self.assertTrue(d.closed())
        d.close()

    def test_replacelun_copies_the_files_onto_the_new_lun(self):
        source, target = lun_id("0E01"), lun_id("0E02")
        ctl("lun", "add", source, "--size", "64M", "--via", "fc:c21", "--paths", "c21t1d0", "--label", "vtoc")
        ctl("lun", "add", target, "--size", "128M", "--via", "fc:c21", "--paths", "c21t2d0", "--label", "none")
        quiet = dict(check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["devfsadm"], **quiet)
        subprocess.run(["newfs", "/dev/rdsk/c21t1d0s0"], **quiet)
        os.makedirs("/srv/rl", exist_ok=True)
        subprocess.run(["mount", "-F", "ufs", "/dev/dsk/c21t1d0s0", "/srv/rl"], check=True)
        populate("/srv/rl")
        folders = agent_mount_points()
        d = Dialogue(self.agent, '<storagemgmt opcode="replacelun" sendHeartBeat="yes"><lun uuid="%s"/>'
                                 '<targetlun uuid="%s"/></storagemgmt>' % (source, target))
        self.assertEqual(ok("replacelun"), d.recv(timeout=300))
        self.assertTrue(d.closed())
        d.close()
        self.assertGreaterEqual(d.heartbeats, 1)
        # Both LUNs are left unmounted, and their mount point folders are gone; the new one
        # holds the same files.
        self.assertFalse([m for m in mounts() if m == "/srv/rl" or m.startswith("/kdr/mnt/")])
        self.assertEqual(folders, agent_mount_points())
        data = os.path.join(SIMHOST, "data")
        copied = tree(os.path.join(data, source, "s0"))
        self.assertIn("sub/inner", copied)
        self.assertEqual(copied, tree(os.path.join(data, target, "s0"), skip=(".keldora",)))

    def test_replacelun_onto_its_own_lun_keeps_the_files(self):
        # The target is given a new file system: the source named as target would lose its files,
        # and a disk of another array (not the appliance's, never scanned in by the agent) the
        # files of whoever uses it.
        source, foreign = lun_id("0E11"), "600A0B80000000000000000000000E12"
        ctl("lun", "add", source, "--size", "64M", "--via", "fc:c21", "--paths", "c21t3d0", "--label", "vtoc")
        ctl("lun", "add", foreign, "--size", "128M", "--via", "fc:c21", "--paths", "c21t4d0", "--label", "vtoc")
        quiet = dict(check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["devfsadm"], **quiet)
        for disk in ("c21t3d0", "c21t4d0"):
            subprocess.run(["newfs", "/dev/rdsk/%ss0" % disk], **quiet)
        os.makedirs("/srv/rs", exist_ok=True)
        os.makedirs("/srv/other", exist_ok=True)
        subprocess.run(["mount", "-F", "ufs", "/dev/dsk/c21t4d0s0", "/srv/other"], check=True)
        populate("/srv/other")
        subprocess.run(["umount", "/srv/other"], check=True)
        subprocess.run(["mount", "-F", "ufs", "/dev/dsk/c21t3d0s0", "/srv/rs"], check=True)
        try:
            populate("/srv/rs")
            held = {lun: os.path.join(SIMHOST, "data", lun, "s0") for lun in (source, foreign)}
            files = {lun: tree(path) for lun, path in held.items()}
            self.assertIn("sub/inner", files[source])
            self.assertIn("sub/inner", files[foreign])
            for target in (source, source.lower(), foreign):
                with self.subTest(target=target):
                    d = Dialogue(self.agent, '<storagemgmt opcode="replacelun" sendHeartBeat="yes"><lun uuid="%s"/>'
                                             '<targetlun uuid="%s"/></storagemgmt>' % (source, target))
                    self.assertEqual(failed("replacelun"), d.recv(timeout=120))
                    d.close()
                    self.assertEqual(files, {lun: tree(path) for lun, path in held.items()})
                    self.assertEqual("/dev/dsk/c21t3d0s0", mounts().get("/srv/rs"))
            # Nor is the other array's disk a source, even onto a fresh appliance LUN: its file
            # system stays mounted where the host has it.
            ctl("lun", "add", lun_id("0E13"), "--size", "128M", "--via", "fc:c21", "--paths", "c21t5d0",
                "--label", "none")
            subprocess.run(["devfsadm"], **quiet)
            subprocess.run(["mount", "-F", "ufs", "/dev/dsk/c21t4d0s0", "/srv/other"], check=True)
            d = Dialogue(self.agent, '<storagemgmt opcode="replacelun" sendHeartBeat="yes"><lun uuid="%s"/>'
                                     '<targetlun uuid="%s"/></storagemgmt>' % (foreign, lun_id("0E13")))
            self.assertEqual(failed("replacelun"), d.recv(timeout=120))
            d.close()
            self.assertEqual("/dev/dsk/c21t4d0s0", mounts().get("/srv/other"))
            self.assertEqual(files, {lun: tree(path) for lun, path in held.items()})
        finally:
            subprocess.run(["umount", "/srv/rs"])
            subprocess.run(["umount", "/srv/other"], stderr=subprocess.DEVNULL)

    def test_failed_replacelun_mounts_the_source_where_it_was(self):
        # The source is unmounted for the copy; a replacement that fails leaves the host as it
        # found it, or what writes there next lands on the folder below and is hidden later.
        source = lun_id("0E31")
        ctl("lun", "add", source, "--size", "64M", "--via", "fc:c21", "--paths", "c21t7d0", "--label", "vtoc")
        quiet = dict(check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["devfsadm"], **quiet)
        subprocess.run(["newfs", "/dev/rdsk/c21t7d0s0"], **quiet)
        os.makedirs("/srv/rf", exist_ok=True)
        subprocess.run(["mount", "-F", "ufs", "-o", "nologging", "/dev/dsk/c21t7d0s0", "/srv/rf"], check=True)
        try:
            populate("/srv/rf")
            files = tree("/srv/rf")
            # A target the host cannot see, and a job name no mount point can be made for.
            for job, target in (("RF1", lun_id("0E3F")), ("a/b", lun_id("0E32"))):
                with self.subTest(job=job):
                    d = Dialogue(self.agent, '<storagemgmt jobname="%s" opcode="replacelun" sendHeartBeat="yes">'
                                             '<lun uuid="%s"/><targetlun uuid="%s"/></storagemgmt>'
                                 % (job, source, target))
                    self.assertEqual(failed("replacelun"), d.recv(timeout=120))
                    d.close()
                    self.assertEqual("/dev/dsk/c21t7d0s0", mounts().get("/srv/rf"))
                    again = [l.split("\t")[3] for l in open("/etc/mnttab") if l.split("\t")[1] == "/srv/rf"]
                    self.assertIn("nologging", again[0].split(","))
                    self.assertEqual(files, tree("/srv/rf"))
                    self.assertFalse([m for m in mounts() if m.startswith("/kdr/mnt/")])
        finally:
            subprocess.run(["umount", "/srv/rf"])

    def test_san_ports(self):
        portal_only = "iqn.2026-01.com.example:01:simhost"
        ctl("fault", "add", "--match", "^iscsiadm list initiator-node", "--stdout", "")
        ctl("fault", "add", "--match", "^fcinfo", "--stdout", "")
        self.assertEqual((ok("getsanports"), True), ask(self.agent, '<storagemgmt opcode="getsanports"/>'))
        ctl("fault", "clear")
        ctl("hba", "add", "c3", "--port-wwn", "2100000000000001", "--node-wwn", "2000000000000001")
        ctl("hba", "add", "c4", "--port-wwn", "2100000000000002", "--node-wwn", "2000000000000002")
        ports = "".join(element("HBAPort", {"nodename": "200000000000000%d" % n, "portname": "210000000000000%d" % n,
                                            "status": "online"}) for n in (2, 1))
        adapters = element("IscsiAdapter", {"initiatorname": portal_only, "portalport": "0"})
        self.assertEqual((ok("getsanports", element("HBAPorts", {}, ports) + element("IscsiAdapters", {}, adapters)),
                          True), ask(self.agent, '<storagemgmt opcode="getsanports"/>'))

    def test_iscsi_logon(self):
        target = "iqn.2026-01.com.keldora:tgt1"
        ctl("portal", "add", "127.0.0.2:3260", "--target", target)
        self.assertEqual((ok("logoniscsitarget"), True),
                         ask(self.agent, '<storagemgmt opcode="logoniscsitarget" target="%s" portal="127.0.0.2"/>'
                             % target))
        iscsi = [c[1:] for c in commands() if c[0] in ("iscsiadm", "devfsadm")]
        self.assertEqual([["list", "discovery-address", "127.0.0.2:3260"],
                          ["add", "discovery-address", "127.0.0.2:3260"],
                          ["list", "target", target],
                          ["list", "initiator-node"],
                          ["modify", "discovery", "--sendtargets", "enable"],
                          ["-i", "iscsi"]], iscsi)
        sessions = subprocess.run(["iscsiadm", "list", "target", target], stdout=subprocess.PIPE, text=True).stdout
        self.assertIn("Connections: 1", sessions)

        ctl("fault", "add", "--match", "^iscsiadm add discovery-address", "--exit", "1")
        rejected = failed("logoniscsitarget", errorcode="5385",
                          message="Keldora Connector: Failed to run iscsi session administration commands")
        missing = failed("logoniscsitarget", errorcode="5001",
                         message="Keldora Connector: Encountered non-parsable XML command")
        self.assertReplies([
            ('<storagemgmt opcode="logoniscsitarget" target="%s" portal="127.0.0.3:3261"/>' % target, rejected),
            ('<storagemgmt opcode="logoniscsitarget" target="%s"/>' % target, missing),
            ('<storagemgmt opcode="logoniscsitarget" portal="127.0.0.3"/>', missing),
        ])

    def test_iscsi_logoff_of_a_target_in_use(self):
        # A logoff whose discovery address cannot go (a LUN behind it is mounted) is no logoff:
        # told it was, the appliance takes the target away from under the file system.
        self.iscsi_lun("0C21", "c5t21d0")
        portal, target = "127.0.12.33", "iqn.2026-01.com.keldora:t0c21"
        request = '<storagemgmt opcode="logoniscsitarget" target="%s" portal="%s"%s/>'
        self.assertEqual((ok("logoniscsitarget"), True), ask(self.agent, request % (target, portal, "")))
        self.scan("0C21")
        subprocess.run(["newfs", "/dev/rdsk/c5t21d0s0"], check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.makedirs("/srv/i21", exist_ok=True)
        subprocess.run(["mount", "-F", "ufs", "/dev/dsk/c5t21d0s0", "/srv/i21"], check=True)

        def listed():
            return subprocess.run(["iscsiadm", "list", "discovery-address"], stdout=subprocess.PIPE,
                                  text=True).stdout.count(portal + ":3260")
        rejected = failed("logoniscsitarget", errorcode="5385",
                          message="Keldora Connector: Failed to run iscsi session administration commands")
        try:
            # Also with the port written another way: iscsiadm finds the same address.
            for spelled in (portal, portal + ":03260"):
                with self.subTest(portal=spelled):
                    self.assertEqual((rejected, True), ask(self.agent, request % (target, spelled, ' logoff="true"')))
                    self.assertEqual(1, listed())
        finally:
            subprocess.run(["umount", "/srv/i21"], check=True)
        # Unmounted, it goes; a second logoff finds nothing left to remove.
        for _ in range(2):
            self.assertEqual((ok("logoniscsitarget"), True), ask(self.agent, request % (target, portal, ' logoff="yes"')))
            self.assertEqual(0, listed())

    def test_iscsi_logoff_leaves_the_other_arrays_logged_on(self):
        kept, gone = "iqn.2026-01.com.keldora:kept", "iqn.2026-01.com.keldora:gone"
        ctl("portal", "add", "127.0.0.4:3260", "--target", kept)
        ctl("portal", "add", "127.0.0.5:3260", "--target", gone)
        logon = '<storagemgmt opcode="logoniscsitarget" target="%s" portal="%s"%s/>'
        for target, portal in ((kept, "127.0.0.4"), (gone, "127.0.0.5")):
            self.assertEqual((ok("logoniscsitarget"), True), ask(self.agent, logon % (target, portal, "")))

        def iscsiadm(*args):
            return subprocess.run(["iscsiadm"] + list(args), stdout=subprocess.PIPE, text=True).stdout

        # The listing of the addresses left fails: it says nothing of the other array's.
        ctl("fault", "add", "--match", "^iscsiadm list discovery-address$", "--exit", "1", "--stdout", "")
        self.assertEqual((ok("logoniscsitarget"), True),
                         ask(self.agent, logon % (gone, "127.0.0.5", ' logoff="yes"')))
        ctl("fault", "clear")
        self.assertNotIn("127.0.0.5", iscsiadm("list", "discovery-address"))
        self.assertIn("Send Targets: enabled", iscsiadm("list", "discovery"))
        self.assertIn("Connections: 1", iscsiadm("list", "target", kept))
        self.assertEqual((ok("logoniscsitarget"), True),
                         ask(self.agent, logon % (kept, "127.0.0.4", ' logoff="yes"')))
        self.assertNotIn("127.0.0.4", iscsiadm("list", "discovery-address"))

    def test_iscsi_logon_beside_a_logoff_stays_logged_on(self):
        first, second = "iqn.2026-01.com.keldora:first", "iqn.2026-01.com.keldora:second"
        ctl("portal", "add", "127.0.0.6:3260", "--target", first)
        ctl("portal", "add", "127.0.0.7:3260", "--target", second)
        logon = '<storagemgmt opcode="logoniscsitarget" target="%s" portal="%s"%s/>'
        self.assertEqual((ok("logoniscsitarget"), True), ask(self.agent, logon % (first, "127.0.0.6", "")))
        # The log-off's listing of what is left is slow: it was taken before the second
        # array's address came, and shows none.
        ctl("fault", "add", "--match", "^iscsiadm list discovery-address$", "--times", "1", "--stdout", "",
            "--exit", "0", "--delay", "3")
        logoff = Dialogue(self.agent, logon % (first, "127.0.0.6", ' logoff="yes"'))
        # The log-on goes once the log-off is in its listing.
        deadline = time.time() + 60
        while ["iscsiadm", "list", "discovery-address"] not in commands() and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual((ok("logoniscsitarget"), True), ask(self.agent, logon % (second, "127.0.0.7", "")))
        self.assertEqual((ok("logoniscsitarget"), True), (logoff.recv(), logoff.closed()))
        logoff.close()
        sessions = subprocess.run(["iscsiadm", "list", "target", second], stdout=subprocess.PIPE, text=True).stdout
        self.assertIn("Connections: 1", sessions)
        self.assertEqual((ok("logoniscsitarget"), True), ask(self.agent, logon % (second, "127.0.0.7", ' logoff="yes"')))

    def scan(self, tail, expect=None, heartbeat=False):
        d = Dialogue(self.agent, '<storagemgmt opcode="scanluns"%s><lun uuid="%s"/></storagemgmt>'
                     % (' sendHeartBeat="yes"' if heartbeat else "", lun_id(tail)))
        self.assertEqual(expect or ok("scanluns"), d.recv())
        self.assertTrue(d.closed())
        d.close()
        return d.heartbeats

    def iscsi_lun(self, tail, path):
        target = "iqn.2026-01.com.keldora:t" + tail.lower()
        ctl("portal", "add", "127.0.%d.%d:3260" % (int(tail[:2], 16), int(tail[2:], 16)), "--target", target)
        ctl("lun", "add", lun_id(tail), "--size", "64M", "--via", "iscsi:" + target, "--paths", path,
            "--label", "efi")

    def test_scan(self):
        self.iscsi_lun("0C01", "c5t1d0")
        clear_commands()
        self.assertEqual(1, self.scan("0C01", heartbeat=True))
        self.assertTrue(os.path.exists("/dev/dsk/c5t1d0s0"))
        ran = commands()
        self.assertIn(["devfsadm"], ran)
        self.assertIn(["format", "-e"], ran)

        self.iscsi_lun("0C02", "c5t2d0")
        ctl("lun", "unmap", lun_id("0C02"))
        clear_commands()
        self.assertEqual(0, self.scan("0C02", failed("scanluns")))
        self.assertEqual(3, commands().count(["devfsadm"]))

    def removal(self, tail, path, extra=""):
        self.iscsi_lun(tail, path)
        self.scan(tail)
        return Dialogue(self.agent, '<storagemgmt opcode="removeluns"%s><lun uuid="%s"/></storagemgmt>'
                        % (extra, lun_id(tail)))

    def test_removal_and_its_follow_up(self):
        for name in ("img1_restore-init", "img1_restore-mount_response", "img10_restore-init"):
            with open(os.path.join(TMPDATA, name), "w") as f:
                f.write("<restore-init/>")
        self.iscsi_lun("0D01", "c6t1d0")
        self.scan("0D01")
        subprocess.run(["newfs", "/dev/rdsk/c6t1d0s0"], check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.makedirs("/srv/m1", exist_ok=True)
        subprocess.run(["mount", "-F", "ufs", "/dev/dsk/c6t1d0s0", "/srv/m1"], check=True)
        d = Dialogue(self.agent, '<storagemgmt opcode="removeluns" keepSession="true" backupname="img1">'
                                 '<lun uuid="%s"/></storagemgmt>' % lun_id("0D01"))
        self.assertEqual(ok("removeluns", keepSession="true"), d.recv())
        self.assertNotIn("/srv/m1", mounts())
        time.sleep(5)
        ctl("lun", "unmap", lun_id("0D01"))
        # The follow-up may carry the ASM credentials: the log never shows the password.
        d.send('<storagemgmt opcode="removeunmappedluns" asmoptions="asmuser#grid|asmpassword#Follow5Up">'
               '<lun uuid="%s"/></storagemgmt>' % lun_id("0D01"))
        self.assertEqual(ok("removeunmappedluns"), d.recv())
        shown = [l for l in self.agent.log().splitlines() if "Follow5Up" in l]
        self.assertEqual([], shown)
        # A heartbeat every "HeartbeatInterval" (2 s) while the appliance unmapped.
        self.assertGreaterEqual(d.heartbeats, 2)
        self.assertTrue(d.closed())
        d.close()
        self.assertFalse(os.path.exists("/dev/dsk/c6t1d0s0"))
        self.assertEqual(["img10_restore-init"], sorted(n for n in os.listdir(TMPDATA) if n.startswith("img1")))

    def test_removal_of_a_lun_named_in_lower_case(self):
        # The LUN id's hex digits in lower case name the same LUN: the scan finds it, and its
        # file system is taken down before the removal's reply says the LUN may go.
        self.iscsi_lun("0D11", "c6t11d0")
        self.assertEqual((ok("scanluns"), True), ask(self.agent, '<storagemgmt opcode="scanluns"><lun uuid="%s"/>'
                                                                 '</storagemgmt>' % lun_id("0D11").lower()))
        subprocess.run(["newfs", "/dev/rdsk/c6t11d0s0"], check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.makedirs("/srv/m11", exist_ok=True)
        subprocess.run(["mount", "-F", "ufs", "/dev/dsk/c6t11d0s0", "/srv/m11"], check=True)
        d = Dialogue(self.agent, '<storagemgmt opcode="removeluns"><lun uuid="%s"/></storagemgmt>'
                     % lun_id("0D11").lower())
        self.assertEqual(ok("removeluns"), d.recv())
        self.assertNotIn("/srv/m11", mounts())
        d.close()

    def test_removal_naming_another_arrays_disk_takes_nothing_down(self):
        # A disk of another array that the agent never scanned in is the host's own: a removal
        # that names it beside the appliance's LUN is refused before either is touched.
        foreign = "600A0B80000000000000000000000D22"
        self.iscsi_lun("0D21", "c6t21d0")
        self.scan("0D21")
        ctl("lun", "add", foreign, "--size", "64M", "--via", "fc:c22", "--paths", "c22t1d0", "--label", "vtoc")
        quiet = dict(check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["devfsadm"], **quiet)
        held = {"/srv/m21": "/dev/dsk/c6t21d0s0", "/srv/prod21": "/dev/dsk/c22t1d0s0"}
        for mp, dev in held.items():
            subprocess.run(["newfs", dev.replace("/dsk/", "/rdsk/")], **quiet)
            os.makedirs(mp, exist_ok=True)
            subprocess.run(["mount", "-F", "ufs", dev, mp], check=True)
        try:
            d = Dialogue(self.agent, '<storagemgmt opcode="removeluns"><lun uuid="%s"/><lun uuid="%s"/>'
                                     '</storagemgmt>' % (lun_id("0D21"), foreign))
            self.assertEqual(failed("removeluns"), d.recv())
            d.close()
            self.assertEqual(held, {mp: dev for mp, dev in mounts().items() if mp in held})
            self.assertTrue(os.path.exists("/dev/dsk/c6t21d0s0"))
        finally:
            for mp in held:
                subprocess.run(["umount", mp])

    def test_removal_follow_up_refused(self):
        d = self.removal("0D02", "c6t2d0", ' keepSession="yes"')
        self.assertEqual(ok("removeluns", keepSession="true"), d.recv())
        d.send('<storagemgmt opcode="scanluns"><lun uuid="%s"/></storagemgmt>' % lun_id("0D02"))
        self.assertEqual(failed("removeluns"), d.recv())
        self.assertTrue(d.closed())
        d.close()

    def test_removal_appliance_gone(self):
        d = self.removal("0D03", "c6t3d0", ' keepSession="true"')
        self.assertEqual(ok("removeluns", keepSession="true"), d.recv())
        before = self.agent.log().count("removeUnmappedLuns: Removing unmapped luns")
        d.close()
        self.assertTrue(self.agent.wait_for_log("RemoveMappedLuns: ZJMEngine session got terminated"))
        deadline = time.monotonic() + 20
        while self.agent.log().count("removeUnmappedLuns: Removing unmapped luns") == before:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.1)

    def test_nas_mount_refusals(self):
        os.makedirs("/srv/nas/used", exist_ok=True)
        with open("/srv/nas/used/keep", "w") as f:
            f.write("data")
        share = '<nas-share servername="127.0.0.1" sharepath="/exports/a" type="%s"%s/>'

        def refused(code, text):
            return failed("nasmount", errorcode=str(code), message=text)
        self.assertReplies([
            ('<storagemgmt opcode="nasmount">%s</storagemgmt>' % (share % ("nfs", "")),
             refused(5204, "Keldora Connector: Missing NAS mount prefix")),
            ('<storagemgmt opcode="nasmount" prefix="ab"/>', refused(5205, "Keldora Connector: Missing NAS shares")),
            ('<storagemgmt opcode="nasmount" prefix="ab">%s</storagemgmt>' % (share % ("nfs", "") + share % ("smb", "")),
             refused(5206, "Keldora Connector: Invalid NAS-share XML")),
            # A server name that the mount command would read as its own options.
            ('<storagemgmt opcode="nasmount" prefix="ab">%s</storagemgmt>'
             % (share.replace("127.0.0.1", "-orw,suid") % ("nfs", "")),
             refused(5206, "Keldora Connector: Invalid NAS-share XML")),
            ('<storagemgmt opcode="nasmount" prefix="ab">%s</storagemgmt>' % (share % ("cifs", "")),
             refused(697, "Host platform is not supported")),
            ('<storagemgmt opcode="nasmount" prefix="ab">%s</storagemgmt>'
             % (share % ("nfs", ' clientmountpoint="/srv/nas/used"')),
             refused(5207, "Keldora Connector: Failed to get free mountpoint for mount")),
            # A mount point named over two lines of the mount table could not be found again.
            ('<storagemgmt opcode="nasmount" prefix="a&#10;b">%s</storagemgmt>' % (share % ("nfs", "")),
             refused(5207, "Keldora Connector: Failed to get free mountpoint for mount")),
            ('<storagemgmt opcode="nasunmount"/>', failed("nasunmount")),
            ('<storagemgmt opcode="nasunmount" prefix="nothing"/>', ok("nasunmount")),
        ])
        self.assertEqual(["keep"], os.listdir("/srv/nas/used"))
        self.assertFalse([c for c in commands() if c[0] == "mount"])

    def test_nas_mount_and_unmount(self):
        first = nfs_export("127.0.0.1", "/exports/a")
        nfs_export("127.0.0.1", "/exports/b")
        share = ('<nas-share servername="127.0.0.1" sharepath="/exports/%s" type="nfs" id="%s">'
                 '<nas-mount-prop propName="ro" propValue="false"/></nas-share>')
        d = Dialogue(self.agent, '<storagemgmt opcode="nasmount" prefix="ab">%s%s</storagemgmt>'
                     % (share % ("a", "ida"), share % ("b", "idb")))
        body = d.recv()
        self.assertTrue(d.closed())
        d.close()
        points = agent_mount_points()
        self.assertEqual(2, len(points))
        self.assertTrue(all(p.startswith("nasapp_ab__mountpoint_") for p in points))
        a, b = ["/kdr/mnt/" + p for p in points]
        nas = "".join('<nas-mount id="%s" mountpoint="%s" servername="127.0.0.1" sharepath="/exports/%s"/>' % m
                      for m in (("idb", b, "b"), ("ida", a, "a")))
        self.assertEqual(ok("nasmount", nas, errorcode="0"), body)
        self.assertEqual(2, sum(1 for c in commands() if c[:3] == ["mount", "-F", "nfs"]))
        # The host's mount would run the share's set-id programs unless told not to.
        self.assertEqual([True, True], ["nosuid" in c[c.index("-o") + 1].split(",")
                                        for c in commands() if c[:3] == ["mount", "-F", "nfs"]])
        with open(os.path.join(a, "through-the-mount"), "w") as f:
            f.write("data")
        self.assertTrue(os.path.exists(os.path.join(first, "through-the-mount")))

        # Mounts by hand are never the agent's, whatever their folder's name: nasapp_ab_3,
        # nasapp_abc_3 and nasapp_ab all stay.
        for name, export in (("nasapp_ab_3", "c"), ("nasapp_abc_3", "d"), ("nasapp_ab", "e")):
            nfs_export("127.0.0.1", "/exports/" + export)
            os.makedirs("/srv/" + name)
            subprocess.run(["mount", "-F", "nfs", "127.0.0.1:/exports/" + export, "/srv/" + name], check=True)
        # A local file system under such a name is never a share.
        self.iscsi_lun("0F01", "c8t1d0")
        self.scan("0F01")
        subprocess.run(["newfs", "/dev/rdsk/c8t1d0s0"], check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.makedirs("/srv/nasapp_ab_9")
        subprocess.run(["mount", "-F", "ufs", "/dev/dsk/c8t1d0s0", "/srv/nasapp_ab_9"], check=True)
        self.assertEqual((ok("nasunmount"), True), ask(self.agent, '<storagemgmt opcode="nasunmount" prefix="ab"/>'))
        self.assertEqual(["/srv/nasapp_ab", "/srv/nasapp_ab_3", "/srv/nasapp_ab_9", "/srv/nasapp_abc_3"],
                         sorted(m for m in mounts() if m.startswith("/srv/")))
        self.assertFalse([m for m in mounts() if m.startswith("/kdr/mnt/")])
        for name in ("nasapp_ab_9", "nasapp_ab", "nasapp_ab_3", "nasapp_abc_3"):
            subprocess.run(["umount", "/srv/" + name], check=True)
            self.assertTrue(os.path.isdir("/srv/" + name))
        self.assertEqual([], agent_mount_points())

    def test_nas_unmount_selects_whole_names(self):
        """The unmount of one prefix or snapshot leaves the agent's mounts of another whose name
        only begins (prefix) or ends (snapshot) like it."""
        share = '<nas-share servername="127.0.0.1" sharepath="/exports/%s" type="nfs"/>'
        for export in ("w1", "w2", "snap1", "presnap1"):
            nfs_export("127.0.0.1", "/exports/" + export)
        for prefix, export in (("ab", "w1"), ("ab_2", "w2"), ("sn", "snap1"), ("sn2", "presnap1")):
            body, _ = ask(self.agent, '<storagemgmt opcode="nasmount" prefix="%s">%s</storagemgmt>'
                          % (prefix, share % export))
            self.assertIn('value="OK"', body)

        def devices():
            return sorted(dev for m, dev in mounts().items() if m.startswith("/kdr/mnt/"))

        for unmount, gone in (('prefix="ab"', "127.0.0.1:/exports/w1"), ('snapname="snap1"', "127.0.0.1:/exports/snap1"),
                              ('prefix="ab_2"', "127.0.0.1:/exports/w2"),
                              ('snapname="presnap1"', "127.0.0.1:/exports/presnap1")):
            with self.subTest(unmount=unmount):
                before = devices()
                self.assertEqual((ok("nasunmount"), True),
                                 ask(self.agent, '<storagemgmt opcode="nasunmount" %s/>' % unmount))
                self.assertEqual([d for d in before if d != gone], devices())
        self.assertEqual([], agent_mount_points())

    def test_nas_unmount_leaves_an_administrators_mount_of_the_share(self):
        """The administrator's own NFS mount of the share an image's NAS mount also mounts:
        the unmount by the share, and by a snapshot name its device ends in, takes down the
        agent's mount and its folder only."""
        nfs_export("127.0.0.1", "/exports/snapadm")
        share = '<nas-share servername="127.0.0.1" sharepath="/exports/snapadm" type="nfs"/>'
        os.makedirs("/srv/admin/snapadm", exist_ok=True)
        # The share as the administrator wrote it, with a final slash (the mount table keeps it).
        subprocess.run(["mount", "-F", "nfs", "127.0.0.1:/exports/snapadm/", "/srv/admin/snapadm"], check=True)
        for how, unmount in (("share", '<storagemgmt opcode="nasunmount">%s</storagemgmt>' % share),
                             ("snapshot name", '<storagemgmt opcode="nasunmount" snapname="snapadm"/>')):
            with self.subTest(by=how):
                body, closed = ask(self.agent, '<storagemgmt opcode="nasmount" prefix="adm">%s</storagemgmt>' % share)
                self.assertIn('value="OK"', body)
                points = agent_mount_points()
                self.assertEqual(1, len(points), points)
                self.assertEqual((ok("nasunmount"), True), ask(self.agent, unmount))
                self.assertEqual("127.0.0.1:/exports/snapadm/", mounts().get("/srv/admin/snapadm"))
                self.assertTrue(os.path.isdir("/srv/admin/snapadm"), "the administrator's folder was removed")
                self.assertFalse([m for m in mounts() if m.startswith("/kdr/mnt/")])
                self.assertEqual([], agent_mount_points())
        subprocess.run(["umount", "/srv/admin/snapadm"], check=True)
        # Not mounted any more, it is still the administrator's.
        self.assertEqual((ok("nasunmount"), True), ask(self.agent, '<storagemgmt opcode="nasunmount">%s</storagemgmt>'
                                                       % share))
        self.assertTrue(os.path.isdir("/srv/admin/snapadm"))
        shutil.rmtree("/srv/admin")

    def test_nas_unmount_leaves_the_folder_that_was_there(self):
        """A share mounted onto the user's own empty folder: its unmount leaves that folder (and
        the user's file beside it), also when the agent was killed and started again between the
        mount and the unmount; a folder that the mount made goes. Last, the user makes a folder
        of the name of one that a mount made and an unmount removed: it is the user's."""
        nfs_export("127.0.0.1", "/exports/g")
        share = '<nas-share servername="127.0.0.1" sharepath="/exports/g" type="nfs" clientmountpoint="%s"/>'
        for restart in (False, True):
            for name, mp in (("found", "/srv/mine/own"), ("made", "/srv/mine/new"), ("found", "/srv/mine/new")):
                with self.subTest(folder=name, mount_point=mp, restart=restart):
                    shutil.rmtree("/srv/mine", ignore_errors=True)
                    os.makedirs("/srv/mine/own")
                    if name == "found":
                        os.makedirs(mp, exist_ok=True)
                    with open("/srv/mine/notes", "w") as f:
                        f.write("the user's")
                    body, closed = ask(self.agent, '<storagemgmt opcode="nasmount" prefix="g">%s</storagemgmt>'
                                       % (share % mp))
                    self.assertIn('value="OK"', body)
                    self.assertIn('mountpoint="%s"' % mp, body)
                    self.assertEqual("127.0.0.1:/exports/g", mounts().get(mp))
                    if restart:
                        self.agent.proc.send_signal(signal.SIGKILL)
                        port = self.agent.port
                        self.agent.proc.wait(60)
                        self.agent.proc.stdout.close()
                        self.agent.proc.stderr.close()
                        type(self).agent = Agent(["ChallengeClient = false", "HeartbeatInterval = 2"], port=port,
                                                 fresh=False).start()
                    self.assertEqual((ok("nasunmount"), True),
                                     ask(self.agent, '<storagemgmt opcode="nasunmount"><nas-share servername='
                                         '"127.0.0.1" sharepath="/exports/g" type="nfs"/></storagemgmt>'))
                    self.assertNotIn(mp, mounts())
                    if name == "found":
                        self.assertTrue(os.path.isdir(mp), "the user's folder was removed")
                    else:
                        self.assertFalse(os.path.exists(mp), "the folder the mount made is left")
                    with open("/srv/mine/notes") as f:
                        self.assertEqual("the user's", f.read())
        shutil.rmtree("/srv/mine")

    def test_nas_mount_point_the_mount_table_cannot_hold(self):
        """A client mount point or share path with a line break or a tab would stand in the
        mount table on lines no reader takes for a mount, and a "." in the point under another
        name than the one asked for: the unmount could never find it."""
        nfs_export("127.0.0.1", "/exports/nl")
        share = '<nas-share servername="127.0.0.1" sharepath="%s" type="nfs" clientmountpoint="%s"/>'
        for path, mp, folder in (("/exports/nl", "/srv/nl&#10;x", "/srv/nl\nx"),
                                 ("/exports/nl", "/srv/nl&#9;x", "/srv/nl\tx"),
                                 ("/exports/nl", "/srv/nl&#13;x", "/srv/nl\rx"),
                                 ("/exports/nl&#10;x", "/srv/nlpath", "/srv/nlpath"),
                                 # The table shows "/srv/nldot": not the point asked for.
                                 ("/exports/nl", "/srv/./nldot", "/srv/nldot"),
                                 ("/exports/nl", "/srv/nldot/.", "/srv/nldot")):
            with self.subTest(sharepath=path, mount_point=mp):
                clear_commands()
                body, closed = ask(self.agent, '<storagemgmt opcode="nasmount" prefix="nl">%s</storagemgmt>'
                                   % (share % (path, mp)))
                self.assertEqual(failed("nasmount", errorcode="5206", message="Keldora Connector: Invalid NAS-share XML"),
                                 body)
                self.assertFalse([c for c in commands() if c[0] == "mount"])
                self.assertFalse(os.path.exists(folder))
        shutil.rmtree("/srv/nl", ignore_errors=True)

    def test_nas_mount_onto_the_point_of_another(self):
        """A second share asked onto the client mount point of a share the agent mounted
        (still empty, so the folder looks free) is refused, and leaves the first share the
        unmount's to take down."""
        nfs_export("127.0.0.1", "/exports/first")
        nfs_export("127.0.0.1", "/exports/second")
        share = '<nas-share servername="127.0.0.1" sharepath="/exports/%s" type="nfs" clientmountpoint="/srv/twice"/>'
        body, _ = ask(self.agent, '<storagemgmt opcode="nasmount" prefix="tw">%s</storagemgmt>' % (share % "first"))
        self.assertIn('value="OK"', body)
        clear_commands()
        self.assertEqual((failed("nasmount", errorcode="5207",
                                 message="Keldora Connector: Failed to get free mountpoint for mount"), True),
                         ask(self.agent, '<storagemgmt opcode="nasmount" prefix="tw">%s</storagemgmt>'
                             % (share % "second")))
        self.assertFalse([c for c in commands() if c[0] == "mount"])
        self.assertEqual("127.0.0.1:/exports/first", mounts().get("/srv/twice"))
        self.assertEqual((ok("nasunmount"), True),
                         ask(self.agent, '<storagemgmt opcode="nasunmount"><nas-share servername="127.0.0.1" '
                             'sharepath="/exports/first" type="nfs"/></storagemgmt>'))
        self.assertNotIn("/srv/twice", mounts())
        self.assertFalse(os.path.exists("/srv/twice"))

        # A share of the agent's that was taken down by hand leaves the point free again.
        body, _ = ask(self.agent, '<storagemgmt opcode="nasmount" prefix="tw">%s</storagemgmt>' % (share % "first"))
        self.assertIn('value="OK"', body)
        subprocess.run(["umount", "/srv/twice"], check=True)
        body, _ = ask(self.agent, '<storagemgmt opcode="nasmount" prefix="tw">%s</storagemgmt>' % (share % "second"))
        self.assertIn('value="OK"', body)
        self.assertEqual("127.0.0.1:/exports/second", mounts().get("/srv/twice"))
        self.assertEqual((ok("nasunmount"), True),
                         ask(self.agent, '<storagemgmt opcode="nasunmount"><nas-share servername="127.0.0.1" '
                             'sharepath="/exports/second" type="nfs"/></storagemgmt>'))
        self.assertNotIn("/srv/twice", mounts())
        shutil.rmtree("/srv/twice", ignore_errors=True)

    def test_nas_unmount_of_a_share_named_with_a_final_slash(self):
        """The share named as the mount named it, with or without a final slash: the unmount
        by the share takes the agent's mount down either way."""
        nfs_export("127.0.0.1", "/exports/slash")
        share = '<nas-share servername="127.0.0.1" sharepath="%s" type="nfs"/>'
        for mounted, unmounted in (("/exports/slash/", "/exports/slash/"), ("/exports/slash/", "/exports/slash"),
                                   ("/exports/slash", "/exports/slash/")):
            with self.subTest(mounted=mounted, unmounted=unmounted):
                body, _ = ask(self.agent, '<storagemgmt opcode="nasmount" prefix="sl">%s</storagemgmt>'
                              % (share % mounted))
                self.assertIn('value="OK"', body)
                self.assertEqual((ok("nasunmount"), True),
                                 ask(self.agent, '<storagemgmt opcode="nasunmount">%s</storagemgmt>'
                                     % (share % unmounted)))
                self.assertFalse([m for m in mounts() if m.startswith("/kdr/mnt/")])
                self.assertEqual([], agent_mount_points())

    def test_nas_mount_undone(self):
        nfs_export("127.0.0.1", "/exports/f")
        share = '<nas-share servername="127.0.0.1" sharepath="/exports/%s" type="nfs"/>'
        clear_commands()
        self.assertEqual((failed("nasmount", errorcode="5208", message="Keldora Connector: Failed to mount NAS share"),
                          True),
                         ask(self.agent, '<storagemgmt opcode="nasmount" prefix="ab">%s%s</storagemgmt>'
                             % (share % "f", share % "missing")))
        self.assertEqual(4, sum(1 for c in commands() if c[:3] == ["mount", "-F", "nfs"]))
        self.assertEqual([], agent_mount_points())
        self.assertFalse([m for m in mounts() if m.startswith("/kdr/mnt/")])

    def test_nas_mount_test(self):
        export = nfs_export("127.0.0.1", "/exports/t")
        share = '<nas-share servername="127.0.0.1" sharepath="/exports/t" type="nfs">%s</nas-share>'
        writable = '<nas-mount-prop propName="ro" propValue="false"/>'
        self.assertReplies([
            ('<storagemgmt opcode="nasmounttest" prefix="t">%s</storagemgmt>' % (share % ""),
             failed("nasmounttest", message="Keldora Connector: Mount test failed while writing test data to a file")),
            ('<storagemgmt opcode="nasmounttest" prefix="t">%s</storagemgmt>' % (share % writable),
             ok("nasmounttest")),
        ])
        self.assertEqual([], os.listdir(export))
        self.assertEqual([], agent_mount_points())
        self.assertFalse([m for m in mounts() if m.startswith("/kdr/mnt/")])

        # A property value that would bring options of its own stays out of the mount.
        clear_commands()
        hostile = writable + '<nas-mount-prop propName="sec" propValue="sys,devices"/>'
        self.assertEqual((ok("nasmounttest"), True),
                         ask(self.agent, '<storagemgmt opcode="nasmounttest" prefix="t">%s</storagemgmt>'
                             % (share % hostile)))
        options = [c[c.index("-o") + 1] for c in commands() if c[:3] == ["mount", "-F", "nfs"] and "-o" in c]
        self.assertTrue(options)
        self.assertEqual([], [o for o in options if "devices" in o.split(",")])

        # A server whose rpcbind, or whose NFS service, does not answer is never mounted from;
        # the share tested before it was mounted, written and unmounted.
        for server, rpc in (("127.0.0.61", "none"), ("127.0.0.62", "portmap")):
            with self.subTest(rpc=rpc):
                nfs_export(server, "/exports/t", "--rpc", rpc)
                clear_commands()
                dead = '<nas-share servername="%s" sharepath="/exports/t" type="nfs">%s</nas-share>' % (server, writable)
                self.assertEqual((failed("nasmounttest", message="Keldora Connector: Failed to mount NAS share"), True),
                                 ask(self.agent, '<storagemgmt opcode="nasmounttest" prefix="t">%s%s</storagemgmt>'
                                     % (share % writable, dead)))
                self.assertTrue([c for c in commands() if c[0] == "rpcinfo" and server in c])
                mounted = [c[-1] for c in commands() if c[0] == "mount"]
                self.assertEqual(1, len(mounted))
                self.assertIn(["umount", mounted[0]], commands())
                self.assertEqual([], os.listdir(export))
                self.assertEqual([], agent_mount_points())

        ctl("fault", "add", "--match", "^pkginfo", "--stdout", "")
        clear_commands()
        self.assertEqual((failed("nasmounttest", message="Keldora Connector: Failed to mount NAS share"), True),
                         ask(self.agent, '<storagemgmt opcode="nasmounttest" prefix="t">%s</storagemgmt>'
                             % (share % writable)))
        self.assertFalse([c for c in commands() if c[0] == "mount"])
        self.assertEqual([], agent_mount_points())

    def test_nas_mount_test_share_left_mounted_is_the_unmounts(self):
        # The test's own unmount fails: the share stays mounted, and the unmount of its prefix
        # takes it down later.
        nfs_export("127.0.0.1", "/exports/lt")
        share = ('<nas-share servername="127.0.0.1" sharepath="/exports/lt" type="nfs">'
                 '<nas-mount-prop propName="ro" propValue="false"/></nas-share>')
        ctl("fault", "add", "--match", "^umount .*nasapp_lt_", "--exit", "1")
        ask(self.agent, '<storagemgmt opcode="nasmounttest" prefix="lt">%s</storagemgmt>' % share)
        self.assertEqual(["127.0.0.1:/exports/lt"], [d for m, d in mounts().items() if m.startswith("/kdr/mnt/")])
        ctl("fault", "clear")
        self.assertEqual((ok("nasunmount"), True), ask(self.agent, '<storagemgmt opcode="nasunmount" prefix="lt"/>'))
        self.assertFalse([m for m in mounts() if m.startswith("/kdr/mnt/")])
        self.assertEqual([], agent_mount_points())

    def test_nas_mount_test_leaves_a_planted_link(self):
        # The share's users own its root: one of them links the name the test once used to
        # a file of root's on the host. The test writes under names of its own making.
        export = nfs_export("127.0.0.1", "/exports/l")
        nobody = pwd.getpwnam("nobody")
        os.chown(export, nobody.pw_uid, nobody.pw_gid)
        os.makedirs("/srv/rootonly", mode=0o700, exist_ok=True)
        secret = "/srv/rootonly/secret"
        with open(secret, "w") as f:
            f.write("root's own\n")
        os.chmod(secret, 0o600)
        os.symlink(secret, export + "/testfile")
        os.lchown(export + "/testfile", nobody.pw_uid, nobody.pw_gid)
        before = os.stat(secret)
        share = ('<nas-share servername="127.0.0.1" sharepath="/exports/l" type="nfs">'
                 '<nas-mount-prop propName="ro" propValue="false"/></nas-share>')
        self.assertEqual((ok("nasmounttest"), True),
                         ask(self.agent, '<storagemgmt opcode="nasmounttest" prefix="t">%s</storagemgmt>' % share))
        with open(secret) as f:
            self.assertEqual("root's own\n", f.read())
        after = os.stat(secret)
        self.assertEqual((before.st_mode, before.st_uid, before.st_size, before.st_mtime_ns),
                         (after.st_mode, after.st_uid, after.st_size, after.st_mtime_ns))
        # What the user planted stays; the test made nothing else there.
        self.assertEqual(["testfile"], os.listdir(export))
        self.assertEqual(secret, os.readlink(export + "/testfile"))
        self.assertEqual([], agent_mount_points())
        shutil.rmtree("/srv/rootonly")

    def test_nas_unmount_by_snapshot_share_and_busy(self):
        # The agent's own NAS mounts, and an administrator's mount of one of the shares.
        for name, export in (("s1", "/vol/data/snap1/"), ("d1", "/vol/data"), ("busy", "/vol/busy")):
            nfs_export("127.0.0.1", export)
            body, _ = ask(self.agent, '<storagemgmt opcode="nasmount" prefix="u"><nas-share servername="127.0.0.1" '
                          'sharepath="%s" type="nfs" clientmountpoint="/srv/u/%s"/></storagemgmt>' % (export, name))
            self.assertIn('value="OK"', body)
        os.makedirs("/srv/u/admin")
        subprocess.run(["mount", "-F", "nfs", "127.0.0.1:/vol/data/", "/srv/u/admin"], check=True)
        self.assertReplies([
            ('<storagemgmt opcode="nasunmount" snapname="snap1"/>', ok("nasunmount")),
            ('<storagemgmt opcode="nasunmount"><nas-share servername="127.0.0.1" sharepath="/vol/data" type="nfs"/>'
             '</storagemgmt>', ok("nasunmount")),
        ])
        self.assertEqual(["/srv/u/admin", "/srv/u/busy"], sorted(m for m in mounts() if m.startswith("/srv/u/")))
        self.assertTrue(os.path.isdir("/srv/u/admin"))
        subprocess.run(["umount", "/srv/u/admin"], check=True)
        ctl("mount", "busy", "/srv/u/busy", "--pids", "1")
        # The unmount retries for 62 scaled minutes (74 s here) plus 30 rounds of fuser, ps and
        # umount, and sends nothing meanwhile: under load that outlasts the usual wait.
        self.assertEqual((failed("nasunmount"), True),
                         ask(self.agent, '<storagemgmt opcode="nasunmount" snapname="busy"/>', timeout=300))
        self.assertIn("/srv/u/busy", mounts())
        ctl("mount", "busy", "/srv/u/busy", "--clear")
        subprocess.run(["umount", "/srv/u/busy"], check=True)


def alive(pid):
    """Whether the process runs (a zombie has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def held_commands():
    """Pids of the host commands a fault holds or held so far."""
    try:
        with open(COMMANDS_LOG) as f:
            return [e["pid"] for e in map(json.loads, filter(str.strip, f)) if e.get("fault")]
    except FileNotFoundError:
        return []


class StopTest(unittest.TestCase):
    """What the agent's stop leaves of a job that is inside a host command."""

    def setUp(self):
        os.environ["KDR_TEST_TIMESCALE"] = "0.02"

    def test_a_stop_ends_the_host_command_its_job_is_in(self):
        agent = Agent(["ChallengeClient = false", "HeartbeatInterval = 2"]).start()
        ctl("fault", "clear")
        target = "iqn.2026-01.com.keldora:t0e01"
        ctl("portal", "add", "127.0.14.1:3260", "--target", target)
        ctl("lun", "add", lun_id("0E01"), "--size", "64M", "--via", "iscsi:" + target, "--paths", "c14t1d0",
            "--label", "efi")
        # A device scan that does not come back (a dead path, a stuck driver): it would run
        # on for minutes after the agent has gone, beside the next agent's work on the LUNs.
        ctl("fault", "add", "--match", "^devfsadm$", "--times", "1", "--exit", "0", "--delay", "120")
        scan = Dialogue(agent, '<storagemgmt opcode="scanluns"><lun uuid="%s"/></storagemgmt>' % lun_id("0E01"))
        try:
            deadline = time.monotonic() + 60
            while not held_commands() and time.monotonic() < deadline:
                time.sleep(0.05)
            held = held_commands()
            self.assertTrue(held, "the scan did not reach its device command")
        finally:
            asked = time.monotonic()
            rc = agent.stop(timeout=90)
            took = time.monotonic() - asked
            scan.close()
        self.assertEqual(0, rc)
        self.assertLess(took, 80)
        left = list(filter(alive, held))
        # The next agent would start beside it.
        for pid in left:
            os.kill(pid, signal.SIGKILL)
        self.assertEqual([], left, "the device command outlived the agent's stop")
        # Its job, still running, started nothing more: a command started then would run on
        # unsupervised after the agent has gone.
        with open(COMMANDS_LOG) as f:
            entries = [json.loads(line) for line in f if line.strip()]
        after = [e["argv"] for e in entries[[e["pid"] for e in entries].index(held[0]) + 1:]]
        self.assertEqual([], after, "host commands started after the agent's stop")


if __name__ == "__main__":
    sys.exit(daemon_e2e.main(__name__))
