#!/usr/bin/env python3
"""End-to-end dialogues of the restore job ("restore-init") with the real daemon on the
simulated host: the request and its saved copies, configuration files, "restore-prepare",
the command that fixes the operation, wrong commands and the super scripts; then the same
dialogues on a clone of the staging LUN a file-system backup filled.

  restore_e2e.py --binary path/to/zerizoze [unittest options]   (inside in-simhost.sh)
"""

import os
import re
import shutil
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
from fsbackup_e2e import SOURCE, SOURCE_LUN, STAGING_LUN, BackupRun, sh, tree  # noqa: E402

TMPDATA = "/kdr/tmpdata"
ENV_LOG = "/var/kdr/restore-env.log"
ABORT_LOG = "/var/kdr/restore-abort.log"
MISSING = '<agentError errorcode="5032" errormessage="Missing jobname"/>'
IMAGE_LUN = "6D0C4E2000000000000000000000AB01"
IMAGE_NODE = "/dev/dsk/c20t4d0s0"
ANY = object()  # any error code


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


def engine_lines():
    """The copy engine's command lines the agent logged, one a line, as a shell would read them."""
    out = []
    for line in daemon_e2e.Agent.log().splitlines():
        at = line.find("with arguments [0]=")
        if at < 0 or "[1]=zadozirad" not in line:
            continue
        words = re.findall(r"\[\d+\]=(.*?) (?=\[\d+\]=|$)", line[at + len("with arguments "):].rstrip() + " ")
        out.append(" ".join(words))
    return "\n".join(out)


def mounted():
    try:
        return read("/etc/mnttab").decode()
    except FileNotFoundError:
        return ""


def production_records():
    """The agent's mount records that name the production file system."""
    runs = "/kdr/tmpdata/mountruns"
    names = os.listdir(runs) if os.path.isdir(runs) else []
    return [n for n in names if "\t%s\n" % SOURCE in read(os.path.join(runs, n)).decode(errors="replace")]


def cloned_image(run, job):
    """A full backup `job` of the BackupRun test case `run`, its staging LUN cloned into the
    image LUN; the backup's "hostObjectMetadata" and the id it records for the staging LUN."""
    _, _, finish = run.backup(job, "false", True)
    sh("hostsim", "ctl", "lun", "clone", STAGING_LUN, IMAGE_LUN, "--paths", "c20t4d0")
    meta = finish.find("hostObjectMetadata")
    staging = meta.find(".//stagingVolume/logicalVolume")
    run.assertTrue(staging.get("uniqueId").startswith(STAGING_LUN + ":"))
    # The appliance maps the staging LUN by the id its metadata recorded for it.
    return ET.tostring(meta, encoding="unicode"), staging.find("hostObject").get("uniqueId")


class RestoreDialogues:
    """Checks shared by the dialogues on a made-up image and on a cloned backup image; the
    test case starts an agent as `agent`."""

    def reply(self, d, name, value="OK", code=None, timeout=60):
        x = d.xml(timeout)
        self.assertIsNotNone(x, name)
        got = x.get("errorcode") if code is not ANY else ANY
        self.assertEqual((name, value, code), (x.tag, x.get("value"), got), x.attrib)
        return x

    def assertSameTree(self, want, got):
        diff = {k: (want.get(k, "-")[:4] + want.get(k, "-")[5:], got.get(k, "-")[:4] + got.get(k, "-")[5:])
                for k in set(want) | set(got) if want.get(k) != got.get(k)}
        self.assertEqual({}, diff)

    def start(self, job, attrs, children, prepare_command):
        """A job through "restore-init" and "restore-prepare"; the open dialogue."""
        d = Dialogue(self.agent, restore_init(attrs, children).replace('jobname="R1"', 'jobname="%s"' % job))
        self.reply(d, "restore-init")
        d.send(prepare_command)
        self.reply(d, "restore-prepare")
        return d

    def final(self, d, name, value="OK", code=None, timeout=120):
        """The final reply and the close after it; the reply's text."""
        body = d.recv(timeout)
        self.assertIsNotNone(body, name)
        x = ET.fromstring(body.decode())
        self.assertEqual((name, value, code), (x.tag, x.get("value"), x.get("errorcode")), x.attrib)
        self.assertIsNone(d.recv())
        d.close()
        return body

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
        deadline = time.monotonic() + 10
        while not os.path.exists(saved("IMG1_restore-mount")) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(b"<restore-mount/>", read(saved("IMG1_restore-mount")))
        return d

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
            ClonedImageTest.metadata, ClonedImageTest.backed_up = cloned_image(self, "J1")
        return ClonedImageTest.metadata

    def test_mount_unmount_and_restore(self):
        metadata = self.image()
        backed_up = tree(SOURCE)
        d = self.mount_keeps_its_commands(metadata, prepare(self.backed_up, IMAGE_LUN))
        body = self.final(d, "restore-mount")
        x = ET.fromstring(body.decode())
        self.assertEqual("false", x.get("logReplayed"))
        self.assertEqual([], list(x.find("configFiles")))
        vols = x.findall("applications/app/vol")
        self.assertEqual(1, len(vols), body)
        self.assertEqual("Dummy-app-name-for-backward-compatibility", x.find("applications/app").get("name"))
        self.assertEqual(SOURCE, vols[0].get("backedupmountpoint"))
        mp = vols[0].get("mountedmountpoint")
        self.assertTrue(mp.startswith("/kdr/mnt/"), mp)
        apps = x.findall("discover/applications/application")
        self.assertEqual([mp], [a.get("name") for a in apps], body)
        self.assertEqual(SOURCE, apps[0].find("original-application/application").get("name"))
        self.assertIn("\t%s\t" % mp, mounted())
        self.assertSameTree(backed_up, tree(mp, skip=(".keldora",)))
        for name in ("restore-init", "restore-prepare", "restore-mount", "restore-mount_response"):
            self.assertEqual(0o600, stat.S_IMODE(os.stat(saved("IMG1_" + name)).st_mode), name)
        self.assertEqual(body, read(saved("IMG1_restore-mount_response")))

        # The unmount carries the volume map the mount gave.
        write(saved("IMG10_x"), "another image's")
        kept = ET.tostring(x.find("applications"), encoding="unicode")
        d = self.start("R2", 'opname="unmount" backupname="IMG1"', metadata + kept,
                       prepare(self.backed_up, IMAGE_LUN))
        d.send("<restore-unmount/>")
        self.final(d, "restore-unmount")
        self.assertNotIn(mp, mounted())
        self.assertFalse(os.path.exists(mp))
        self.assertEqual([], [n for n in os.listdir(TMPDATA) if n.startswith("IMG1_")])
        self.assertTrue(os.path.exists(saved("IMG10_x")))

        # A restore copies the image back over the changed file system and deletes nothing.
        write(SOURCE + "/added", "X")
        write(SOURCE + "/small", "Y" * 10)
        os.remove(SOURCE + "/sub/inner")
        d = self.start("R3", 'opname="restore"', metadata, prepare(self.backed_up, IMAGE_LUN))
        d.send('<restore-mount preservemountpoints="true"/>')
        x = self.reply(d, "restore-mount")
        vols = x.findall("applications/app/vol")
        self.assertEqual(1, len(vols))
        image = vols[0].get("mountedmountpoint")
        self.assertIn("%s zadozirad --job=R3 --source %s --target /srv/data --keldora-dir %s --restore "
                      "--report-progress --ntfs-compression-threshold 50" % (daemon_e2e.BINARY, image, image),
                      engine_lines().splitlines())
        d.send("<restore-unmount/>")
        self.final(d, "restore-unmount")
        self.assertNotIn(image, mounted())
        after = tree(SOURCE)
        self.assertEqual(b"X", after.pop("added")[4])
        self.assertSameTree(backed_up, after)

    def test_mount_of_a_mounted_image_saves_its_commands_once_it_replies_ok(self):
        # Until then the commands of the mount that stands are the ones a reboot replays.
        metadata = self.image()
        kinds = ("restore-init", "restore-prepare", "restore-mount", "restore-mount_response")
        for name in kinds:
            write(saved("IMG5_" + name), "standing " + name)
        command = restore_init('opname="mount" backupname="IMG5"', metadata).replace('jobname="R1"', 'jobname="S5"')
        prepare_command = prepare(self.backed_up, IMAGE_LUN)
        d = self.start("S5", 'opname="mount" backupname="IMG5"', metadata, prepare_command)
        self.assertEqual([b"standing " + n.encode() for n in kinds], [read(saved("IMG5_" + n)) for n in kinds])
        d.send("<restore-mount/>")
        body = self.final(d, "restore-mount")
        self.assertEqual([command.encode(), prepare_command.encode(), b"<restore-mount/>", body],
                         [read(saved("IMG5_" + n)) for n in kinds])
        kept = ET.tostring(ET.fromstring(body.decode()).find("applications"), encoding="unicode")
        d = self.start("U5", 'opname="unmount" backupname="IMG5"', metadata + kept, prepare_command)
        d.send("<restore-unmount/>")
        self.final(d, "restore-unmount")
        self.assertEqual([], [n for n in os.listdir(TMPDATA) if n.startswith("IMG5_")])

    def test_mount_that_cannot_be_kept_for_the_remount_says_so(self):
        # A folder in the place of one of the image's saved files: the mount stands, its
        # OK says that a reboot will not bring it back, and a mount kept earlier stays whole.
        metadata = self.image()
        kinds = ("restore-init", "restore-prepare", "restore-mount", "restore-mount_response")
        prepare_command = prepare(self.backed_up, IMAGE_LUN)
        for image, blocked, standing in (("IMG6", "restore-mount_response", False), ("IMG7", "restore-mount", True)):
            with self.subTest(blocked=blocked, standing=standing):
                for name in kinds:
                    if standing and name != blocked:
                        write(saved("%s_%s" % (image, name)), "standing " + name)
                os.mkdir(saved("%s_%s" % (image, blocked)))
                d = self.start("K" + image, 'opname="mount" backupname="%s"' % image, metadata, prepare_command)
                d.send("<restore-mount/>")
                x = ET.fromstring(self.final(d, "restore-mount").decode())
                mp = x.find("applications/app/vol").get("mountedmountpoint")
                self.assertIn("\t%s\t" % mp, mounted())
                left = {n: read(saved("%s_%s" % (image, n))) for n in kinds
                        if n != blocked and os.path.exists(saved("%s_%s" % (image, n)))}
                os.rmdir(saved("%s_%s" % (image, blocked)))
                kept = ET.tostring(x.find("applications"), encoding="unicode")
                d = self.start("U" + image, 'opname="unmount" backupname="%s"' % image, metadata + kept,
                               prepare_command)
                d.send("<restore-unmount/>")
                self.final(d, "restore-unmount")
                self.assertNotIn(mp, mounted())

                self.assertIn("will not be mounted again after a reboot", x.get("warningmessage", ""), x.attrib)
                self.assertIn("The mount of %s is not kept for the re-mount after a reboot" % image, Agent.log())
                if standing:
                    self.assertEqual({n: b"standing " + n.encode() for n in kinds if n != blocked}, left)
                else:
                    self.assertEqual({}, left)

    def image_mount_points(self):
        return [line.split("\t")[1] for line in mounted().splitlines() if line.startswith(IMAGE_NODE)]

    def test_location_mount(self):
        metadata = self.image()
        locations = '<restore-locations usesourcelocation="true"/>'
        d = self.start("L1", 'opname="mount"', metadata + locations, prepare(self.backed_up, IMAGE_LUN))
        d.send("<restore-mount/>")
        x = self.reply(d, "restore-mount")
        self.assertEqual("stats", x[0].tag)
        stats = [(int(s.get("index")), int(s.get("value"))) for s in x[0]]
        self.assertEqual([40, 39, 38, 37, 19, 18, 17, 16, 1], [i for i, _ in stats])
        self.assertEqual([], [(i, v) for i, v in stats if v and i != 16])
        self.assertEqual(1, len(x.findall("applications/app/vol")))
        self.assertEqual(1, len(self.image_mount_points()))
        d.send("<restore-unmount/>")
        self.final(d, "restore-mount")
        self.assertEqual([], self.image_mount_points())

        # Any other command than "restore-unmount" ends the job without a reply.
        d = self.start("L2", 'opname="mount"', metadata + locations, prepare(self.backed_up, IMAGE_LUN))
        d.send("<restore-mount/>")
        self.reply(d, "restore-mount")
        d.send("<restore-mount/>")
        self.assertIsNone(d.recv())
        d.close()
        self.assertTrue(self.agent.wait_for_log("Notifying quit event, errcode 5028"))
        for mp in self.image_mount_points():
            sh("umount", mp)

    def test_refused_nas_share_fails_the_prepare(self):
        # A share the request reader refuses is the job's error, never a share applied
        # without the options it asked for: nothing is mounted.
        metadata = self.image()
        shares = ('<nas-share servername="filer;reboot" sharepath="/export/img" type="nfs"/>',
                  '<nas-share servername="filer" sharepath="/export/img" type="nfs" '
                  'clientmountpoint="/etc"><nas-mount-prop propName="ro" propValue="false"/></nas-share>')
        for n, share in enumerate(shares):
            with self.subTest(share=share):
                d = Dialogue(self.agent, restore_init('opname="mount"', metadata)
                             .replace('jobname="R1"', 'jobname="N%d"' % n))
                self.reply(d, "restore-init")
                d.send(prepare(self.backed_up, IMAGE_LUN).replace("</restore-prepare>", share + "</restore-prepare>"))
                self.reply(d, "restore-prepare", "failed", "5206")
                d.close()
                self.assertEqual([], self.image_mount_points())
                self.assertNotIn("filer", mounted())

    def test_mount_points_the_user_names(self):
        metadata = self.image()
        os.makedirs("/srv/victim", exist_ok=True)

        def options(mp):
            return ('restore-options="&lt;restore-options&gt;&lt;restore-option name=&quot;mountpointperimage&quot; '
                    'value=&quot;%s&quot;/&gt;&lt;/restore-options&gt;"' % mp)

        # A "." or ".." component is refused before anything is made or mounted; so is a line
        # feed or a tab, which the mount table could not show (the value is decoded twice).
        for n, mp in enumerate(("/srv/nonexist/../victim/newdir", "/srv/./victim/newdir",
                                "/srv/victim/a&amp;#10;b", "/srv/victim/a&amp;#9;b")):
            with self.subTest(mp=mp):
                d = Dialogue(self.agent, restore_init('opname="mount" ' + options(mp), metadata)
                             .replace('jobname="R1"', 'jobname="Q%d"' % n))
                self.reply(d, "restore-init")
                d.send(prepare(self.backed_up, IMAGE_LUN))
                self.reply(d, "restore-prepare", "failed", "5200")
                d.close()
                self.assertEqual([], self.image_mount_points())
                self.assertFalse(os.path.exists("/srv/nonexist"))
                self.assertTrue(os.path.isdir("/srv/victim"))
                self.assertEqual([], os.listdir("/srv/victim"))
        # The same holds for the mount point a volume map names (a re-mount at the place an
        # earlier mount reported): a line feed there would split the mount over two lines
        # of the table, and the mount would stay when the job fails.
        for n, mp in enumerate(("/srv/victim/a&#10;b", "/srv/victim/a&#9;b", "/srv/nonexist/../victim/newdir")):
            with self.subTest(volume_map=mp):
                vol = ('<reprovision/><applications><app><vol backedupmountpoint="%s" mountedmountpoint="%s"/>'
                       '</app></applications>' % (SOURCE, mp))
                d = Dialogue(self.agent, restore_init('opname="mount"', metadata + vol)
                             .replace('jobname="R1"', 'jobname="V%d"' % n))
                self.reply(d, "restore-init")
                d.send(prepare(self.backed_up, IMAGE_LUN))
                self.reply(d, "restore-prepare", "failed", "5200")
                d.close()
                self.assertEqual([], self.image_mount_points())
                self.assertFalse(os.path.exists("/srv/nonexist"))
                self.assertEqual([], os.listdir("/srv/victim"))
        # And for what the image's spec adds to the mount point the user names.
        specced = re.sub(r"<stagingVolume ", '<stagingVolume spec="/a&#10;b:ufs:rw" ', metadata, count=1)
        d = Dialogue(self.agent, restore_init('opname="mount" ' + options("/srv/victim"), specced)
                     .replace('jobname="R1"', 'jobname="V9"'))
        self.reply(d, "restore-init")
        d.send(prepare(self.backed_up, IMAGE_LUN))
        self.reply(d, "restore-prepare", "failed", "5200")
        d.close()
        self.assertEqual([], self.image_mount_points())
        self.assertEqual([], os.listdir("/srv/victim"))
        # A plain one is mounted there; its unmount keeps the folder that was there before.
        mp = "/srv/victim/newdir/inner"
        d = self.start("P3", 'opname="mount" ' + options(mp), metadata, prepare(self.backed_up, IMAGE_LUN))
        d.send("<restore-mount/>")
        x = ET.fromstring(self.final(d, "restore-mount").decode())
        self.assertEqual([mp], self.image_mount_points())
        kept = ET.tostring(x.find("applications"), encoding="unicode")
        d = self.start("P4", 'opname="unmount"', metadata + kept, prepare(self.backed_up, IMAGE_LUN))
        d.send("<restore-unmount/>")
        self.final(d, "restore-unmount")
        self.assertEqual([], self.image_mount_points())
        self.assertFalse(os.path.exists(mp))
        self.assertTrue(os.path.isdir("/srv/victim"))
        # A space is written with a backslash before it and names the folder with the
        # space: a full folder of that name is refused as any full folder is; an empty
        # place is mounted on, reported and unmounted.
        spaced = "/srv/victim/my data"
        os.makedirs(spaced + "/kept")
        d = Dialogue(self.agent, restore_init('opname="mount" ' + options("/srv/victim/my\\ data"), metadata)
                     .replace('jobname="R1"', 'jobname="S1"'))
        self.reply(d, "restore-init")
        d.send(prepare(self.backed_up, IMAGE_LUN))
        self.reply(d, "restore-prepare", "failed", ANY)
        d.close()
        self.assertEqual([], self.image_mount_points())
        self.assertEqual(["kept"], os.listdir(spaced))
        shutil.rmtree(spaced)
        d = self.start("S2", 'opname="mount" ' + options("/srv/victim/my\\ data"), metadata,
                       prepare(self.backed_up, IMAGE_LUN))
        d.send("<restore-mount/>")
        x = ET.fromstring(self.final(d, "restore-mount").decode())
        self.assertEqual([spaced], self.image_mount_points())
        self.assertEqual([spaced], [v.get("mountedmountpoint") for v in x.findall("applications/app/vol")])
        kept = ET.tostring(x.find("applications"), encoding="unicode")
        d = self.start("S3", 'opname="unmount"', metadata + kept, prepare(self.backed_up, IMAGE_LUN))
        d.send("<restore-unmount/>")
        self.final(d, "restore-unmount")
        self.assertEqual([], self.image_mount_points())
        self.assertEqual([], os.listdir("/srv/victim"))
        # A mount on a folder that was there fails: the folder stays the user's.
        self.assertEqual([], os.listdir("/srv/victim"))
        sh("hostsim", "ctl", "fault", "add", "--match", "^mount .*c20t4d0", "--exit", "32")
        try:
            d = self.start("P5", 'opname="mount" failOnMountError="true" ' + options("/srv/victim"), metadata,
                           prepare(self.backed_up, IMAGE_LUN))
            d.send("<restore-mount/>")
            self.reply(d, "restore-mount", "failed", ANY)
            self.final(d, "restore-mount", "failed", "1")
        finally:
            sh("hostsim", "ctl", "fault", "clear")
        self.assertEqual([], self.image_mount_points())
        self.assertTrue(os.path.isdir("/srv/victim"))
        shutil.rmtree("/srv/victim")

    def test_a_disks_own_mount_point_whatever_the_case_of_its_id(self):
        # The appliance may spell the image's LUN id with lower-case digits in the option
        # for that disk: it is the same disk, and the image goes where the option says.
        metadata = self.image()
        mp = "/srv/disk-mount"
        inner = ('<restore-options><restore-option name="mountpointperdisk" value="%s" '
                 'objectidtype="hyxtargetdeviceid" objectid="hyx:%s"/></restore-options>' % (mp, IMAGE_LUN.lower()))
        attr = 'restore-options="%s"' % inner.replace("<", "&lt;").replace('"', "&quot;")
        d = self.start("DC1", 'opname="mount" ' + attr, metadata, prepare(self.backed_up, IMAGE_LUN))
        d.send("<restore-mount/>")
        x = ET.fromstring(self.final(d, "restore-mount").decode())
        try:
            self.assertEqual([mp], self.image_mount_points())
            self.assertEqual([mp], [v.get("mountedmountpoint") for v in x.findall("applications/app/vol")])
        finally:
            kept = ET.tostring(x.find("applications"), encoding="unicode")
            d = self.start("DC2", 'opname="unmount"', metadata + kept, prepare(self.backed_up, IMAGE_LUN))
            d.send("<restore-unmount/>")
            self.final(d, "restore-unmount")
        self.assertEqual([], self.image_mount_points())
        self.assertFalse(os.path.exists(mp))

    def test_restore_options_that_are_not_well_formed_mount_nothing(self):
        # The options travel as a document inside an attribute. One that is not well formed
        # is refused whole: read up to its flaw it would name another folder (the value cut
        # at a bare "&"), drop the user's mount point (a "<" in it) or the map-only choice
        # (a document cut short), and the image would be mounted where nobody asked.
        metadata = self.image()
        os.makedirs("/srv/victim", exist_ok=True)
        option = '<restore-option name="mountpointperimage" value="%s"/>'
        broken = ("<restore-options>" + option % "/srv/victim/R&D" + "</restore-options>",
                  "<restore-options>" + option % "/srv/victim/a<b" + "</restore-options>",
                  "<restore-options>" + option % "/srv/victim/a" + '<restore-option name="maponly"')
        try:
            for n, inner in enumerate(broken):
                with self.subTest(options=inner):
                    attr = 'restore-options="%s"' % (inner.replace("&", "&amp;").replace("<", "&lt;")
                                                     .replace('"', "&quot;"))
                    d = Dialogue(self.agent, restore_init('opname="mount" ' + attr, metadata)
                                 .replace('jobname="R1"', 'jobname="W%d"' % n))
                    self.reply(d, "restore-init")
                    d.send(prepare(self.backed_up, IMAGE_LUN))
                    self.reply(d, "restore-prepare", "failed", "5001")
                    d.close()
                    self.assertEqual([], self.image_mount_points())
                    self.assertEqual([], os.listdir("/srv/victim"))
        finally:
            for mp in self.image_mount_points():
                sh("umount", mp)
            shutil.rmtree("/srv/victim")

    def test_failing_mount_is_cleaned_up(self):
        metadata = self.image()
        sh("hostsim", "ctl", "fault", "add", "--match", "^mount .*c20t4d0", "--exit", "32")
        try:
            d = self.start("F1", 'opname="mount" failOnMountError="true"', metadata,
                           prepare(self.backed_up, IMAGE_LUN))
            d.send("<restore-mount/>")
            x = self.reply(d, "restore-mount", "failed", ANY)
            self.assertNotEqual("1", x.get("errorcode"))
            self.final(d, "restore-mount", "failed", "1")
        finally:
            sh("hostsim", "ctl", "fault", "clear")
        self.assertEqual([], self.image_mount_points())

    def test_mount_without_a_mount_point_fails_and_mounts_nothing(self):
        # No mount point can be made for the image: the job says so, and nothing is
        # mounted, in either mode of data movement.
        oob = self.image()
        inband = oob.replace('datamovementmode="outofband"', 'datamovementmode="inband"')

        def folder_is_a_file():
            shutil.rmtree("/kdr/mnt", ignore_errors=True)
            write("/kdr/mnt", "not a folder")

        def undo():
            if os.path.isfile("/kdr/mnt"):
                os.remove("/kdr/mnt")

        image = prepare(self.backed_up, IMAGE_LUN)
        # In band the image comes to the host as the production LUN's own id.
        own = prepare(SOURCE_LUN, SOURCE_LUN)
        cases = (("M1", oob, image, folder_is_a_file),
                 ("M2", inband, own, folder_is_a_file),
                 ("M" * 300, oob, image, lambda: None))
        for job, metadata, prepare_command, breaker in cases:
            with self.subTest(job=job[:8], inband="inband" in metadata):
                before = mounted()
                breaker()
                try:
                    d = self.start(job, 'opname="mount"', metadata, prepare_command)
                    d.send("<restore-mount/>")
                    self.reply(d, "restore-mount", "failed", "5054", timeout=120)
                    d.close()
                finally:
                    undo()
                self.assertEqual(before, mounted())

    def test_restore_needs_the_file_system_mounted(self):
        metadata = self.image()
        sh("umount", SOURCE)
        try:
            d = self.start("F2", 'opname="restore"', metadata, prepare(self.backed_up, IMAGE_LUN))
            d.send('<restore-mount preservemountpoints="true"/>')
            self.reply(d, "restore-mount", "failed", "5904")
            self.final(d, "restore-mount", "failed", "1")
        finally:
            sh("mount", "-F", "ufs", "/dev/dsk/c20t1d0s0", SOURCE)
        self.assertEqual([], self.image_mount_points())

    def test_restore_mount_that_cannot_merge_mounts_production_again(self):
        metadata = self.image()
        d = self.start("F3", 'opname="mount" migrateType="restore"', metadata, prepare(self.backed_up, IMAGE_LUN))
        d.send("<restore-mount/>")
        self.final(d, "restore-mount", "failed", "6245")
        self.assertIn("\t%s\t" % SOURCE, mounted())
        # Production is back: no record of it stays for the image's unmount or a later
        # start to mount it again, say after its owner has taken it down.
        self.assertTrue(self.agent.wait_for_log("F3 ~JobDispatcher: removed session context", timeout=120))
        self.assertEqual([], production_records())

    def test_restore_mount_of_a_nas_image_mounts_production_again_from_its_own_disk(self):
        # Out of band the share is the image's: the production file system the restore
        # mount took away comes back from its own slice, not from the appliance's share.
        metadata = self.image()
        meta = ET.fromstring(metadata)
        set_uuid = meta.find(".//volumeSet").get("uuid")
        staging_uuid = meta.find(".//stagingVolume").get("uuid")
        sh("hostsim", "ctl", "nfs", "export", "127.0.0.1", "/exports/img")
        share = ('<nas-share servername="127.0.0.1" sharepath="/exports/img" type="nfs" id="%s" volumeid="%s"/>'
                 % (set_uuid, staging_uuid))
        before = [line for line in mounted().splitlines() if "\t%s\t" % SOURCE in line]
        d = self.start("F4", 'opname="mount" migrateType="restore"', metadata,
                       prepare(self.backed_up, IMAGE_LUN).replace("</restore-prepare>", share + "</restore-prepare>"))
        d.send("<restore-mount/>")
        self.final(d, "restore-mount", "failed", "6245")
        after = [line for line in mounted().splitlines() if "\t%s\t" % SOURCE in line]
        self.assertEqual([line.split("\t")[:3] for line in before], [line.split("\t")[:3] for line in after])

    def test_in_band_restore(self):
        metadata = self.image().replace('datamovementmode="outofband"', 'datamovementmode="inband"')
        d = self.start("I1", 'opname="restore"', metadata, prepare(SOURCE_LUN, SOURCE_LUN))
        d.send('<restore-unmount preservemountpoints="true"/>')
        self.reply(d, "restore-unmount")
        self.assertNotIn("\t%s\t" % SOURCE, mounted())
        d.send('<restore-mount restoreoptions="x"/>')
        self.final(d, "restore-mount")
        self.assertIn("\t%s\t" % SOURCE, mounted())

    def test_in_band_restore_that_names_no_volume_is_refused(self):
        # The appliance writes production once the unmount says OK: a request whose maps
        # name no volume of the image gets no OK for an unmount that unmounted nothing, and
        # production stays mounted.
        metadata = self.image().replace('datamovementmode="outofband"', 'datamovementmode="inband"')
        before = mounted()
        cases = (("no map", "<restore-prepare/>"),
                 ("LUNs the image does not hold",
                  prepare("600A0B800000000000000000000F5D77", "600A0B800000000000000000000F5D78")))
        for n, (what, prepare_command) in enumerate(cases):
            with self.subTest(prepare=what):
                d = self.start("I7%d" % n, 'opname="restore"', metadata, prepare_command)
                d.send('<restore-unmount preservemountpoints="true"/>')
                self.reply(d, "restore-unmount", "failed", "5059")
                d.close()
                self.assertEqual(before, mounted())

    def test_in_band_restore_of_a_nas_image_unmounts_production(self):
        # The image comes as a share naming the production volume: the appliance writes
        # production once it has the unmount's reply, so production is what is unmounted,
        # and mounted again from its own slice after; the share is mounted nowhere.
        metadata = self.image().replace('datamovementmode="outofband"', 'datamovementmode="inband"')
        meta = ET.fromstring(metadata)
        share = ('<nas-share servername="127.0.0.1" sharepath="/exports/inband" type="nfs" id="%s" volumeid="%s"/>'
                 % (meta.find(".//volumeSet").get("uuid"), meta.find(".//liveVolume").get("uuid")))
        sh("hostsim", "ctl", "nfs", "export", "127.0.0.1", "/exports/inband")

        def production():
            return [line.split("\t")[:3] for line in mounted().splitlines() if "\t%s\t" % SOURCE in line]

        before = production()
        self.assertEqual("/dev/dsk/c20t1d0s0", before[0][0])
        with_lun = prepare(SOURCE_LUN, SOURCE_LUN).replace("</restore-prepare>", share + "</restore-prepare>")
        # (job, its attributes, the prepare, the last command, the final reply's value and code)
        cases = (("restore, share only", 'opname="restore"', "<restore-prepare>%s</restore-prepare>" % share,
                  '<restore-mount restoreoptions="x"/>', "OK", None),
                 ("restore, share and the production LUN", 'opname="restore"', with_lun,
                  '<restore-mount restoreoptions="x"/>', "OK", None),
                 # The stand-in merges nothing: the job fails, with production back.
                 ("restore mount, share only", 'opname="mount" migrateType="restore"',
                  "<restore-prepare>%s</restore-prepare>" % share, "<restore-mount/>", "failed", "6245"))
        for n, (what, attrs, prepare_command, last, value, code) in enumerate(cases):
            with self.subTest(job=what):
                try:
                    d = self.start("I6%d" % n, attrs, metadata, prepare_command)
                    d.send('<restore-unmount preservemountpoints="true"/>' if 'opname="restore"' in attrs else
                           "<restore-mount/>")
                    self.reply(d, "restore-unmount")
                    self.assertEqual([], production())
                    d.send(last)
                    self.final(d, "restore-mount", value, code)
                    self.assertEqual(before, production())
                    self.assertNotIn("127.0.0.1:", mounted())
                finally:
                    if not production():
                        sh("mount", "-F", "ufs", "/dev/dsk/c20t1d0s0", SOURCE)

    def test_in_band_mount_and_unmount_of_a_nas_image(self):
        # In band the image's share stands for the production volume: mounted at a mount
        # point of the job, reported there, and unmounted by the image's unmount, however
        # the appliance spells the share's path.
        metadata = self.image().replace('datamovementmode="outofband"', 'datamovementmode="inband"')
        meta = ET.fromstring(metadata)
        ids = (meta.find(".//volumeSet").get("uuid"), meta.find(".//liveVolume").get("uuid"))
        for n, path in enumerate(("/exports/nas1", "/exports/nas2/")):
            with self.subTest(sharepath=path):
                sh("hostsim", "ctl", "nfs", "export", "127.0.0.1", path.rstrip("/"))
                share = ('<nas-share servername="127.0.0.1" sharepath="%s" type="nfs" id="%s" volumeid="%s"/>'
                         % ((path,) + ids))
                prepare_command = "<restore-prepare>%s</restore-prepare>" % share
                d = self.start("NM%d" % n, 'opname="mount" backupname="NAS%d"' % n, metadata, prepare_command)
                d.send("<restore-mount/>")
                x = ET.fromstring(self.final(d, "restore-mount").decode())
                vols = x.findall("applications/app/vol")
                self.assertEqual(1, len(vols))
                mp = vols[0].get("mountedmountpoint")
                self.assertIn("127.0.0.1:%s\t%s\tnfs\t" % (path, mp), mounted())
                self.assertTrue(mp.startswith("/kdr/mnt/NM%d_" % n), mp)
                kept = ET.tostring(x.find("applications"), encoding="unicode")
                d = self.start("NU%d" % n, 'opname="unmount" backupname="NAS%d"' % n, metadata + kept,
                               prepare_command)
                d.send("<restore-unmount/>")
                self.final(d, "restore-unmount")
                self.assertNotIn("127.0.0.1:", mounted())

    def test_in_band_mount_whose_rescan_fails_leaves_nothing_mounted(self):
        # In band the image is a copy of the production LUN, mounted as the production
        # volume at a mount point of the job; when it cannot be found again after the mount,
        # the job fails and unmounts what it mounted, as it does out of band.
        metadata = self.image().replace('datamovementmode="outofband"', 'datamovementmode="inband"')
        copy = "600A0B800000000000000000000F5E01"
        sh("hostsim", "ctl", "lun", "clone", SOURCE_LUN, copy, "--paths", "c20t9d0")
        before = mounted()
        d = self.start("RF", 'opname="mount"', metadata, prepare(SOURCE_LUN, copy))
        sh("hostsim", "ctl", "fault", "add", "--api", "inquiry", "--lun", copy)
        try:
            d.send("<restore-mount/>")
            self.final(d, "restore-mount", "failed", "5179")
        finally:
            sh("hostsim", "ctl", "fault", "clear")
        self.assertEqual(before, mounted())

    def test_in_band_restore_of_production_mounted_where_a_space_is(self):
        # The host shows production at a folder with a space: the restore mounts it there
        # again, which no backslash in the appliance's text asked for.
        spaced = "/srv/my data"
        metadata = self.image().replace('datamovementmode="outofband"', 'datamovementmode="inband"')
        metadata = metadata.replace('mountPoint="%s"' % SOURCE, 'mountPoint="%s"' % spaced)
        # An earlier restore of production first ends letting go of it where it was.
        runs = "/kdr/tmpdata/mountruns"
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and os.path.isdir(runs) and any(
                "\t%s\n" % SOURCE in read(os.path.join(runs, n)).decode(errors="replace") for n in os.listdir(runs)):
            time.sleep(0.1)
        sh("umount", SOURCE)
        os.makedirs(spaced, exist_ok=True)
        sh("mount", "-F", "ufs", "/dev/dsk/c20t1d0s0", spaced)
        try:
            d = self.start("I5", 'opname="restore"', metadata, prepare(SOURCE_LUN, SOURCE_LUN))
            d.send('<restore-unmount preservemountpoints="true"/>')
            self.reply(d, "restore-unmount")
            self.assertNotIn("\t%s\t" % spaced, mounted())
            d.send('<restore-mount restoreoptions="x"/>')
            self.final(d, "restore-mount")
            self.assertIn("/dev/dsk/c20t1d0s0\t%s\t" % spaced, mounted())
        finally:
            for line in mounted().splitlines():
                if line.startswith("/dev/dsk/c20t1d0s0\t"):
                    sh("umount", line.split("\t")[1])
            sh("mount", "-F", "ufs", "/dev/dsk/c20t1d0s0", SOURCE)
            os.rmdir(spaced)

    def test_in_band_restore_whose_appliance_goes_after_the_unmount_reply(self):
        # The appliance has the reply that production is unmounted and its link breaks (a
        # restore job is reached by no reconnect): the job ends and mounts production again
        # itself, and leaves nothing of production recorded for a later start to act on.
        metadata = self.image().replace('datamovementmode="outofband"', 'datamovementmode="inband"')
        d = self.start("I4", 'opname="restore"', metadata, prepare(SOURCE_LUN, SOURCE_LUN))
        d.send('<restore-unmount preservemountpoints="true"/>')
        self.reply(d, "restore-unmount")
        self.assertNotIn("\t%s\t" % SOURCE, mounted())
        d.close()
        self.assertTrue(self.agent.wait_for_log("I4 ~JobDispatcher: removed session context", timeout=120),
                        "\n".join(self.agent.log().splitlines()[-40:]))
        self.assertIn("/dev/dsk/c20t1d0s0\t%s\t" % SOURCE, mounted())
        # (Other records of this agent's earlier jobs may stay for their images' unmounts.)
        runs = "/kdr/tmpdata/mountruns"
        for name in os.listdir(runs):
            with open(os.path.join(runs, name)) as f:
                self.assertNotIn("\t%s\n" % SOURCE, f.read(), name)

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

    def test_backup_names_that_cannot_be_kept(self):
        bad = '<agentError errorcode="5189" errormessage="Invalid backupname"/>'
        os.makedirs(saved("IMG9_restore-init"), exist_ok=True)  # the saved copy cannot be written
        cases = [("a/b", bad), ("..", bad), ("x" * 5000, bad), ("a&#10;b", bad), ("a&#13;b", bad), ("a%n", bad),
                 ("IMG9", '<agentError errorcode="5581" errormessage="Failed to save the restore-init request"/>')]
        before = os.listdir(TMPDATA)
        for name, answer in cases:
            with self.subTest(name=name[:20]):
                d = Dialogue(self.agent, restore_init('opname="mount" backupname="%s"' % name))
                self.assertEqual(daemon_e2e.DECL + answer, d.recv().decode())
                self.assertIsNone(d.recv())
                d.close()
        self.assertEqual([], [n for n in os.listdir(TMPDATA) if n not in before and
                              (n[:1] in ("a", "x", ".") or "restore" in n)])
        os.rmdir(saved("IMG9_restore-init"))

    def test_mount_without_metadata(self):
        d = self.mount_keeps_its_commands("", PREPARE)
        x = ET.fromstring(self.final(d, "restore-mount", "failed", "5068").decode())
        self.assertEqual([], list(x.find("configFiles")))
        self.assertFalse(os.path.exists(saved("IMG1_restore-mount_response")))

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
