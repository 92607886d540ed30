#!/usr/bin/env python3
"""End-to-end file-level restore with the real daemon on the simulated host: a browse
session over a clone of a file-system backup's staging LUN that a mount job mounted
(listings, summary, ZIP download) and recoveries of its files onto the host.

  flr_e2e.py --binary path/to/zerizoze [unittest options]   (inside in-simhost.sh)
"""

import io
import os
import shutil
import stat
import struct
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import daemon_e2e  # noqa: E402
from maintenance_e2e import Dialogue, read, write  # noqa: E402
from fsbackup_e2e import SOURCE, STAGING_LUN, BackupRun, sh  # noqa: E402

IMAGE_LUN = "6D0C4E2000000000000000000000AB02"
TINY_LUN = "600A0B800000000000000000000F5D09"
RESTORE = "/srv/restore"
SMALL = "/srv/small"
STREAM_COMP = 1
# Names a user may give files in the folder "names", and how a listing shows them: XML
# cannot carry a control character or a byte that is not UTF-8, which read as U+FFFD.
ODD_NAMES = {
    b"a\x01b": "a\ufffdb",
    b"b\xffc": "b\ufffdc",
    b"c\x1b[0m": "c\ufffd[0m",
    b"tab\tin": "tab\tin",
    b"q\"<&>'.txt": "q\"<&>'.txt",
    "café €.txt".encode(): "café €.txt",
}


def populate_flr(root):
    os.makedirs(root + "/d1")
    write(root + "/d1/e.txt", b"abc")
    os.symlink("/etc/shadow", root + "/d1/s")
    os.symlink("e.txt", root + "/d1/in")
    write(root + "/a b.txt", b"x" * 5000)
    write(root + "/nothing.txt", b"")
    write(root + "/report.txt", b"from the image")
    write(root + "/huge.bin", bytes(i % 251 for i in range(3 << 20)))
    os.chmod(root + "/d1/e.txt", 0o640)
    os.chown(root + "/d1/e.txt", 12, 34)
    os.utime(root + "/d1/e.txt", (1600000000, 1600000000))
    os.makedirs(root + "/names")
    for raw in ODD_NAMES:
        write(os.path.join(root.encode(), b"names", raw), raw)


def members(archive):
    """{name as bytes: (UTF-8 flag, size, CRC, data)} of a ZIP archive, read with zipfile,
    which checks every CRC and refuses the whole archive when a name under the UTF-8
    flag is not UTF-8; a name without the flag reads as CP437, every byte as it is. The
    local header must carry the same flag as the central directory."""
    z = zipfile.ZipFile(io.BytesIO(archive))
    out = {}
    for info in z.infolist():
        utf8 = bool(info.flag_bits & 0x800)
        local = struct.unpack_from("<H", archive, info.header_offset + 6)[0]
        assert bool(local & 0x800) == utf8, (info.filename, hex(local), hex(info.flag_bits))
        name = info.filename.encode("utf-8" if utf8 else "cp437")
        out[name] = (utf8, info.file_size, info.CRC, z.read(info))
    return out


class FileLevelRestoreTest(BackupRun, unittest.TestCase):
    metadata = None
    backed_up = None
    mp = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        populate_flr(SOURCE)
        # A target file system of about a megabyte, smaller than one file of the image.
        sh("hostsim", "ctl", "lun", "add", TINY_LUN, "--size", "9M", "--via", "fc:c20", "--paths", "c20t6d0",
           "--label", "vtoc")
        sh("devfsadm")
        sh("newfs", "/dev/rdsk/c20t6d0s0")
        os.makedirs(SMALL, exist_ok=True)
        sh("mount", "-F", "ufs", "/dev/dsk/c20t6d0s0", SMALL)

    @classmethod
    def tearDownClass(cls):
        if cls.mp:
            subprocess.run(["umount", cls.mp], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["umount", SMALL], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        super().tearDownClass()

    def setUp(self):
        if FileLevelRestoreTest.metadata is None:
            _, _, finish = self.backup("J1", "false", True)
            sh("hostsim", "ctl", "lun", "clone", STAGING_LUN, IMAGE_LUN, "--paths", "c20t5d0")
            meta = finish.find("hostObjectMetadata")
            FileLevelRestoreTest.backed_up = meta.find(".//stagingVolume/logicalVolume/hostObject").get("uniqueId")
            FileLevelRestoreTest.metadata = ET.tostring(meta, encoding="unicode")
            FileLevelRestoreTest.mp = self.mount_image()
            # A clone of a slice holds no FIFO: the image gets one as a file system can.
            os.mkfifo(self.mp + "/fifo")
        shutil.rmtree(RESTORE, ignore_errors=True)

    # --- dialogue helpers

    def prepare(self):
        return ('<restore-prepare><hostObject2hyxObject2retoreObjectMappings><objectMapping hostBackupObjectId="%s" '
                'restoeObjectId="%s"/></hostObject2hyxObject2retoreObjectMappings></restore-prepare>'
                % (self.backed_up, IMAGE_LUN))

    def mount_image(self):
        """The image mounted by a mount job, as the appliance mounts it before a browse; its
        mount point."""
        d = Dialogue(self.agent, '<restore-init jobname="M1" opname="mount" backupname="FLR1">%s</restore-init>'
                   % self.metadata)
        self.assertEqual("OK", self.xml(d).get("value"))
        d.send(self.prepare())
        self.assertEqual("OK", self.xml(d).get("value"))
        d.send("<restore-mount/>")
        x = self.xml(d, 120)
        self.assertEqual(("restore-mount", "OK"), (x.tag, x.get("value")), x.attrib)
        self.closed(d)
        mp = x.find("applications/app/vol").get("mountedmountpoint")
        self.assertTrue(os.path.isfile(mp + "/d1/e.txt"), mp)
        return mp

    def xml(self, d, timeout=60):
        m = d.message(timeout)
        self.assertIsNotNone(m, "the agent closed the connection")
        self.assertEqual(0, m[0], m)
        return ET.fromstring(m[1].decode())

    def closed(self, d):
        m = d.message(30)
        self.assertIsNone(m, m)
        d.close()

    def browse(self):
        d = Dialogue(self.agent, '<restore-init jobname="F1" opname="restore-file">%s</restore-init>' % self.metadata)
        self.assertEqual(("restore-init", "OK"), (self.xml(d).tag, "OK"))
        d.send(self.prepare())
        x = self.xml(d)
        self.assertEqual(("restore-prepare", "OK"), (x.tag, x.get("value")), x.attrib)
        d.send("<restore-file-start/>")
        x = self.xml(d)
        self.assertEqual(("restore-file-start", "OK"), (x.tag, x.get("value")))
        return d

    def ask(self, d, command):
        d.send(command)
        return self.xml(d)

    def download(self, d, names, attrs=""):
        d.send('<restore-file op="sendfilelist" %s><files>%s</files></restore-file>'
               % (attrs, "".join('<file name="%s"/>' % n for n in names)))
        messages = []
        while True:
            m = d.message(120)
            if m is None:
                d.close()
                return messages
            messages.append(m)

    def recover(self, job, command):
        vol = '<vol backedupmountpoint="/srv/data" mountedmountpoint="%s"/>' % self.mp
        d = Dialogue(self.agent, '<restore-init jobname="%s" opname="recoverfiles"><applications><app>%s</app>'
                               '</applications></restore-init>' % (job, vol))
        x = self.xml(d)
        self.assertEqual(("restore-init", "OK"), (x.tag, x.get("value")), x.attrib)
        d.send("<restore-prepare/>")
        x = self.xml(d)
        self.assertEqual(("restore-prepare", "OK"), (x.tag, x.get("value")), x.attrib)
        d.send(command)
        m = d.message(120)
        reply = None if m is None else ET.fromstring(m[1].decode())
        if reply is not None:
            self.closed(d)
        d.close()
        return reply

    @staticmethod
    def entry(name, target, directory=False):
        return '<entry name="%s" targetname="%s"%s/>' % (name, target, ' isdirectory="true"' if directory else "")

    # --- browse

    def test_browse_session_and_download(self):
        d = self.browse()
        x = self.ask(d, '<restore-file op="getdirinfo"/>')
        entries = x.find("entries")
        self.assertEqual([("MountPoint_1/", "folder")], [(e.get("name"), e.get("type")) for e in entries])

        x = self.ask(d, '<restore-file op="getdirinfo" pathname="MountPoint_1/" sort="+name"/>')
        listed = [(e.get("name"), e.get("type")) for e in x.find("entries")]
        names = [n for n, _ in listed]
        folders = [n for n, t in listed if t == "folder"]
        self.assertEqual(folders, names[:len(folders)])
        self.assertEqual(sorted(folders, key=str.upper), folders)
        files = names[len(folders):]
        self.assertEqual(sorted(files, key=str.upper), files)
        for hidden in (".keldora", "fifo"):
            self.assertNotIn(hidden, names)
        self.assertIn("d1", folders)
        self.assertIn("a b.txt", files)
        dlm = {e.get("name"): e.get("dlm") for e in x.find("entries")}
        self.assertRegex(dlm["a b.txt"], r"^[A-Z][a-z]+day, [A-Z][a-z]+ \d\d, \d{4} \d\d:\d\d:\d\d [AP]M$")

        x = self.ask(d, '<restore-file op="getsummary" name="MountPoint_1/"/>')
        files_n, folders_n, size = 0, 0, 0
        for dirpath, dirnames, filenames in os.walk(self.mp):
            for n in dirnames:
                folders_n += 1
                size += 1024
            for n in filenames:
                p = os.path.join(dirpath, n)
                if os.path.isfile(p) and os.path.realpath(p).startswith(self.mp + "/"):
                    files_n += 1
                    size += os.path.getsize(p)
        self.assertEqual((str(files_n), str(folders_n), str(size)),
                         (x.get("numfiles"), x.get("numsubfolders"), x.get("totalsize")))

        messages = self.download(d, ["MountPoint_1/d1", "MountPoint_1/a%20b.txt"], 'compression_level="9"')
        xml = [ET.fromstring(b.decode()) for c, b in messages if c != STREAM_COMP]
        self.assertEqual(("restore-file", "2", "OK"),
                         (xml[0].tag, xml[0].get("compression_level"), xml[0].get("value")))
        self.assertEqual(("restore-stream", "start"), (xml[1].tag, xml[1].get("op")))
        self.assertEqual(("restore-stream", "end"), (xml[-1].tag, xml[-1].get("op")))
        self.assertTrue(all(m.get("op") == "progress" for m in xml[2:-1]))
        raw = str(3 + 3 + 5000)
        self.assertEqual((raw, raw), (xml[-1].get("rawbytesstreamed"), xml[-1].get("rawbytestotal")))
        archive = b"".join(b for c, b in messages if c == STREAM_COMP)
        z = zipfile.ZipFile(io.BytesIO(archive))
        self.assertIsNone(z.testzip())
        self.assertEqual(["MountPoint_1/a b.txt", "MountPoint_1/d1/", "MountPoint_1/d1/e.txt", "MountPoint_1/d1/in"],
                         sorted(z.namelist()))
        self.assertEqual(0x352441C2, z.getinfo("MountPoint_1/d1/e.txt").CRC)
        self.assertEqual(b"abc", z.read("MountPoint_1/d1/e.txt"))
        at = z.getinfo("MountPoint_1/d1/e.txt").header_offset
        self.assertEqual(bytes.fromhex("140008080800"), archive[at + 4:at + 10])
        at = z.getinfo("MountPoint_1/d1/").header_offset
        self.assertEqual(bytes.fromhex("0a0008080000"), archive[at + 4:at + 10])
        with open("/etc/shadow", "rb") as f:
            shadow = f.read()
        if shadow:
            for n in z.namelist():
                self.assertNotIn(shadow[:16], z.read(n))

    def test_browse_variations(self):
        for command in ('<restore-file op="GetDirInfo"/>', '<restore-file op="getsummary"/>',
                        '<restore-file op="getdirinfo" pathname="MountPoint_1/../../etc"/>'):
            with self.subTest(command=command):
                d = self.browse()
                d.send(command)
                self.closed(d)

        target = "/srv/download.zip"
        if os.path.exists(target):
            os.remove(target)
        d = self.browse()
        self.ask(d, '<restore-file op="getdirinfo"/>')
        messages = self.download(d, ["MountPoint_1/d1"], 'targetfile="%s"' % target)
        self.assertEqual([], [b for c, b in messages if c == STREAM_COMP])
        self.assertEqual("end", ET.fromstring(messages[-1][1].decode()).get("op"))
        z = zipfile.ZipFile(target)
        self.assertIsNone(z.testzip())
        self.assertEqual(b"abc", z.read("MountPoint_1/d1/e.txt"))

        d = self.browse()
        self.ask(d, '<restore-file op="getdirinfo"/>')
        self.assertEqual([], self.download(d, ["MountPoint_1/d1"], 'targetfile="%s"' % target))

    def test_listing_names_that_xml_cannot_carry(self):
        d = self.browse()
        self.ask(d, '<restore-file op="getdirinfo"/>')
        x = self.ask(d, '<restore-file op="getdirinfo" pathname="MountPoint_1/names/"/>')
        self.assertEqual(("getdirinfo", "OK", str(len(ODD_NAMES))),
                         (x.get("op"), x.get("value"), x.get("totalentries")), x.attrib)
        shown = {shown: raw for raw, shown in ODD_NAMES.items()}
        listed = {e.get("name"): e for e in x.find("entries")}
        self.assertEqual(sorted(shown), sorted(listed))
        for name, e in listed.items():
            self.assertEqual(("file", str(len(shown[name]))), (e.get("type"), e.get("size")), name)
            self.assertRegex(e.get("dlm"), r"^[A-Z][a-z]+day, ")

        # The folder downloads whole, with every name as it is on disk.
        messages = self.download(d, ["MountPoint_1/names"])
        xml = [ET.fromstring(b.decode()) for c, b in messages if c != STREAM_COMP]
        self.assertEqual(("restore-stream", "end"), (xml[-1].tag, xml[-1].get("op")))
        archive = b"".join(b for c, b in messages if c == STREAM_COMP)
        def utf8(raw):
            try:
                raw.decode()
                return True
            except UnicodeDecodeError:
                return False
        self.assertEqual({b"MountPoint_1/names/": (True, 0, 0, b"")} |
                         {b"MountPoint_1/names/" + raw: (utf8(raw), len(raw), zlib.crc32(raw), raw)
                          for raw in ODD_NAMES},
                         members(archive))

    # --- recovery

    def recoverfiles(self, job, attrs, entries):
        return self.recover(job, "<recoverfiles %s>%s</recoverfiles>" % (attrs, "".join(entries)))

    def test_recovery_into_a_target_directory(self):
        x = self.recoverfiles("F2", 'targetdir="%s" keepdirectory="true" type="FileSystem"' % RESTORE,
                              [self.entry("/srv/data/d1/e.txt", "e.txt")])
        self.assertEqual(("recoverfiles", "OK"), (x.tag, x.get("value")), x.attrib)
        got = RESTORE + "/srv/data/d1/e.txt"
        self.assertEqual(b"abc", read(got))
        st = os.stat(got)
        self.assertEqual((0o640, 12, 34, 1600000000), (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid,
                                                       int(st.st_mtime)))

        # A folder merges into what is there; the links inside stay links, with their text.
        write(RESTORE + "/srv/data/d1/mine.txt", b"mine")
        x = self.recoverfiles("F3", 'targetdir="%s" keepdirectory="true" type="FileSystem"' % RESTORE,
                              [self.entry("/srv/data/d1", "d1", True)])
        self.assertEqual("OK", x.get("value"), x.attrib)
        self.assertEqual(b"mine", read(RESTORE + "/srv/data/d1/mine.txt"))
        self.assertEqual("e.txt", os.readlink(RESTORE + "/srv/data/d1/in"))
        self.assertEqual("/etc/shadow", os.readlink(RESTORE + "/srv/data/d1/s"))

    def test_recovered_links_keep_their_text(self):
        """Absolute, dangling and climbing links, in a recovered folder or named alone: each
        comes back as a link with its own text, and nothing it names is read or written."""
        links = {"abs": "/etc/shadow", "gone": "missing.txt", "up": "../../../../etc/passwd", "in": "f.txt",
                 "long": "x/" * 1500 + "y"}
        image = self.mp + "/links"
        os.makedirs(image)
        try:
            write(image + "/f.txt", b"f")
            for name, text in links.items():
                os.symlink(text, os.path.join(image, name))
            guarded = {p: (os.stat(p).st_mtime_ns, read(p)) for p in ("/etc/shadow", "/etc/passwd")}
            cases = [
                ("K1", [self.entry("/srv/data/links", "links", True)], RESTORE + "/srv/data/links"),
                ("K2", [self.entry("/srv/data/links/" + n, n) for n in links], RESTORE + "/srv/data/links"),
            ]
            for job, entries, where in cases:
                with self.subTest(job=job):
                    shutil.rmtree(RESTORE, ignore_errors=True)
                    x = self.recoverfiles(job, 'targetdir="%s" keepdirectory="true" type="FileSystem"' % RESTORE,
                                          entries)
                    self.assertEqual(("recoverfiles", "OK", None), (x.tag, x.get("value"), x.get("errormessage")),
                                     x.attrib)
                    self.assertEqual(links, {n: os.readlink(os.path.join(where, n)) for n in links})
                    self.assertEqual(guarded, {p: (os.stat(p).st_mtime_ns, read(p)) for p in guarded})
        finally:
            shutil.rmtree(image, ignore_errors=True)
            shutil.rmtree(RESTORE, ignore_errors=True)

    def test_recovery_into_a_live_tree_with_a_planted_folder_link(self):
        """Back to where the items were, into a live tree where a local user (nobody) holds a
        folder: her link in place of the folder restored, leading to root's folder of the
        same file system, is refused for that item and nothing of root's changes."""
        home, keep = SOURCE + "/home", SOURCE + "/keep"
        image_home = self.mp + "/home"
        try:
            os.makedirs(image_home + "/alice/docs")
            write(image_home + "/alice/docs/new.txt", b"from the image")
            os.makedirs(home + "/alice")
            os.chown(home + "/alice", 65534, 65534)
            os.makedirs(keep)
            os.chmod(keep, 0o700)
            write(keep + "/new.txt", b"root's own")
            os.chmod(keep + "/new.txt", 0o600)
            os.symlink("../../keep", home + "/alice/docs")
            os.lchown(home + "/alice/docs", 65534, 65534)

            def picture():
                out = {}
                for top, dirs, files in os.walk(keep):
                    for n in [top] + [os.path.join(top, f) for f in dirs + files]:
                        st = os.lstat(n)
                        out[n] = (st.st_uid, st.st_gid, st.st_mode, st.st_mtime_ns,
                                  read(n) if stat.S_ISREG(st.st_mode) else None)
                return out
            before = picture()
            for job, entry, counts in (
                    ("L1", self.entry(SOURCE + "/home/alice/docs", "docs", True), "0 files and 1 directories"),
                    ("L2", self.entry(SOURCE + "/home/alice/docs/new.txt", "new.txt"), "1 files and 0 directories")):
                with self.subTest(job=job):
                    x = self.recoverfiles(job, 'overwrite="true" type="FileSystem"', [entry])
                    self.assertEqual(("failed", "5588"), (x.get("value"), x.get("errorcode")), x.attrib)
                    self.assertEqual("Successfully recovered 0, failed to recover " + counts, x.get("errormessage"))
                    self.assertEqual(before, picture())
                    self.assertEqual("../../keep", os.readlink(home + "/alice/docs"))
        finally:
            shutil.rmtree(image_home, ignore_errors=True)
            shutil.rmtree(home, ignore_errors=True)
            shutil.rmtree(keep, ignore_errors=True)

    def test_recovery_conflicts(self):
        cases = [
            ("", {"report.txt": b"old", "report_restore_0.txt": b"from the image"}),
            ("", {"report.txt": b"old", "report_restore_0.txt": b"from the image",
                  "report_restore_1.txt": b"from the image"}),
            ('skip="true"', {"report.txt": b"old"}),
            ('overwrite="true"', {"report.txt": b"from the image"}),
            ('skip="true" overwrite="true"', {"report.txt": b"old"}),
        ]
        os.makedirs(RESTORE)
        for i, (attrs, after) in enumerate(cases):
            with self.subTest(attrs=attrs, i=i):
                if i != 1:
                    for n in os.listdir(RESTORE):
                        os.remove(os.path.join(RESTORE, n))
                write(RESTORE + "/report.txt", b"old")
                x = self.recoverfiles("C%d" % i, 'targetdir="%s" type="FileSystem" %s' % (RESTORE, attrs),
                                      [self.entry("/srv/data/report.txt", "report.txt")])
                self.assertEqual("OK", x.get("value"), x.attrib)
                self.assertEqual(after, {n: read(os.path.join(RESTORE, n)) for n in os.listdir(RESTORE)})

    def test_recovery_failures(self):
        target = 'targetdir="%s" keepdirectory="true" type="FileSystem"' % RESTORE
        for name, tname in (("/srv/other/x", "x"), ("/srv/data/../../etc/shadow", "shadow"),
                            ("/srv/data/d1/e.txt", "../x"), ("/srv/database/x", "x")):
            with self.subTest(name=name, target=tname):
                x = self.recoverfiles("E1", target, [self.entry(name, tname)])
                self.assertEqual(("failed", "5588"), (x.get("value"), x.get("errorcode")), x.attrib)
                self.assertEqual("Successfully recovered 0, failed to recover 1 files and 0 directories",
                                 x.get("errormessage"))
                written = [f for _, _, fs in os.walk(RESTORE) for f in fs] if os.path.isdir(RESTORE) else []
                self.assertEqual([], written)
        x = self.recoverfiles("E2", 'type="CIFS"', [self.entry("/srv/data/d1/e.txt", "e.txt")])
        self.assertEqual(("failed", "5637"), (x.get("value"), x.get("errorcode")), x.attrib)
        x = self.recoverfiles("E3", 'targetdir="%s" type="Oracle"' % RESTORE, [self.entry("/srv/data/d1/e.txt", "e")])
        self.assertEqual(("failed", "5636", "Application type Oracle is not supported"),
                         (x.get("value"), x.get("errorcode"), x.get("warningmessage")), x.attrib)
        x = self.recoverfiles("E4", 'targetdir="%s" type="FileSystem"' % SMALL, [self.entry("/srv/data/huge.bin", "huge.bin")])
        self.assertEqual(("failed", "5589"), (x.get("value"), x.get("errorcode")), x.attrib)
        self.assertEqual([], [n for n in os.listdir(SMALL) if n != "lost+found"])
        # Another command than "recoverfiles" gets no reply.
        self.assertIsNone(self.recover("E5", "<foo/>"))
        # A preparation that is not well-formed fails the job.
        vol = '<vol backedupmountpoint="/srv/data" mountedmountpoint="%s"/>' % self.mp
        d = Dialogue(self.agent, '<restore-init jobname="E7" opname="recoverfiles"><applications><app>%s</app>'
                                 '</applications></restore-init>' % vol)
        self.assertEqual("OK", self.xml(d).get("value"))
        d.send('<restore-prepare note="a&b"/>')
        m = d.message(60)
        self.assertTrue(m is None or ET.fromstring(m[1].decode()).get("value") != "OK", m)
        d.close()
        # Nor one that is not well-formed: what the parser recovers of it is not what was sent.
        x = self.recover("E6", '<recoverfiles %s>%s</recoverfiles>' % (target, self.entry("/srv/data/d1/e.txt&old", "e.txt")))
        self.assertTrue(x is None or x.get("value") != "OK", x is not None and x.attrib)
        self.assertEqual([], [f for _, _, fs in os.walk(RESTORE) for f in fs] if os.path.isdir(RESTORE) else [])


if __name__ == "__main__":
    sys.exit(daemon_e2e.main(__name__))
