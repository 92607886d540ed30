#!/usr/bin/env python3
"""End-to-end restore of an Oracle database to its source with the real daemon on the
simulated host and the stand-in Oracle: the image is a clone of a staging LUN that holds
PROD's image copies, parameter file and control-file copy as the backup leaves them, the
request carries the backup's metadata and PROD__rman.conf; RMAN restores, recovers and
opens the database through the generated scripts, run as the Oracle OS user. An in-band
restore recovers PROD in place from the archived logs of its log image, which a mount job
of its own mounted before.

  oracle_restore_e2e.py --binary path/to/zerizoze [unittest options]   (inside in-simhost.sh --oracle)
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import daemon_e2e  # noqa: E402
from asm_e2e import install_scripts, oraclesim  # noqa: E402
from backup_e2e import checksum  # noqa: E402
from crash_e2e import Crashes  # noqa: E402
from fsbackup_e2e import SOURCE, SOURCE_LUN, STAGING_LUN, BackupRun, sh, tree  # noqa: E402
from maintenance_e2e import Dialogue  # noqa: E402

ANY_CODE = object()  # a failed reply with whatever error code

HOME = "/u01/app/oracle/product/19c/dbhome_1"
GRID = "/u01/app/19.0.0/grid"
DATA_LUN = "6D0C4E2000000000000000000000AC01"
IMAGE_LUN = "6D0C4E2000000000000000000000AB01"
LOG_LUN = "6D0C4E2000000000000000000000AB02"
RMAN_LOG = "/var/kdr/log/PROD_rman.log"
JOURNAL = "/var/lib/oraclesim/journal.jsonl"
ORACLE_UID = 54321
STARS = "*" * 42
OPTIONS = "username#oracle|recover#yes|recoverytime#1700000000000"
PFILE = "*.db_name='PROD'\n*.control_files='/u02/oradata/PROD/control01.ctl'\n"
# PROD's control file as "backup controlfile to trace" writes it: both sets.
TRACE_SET = """--     Set #%d. %s case
STARTUP NOMOUNT
CREATE CONTROLFILE REUSE DATABASE "PROD" %s  ARCHIVELOG
    MAXLOGFILES 16
    MAXDATAFILES 100
LOGFILE
  GROUP 1 '/u02/oradata/PROD/redo01.log'  SIZE 200M BLOCKSIZE 512,
  GROUP 2 '/u02/oradata/PROD/redo02.log'  SIZE 200M BLOCKSIZE 512
-- STANDBY LOGFILE
DATAFILE
  '/u02/oradata/PROD/system01.dbf'
CHARACTER SET AL32UTF8
;
"""
TRACE = ("-- The following are current System-scope REDO Log Archival related parameters\n" +
         TRACE_SET % (1, "NORESETLOGS", "NORESETLOGS") + TRACE_SET % (2, "RESETLOGS", "RESETLOGS") +
         "RECOVER DATABASE USING BACKUP CONTROLFILE\nALTER DATABASE OPEN RESETLOGS;\n"
         "ALTER TABLESPACE TEMP ADD TEMPFILE '/u02/oradata/PROD/temp01.dbf'\n"
         "     SIZE 33554432  REUSE AUTOEXTEND ON NEXT 655360  MAXSIZE 32767M;\n")
METADATA_FILE = ('<oraclebackupmetadata sid="PROD" rmantag="PROD_" username="sys" instancename="PROD" '
                 'spfilepath="%s/dbs/spfilePROD.ora"/>' % HOME)


def image_layout(root):
    """PROD's copy on the staging file system, as the database backup leaves it."""
    os.makedirs(root + "/datafile", exist_ok=True)
    os.makedirs(root + "/archivelog", exist_ok=True)
    with open(root + "/datafile/data_D-PROD_I-1_TS-SYSTEM_FNO-1_01", "w") as f:
        f.write("system datafile copy\n")
    with open(root + "/archivelog/1_10_1234567890.arc", "w") as f:
        f.write("oraclesim archived log 1_10 tag=PROD_ARC_DB made=1700000000 first=2023-11-14 21:00:00\n")
    with open(root + "/PROD__backup.ora", "w") as f:
        f.write(PFILE)
    with open(root + "/cf-D_PROD-id_1234567890.ctl", "w") as f:
        f.write("controlfile\n")
    with open(root + "/PROD_controlfile.trace", "w") as f:
        f.write(TRACE)


def runs():
    """The journal's records of the Oracle tools, in order."""
    try:
        with open(JOURNAL) as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def restore_script(home, stage, log, until):
    """The generated restore script for PROD from the image at stage."""
    return (
        "#!/bin/sh\n\nset -x\nORACLE_SID=PROD\nexport ORACLE_SID\nORACLE_HOME=" + home +
        "\nexport ORACLE_HOME\nORACLE_BASE=/u01/app/oracle\nexport ORACLE_BASE\nPATH=$ORACLE_HOME/bin:$PATH\n"
        "export PATH\n\n"
        "result=`$ORACLE_HOME/bin/sqlplus / as sysdba << EOF\nshutdown immediate;\nexit;\nEOF`\n"
        "result=`$ORACLE_HOME/bin/sqlplus -s / as sysdba << EOF\nWHENEVER SQLERROR EXIT FAILURE\n"
        "set heading off\nset feedback off\nstartup nomount force pfile='" + stage + "/PROD__backup.ora';\n"
        "select status from v\\\\$instance;\ncreate spfile='" + home +
        "/dbs/spfilePROD.ora' from pfile='" + stage + "/PROD__backup.ora';\nshutdown immediate;\nexit;\nEOF`\n\n"
        "retval=$?\nif [ $retval -ne 0 ]; then\n   printf '%s\\n' \"$result\"\n   exit $retval\nfi\n\n"
        "echo \"SPFILE='" + home + "/dbs/spfilePROD.ora'\" > " + home + "/dbs/initPROD.ora\n\n"
        "result=`$ORACLE_HOME/bin/sqlplus -s / as sysdba << EOF\nset heading off\nset feedback off\nstartup nomount;\n"
        "exit;\nEOF`\n\n"
        "result=`$ORACLE_HOME/bin/rman target / log=" + log + " append << EOF\nrun {\nrestore controlfile from '" +
        stage + "/cf-D_PROD-id_1234567890.ctl';\nalter database mount;\n}\n\nexit;\nEOF`\n\n"
        "retval=$?\nif [ $retval -ne 0 ]; then\n   printf '%s\\n' \"$result\"\n   exit $retval\nfi\n\n"
        "archdestcnt=`$ORACLE_HOME/bin/sqlplus -s / as sysdba << EOF\nset head off;\n"
        "select count(value) from v\\\\$parameter where upper(name) = 'LOG_ARCHIVE_DEST' and value is not null;\n"
        "exit;\nEOF`\n\nif [ $? -eq 0 ]; then\n   if [ $archdestcnt -ne 0 ]; then\n"
        "       result=`$ORACLE_HOME/bin/sqlplus -s / as sysdba << EOF\n"
        "ALTER SYSTEM SET DB_RECOVERY_FILE_DEST = '' SCOPE=BOTH;\nexit;\nEOF`\n   fi\nfi\n\n\n"
        "result=`$ORACLE_HOME/bin/rman target / log=" + log + " append << EOF\nrun {\n"
        "allocate channel d0 device type disk;\nallocate channel d1 device type disk;\n"
        "catalog start with '" + stage + "/datafile' noprompt;\ncatalog start with '" + stage +
        "/archivelog' noprompt;\nset until time \"to_date('" + until + "', 'yyyymmddhh24miss')\";\n"
        "restore database;\nrecover database;\n"
        "release channel d0;\nrelease channel d1;\n}\nexit;\nEOF`\n\n"
        "retval=$?\nif [ $retval -ne 0 ]; then\n   printf '%s\\n' \"$result\"\n   exit $retval\nfi\n\n"
        "exit $retval")


def oracle_metadata(meta, inband=False, home=True, ranges=(), live_lun=None):
    """The file-system backup's "hostObjectMetadata" made PROD's: its volume set and entities
    name the database, its applications carry PROD with its Oracle home and the log ranges
    (thread, first, last, begin and end time) in the order the backup wrote them."""
    root = ET.fromstring(meta)
    avs = root.find(".//applicationsAndVolumesets")
    if inband:
        del avs.attrib["datamovementmode"]
    for vs in avs.iter("volumeSet"):
        vs.set("uuid", "PROD")
    for group in avs.iter("stagingVolume"):
        for entity in group.iter("entity"):
            entity.set("entityName", "DATA" if inband else "PROD")
            entity.set("entityType", "Oracle")
            if inband:
                entity.set("entityDescription", "Diskgroup")
    for live in avs.iter("liveVolume"):
        for entity in live.iter("entity"):
            entity.set("entityName", "PROD")
            entity.set("entityType", "Oracle")
        if live_lun:
            for volume in live.iter("logicalVolume"):
                volume.set("uniqueId", live_lun + volume.get("uniqueId")[len(SOURCE_LUN):])
            for host in live.iter("hostObject"):
                host.set("uniqueId", live_lun)
    apps = ET.SubElement(avs, "applications")
    app = ET.SubElement(apps, "application", {"type": "Oracle", "name": "PROD"})
    if home:
        app.set("ORACLE_HOME", HOME)
    seqs = ET.SubElement(app, "LogSequences")
    for thread, first, last, begin, end in ranges:
        ET.SubElement(seqs, "LogSequence", {"Thread": thread, "beginLSN": first, "beginPIT": str(begin),
                                            "endLSN": last, "endPIT": str(end)})
    return ET.tostring(root, encoding="unicode")


def in_zone(meta, zone):
    """The metadata of a backup host in `zone` (as "GMT+0530"), without daylight saving."""
    if not zone:
        return meta
    root = ET.fromstring(meta)
    for host in root.iter("backupHost"):
        host.set("timeZone", zone)
        host.set("isdst", "False")
    return ET.tostring(root, encoding="unicode")


# PROD's log ranges as the in-band backup records them at the unfreeze: thread 2 first, each
# ending at the image's end (thread 1 a little later here, so that the first one shows).
END_PIT = 1798392694
RANGES = (("2", "815", "815", END_PIT - 3600, END_PIT), ("1", "4711", "4711", END_PIT - 3600, END_PIT + 60))


def log_metadata(meta):
    """The metadata of PROD's log image: its volume set and staging entity are PROD_archivelog."""
    root = ET.fromstring(oracle_metadata(meta))
    for vs in root.iter("volumeSet"):
        vs.set("uuid", "PROD_archivelog")
    for group in root.iter("stagingVolume"):
        group.set("uuid", "PROD_archivelog")
        for entity in group.iter("entity"):
            entity.set("entityName", "PROD_archivelog")
    return ET.tostring(root, encoding="unicode")


def log_layout(root):
    """PROD's log staging as a log job leaves it: backup pieces under archivelog, the
    control-file piece at the top."""
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root + "/archivelog")
    for name in ("PROD_0a2b3c4d_1_1", "PROD_0b2b3c4d_1_1"):
        with open(root + "/archivelog/" + name, "w") as f:
            f.write("archived log backup piece\n")
    with open(root + "/cf-D_PROD-id_1234567890.ctl_20261227", "w") as f:
        f.write("controlfile piece\n")
    os.chown(root, ORACLE_UID, ORACLE_UID)


def dba_rman(commands):
    """An RMAN session of the DBA's own on PROD; its output."""
    return subprocess.run(["su", "oracle", "-c", "ORACLE_SID=PROD ORACLE_HOME=%s %s/bin/rman target /" % (HOME, HOME)],
                          input=commands + "\nexit\n", stdout=subprocess.PIPE, universal_newlines=True,
                          check=True).stdout


def catalogued():
    """The backup pieces PROD's control file lists."""
    return [line.split()[2] for line in dba_rman("list backup;").splitlines() if line.startswith("Piece Name: ")]


def prod():
    """The stand-in's PROD: its mode, whether it runs, and every open tried on it."""
    return json.loads(oraclesim("show"))["dbs"]["PROD"]


def announce(name, data):
    return '<sending filename="%s" length="%d" filechecksum="%d" fileindex="1"/>' % (name, len(data), checksum(data))


class OracleRestoreTest(BackupRun, unittest.TestCase):
    metadata = None
    backed_up = None

    @classmethod
    def setUpClass(cls):
        oraclesim("home", "add", HOME, "--owner", "oracle", "--version", "19.3.0.0.0", "--base", "/u01/app/oracle")
        os.makedirs(HOME + "/dbs", exist_ok=True)
        # PROD keeps its files in DATA: a forced dismount of DATA under it brings it down.
        oraclesim("db", "add", "PROD", "--home", HOME, "--user", "sys", "--password", "pw",
                  "--set", "diskgroupNames.sql=DATA")
        # PROD's in-band disk group DATA, on a LUN of its own.
        oraclesim("home", "add", GRID, "--owner", "grid", "--version", "19.3.0.0.0", "--grid")
        with open("/etc/oratab", "a") as f:
            f.write("PROD:%s:N\n+ASM1:%s:N\n" % (HOME, GRID))
        oraclesim("asm", "add", "--home", GRID, "--diskstring", "/dev/rdsk/*")
        sh("hostsim", "ctl", "lun", "add", DATA_LUN, "--size", "64M", "--via", "fc:c20", "--paths", "c20t5d0",
           "--label", "efi")
        sh("devfsadm")
        oraclesim("dg", "add", "DATA", "--disk", "/dev/rdsk/c20t5d0s0=DATA_0000")
        # Login profiles that chatter on stderr, as real ones do.
        oraclesim("noise", "on")
        super().setUpClass()
        install_scripts()

    def setUp(self):
        oraclesim("journal", "reset")
        oraclesim("fault", "clear")
        oraclesim("db", "start", "PROD")
        # The backup's RMAN runs, as the Oracle user, left the database's RMAN log.
        os.makedirs(os.path.dirname(RMAN_LOG), exist_ok=True)
        with open(RMAN_LOG, "w"):
            pass
        os.chown(RMAN_LOG, ORACLE_UID, ORACLE_UID)
        oraclesim("dg", "add", "DATA", "--disk", "/dev/rdsk/c20t5d0s0=DATA_0000")
        for stale in (HOME + "/dbs/initPROD.ora",):
            if os.path.exists(stale):
                os.remove(stale)

    def image(self):
        """The file-system backup's metadata, once the image LUN is a clone of its staging LUN."""
        if OracleRestoreTest.metadata is None:
            image_layout(SOURCE)
            _, _, finish = self.backup("J1", "false", True)
            sh("hostsim", "ctl", "lun", "clone", STAGING_LUN, IMAGE_LUN, "--paths", "c20t4d0")
            meta = finish.find("hostObjectMetadata")
            staging = meta.find(".//stagingVolume/logicalVolume")
            OracleRestoreTest.backed_up = staging.find("hostObject").get("uniqueId")
            OracleRestoreTest.metadata = ET.tostring(meta, encoding="unicode")
        return OracleRestoreTest.metadata

    def prepare(self, lun=IMAGE_LUN, live=None):
        # live: a production LUN the restore writes to, mapped onto itself.
        extra = '<objectMapping hostBackupObjectId="%s" restoeObjectId="%s"/>' % (live, live) if live else ""
        return ('<restore-prepare><hostObject2hyxObject2retoreObjectMappings>'
                '<objectMapping hostBackupObjectId="%s" restoeObjectId="%s"/>%s'
                '</hostObject2hyxObject2retoreObjectMappings></restore-prepare>' % (self.backed_up, lun, extra))

    def reply(self, d, name, value="OK", code=None, timeout=120):
        x = d.xml(timeout)
        self.assertIsNotNone(x, name)
        if code is ANY_CODE:
            self.assertEqual((name, value), (x.tag, x.get("value")), x.attrib)
            self.assertTrue(x.get("errorcode"), x.attrib)
        else:
            self.assertEqual((name, value, code), (x.tag, x.get("value"), x.get("errorcode")), x.attrib)
        return x

    def start(self, job, inband=False, home=True, ranges=(), live_lun=None, scripts="", zone=None,
              metadata=METADATA_FILE):
        """A restore job through "restore-init" (with PROD__rman.conf, `metadata`, and the
        `scripts` element, if any) and "restore-prepare"; `zone`, the backup host's time zone."""
        meta = in_zone(oracle_metadata(self.image(), inband, home, ranges, live_lun), zone)
        data = metadata.encode()
        d = Dialogue(self.agent, '<restore-init jobname="%s" opname="restore" backupname="IMG1">%s%s%s'
                                 '</restore-init>' % (job, meta, scripts, announce("PROD__rman.conf", data)))
        d.send(data)
        self.reply(d, "restore-init")
        d.send(self.prepare(live=live_lun))
        self.reply(d, "restore-prepare")
        return d

    def restore(self, job, options=OPTIONS, value="OK", code=None, home=True, metadata=METADATA_FILE):
        """The restore-mount step of a job; its reply."""
        d = self.start(job, home=home, metadata=metadata)
        d.send('<restore-mount preservemountpoints="true" restoreoptions="%s"/>' % options)
        x = self.reply(d, "restore-mount", value, code)
        return d, x

    def unmount(self, d):
        """The unmount step and the job's final reply."""
        d.send("<restore-unmount/>")
        x = self.reply(d, "restore-unmount")
        self.assertIsNone(d.recv())
        d.close()
        return x

    def ended(self, d):
        """The final reply of a job whose restore step failed; the image is unmounted."""
        self.reply(d, "restore-mount", "failed", "1")
        self.assertIsNone(d.recv())
        d.close()
        self.assertIsNone(self.image_mount())

    def image_mount(self):
        with open("/etc/mnttab") as f:
            for line in f:
                if line.startswith("/dev/dsk/c20t4d0"):
                    return line.split("\t")[1]
        return None

    def sql_statements(self):
        # The helper's frame lines (PROMPT) are no statements.
        out = []
        for r in runs():
            if r.get("tool") == "sqlplus":
                out += [l.strip() for l in r.get("stdin", "").splitlines()
                        if l.strip() and not l.strip().lower().startswith("prompt ")]
        return out

    def test_restore_recovers_and_opens_the_database(self):
        d, _ = self.restore("R1")
        stage = self.image_mount()
        self.assertIsNotNone(stage)
        ran = [r for r in runs() if r.get("tool") in ("sqlplus", "rman") and
               "restore controlfile" in r.get("caller_text", "")]
        self.assertTrue(ran)
        self.maxDiff = None
        self.assertEqual(restore_script(HOME, stage, RMAN_LOG, "20231114221320"), ran[0].get("caller_text"))
        self.assertEqual({ORACLE_UID}, {r.get("uid") for r in ran})
        opens = [r for r in runs() if "alter database open resetlogs;" in r.get("stdin", "")]
        self.assertEqual([ORACLE_UID], [r.get("uid") for r in opens])
        with open(RMAN_LOG) as f:
            self.assertIn(STARS + "R1" + STARS + "\n", f.read())
        self.assertIn("alter database open resetlogs;", self.sql_statements())
        # Opened once, with RESETLOGS, then stopped and started: it runs open.
        self.assertEqual("resetlogs", prod().get("opens", [None])[-1])
        self.assertEqual((True, "open"), (prod().get("running"), prod().get("mode")))
        self.unmount(d)
        self.assertIsNone(self.image_mount())

    def test_restore_leaves_none_of_the_images_records_catalogued(self):
        # The restore catalogues the image's staging to restore from it: those records
        # would outlive the image's unmapping and count as PROD's own backups. The DBA's
        # own backups stay as they are.
        os.makedirs("/u01/fra/PROD", exist_ok=True)
        os.chown("/u01/fra/PROD", ORACLE_UID, ORACLE_UID)
        dba_rman("run {allocate channel t1 device type disk format '/u01/fra/PROD/%U';"
                 "backup archivelog all tag DBA;}")
        dbas = [p for p in catalogued() if p.startswith("/u01/fra/PROD/")]
        self.assertTrue(dbas)
        logged = len(daemon_e2e.Agent.log())
        d, _ = self.restore("R9")
        stage = self.image_mount()
        self.assertIsNotNone(stage)
        catalogues = [r for r in runs() if "catalog start with '%s/archivelog' noprompt;" % stage
                      in r.get("caller_text", "")]
        self.assertTrue(catalogues)
        listed = catalogued()
        self.assertEqual([], [p for p in listed if p.startswith(stage + "/")])
        self.assertEqual(dbas, [p for p in listed if p.startswith("/u01/fra/PROD/")])
        self.assertIn("must be catalogued again", daemon_e2e.Agent.log()[logged:])
        self.unmount(d)

    def test_refused_open_fails_the_restore_and_stops_the_database(self):
        oraclesim("fault", "add", "--tool", "sqlplus", "--match", "open resetlogs", "--ora",
                  "ORA-01194: file 1 needs more recovery to be consistent\n"
                  "ORA-01110: data file 1: '/u02/oradata/PROD/system01.dbf'")
        # The open's own code, the runner's -1, as the reply's unsigned number.
        d, x = self.restore("R7", value="failed", code="4294967295")
        # Oracle's reason, without SQL*Plus's frame around it, in the reply and in the log.
        self.assertEqual("Open of PROD failed: ORA-01194: file 1 needs more recovery to be consistent; "
                         "ORA-01110: data file 1: '/u02/oradata/PROD/system01.dbf'.", x.get("errormessage", "").strip(),
                         x.attrib)
        self.assertRegex(self.agent.log(), r"open resetlogs error=(?:.|\n){0,400}ORA-01194: file 1 needs more recovery")
        self.assertFalse(prod().get("running"))
        statements = self.sql_statements()
        self.assertEqual(["shutdown immediate"], [t.rstrip(";") for t in statements[statements.index(
            "alter database open resetlogs;") + 1:] if t.rstrip(";") in ("shutdown immediate", "startup")])
        self.ended(d)

    def test_restore_fails_before_any_rman_run(self):
        # The last: Oracle refuses the instance's start from the saved parameter file.
        startup = ("--tool", "sqlplus", "--match", "startup nomount force", "--ora",
                   "ORA-01078: failure in processing system parameters\nLRM-00101: unknown parameter name 'db_nmae'")
        # A failed STARTUP fires no WHENEVER SQLERROR: the query after it finds no instance.
        reason = ("Restore of PROD failed: ORA-01078: failure in processing system parameters; "
                  "LRM-00101: unknown parameter name 'db_nmae'; ORA-01034: ORACLE not available.")
        # Refused before its script (a user who does not own PROD's home): PROD runs on.
        refused = "Restore of PROD failed"
        for job, options, home, code, fault, message, running in (
                ("R6", OPTIONS, False, "5752", None, None, True),
                ("R9", "username#grid|recover#yes", True, "5069", None, refused, True),
                ("R8", OPTIONS, True, "5069", startup, reason, False)):
            with self.subTest(code=code, job=job):
                oraclesim("db", "start", "PROD")
                oraclesim("journal", "reset")
                if fault:
                    oraclesim("fault", "add", *fault)
                d, x = self.restore(job, options, "failed", code, home)
                self.assertEqual([], [r for r in runs() if r.get("tool") == "rman"])
                if message:
                    self.assertIn(message, x.get("errormessage", "").strip(), x.attrib)
                self.assertEqual(running, bool(prod().get("running")), "\n".join(self.journal_lines()))
                self.ended(d)

    def add_prod(self, *extra):
        """PROD added again, running, with the `extra` arguments of "db add"."""
        oraclesim("db", "stop", "PROD")
        oraclesim("db", "add", "PROD", "--home", HOME, "--user", "sys", "--password", "pw",
                  "--set", "diskgroupNames.sql=DATA", *extra)
        oraclesim("db", "start", "PROD")

    def test_restore_without_a_user_runs_as_the_owner_of_the_oracle_software(self):
        d, x = self.restore("RU", "recover#yes|recoverytime#1700000000000")
        ran = [r for r in runs() if r.get("tool") == "rman"]
        self.assertTrue(ran)
        self.assertEqual({ORACLE_UID}, {r.get("uid") for r in ran})
        self.assertEqual((True, "open"), (prod().get("running"), prod().get("mode")))
        self.unmount(d)
        # A home whose owner no account names (removed since): nobody to restore PROD as.
        # The step is refused before its script stops PROD.
        owned = (HOME, HOME + "/bin", HOME + "/bin/oracle")
        for path in owned:
            os.lchown(path, 54999, 54999)
        try:
            oraclesim("journal", "reset")
            d, x = self.restore("R2", "recover#yes", "failed", "5037")
        finally:
            for path in owned:
                os.lchown(path, ORACLE_UID, ORACLE_UID)
        self.assertIn("No Oracle OS user for PROD: the request names none, and the owner of the Oracle software in "
                      + HOME + " cannot be told", x.get("errormessage", ""), x.attrib)
        self.assertEqual([], [r for r in runs() if r.get("tool") == "rman"])
        self.assertTrue(prod().get("running"))
        self.ended(d)

    def test_block_change_tracking_comes_back_where_production_kept_it(self):
        # PROD tracks changes in a folder of its data, not of its home (a RAC node's own).
        # The open after the restore tracks there again; where that folder is gone the
        # restore still ends with PROD open, tracking off and a warning in the log.
        folder = "/u01/oradata/PROD/bct"
        bct = folder + "/PROD.bct"
        metadata = METADATA_FILE.replace("/>", ' BCT="true"/>')
        try:
            for job, there, status in (("RB1", True, "ENABLED"), ("RB2", False, "DISABLED")):
                with self.subTest(there=there):
                    shutil.rmtree(folder, ignore_errors=True)
                    if there:
                        os.makedirs(folder)
                        os.chown(folder, ORACLE_UID, ORACLE_UID)
                        with open(bct, "w"):
                            pass
                        os.chown(bct, ORACLE_UID, ORACLE_UID)
                    self.add_prod("--set", "bctfile=" + bct)
                    d, x = self.restore(job, metadata=metadata)
                    self.assertIsNone(x.get("errorcode"), x.attrib)
                    self.assertEqual((True, "open"), (prod().get("running"), prod().get("mode")))
                    tracking = prod().get("bct", {})
                    self.assertEqual(status, tracking.get("status"), prod())
                    if there:
                        self.assertEqual(bct, tracking.get("filename"))
                    else:
                        self.assertTrue(self.agent.wait_for_log(
                            "block change tracking of PROD stays disabled: ORA-19751: could not create the change "
                            "tracking file"))
                    self.assertFalse(os.path.exists(HOME + "/dbs/PROD.bct"))
                    self.unmount(d)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
            self.add_prod()

    def test_missing_archived_log_counts_only_after_this_jobs_banner(self):
        # After the banner: the run counts as finished; the database is opened, not stopped.
        oraclesim("fault", "add", "--tool", "rman", "--match", "restore database", "--exit", "1", "--stdout",
                  "RMAN-06054: media recovery requesting unknown archived log for thread 1")
        d, _ = self.restore("R3")
        statements = self.sql_statements()
        self.assertIn("alter database open resetlogs;", statements)
        self.assertNotIn("shutdown immediate", statements[statements.index("alter database open resetlogs;"):])
        self.unmount(d)

        # Only in an earlier job's part of the log: 5069, and the database is stopped.
        self.setUp()
        with open(RMAN_LOG, "a") as f:
            f.write(STARS + "R0" + STARS + "\nRMAN-06054: media recovery requesting unknown archived log\n")
        oraclesim("fault", "add", "--tool", "rman", "--match", "restore database", "--exit", "1", "--stdout",
                  "RMAN-03002: failure of restore command")
        d, x = self.restore("R4", value="failed", code="5069")
        # RMAN's reason from this job's part of its log alone.
        self.assertEqual("Restore of PROD failed: RMAN-03002: failure of restore command.",
                         x.get("errormessage", "").strip(), x.attrib)
        statements = self.sql_statements()
        self.assertNotIn("alter database open resetlogs;", statements)
        self.assertEqual("shutdown immediate", statements[-2].rstrip(";"))
        self.ended(d)

    def test_without_recovery_the_database_is_left_mounted(self):
        d, _ = self.restore("R5", "username#oracle|recover#no")
        statements = self.sql_statements()
        self.assertNotIn("alter database open resetlogs;", statements)
        tail = [t.rstrip(";") for t in statements if t.rstrip(";") in ("shutdown immediate", "startup")][-2:]
        self.assertEqual(["shutdown immediate", "startup"], tail)
        # On its restored control file the start cannot open it without RESETLOGS.
        self.assertEqual((True, "mounted"), (prod().get("running"), prod().get("mode")))
        self.unmount(d)

        # A start that leaves it down is no restore left mounted: the step fails with Oracle's reason.
        self.setUp()
        pfile = HOME + "/dbs/initPROD.ora"
        oraclesim("fault", "add", "--tool", "sqlplus", "--match", "startup;", "--ora",
                  "ORA-01078: failure in processing system parameters\n"
                  "LRM-00109: could not open parameter file '%s'" % pfile)
        d, x = self.restore("R5S", "username#oracle|recover#no", value="failed", code="4294967295")
        self.assertEqual("Start of PROD failed: ORA-01078: failure in processing system parameters; "
                         "LRM-00109: could not open parameter file '%s'." % pfile, x.get("errormessage", "").strip(),
                         x.attrib)
        self.assertFalse(prod().get("running"))
        self.ended(d)


    def test_cancel_during_the_rman_restore_ends_the_job_and_a_retry_restores(self):
        # RMAN hangs in its restore until it is ended; the appliance cancels the job then.
        oraclesim("fault", "add", "--tool", "rman", "--match", "restore database", "--times", "1", "--hang")
        d = self.start("RC")
        d.send('<restore-mount preservemountpoints="true" restoreoptions="%s"/>' % OPTIONS)
        deadline = time.monotonic() + 120
        while not [r for r in runs() if r.get("tool") == "rman" and r.get("rule") is not None]:
            self.assertLess(time.monotonic(), deadline, "RMAN never reached its restore")
            time.sleep(0.1)
        before = len(self.agent.log())
        cancel = threading.Thread(target=self.agent.send, args=('<job-cancel jobname="RC"/>',),
                                  kwargs={"replies": 0})
        cancel.start()
        try:
            # The step's reply, then the job's final one: both tell of the cancel.
            self.reply(d, "restore-mount", "failed", "5140")
            self.reply(d, "restore-mount", "failed", "5140")
            self.assertIsNone(d.recv())
            d.close()
        finally:
            cancel.join(120)
        log = self.agent.log()[before:]
        self.assertIn("processCancelRequest: cancel set for RC", log)
        self.assertNotIn("Cannot find job RC", log)
        # Nothing of the job is left: no RMAN, no image mount; the half-restored database
        # was stopped to its end, not opened.
        ps = subprocess.run(["ps", "-e", "-o", "args"], capture_output=True, text=True).stdout.splitlines()
        self.assertEqual([], [l for l in ps if l.split() and l.split()[0].endswith("/rman")])
        self.assertNotIn("ora_pmon_PROD", [l.strip() for l in ps])
        self.assertIsNone(self.image_mount())
        self.assertNotIn("alter database open resetlogs;", self.sql_statements())
        lines = self.journal_lines()
        stop = max(i for i, l in enumerate(lines) if "shutdown immediate" in l)
        self.assertLess(self.first(lines, "restore database"), stop, "\n".join(lines))
        self.assertEqual(0, runs()[stop].get("exit"))
        self.assertFalse(json.loads(oraclesim("show"))["dbs"]["PROD"].get("running"))
        # The appliance's next restore of the image brings the database back.
        oraclesim("journal", "reset")
        d, _ = self.restore("RD")
        self.assertIn("alter database open resetlogs;", self.sql_statements())
        self.assertTrue(json.loads(oraclesim("show"))["dbs"]["PROD"].get("running"))
        self.unmount(d)
        self.assertIsNone(self.image_mount())

    def journal_lines(self):
        """Each Oracle tool call as its arguments, with the statements it was given."""
        return [" ".join(r.get("argv", [])) + " " + r.get("stdin", "").replace("\n", " ") for r in runs()]

    def first(self, lines, text):
        return next((i for i, l in enumerate(lines) if text in l), None)

    def test_in_band_restore_stops_and_recovers_in_place(self):
        d = self.start("I1", inband=True)
        d.send('<restore-unmount preservemountpoints="true"/>')
        self.reply(d, "restore-unmount")
        lines = self.journal_lines()
        dg_stop = self.first(lines, "srvctl stop diskgroup -g DATA -f")
        db_stop = self.first(lines, "shutdown immediate")
        self.assertIsNotNone(dg_stop, "\n".join(lines))
        self.assertIsNotNone(db_stop, "\n".join(lines))
        # The database goes down cleanly first: a forced dismount under it would abort it.
        self.assertLess(db_stop, dg_stop)
        self.assertNotIn("aborted", json.loads(oraclesim("show"))["dbs"]["PROD"])

        oraclesim("journal", "reset")
        d.send('<restore-mount restoreoptions="username#oracle"/>')
        x = d.xml(120)
        self.assertIsNotNone(x)
        self.assertEqual("restore-mount", x.tag)
        d.close()
        lines = self.journal_lines()
        dg_start = self.first(lines, "srvctl start diskgroup -g DATA")
        end_backup = self.first(lines, "mountEndBackup.sql")
        self.assertIsNotNone(dg_start, "\n".join(lines))
        self.assertIsNotNone(end_backup, "\n".join(lines))
        self.assertLess(dg_start, end_backup)
        # The mount and end of backup mode reached the stopped instance and brought it up.
        self.assertEqual([0], [r.get("exit") for r in runs() if "mountEndBackup" in json.dumps(r)])
        self.assertTrue(json.loads(oraclesim("show"))["dbs"]["PROD"].get("running"))
        self.assertTrue(self.agent.wait_for_log("CleanupPostRestore: Failed to cleanup post restore, err 1134"))

    def mount_log_image(self, job):
        """The appliance's first step of an in-band restore: PROD's log image mapped and
        mounted by a job of its own, which leaves the mount for the restore."""
        self.image()
        if not os.path.isdir(self.lun_root(LOG_LUN)):
            sh("hostsim", "ctl", "lun", "clone", STAGING_LUN, LOG_LUN, "--paths", "c20t6d0")
            log_layout(self.lun_root(LOG_LUN) + "/s0")
        data = METADATA_FILE.encode()
        d = Dialogue(self.agent, '<restore-init jobname="%s" opname="mount" mulitRestore="true" '
                                 'policyoptions="quorvanetype#log">%s%s</restore-init>'
                                 % (job, log_metadata(self.image()), announce("PROD__rman.conf", data)))
        d.send(data)
        self.reply(d, "restore-init")
        d.send(self.prepare(LOG_LUN))
        self.reply(d, "restore-prepare")
        d.send("<restore-mount/>")
        x = self.reply(d, "restore-mount")
        self.assertIsNone(d.recv())
        d.close()
        return x

    @staticmethod
    def lun_root(lun):
        return os.path.join(os.environ.get("KDR_SIMHOST", "/run/hostsim"), "data", lun)

    def unmount_log_image(self, job, mounted):
        """The appliance's unmount of the log image, with the volume map its mount gave."""
        kept = ET.tostring(mounted.find("applications"), encoding="unicode")
        data = METADATA_FILE.encode()
        d = Dialogue(self.agent, '<restore-init jobname="%s" opname="unmount" mulitRestore="true" '
                                 'mulitRestoreEnd="true" policyoptions="quorvanetype#log">%s%s%s</restore-init>'
                                 % (job, log_metadata(self.image()), kept, announce("PROD__rman.conf", data)))
        d.send(data)
        self.reply(d, "restore-init")
        d.send(self.prepare(LOG_LUN))
        self.reply(d, "restore-prepare")
        d.send("<restore-unmount/>")
        self.reply(d, "restore-unmount")
        self.assertIsNone(d.recv())
        d.close()

    def in_band_restore(self, job, ranges, mounted=None, value="OK", code=None, zone=None,
                        options="username#oracle", stopped=None):
        """An in-band restore of PROD without a recovery time: "restore-unmount" stops the
        database for the appliance's write, "restore-mount" (with the volume map of the log
        image's mount and `options`) brings it back; the last reply. `stopped` runs between
        the two."""
        d = self.start(job, inband=True, ranges=ranges, zone=zone)
        d.send('<restore-unmount preservemountpoints="true"/>')
        self.reply(d, "restore-unmount")
        oraclesim("journal", "reset")
        if stopped:
            stopped()
        logmap = "" if mounted is None else "<logmountmap>%s</logmountmap>" % ET.tostring(
            mounted.find("applications"), encoding="unicode")
        d.send('<restore-mount restoreoptions="%s">%s</restore-mount>' % (options, logmap))
        x = self.reply(d, "restore-mount", value, code)
        self.assertIsNone(d.recv())
        d.close()
        return x

    def recovery(self):
        """The in-band recovery's RMAN run and its statements."""
        ran = [r for r in runs() if r.get("tool") == "rman" and "recover database" in r.get("stdin", "")]
        self.assertEqual(1, len(ran), "\n".join(self.journal_lines()))
        return ran[0], [l.strip() for l in ran[0]["stdin"].splitlines() if l.strip()]

    def test_in_band_restore_recovers_to_the_end_of_the_image(self):
        until = 'set until time "to_date(\'%s\', \'yyyy-mm-dd hh24:mi:ss\')";'
        # An image taken before the backup dated its ranges has ends of 0: no point to
        # recover to (not the epoch), so the recovery runs to the end of the log image's logs.
        undated = (("2", "815", "0", 0, 0), ("1", "4711", "0", 0, 0))
        # The until time is the image's end as the source host's clock read it.
        for i, (name, ranges, lines, zone) in enumerate((
                ("dated image: the first range's end", RANGES, [until % "2026-12-27 17:31:34"], None),
                ("undated image", undated, [], None),
                ("dated image of a host five and a half hours ahead", RANGES, [until % "2026-12-27 23:01:34"],
                 "GMT+0530"))):
            with self.subTest(name):
                mounted = self.mount_log_image("L%d" % i)
                vols = [v for v in mounted.iter("vol") if v.get("mountedvolumeid") == "/dev/dsk/c20t6d0s0"]
                self.assertEqual(1, len(vols), ET.tostring(mounted, encoding="unicode"))
                logs = vols[0].get("mountedmountpoint")
                self.assertIn(logs, self.mounts())

                x = self.in_band_restore("I%d" % i, ranges, mounted, zone=zone)
                self.assertIsNone(x.get("errorcode"), x.attrib)
                self.assertEqual(["/srv/data"], [v.get("mountedmountpoint") for v in x.iter("vol")])
                run, statements = self.recovery()
                self.assertEqual(ORACLE_UID, run.get("uid"))
                self.assertIn("catalog start with '%s/archivelog' noprompt;" % logs, statements)
                self.assertEqual(lines, [l for l in statements if l.startswith("set until")])
                self.assertLess(statements.index("catalog start with '%s/archivelog' noprompt;" % logs),
                                statements.index("recover database;"))
                # Backup mode ended, recovered, opened (with RESETLOGS after a recovery to a
                # point in time only: Oracle refuses it after a complete one), then started.
                opened = "resetlogs" if lines else "open"
                calls = self.journal_lines()
                order = [self.first(calls, t) for t in ("srvctl start diskgroup -g DATA", "mountEndBackup.sql",
                                                        "recover database",
                                                        "alter database open" + (" resetlogs;" if lines else ";"),
                                                        "startup")]
                self.assertNotIn(None, order, "\n".join(calls))
                self.assertEqual(sorted(order), order, "\n".join(calls))
                self.assertEqual(opened, prod().get("opens", [None])[-1])
                self.assertEqual((True, "open"), (prod().get("running"), prod().get("mode")))
                # The image was taken in backup mode: the recovery, not END BACKUP, takes
                # its restored files out of it.
                self.assertNotIn("fractured", prod())
                self.assertIn("ora_pmon_PROD", subprocess.run(["ps", "-e", "-o", "args"], capture_output=True,
                                                              text=True).stdout)

                # The log image stays the mount job's until the appliance unmounts it.
                self.assertIn(logs, self.mounts())
                self.unmount_log_image("U%d" % i, mounted)
                self.assertEqual(["/srv/data"], self.mounts())
                self.assertFalse(os.path.exists(logs))
        # Each restore took its log mount: a restore without one finds none.
        oraclesim("journal", "reset")
        self.in_band_restore("I9", RANGES, value="failed", code="1134")
        self.assertEqual([], [r for r in runs() if r.get("tool") == "rman"])

    def test_in_band_restore_of_a_standby_image_recovers_from_the_mount(self):
        # A standby's image is taken without BEGIN BACKUP: none of its files is in backup
        # mode; the same mount and recovery serve it.
        def add_prod(*extra):
            oraclesim("db", "stop", "PROD")
            oraclesim("db", "add", "PROD", "--home", HOME, "--user", "sys", "--password", "pw",
                      "--set", "diskgroupNames.sql=DATA", *extra)
            oraclesim("db", "start", "PROD")
        add_prod("--set", "backupmode=none")
        mounted = self.mount_log_image("LS")
        try:
            x = self.in_band_restore("IS", RANGES, mounted)
            state, calls = prod(), self.journal_lines()
            self.recovery()
        finally:
            self.unmount_log_image("US", mounted)
            add_prod()
        self.assertIsNone(x.get("errorcode"), x.attrib)
        self.assertLess(self.first(calls, "mountEndBackup.sql"), self.first(calls, "recover database"))
        self.assertEqual(((True, "open"), "resetlogs"),
                         ((state.get("running"), state.get("mode")), state.get("opens", [None])[-1]))

    def test_in_band_restore_without_a_user_runs_as_the_owner_of_the_oracle_software(self):
        # The appliance names no Oracle OS user, neither with the unmount nor with the
        # mount after its write: the recovery runs as the owner of PROD's home.
        mounted = self.mount_log_image("LW")
        try:
            x = self.in_band_restore("IW", RANGES, mounted, options="recover#yes")
        finally:
            self.unmount_log_image("UW", mounted)
        self.assertIsNone(x.get("errorcode"), x.attrib)
        run, _ = self.recovery()
        self.assertEqual(ORACLE_UID, run.get("uid"))
        self.assertEqual((True, "open"), (prod().get("running"), prod().get("mode")))
        self.assertTrue(self.agent.wait_for_log("PROD runs as oracle, the owner of its Oracle software in " + HOME))

    def test_in_band_restore_without_a_user_or_an_owner_is_refused_while_production_runs(self):
        # PROD's home belongs to a number no account has (its owner's account was removed):
        # nobody to recover it as. The unmount is refused before PROD or DATA is stopped,
        # saying why.
        owned = (HOME, HOME + "/bin", HOME + "/bin/oracle")
        for path in owned:
            os.lchown(path, 54999, 54999)
        try:
            d = self.start("IO", inband=True)
            oraclesim("journal", "reset")
            d.send('<restore-unmount preservemountpoints="true"/>')
            x = self.reply(d, "restore-unmount", "failed", "5037")
            d.close()
        finally:
            for path in owned:
                os.lchown(path, ORACLE_UID, ORACLE_UID)
        self.assertIn("No Oracle OS user for PROD: the request names none, and the owner of the Oracle software in "
                      + HOME + " cannot be told", x.get("errormessage", ""), x.attrib)
        lines = self.journal_lines()
        self.assertIsNone(self.first(lines, "shutdown"), "\n".join(lines))
        self.assertIsNone(self.first(lines, "srvctl stop"), "\n".join(lines))
        state = json.loads(oraclesim("show"))
        self.assertTrue(state["dbs"]["PROD"].get("running"))
        self.assertNotIn("aborted", state["dbs"]["PROD"])
        self.assertEqual("MOUNTED", state["dgs"]["DATA"]["state"])
        self.assertIn("/srv/data", self.mounts())

    @staticmethod
    def mounts():
        with open("/etc/mnttab") as f:
            return [line.split("\t")[1] for line in f if line.strip()]

    def assert_production_started_again(self):
        """The prepare's stops and the starts after them, in that order, and PROD running
        cleanly on its mounted disk group."""
        lines = self.journal_lines()
        order = [self.first(lines, t) for t in ("shutdown immediate", "srvctl stop diskgroup -g DATA",
                                                "srvctl start diskgroup -g DATA", "startup")]
        self.assertNotIn(None, order, "\n".join(lines))
        self.assertEqual(sorted(order), order, "\n".join(lines))
        state = json.loads(oraclesim("show"))
        self.assertTrue(state["dbs"]["PROD"].get("running"))
        self.assertNotIn("aborted", state["dbs"]["PROD"])
        self.assertEqual("MOUNTED", state["dgs"]["DATA"]["state"])

    def test_in_band_restore_refused_before_writing_starts_production_again(self):
        # The image names a production LUN this host no longer has: the unmount is refused
        # (5179) before anything is written.
        d = self.start("I3", inband=True, live_lun="600A0B80000000000000000000DEAD01")
        oraclesim("journal", "reset")
        d.send('<restore-unmount preservemountpoints="true"/>')
        x = d.xml(120)
        self.assertIsNotNone(x)
        self.assertEqual(("restore-unmount", "failed", "5179"), (x.tag, x.get("value"), x.get("errorcode")),
                         x.attrib)
        d.close()
        self.assert_production_started_again()
        self.assertTrue(self.agent.wait_for_log("before anything was written to the live volumes"))

    def test_failed_in_band_recovery_replies_with_rmans_reason(self):
        mounted = self.mount_log_image("L7")
        oraclesim("fault", "add", "--tool", "rman", "--match", "recover database", "--exit", "1", "--stdout",
                  "RMAN-00571: ===========================================================\n"
                  "RMAN-03002: failure of recover command at 12/27/2026 17:31:34\n"
                  "ORA-01124: cannot recover data file 1 - file is in use or recovery")
        try:
            x = self.in_band_restore("I7", RANGES, mounted, value="failed", code="5999")
        finally:
            oraclesim("fault", "clear")
            self.unmount_log_image("U7", mounted)
        message = x.get("errormessage", "")
        self.assertIn("RMAN-03002: failure of recover command", message)
        self.assertIn("ORA-01124: cannot recover data file 1 - file is in use or recovery", message)
        self.assertNotIn("RMAN-00571", message)

    def test_refused_open_fails_the_in_band_restore(self):
        mounted = self.mount_log_image("L8")
        oraclesim("fault", "add", "--tool", "sqlplus", "--match", "alter database open", "--ora",
                  "ORA-01194: file 1 needs more recovery to be consistent")
        try:
            x = self.in_band_restore("I8", RANGES, mounted, value="failed", code="5999")
        finally:
            oraclesim("fault", "clear")
            self.unmount_log_image("U8", mounted)
        self.assertIn("Recovery of PROD failed: ORA-01194: file 1 needs more recovery to be consistent",
                      x.get("errormessage", ""))
        self.assertNotEqual("open", prod().get("mode"))

    def test_a_shutdown_that_fails_after_the_in_band_recovery_fails_the_recovery(self):
        # SHUTDOWN is a SQL*Plus command: WHENEVER SQLERROR does not fire and the session
        # exits 0, the instance still open. Another session's shutdown in progress refuses it.
        mounted = self.mount_log_image("L10")
        try:
            x = self.in_band_restore("I10", RANGES, mounted, value="failed", code="5999", stopped=lambda: oraclesim(
                "fault", "add", "--tool", "sqlplus", "--match", "shutdown immediate", "--times", "1", "--ora",
                "ORA-01089: immediate shutdown or close in progress - no operations are permitted"))
        finally:
            oraclesim("fault", "clear")
            self.unmount_log_image("U10", mounted)
        message = x.get("errormessage", "")
        self.assertIn("Recovery of PROD failed: PROD did not shut down after its recovery: ORA-01089: immediate "
                      "shutdown or close in progress - no operations are permitted", message, x.attrib)
        self.assertNotIn("Start of PROD", message, "no start of a database that never stopped")
        self.assertNotIn("ORA-01081", message)
        self.assertEqual([], [r for r in runs() if r.get("tool") in ("sqlplus", "srvctl") and
                              r.get("stdin", "").strip().startswith("startup")], "\n".join(self.journal_lines()))
        self.assertEqual("open", prod().get("mode"), "left as the failed shutdown left it")

    def test_failed_start_after_the_in_band_recovery_replies_with_oracles_reason(self):
        # The recovery opened PROD and shut it down; its start finds no parameter file. The
        # reply fails with Oracle's reason, in the log too.
        mounted = self.mount_log_image("L9")
        pfile = HOME + "/dbs/initPROD.ora"
        oraclesim("fault", "add", "--tool", "sqlplus", "--match", "startup;", "--ora",
                  "ORA-01078: failure in processing system parameters\n"
                  "LRM-00109: could not open parameter file '%s'" % pfile)
        try:
            x = self.in_band_restore("I9S", RANGES, mounted, value="failed", code="5999")
        finally:
            oraclesim("fault", "clear")
            self.unmount_log_image("U9S", mounted)
        reason = ("ORA-01078: failure in processing system parameters; "
                  "LRM-00109: could not open parameter file '%s'" % pfile)
        self.assertIn("Start of PROD failed: " + reason, x.get("errormessage", ""), x.attrib)
        self.assertTrue(self.agent.wait_for_log("start of PROD failed (-1): " + reason))
        self.assertFalse(prod().get("running"))

    def start_held_before_the_unmount(self, job, go):
        """An in-band restore whose site "pre" script holds the unmount until `go` exists,
        once the prepare has stopped PROD and its disk group."""
        if os.path.exists(go):
            os.unlink(go)
        os.makedirs("/kdr/scripts", exist_ok=True)
        with open("/kdr/scripts/wait_for_go.sh", "w") as f:
            f.write("#!/bin/sh\nwhile [ ! -e %s ]; do sleep 0.1; done\n" % go)
        os.chmod("/kdr/scripts/wait_for_go.sh", 0o755)
        d = self.start(job, inband=True, scripts='<scripts><script phase="pre" path="wait_for_go.sh"/></scripts>')
        try:
            d.send('<restore-unmount preservemountpoints="true"/>')
            deadline = time.monotonic() + 60
            while self.first(self.journal_lines(), "srvctl stop diskgroup -g DATA") is None:
                self.assertLess(time.monotonic(), deadline, "\n".join(self.journal_lines()))
                time.sleep(0.05)
        except BaseException:
            with open(go, "w"):
                pass
            d.close()
            raise
        return d

    def test_in_band_restore_cancelled_before_its_unmount_starts_production_again(self):
        # The prepare stops the database and its disk group; the site's "pre" script runs
        # before the unmount and the appliance drops the job meanwhile (a restore job is
        # cancelled by its appliance going away).
        go = "/kdr/tmpdata/IC.go"
        d = self.start_held_before_the_unmount("IC", go)
        try:
            self.assertFalse(json.loads(oraclesim("show"))["dbs"]["PROD"].get("running"))
            seen = self.agent.log().count("IC Messenger::sendHeartBeat(): Failed sending heartbeat")
            d.close()
            deadline = time.monotonic() + 60
            while self.agent.log().count("IC Messenger::sendHeartBeat(): Failed sending heartbeat") == seen:
                self.assertLess(time.monotonic(), deadline, "the agent never saw the appliance go")
                time.sleep(0.1)
        finally:
            with open(go, "w"):
                pass
        self.assertTrue(self.agent.wait_for_log("database PROD started again", timeout=120),
                        "\n".join(self.agent.log().splitlines()[-60:]))
        os.unlink(go)
        self.assert_production_started_again()
        self.assertEqual(1, self.agent.log().count("the job ended before the live volumes were unmounted"))
        self.assertEqual([], [r for r in runs() if r.get("tool") == "rman"])
        # Production stayed mounted: nothing was unmounted for the appliance to write to.
        self.assertIn("/srv/data", self.mounts())

    def test_in_band_restore_left_at_its_unmount_is_retried(self):
        # The appliance goes as soon as it has asked for the unmount: it never writes to
        # the volumes, so production comes back as it was, and its retry of the restore
        # has the unmount done.
        d = self.start("IL", inband=True)
        d.send('<restore-unmount preservemountpoints="true"/>')
        d.close()
        self.assertTrue(self.agent.wait_for_log("IL ~JobDispatcher: removed session context", timeout=180),
                        "\n".join(self.agent.log().splitlines()[-60:]))
        self.assertTrue(self.agent.wait_for_log("database PROD started again", timeout=60),
                        "\n".join(self.agent.log().splitlines()[-60:]))
        self.assertIn("/srv/data", self.mounts())
        self.assert_production_started_again()
        self.assertEqual([], [r for r in runs() if r.get("tool") == "rman"])
        # The appliance's retry of the restore gets its unmount done.
        oraclesim("journal", "reset")
        d = self.start("IM", inband=True)
        d.send('<restore-unmount preservemountpoints="true"/>')
        self.reply(d, "restore-unmount")
        self.assertFalse(json.loads(oraclesim("show"))["dbs"]["PROD"].get("running"))
        d.close()

    def test_in_band_restore_killed_before_its_unmount_reply_starts_production_again(self):
        # The agent is killed after the prepare stopped PROD and DATA, before the appliance
        # heard that the volumes were unmounted: nothing was written to them. The restart
        # mounts production again, then starts DATA and PROD, and leaves nothing recorded;
        # the appliance's retry of the restore gets its unmount done.
        go = "/kdr/tmpdata/IK.go"
        oraclesim("db", "start", "PROD")
        oraclesim("journal", "reset")
        d = self.start_held_before_the_unmount("IK", go)
        try:
            self.assertFalse(prod().get("running"))
            self.agent.proc.send_signal(signal.SIGKILL)
            Crashes.restart(self)
        finally:
            with open(go, "w"):
                pass
            d.close()
        deadline = time.monotonic() + 60
        while not prod().get("running") and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertTrue(prod().get("running"), "\n".join(self.agent.log().splitlines()[-60:]))
        self.assertIn("/srv/data", self.mounts())
        self.assert_production_started_again()
        self.assertEqual([], os.listdir("/kdr/tmpdata/mountruns"))
        os.unlink(go)
        # The appliance's retry of the restore gets its unmount done.
        oraclesim("journal", "reset")
        d = self.start("IN", inband=True)
        d.send('<restore-unmount preservemountpoints="true"/>')
        self.reply(d, "restore-unmount")
        self.assertFalse(prod().get("running"))
        d.close()

    def test_in_band_restore_killed_after_its_unmount_reply_is_retried(self):
        # The appliance has the OK unmount reply and writes PROD's disk group; the agent is
        # killed then. The restart leaves PROD and DATA stopped for the restore run again;
        # the appliance's retry finds PROD's home with no instance running, recovers and
        # opens it on its disk group. (The log image's mount, which hands its mount point
        # to the restore, is made after the restart.)
        self.image()
        files = tree(SOURCE)
        d = self.start("IK1", inband=True, ranges=RANGES)
        try:
            d.send('<restore-unmount preservemountpoints="true"/>')
            self.reply(d, "restore-unmount")
            self.agent.proc.send_signal(signal.SIGKILL)
            Crashes.restart(self)
        finally:
            d.close()
        self.assertFalse(prod().get("running"))
        self.assertNotEqual("MOUNTED", json.loads(oraclesim("show"))["dgs"]["DATA"]["state"])

        mounted = self.mount_log_image("LK")
        oraclesim("journal", "reset")
        try:
            x = self.in_band_restore("IK2", RANGES, mounted)
        finally:
            self.unmount_log_image("UK", mounted)
        self.assertIsNone(x.get("errorcode"), x.attrib)
        self.assertEqual(["/srv/data"], [v.get("mountedmountpoint") for v in x.iter("vol")])
        self.recovery()
        self.assertEqual((True, "open"), (prod().get("running"), prod().get("mode")))
        self.assertEqual("MOUNTED", json.loads(oraclesim("show"))["dgs"]["DATA"]["state"])
        # Production as it was, the log image gone with its unmount, nothing recorded.
        self.assertEqual(["/srv/data"], self.mounts())
        self.assertEqual(files, tree(SOURCE))
        self.assertTrue(self.agent.wait_for_log("IK2 ~JobDispatcher: removed session context", timeout=60))
        runs_left = os.listdir("/kdr/tmpdata/mountruns")
        self.assertEqual([], runs_left, [open("/kdr/tmpdata/mountruns/" + r).read() for r in runs_left])

    def test_in_band_database_left_running_fails_the_preparation(self):
        oraclesim("fault", "add", "--tool", "sqlplus", "--match", "shutdown immediate", "--exit", "1")
        d = self.start("I2", inband=True)
        d.send('<restore-unmount preservemountpoints="true"/>')
        x = d.xml(120)
        self.assertIsNotNone(x)
        self.assertEqual(("failed", "5711"), (x.get("value"), x.get("errorcode")), x.attrib)
        d.close()


if __name__ == "__main__":
    sys.exit(daemon_e2e.main(__name__))
