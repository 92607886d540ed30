#!/usr/bin/env python3
"""End-to-end dialogues of the restore job ("restore-init") with the real daemon on the
simulated host: the request and its saved copies, configuration files, "restore-prepare",
the command that fixes the operation, wrong commands and the super scripts; then the same
dialogues on a clone of the staging LUN a file-system backup filled.

  restore_e2e.py --binary path/to/zerizoze [unittest options]   (inside in-simhost.sh)
"""

import os
import stat
import sys
import time
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import daemon_e2e  # noqa: E402
from daemon_e2e import COMMANDS_LOG, Agent  # noqa: E402
from maintenance_e2e import Dialogue, read, write  # noqa: E402
from backup_e2e import checksum  # noqa: E402
from fsbackup_e2e import STAGING_LUN, BackupRun, sh  # noqa: E402

TMPDATA = "/kdr/tmpdata"
ENV_LOG = "/var/kdr/restore-env.log"
ABORT_LOG = "/var/kdr/restore-abort.log"
MISSING = '<agentError errorcode="5032" errormessage="Missing jobname"/>'
IMAGE_LUN = "6D0C4E2000000000000000000000AB01"
IMAGE_NODE = "/dev/dsk/c20t4d0s0"


def prepare(backup_lun, image_lun):
    return ('<restore-prepare><hostObject2hyxObject2retoreObjectMappings>'
            '<objectMapping hostBackupObjectId="%s" restoeObjectId="%s"/>'
            '</hostObject2hyxObject2retoreObjectMappings></restore-prepare>' % (backup_lun, image_lun))


PREPARE = prepare("6D0C4E20000000000000000000000A01", "6D0C4E20000000000000000000000B01")


def restore_init(attrs, children=""):
    return '<restore-init jobname="R1" %s>%s</restore-init>' % (attrs, children)


def announce(files):
    """(name, data, index, length, checksum) entries; None takes the right value."""
    x = ""
    for name, data, index, length, sum_ in files:
        x += '<sending filename="%s" length="%d" filechecksum="%d" fileindex="%d"/>' % (
            name, len(data) if length is None else length, checksum(data) if sum_ is None else sum_, index)
    return x


def saved(name):
    return os.path.join(TMPDATA, name)


def commands():
    try:
        return read(COMMANDS_LOG).decode()
    except FileNotFoundError:
        return ""


def mounted():
    try:
        return read("/etc/mnttab").decode()
    except FileNotFoundError:
        return ""


class RestoreDialogues:
    """Checks shared by the dialogues on a made-up image and on a cloned backup image; the
    test case starts an agent as `agent`."""

    def reply(self, d, name, value="OK", code=None):
        x = d.xml()
        self.assertIsNotNone(x, name)
        self.assertEqual((name, value, code), (x.tag, x.get("value"), x.get("errorcode")), x.attrib)
        return x

    def mount_keeps_its_commands(self, children, prepare_command):
        command = restore_init('opname="mount" backupname="IMG1"', children)
        d = Dialogue(self.agent, command)
        self.reply(d, "restore-init")
        self.assertEqual(command.encode(), read(saved("IMG1_restore-init")))
        self.assertEqual(0o600, stat.S_IMODE(os.stat(saved("IMG1_restore-init")).st_mode))
        d.send(prepare_command)
        self.reply(d, "restore-prepare")
        self.assertEqual(prepare_command.encode(), read(saved("IMG1_restore-prepare")))
        d.send("<restore-mount/>")
        # The later phases are not built yet: the job ends after the preparation.
        self.assertIsNone(d.recv())
        self.assertEqual(b"<restore-mount/>", read(saved("IMG1_restore-mount")))
        d.close()

    def recoverfiles_scans_nothing(self, children, prepare_command):
        before = len(commands())
        d = Dialogue(self.agent, restore_init('opname="recoverfiles"', children))
        self.reply(d, "restore-init")
        d.send(prepare_command)
        self.reply(d, "restore-prepare")
        d.close()
        self.assertNotIn("devfsadm", commands()[before:])


class ClonedImageTest(RestoreDialogues, BackupRun, unittest.TestCase):
    """The image is a clone of the staging LUN a file-system backup filled, restored with the
    metadata that backup's finish reply gave."""

    metadata = None
    backed_up = None

    def image(self):
        """The backup's "hostObjectMetadata", once the image LUN is cloned from its staging LUN."""
        if ClonedImageTest.metadata is None:
            _, _, finish = self.backup("J1", "false", True)
            sh("hostsim", "ctl", "lun", "clone", STAGING_LUN, IMAGE_LUN, "--paths", "c20t4d0")
            meta = finish.find("hostObjectMetadata")
            staging = meta.find(".//stagingVolume/logicalVolume")
            self.assertTrue(staging.get("uniqueId").startswith(STAGING_LUN + ":"))
            # The appliance maps the staging LUN by the id its metadata recorded for it.
            ClonedImageTest.backed_up = staging.find("hostObject").get("uniqueId")
            ClonedImageTest.metadata = ET.tostring(meta, encoding="unicode")
        return ClonedImageTest.metadata

    def test_mount_scans_the_image_and_mounts_nothing(self):
        metadata = self.image()
        self.assertFalse(os.path.exists(IMAGE_NODE))
        self.mount_keeps_its_commands(metadata, prepare(self.backed_up, IMAGE_LUN))
        self.assertTrue(os.path.exists(IMAGE_NODE))
        self.assertNotIn("c20t4d0", mounted())

    def test_recoverfiles_scans_nothing(self):
        metadata = self.image()
        self.recoverfiles_scans_nothing(metadata, prepare(self.backed_up, IMAGE_LUN))


class RestoreTest(RestoreDialogues, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.environ["KDR_TEST_TIMESCALE"] = "0.02"
        cls.agent = Agent(["ChallengeClient = true", "SharedSecret = the-pairing-secret"]).start()
        write("/kdr/scripts/env.sh", "#!/bin/sh\nenv | sort > %s\n" % ENV_LOG, 0o755)
        write("/kdr/scripts/fail.sh", "#!/bin/sh\nexit 3\n", 0o755)
        write("/kdr/scripts/abort.sh", '#!/bin/sh\necho "$KDR_PHASE" > %s\n' % ABORT_LOG, 0o755)

    @classmethod
    def tearDownClass(cls):
        assert cls.agent.stop() == 0

    def test_missing_jobname(self):
        for command in ("<restore-init/>", '<restore-init jobname=""/>', '<restore-init jobname="a/b"/>'):
            with self.subTest(command=command):
                d = Dialogue(self.agent, command)
                self.assertEqual(daemon_e2e.DECL + MISSING, d.recv().decode())
                self.assertIsNone(d.recv())
                d.close()

    def test_mount_keeps_its_commands(self):
        self.mount_keeps_its_commands("", PREPARE)

    def test_requests_not_kept(self):
        for attrs in ('opname="mount" backupname="IMG2" policyoptions="quorvanetype#log"',
                      'opname="mount" backupname="IMG2" rebootRemount="true"'):
            with self.subTest(attrs=attrs):
                d = Dialogue(self.agent, restore_init(attrs))
                self.reply(d, "restore-init")
                d.close()
                self.assertFalse(os.path.exists(saved("IMG2_restore-init")))

    def test_configuration_files(self):
        cases = [
            ("indexes 1 and 3", [("a.txt", b"abc", 1, None, None), ("c.txt", b"xyz", 3, None, None)],
             [b"abc", b"xyz"], "5033"),
            ("wrong length", [("a.txt", b"abc", 1, 4, None)], [b"abc"], "5034"),
            ("wrong checksum", [("a.txt", b"abc", 1, None, 12345)], [b"abc"], "5035"),
            ("not a file name", [("a/b", b"abc", 1, None, None)], [b"abc"], "5191"),
            ("length 0 ignored", [("z.txt", b"", 1, None, None)], [], None),
        ]
        for what, files, bodies, code in cases:
            with self.subTest(what=what):
                d = Dialogue(self.agent, restore_init('opname="mount"', announce(files)))
                for b in bodies:
                    d.send(b)
                if code:
                    x = self.reply(d, "restore-init", "failed", code)
                    self.assertTrue(x.get("message"))
                    self.assertIsNone(d.recv())
                else:
                    self.reply(d, "restore-init")
                d.close()
        self.assertEqual(b"abc", read(saved("R1/a.txt")))  # file 1 of the first case
        # A re-mount after a reboot reads nothing from the connection.
        d = Dialogue(self.agent, restore_init('opname="mount" rebootRemount="true"',
                                              announce([("a.txt", b"abc", 1, None, None)])))
        self.reply(d, "restore-init")
        d.close()

    def test_wrong_commands(self):
        d = Dialogue(self.agent, restore_init('opname="mount" backupname="IMG3"'))
        self.reply(d, "restore-init")
        d.send("<restore-mount/>")
        self.reply(d, "restore-prepare", "failed", "5027")
        self.assertIsNone(d.recv())
        d.close()

        d = Dialogue(self.agent, restore_init('opname="mount" backupname="IMG4"'))
        self.reply(d, "restore-init")
        d.send(PREPARE)
        self.reply(d, "restore-prepare")
        d.send("<restore-bogus/>")
        self.assertIsNone(d.recv())
        d.close()
        self.assertFalse(os.path.exists(saved("IMG4_restore-bogus")))

    def test_recoverfiles_and_target_path(self):
        self.recoverfiles_scans_nothing("", PREPARE)

        d = Dialogue(self.agent, restore_init('opname="restore" targetPath="/nonexistent/x"'))
        x = self.reply(d, "restore-init", "failed", "5669")
        self.assertEqual("Failed to find the target mountpoint to restore MongoDB Application.", x.get("message"))
        d.close()

    def test_scripts(self):
        options = "<provisioning-options><FOO>bar</FOO><LD_PRELOAD>/tmp/x.so</LD_PRELOAD></provisioning-options>"
        d = Dialogue(self.agent, restore_init('opname="mount"', options +
                                              '<scripts><script phase="init" path="env.sh"/></scripts>'))
        self.reply(d, "restore-init")
        env = read(ENV_LOG).decode()
        for line in ("KDR_JOBTYPE=mount\n", "KDR_JOBNAME=R1\n", "KDR_PHASE=init\n", "FOO=bar\n"):
            self.assertIn(line, env)
        self.assertNotIn("KDR_MOUNT_POINTS", env)
        self.assertNotIn("LD_PRELOAD", env)
        d.close()

        d = Dialogue(self.agent, restore_init('opname="unmount"', '<scripts><script phase="init" path="env.sh"/>'
                                                                  '</scripts>'))
        self.reply(d, "restore-init")
        self.assertIn("KDR_MOUNT_POINTS=", read(ENV_LOG).decode())
        d.close()

        d = Dialogue(self.agent, restore_init('opname="mount"', '<scripts><script phase="init" path="fail.sh"/>'
                                                                '<script phase="abort" path="abort.sh"/></scripts>'))
        self.assertIsNone(d.recv())
        d.close()
        deadline = time.monotonic() + 30
        while not os.path.exists(ABORT_LOG) and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(b"abort\n", read(ABORT_LOG))


if __name__ == "__main__":
    sys.exit(daemon_e2e.main(__name__))
