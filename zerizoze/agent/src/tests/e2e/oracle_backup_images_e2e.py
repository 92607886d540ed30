#!/usr/bin/env python3
"""The clone of PROD on exactly what backups through the real daemon have just written: a
full backup (level 0 copies, the level 1 merge, archived-log backup sets, the control file
and its trace) and then an incremental one onto the same staging, with the stand-in
Oracle's real 19c behaviour on. On a file-system staging LUN the appliance's image of it
is mounted application-aware through the daemon as the clone CLF; on an ASM staging disk
group its image is mounted as the ASM clone CLN, and PROD is switched to its copies. The
replies, the databases' state in the stand-in and their files are checked.

  oracle_backup_images_e2e.py --binary path/to/zerizoze [unittest options]   (inside in-simhost.sh --oracle)
"""

import calendar
import json
import os
import shutil
import subprocess
import sys
import time
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import daemon_e2e  # noqa: E402
import login_profiles  # noqa: E402
import oracle_backup_e2e as backup  # noqa: E402
from backup_e2e import checksum  # noqa: E402
from maintenance_e2e import Dialogue  # noqa: E402
from oracle_backup_e2e import add_db, ctl, journal, sh  # noqa: E402
from oracle_preflight_e2e import GRID, device  # noqa: E402
from oracle_mount_e2e import model_db, pmons, slurp  # noqa: E402

HOME = "/u01/app/oracle/product/19c/dbhome_1"
STAGING_LUN = backup.STAGING_LUN
IMAGE_LUN = "6D0C4E2000000000000000000000AB07"
IMAGE_DISK = "c20t7d0"
CLONE_DIR = "/kdr/kdr_scripts/oracleclone"
TNS_FILE = HOME + "/network/admin/tnsnames.ora"
PROFILE = "/u01/home/oracle/.profile"
DATAFILES = ["/u01/oradata/PROD/system01.dbf", "/u01/oradata/PROD/sysaux01.dbf", "/u01/oradata/PROD/undotbs01.dbf",
             "/u01/oradata/PROD/users01.dbf", "/u01/oradata/PROD/tools01.dbf"]
# PROD's log history before the backups; each log switch of theirs adds one.
LOGS = "1 10 2023-11-14 22:00:00;1 11 2023-11-15 01:00:00"


def lun_files(lun):
    """The files of a LUN's file system as the simulated host keeps it, by path below it."""
    root = os.path.join(os.environ.get("KDR_SIMHOST", "/run/hostsim"), "data", lun, "s0")
    found = {}
    for top, _, files in os.walk(root):
        for name in files:
            found[os.path.relpath(os.path.join(top, name), root)] = os.path.join(top, name)
    return found


def held_logs(files):
    """The log sequences that the archived-log sets among files hold (by their headers)."""
    seqs = []
    for rel, path in files.items():
        if rel.startswith("archivelog/"):
            head = slurp(path)[:200]
            if head.startswith("oraclesim archived log 1_"):
                seqs.append(head.split("_", 1)[1].split()[0])
    return seqs


def image_mount():
    for line in slurp("/etc/mnttab").splitlines():
        if line.startswith("/dev/dsk/%s" % IMAGE_DISK):
            return line.split("\t")[1]
    return None


def options(sid):
    return ('<provisioning-options><rrecovery>false</rrecovery><restorableobject name="PROD"><databasesid>%s'
            '</databasesid><orahome>%s</orahome><username>oracle</username><standalone>true</standalone>'
            '</restorableobject></provisioning-options>' % (sid, HOME))


def announce(name, data):
    return '<sending filename="%s" length="%d" filechecksum="%d" fileindex="1"/>' % (name, len(data), checksum(data))


def image_of_the_backup(cls, meta, sent):
    """The appliance's image of the staging LUN, and what the test class keeps of the backup
    that wrote it: the finish metadata, the files sent, the staged volume and PROD's log
    history as the backups' switches left it (first time, sequence)."""
    sh("hostsim", "ctl", "lun", "clone", STAGING_LUN, IMAGE_LUN, "--paths", IMAGE_DISK)
    sh("devfsadm")
    cls.finish_meta = ET.tostring(meta, encoding="unicode")
    cls.sent = sent
    cls.staged = meta.find(".//stagingVolume/logicalVolume/hostObject").get("uniqueId")
    cls.history = sorted((" ".join(e.split()[2:4]), e.split()[1])
                         for e in model_db("PROD")["set"]["archivedlogs"].split(";") if e.strip())


class FileSystemImageTest(backup.OracleBackup):
    """PROD on a UFS slice, backed up twice onto a UFS staging LUN; the image of that LUN
    mounted as the clone CLF."""

    sent = None
    finish_meta = None
    # More model settings of PROD.
    prod_extra = ""

    @classmethod
    def set_up_host(cls):
        add_db("PROD", extra="--set 'datafiles=%s' --set 'archivedlogs=%s'%s" % (" ".join(DATAFILES), LOGS,
                                                                                 cls.prod_extra))
        ctl("db", "start", "PROD")
        os.makedirs(HOME + "/network/admin", exist_ok=True)
        # The home's TNS folder is its owner's, as an install leaves it.
        subprocess.run(["chown", "oracle:oinstall", HOME + "/network", HOME + "/network/admin"], check=True)
        with open("/etc/oratab", "a") as f:
            f.write("PROD:%s:N\n" % HOME)
        cls.profile = slurp(PROFILE)

    def setUp(self):
        super().setUp()
        ctl("journal", "reset")
        with open(TNS_FILE, "w") as f:
            f.write("PROD = (DESCRIPTION = (ADDRESS = (HOST = 127.0.0.1)))\n")
        self.backed_up()

    def tearDown(self):
        super().tearDown()
        with open(PROFILE, "w") as f:
            f.write(self.profile)
        login_profiles.stderr_noise()
        self.forget_clone()

    @staticmethod
    def forget_clone(sid="CLF"):
        """What the unmount's scripts do, so that the next case can clone again."""
        subprocess.run(["/kdr/kdr_scripts/asmclone/OracleASMDBRewind.sh", sid, HOME, "oracle"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["/kdr/kdr_scripts/oracleclone/cleanupOratab.sh", sid], stdout=subprocess.DEVNULL)
        for path in (HOME + "/dbs/init%s.ora" % sid, CLONE_DIR + "/%s.clone" % sid):
            if os.path.lexists(path):
                os.unlink(path)
        mount = image_mount()
        if mount:
            sh("umount", mount)

    def whole_backup(self, job, preformatted):
        d, x = self.start(job)
        self.assertEqual("OK", x.get("value"), ET.tostring(x).decode())
        x = self.step(d, backup.OUT_OF_BAND_PREPARE.replace('preformatted="false"', 'preformatted="%s"' % preformatted),
                      "backup-prepare")
        self.assertEqual("OK", x.get("value"), ET.tostring(x).decode())
        for name in ("backup-freeze", "backup-unfreeze", "backup-cleanup"):
            x = self.step(d, "<%s/>" % name, name)
            self.assertEqual("OK", x.get("value"), ET.tostring(x).decode())
        x = self.step(d, "<backup-finish/>", "backup-finish")
        self.assertEqual("OK", x.get("value"), ET.tostring(x).decode())
        names = [f.get("filename") for f in x.find("configFiles")]
        sent = dict(zip(names, [d.recv() for _ in names]))
        d.close()
        self.ended()
        return x.find("hostObjectMetadata"), sent

    def backed_up(self):
        """The full backup, then the incremental one onto the staging it left; the image LUN a
        copy of the staging LUN as the second left it."""
        cls = type(self)
        if cls.finish_meta is not None:
            return
        _, _ = self.whole_backup("Job_1", "false")
        cls.after_full = sorted(lun_files(STAGING_LUN))
        ctl("journal", "reset")
        meta, sent = self.whole_backup("Job_2", "true")
        cls.incremental = [s for j in journal() if j["tool"] == "rman" for s in j.get("statements", [])]
        cls.after_incremental = sorted(lun_files(STAGING_LUN))
        image_of_the_backup(cls, meta, sent)

    def mount(self, job, sid="CLF", value="OK", code=None, restoreoptions=None):
        """A one-step app-aware mount of the image with the backup's own metadata; its reply."""
        sent = [("PROD__rman.conf", self.sent["PROD__rman.conf"])]
        d = Dialogue(self.agent, '<restore-init jobname="%s" opname="mount" mulitRestore="true" '
                                 'mulitRestoreEnd="true" policyoptions="quorvanetype#db">%s%s%s</restore-init>'
                                 % (job, self.finish_meta, options(sid), announce(*sent[0])))
        d.send(sent[0][1])
        self.assertEqual(("restore-init", "OK"), self.answer(d))
        d.send('<restore-prepare><hostObject2hyxObject2retoreObjectMappings><objectMapping hostBackupObjectId="%s" '
               'restoeObjectId="%s"/></hostObject2hyxObject2retoreObjectMappings></restore-prepare>'
               % (self.staged, IMAGE_LUN))
        self.assertEqual(("restore-prepare", "OK"), self.answer(d))
        d.send('<restore-mount restoreoptions="%s"/>' % restoreoptions if restoreoptions else "<restore-mount/>")
        x = d.xml(timeout=180)
        self.assertIsNotNone(x)
        self.assertEqual(("restore-mount", value, code), (x.tag, x.get("value"), x.get("errorcode")),
                         ET.tostring(x, encoding="unicode") + self.script_log())
        d.close()
        return x

    def answer(self, d):
        x = d.xml(timeout=120)
        self.assertIsNotNone(x)
        return x.tag, x.get("value")

    @staticmethod
    def script_log():
        return "\n".join(l for l in daemon_e2e.Agent.log().splitlines()
                         if "ORA-" in l or "RMAN-" in l or "SP2-" in l or "clone" in l.lower())[-6000:]

    def test_1_the_backups_wrote_copies_log_sets_and_the_trace(self):
        # What the clone meets: %U copies, %d_%U log sets, the control-file trace and copy.
        copies = [p for p in self.after_incremental if p.startswith("datafile/")]
        self.assertEqual(5, len(copies), self.after_incremental)
        self.assertTrue(all("_FNO-" in p for p in copies), copies)
        for after in (self.after_full, self.after_incremental):
            logs = [p for p in after if p.startswith("archivelog/")]
            self.assertTrue(logs and all(p.startswith("archivelog/PROD_") and p.endswith("_1_1") for p in logs), logs)
        # The incremental's log switches are in the image's sets.
        self.assertIn(self.history[-1][1], held_logs(lun_files(STAGING_LUN)))
        self.assertIn("PROD_controlfile.trace", self.after_incremental)
        self.assertIn("PROD__backup.ora", self.after_incremental)
        self.assertIn("backup incremental level 1 for recover of copy with tag 'PROD_' database skip offline",
                      self.incremental)
        self.assertFalse([s for s in self.incremental if "level 0 as copy" in s], "no new level 0")

    def assertCloneOpen(self, db_mount, sid="CLF"):
        db = model_db(sid)
        clone = db.get("clone", {})
        self.assertTrue(db.get("running"), db)
        self.assertEqual(("open", sid), (clone.get("mode"), clone.get("dbname")), clone)
        self.assertIn("ora_pmon_" + sid, pmons())
        for key in ("datafiles", "controlfiles", "logfiles", "tempfiles"):
            self.assertTrue(clone.get(key), key)
            for path in clone[key]:
                self.assertTrue(path.startswith(db_mount + "/"), (key, path))
                self.assertTrue(os.path.isfile(path), path)
        self.assertNotEqual(1234567890, clone.get("dbid"), "a DBID of its own")
        return clone

    @staticmethod
    def applied(clone, db_mount):
        """The log sequences of the files the clone's recovery applied, in order."""
        image = lun_files(IMAGE_LUN)
        rels = [p[len(db_mount) + 1:] for p in clone.get("applied", [])]
        return sorted({s for rel in rels for s in held_logs({rel: image[rel]})}, key=int)

    def test_2_mount_clones_from_what_the_backups_wrote(self):
        x = self.mount("job_m1")
        db_mount = image_mount()
        self.assertIsNotNone(db_mount)
        clone = self.assertCloneOpen(db_mount)
        self.assertEqual(sorted(db_mount + "/" + p for p in self.after_incremental if p.startswith("datafile/")),
                         sorted(clone["datafiles"]))
        # Every log the sets hold is applied, once.
        self.assertEqual(sorted(set(held_logs(lun_files(IMAGE_LUN))), key=int), self.applied(clone, db_mount))
        self.assertIn("CLF:%s:N" % HOME, slurp("/etc/oratab").splitlines())
        self.assertIn("CLF =", slurp(TNS_FILE))
        names = [a.get("name") for a in x.iter("application") if a.get("type") == "Oracle"]
        self.assertIn("CLF", names)


    def test_3_mount_rolls_forward_to_the_asked_time(self):
        # A second before the newest log the sets hold began: recovered until then, every
        # older log applied and that one not needed.
        held = sorted(set(held_logs(lun_files(IMAGE_LUN))), key=int)
        first = {seq: when for when, seq in self.history}
        seconds = calendar.timegm(time.strptime(first[held[-1]], "%Y-%m-%d %H:%M:%S")) - 1
        until = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(seconds))
        ms = seconds * 1000
        self.mount("job_m2", restoreoptions="recoverytime#%d" % ms)
        clone = self.assertCloneOpen(image_mount())
        self.assertEqual(until, clone.get("until"))
        self.assertEqual(held[:-1], self.applied(clone, image_mount()))



ASM_ROOT = "/var/lib/oraclesim/asm"
SAVED_GROUP = "/var/lib/oraclesim/image-of-KDRPROD"
ASM_DATAFILES = " ".join("+DATA/PROD/datafile/%s.%d.1" % (os.path.basename(f).split(".")[0], 256 + i)
                         for i, f in enumerate(DATAFILES))


def asm_sql(script, group):
    subprocess.run(["su", "-", "grid", "-c", "ORACLE_SID=+ASM ORACLE_HOME=%s %s/bin/sqlplus -s / as sysasm "
                    "@/kdr/kdr_scripts/%s %s" % (GRID, GRID, script, group)], stdout=subprocess.DEVNULL,
                   stdin=subprocess.DEVNULL)


def image_group():
    for name, group in json.loads(ctl("show")).get("dgs", {}).items():
        if any(d.get("path") == "/dev/rdsk/%ss0" % IMAGE_DISK for d in group.get("disks", {}).values()):
            return name
    return None


class AsmImageTest(FileSystemImageTest):
    """PROD on the disk group DATA, backed up twice onto the staging disk group the job
    makes on the staging LUN (KDRPROD); the image of that LUN carries the group as the
    second backup left it, and is mounted as the ASM clone CLN, then for the ASM switch."""

    finish_meta = None
    # The file-system image's case.
    test_3_mount_rolls_forward_to_the_asked_time = None

    @classmethod
    def set_up_host(cls):
        ctl("home", "add", GRID, "--owner", "grid", "--version", "19.3.0.0.0", "--grid")
        with open("/etc/oratab", "a") as f:
            f.write("+ASM:%s:N\nPROD:%s:N\n" % (GRID, HOME))
        ctl("asm", "add", "--home", GRID, "--sid", "+ASM", "--diskstring", "/dev/rdsk/*")
        ctl("dg", "add", "DATA", "--disk", device("data0", 4) + "=DATA_0000", "--mb", "400,1000")
        add_db("PROD", extra="--set checkASMInstance.sql=1 --set diskgroupNames.sql=DATA "
                             "--set spFileDetail.sql=+DATA/PROD/spfilePROD.ora --set 'datafiles=%s' "
                             "--set 'archivedlogs=%s'%s" % (ASM_DATAFILES, LOGS, cls.prod_extra))
        ctl("db", "start", "PROD")
        os.makedirs(HOME + "/network/admin", exist_ok=True)
        # The home's TNS folder is its owner's, as an install leaves it.
        subprocess.run(["chown", "oracle:oinstall", HOME + "/network", HOME + "/network/admin"], check=True)
        cls.profile = slurp(PROFILE)

    def backed_up(self):
        cls = type(self)
        if cls.finish_meta is not None:
            return
        self.whole_backup("Job_1", "false")
        ctl("journal", "reset")
        meta, sent = self.whole_backup("Job_2", "true")
        cls.incremental = [s for j in journal() if j["tool"] == "rman" for s in j.get("statements", [])]
        # The appliance's image of the staging LUN: the group as the backup left it.
        shutil.rmtree(SAVED_GROUP, ignore_errors=True)
        sh("cp", "-a", ASM_ROOT + "/KDRPROD", SAVED_GROUP)
        image_of_the_backup(cls, meta, sent)

    def present_image(self):
        """The image LUN with the group KDRPROD on it, in place of the staging LUN, which
        the appliance has taken off the host."""
        group = image_group()
        if group:
            asm_sql("asmDismountDiskgroup.sql", group)
            asm_sql("asmDropDiskgroupForce.sql", group)
            shutil.rmtree(ASM_ROOT + "/" + group, ignore_errors=True)
        asm_sql("asmDismountDiskgroup.sql", "KDRPROD")
        shutil.rmtree(ASM_ROOT + "/KDRPROD", ignore_errors=True)
        sh("cp", "-a", SAVED_GROUP, ASM_ROOT + "/KDRPROD")
        ctl("dg", "add", "KDRPROD", "--state", "dismounted", "--disk", "/dev/rdsk/%ss0=KDRPROD_0000" % IMAGE_DISK)

    def asm_mount(self, job, sid, switch=False):
        self.present_image()
        files = [(n, self.sent[n]) for n in ("PROD__rman.conf", "PROD__backup.ora", "PROD_controlfile.trace")]
        sending = "".join(announce(n, data).replace('fileindex="1"', 'fileindex="%d"' % (i + 1))
                          for i, (n, data) in enumerate(files))
        own = '<restore-option name="restoretype" value="asmswitch"/>' if switch else ""
        extra = ('<restore-options><restore-option name="volgroupname" value="CLNSTG"/>%s</restore-options>' % own)
        d = Dialogue(self.agent, '<restore-init jobname="%s" opname="mount" mulitRestore="true" '
                                 'mulitRestoreEnd="true" policyoptions="quorvanetype#db">%s%s%s%s</restore-init>'
                                 % (job, self.finish_meta, "" if switch else options(sid), sending, extra))
        for _, data in files:
            d.send(data)
        self.assertEqual(("restore-init", "OK"), self.answer(d))
        d.send('<restore-prepare><hostObject2hyxObject2retoreObjectMappings><objectMapping hostBackupObjectId="%s" '
               'restoeObjectId="%s"/></hostObject2hyxObject2retoreObjectMappings>%s</restore-prepare>'
               % (self.staged, IMAGE_LUN, extra))
        self.assertEqual(("restore-prepare", "OK"), self.answer(d))
        d.send("<restore-mount/>")
        x = d.xml(timeout=180)
        self.assertIsNotNone(x)
        self.assertEqual(("restore-mount", "OK", None), (x.tag, x.get("value"), x.get("errorcode")),
                         ET.tostring(x, encoding="unicode") + self.script_log())
        d.close()
        return x

    def saved(self, folder):
        return sorted(os.listdir(os.path.join(SAVED_GROUP, "PROD", folder)))

    def test_1_the_backups_wrote_copies_log_sets_and_the_trace(self):
        # The job's disk group holds the copies and log sets in the database's folder.
        copies, logs = self.saved("datafile"), self.saved("archivelog")
        self.assertEqual(5, len(copies), copies)
        self.assertTrue(all("_FNO-" not in n and n.endswith("_1") for n in copies), copies)
        self.assertTrue(logs, logs)
        self.assertIn(b"CREATE CONTROLFILE", self.sent["PROD_controlfile.trace"].upper())
        self.assertIn("backup incremental level 1 for recover of copy with tag 'PROD_' database skip offline",
                      self.incremental)
        self.assertFalse([s for s in self.incremental if "level 0 as copy" in s], "no new level 0")

    def test_2_mount_clones_from_what_the_backups_wrote(self):
        x = self.asm_mount("job_a1", "CLN")
        self.assertEqual("CLNSTG", image_group())
        db = model_db("CLN")
        clone = db.get("clone", {})
        self.assertTrue(db.get("running"), db)
        self.assertEqual(("open", "CLN"), (clone.get("mode"), clone.get("dbname")), clone)
        self.assertIn("ora_pmon_CLN", pmons())
        self.assertEqual(["+CLNSTG/PROD/datafile/" + n for n in self.saved("datafile")], sorted(clone["datafiles"]))
        held = {}
        for n in self.saved("archivelog"):
            head = slurp(os.path.join(SAVED_GROUP, "PROD", "archivelog", n))
            held["+CLNSTG/PROD/archivelog/" + n] = head.split("_", 1)[1].split()[0]
        self.assertTrue(clone.get("applied"), clone)
        self.assertEqual(sorted(set(held.values()), key=int), sorted({held[p] for p in clone["applied"]}, key=int))
        for key in ("controlfiles", "logfiles", "tempfiles"):
            self.assertTrue(clone.get(key), key)
            self.assertTrue(all(p.startswith("+CLNSTG/CLN/") for p in clone[key]), clone[key])
        self.assertIn("CLN:%s:N" % HOME, slurp("/etc/oratab").splitlines())
        self.assertIn("CLN", [a.get("name") for a in x.iter("application") if a.get("type") == "Oracle"])
        self.forget_clone("CLN")

    def test_3_switch_runs_prod_from_what_the_backups_wrote(self):
        x = self.asm_mount("job_a2", "PROD", switch=True)
        prod = model_db("PROD")
        self.assertEqual(["+CLNSTG/PROD/datafile/" + n for n in self.saved("datafile")],
                         sorted(prod.get("switched", {}).get("datafiles", [])), prod)
        self.assertTrue(prod.get("running"), "open from the copies")
        self.assertEqual("true", x.get("logReplayed"), x.attrib)
        self.assertNotIn("ora_pmon_CLN", pmons(), "no clone")


# PROD's TOOLS (file 5) read only: the trace leaves it out of CREATE CONTROLFILE and names
# it from MISSING00005 after the open.
class ReadOnly:
    """A clone of PROD whose tablespace TOOLS is read only, on what the backups wrote."""

    finish_meta = None
    prod_extra = " --set readonly=5"
    test_1_the_backups_wrote_copies_log_sets_and_the_trace = None
    test_2_mount_clones_from_what_the_backups_wrote = None
    test_3_mount_rolls_forward_to_the_asked_time = None
    test_3_switch_runs_prod_from_what_the_backups_wrote = None

    def clone_with_tools_read_only(self, sid, db_mount):
        trace = self.sent["PROD_controlfile.trace"].decode() if "PROD_controlfile.trace" in self.sent else \
            slurp(lun_files(IMAGE_LUN)["PROD_controlfile.trace"])
        create = trace.split("CREATE CONTROLFILE", 2)[1].split("CHARACTER SET")[0]
        self.assertNotIn("tools", create.lower(), "the trace lists no read-only file")
        self.assertIn("ALTER DATABASE RENAME FILE 'MISSING00005'", trace)
        clone = model_db(sid).get("clone", {})
        self.assertEqual(("open", sid), (clone.get("mode"), clone.get("dbname")), clone)
        numbers = dict(zip(clone.get("filenumbers", []), clone.get("datafiles", [])))
        self.assertEqual([1, 2, 3, 4, 5], sorted(numbers), clone)
        self.assertTrue(numbers[5].startswith(db_mount + "/"), numbers[5])
        self.assertEqual(["TOOLS"], clone.get("readonly"))
        self.assertEqual([], clone.get("offline"), "every file online")
        return clone, numbers[5]


class ReadOnlyTablespaceTest(ReadOnly, FileSystemImageTest):
    """The file-system image of PROD with TOOLS read only, cloned as CLF."""

    def test_clone_opens_with_the_read_only_tablespace_and_its_file(self):
        self.mount("job_r1")
        db_mount = image_mount()
        clone = self.assertCloneOpen(db_mount)
        _, tools = self.clone_with_tools_read_only("CLF", db_mount)
        self.assertIn("_FNO-5_", tools)
        self.assertTrue(os.path.isfile(tools), tools)
        self.assertEqual(sorted(db_mount + "/" + p for p in self.after_incremental if p.startswith("datafile/")),
                         sorted(clone["datafiles"]))


class ReadOnlyAsmTest(ReadOnly, AsmImageTest):
    """The ASM image of PROD with TOOLS read only, cloned as CLN: no copy's name tells its number."""

    def test_clone_opens_with_the_read_only_tablespace_and_its_file(self):
        self.asm_mount("job_r2", "CLN")
        clone, tools = self.clone_with_tools_read_only("CLN", "+CLNSTG")
        self.assertEqual(["+CLNSTG/PROD/datafile/" + n for n in self.saved("datafile")], sorted(clone["datafiles"]))
        # The copy named for file 5 is the copy of TOOLS (its header says so).
        self.assertIn("file#=5 ", slurp(ASM_ROOT + "/CLNSTG/" + tools.split("/", 1)[1]))
        self.forget_clone("CLN")


if __name__ == "__main__":
    sys.exit(daemon_e2e.main(__name__))
