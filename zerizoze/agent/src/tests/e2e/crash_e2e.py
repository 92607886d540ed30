#!/usr/bin/env python3
"""The agent killed at a moment of a job, restarted, and the job run again: the rerun
works, the image equals the source, nothing is left mounted or held that no job owns.
The moments are the job's own log lines.

  crash_e2e.py --binary path/to/zerizoze [TestClass] [unittest options]   (inside in-simhost.sh)
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import unittest
import xml.etree.ElementTree as ET
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import daemon_e2e  # noqa: E402
from daemon_e2e import Agent, appliance_client  # noqa: E402
from maintenance_e2e import Dialogue, agent_hmac, body_of  # noqa: E402
from fsbackup_e2e import SOURCE, SOURCE_LUN, STAGING_LUN, BackupRun, make_source, sh, tree  # noqa: E402
from restore_e2e import IMAGE_LUN, cloned_image, prepare, restore_init  # noqa: E402
import oracle_backup_e2e  # noqa: E402
import oracle_logbackup_e2e  # noqa: E402

TMPDATA = "/kdr/tmpdata"
CONF = ["ChallengeClient = true", "SharedSecret = the-pairing-secret"]


def mounts():
    """(device, mount point) of every mnttab line."""
    with open("/etc/mnttab") as f:
        return [tuple(line.split("\t")[:2]) for line in f if line.strip()]


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False  # reaped, also between the open and the read


def engine_pids(log):
    return [int(p) for p in re.findall(r"Launched process \(pid (\d+)\) with arguments \[0\]=.*? \[1\]=zadozirad ", log)]


def grow(root):
    """Enough data that the copy takes a while: many small files and a big one."""
    os.makedirs(root + "/many", exist_ok=True)
    for i in range(400):
        with open("%s/many/f%04d" % (root, i), "wb") as f:
            f.write(bytes([i % 251]) * (8192 + i))
    with open(root + "/large", "wb") as f:
        for i in range(24):
            f.write(bytes([i]) * (1 << 20))


class Killer(threading.Thread):
    """Sends `sig` to the agent once `line` shows in its log after `offset`; `before` and
    `after` run around the signal with the log text since `offset`."""

    def __init__(self, agent, line, sig, offset, before=None, after=None, when=None):
        super().__init__(daemon=True)
        self.agent, self.line, self.sig, self.offset = agent, line, sig, offset
        self.before, self.after = before, after
        self.when = when or (lambda text: self.line in text)
        self.fired = threading.Event()
        self.stop = False

    def run(self):
        while not self.stop:
            text = Agent.log()[self.offset:] if self.line is not None else ""
            if self.when(text):
                if self.before:
                    self.before(text)
                self.agent.proc.send_signal(self.sig)
                if self.after:
                    self.agent.proc.wait(60)
                    self.after(text)
                self.fired.set()
                return
            time.sleep(0.005 if self.line is not None else 0.0005)


def partials(folder, whole):
    """Regular files of `folder` that are not yet `whole` bytes long."""
    try:
        entries = list(os.scandir(folder))
    except FileNotFoundError:
        return []
    out = []
    for e in entries:
        try:
            if e.is_file(follow_symlinks=False) and e.stat(follow_symlinks=False).st_size < whole:
                out.append(e.name)
        except FileNotFoundError:
            pass
    return out


def tool_pids(suffix):
    """Processes whose program name ends with `suffix`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv0 = f.read().split(b"\0")[0].decode(errors="replace")
        except OSError:
            continue
        if argv0.endswith(suffix) and alive(int(pid)):
            found.append(int(pid))
    return found


class Crashes:
    """Signalling the test case's `agent` at a log line, and its restart over the same
    folders."""

    def restart(self):
        port = self.agent.port
        self.stopped_with = self.agent.proc.wait(60)
        if self.stopped_with not in (0, -signal.SIGKILL):
            # Why, for the test's output: a sanitizer's report or the agent's last words.
            err = self.agent.proc.stderr.read().decode(errors="replace")
            sys.stderr.write("agent ended with status %d\n--- its standard error (end):\n%s\n--- its log (end):\n%s\n%s"
                             % (self.stopped_with, err[-8000:], "\n".join(Agent.log().splitlines()[-40:]),
                                daemon_e2e.sanitizer_reports()))
        self.agent.proc.stdout.close()
        self.agent.proc.stderr.close()
        type(self).agent = Agent(port=port, fresh=False).start()

    def interrupted(self, line, sig, commands, before=None, after=None, when=None):
        """Runs the dialogue of `commands` while a killer waits for `line` (or for `when`
        to hold); the replies read before the agent went away."""
        killer = Killer(self.agent, line, sig, len(Agent.log()), before, after, when)
        killer.start()
        replies = []
        d = Dialogue(self.agent, commands[0])
        try:
            for command in commands[1:] + [None]:
                x = d.xml(timeout=120)
                if x is None:
                    break
                replies.append(x)
                if killer.fired.is_set() or command is None:
                    break
                d.send(command)
            # The last command's reply may still come before the signal.
            killer.join(60)
            while not killer.fired.is_set() and d.recv(timeout=60) is not None:
                pass
        finally:
            killer.stop = True
            d.close()
        self.assertTrue(killer.fired.is_set(), "no log line %r" % line if line is not None else "never held")
        return replies

    def ordinary_restart(self):
        self.agent.proc.send_signal(signal.SIGTERM)
        self.restart()
        self.assertEqual(0, self.stopped_with)

    def assertNothingLeft(self, pids):
        """With no job running: nothing mounted under the mount root, none of `pids` (copy
        engines) running, no run recorded, the journals whole."""
        own = [m for m in mounts() if m[1].startswith("/kdr/mnt/")]
        self.assertEqual([], own, "mounted under /kdr/mnt with no job running")
        self.assertEqual([], [p for p in pids if alive(p)], "copy engines still running")
        for kind in ("copyruns", "rmanruns", "mountruns"):
            runs = os.path.join(TMPDATA, kind)
            # A job's record goes as the job ends, just after its last reply.
            deadline = time.monotonic() + 20
            while os.path.isdir(runs) and os.listdir(runs) and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertEqual([], os.listdir(runs) if os.path.isdir(runs) else [], kind + " still recorded")
        names = os.listdir(TMPDATA)
        # An image's requests are kept only with the reply of its mount.
        self.assertEqual([], [n for n in names if re.search(r"_restore-(init|prepare)$", n) and
                              re.sub(r"_restore-(init|prepare)$", "_restore-mount_response", n) not in names])
        left = []
        for top in ("/opt/kdr", "/kdr"):
            for folder, dirs, files in os.walk(top):
                dirs[:] = [d for d in dirs if not os.path.ismount(os.path.join(folder, d))]
                left += [os.path.join(folder, f) for f in files if f.startswith((".receiving-", ".kdr-partial-"))]
        self.assertEqual([], left, "partial files left")
        # A kept mount has its whole dialogue; a LUN is journalled once.
        self.assertEqual([], [n for n in names if n.endswith("_restore-mount") and n + "_response" not in names])
        with open(os.path.join(TMPDATA, "lunid.list")) as f:
            lines = [line for line in f.read().splitlines() if line.strip()]
        self.assertEqual(len(lines), len(set(lines)), lines)


class CrashRun(Crashes, BackupRun):
    """The file-system source, its staging LUN and an agent."""

    @classmethod
    def setUpClass(cls):
        os.environ["KDR_TEST_TIMESCALE"] = "0.02"
        make_source()
        grow(SOURCE)
        cls.agent = Agent(CONF).start()


def fs_commands(job, preformatted="false", fullbackup=True):
    return [
        '<backup-start jobname="%s" level="volume" backuptype="full" appid="42">'
        '<application name="/srv/data" type="FileSystem" options="enablecatalog#true"/></backup-start>' % job,
        '<backup-prepare><appcomponents><appcomponent compuuid="/srv/data" staginglun="%s" '
        'preformatted="%s"/></appcomponents></backup-prepare>' % (STAGING_LUN, preformatted),
        '<backup-freeze><appcomponents><appcomponent compuuid="/srv/data"%s/></appcomponents></backup-freeze>'
        % (' fullbackup="true"' if fullbackup else ""),
        "<backup-unfreeze/>", "<backup-cleanup/>", "<backup-finish/>"]


def last_engine(text):
    pids = engine_pids(text)
    return pids[-1] if pids else None


def stop_engine(text):
    os.kill(last_engine(text), signal.SIGSTOP)


def resume_engine(text):
    os.kill(last_engine(text), signal.SIGCONT)


# Moments of a file-system backup: the log line the agent is signalled at, whether a
# SIGTERM there fails the command in progress (its work is still to do), and what the copy
# engine does meanwhile (held while the agent dies, then let go or left hanging).
FS_MOMENTS = [
    ("prepare", "BackupStagingVolume::prepareVolume staging volume", True, None, None),
    ("freeze", "QuiesceForZjmSnapshot: Freezing applications", True, None, None),
    ("copy", " I/O threads", True, stop_engine, resume_engine),
    ("copy, engine hangs", " I/O threads", None, stop_engine, None),
    ("unfreeze", "PostCommitZjmSnapshot: Unfreezing application", False, None, None),
    ("final reply", "GatherAppMetadata: Sending XML response", False, None, None),
]


class FileSystemBackup(CrashRun):
    def crash_and_rerun(self, line, sig, before=None, after=None):
        """The job signalled at `line`, the agent restarted, the job again and another one
        on the same LUN; the replies before the signal and the log since."""
        offset = len(Agent.log())
        replies = self.interrupted(line, sig, fs_commands("C1"), before, after)
        self.restart()
        if sig == signal.SIGTERM:
            self.assertEqual(0, self.stopped_with, "a SIGTERM ends the agent cleanly")
        self.backup("C1", "false", True)
        self.assertEqual(tree(SOURCE), tree(self.staging_data(), skip=(".keldora",)))
        with open(SOURCE + "/many/f0001", "ab") as f:
            f.write(b"changed")
        self.backup("C2", "true", False)
        self.assertEqual(tree(SOURCE), tree(self.staging_data(), skip=(".keldora",)))
        log = Agent.log()[offset:]
        self.assertNothingLeft(engine_pids(log))
        return replies, log


class FileSystemKillTest(FileSystemBackup, unittest.TestCase):
    def test_killed_at_each_moment(self):
        for moment, line, _, before, after in FS_MOMENTS:
            with self.subTest(moment=moment):
                _, log = self.crash_and_rerun(line, signal.SIGKILL, before, after)
                if before and not after:
                    # The hung engine of the killed agent was stopped by the next one.
                    self.assertIn("Stopping copy engine process %d" % engine_pids(log)[0], log)

    def test_a_mount_of_the_staging_lun_the_agent_did_not_make_stays(self):
        self.backup("U1", "false", True)
        os.makedirs("/srv/elsewhere", exist_ok=True)
        subprocess.run(["mount", "-F", "ufs", "/dev/dsk/c20t2d0s0", "/srv/elsewhere"], check=True)
        try:
            d = Dialogue(self.agent, fs_commands("U2", "true", False)[0])
            failed = None
            for command in fs_commands("U2", "true", False)[1:]:
                x = d.xml(timeout=120)
                if x is None or x.get("value") != "OK":
                    failed = x
                    break
                d.send(command)
            d.close()
            self.assertIsNotNone(failed, "a backup onto a LUN mounted elsewhere went through")
            self.assertIn(("/dev/dsk/c20t2d0s0", "/srv/elsewhere"), mounts())
        finally:
            subprocess.run(["umount", "/srv/elsewhere"])


class FileSystemTermTest(FileSystemBackup, unittest.TestCase):
    def test_terminated_at_each_moment(self):
        for moment, line, fails, _, _ in FS_MOMENTS:
            if fails is None:
                continue
            with self.subTest(moment=moment):
                replies, _ = self.crash_and_rerun(line, signal.SIGTERM)
                self.assertTrue(replies, "no reply")
                if fails:
                    self.assertNotEqual("OK", replies[-1].get("value"), [r.attrib for r in replies])


# A mount point of the user's, outside the agent's mount root.
USER_MOUNT_POINT = ('restore-options="&lt;restore-options&gt;&lt;restore-option name=&quot;mountpointperimage&quot; '
                    'value=&quot;/srv/usermp/img&quot;/&gt;&lt;/restore-options&gt;"')

# Moments of an image mount.
MOUNT_MOMENTS = [
    ("before the mount", "PrepareVolumeSets: Received ZJMEngine response : <restore-mount/>"),
    ("first volume mounted", "mountFS: Successfully mounted disk"),
    ("before the reply", "Sending final restore XML response"),
]


class RestoreMountCrashTest(CrashRun, unittest.TestCase):
    """Mounts of a clone of a backup's staging LUN, interrupted, then the image unmounted
    and mounted again."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.metadata = None

    def image(self):
        if self.metadata is None:
            type(self).metadata, type(self).backed_up = cloned_image(self, "B0")
            type(self).source = tree(SOURCE)
        return self.metadata

    def mount_commands(self, job, children="", image="IMG1", attrs=""):
        init = restore_init('opname="mount" backupname="%s" %s' % (image, attrs), self.image() + children)
        return [init.replace('jobname="R1"', 'jobname="%s"' % job), prepare(self.backed_up, IMAGE_LUN),
                "<restore-mount/>"]

    def unmount(self, job, children="", attrs=""):
        """The image's unmount; its final reply."""
        commands = self.mount_commands(job, children, attrs=attrs)
        commands[0] = commands[0].replace('opname="mount"', 'opname="unmount"')
        commands[2] = "<restore-unmount/>"
        return self.dialogue(commands)[-1]

    def dialogue(self, commands):
        d = Dialogue(self.agent, commands[0])
        replies = []
        try:
            for command in commands[1:] + [None]:
                x = d.xml(timeout=120)
                self.assertIsNotNone(x, command)
                replies.append(x)
                if command is None:
                    break
                d.send(command)
        finally:
            d.close()
        return replies

    def test_killed_at_each_moment(self):
        for moment, line in MOUNT_MOMENTS:
            for first in ("unmount", "mount"):
                with self.subTest(moment=moment, then=first):
                    self.crash_and_remount(line, signal.SIGKILL, first == "unmount")

    def test_terminated_at_each_moment(self):
        for moment, line in MOUNT_MOMENTS:
            with self.subTest(moment=moment):
                self.crash_and_remount(line, signal.SIGTERM, False)

    def test_a_mount_record_eight_days_old_is_undone_at_start(self):
        """A mount killed with its image mounted, and its record left for 8 days: the daily
        clean-up of old folders leaves the record, and the start undoes the mount and
        removes the mount point it made."""
        self.image()
        self.interrupted("mountFS: Successfully mounted disk", signal.SIGKILL, self.mount_commands("M8"))
        self.agent.proc.wait(60)
        image = [m[1] for m in mounts() if m[0].startswith("/dev/dsk/c20t4d0")]
        self.assertEqual(1, len(image), mounts())
        runs = os.path.join(TMPDATA, "mountruns")
        self.assertNotEqual([], os.listdir(runs))
        old = time.time() - 8 * 86400
        for name in os.listdir(runs):
            os.utime(os.path.join(runs, name), (old, old))
        os.utime(runs, (old, old))
        self.restart()
        self.assertEqual([], [m for m in mounts() if m[0].startswith("/dev/dsk/c20t4d0")], "the image stays mounted")
        self.assertFalse(os.path.exists(image[0]), "the mount point the job made is left")
        self.assertTrue(os.path.isdir(runs), "the record folder was cleaned away")
        self.assertNothingLeft([])
        x = self.dialogue(self.mount_commands("M9"))[-1]
        self.assertEqual(("restore-mount", "OK"), (x.tag, x.get("value")), x.attrib)
        x = self.unmount("U9", ET.tostring(x.find("applications"), encoding="unicode"))
        self.assertEqual(("restore-unmount", "OK"), (x.tag, x.get("value")), x.attrib)
        self.assertNothingLeft([])

    def test_user_mount_point_outside_the_mount_root(self):
        for sig in (signal.SIGKILL, signal.SIGTERM):
            with self.subTest(sig=sig.name):
                self.crash_and_remount("Sending final restore XML response", sig, False, USER_MOUNT_POINT)
                self.assertFalse(os.path.exists("/srv/usermp"), "a folder a mount made is left")

    def killed_at_the_unmount_reply(self, commands):
        """The dialogue of an in-band restore up to the appliance's receipt of the unmount's
        OK reply, and the agent killed at once: the appliance now writes the volumes."""
        d = Dialogue(self.agent, commands[0])
        try:
            for command in commands[1:]:
                x = d.xml(timeout=120)
                self.assertIsNotNone(x, command)
                if x.tag == "restore-unmount":
                    self.agent.proc.send_signal(signal.SIGKILL)
                    self.assertEqual("OK", x.get("value"), x.attrib)
                    return
                d.send(command)
            self.fail("no reply to the unmount")
        finally:
            d.close()

    def test_in_band_restore_killed_with_production_unmounted(self):
        """An in-band restore killed on its way: before the appliance may have the reply that
        production is unmounted, the next start mounts the production file system again;
        once it may have it (the appliance writes the volumes), it stays unmounted, nothing
        is left recorded, and the restore run again brings it back."""
        metadata = self.image().replace('datamovementmode="outofband"', 'datamovementmode="inband"')
        restore = [restore_init('opname="restore"', metadata).replace('jobname="R1"', 'jobname="IB"'),
                   prepare(SOURCE_LUN, SOURCE_LUN),
                   '<restore-unmount preservemountpoints="true"/>', '<restore-mount restoreoptions="x"/>']
        production = ("/dev/dsk/c20t1d0s0", SOURCE)
        for moment, line, mounted_again in (
                ("unmount reply being sent", "UnmountLiveVolumes: Sending XML response", False),
                ("unmount reply at the appliance", None, False),
                ("mounted again", "RemountLiveVolumes: remounting live volumes after restore", True)):
            with self.subTest(moment=moment):
                offset = len(Agent.log())
                if line is None:
                    self.killed_at_the_unmount_reply(restore)
                else:
                    self.interrupted(line, signal.SIGKILL, restore)
                self.restart()
                if mounted_again:
                    self.assertIn(production, mounts())
                    self.assertEqual(self.source, tree(SOURCE))
                    self.assertNothingLeft([])
                else:
                    self.assertNotIn(production, mounts())
                    self.assertEqual([], [m for m in mounts() if m[0].startswith("/dev/dsk/c20t1d0")])
                    deadline = time.monotonic() + 60
                    while "was handed to the appliance" not in Agent.log()[offset:]:
                        self.assertLess(time.monotonic(), deadline, Agent.log()[offset:][-3000:])
                        time.sleep(0.1)
                    # What stays recorded is the volume the appliance has, for the restore
                    # run again; what the job did besides is undone.
                    runs = os.path.join(TMPDATA, "mountruns")
                    records = os.listdir(runs)
                    self.assertEqual(1, len(records), records)
                    with open(os.path.join(runs, records[0])) as f:
                        steps = [line.split("\t")[0] for line in f.read().splitlines()[2:]]
                    self.assertEqual(["live", "handover"], steps)
                    self.assertEqual([], [m for m in mounts() if m[1].startswith("/kdr/mnt/")])
                x = self.dialogue(restore)[-1]
                self.assertEqual(("restore-mount", "OK"), (x.tag, x.get("value")), x.attrib)
                self.assertIn(production, mounts())
                self.assertEqual(self.source, tree(SOURCE))
                self.assertNothingLeft([])

    def test_restore_mount_killed_with_production_unmounted(self):
        """A mount onto production volumes killed once it has unmounted them: the next
        start mounts the production file system again."""
        commands = self.mount_commands("RM", attrs='migrateType="restore"')
        self.interrupted("RestoreLiveVolumes: restoring live volumes", signal.SIGKILL, commands)
        self.restart()
        self.assertIn(("/dev/dsk/c20t1d0s0", SOURCE), mounts())
        self.assertEqual(self.source, tree(SOURCE))
        self.assertEqual([], [m for m in mounts() if m[0].startswith("/dev/dsk/c20t4d0")])
        self.assertNothingLeft([])

    def test_folders_of_a_user_mount_point_go_with_an_unmount_after_a_restart(self):
        """The folders an OK mount made for the user's mount point are still the agent's to
        remove after a restart; a folder that was there before stays."""
        os.makedirs("/srv/before", exist_ok=True)
        attrs = USER_MOUNT_POINT.replace("/srv/usermp/img", "/srv/before/made/img")
        x = self.dialogue(self.mount_commands("M4", attrs=attrs))[-1]
        self.assertEqual(("restore-mount", "OK"), (x.tag, x.get("value")), x.attrib)
        self.assertTrue(os.path.ismount("/srv/before/made/img"))
        kept = ET.tostring(x.find("applications"), encoding="unicode")
        self.ordinary_restart()
        x = self.unmount("U4", kept, attrs)
        self.assertEqual(("restore-unmount", "OK"), (x.tag, x.get("value")), x.attrib)
        self.assertEqual([], [m for m in mounts() if m[0].startswith("/dev/dsk/c20t4d0")])
        self.assertFalse(os.path.exists("/srv/before/made"), "a folder the mount made is left")
        self.assertTrue(os.path.isdir("/srv/before"))
        os.rmdir("/srv/before")
        self.assertNothingLeft([])

    def test_a_folder_that_was_there_stays_after_a_kill(self):
        """A mount onto the user's own empty folder, the agent killed and started again: the
        unmount leaves that folder (and the user's file beside it), and still removes every
        folder a mount made; with the mount's map and without it (its reply was lost)."""
        for name, mp, made in (("found", "/srv/users/mine", None),
                               ("made", "/srv/users/fresh/img", "/srv/users/fresh")):
            for with_map in (True, False):
                with self.subTest(folder=name, with_map=with_map):
                    shutil.rmtree("/srv/users", ignore_errors=True)
                    os.makedirs("/srv/users/mine")
                    with open("/srv/users/notes", "w") as f:
                        f.write("the user's")
                    attrs = USER_MOUNT_POINT.replace("/srv/usermp/img", mp)
                    x = self.dialogue(self.mount_commands("M5", attrs=attrs))[-1]
                    self.assertEqual(("restore-mount", "OK"), (x.tag, x.get("value")), x.attrib)
                    self.assertTrue(os.path.ismount(mp))
                    kept = ET.tostring(x.find("applications"), encoding="unicode") if with_map else ""
                    self.agent.proc.send_signal(signal.SIGKILL)
                    self.restart()
                    x = self.unmount("U5", kept, attrs)
                    self.assertEqual(("restore-unmount", "OK"), (x.tag, x.get("value")), x.attrib)
                    self.assertEqual([], [m for m in mounts() if m[0].startswith("/dev/dsk/c20t4d0")])
                    if made is None:
                        self.assertTrue(os.path.isdir(mp), "the user's folder was removed")
                    else:
                        self.assertFalse(os.path.exists(made), "a folder the mount made is left")
                    with open("/srv/users/notes") as f:
                        self.assertEqual("the user's", f.read())
                    self.assertNothingLeft([])
        shutil.rmtree("/srv/users")

    def test_a_failed_mount_of_another_image_leaves_a_mount_alone(self):
        # Also when the failed mount cleans up after itself, and for a restore from the
        # same LUN, which always does.
        restore = self.mount_commands("M3", image="IMG2")
        restore[0] = restore[0].replace('opname="mount"', 'opname="restore"')
        restore[2] = '<restore-mount preservemountpoints="true"/>'
        for what, commands in (("mount", self.mount_commands("M3", image="IMG2")),
                               ("mount with failOnMountError",
                                self.mount_commands("M3", image="IMG2", attrs='failOnMountError="true"')),
                               ("restore", restore)):
            with self.subTest(what=what):
                self.failed_mount_of_another_image(commands)

    def failed_mount_of_another_image(self, commands):
        x = self.dialogue(self.mount_commands("M1"))[-1]
        self.assertEqual(("restore-mount", "OK"), (x.tag, x.get("value")), x.attrib)
        mp = x.find("applications/app/vol").get("mountedmountpoint")
        kept = ET.tostring(x.find("applications"), encoding="unicode")
        # The same LUN for another image: refused at the mount, it leaves nothing to act on.
        d = Dialogue(self.agent, commands[0])
        replies = []
        try:
            for command in commands[1:] + [None]:
                x = d.xml(timeout=120)
                if x is None:
                    break
                replies.append(x)
                if command is None or x.get("value") != "OK":
                    break
                d.send(command)
            while d.recv(timeout=60) is not None:
                pass
        finally:
            d.close()
        # A restore's mount phase names its failure after the unmount it would have led to.
        failed = "restore-unmount" if 'opname="restore"' in commands[0] else "restore-mount"
        self.assertEqual((failed, "failed"), (replies[-1].tag, replies[-1].get("value")), [r.attrib for r in replies])
        deadline = time.monotonic() + 20
        while [n for n in os.listdir(TMPDATA) if n.startswith("IMG2_")] and time.monotonic() < deadline:
            time.sleep(0.1)
        self.ordinary_restart()
        self.assertIn(mp, [m[1] for m in mounts() if m[0].startswith("/dev/dsk/c20t4d0")], "IMG1 was unmounted")
        self.assertEqual(self.source, tree(mp, skip=(".keldora",)))
        self.assertEqual([], [n for n in os.listdir(TMPDATA) if n.startswith("IMG2_")])
        x = self.unmount("U3", kept)
        self.assertEqual(("restore-unmount", "OK"), (x.tag, x.get("value")), x.attrib)
        self.assertEqual([], [m for m in mounts() if m[0].startswith("/dev/dsk/c20t4d0")])
        self.assertNothingLeft([])
        self.assertEqual([], [n for n in os.listdir(TMPDATA) if n.startswith(("IMG1_", "IMG2_"))])

    def test_restore_killed_at_each_moment(self):
        """An out-of-band restore killed with the image mounted: the next start unmounts
        the image and leaves the production file system mounted; the restore run again
        brings the backed-up files back."""
        self.image()
        restore = [restore_init('opname="restore"', self.image()).replace('jobname="R1"', 'jobname="RR"'),
                   prepare(self.backed_up, IMAGE_LUN), '<restore-mount preservemountpoints="true"/>',
                   "<restore-unmount/>"]
        for moment, line in (("image mounted", "mountFS: Successfully mounted disk"),
                             ("copied back", "RestoreLiveVolumes: Sending XML response")):
            with self.subTest(moment=moment):
                with open(SOURCE + "/many/f0002", "wb") as f:
                    f.write(b"changed since the backup")
                self.interrupted(line, signal.SIGKILL, restore)
                self.restart()
                self.assertEqual([], [m for m in mounts() if m[0].startswith("/dev/dsk/c20t4d0")],
                                 "the killed restore's image is still mounted")
                self.assertIn(SOURCE, [m[1] for m in mounts()])
                self.assertNothingLeft([])
                x = self.dialogue(restore)[-1]
                self.assertEqual(("restore-unmount", "OK"), (x.tag, x.get("value")), x.attrib)
                self.assertEqual(self.source, tree(SOURCE))
                self.assertEqual([], [m for m in mounts() if m[0].startswith("/dev/dsk/c20t4d0")])
                self.assertNothingLeft([])

    def crash_and_remount(self, line, sig, unmount_first, attrs=""):
        """A mount signalled at `line`, the agent restarted, then (the appliance never got
        the mount's map) the image's unmount by its metadata or at once a new mount."""
        self.image()
        self.interrupted(line, sig, self.mount_commands("M1", attrs=attrs))
        self.restart()
        image = [m[1] for m in mounts() if m[0].startswith("/dev/dsk/c20t4d0")]
        response = os.path.join(TMPDATA, "IMG1_restore-mount_response")
        undone = not os.path.exists(response)
        if not undone:
            # The mount had ended and kept its reply: it stands, and its unmount works.
            with open(response) as f:
                done = ET.fromstring(f.read())
            self.assertEqual([v.get("mountedmountpoint") for v in done.findall("applications/app/vol")], image)
            x = self.unmount("U0", ET.tostring(done.find("applications"), encoding="unicode"), attrs)
            self.assertEqual(("restore-unmount", "OK"), (x.tag, x.get("value")), x.attrib)
        else:
            # Cut short: undone at start, nothing of the image is left mounted, and no
            # folder that the job made.
            self.assertEqual([], image)
            if attrs:
                self.assertFalse(os.path.exists("/srv/usermp"), "a folder the job made is left")
            if unmount_first:
                x = self.unmount("U1", attrs=attrs)
                self.assertEqual(("restore-unmount", "OK"), (x.tag, x.get("value")), x.attrib)
        self.assertEqual([], [m for m in mounts() if m[0].startswith("/dev/dsk/c20t4d0")])
        x = self.dialogue(self.mount_commands("M2", attrs=attrs))[-1]
        self.assertEqual(("restore-mount", "OK"), (x.tag, x.get("value")), x.attrib)
        vols = x.findall("applications/app/vol")
        self.assertEqual(1, len(vols))
        mp = vols[0].get("mountedmountpoint")
        self.assertEqual([mp], [m[1] for m in mounts() if m[0].startswith("/dev/dsk/c20t4d0")])
        self.assertEqual(self.source, tree(mp, skip=(".keldora",)))
        kept = ET.tostring(x.find("applications"), encoding="unicode")
        x = self.unmount("U2", kept, attrs)
        self.assertEqual(("restore-unmount", "OK"), (x.tag, x.get("value")), x.attrib)
        self.assertNothingLeft([])
        self.assertEqual([], [n for n in os.listdir(TMPDATA) if n.startswith("IMG1_")])
        return undone


FLR_SOURCE, FLR_TARGET, ZIP_TARGET = "/srv/flrsrc", "/srv/flrdst", "/srv/zipdst"
BIG = 40 << 20


class FileRestoreCrashTest(CrashRun, unittest.TestCase):
    """A recovery of a 40 MiB file and a ZIP download to a target file, killed while they
    write, then run again to the same target."""

    image = RestoreMountCrashTest.image

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.metadata = None
        os.makedirs(FLR_SOURCE, exist_ok=True)
        with open(FLR_SOURCE + "/big.bin", "wb") as f:
            for i in range(BIG >> 20):
                f.write(bytes([i, 255 - i]) * (1 << 19))

    def whole_run(self, commands, stream=False):
        """The dialogue of `commands` to its end: the replies, and with `stream` every
        message after the last command."""
        d = Dialogue(self.agent, commands[0])
        replies = []
        try:
            for command in commands[1:]:
                x = d.xml(timeout=120)
                self.assertIsNotNone(x, command)
                self.assertEqual("OK", x.get("value"), x.attrib)
                replies.append(x)
                d.send(command)
            while True:
                m = d.message(timeout=120)
                if m is None:
                    break
                replies.append(m if stream else ET.fromstring(m[1].decode()))
        finally:
            d.close()
        return replies

    def killed_while_writing(self, commands, folder, whole):
        """The dialogue killed while a file of `folder` is shorter than `whole` (the agent
        held first, so that the file stays as it was); the agent restarted."""
        for _ in range(5):
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
            held = []

            def hold(_):
                os.kill(self.agent.proc.pid, signal.SIGSTOP)
                held.extend(partials(folder, whole))
            self.interrupted(None, signal.SIGKILL, commands, before=hold, when=lambda _: partials(folder, whole) != [])
            self.restart()
            if held:
                return
        self.fail("the file was always whole before the agent was held")

    def test_killed_during_recoverfiles(self):
        vol = '<vol backedupmountpoint="/srv/data" mountedmountpoint="%s"/>' % FLR_SOURCE
        commands = ['<restore-init jobname="F1" opname="recoverfiles"><applications><app>%s</app></applications>'
                    '</restore-init>' % vol, "<restore-prepare/>",
                    '<recoverfiles targetdir="%s" type="FileSystem"><entry name="/srv/data/big.bin" '
                    'targetname="big.bin"/></recoverfiles>' % FLR_TARGET]
        self.killed_while_writing(commands, FLR_TARGET, BIG)
        x = self.whole_run(commands)[-1]
        self.assertEqual(("recoverfiles", "OK"), (x.tag, x.get("value")), x.attrib)
        self.assertEqual(["big.bin"], os.listdir(FLR_TARGET))
        with open(FLR_SOURCE + "/big.bin", "rb") as a, open(FLR_TARGET + "/big.bin", "rb") as b:
            self.assertTrue(a.read() == b.read(), "the recovered file differs")
        self.assertNothingLeft([])

    def test_killed_during_a_zip_download(self):
        # The appliance mounts the image before it browses it.
        mount = [restore_init('opname="mount" backupname="ZIMG"', self.image()).replace('jobname="R1"', 'jobname="Z0"'),
                 prepare(self.backed_up, IMAGE_LUN), "<restore-mount/>"]
        x = self.whole_run(mount)[-1]
        self.assertEqual(("restore-mount", "OK"), (x.tag, x.get("value")), x.attrib)
        kept = ET.tostring(x.find("applications"), encoding="unicode")
        target = ZIP_TARGET + "/out.zip"
        commands = [restore_init('opname="restore-file"', self.image()).replace('jobname="R1"', 'jobname="Z1"'),
                    prepare(self.backed_up, IMAGE_LUN), "<restore-file-start/>", '<restore-file op="getdirinfo"/>',
                    '<restore-file op="sendfilelist" compression_level="0" targetfile="%s"><files>'
                    '<file name="MountPoint_1"/></files></restore-file>' % target]
        self.killed_while_writing(commands, ZIP_TARGET, 24 << 20)
        messages = self.whole_run(commands, stream=True)
        self.assertTrue(messages, "the download to the same target was refused")
        self.assertEqual("end", ET.fromstring(messages[-1][1].decode()).get("op"), messages[-1])
        self.assertEqual(["out.zip"], os.listdir(ZIP_TARGET))
        z = zipfile.ZipFile(target)
        self.assertIsNone(z.testzip())
        large = [n for n in z.namelist() if n.endswith("/large")]
        self.assertEqual(1, len(large), z.namelist()[:10])
        self.assertEqual(24 << 20, len(z.read(large[0])))
        unmount = [mount[0].replace('opname="mount"', 'opname="unmount"').replace("</restore-init>", kept + "</restore-init>"),
                   mount[1], "<restore-unmount/>"]
        x = self.whole_run(unmount)[-1]
        self.assertEqual(("restore-unmount", "OK"), (x.tag, x.get("value")), x.attrib)
        self.assertNothingLeft([])


class LeftoversCrashTest(CrashRun, unittest.TestCase):
    """What an agent killed outside a job's dialogue leaves: an upload it was receiving, and
    records of runs that another process now answers to."""

    def test_killed_during_an_upload_body(self):
        body = body_of(64 << 20)
        d = Dialogue(self.agent, '<upload-start version="1" components="certificate" filename="big.pem" hmac="%s" '
                     'size="%d"/>' % (agent_hmac(body), len(body)))
        # An upload passes without the challenge, and its body follows the command at once: a
        # connection that sends nothing within its first seconds is shut down as a stranger's.
        d.sock.settimeout(60)
        half = appliance_client.frame(body)[:40 << 20]

        def send():
            try:
                d.sock.sendall(half)
            except OSError:
                pass
        sender = threading.Thread(target=send, daemon=True)
        sender.start()
        upload = "/opt/kdr/upload"
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            names = [n for n in (os.listdir(upload) if os.path.isdir(upload) else [])
                     if os.path.getsize(os.path.join(upload, n)) > (1 << 20)]
            if names:
                break
            time.sleep(0.01)
        self.assertTrue(names, "the upload never reached a file:\n" + "\n".join(self.agent.log().splitlines()[-30:]))
        self.agent.proc.send_signal(signal.SIGKILL)
        self.restart()
        sender.join(30)
        d.close()
        self.assertEqual([], os.listdir(upload))
        self.assertNothingLeft([])
        pem = b"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"
        d = Dialogue(self.agent, '<upload-start version="1" components="certificate" filename="next.pem" hmac="%s" '
                     'size="%d"/>' % (agent_hmac(pem), len(pem)))
        d.send(pem)
        x = d.xml()
        d.close()
        self.assertEqual(("upload-finish", "OK"), (x.tag, x.get("value")), x.attrib)
        self.assertEqual(pem, open("/kdr/certs/trusted/next.pem", "rb").read())
        os.unlink("/kdr/certs/trusted/next.pem")
        self.assertEqual([], os.listdir(upload))

    def test_a_run_record_naming_another_process(self):
        """A record of an earlier agent whose pid another process answers to, with the
        recorded command line: never signalled, and the record goes."""
        args = ["/bin/sh", "-c", "read x", "--target", "/kdr/mnt/Staging_5"]
        runs = os.path.join(TMPDATA, "copyruns")
        engine = os.stat(os.path.realpath(daemon_e2e.BINARY))
        for name, identity in (("no identity", None),
                               ("another program", "%d:%d:1" % (engine.st_dev, engine.st_ino))):
            with self.subTest(record=name):
                r, w = os.pipe()
                other = subprocess.Popen(args, stdin=r)
                os.close(r)
                try:
                    deadline = time.monotonic() + 10
                    want = b"".join(a.encode() + b"\0" for a in args)
                    while open("/proc/%d/cmdline" % other.pid, "rb").read() != want:
                        self.assertLess(time.monotonic(), deadline)
                        time.sleep(0.01)
                    os.makedirs(runs, exist_ok=True)
                    with open(os.path.join(runs, str(other.pid)), "wb") as f:
                        f.write(b"999999\n" + (b"id %s\n" % identity.encode() if identity else b"") + want)
                    self.ordinary_restart()
                    self.assertIsNone(other.poll(), "an unrelated process was signalled")
                    self.assertEqual([], os.listdir(runs))
                finally:
                    os.close(w)
                    other.kill()
                    other.wait()
        self.assertNothingLeft([])


RL_SOURCE, RL_TARGET = "6D0C4E2000000000000000000000CE01", "6D0C4E2000000000000000000000CE02"


class LunReplacementCrashTest(CrashRun, unittest.TestCase):
    """A LUN replacement killed while it copies the old LUN's files onto the new one."""

    def test_killed_during_the_copy(self):
        sh("hostsim", "ctl", "lun", "add", RL_SOURCE, "--size", "64M", "--via", "fc:c21", "--paths", "c21t1d0",
           "--label", "vtoc")
        sh("hostsim", "ctl", "lun", "add", RL_TARGET, "--size", "128M", "--via", "fc:c21", "--paths", "c21t2d0",
           "--label", "none")
        sh("devfsadm")
        subprocess.run(["newfs", "/dev/rdsk/c21t1d0s0"], check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.makedirs("/srv/rl", exist_ok=True)
        sh("mount", "-F", "ufs", "/dev/dsk/c21t1d0s0", "/srv/rl")
        grow("/srv/rl")
        command = ('<storagemgmt opcode="replacelun" sendHeartBeat="yes"><lun uuid="%s"/><targetlun uuid="%s"/>'
                   '</storagemgmt>' % (RL_SOURCE, RL_TARGET))
        cases = [("copy", signal.SIGKILL, stop_engine, resume_engine),
                 ("copy, engine hangs", signal.SIGKILL, stop_engine, None),
                 ("copy", signal.SIGTERM, None, None)]
        for moment, sig, before, after in cases:
            with self.subTest(moment=moment, sig=sig.name):
                offset = len(Agent.log())
                self.interrupted(" I/O threads", sig, [command], before, after)
                self.restart()
                if sig == signal.SIGTERM:
                    self.assertEqual(0, self.stopped_with)
                d = Dialogue(self.agent, command)
                body = d.recv(timeout=280)
                d.close()
                self.assertIsNotNone(body)
                self.assertIn(b'value="OK"', body)
                data = os.path.join(os.environ.get("KDR_SIMHOST", "/run/hostsim"), "data")
                self.assertEqual(tree(os.path.join(data, RL_SOURCE, "s0")),
                                 tree(os.path.join(data, RL_TARGET, "s0"), skip=(".keldora",)))
                self.assertNothingLeft(engine_pids(Agent.log()[offset:]))
                # The replacement leaves the old LUN unmounted; the next case starts as the first.
                os.makedirs("/srv/rl", exist_ok=True)
                sh("mount", "-F", "ufs", "/dev/dsk/c21t1d0s0", "/srv/rl")


class OracleCrash(Crashes, oracle_backup_e2e.OracleBackup):
    """Database backups of the stand-in Oracle killed during their copy: out of band (RMAN
    copies onto the staging LUN) and in band (the appliance copies while the database is in
    hot-backup mode)."""

    def commands(self, job, in_band):
        prepare = "<backup-prepare/>" if in_band else oracle_backup_e2e.OUT_OF_BAND_PREPARE
        return [oracle_backup_e2e.start_command(job), prepare, "<backup-freeze/>", "<backup-unfreeze/>",
                "<backup-cleanup/>", "<backup-finish/>"]

    def backup_statements(self):
        return [st for j in oracle_backup_e2e.journal() if j["tool"] == "rman" for st in j.get("statements", [])
                if " backup\"" in st]

    @staticmethod
    def autobackup_setting():
        """Production's stored control-file autobackup setting, as RMAN's SHOW reads it."""
        config = json.loads(oracle_backup_e2e.ctl("show", "db", "PROD")).get("rman", {}).get("config", {})
        return config.get("CONTROLFILE AUTOBACKUP", "ON")

    def rerun(self, job, in_band):
        d, x = self.start(job)
        self.assertEqual("OK", x.get("value"), ET.tostring(x).decode())
        for command in self.commands(job, in_band)[1:-1]:
            name = re.match(r"<([\w-]+)", command).group(1)
            x = self.step(d, command, name)
            self.assertEqual("OK", x.get("value"), ET.tostring(x).decode())
        self.finish(d)
        self.ended()

    def killed_or_terminated_during_the_copy(self, in_band, line, signals=(signal.SIGKILL, signal.SIGTERM)):
        for sig in signals:
            with self.subTest(sig=sig.name):
                self.jobs = []
                offset = len(Agent.log())
                self.interrupted(line, sig, self.commands("Job_300", in_band))
                # The DBA's setting is as it was, though the job died in its copy.
                self.assertEqual("ON", self.autobackup_setting())
                self.restart()
                oracle_backup_e2e.ctl("journal", "reset")
                self.rerun("Job_300", in_band)
                if in_band:
                    # Killed in hot-backup mode: the rerun's freeze ends it before it begins
                    # it again, its unfreeze ends it.
                    again = ['sql "alter database begin backup"', 'sql "alter database end backup"']
                    ended_first = ['sql "alter database end backup"'] + again
                    got = self.backup_statements()
                    if sig == signal.SIGKILL:
                        self.assertEqual(ended_first, got)
                    else:
                        self.assertIn(got, (ended_first, again))
                self.assertNothingLeft(engine_pids(Agent.log()[offset:]))
                self.assertFalse(os.path.exists(oracle_backup_e2e.SECRET))


class OracleOutOfBandKillTest(OracleCrash):
    def test_killed_during_the_rman_copy(self):
        self.killed_or_terminated_during_the_copy(False, "allocate channel d0 device type disk", [signal.SIGKILL])

    def test_a_long_rman_copy_of_the_killed_job_is_stopped(self):
        # The copy of a big database goes on long after its agent has gone.
        oracle_backup_e2e.ctl("fault", "add", "--tool", "rman", "--match", "allocate channel d0", "--times", "1",
                              "--hang")
        offset = len(Agent.log())
        line = "allocate channel d0 device type disk"
        self.interrupted(line, signal.SIGKILL, self.commands("Job_301", False),
                         when=lambda text: line in text and tool_pids("/bin/rman"))
        hung = tool_pids("/bin/rman")
        self.assertTrue(hung, "no RMAN copy outlived the agent")
        self.restart()
        # Killed at start-up; a loaded machine may take a while to reach that step and to end
        # a killed process.
        deadline = time.time() + 60
        while any(alive(p) for p in hung) and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual([], [p for p in hung if alive(p)], "RMAN of the killed job still runs")
        oracle_backup_e2e.ctl("fault", "clear")
        oracle_backup_e2e.ctl("journal", "reset")
        self.jobs = []
        self.rerun("Job_301", False)
        self.assertNothingLeft(engine_pids(Agent.log()[offset:]))


class OracleOutOfBandTermTest(OracleCrash):
    def test_terminated_during_the_rman_copy(self):
        self.killed_or_terminated_during_the_copy(False, "allocate channel d0 device type disk", [signal.SIGTERM])


class OracleInBandCrashTest(OracleCrash):
    def test_killed_or_terminated_in_hot_backup_mode(self):
        self.killed_or_terminated_during_the_copy(True, "now is in hot backup mode")


class OracleLogCrashTest(Crashes, unittest.TestCase):
    """Archive-log jobs of the stand-in Oracle killed or stopped during their copy."""

    setUpClass = classmethod(oracle_logbackup_e2e.LogBackupTest.setUpClass.__func__)
    tearDownClass = classmethod(oracle_logbackup_e2e.LogBackupTest.tearDownClass.__func__)
    start = oracle_logbackup_e2e.LogBackupTest.start
    step = oracle_logbackup_e2e.LogBackupTest.step
    finish = oracle_logbackup_e2e.LogBackupTest.finish
    whole_job = oracle_logbackup_e2e.LogBackupTest.whole_job
    agent_log = staticmethod(oracle_logbackup_e2e.LogBackupTest.agent_log)

    def test_killed_or_terminated_during_the_copy(self):
        for sig in (signal.SIGKILL, signal.SIGTERM):
            with self.subTest(sig=sig.name):
                offset = len(Agent.log())
                killer = Killer(self.agent, "OracleLogVolumeSyncer: synchronizing staging volume filesets", sig,
                                offset)
                killer.start()
                d = self.start("Job_L1")
                d.send("<backup-freeze/>")
                while d.recv(timeout=120) is not None:
                    pass
                d.close()
                killer.join(60)
                self.assertTrue(killer.fired.is_set())
                self.restart()
                meta = self.whole_job("Job_L1")
                self.assertTrue(oracle_logbackup_e2e.LogBackupTest.ranges(meta), ET.tostring(meta))
                self.assertNothingLeft(engine_pids(Agent.log()[offset:]))


if __name__ == "__main__":
    sys.exit(daemon_e2e.main(__name__))
