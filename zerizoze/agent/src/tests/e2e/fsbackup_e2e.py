#!/usr/bin/env python3
"""End-to-end backup of a mounted file system with the real daemon and the real copy
engine on the simulated host: /srv/data on a UFS slice, copied into a staging LUN.

  fsbackup_e2e.py --binary path/to/zerizoze [unittest options]   (inside in-simhost.sh)
"""

import gzip
import json
import os
import re
import subprocess
import sys
import threading
import time
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import daemon_e2e  # noqa: E402
from daemon_e2e import Agent  # noqa: E402
from maintenance_e2e import Dialogue, ask, write  # noqa: E402

SOURCE_LUN = "600A0B800000000000000000000F5D01"
STAGING_LUN = "6D0C4E2000000000000000000000AA01"
SOURCE = "/srv/data"
STAGING_MP = "/kdr/mnt/Staging_42"
SMALL_LUN = "6D0C4E2000000000000000000000AA02"
POOL_LUN = "6D0C4E2000000000000000000000AA04"
FSQ_LOG = "/var/kdr/fsq.log"


def sh(*args):
    subprocess.run(list(args), check=True, stdout=subprocess.DEVNULL)


def populate(root):
    os.makedirs(root + "/empty")
    os.makedirs(root + "/sub")
    for name, size in (("zero", 0), ("small", 1000), ("big", 300000), ("sub/inner", 4096)):
        with open(os.path.join(root, name), "wb") as f:
            f.write(bytes((i * 7) % 251 for i in range(size)))
    os.link(root + "/small", root + "/small.link")
    os.symlink("sub/inner", root + "/inner.sym")
    os.chmod(root + "/big", 0o640)
    os.chown(root + "/sub/inner", 12, 34)
    os.utime(root + "/small", (1700000000, 1700000000))


def tree(root, skip=()):
    """Every entry below root with what a copy must keep."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if d not in skip]
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            if rel in skip or rel == "lost+found":
                continue
            st = os.lstat(path)
            entry = (st.st_mode, st.st_uid, st.st_gid, st.st_nlink if not os.path.isdir(path) else 0)
            if os.path.islink(path):
                entry += (os.readlink(path),)
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    entry += (f.read(), int(st.st_mtime))
            out[rel] = entry
    return out


def make_source():
    """The mounted UFS source, its staging LUN and a too small one, as the host sees them."""
    sh("hostsim", "ctl", "lun", "add", SOURCE_LUN, "--size", "64M", "--via", "fc:c20", "--paths", "c20t1d0",
       "--label", "vtoc")
    sh("hostsim", "ctl", "lun", "add", STAGING_LUN, "--size", "128M", "--via", "fc:c20", "--paths", "c20t2d0",
       "--label", "none")
    sh("hostsim", "ctl", "lun", "add", SMALL_LUN, "--size", "12M", "--via", "fc:c20", "--paths", "c20t3d0",
       "--label", "none")
    sh("devfsadm")
    sh("newfs", "/dev/rdsk/c20t1d0s0")
    os.makedirs(SOURCE, exist_ok=True)
    sh("mount", "-F", "ufs", "/dev/dsk/c20t1d0s0", SOURCE)
    populate(SOURCE)


def read_mnttab():
    with open("/etc/mnttab") as f:
        return f.read()


def commands():
    """Every command the host ran so far, as argv lists."""
    with open(daemon_e2e.COMMANDS_LOG) as f:
        return [json.loads(line)["argv"] for line in f if line.strip()]


def drop_source():
    subprocess.run(["umount", SOURCE], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class BackupRun:
    """The mounted source, an agent and the file-system backup dialogue, for test cases."""

    TIMESCALE = "0.02"

    @classmethod
    def setUpClass(cls):
        os.environ["KDR_TEST_TIMESCALE"] = cls.TIMESCALE
        make_source()
        cls.agent = Agent(["ChallengeClient = true", "SharedSecret = the-pairing-secret"]).start()

    @classmethod
    def tearDownClass(cls):
        assert cls.agent.stop() == 0
        drop_source()

    def step(self, d, command, name):
        d.send(command)
        x = d.xml(timeout=120)
        self.assertIsNotNone(x, command)
        self.assertEqual(name, x.tag, command)
        return x

    def backup(self, job, preformatted, fullbackup, lun=STAGING_LUN, failing=False, options="", start="",
               until=None, app_type="FileSystem", before_freeze=None):
        """One whole backup dialogue; its stats, the files sent after the finish reply and
        that reply. `until` "mounted" closes it once the freeze has mounted the staging LUN."""
        d = Dialogue(self.agent, '<backup-start jobname="%s" level="volume" backuptype="full" appid="42"%s>'
                                 '<application name="/srv/data" type="%s" options="enablecatalog#true%s"/>'
                                 '</backup-start>' % (job, start, app_type, options))
        x = d.xml(timeout=120)
        self.assertEqual(("backup-start", "OK"), (x.tag, x.get("value")))
        comps = x.find("appcomponents")
        self.assertEqual(1, len(comps))
        comp = comps[0]
        self.assertEqual(SOURCE, comp.get("compuuid"))
        size = int(comp.get("compsize"))
        self.assertEqual(self.slice_capacity(), size)
        self.assertEqual(size + (size // 5) // 512 * 512, int(comp.get("compdesiredsize")))
        self.assertEqual(SOURCE_LUN, x.find("hostObject").get("name"))

        x = self.step(d, '<backup-prepare><appcomponents><appcomponent compuuid="/srv/data" staginglun="%s" '
                         'preformatted="%s"/></appcomponents></backup-prepare>' % (lun, preformatted),
                      "backup-prepare")
        self.assertEqual("OK", x.get("value"), x.attrib)
        if before_freeze:
            before_freeze()
        freeze = '<backup-freeze><appcomponents><appcomponent compuuid="/srv/data"%s/></appcomponents>' \
                 '</backup-freeze>' % (' fullbackup="true"' if fullbackup else "")
        if until == "mounted":
            d.send(freeze)
            deadline = time.monotonic() + 60
            while STAGING_MP not in read_mnttab() and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertIn(STAGING_MP, read_mnttab())
            d.close()
            return None
        x = self.step(d, freeze, "backup-freeze")
        if failing:
            d.close()
            return x
        self.assertEqual("OK", x.get("value"))
        for name in ("backup-unfreeze", "backup-cleanup"):
            self.assertEqual("OK", self.step(d, "<%s/>" % name, name).get("value"))
        x = self.step(d, "<backup-finish/>", "backup-finish")
        self.assertEqual("OK", x.get("value"))
        stats = {s.get("index"): int(s.get("value")) for s in x.find("stats")}
        files = [(f.get("filename"), int(f.get("length"))) for f in x.find("configFiles")]
        sent = [d.recv() for _ in files]
        self.assertIsNone(d.recv())
        d.close()
        return stats, dict(zip([f[0] for f in files], sent)), x

    @staticmethod
    def run_quietly(*args):
        return subprocess.run(list(args), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode

    @staticmethod
    def slice_capacity():
        """Slice 0's sectors in the source LUN's label, in bytes."""
        out = subprocess.run(["prtvtoc", "/dev/rdsk/c20t1d0s0"], check=True, stdout=subprocess.PIPE).stdout
        for line in out.decode().splitlines():
            fields = line.split()
            if fields and fields[0] == "0":
                return int(fields[4]) * 512
        raise AssertionError("no slice 0 in the label")

    @staticmethod
    def staging_data():
        return os.path.join(os.environ.get("KDR_SIMHOST", "/run/hostsim"), "data", STAGING_LUN, "s0")


class FileSystemBackupTest(BackupRun, unittest.TestCase):
    def test_backups_copy_the_file_system_into_the_staging_lun(self):
        staging_raw = "/dev/rdsk/c20t2d0s0"
        self.assertNotEqual(0, self.run_quietly("prtvtoc", staging_raw), "the staging LUN starts without a label")
        stats, sent, finish = self.backup("J1", "false", True)
        self.assert_volume_set(finish, made=True)
        # Not preformatted: the staging LUN was labelled and got a new file system.
        self.assertEqual(0, self.run_quietly("prtvtoc", staging_raw), "staging LUN labelled")
        self.assertEqual(0, self.run_quietly("fsck", "-F", "ufs", "-m", staging_raw), "file system made, clean")
        with open(os.path.join(os.environ.get("KDR_SIMHOST", "/run/hostsim"), "log", "commands.log")) as f:
            ran = [json.loads(line)["argv"] for line in f if line.strip()]
        self.assertTrue(any(os.path.basename(a[0]) == "newfs" and a[-1] == staging_raw for a in ran), ran)
        log = daemon_e2e.Agent.log()
        self.assertIn("[0]=%s [1]=zadozirad [2]=--job=J1 [3]=--source [4]=/srv/data [5]=--target [6]=%s "
                      "[7]=--keldora-dir [8]=%s [9]=--report-progress [10]=--fullbackup [11]=--indexfile "
                      "[12]=/kdr/tmpdata/J1/index0.txt.gz [13]=--ntfs-compression-threshold [14]=50 \n"
                      % (daemon_e2e.BINARY, STAGING_MP, STAGING_MP), log)
        self.assertEqual(0 + 1000 + 300000 + 4096, stats["16"])
        self.assertGreater(stats["39"], 0)
        self.assertEqual(stats["39"], stats["38"])
        self.assertEqual(stats["39"], stats["37"])
        self.assertIn("index0.txt.gz", sent)
        index = gzip.decompress(sent["index0.txt.gz"]).decode()
        for name in ("small", "big", "inner", "inner.sym", "empty"):
            self.assertIn(name, index)
        self.assertEqual(tree(SOURCE), tree(self.staging_data(), skip=(".keldora",)))
        self.assertTrue(os.path.isdir(os.path.join(self.staging_data(), ".keldora")))
        self.assertFalse(os.path.exists(STAGING_MP))

        stats, _, finish = self.backup("J2", "true", False)
        self.assertEqual(0, stats["16"])
        self.assert_volume_set(finish, made=False)
        with open(SOURCE + "/small", "r+b") as f:
            f.write(b"x" * 1000)
        stats, _, _ = self.backup("J3", "true", False)
        self.assertEqual(1000, stats["16"])
        self.assertEqual(tree(SOURCE), tree(self.staging_data(), skip=(".keldora",)))

    def assert_volume_set(self, finish, made):
        """The volume set the finish reply describes: staging group first, the staging volume
        known by its uuid (never by the host path it was mounted at), the live volume's
        metadata before its entities."""
        text = ET.tostring(finish, encoding="unicode")
        self.assertNotIn(STAGING_MP, text)
        sets = finish.findall(".//volumeSet")
        self.assertEqual(1, len(sets), text)
        vs = sets[0]
        self.assertEqual(SOURCE, vs.get("uuid"))
        self.assertEqual(["stagingVolumeGroup", "liveVolumeGroup"], [c.tag for c in vs])
        staging = vs.findall("stagingVolumeGroup/stagingVolume")
        self.assertEqual(1, len(staging), text)
        sv = staging[0]
        self.assertEqual((SOURCE, "true" if made else "false", "false"),
                         (sv.get("uuid"), sv.get("mkfs"), sv.get("extendfs")), sv.attrib)
        self.assertEqual(["protectableEntities", "recoverableEntities", "logicalVolume"], [c.tag for c in sv])
        self.assertEqual([SOURCE], [e.get("entityName") for e in sv.find("protectableEntities")])
        lv = sv.find("logicalVolume")
        self.assertEqual((SOURCE, "ufs"), (lv.get("mountPoint"), lv.get("fsType")), lv.attrib)
        self.assertTrue(lv.get("uniqueId", "").startswith(STAGING_LUN + ":"), lv.attrib)
        live = vs.findall("liveVolumeGroup/liveVolume")
        self.assertEqual(1, len(live), text)
        self.assertEqual(["logicalVolume", "protectableEntities"], [c.tag for c in live[0]])
        self.assertEqual(SOURCE, live[0].find("logicalVolume").get("mountPoint"))
        self.assertEqual([SOURCE], [e.get("entityName") for e in live[0].find("protectableEntities")])

    def test_too_small_a_staging_lun_asks_for_a_bigger_one(self):
        with open(SOURCE + "/huge", "wb") as f:
            f.write(os.urandom(6 << 20))
        try:
            x = self.backup("F1", "false", True, lun=SMALL_LUN, failing=True)
        finally:
            os.remove(SOURCE + "/huge")
        self.assertEqual("5078", x.get("errorcode"))
        hint = x.find("freezerestart-hint")
        self.assertIsNotNone(hint)
        self.assertEqual(SOURCE, hint.get("appname"))
        # The failed job leaves no staging mount behind: the next backup can mount the LUN.
        self.assert_nothing_left_mounted()

    def assert_nothing_left_mounted(self):
        # A dropped dialogue is cleaned up after the connection has gone: the unmount, then
        # the folder.
        deadline = time.monotonic() + 60
        while (STAGING_MP in read_mnttab() or os.path.exists(STAGING_MP)) and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertNotIn(STAGING_MP, read_mnttab())
        self.assertFalse(os.path.exists(STAGING_MP))
        self.assertEqual([], os.listdir("/kdr/mnt") if os.path.isdir("/kdr/mnt") else [])

    def test_failed_backups_leave_no_staging_mount(self):
        write("/kdr/scripts/appid.fsq", '#!/bin/sh\necho "$KDR_JOBNAME $1" >> %s\n'
                                        '[ "$KDR_JOBNAME $1" = "F2 freeze" ] && exit 4\nexit 0\n' % FSQ_LOG, 0o755)
        cases = [
            # The quiesce script fails the freeze.
            ("F2", dict(failing=True), "F2 freeze\n"),
            # The appliance drops the dialogue while the staging LUN is mounted for the copy.
            ("F3", dict(until="mounted"), "F3 thaw\n"),
        ]
        with open(SOURCE + "/slow", "wb") as f:
            f.write(os.urandom(24 << 20))
        try:
            for job, how, ran in cases:
                with self.subTest(job=job):
                    x = self.backup(job, "false", True, start=' scriptname="fsq"', **how)
                    if how.get("failing"):
                        self.assertNotEqual("OK", x.get("value"))
                        self.assertTrue(x.get("errorcode"), x.attrib)
                    self.assert_nothing_left_mounted()
                    with open(FSQ_LOG) as f:
                        self.assertIn(ran, f.read())
        finally:
            os.remove(SOURCE + "/slow")

    def test_a_discovery_during_a_copy_shows_the_file_system_and_not_its_staging_volume(self):
        # With an application id the staging LUN goes on a mount point of that id; without
        # one, on a free mount point of the job. Either is the backup's own, never an
        # application of the host.
        cases = [("DA", ' appid="48"', "6D0C4E2000000000000000000000AA91", "c20t9d11"),
                 ("DB", "", "6D0C4E2000000000000000000000AA92", "c20t9d12")]
        for job, appid, lun, paths in cases:
            with self.subTest(job=job):
                sh("hostsim", "ctl", "lun", "add", lun, "--size", "128M", "--via", "fc:c20", "--paths", paths,
                   "--label", "none")
                sh("devfsadm")
                # The unmount after the copy waits, so that the discovery finds the staging
                # volume still mounted and its job still running.
                sh("hostsim", "ctl", "fault", "add", "--match", "^umount", "--delay", "3", "--times", "1")
                seen = {}

                def discover():
                    deadline = time.monotonic() + 60
                    while "\t/kdr/mnt/" not in read_mnttab() and time.monotonic() < deadline:
                        time.sleep(0.01)
                    seen["staging"] = [line.split("\t")[1] for line in read_mnttab().splitlines()
                                       if "\t/kdr/mnt/" in line]
                    body, _ = ask(self.agent, '<discover level="wide"/>')
                    seen["apps"] = [a.get("name") for a in ET.fromstring(body).find("applications")]
                watcher = threading.Thread(target=discover)
                watcher.start()
                try:
                    d = Dialogue(self.agent, '<backup-start jobname="%s" level="volume" backuptype="full"%s>'
                                             '<application name="/srv/data" type="FileSystem"/></backup-start>'
                                 % (job, appid))
                    self.assertEqual("OK", d.xml(timeout=120).get("value"))
                    self.step(d, '<backup-prepare><appcomponents><appcomponent compuuid="/srv/data" '
                                 'staginglun="%s" preformatted="false"/></appcomponents></backup-prepare>' % lun,
                              "backup-prepare")
                    x = self.step(d, '<backup-freeze><appcomponents><appcomponent compuuid="/srv/data" '
                                     'fullbackup="true"/></appcomponents></backup-freeze>', "backup-freeze")
                    self.assertEqual("OK", x.get("value"), x.attrib)
                    d.close()
                finally:
                    watcher.join()
                    sh("hostsim", "ctl", "fault", "clear")
                self.assertEqual(1, len(seen["staging"]), seen)
                self.assertIn(SOURCE, seen["apps"])
                self.assertNotIn(seen["staging"][0], seen["apps"])
                self.assert_nothing_left_mounted()

    def test_a_file_system_unmounted_before_the_copy_fails_the_freeze_and_keeps_the_image(self):
        # Unmounted between prepare and freeze, the mount point is a bare folder of the root
        # file system: copying it would make an empty image and call it a backup.
        lun = "6D0C4E2000000000000000000000AA1F"
        sh("hostsim", "ctl", "lun", "add", lun, "--size", "128M", "--via", "fc:c20", "--paths", "c20t8d4",
           "--label", "none")
        sh("devfsadm")
        staging = os.path.join(os.environ.get("KDR_SIMHOST", "/run/hostsim"), "data", lun, "s0")
        self.backup("UA", "false", True, lun=lun)
        image = tree(staging, skip=(".keldora",))
        self.assertEqual(tree(SOURCE), image)
        try:
            x = self.backup("UB", "true", False, lun=lun, failing=True, before_freeze=drop_source)
            self.assertEqual(("backup-freeze", "failed"), (x.tag, x.get("value")), x.attrib)
            self.assertEqual("5563", x.get("errorcode"), x.attrib)
        finally:
            drop_source()
            sh("mount", "-F", "ufs", "/dev/dsk/c20t1d0s0", SOURCE)
        self.assertEqual(image, tree(staging, skip=(".keldora",)))
        self.assert_nothing_left_mounted()

    def dialogue_until_refused(self, job, lun, before_freeze):
        """The backup dialogue up to its first reply that is not OK: (step, reply), or
        (None, finish reply) when every step said OK."""
        d = Dialogue(self.agent, '<backup-start jobname="%s" level="volume" backuptype="full" appid="42">'
                                 '<application name="/srv/data" type="FileSystem"/></backup-start>' % job)
        try:
            x = d.xml(timeout=120)
            self.assertEqual(("backup-start", "OK"), (x.tag, x.get("value")), x.attrib)
            self.assertEqual(SOURCE_LUN, x.find("hostObject").get("name"))
            steps = [("backup-prepare", '<backup-prepare><appcomponents><appcomponent compuuid="/srv/data" '
                                        'staginglun="%s" preformatted="false"/></appcomponents></backup-prepare>'
                      % lun),
                     ("backup-freeze", '<backup-freeze><appcomponents><appcomponent compuuid="/srv/data" '
                                       'fullbackup="true"/></appcomponents></backup-freeze>'),
                     ("backup-unfreeze", "<backup-unfreeze/>"), ("backup-cleanup", "<backup-cleanup/>"),
                     ("backup-finish", "<backup-finish/>")]
            for name, command in steps:
                if name == "backup-freeze":
                    before_freeze()
                x = self.step(d, command, name)
                if x.get("value") != "OK":
                    return name, x
            return None, x
        finally:
            d.close()

    def test_a_production_lun_that_cannot_be_read_fails_the_backup(self):
        """The production LUN, named at the start, stops answering before the freeze: the
        volume set cannot say which LUN the copy is of, so the backup fails and the log says
        why. A disk that answers that it has no page 0x83 is described as such, and backed up."""
        lun = "6D0C4E2000000000000000000000AA1E"
        sh("hostsim", "ctl", "lun", "add", lun, "--size", "128M", "--via", "fc:c20", "--paths", "c20t8d5",
           "--label", "none")
        sh("devfsadm")
        marker = "INQUIRY_VPD_PAGE_83_NOT_SUPPORTED"
        cases = [
            # The path fails: no status, no sense.
            ("inquiry fails", ["--api", "inquiry", "--errno", "EIO"], "5399"),
            ("open fails", ["--api", "open", "--errno", "EIO"], "5391"),
            # The LUN id answers, its label read fails with an I/O error.
            ("label read fails", ["--api", "label", "--result", "-1"], "5399"),
            # ILLEGAL REQUEST, INVALID FIELD IN CDB: the target has no page 0x83.
            ("no page 0x83", ["--api", "inquiry", "--sense", "5/24/00"], None),
        ]
        for what, fault, cause in cases:
            with self.subTest(what=what):
                before = len(daemon_e2e.Agent.log())
                try:
                    step, x = self.dialogue_until_refused(
                        "PL", lun, lambda: sh("hostsim", "ctl", "fault", "add", *fault, "--lun", SOURCE_LUN))
                finally:
                    sh("hostsim", "ctl", "fault", "clear")
                text = ET.tostring(x, encoding="unicode")
                log = daemon_e2e.Agent.log()[before:]
                if cause is None:
                    self.assertIsNone(step, text)
                    live = x.findall(".//liveVolumeGroup/liveVolume/logicalVolume")
                    self.assertEqual(1, len(live), text)
                    self.assertEqual([marker], [h.get("uniqueId") for h in live[0].findall("hostObject")], text)
                    self.assertEqual("/dev/dsk/c20t1d0s0", live[0].get("volName"), text)
                else:
                    self.assertEqual(("backup-freeze", "failed", "5055"), (step, x.get("value"), x.get("errorcode")),
                                     text)
                    self.assertEqual("Keldora Connector failed to fetch the logical volume metadata for backup "
                                     "cataloging", x.get("message"))
                    self.assertIn("findLunExtents: Failed to read the LUN of /dev/dsk/c20t1d0s0, err " + cause, log)
                    self.assertNotIn(marker, text)
                self.assert_nothing_left_mounted()
        # Unreadable from the start: the backup is refused at once, with the device's code.
        sh("hostsim", "ctl", "fault", "add", "--api", "inquiry", "--lun", SOURCE_LUN)
        try:
            d = Dialogue(self.agent, '<backup-start jobname="PS" level="volume" backuptype="full" appid="42">'
                                     '<application name="/srv/data" type="FileSystem"/></backup-start>')
            x = d.xml(timeout=120)
            d.close()
        finally:
            sh("hostsim", "ctl", "fault", "clear")
        self.assertEqual(("backup-start", "5399"), (x.tag, x.get("errorcode")), x.attrib)
        self.assertNotEqual("OK", x.get("value"), x.attrib)
        self.assert_nothing_left_mounted()

    def test_job_folder_in_the_way_fails_the_freeze_until_it_is_cleared(self):
        # A file where the job's folder goes: the catalogue index asked for cannot be made.
        folder = "/kdr/tmpdata/JF"
        write(folder, "not a folder\n")
        before = len(daemon_e2e.Agent.log())
        try:
            x = self.backup("JF", "false", True, failing=True)
            self.assertEqual(("backup-freeze", "failed", "5301"), (x.tag, x.get("value"), x.get("errorcode")),
                             x.attrib)
            self.assertEqual("Keldora Connector: ZadozIrad failed with an internal error", x.get("message"))
            self.assert_nothing_left_mounted()
            log = daemon_e2e.Agent.log()[before:]
            self.assertIn("Failed to create the job folder %s: Not a directory" % folder, log)
            self.assertRegex(log, r"JF SmartVolumeSyncer: the catalogue index of volume set /srv/data cannot be "
                                  r"written in the job folder %s, not starting zadozirad" % folder)
            self.assertNotRegex(log, r"JF Launched process \(pid \d+\) with arguments \S+ \[1\]=zadozirad")
            # The file is the host's own: left as it was.
            with open(folder) as f:
                self.assertEqual("not a folder\n", f.read())
        finally:
            os.remove(folder)
        stats, sent, _ = self.backup("JF", "false", True)
        self.assertEqual(0 + 1000 + 300000 + 4096, stats["16"])
        self.assertIn("small", gzip.decompress(sent["index0.txt.gz"]).decode())
        self.assertEqual(tree(SOURCE), tree(self.staging_data(), skip=(".keldora",)))
        self.assert_nothing_left_mounted()

    def test_the_staging_overhead_option_sizes_the_asked_staging_lun(self):
        # The appliance maps a staging LUN of the desired size the reply asks for.
        size = self.slice_capacity()
        default = size + (size // 5) // 512 * 512
        cases = [("50", size + (size // 2) // 512 * 512), ("0", size), ("abc", size), ("-1", default),
                 ("-99999999999", default)]
        for value, desired in cases:
            with self.subTest(value=value):
                d = Dialogue(self.agent, '<backup-start jobname="OV" level="volume" backuptype="full" appid="42">'
                                         '<application name="/srv/data" type="FileSystem" '
                                         'options="stagingdiskoverheadallocationpercentage#%s"/>'
                                         '</backup-start>' % value)
                x = d.xml(timeout=120)
                d.close()
                self.assertEqual(("backup-start", "OK"), (x.tag, x.get("value")))
                comp = x.find("appcomponents")[0]
                self.assertEqual(size, int(comp.get("compsize")))
                self.assertEqual(desired, int(comp.get("compdesiredsize")))
        self.assert_nothing_left_mounted()

    def test_an_application_taken_is_backed_up_and_only_an_offline_one_skipped(self):
        # The mounted /srv/data asked as an NFS share is taken, as a local file system, and
        # copied with its item's options (the catalogue index); into a staging LUN of its own.
        lun = "6D0C4E2000000000000000000000AA0B"
        sh("hostsim", "ctl", "lun", "add", lun, "--size", "128M", "--via", "fc:c20", "--paths", "c20t9d3",
           "--label", "none")
        sh("devfsadm")
        stats, sent, finish = self.backup("TK", "false", True, lun=lun, app_type="NFS")
        self.assertEqual(0 + 1000 + 300000 + 4096, stats["16"])
        self.assertIn("small", gzip.decompress(sent["index0.txt.gz"]).decode())
        staging = os.path.join(os.environ.get("KDR_SIMHOST", "/run/hostsim"), "data", lun, "s0")
        self.assertEqual(tree(SOURCE), tree(staging, skip=(".keldora",)))
        self.assertEqual([("/srv/data", "NFS")], [(a.get("name"), a.get("type"))
                                                  for a in finish.findall("hostObjectMetadata/backupHost/applications/application")])
        self.assert_nothing_left_mounted()
        # With offline applications skipped, only the names that are not mounted are: /SRV/DATA
        # is another name than /srv/data.
        skip = ' policyoptions="skipofflineappsincongrp#yes"'
        for other in ("/SRV/DATA", "/srv/missing"):
            with self.subTest(other=other):
                d = Dialogue(self.agent, '<backup-start jobname="TK" level="volume" backuptype="full" appid="42"%s>'
                                         '<application name="/srv/data" type="FileSystem"/>'
                                         '<application name="%s" type="FileSystem"/></backup-start>' % (skip, other))
                x = d.xml(timeout=120)
                d.close()
                self.assertEqual(("backup-start", "OK"), (x.tag, x.get("value")), x.attrib)
                self.assertEqual([SOURCE], [c.get("compuuid") for c in x.find("appcomponents")])
                self.assertEqual("Skipped backing up offline applications:FileSystem application " + other,
                                 x.get("warningmessage"))
        self.assert_nothing_left_mounted()

    def test_a_staging_lun_named_in_lower_case_is_the_lun_the_host_shows(self):
        # The appliance's lower-case hex digits name the LUN the host reads in upper case.
        lun = "6D0C4E2000000000000000000000AA0E"
        sh("hostsim", "ctl", "lun", "add", lun, "--size", "128M", "--via", "fc:c20", "--paths", "c20t9d5",
           "--label", "none")
        sh("devfsadm")
        stats, _, _ = self.backup("LC", "false", True, lun=lun.lower())
        self.assertEqual(0 + 1000 + 300000 + 4096, stats["16"])
        staging = os.path.join(os.environ.get("KDR_SIMHOST", "/run/hostsim"), "data", lun, "s0")
        self.assertEqual(tree(SOURCE), tree(staging, skip=(".keldora",)))
        self.assert_nothing_left_mounted()

    def test_ufs_asked_on_a_zfs_pool_keeps_the_pool(self):
        with open(daemon_e2e.CONF) as f:
            conf = f.read()
        # Its own LUN, on a path that the suites importing make_source() leave free.
        sh("hostsim", "ctl", "lun", "add", POOL_LUN, "--size", "128M", "--via", "fc:c20", "--paths", "c20t9d0",
           "--label", "none")
        sh("devfsadm")
        before = len(commands())
        try:
            # A single staging LUN then becomes a ZFS pool.
            with open(daemon_e2e.CONF, "a") as f:
                f.write("preferLVMOnSingleDisk = true\n")
            stats, _, _ = self.backup("Z1", "false", True, lun=POOL_LUN, options="|stagingdiskfstype#ufs")
        finally:
            with open(daemon_e2e.CONF, "w") as f:
                f.write(conf)
        ran = commands()[before:]
        created = [a for a in ran if os.path.basename(a[0]) == "zpool" and len(a) > 1 and a[1] == "create"]
        self.assertTrue(created, ran)
        self.assertFalse([a for a in ran if os.path.basename(a[0]) == "newfs"], ran)
        self.assertRegex(daemon_e2e.Agent.log(), r"staging volume \S+ is the ZFS pool \S+, the file system ufs "
                                                 r"asked for is not made on it")
        self.assertEqual(0 + 1000 + 300000 + 4096, stats["16"])
        self.assert_nothing_left_mounted()

    def test_a_mapped_image_of_the_staging_pool_is_never_imported_by_the_next_backup(self):
        """A ZFS staging pool backed up once, and the image of that backup (a copy of the
        staging LUN, its pool's GUID and all, newer) mapped on the host: the next backup
        brings the pool up from its own staging LUN and leaves the image as it was, its
        pool label and its files."""
        with open(daemon_e2e.CONF) as f:
            conf = f.read()
        staging_lun, image_lun = "6D0C4E2000000000000000000000AA06", "6D0C4E2000000000000000000000AA07"
        sh("hostsim", "ctl", "lun", "add", staging_lun, "--size", "128M", "--via", "fc:c20", "--paths", "c20t9d1",
           "--label", "none")
        sh("devfsadm")

        def label(dev):
            return subprocess.run(["zdb", "-l", dev], stdout=subprocess.PIPE).stdout.decode()

        try:
            with open(daemon_e2e.CONF, "a") as f:
                f.write("preferLVMOnSingleDisk = true\n")
            self.backup("Z1", "false", True, lun=staging_lun)
            pool = re.search(r"^\s+name: '([^']+)'", label("/dev/rdsk/c20t9d1s0"), re.M).group(1)
            # Between the backups the pool leaves the host with its LUN; the image comes.
            imported = subprocess.run(["zpool", "list", "-H", "-o", "name"], stdout=subprocess.PIPE).stdout.decode()
            if pool in imported.split():
                self.run_quietly("zfs", "umount", "-f", pool)
                sh("zpool", "export", pool)
            sh("hostsim", "ctl", "lun", "clone", staging_lun, image_lun, "--paths", "c20t9d6")
            sh("devfsadm")
            image = os.path.join(os.environ.get("KDR_SIMHOST", "/run/hostsim"), "data", image_lun)
            files, pool_label = tree(image), label("/dev/rdsk/c20t9d6s0")
            self.assertIn(pool, pool_label)
            start = len(commands())
            with open(SOURCE + "/after-the-image", "w") as f:
                f.write("new since the image")
            try:
                self.backup("Z2", "true", False, lun=staging_lun)
            finally:
                os.unlink(SOURCE + "/after-the-image")
            ran = commands()[start:]
            self.assertTrue([a for a in ran if os.path.basename(a[0]) == "zpool" and a[1:2] == ["import"]], ran)
            self.assertEqual(pool_label, label("/dev/rdsk/c20t9d6s0"), "the image's pool was imported")
            self.assertEqual(files, tree(image), "the backup wrote into the image")
            self.assertNotEqual(label("/dev/rdsk/c20t9d1s0"), pool_label, "the staging pool did not come up")
        finally:
            with open(daemon_e2e.CONF, "w") as f:
                f.write(conf)
        self.assert_nothing_left_mounted()

    def test_a_staging_lun_in_a_pool_of_the_host_fails_the_prepare_and_the_pool_stays(self):
        """The staging LUN is a member of a pool the host has imported: the prepare fails,
        and the clean-up of a job that keeps its LUNs mapped exports nothing of the host's."""
        lun = "6D0C4E2000000000000000000000AA0C"
        sh("hostsim", "ctl", "lun", "add", lun, "--size", "128M", "--via", "fc:c20", "--paths", "c20t9d9",
           "--label", "efi")
        sh("devfsadm")
        sh("zpool", "create", "hostpool", "c20t9d9")
        try:
            before = len(commands())
            d = Dialogue(self.agent, '<backup-start jobname="P1" level="volume" backuptype="full" appid="42" '
                                     'nounmap="yes"><application name="/srv/data" type="FileSystem" '
                                     'options="enablecatalog#true"/></backup-start>')
            self.assertEqual("OK", d.xml(timeout=120).get("value"))
            x = self.step(d, '<backup-prepare><appcomponents><appcomponent compuuid="/srv/data" staginglun="%s" '
                             'preformatted="true"/></appcomponents></backup-prepare>' % lun, "backup-prepare")
            self.assertNotEqual("OK", x.get("value"), x.attrib)
            self.assertTrue(x.get("errorcode"), x.attrib)
            d.close()
            # The clean-up runs once the job has ended.
            deadline = time.monotonic() + 60
            while "CleanupMappedVolumes" not in daemon_e2e.Agent.log() and time.monotonic() < deadline:
                time.sleep(0.2)
            time.sleep(1)
            ran = commands()[before:]
            self.assertFalse([a for a in ran if os.path.basename(a[0]) == "zpool" and a[1:2] == ["export"]], ran)
            pools = subprocess.run(["zpool", "list", "-H", "-o", "name,health"], stdout=subprocess.PIPE).stdout
            self.assertIn("hostpool\tONLINE", pools.decode())
        finally:
            self.run_quietly("zpool", "export", "hostpool")
        self.assert_nothing_left_mounted()

    def test_a_staging_lun_the_host_uses_is_never_written(self):
        """The appliance names as a staging LUN one that the host in fact uses, each way the
        platform's own in-use check knows: the prepare fails (5049 for an unformatted LUN,
        which would be relabelled; a preformatted one that the job asks to be made ZFS fails
        its file system), nothing relabels or formats the disk, and the host's use of it is
        still there after the job."""
        vfstab = "/etc/vfstab"
        with open(vfstab) if os.path.exists(vfstab) else open(os.devnull) as f:
            kept_vfstab = f.read()

        def vfstab_line(disk):
            sh("newfs", "/dev/rdsk/%ss0" % disk)
            with open(vfstab, "a") as f:
                f.write("/dev/dsk/%ss0\t/dev/rdsk/%ss0\t/srv/other\tufs\t2\tyes\t-\n" % (disk, disk))

        def restore_vfstab(disk):
            with open(vfstab, "w") as f:
                f.write(kept_vfstab)

        def imported(disk):
            return subprocess.run(["zpool", "list", "-H", "-o", "name"], stdout=subprocess.PIPE).stdout.decode()

        def label(disk):
            return subprocess.run(["zdb", "-l", "/dev/rdsk/%ss0" % disk], stdout=subprocess.PIPE).stdout.decode()

        def swaps(disk):
            return subprocess.run(["swap", "-l"], stdout=subprocess.PIPE).stdout.decode()

        def dump(disk):
            return subprocess.run(["dumpadm"], stdout=subprocess.PIPE).stdout.decode()

        def replicas(disk):
            return subprocess.run(["metadb"], stdout=subprocess.PIPE).stdout.decode()

        def metadevices(disk):
            return subprocess.run(["metastat", "-p"], stdout=subprocess.PIPE).stdout.decode()

        def in_vfstab(disk):
            with open(vfstab) as f:
                return f.read()

        def undump(disk):
            sh("swap", "-a", "/dev/dsk/%ss0" % disk)
            sh("dumpadm", "-d", "swap")
            sh("swap", "-d", "/dev/dsk/%ss0" % disk)

        # (what, LUN label, set-up, the host's view of the use and the text it shows of the
        # disk {d} or of its pool's name, undo)
        cases = [
            ("member of a pool the host has imported", "none",
             lambda d: sh("zpool", "create", "hostpool%s" % d[-3:], d), imported, "hostpool{n}\n",
             lambda d: sh("zpool", "export", "hostpool%s" % d[-3:])),
            ("member of a pool exported from the host", "none",
             lambda d: (sh("zpool", "create", "gonepool%s" % d[-3:], d), sh("zpool", "export", "gonepool%s" % d[-3:])),
             label, "name: 'gonepool{n}'", None),
            ("swap area", "efi", lambda d: sh("swap", "-a", "/dev/dsk/%ss0" % d), swaps, "{d}s0 ",
             lambda d: sh("swap", "-d", "/dev/dsk/%ss0" % d)),
            ("dedicated dump device", "efi", lambda d: sh("dumpadm", "-d", "/dev/dsk/%ss0" % d), dump,
             "{d}s0 (dedicated)", undump),
            ("state database replica", "vtoc", lambda d: sh("metadb", "-a", "-f", "%ss0" % d), replicas, "{d}s0",
             lambda d: sh("metadb", "-d", "-f", "%ss0" % d)),
            ("metadevice component", "vtoc", lambda d: sh("hostsim", "ctl", "svm", "add", "d61 1 1 %ss0" % d),
             metadevices, "{d}s0", lambda d: sh("metaclear", "d61")),
            ("file system listed in vfstab", "efi", vfstab_line, in_vfstab, "{d}s0\t", restore_vfstab),
        ]
        # A preformatted LUN goes to the pool provider first, whose own rules judge the pools
        # found on it; the other uses reach the file system the job asks for.
        runs = [(n, c, preformatted) for preformatted in ("false", "true") for n, c in enumerate(cases)
                if preformatted == "false" or "pool" not in c[0]]
        for n, (what, lab, setup, view, shows, undo), preformatted in runs:
            with self.subTest(use=what, preformatted=preformatted):
                if preformatted == "true":
                    n += len(cases)
                lun, disk = "6D0C4E2000000000000000000000AB%02d" % n, "c20t11d%d" % n
                sh("hostsim", "ctl", "lun", "add", lun, "--size", "128M", "--via", "fc:c20", "--paths", disk,
                   "--label", lab)
                sh("devfsadm")
                setup(disk)
                try:
                    seen = view(disk)
                    self.assertIn(shows.format(d=disk, n=disk[-3:]), seen)
                    table = subprocess.run(["prtvtoc", "/dev/rdsk/%ss2" % disk], stdout=subprocess.PIPE).stdout
                    before, log_before = len(commands()), len(daemon_e2e.Agent.log())
                    d = Dialogue(self.agent, '<backup-start jobname="U%d" level="volume" backuptype="full" '
                                             'appid="42"><application name="/srv/data" type="FileSystem" '
                                             'options="enablecatalog#true%s"/></backup-start>'
                                 % (n, "|stagingdiskfstype#zfs" if preformatted == "true" else ""))
                    self.assertEqual("OK", d.xml(timeout=120).get("value"))
                    x = self.step(d, '<backup-prepare><appcomponents><appcomponent compuuid="/srv/data" '
                                     'staginglun="%s" preformatted="%s"/></appcomponents></backup-prepare>'
                                  % (lun, preformatted), "backup-prepare")
                    d.close()
                    self.assertEqual("failed", x.get("value"), x.attrib)
                    self.assertEqual("5049" if preformatted == "false" else "5047", x.get("errorcode"), x.attrib)
                    ran = [a for a in commands()[before:] if any(disk in w for w in a)]
                    written = [a for a in ran if os.path.basename(a[0]) in ("format", "newfs") or
                               (os.path.basename(a[0]) == "zpool" and a[1:2] in (["create"], ["add"], ["import"]))]
                    self.assertEqual([], written)
                    # The job's clean-up of its LUNs runs once it has ended; it leaves the host's alone.
                    deadline = time.monotonic() + 60
                    while ("CleanupMappedVolumes" not in daemon_e2e.Agent.log()[log_before:] and
                           time.monotonic() < deadline):
                        time.sleep(0.2)
                    time.sleep(1)
                    self.assert_nothing_left_mounted()
                    self.assertEqual(seen, view(disk), "the host's use of the disk changed")
                    self.assertEqual(table, subprocess.run(["prtvtoc", "/dev/rdsk/%ss2" % disk],
                                                           stdout=subprocess.PIPE).stdout)
                finally:
                    if undo:
                        undo(disk)

    def test_two_images_of_one_zfs_pool_each_mount_shows_its_own_data(self):
        """Two backups of a ZFS staging pool and an image of each (copies of the staging LUN,
        one GUID): both mapped, the mount of each image shows the data of its own backup."""
        from restore_e2e import prepare, restore_init
        with open(daemon_e2e.CONF) as f:
            conf = f.read()
        staging_lun = "6D0C4E2000000000000000000000AA08"
        images = {"one": ("6D0C4E2000000000000000000000AA09", "c20t9d7"),
                  "two": ("6D0C4E2000000000000000000000AA0A", "c20t9d8")}
        sh("hostsim", "ctl", "lun", "add", staging_lun, "--size", "128M", "--via", "fc:c20", "--paths", "c20t9d2",
           "--label", "none")
        sh("devfsadm")
        metadata = {}
        try:
            with open(daemon_e2e.CONF, "a") as f:
                f.write("preferLVMOnSingleDisk = true\n")
            for n, which in enumerate(("one", "two")):
                with open(SOURCE + "/which", "w") as f:
                    f.write(which)
                _, _, finish = self.backup("ZI%d" % n, "true" if n else "false", not n, lun=staging_lun)
                meta = finish.find("hostObjectMetadata")
                staged = meta.find(".//stagingVolume/logicalVolume").find("hostObject").get("uniqueId")
                metadata[which] = (ET.tostring(meta, encoding="unicode"), staged)
                lun, path = images[which]
                sh("hostsim", "ctl", "lun", "clone", staging_lun, lun, "--paths", path)
                sh("devfsadm")
        finally:
            os.unlink(SOURCE + "/which")
            with open(daemon_e2e.CONF, "w") as f:
                f.write(conf)

        def dialogue(op, which, children, last):
            meta, staged = metadata[which]
            d = Dialogue(self.agent, restore_init('opname="%s" backupname="IZ%s"' % (op, which), meta + children)
                         .replace('jobname="R1"', 'jobname="%sZ%s"' % (op, which)))
            try:
                for command in (prepare(staged, images[which][0]), last, None):
                    x = d.xml(timeout=120)
                    self.assertIsNotNone(x, command)
                    self.assertEqual("OK", x.get("value"), x.attrib)
                    if command is None:
                        return x
                    d.send(command)
            finally:
                d.close()

        mounted = {}
        for which in ("one", "two"):
            x = dialogue("mount", which, "", "<restore-mount/>")
            vols = x.findall("applications/app/vol")
            self.assertEqual(1, len(vols), ET.tostring(x))
            mounted[which] = (vols[0].get("mountedmountpoint"), ET.tostring(x.find("applications"), encoding="unicode"))
        for which, (mp, _) in mounted.items():
            with open(os.path.join(mp, "which")) as f:
                self.assertEqual(which, f.read(), "the mount of image %s shows another image's data" % which)
        for which, (_, kept) in mounted.items():
            dialogue("unmount", which, kept, "<restore-unmount/>")
        for mp, _ in mounted.values():
            self.assertNotIn(mp, read_mnttab())
            self.assertFalse(os.path.exists(mp))
        # The imported copies' own mount point (the staging one their pool property names)
        # is left empty; it is not this test's to judge.
        self.assertNotIn(STAGING_MP, read_mnttab())
        if os.path.isdir(STAGING_MP) and not os.listdir(STAGING_MP):
            os.rmdir(STAGING_MP)
        self.assert_nothing_left_mounted()

if __name__ == "__main__":
    sys.exit(daemon_e2e.main(__name__))
