#!/usr/bin/env python3
"""End-to-end dialogues of the "resync" and "hypervisor-mount" jobs and of the reboot
re-mount service with the real daemon on the simulated host: the replies and the files
kept, the re-mount decision after each start, and saved mounts replayed after a reboot.

  remount_e2e.py --binary path/to/zerizoze [unittest options]   (inside in-simhost.sh)
"""

import os
import ssl
import subprocess
import sys
import time
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import daemon_e2e  # noqa: E402
from daemon_e2e import DECL, KEYS, Agent  # noqa: E402
from maintenance_e2e import Dialogue, ask, read, write  # noqa: E402
from backup_e2e import checksum  # noqa: E402
from fsbackup_e2e import STAGING_LUN, BackupRun, sh  # noqa: E402
from restore_e2e import prepare, restore_init  # noqa: E402

sys.path.insert(0, os.path.join(daemon_e2e.REPO, "tools"))
import appliance_client  # noqa: E402

TMPDATA = "/kdr/tmpdata"
BOOT_FILE = TMPDATA + "/lastboottime"
CHALLENGE = ["ChallengeClient = true", "SharedSecret = the-pairing-secret"]


def error(code, text):
    return DECL + '<agentError errorcode="%d" errormessage="%s"/>' % (code, text)


def frames(d, timeout=60):
    """Every message up to the agent's close as (component id, body), challenges answered."""
    d.sock.settimeout(timeout)
    out = []
    while True:
        try:
            comp, req, body = d.link.recv()
        except (appliance_client.ConnectionClosed, ConnectionResetError, ssl.SSLEOFError):
            return out
        if req == appliance_client.CHALLENGE_REQ_ID and body.startswith(b"<challenge"):
            d.send(appliance_client.challenge_answer(body, appliance_client.load_challenge_key(KEYS), "answer"))
            continue
        out.append((comp, body.decode()))


def hypervisor(attrs, children=""):
    return "<hypervisor-mount %s>%s</hypervisor-mount>" % (attrs, children)


def sending(name, data, length=None, sum_=None):
    return '<sending filename="%s" length="%d" checksum="%d"/>' % (
        name, len(data) if length is None else length, checksum(data) if sum_ is None else sum_)


MACHINE = '<virtualMachine vmuuid="u-1" vmname="vm1" vmpath="/vms/vm1"/>'
DISKS = ('<vmvolumes><vmvolume name="disk1" filename="vm1.vmdk" isbootvmdk="true"/>'
         '<vmvolume name="disk2" filename="vm1_1.vmdk" isbootvmdk="false"/></vmvolumes>')


class JobsTest(unittest.TestCase):
    """resync and hypervisor-mount, answered without provider services."""

    @classmethod
    def setUpClass(cls):
        os.environ["KDR_TEST_TIMESCALE"] = "0.02"
        cls.agent = Agent(CHALLENGE).start()

    @classmethod
    def tearDownClass(cls):
        assert cls.agent.stop() == 0

    def test_resync(self):
        ok = (DECL + '<resync value="OK"><hostResyncMetadata><backupHost isdst="False" timeZone="GMT"/>'
              '</hostResyncMetadata></resync>')
        full = ('<resync jobname="RS1" runNumber="2" finalRun="true" migrateType="online" threadcount="4" '
                'policyoptions="a#b"><applications><app><vol mountedvolumeid="/m"/></app></applications>'
                '<restore-locations/><provisioning-options><restorableobject name="r"/></provisioning-options>'
                '<hostResyncMetadata><backupHost/></hostResyncMetadata>'
                '<discover><applications><application name="a"/></applications></discover></resync>')
        for command in ('<resync jobname="RS0"/>', full):
            with self.subTest(command=command):
                self.assertEqual((ok, True), ask(self.agent, command))

    def test_hypervisor_mount_receives_and_keeps_the_files(self):
        a, b = b"hello", b"second file\n"
        self.assertEqual(3687109187, checksum(a))
        d = Dialogue(self.agent, hypervisor('operation="mount" jobname="J1"',
                                            MACHINE + DISKS + sending("a.cfg", a) + sending("b.cfg", b)))
        d.send(a)
        d.send(b)
        got = frames(d)
        d.close()
        self.assertEqual([appliance_client.HEARTBEAT_COMP_ID, 0], [c for c, _ in got])
        x = ET.fromstring(got[1][1])
        self.assertEqual(("hypervisor-mount", "OK"), (x.tag, x.get("value")))
        self.assertEqual(["virtualMachine", "vmObject2HostObjectMappings"], [c.tag for c in x])
        self.assertEqual({"vmname": "vm1", "vmpath": "/vms/vm1", "vmuuid": "u-1", "status": "running"}, x[0].attrib)
        self.assertEqual([("disk1", "vm1.vmdk", "true"), ("disk2", "vm1_1.vmdk", "false")],
                         [(m.get("name"), m.get("filename"), m.get("isbootvmdk")) for m in x[1]])
        self.assertEqual(a, read(TMPDATA + "/J1/a.cfg"))
        self.assertEqual(b, read(TMPDATA + "/J1/b.cfg"))

    def test_hypervisor_mount_file_failures(self):
        a = b"hello"
        cases = [
            ("J2", sending("a.cfg", a) + sending("b.cfg", b"xyz", length=4), [a, b"xyz"], 5034,
             "Keldora Connector: Backup metadata configuration file size mismatched"),
            ("J3", sending("a.cfg", a, sum_=12345), [a], 5035,
             "Keldora Connector: Backup metadata configuration file checksum mismatched"),
            ("J4", sending("../x", a), [a], 5191, "Keldora Connector: Failed to create configuration file"),
            ("J5", sending("a.cfg", a), [], 5033,
             "Keldora Connector: Failed to receive backup metadata configuration file"),
        ]
        for job, announced, bodies, code, text in cases:
            with self.subTest(job=job):
                d = Dialogue(self.agent, hypervisor('operation="mount" jobname="%s"' % job, MACHINE + announced))
                for body in bodies:
                    d.send(body)
                self.assertEqual([(0, error(code, text))], frames(d))
                d.close()
        self.assertEqual(a, read(TMPDATA + "/J2/a.cfg"))
        self.assertFalse(os.path.exists(TMPDATA + "/J2/b.cfg"))
        self.assertFalse(os.path.exists(TMPDATA + "/x"))
        self.assertEqual([], os.listdir(TMPDATA + "/J4") if os.path.exists(TMPDATA + "/J4") else [])

    def test_hypervisor_mount_operations(self):
        malformed = error(5211, "Keldora Connector: Encountered malformed hypervisor-mount command")
        cases = [
            (hypervisor('operation="Unmount" jobname="K1"', DISKS), malformed),
            (hypervisor('operation="unmount" jobname="K2"', DISKS), DECL + '<hypervisor-mount value="OK"/>'),
            (hypervisor('operation="getvmdisks" jobname="K3"'), malformed),
            (hypervisor('operation="getvmdisks" jobname="K4" vmuuid="u-4" vmname="vm4"', DISKS),
             DECL + '<hypervisor-mount value="OK"><virtualMachine status="running" vmname="vm4" vmuuid="u-4"/>'
                    '</hypervisor-mount>'),
            (hypervisor('operation="clean" jobname="K5" name="vm5" uniqueid="u-5" username="admin" '
                        'password="c2VjcmV0"'),
             DECL + '<hypervisor-mount value="OK"><virtualMachine status="running" vmname="vm5" vmuuid="u-5"/>'
                    '</hypervisor-mount>'),
            (hypervisor('operation="MOUNT" jobname="K6"', MACHINE + DISKS),
             DECL + '<hypervisor-mount value="OK"><virtualMachine status="running" vmname="vm1" '
                    'vmpath="/vms/vm1" vmuuid="u-1"/></hypervisor-mount>'),
        ]
        for command, reply in cases:
            with self.subTest(command=command):
                self.assertEqual((reply, True), ask(self.agent, command))
        self.assertNotIn("c2VjcmV0", self.agent.log())


class TimeZoneTest(unittest.TestCase):
    def test_a_zone_with_an_offset(self):
        os.environ["KDR_TEST_TIMESCALE"] = "0.02"
        agent = Agent(CHALLENGE)
        agent.start(env={"TZ": "XYZ-5:30"})
        try:
            body, _ = ask(agent, '<resync jobname="RS2"/>')
            self.assertEqual(DECL + '<resync value="OK"><hostResyncMetadata><backupHost isdst="False" '
                                    'timeZone="GMT+0530"/></hostResyncMetadata></resync>', body)
        finally:
            self.assertEqual(0, agent.stop())


def boot(line):
    subprocess.run(["hostsim", "ctl", "host", "boot", line], check=True)


def who_b():
    return subprocess.run(["who", "-b"], stdout=subprocess.PIPE, check=True).stdout.decode().strip()


class RemountDecisionTest(unittest.TestCase):
    """What each start decides, from its log lines."""

    def start(self, agent):
        before = agent.log().count("RebootRemount:")
        agent.start()
        return before

    def decided(self, agent, before, text, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            tail = agent.log().split("RebootRemount:")[before + 1:]
            if any(text in t for t in tail):
                return True
            time.sleep(0.1)
        return False

    def test_decisions(self):
        os.environ["KDR_TEST_TIMESCALE"] = "0.02"
        agent = Agent(CHALLENGE)
        boot("   .       system boot  Mar  1 10:00")
        # No recorded boot time yet: a reboot, and the boot time is recorded.
        before = self.start(agent)
        self.assertTrue(self.decided(agent, before, "No images to remount"), agent.log())
        self.assertEqual("system boot  Mar  1 10:00", read(BOOT_FILE).decode().strip())
        self.assertEqual(0, agent.stop())

        before = self.start(agent)
        self.assertTrue(self.decided(agent, before, "looks like we restarted but wasn't due to reboot"))
        self.assertEqual(0, agent.stop())

        boot("   .       system boot  Mar  2 10:00")
        with open(daemon_e2e.CONF, "a") as f:
            f.write("RebootRemount = false\n")
        before = self.start(agent)
        self.assertTrue(self.decided(agent, before, "remount disabled, skipping"))
        self.assertEqual("system boot  Mar  2 10:00", read(BOOT_FILE).decode().strip())
        self.assertEqual(0, agent.stop())

        os.mkdir("/kdr/bdd-config")
        boot("   .       system boot  Mar  3 10:00")
        before = self.start(agent)
        self.assertTrue(self.decided(agent, before, "remount not required for BDD"))
        self.assertEqual("system boot  Mar  2 10:00", read(BOOT_FILE).decode().strip())
        self.assertEqual(0, agent.stop())


class SavedImagesTest(unittest.TestCase):
    """Which saved images a reboot replays; the replays themselves talk to the restore job."""

    def save(self, image, files=("_restore-init", "_restore-prepare", "_restore-mount", "_restore-mount_response"),
             init=None):
        texts = {
            "_restore-init": init or '<restore-init jobname="M-%s" opname="mount" backupname="%s"/>' % (image, image),
            "_restore-prepare": "<restore-prepare/>",
            "_restore-mount": "<restore-mount/>",
            "_restore-mount_response": '<restore-mount value="OK"><applications/></restore-mount>',
        }
        for suffix in files:
            write(TMPDATA + "/" + image + suffix, texts[suffix].encode(), 0o600)

    def test_images_skipped_and_replayed(self):
        # The waits before the first replay all but vanish: the replay still finds the listener.
        os.environ["KDR_TEST_TIMESCALE"] = "0.0001"
        agent = Agent(CHALLENGE)
        boot("   .       system boot  Apr  1 10:00")
        agent.start()
        self.assertTrue(agent.wait_for_log("RebootRemount: No images to remount"))
        os.makedirs(TMPDATA, exist_ok=True)
        # Saved first: a folder listed newest first gives it last, after NOPREP's end.
        self.save("IMG1")
        self.save("ASM1", init='<restore-init jobname="A" hasAsm="true"/>')
        self.save("NOPREP", files=("_restore-init", "_restore-mount", "_restore-mount_response"))
        self.save("EMPTY", files=("_restore-prepare", "_restore-mount", "_restore-mount_response"), init=" ")
        write(TMPDATA + "/EMPTY_restore-init", b"", 0o600)
        self.save("GONE")
        # The appliance unmapped GONE's LUNs: its saved mount goes with them.
        d = Dialogue(agent, '<storagemgmt opcode="removeluns" backupname="GONE"><lun uuid="6D0C4E20000000000000000000009999"/></storagemgmt>')
        self.assertIsNotNone(d.recv())
        d.close()
        self.assertFalse(os.path.exists(TMPDATA + "/GONE_restore-mount_response"))
        self.assertEqual(0, agent.stop())

        boot("   .       system boot  Apr  2 10:00")
        agent.start()
        try:
            # The pass has ended only once IMG1's replay has: the folder's listing order
            # decides whether NOPREP is checked before or after it.
            self.assertTrue(agent.wait_for_log("does not exist for image NOPREP", 120), agent.log())
            self.assertTrue(agent.wait_for_log("RebootRemount: controller done", 120), agent.log())
        finally:
            agent.stop()
        log = agent.log()
        self.assertIn("RebootRemount: Skipping mount of ASM1, as its ASM", log)
        self.assertIn("RebootRemount: File /kdr/tmpdata/NOPREP_restore-prepare does not exist for image NOPREP", log)
        self.assertIn("RebootRemount: Skipping mount of EMPTY, its saved restore-init is empty", log)
        self.assertNotIn("image for file GONE", log)
        self.assertIn("RemountController: Makeonline succeeded", log)


class InterruptedRemountTest(unittest.TestCase):
    """A start after a reboot that ends before its replays: the next start still replays
    what it had not; once a pass has gone through every image, nothing is replayed again."""

    def since(self, agent, mark):
        return agent.log()[mark:]

    def test_a_stop_before_the_replays_leaves_them_to_the_next_start(self):
        agent = Agent(CHALLENGE)
        os.environ["KDR_TEST_TIMESCALE"] = "0.0001"
        boot("   .       system boot  Jun  1 10:00")
        agent.start()
        self.assertTrue(agent.wait_for_log("RebootRemount: No images to remount"))
        self.assertEqual(0, agent.stop())
        SavedImagesTest.save(self, "PEND")
        for suffix in ("_restore-init", "_restore-prepare", "_restore-mount", "_restore-mount_response"):
            self.addCleanup(lambda p=TMPDATA + "/PEND" + suffix: os.path.exists(p) and os.unlink(p))

        # Rebooted; the agent is stopped during its wait for the SAN (10 s unscaled).
        boot("   .       system boot  Jun  2 10:00")
        os.environ["KDR_TEST_TIMESCALE"] = "1"
        mark = len(agent.log())
        agent.start()
        self.assertTrue(agent.wait_for_log("didWeReboot: curboottime = system boot  Jun  2 10:00"))
        self.assertEqual(0, agent.stop())
        self.assertNotIn("Need to remount image for PEND", self.since(agent, mark))

        # Started again before any other reboot: PEND's replay is still owed.
        os.environ["KDR_TEST_TIMESCALE"] = "0.0001"
        mark = len(agent.log())
        agent.start()
        try:
            done = False
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and not done:
                log = self.since(agent, mark)
                done = "RebootRemount: controller done" in log or "wasn't due to reboot" in log
                time.sleep(0.1)
        finally:
            self.assertEqual(0, agent.stop())
        log = self.since(agent, mark)
        self.assertNotIn("wasn't due to reboot", log)
        self.assertIn("RebootRemount: Need to remount PEND", log)
        self.assertIn("RebootRemount: controller done", log)

        # That pass went through: a further start replays nothing.
        mark = len(agent.log())
        agent.start()
        try:
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and "wasn't due to reboot" not in self.since(agent, mark):
                time.sleep(0.1)
        finally:
            self.assertEqual(0, agent.stop())
        self.assertIn("looks like we restarted but wasn't due to reboot", self.since(agent, mark))
        self.assertNotIn("Need to remount PEND", self.since(agent, mark))


class ReplayTest(BackupRun, unittest.TestCase):
    """Images mounted by the restore job, then a reboot: each saved mount replays on its own."""

    def mount(self, image, lun, backed_up, metadata):
        job = "M" + image
        d = Dialogue(self.agent, restore_init('opname="mount" backupname="%s"' % image, metadata)
                     .replace('jobname="R1"', 'jobname="%s"' % job))
        self.assertEqual("OK", d.xml().get("value"))
        d.send(prepare(backed_up, lun))
        self.assertEqual("OK", d.xml().get("value"))
        d.send("<restore-mount/>")
        x = d.xml(timeout=120)
        self.assertEqual(("restore-mount", "OK"), (x.tag, x.get("value")), x.attrib)
        self.assertIsNone(d.recv())
        d.close()
        return x.find("applications/app/vol").get("mountedmountpoint")

    def unmount(self, node):
        mp = self.mount_point_of(node)
        if mp:
            subprocess.run(["umount", "-f", mp], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    @staticmethod
    def mount_point_of(node):
        for line in read("/etc/mnttab").decode().splitlines():
            fields = line.split("\t")
            if fields[0] == node:
                return fields[1]
        return None

    def test_reboot_replays_each_saved_mount(self):
        _, _, finish = self.backup("J1", "false", True)
        meta = finish.find("hostObjectMetadata")
        backed_up = meta.find(".//stagingVolume/logicalVolume/hostObject").get("uniqueId")
        metadata = ET.tostring(meta, encoding="unicode")
        images = [("IMGA", "6D0C4E2000000000000000000000AB0A", "c20t4d0"),
                  ("IMGB", "6D0C4E2000000000000000000000AB0B", "c20t5d0"),
                  ("IMGC", "6D0C4E2000000000000000000000AB0C", "c20t6d0")]
        for _, lun, path in images:
            sh("hostsim", "ctl", "lun", "clone", STAGING_LUN, lun, "--paths", path)
            self.addCleanup(self.unmount, "/dev/dsk/%ss0" % path)
        for image, lun, _ in images:
            mp = self.mount(image, lun, backed_up, metadata)
            write(mp + "/written-before", image)
        saved_files = {n: read(TMPDATA + "/" + n) for n in os.listdir(TMPDATA) if n.startswith("IMG")}
        self.assertEqual(12, len(saved_files))
        self.assertEqual(0, self.agent.stop())

        # IMGC's LUN is unmapped while the host is down.
        sh("hostsim", "ctl", "lun", "unmap", images[2][1])
        boot("   .       system boot  May  5 05:05")
        for _, _, path in images:
            self.assertIsNone(self.mount_point_of("/dev/dsk/%ss0" % path))
        self.agent.start()

        def since_start():
            log = self.agent.log()
            return log[log.rfind("ZERIzoze starting up"):]

        deadline = time.monotonic() + 240
        while since_start().count("RebootRemount: controller done") < 3 and time.monotonic() < deadline:
            time.sleep(0.2)
        log = since_start()
        self.assertEqual(3, log.count("RebootRemount: controller done"), log)

        # Each replay starts after the one before it ended.
        starts = [i for i in range(len(log)) if log.startswith("RemountController: Entering validate", i)]
        ends = [i for i in range(len(log)) if log.startswith("RebootRemount: controller done", i)]
        self.assertEqual(3, len(starts))
        for n in range(1, 3):
            self.assertLess(ends[n - 1], starts[n])

        commands = [line for line in log.splitlines() if "Processing command" in line and "<restore-init " in line]
        self.assertEqual(3, len(commands), log)
        for line in commands:
            self.assertIn('rebootRemount="true"', line)
            self.assertIn('remount="true"', line)
            self.assertRegex(line, r"<restore-init [^>]*><applications>")
        for image, _, path in images[:2]:
            mp = self.mount_point_of("/dev/dsk/%ss0" % path)
            self.assertIsNotNone(mp, image)
            self.assertEqual(image.encode(), read(mp + "/written-before"))
        self.assertIsNone(self.mount_point_of("/dev/dsk/%ss0" % images[2][2]))
        self.assertIn("RemountController: errorMsg = ", log)
        self.assertEqual(saved_files, {n: read(TMPDATA + "/" + n) for n in os.listdir(TMPDATA) if n.startswith("IMG")})


if __name__ == "__main__":
    sys.exit(daemon_e2e.main(__name__))
