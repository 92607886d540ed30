#!/usr/bin/env python3
"""End-to-end application-aware mount of an Oracle image with the real daemon on the
simulated host and the stand-in Oracle: the image and metadata of the restore to the
source, provisioning options for a new SID CLN, and the clone scripts installed with the
agent; the clone comes up under CLN from the image's files (nomount, control file,
recovery, resetlogs, DBNEWID), the TNS file and oratab name it, the reply is right, and
the database password shows up in no command line and no log. Also the ASM switch of
PROD to the image copies, single-instance and RAC (every member restarted on its node).

  oracle_mount_e2e.py --binary path/to/zerizoze [unittest options]   (inside in-simhost.sh --oracle)
"""

import contextlib
import json
import os
import pwd
import shutil
import socket
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import daemon_e2e  # noqa: E402
from asm_e2e import asm_monitors, end_asm_monitor, install_scripts, oraclesim  # noqa: E402
from fsbackup_e2e import BackupRun  # noqa: E402
import maintenance_e2e  # noqa: E402
from maintenance_e2e import Dialogue  # noqa: E402
import oracle_restore_e2e as source_restore  # noqa: E402
from oracle_restore_e2e import GRID, HOME, ORACLE_UID, TRACE, announce, oracle_metadata, runs  # noqa: E402
from fsbackup_e2e import sh  # noqa: E402

PASSWORD = "pa ss'$;x"
CLONE_DIR = "/kdr/kdr_scripts/oracleclone"
METADATA_FILE = ('<oraclebackupmetadata sid="PROD" rmantag="PROD_" username="kdrbk" password="%s" '
                 'instancename="PROD"/>' % PASSWORD.replace("'", "&apos;"))


def options(**changes):
    """CLN's provisioning options, with changes (an empty text drops the option)."""
    opts = {"databasesid": "CLN", "orahome": HOME, "username": "oracle", "standalone": "true"}
    opts.update(changes)
    own = "".join("<%s>%s</%s>" % (k, escape(v), k) for k, v in opts.items() if v)
    return ('<provisioning-options><rrecovery>false</rrecovery><restorableobject name="PROD">%s'
            '</restorableobject></provisioning-options>' % own)


TNS_FILE = HOME + "/network/admin/tnsnames.ora"


def model_db(name):
    return json.loads(oraclesim("show")).get("dbs", {}).get(name, {})


def pmons():
    out = subprocess.run(["ps", "-e", "-o", "args"], capture_output=True, text=True).stdout.split("\n")
    return sorted(l.strip() for l in out if l.strip().startswith("ora_pmon_"))


def slurp(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def image_mount():
    with open("/etc/mnttab") as f:
        for line in f:
            if line.startswith("/dev/dsk/c20t4d0"):
                return line.split("\t")[1]
    return None


IMAGE_DISK = "/dev/rdsk/c20t4d0s0"
ASM_ROOT = "/var/lib/oraclesim/asm"


# The grid home's owner (LongOwnerTest's has a long name and tcsh).
GRID_USER = "grid"


def asm_host():
    """ASM of the grid home, as on a host with ASM staging."""
    oraclesim("home", "add", GRID, "--owner", GRID_USER, "--version", "19.3.0.0.0", "--grid")
    if "+ASM1:" not in slurp("/etc/oratab"):
        with open("/etc/oratab", "a") as f:
            f.write("+ASM1:%s:N\n" % GRID)
    if not json.loads(oraclesim("show")).get("asm"):
        oraclesim("asm", "add", "--home", GRID, "--diskstring", "/dev/rdsk/*")


PROD_RESOURCE = {"START_DEPENDENCIES": "hard(ora.DATA.dg) weak(type:ora.listener.type)",
                 "SPFILE": "+DATA/PROD/spfilePROD.ora"}


def register_prod():
    """PROD in the clusterware as DBCA leaves it: started with its disk group DATA, from its
    spfile there."""
    asm_host()
    if "DATA" not in json.loads(oraclesim("show")).get("dgs", {}):
        os.makedirs("/srv/prod", exist_ok=True)
        with open("/srv/prod/data1", "w") as f:
            f.write("disk\n")
        oraclesim("dg", "add", "DATA", "--disk", "/srv/prod/data1=DATA_0000")
    os.makedirs(ASM_ROOT + "/DATA/PROD", exist_ok=True)
    with open(ASM_ROOT + "/DATA/PROD/spfilePROD.ora", "w") as f:
        f.write("spfile of PROD\n")
    sh("chown", "-R", GRID_USER + ":oinstall", ASM_ROOT + "/DATA")
    oraclesim("crs", "add", "ora.prod.db", *[a for k, v in PROD_RESOURCE.items() for a in ("--attr", k + "=" + v)])


def unregister_prod():
    subprocess.run([GRID + "/bin/crsctl", "delete", "resource", "ora.prod.db", "-f"], stdout=subprocess.DEVNULL)


def clusterware_start(name):
    """srvctl start database of the home, as its owner: the start the clusterware makes at
    a reboot. Its exit code and text."""
    said = subprocess.run(["su", "oracle", "-c", "ORACLE_HOME=%s %s/bin/srvctl start database -d %s" %
                           (HOME, HOME, name)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True)
    return said.returncode, said.stdout


def tree_bytes(top):
    """The bytes of the regular files below top."""
    total = 0
    for root, _, files in os.walk(top):
        for name in files:
            path = os.path.join(root, name)
            if os.path.isfile(path) and not os.path.islink(path):
                total += os.path.getsize(path)
    return total


def sysdba(sid, statements):
    """statements through "sqlplus / as sysdba" as the owner of the home; the output."""
    return subprocess.run(["su", "oracle", "-c", "ORACLE_SID=%s ORACLE_HOME=%s %s/bin/sqlplus -s / as sysdba" %
                           (sid, HOME, HOME)], input=statements, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True).stdout


def model_trace(*settings):
    """PROD's control-file trace as its RMAN writes it, with these model settings for it."""
    with prod_with(*[a for x in settings for a in ("--set", x)]):
        path = "/tmp/prod_cdb_controlfile.trace"
        if os.path.exists(path):
            os.unlink(path)
        subprocess.run(["su", "oracle", "-c", "ORACLE_SID=PROD ORACLE_HOME=%s %s/bin/rman target /" % (HOME, HOME)],
                       input="sql \"alter database backup controlfile to trace as ''%s''\";\nexit\n" % path,
                       stdout=subprocess.DEVNULL, universal_newlines=True, check=True)
        with open(path) as f:
            return f.read()


def lsnrctl(command):
    """lsnrctl of the home as its owner: exit code and text."""
    said = subprocess.run(["su", "oracle", "-c", "ORACLE_HOME=%s %s/bin/lsnrctl %s" % (HOME, HOME, command)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    return said.returncode, said.stdout


def answering(service, times=24):
    """Who answers connects by service name through the listener on port 1521: the
    instance names (or Oracle errors) seen."""
    script = "".join("connect sys/pw@//127.0.0.1:1521/%s\nselect instance_name from v$instance;\n" % service
                     for _ in range(times)) + "exit\n"
    out = subprocess.run(["su", "oracle", "-c", "ORACLE_HOME=%s %s/bin/sqlplus -s /nolog" % (HOME, HOME)],
                         input=script, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         universal_newlines=True).stdout
    return {line.strip() for line in out.splitlines() if line.strip()}


def image_group():
    """The disk group the model has on the image LUN, if any."""
    for name, group in json.loads(oraclesim("show")).get("dgs", {}).items():
        if any(d.get("path") == IMAGE_DISK for d in group.get("disks", {}).values()):
            return name
    return None


def asm_metadata(meta, application=None, members=()):
    """The image's metadata made an ASM backup's: its staging volume is the disk group STG;
    application adds attributes to PROD's application, members (name, number, host, IP)
    its RAC-Config."""
    root = ET.fromstring(oracle_metadata(meta))
    for app in root.iter("application"):
        if app.get("type") == "Oracle":
            app.attrib.update(application or {})
            if members:
                config = ET.SubElement(app, "RAC-Config")
                for name, number, host, ip in members:
                    ET.SubElement(config, "instance", {"name": name, "number": number, "hostname": host, "hostip": ip})
    for lv in root.iter("logicalVolume"):
        if lv.find("hostObject") is not None and lv.get("mountPoint"):
            lv.attrib.update({"isLVM": "true", "lvmType": "asm", "vgName": "STG", "volName": "STG",
                              "fsType": "rawfs", "mountPoint": ""})
    return ET.tostring(root, encoding="unicode")


def asm_sql(script, group):
    subprocess.run(["su", "-", GRID_USER, "-c", "env ORACLE_SID=+ASM1 ORACLE_HOME=%s %s/bin/sqlplus -s / as sysasm "
                    "@/kdr/kdr_scripts/%s %s" % (GRID, GRID, script, group)], stdout=subprocess.DEVNULL,
                   stdin=subprocess.DEVNULL)


def add_prod(*extra):
    oraclesim("db", "stop", "PROD")
    oraclesim("db", "add", "PROD", "--home", HOME, "--user", "sys", "--password", "pw", *extra)
    oraclesim("db", "start", "PROD")


@contextlib.contextmanager
def prod_with(*extra):
    """PROD re-added with these arguments for the block, then as before."""
    add_prod(*extra)
    try:
        yield
    finally:
        add_prod()


def prod_set(setting):
    """PROD re-added with one model setting for the block, then as before."""
    return prod_with("--set", setting)


# PROD as discovery sees it, its facts set by hand: the answers of its views.
DBROW = "select NAME,',',DB_UNIQUE_NAME,',',log_mode,',',dbid,',',database_role,',',open_mode from v$database"
PROD_VIEWS = {
    DBROW: "PROD,PROD,ARCHIVELOG,1234567890,PRIMARY,READ WRITE",
    "checkLogMode.sql": "ARCHIVELOG", "checkDataguard.sql": "PRIMARY", "checkOpenMode.sql": "READ WRITE",
    "checkBCTStatus.sql": "DISABLED",
    "productVersion.sql": "Oracle Database 19c Enterprise Edition Release 19.0.0.0.0 - Production",
    "databaseCompatibility.sql": "19", "incarnation.sql": "2", "select DBID from v$database": "1234567890",
    "select trim(count(ts#)) from v$tablespace": "6",
    "select trim(count(file#)) from v$datafile where status != 'OFFLINE'": "5",
    "tempTbsSize.sql": "33554432", "cellCount.sql": "0", "redoInfo.sql": "3 52428800",
    "select value from v$parameter where upper(name)='DB_NAME'": "PROD",
    "select value from v$parameter where upper(name)='DB_RECOVERY_FILE_DEST'": "no output",
    "select count(value) from v$parameter where upper(name)='DB_CREATE_FILE_DEST'": "0",
    "select value from v$parameter where name='cluster_database'": "FALSE",
    "checkASMInstance.sql": "0", "datafileDeviceFS.sql": "/srv/data",
}


@contextlib.contextmanager
def described_prod():
    """PROD described by hand for the block, behind login profiles that chatter on stderr."""
    add_prod(*[a for k, v in PROD_VIEWS.items() for a in ("--set", "%s=%s" % (k, v))])
    oraclesim("noise", "on")
    try:
        yield
    finally:
        oraclesim("noise", "off")
        add_prod()


def discovered(agent, command='<discover level="wide"/>'):
    """The Oracle applications of a discovery request of its own, by name."""
    body, closed = maintenance_e2e.ask(agent, command)
    assert closed, command
    reply = ET.fromstring(body)
    assert reply.get("value") == "OK", body
    apps = reply.find("applications")
    return {a.get("name"): a for a in (apps if apps is not None else []) if a.get("type") == "Oracle"}


# What any database of PROD's home, release, log mode and role shows, whoever gives its facts.
SHARED_FACTS = ("ORACLE_HOME", "version", "majorReleaseVersion", "isprotectable", "archiveLodMode", "logmode",
                "databaserole", "oracleuser", "isclustered", "CellCount", "useomf")


def assertDescribesClone(test, app, source, description=None, components=()):
    """app describes CLN as the model has it, alike to source where their facts agree, with
    the components of the given description ("Diskgroup" for a clone on ASM); without one,
    its storage is not looked at."""
    clone = model_db("CLN")["clone"]
    test.assertEqual({k: source.get(k) for k in SHARED_FACTS}, {k: app.get(k) for k in SHARED_FACTS})
    own = {"name": "CLN", "instance_name": "CLN", "DBID": str(clone["dbid"]),
           # The resetlogs opens after the control file was made, and after nid.
           "incarnation": "3", "DatafileCount": str(len(clone["datafiles"])),
           # SYSTEM and the TEMP of the trace's tempfile; its two log groups of 200M.
           "TablespaceCount": "2", "numberofredo": "2", "redosize": str(200 << 20), "temptablespacesize": "33554432"}
    test.assertEqual(own, {k: app.get(k) for k in own})
    test.assertNotEqual(source.get("DBID"), app.get("DBID"), "a DBID of its own")
    if description:
        test.assertEqual("true" if description == "Diskgroup" else "false", app.get("isASMInstance"))
        test.assertEqual(sorted(components),
                         sorted(e.get("name") for e in app.iter() if e.get("description") == description))


def clone_sessions(sid="CLN"):
    """The Oracle tool runs of the clone's instance."""
    return [r for r in runs() if r.get("tool") in ("sqlplus", "nid") and r.get("env", {}).get("ORACLE_SID") == sid]


def forget_clone(sid="CLN"):
    """What the unmount's scripts do, so that the next case can clone CLN again."""
    subprocess.run(["/kdr/kdr_scripts/asmclone/OracleASMDBRewind.sh", sid, HOME, "oracle"], stdout=subprocess.DEVNULL)
    subprocess.run(["/kdr/kdr_scripts/oracleclone/cleanupOratab.sh", sid], stdout=subprocess.DEVNULL)
    mount = image_mount()
    if mount:
        sh("umount", mount)
    group = image_group()
    if group:
        # The staging group off the image LUN, as the appliance's unmap leaves it.
        asm_sql("asmDismountDiskgroup.sql", group)
        asm_sql("asmDropDiskgroupForce.sql", group)
        assert image_group() is None, group
        shutil.rmtree("/kdr/touch/" + group, ignore_errors=True)


class OracleMountTest(BackupRun, unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        oraclesim("home", "add", HOME, "--owner", "oracle", "--version", "19.3.0.0.0", "--base", "/u01/app/oracle")
        os.makedirs(HOME + "/network/admin", exist_ok=True)
        # The home's TNS folder is its owner's, as an install leaves it.
        subprocess.run(["chown", "oracle:oinstall", HOME + "/network", HOME + "/network/admin"], check=True)
        with open(HOME + "/network/admin/tnsnames.ora", "w") as f:
            f.write("\n")
        oraclesim("db", "add", "PROD", "--home", HOME, "--user", "sys", "--password", "pw")
        with open("/etc/oratab", "a") as f:
            f.write("PROD:%s:N\n" % HOME)
        BackupRun.setUpClass.__func__(cls)
        install_scripts()

    def setUp(self):
        oraclesim("journal", "reset")
        oraclesim("fault", "clear")
        oraclesim("db", "start", "PROD")
        with open(TNS_FILE, "w") as f:
            f.write("PROD = (DESCRIPTION = (ADDRESS = (HOST = 127.0.0.1)))\n")

    def tearDown(self):
        forget_clone()

    # The restore to the source's image (a clone of the file-system backup's staging LUN,
    # filled as a database backup leaves it), its LUN mapping and reply check.
    image = source_restore.OracleRestoreTest.image
    prepare = source_restore.OracleRestoreTest.prepare
    reply = source_restore.OracleRestoreTest.reply

    @property
    def backed_up(self):
        return source_restore.OracleRestoreTest.backed_up

    def mount(self, job, value="OK", code=None, provisioning=None, restoreoptions=None, zone=None, release=True,
              meta=None, files=(), extra="", policy="quorvanetype#db", prepare_code=None):
        """A one-step mount job: restore-init, restore-prepare and restore-mount; its reply.
        With prepare_code the prepare fails with that code, and its reply is the job's."""
        meta = source_restore.in_zone(meta or oracle_metadata(self.image()), zone)
        sent = [("PROD__rman.conf", METADATA_FILE.encode())] + list(files)
        sending = "".join(announce(name, data).replace('fileindex="1"', 'fileindex="%d"' % (i + 1))
                          for i, (name, data) in enumerate(sent))
        d = Dialogue(self.agent, '<restore-init jobname="%s" opname="mount" mulitRestore="true" '
                                 'mulitRestoreEnd="true" policyoptions="%s">%s%s%s%s</restore-init>'
                                 % (job, policy, meta, options() if provisioning is None else provisioning, sending, extra))
        for _, data in sent:
            d.send(data)
        self.reply(d, "restore-init")
        d.send(self.prepare().replace("</restore-prepare>", extra + "</restore-prepare>"))
        if prepare_code:
            x = self.reply(d, "restore-prepare", "failed", prepare_code)
            d.close()
            return x
        self.reply(d, "restore-prepare")
        d.send('<restore-mount restoreoptions="%s"/>' % restoreoptions if restoreoptions else "<restore-mount/>")
        x = self.reply(d, "restore-mount", value, code, timeout=180)
        # The files the reply names follow it, one frame each.
        listed = x.find("configFiles")
        names = [f.get("filename") for f in listed] if listed is not None else []
        self.sent = dict(zip(names, [d.recv() for _ in names]))
        self.assertIsNone(d.recv())
        d.close()
        # The appliance unmounts a failed mount's image with a job of its own; the next
        # case needs the image free.
        if release or value != "OK":
            mount = image_mount()
            if mount:
                sh("umount", mount)
        return x

    def assertNoPassword(self):
        for r in runs():
            for key in ("argv", "caller_argv"):
                self.assertNotIn("pa ss", " ".join(r.get(key, [])), r.get("tool"))
        self.assertNotIn("pa ss", daemon_e2e.Agent.log())

    def assertCloneRuns(self, db_mount):
        """CLN is open from the image's files, named in oratab and the TNS file."""
        cln = model_db("CLN")
        clone = cln.get("clone", {})
        self.assertTrue(cln.get("running"), cln)
        self.assertEqual(("open", "CLN"), (clone.get("mode"), clone.get("dbname")), clone)
        self.assertIn("ora_pmon_CLN", pmons())
        self.assertIn("ora_pmon_PROD", pmons())
        for key in ("datafiles", "controlfiles", "logfiles", "tempfiles"):
            self.assertTrue(clone.get(key), key)
            for path in clone[key]:
                self.assertTrue(path.startswith(db_mount + "/"), (key, path))
                self.assertTrue(os.path.isfile(path), path)
        self.assertNotEqual(1234567890, clone.get("dbid"), "a DBID of its own")
        self.assertIn("CLN:%s:N" % HOME, slurp("/etc/oratab").splitlines())
        self.assertIn("CLN =", slurp(TNS_FILE))
        self.assertIn("PROD = ", slurp(TNS_FILE))
        pfile = slurp(HOME + "/dbs/initCLN.ora")
        self.assertIn("*.db_name='CLN'", pfile)
        self.assertNotIn("/u02/oradata/PROD", pfile, "nothing of the source's files")
        return clone

    def test_mount_clones_as_the_owner(self):
        x = self.mount("job_42", release=False)
        db_mount = image_mount()
        self.assertIsNotNone(db_mount)
        self.assertEqual(ORACLE_UID, os.stat(db_mount).st_uid, "handed to the owner")
        clone = self.assertCloneRuns(db_mount)
        self.assertEqual([db_mount + "/archivelog/1_10_1234567890.arc"], clone.get("applied"))
        sessions = clone_sessions()
        self.assertTrue(sessions)
        self.assertEqual({ORACLE_UID}, {r["uid"] for r in sessions})
        # The reply's discovery describes the clone from what came up, as a database of
        # PROD's home, release, log mode and role.
        app = [a for a in x.iter("application") if a.get("name") == "CLN"]
        self.assertEqual(1, len(app), ET.tostring(x, encoding="unicode"))
        assertDescribesClone(self, app[0], {"ORACLE_HOME": HOME, "version": PROD_VIEWS["productVersion.sql"],
                                            "majorReleaseVersion": "19", "isprotectable": "true",
                                            "archiveLodMode": "true", "logmode": "ARCHIVELOG",
                                            "databaserole": "PRIMARY", "oracleuser": "oracle", "isclustered": "false",
                                            "CellCount": "0", "useomf": "false", "DBID": "1234567890"})
        # The scripts' logs reach the agent's log.
        log = daemon_e2e.Agent.log()
        for text in ("Control file created.", "archived log for thread 1 with sequence 10",
                     "DBNEWID - Completed succesfully."):
            self.assertIn(text, log)
        self.assertFalse(os.path.lexists(CLONE_DIR + "/CLN_errMsg"))
        self.assertNoPassword()
        # The new database's files come back with the reply: its parameter file, the
        # image's control-file trace and the statement that made its control file.
        self.assertEqual(["CLN_controlfile.trace", "CLN_createcontrolfile.sql", "initCLN.ora"], sorted(self.sent),
                         ET.tostring(x.find("configFiles"), encoding="unicode"))
        self.assertIn(b"*.db_name='CLN'", self.sent["initCLN.ora"])
        self.assertIn(b"CREATE CONTROLFILE", self.sent["CLN_createcontrolfile.sql"])
        self.assertIn(b'"CLN"', self.sent["CLN_createcontrolfile.sql"])

    def test_failed_clone_reports_its_text_and_is_rolled_back(self):
        # The model's fault: the control file cannot be created, after the instance started.
        oraclesim("fault", "add", "--tool", "sqlplus", "--match", "CREATE CONTROLFILE", "--exit", "1", "--stdout",
                  "ORA-01503: CREATE CONTROLFILE failed\nORA-00200: control file could not be created")
        x = self.mount("job_43", value="failed", code="5241")
        text = x.get("errormessage", "")
        self.assertIn("Create controlfile of CLN failed: ORA-01503: CREATE CONTROLFILE failed", text)
        self.assertFalse(os.path.lexists(CLONE_DIR + "/CLN_errMsg"))
        self.assertNotIn("ora_pmon_CLN", pmons(), "nothing left running")
        self.assertFalse(model_db("CLN").get("running"))
        self.assertFalse(os.path.exists(HOME + "/dbs/initCLN.ora"), "the clean-up rewound the clone")
        self.assertFalse(os.path.exists(CLONE_DIR + "/CLN.clone"))
        self.assertNotIn("CLN", slurp("/etc/oratab"))
        self.assertNotIn("CLN", slurp(TNS_FILE))
        self.assertIn("ora_pmon_PROD", pmons())
        self.assertNoPassword()

    def test_mount_under_the_sid_of_a_stopped_clone_leaves_that_clone(self):
        self.mount("job_150")
        sysdba("CLN", "shutdown abort\n")
        self.assertNotIn("ora_pmon_CLN", pmons())
        oraclesim("journal", "reset")
        x = self.mount("job_151", value="failed", code="5241")
        self.assertIn("A clone CLN of an earlier mount is still registered; unmount it first",
                      x.get("errormessage", ""))
        # The earlier clone is the user's until its own unmount: nothing of it goes.
        self.assertTrue(os.path.isfile(CLONE_DIR + "/CLN.clone"), "its record")
        self.assertTrue(os.path.isfile(HOME + "/dbs/initCLN.ora"), "its parameter file")
        self.assertIn("CLN =", slurp(TNS_FILE))
        self.assertIn("CLN:%s:N" % HOME, slurp("/etc/oratab").splitlines())
        self.assertEqual([], [r for r in clone_sessions() if "shutdown abort" in r.get("stdin", "")])

    def test_option_checks_run_no_script(self):
        os.makedirs("/u01/notes", exist_ok=True)
        for job, changes, code in (("job_44", {"orahome": ""}, "5310"),
                                   ("job_45", {"databasesid": "C" * 31}, "5479"),
                                   ("job_46", {"tnsadmindir": "/u01/none"}, "5538"),
                                   ("job_47", {"tnsadmindir": "/u01/notes"}, "5539")):
            with self.subTest(code=code):
                oraclesim("journal", "reset")
                self.mount(job, "failed", code, options(**changes))
                self.assertEqual([], clone_sessions())
                self.assertFalse(os.path.exists(CLONE_DIR + "/CLN.clone"))

    def test_clusterware_check_of_a_rac_clone_shows_no_provisioning_password(self):
        # The provisioning options are the environment of the clusterware's check; a
        # password among them goes on no command line and into no log.
        oraclesim("journal", "reset")
        self.mount("job_70", provisioning=options(standalone="false", password=PASSWORD))
        self.assertTrue([r for r in runs() if r.get("tool") == "srvctl"], "the clusterware was asked")
        for r in runs():
            for key in ("argv", "caller_argv"):
                self.assertNotIn("pa ss", " ".join(r.get(key, [])), r.get("tool"))
        for line in daemon_e2e.Agent.log().splitlines():
            if "Executing" in line or "Launched process" in line:
                self.assertNotIn("pa ss", line)

    def test_hostile_provisioning_values_run_nothing(self):
        canary = "/kdr/pwn"
        # The long one keeps the request under the 64 KiB that an unchallenged peer may send.
        bad = ("$(touch %s)" % canary, "C;touch %s" % canary, "-x", "../../CLN", "C'N", "C\nN", "C" * 30000)
        cases = ([{"databasesid": v} for v in bad] + [{"username": v} for v in bad[:5] + ("root",)] +
                 [{"orahome": v} for v in ("/u01/app/../../tmp", HOME + ";touch " + canary, "$(touch %s)" % canary,
                                           "-" + HOME)] +
                 [{"tnsadmindir": v} for v in ("$(touch %s)" % canary, "/u01/../tmp")])
        for i, changes in enumerate(cases):
            with self.subTest(changes={k: v[:40] for k, v in changes.items()}):
                oraclesim("journal", "reset")
                self.mount("job_7%02d" % i, "failed", source_restore.ANY_CODE, options(**changes))
                self.assertFalse(os.path.lexists(canary))
                self.assertEqual([], clone_sessions())
                self.assertEqual(["ora_pmon_PROD"], pmons())
                self.assertFalse(os.path.exists(CLONE_DIR + "/CLN.clone"))

    def test_hostile_options_are_refused_and_production_keeps_running(self):
        planted = "/tmp/kdr_mount_probe"
        for job, changes, code in (("job_60", {"databasesid": "PROD"}, "5244"),
                                   ("job_61", {"databasesid": "$(touch %s)" % planted}, "5309"),
                                   ("job_62", {"databasesid": "../CLN"}, "5309"),
                                   ("job_63", {"databasesid": "-CLN"}, "5309"),
                                   ("job_64", {"username": "oracle;touch %s" % planted}, "5516"),
                                   ("job_65", {"username": "root"}, "5516"),
                                   ("job_66", {"orahome": HOME + "/$(touch %s)" % planted}, "5311"),
                                   ("job_67", {"tnsadmindir": "`touch %s`" % planted}, "5538")):
            with self.subTest(job=job, code=code):
                oraclesim("journal", "reset")
                self.mount(job, "failed", code, options(**changes))
                self.assertEqual([], clone_sessions())
                self.assertFalse(os.path.exists(planted))
                self.assertIn("ora_pmon_PROD", pmons())
                self.assertTrue(model_db("PROD").get("running"))
                self.assertNotIn("CLN", slurp("/etc/oratab"))

    def test_roll_forward_to_the_time_in_the_source_zone(self):
        self.mount("job_48", restoreoptions="recoverytime#1700000000000", zone="GMT+0530", release=False)
        clone = self.assertCloneRuns(image_mount())
        self.assertEqual("2023-11-15 03:43:20", clone.get("until"))

    def test_child_image_mounted_under_a_new_sid_rolls_forward_to_its_log_ranges(self):
        # An image of a child backup: its end is the first dated log range, filed under the
        # name of the database it was taken of (PROD), while the clone comes up as CLN.
        ranges = (("1", "10", "10", 1699996400, 1700000000), ("1", "11", "11", 1700000000, 1700003600))
        self.mount("job_51", meta=oracle_metadata(self.image(), ranges=ranges), zone="GMT+0530", release=False,
                   policy="quorvanetype#db|oraclechildbackup#true")
        clone = self.assertCloneRuns(image_mount())
        self.assertEqual("2023-11-15 03:43:20", clone.get("until"))

    def test_roll_forward_to_a_time_that_names_no_instant_is_refused(self):
        # Not recovered to the end of the logs in its place: a database of another time.
        for job, value in (("job_152", "-1"), ("job_153", "tomorrow")):
            with self.subTest(value=value):
                x = self.mount(job, "failed", "5241", restoreoptions="recoverytime#" + value)
                self.assertIn("Invalid recovery time", x.get("errormessage", ""))
                self.assertNotIn("ora_pmon_CLN", pmons())
                self.assertFalse(model_db("CLN").get("running"))

    def test_roll_forward_past_the_image_logs_fails_with_the_missing_log(self):
        # PROD's log history holds sequence 11 before the recovery time; the image has 10 only.
        with prod_set("archivedlogs=1 10 2023-11-14 22:00:00;1 11 2023-11-15 01:00:00;1 12 2023-11-15 05:00:00"):
            x = self.mount("job_49", "failed", "5241", restoreoptions="recoverytime#1700000000000", zone="GMT+0530")
        text = x.get("errormessage", "")
        self.assertIn("Recovery of CLN until 2023-11-15:03:43:20 failed: ", text)
        self.assertIn("RMAN-06025: no backup of archived log for thread 1 with sequence 11", text)
        self.assertNotIn("ora_pmon_CLN", pmons())

    def mount_asm(self, job, provisioning=None, options_=(), application=None, members=(), value="OK", code=None,
                  folder="", aliased=False, parameters="", log_piece=False, renamed="CLNSTG", trace=None,
                  copies=("data_D-PROD_I-1_TS-SYSTEM_FNO-1_01",), prepare_code=None, restoreoptions=None):
        """A mount of an ASM backup's image: the image LUN carries the staging disk group STG
        with PROD's copies and logs (in the group's folder of that name, else at its top),
        its parameter file and control-file trace (trace, else TRACE on +DATA) come with the
        request, which names the group CLNSTG; parameters are more lines of its parameter
        file, copies the names of the image copies. With log_piece the
        log is in a backup piece of a log backup, not a copy. With aliased, the copy is
        ASM's system-named file with the copy's name as its alias beside it, as when the two
        folders are one; renamed is the name the request gives the group. The reply and the
        group on the image LUN."""
        asm_host()
        self.image()
        sh("devfsadm")
        # A group dropped before keeps its folder in the model: each image starts clean.
        for stale in ("STG", renamed):
            shutil.rmtree(ASM_ROOT + "/" + stale, ignore_errors=True)
        oraclesim("dg", "add", "STG", "--state", "dismounted", "--disk", IMAGE_DISK + "=STG_0000")
        group = ASM_ROOT + "/STG"
        log = ("PROD_log_0a1b_1_1", "oraclesim archived log 1_10_1234567890.arc\n") if log_piece else \
            ("1_10_1234567890.arc", None)
        for kind, name in [("datafile", c) for c in copies] + [("archivelog", log[0])]:
            sub = "%s/%s" % (group, os.path.join(folder, kind))
            os.makedirs(sub, exist_ok=True)
            path = "%s/%s" % (sub, name)
            if aliased and kind == "datafile":
                path = sub + "/SYSTEM.256.1"
                if not os.path.lexists("%s/%s" % (sub, name)):
                    os.symlink("SYSTEM.256.1", "%s/%s" % (sub, name))
            with open(path, "w") as f:
                f.write(log[1] if kind == "archivelog" and log[1] else kind + "\n")
        sh("chown", "-R", GRID_USER + ":oinstall", ASM_ROOT)
        sh("chmod", "-R", "g+w", ASM_ROOT)
        files = (("PROD__backup.ora", b"*.db_name='PROD'\n*.control_files='+DATA/PROD/control01.ctl'\n" +
                  parameters.encode()),
                 ("PROD_controlfile.trace", (trace or TRACE.replace("/u02/oradata", "+DATA")).encode()))
        own = "".join('<restore-option name="%s" value="%s"/>' % o for o in options_)
        x = OracleMountTest.mount(self, job, value, code, meta=asm_metadata(self.image(), application, members),
                                  files=files, release=False, provisioning=provisioning,
                                  extra='<restore-options><restore-option name="volgroupname" value="%s"/>%s'
                                        '</restore-options>' % (renamed, own), prepare_code=prepare_code,
                                  restoreoptions=restoreoptions)
        return x, image_group()

    def listener(self):
        """The host's listener LISTENER on TCP port 1521, stopped after the case."""
        pid = oraclesim("proc", "start", "--user", "oracle", "--cwd", HOME, "tnslsnr", "LISTENER", "-inherit").strip()
        self.addCleanup(oraclesim, "proc", "stop", pid)

    def test_cdb_clone_beside_production_never_answers_for_productions_pdb(self):
        # Production's PDB1, saved open, offers the service pdb1 on the host's listener; a clone's PDB
        # keeps the name PDB1, and a PDB's default service is its name. Where the clone's
        # own name for it is taken as well, the clone is refused.
        self.listener()
        files = "+DATA/PROD/system01.dbf +DATA/PROD/pdb1/system01.dbf"
        trace = model_trace("pdbs=PDB1", "datafiles=" + files)
        copies = ("data_D-PROD_I-1_TS-SYSTEM_FNO-1_01", "data_D-PROD_I-1_TS-SYSTEM_FNO-2_01")
        for other_pdbs, value in ((None, "OK"), ("CLN_PDB1", "failed")):
            with self.subTest(other_pdbs), prod_with("--set", "pdbs=PDB1", "--set", "pdbsaved=PDB1",
                                                     "--set", "datafiles=" + files):
                if other_pdbs:
                    oraclesim("db", "add", "OTHER", "--home", HOME, "--set", "pdbs=" + other_pdbs,
                              "--set", "pdbsaved=" + other_pdbs)
                    oraclesim("db", "start", "OTHER")
                    self.addCleanup(oraclesim, "db", "stop", "OTHER")
                self.assertEqual({"PROD"}, answering("pdb1"), "production alone before the clone")
                x, group = self.mount_asm("job_93", trace=trace, copies=copies, value=value,
                                          code=None if value == "OK" else "5241")
                self.assertEqual({"PROD"}, answering("pdb1"), "production's service reaches production only")
                rc, services = lsnrctl("services")
                self.assertEqual(0, rc, services)
                self.assertIn('Service "pdb1" has 1 instance(s).\n  Instance "PROD", status READY', services)
                if other_pdbs:
                    self.assertIn("The PDB PDB1 of CLN has the name of a service the host's listener already "
                                  "offers, and so would CLN_PDB1", x.get("errormessage", ""))
                    self.assertNotIn('Instance "CLN"', services)
                    continue
                clone = model_db("CLN").get("clone", {})
                self.assertEqual(("open", "CLN"), (clone.get("mode"), clone.get("dbname")), clone)
                # The clone is reached under names of its own, as its TNS entry says.
                self.assertIn('Service "cln" has 1 instance(s).\n  Instance "CLN", status READY', services)
                self.assertIn('Service "cln_pdb1" has 1 instance(s).\n  Instance "CLN", status READY', services)
                self.assertEqual({"CLN"}, answering("cln_pdb1", 4))
                self.assertIn("(SERVICE_NAME = CLN)", slurp(TNS_FILE))
                forget_clone()

    def test_cdb_clone_brings_a_pdbs_read_only_tablespace_online_inside_that_pdb(self):
        # File 3 is PDB1's read-only tablespace; the trace names it after the open and brings
        # it online inside PDB1. USERS is a tablespace of the root and of PDB1 at once.
        for ts in ("RO", "USERS"):
            with self.subTest(ts):
                files = "+DATA/PROD/system01.dbf +DATA/PROD/users01.dbf +DATA/PROD/pdb1/%s01.dbf" % ts.lower()
                settings = ("pdbs=PDB1", "datafiles=" + files, "readonly=3")
                trace = model_trace(*settings)
                self.assertIn('ALTER SESSION SET CONTAINER = PDB1;\nALTER TABLESPACE "%s" ONLINE;' % ts, trace)
                with prod_with(*[a for x in settings for a in ("--set", x)]):
                    x, group = self.mount_asm("job_94", trace=trace, copies=(
                        "data_D-PROD_I-1_TS-SYSTEM_FNO-1_01", "data_D-PROD_I-1_TS-USERS_FNO-2_01",
                        "data_D-PROD_I-1_TS-%s_FNO-3_01" % ts))
                    clone = model_db("CLN").get("clone", {})
                    self.assertEqual(("open", "CLN"), (clone.get("mode"), clone.get("dbname")),
                                     slurp(CLONE_DIR + "/../asmclone/CLN_errMsg"))
                    self.assertEqual([], clone.get("offline"), "every file online")
                    self.assertIn("+%s/datafile/data_D-PROD_I-1_TS-%s_FNO-3_01" % (group, ts), clone.get("datafiles"))
                forget_clone()

    def test_asm_clone_counts_a_copy_once_beside_its_system_named_file(self):
        x, group = self.mount_asm("job_52", folder="PROD", aliased=True)
        clone = model_db("CLN").get("clone", {})
        self.assertEqual(("open", "CLN"), (clone.get("mode"), clone.get("dbname")), clone)
        self.assertEqual(["+%s/PROD/datafile/data_D-PROD_I-1_TS-SYSTEM_FNO-1_01" % group], clone.get("datafiles"))

    def test_asm_clone_of_a_database_on_large_pages_starts_without_productions_memory(self):
        # Production holds the host's large pages; the clone must not ask for them alone.
        # Nor production's fixed sizes of the buffer cache, shared pool and column store.
        x, group = self.mount_asm("job_53", parameters="*.use_large_pages='ONLY'\n*.sga_target=64G\n"
                                                      "*.sga_max_size=64G\n*.pga_aggregate_target=2G\n"
                                                      "*.db_cache_size=40G\n*.shared_pool_size=8G\n"
                                                      "*.inmemory_size=16G\n")
        clone = model_db("CLN").get("clone", {})
        self.assertEqual(("open", "CLN"), (clone.get("mode"), clone.get("dbname")), clone)
        pfile = slurp(HOME + "/dbs/initCLN.ora")
        for name in ("use_large_pages", "sga_target", "sga_max_size", "db_cache_size", "shared_pool_size",
                     "inmemory_size"):
            self.assertNotIn(name, pfile)
        self.assertIn("*.pga_aggregate_target=2G", pfile)

    def test_asm_clone_leaves_no_restored_log_in_the_oracle_home(self):
        x, group = self.mount_asm("job_79", log_piece=True)
        clone = model_db("CLN").get("clone", {})
        self.assertEqual(("open", "CLN"), (clone.get("mode"), clone.get("dbname")), clone)
        self.assertEqual(["+%s/archivelog/PROD_log_0a1b_1_1" % group], clone.get("applied"))
        self.assertEqual([], os.listdir(HOME + "/dbs/clone_CLN/arch"))

    def test_asm_clone_under_a_redo_load_archives_into_its_disk_group(self):
        # The clone's archived redo must not fill the file system production's home and
        # audit files live on.
        x, group = self.mount_asm("job_88")
        before = tree_bytes(HOME)
        for _ in range(4):
            said = sysdba("CLN", "alter system switch logfile;\n")
            self.assertIn("System altered.", said)
        grown = tree_bytes(HOME) - before
        logs = model_db("CLN").get("clone", {}).get("archivedlogs", [])
        self.assertEqual(4, len(logs), logs)
        for path in logs:
            self.assertTrue(path.startswith("%s/%s/CLN/ARCHIVELOG/" % (ASM_ROOT, group)), path)
        self.assertLess(grown, 1 << 20, "the home's file system took the archived redo")

    def test_mount_of_an_asm_image_clones_into_the_staging_group(self):
        x, group = self.mount_asm("job_50")
        self.assertEqual("CLNSTG", group, "renamed to the requested name on the way in")
        cln = model_db("CLN")
        clone = cln.get("clone", {})
        self.assertTrue(cln.get("running"), cln)
        self.assertEqual(("open", "CLN"), (clone.get("mode"), clone.get("dbname")), clone)
        self.assertIn("ora_pmon_CLN", pmons())
        self.assertEqual(["+%s/datafile/data_D-PROD_I-1_TS-SYSTEM_FNO-1_01" % group], clone.get("datafiles"))
        self.assertEqual(["+%s/archivelog/1_10_1234567890.arc" % group], clone.get("applied"))
        for key in ("controlfiles", "logfiles", "tempfiles"):
            self.assertTrue(clone.get(key), key)
            for path in clone[key]:
                self.assertTrue(path.startswith("+%s/CLN/" % group), (key, path))
        self.assertTrue(os.path.isfile("%s/%s/CLN/control01.ctl" % (ASM_ROOT, group)))
        self.assertIn("CLN:%s:N" % HOME, slurp("/etc/oratab").splitlines())
        self.assertIn("CLN =", slurp(TNS_FILE))
        self.assertEqual(group, slurp("/kdr/touch/CLN.asmappmount"))
        self.assertTrue(os.path.isfile("/kdr/touch/%s/PROD__backup.ora" % group))
        self.assertNotIn("/u02/oradata", slurp(HOME + "/dbs/initCLN.ora"))
        # The reply's discovery already lists the clone.
        names = [a.get("name") for a in x.iter("application") if a.get("type") == "Oracle"]
        self.assertIn("CLN", names)
        self.assertNoPassword()

    @contextlib.contextmanager
    def without_local_asm(self, node):
        """This node without an ASM instance of its own for the block: with node, the
        cluster's ASM runs there (Flex ASM), else nowhere. The local ASM is back after."""
        asm_host()
        end_asm_monitor()
        if node:
            oraclesim("asm", "add", "--home", GRID, "--diskstring", "/dev/rdsk/*", "--node", node)
        try:
            self.assertEqual([], asm_monitors())
            yield
        finally:
            oraclesim("asm", "add", "--home", GRID, "--diskstring", "/dev/rdsk/*")

    def test_asm_image_on_a_flex_asm_node_is_cloned_and_switched_through_the_clusters_asm(self):
        # No ASM instance here; the cluster's runs on node2. The clusterware mounts the
        # image's group there, and the scripts reach it through production's instance.
        grid_uid = pwd.getpwnam(GRID_USER).pw_uid
        for restoretype in ("clone", "asmswitch"):
            with self.subTest(restoretype), prod_set("datafiles=+DATA/PROD/datafile/system.256.1"), \
                    self.without_local_asm("node2"):
                oraclesim("journal", "reset")
                if restoretype == "clone":
                    x, group = self.mount_asm("job_95")
                    clone = model_db("CLN").get("clone", {})
                    self.assertEqual(("open", "CLN"), (clone.get("mode"), clone.get("dbname")), clone)
                    self.assertEqual(["+%s/datafile/data_D-PROD_I-1_TS-SYSTEM_FNO-1_01" % group],
                                     clone.get("datafiles"))
                else:
                    x, group = self.mount_asm("job_96", provisioning="", options_=(("restoretype", "asmswitch"),),
                                              application={"oracleuser": "oracle", "isclustered": "false"})
                    prod = model_db("PROD")
                    self.assertEqual(["+CLNSTG/datafile/data_D-PROD_I-1_TS-SYSTEM_FNO-1_01"],
                                     prod.get("switched", {}).get("datafiles"), prod)
                    self.assertTrue(prod.get("running"), "open from the copies")
                self.assertEqual("CLNSTG", group)
                self.assertEqual("MOUNTED", json.loads(oraclesim("show"))["dgs"][group]["state"])
                starts = [r for r in runs() if r.get("tool") == "srvctl" and "start" in r.get("argv", [])
                          and group in r.get("argv", [])]
                self.assertTrue(starts, "the clusterware mounted the group")
                self.assertEqual({grid_uid}, {r.get("uid") for r in starts})
            if restoretype == "clone":
                forget_clone()

    def test_asm_image_on_a_node_with_no_asm_anywhere_is_refused(self):
        # Refused as before the cluster's ASM was looked for: no grid user to run ASM's tools
        # as (5178), or, once the daemon knows one, no ASM for the disk string (5175).
        with self.without_local_asm(None):
            x, _ = self.mount_asm("job_97", prepare_code=source_restore.ANY_CODE)
            self.assertIn(x.get("errorcode"), ("5175", "5178"), x.attrib)
            self.assertNotIn("ora_pmon_CLN", pmons())
            self.assertFalse([r for r in runs() if r.get("tool") == "srvctl" and "start" in r.get("argv", [])])

    def test_asm_switch_runs_the_database_from_the_image_copies(self):
        with prod_set("datafiles=+DATA/PROD/datafile/system.256.1"):
            x, group = self.mount_asm("job_54", provisioning="", options_=(("restoretype", "asmswitch"),),
                                      application={"oracleuser": "oracle", "isclustered": "false"})
            self.assertEqual("CLNSTG", group)
            prod = model_db("PROD")
            self.assertEqual(["+CLNSTG/datafile/data_D-PROD_I-1_TS-SYSTEM_FNO-1_01"],
                             prod.get("switched", {}).get("datafiles"), prod)
            self.assertTrue(prod.get("running"), "open from the copies")
            self.assertEqual("true", x.get("logReplayed"), x.attrib)
            self.assertEqual([], clone_sessions(), "no clone")
            switches = [r for r in runs() if "switch datafile" in r.get("stdin", "").lower()]
            self.assertEqual([ORACLE_UID], [r["uid"] for r in switches])
            self.assertNoPassword()

    def test_asm_switch_to_a_time_that_names_no_instant_is_refused(self):
        # Not recovered to the end of the logs in its place: production at another moment.
        with prod_set("datafiles=+DATA/PROD/datafile/system.256.1"):
            x, group = self.mount_asm("job_154", provisioning="", options_=(("restoretype", "asmswitch"),),
                                      application={"oracleuser": "oracle", "isclustered": "false"},
                                      restoreoptions="recoverytime#-1", value="failed", code="5712")
            self.assertIn("Invalid recovery time", x.get("errormessage", ""))
            prod = model_db("PROD")
            self.assertFalse(prod.get("switched", {}).get("datafiles"), prod)
            self.assertTrue(prod.get("running"), "production runs on as it was")
            self.assertEqual([], [r for r in runs() if "recover database" in r.get("stdin", "").lower()])

    def test_asm_switch_moves_the_clusterware_resource_of_the_database(self):
        # The clusterware names the resource by the db_unique_name in lower case. Once the
        # switch is done the resource names an spfile made in the staging group; a step of
        # that move that fails puts the resource back as it was, and the switch stands.
        moved = {"START_DEPENDENCIES": "weak(type:ora.listener.type)", "SPFILE": "+CLNSTG/PROD/spfilePROD.ora"}
        for job, fault, after in (("job_68", None, moved),
                                  ("job_82", ("--tool", "sqlplus", "--match", "create spfile", "--exit", "1",
                                              "--stdout", "ORA-17502: ksfdcre:4 Failed to create file\n"),
                                   PROD_RESOURCE),
                                  ("job_83", ("--tool", "crsctl", "--match", "START_DEPENDENCIES", "--times", "1",
                                              "--exit", "1",
                                              "--stdout", "CRS-2510: Resource 'ora.prod.db' used in dependency "
                                                          "'hard' does not exist or is not registered\n"),
                                   PROD_RESOURCE),
                                  # Every change of SPFILE refused: none is taken for done.
                                  ("job_87", ("--tool", "crsctl", "--match", "modify resource .*SPFILE", "--exit", "1",
                                              "--stdout", "CRS-4000: Command Modify failed, or completed with "
                                                          "errors.\n"),
                                   PROD_RESOURCE)):
            with self.subTest(job=job):
                register_prod()
                shutil.rmtree(ASM_ROOT + "/CLNSTG/PROD", ignore_errors=True)
                try:
                    if fault:
                        oraclesim("fault", "add", *fault)
                    with prod_set("datafiles=+DATA/PROD/datafile/system.256.1"):
                        self.mount_asm(job, provisioning="", options_=(("restoretype", "asmswitch"),),
                                       application={"oracleuser": "oracle", "isclustered": "false"})
                        oraclesim("fault", "clear")
                        prod = model_db("PROD")
                        resource = json.loads(oraclesim("show"))["crsres"]["ora.prod.db"]
                        # The next start of the clusterware finds the spfile the resource names.
                        oraclesim("db", "stop", "PROD")
                        started = clusterware_start("PROD")
                        running = model_db("PROD").get("running")
                finally:
                    oraclesim("fault", "clear")
                    unregister_prod()
                    forget_clone()
                self.assertEqual(["+CLNSTG/datafile/data_D-PROD_I-1_TS-SYSTEM_FNO-1_01"],
                                 prod.get("switched", {}).get("datafiles"), prod)
                self.assertEqual(after, {k: resource.get(k) for k in after}, resource)
                if after is moved:
                    self.assertIn("from memory", slurp(ASM_ROOT + "/CLNSTG/PROD/spfilePROD.ora"))
                self.assertEqual(0, started[0], started[1])
                self.assertTrue(running)

    def test_asm_switch_that_fails_before_the_switch_leaves_the_clusterware_resource_as_it_was(self):
        register_prod()
        try:
            oraclesim("fault", "add", "--tool", "rman", "--match", "switch (database|datafile)", "--exit", "1",
                      "--stdout", "RMAN-03002: failure of switch command\n")
            with prod_set("datafiles=+DATA/PROD/datafile/system.256.1"):
                x, _ = self.mount_asm("job_80", provisioning="", options_=(("restoretype", "asmswitch"),),
                                      application={"oracleuser": "oracle", "isclustered": "false"},
                                      value="failed", code="5712")
                oraclesim("fault", "clear")
                resource = json.loads(oraclesim("show"))["crsres"]["ora.prod.db"]
                # A reboot, patching or srvctl start: the clusterware starts production.
                oraclesim("db", "stop", "PROD")
                started = clusterware_start("PROD")
                running = model_db("PROD").get("running")
        finally:
            oraclesim("fault", "clear")
            unregister_prod()
            forget_clone()
        self.assertIn("nothing was switched and PROD runs again as before", x.get("errormessage", ""))
        self.assertEqual(PROD_RESOURCE, {k: resource.get(k) for k in PROD_RESOURCE}, resource)
        self.assertEqual(0, started[0], started[1])
        self.assertTrue(running)

    def test_asm_switch_takes_the_images_copy_over_a_newer_one_of_the_dba(self):
        # The DBA's own copy of datafile 1, taken after the image: the latest copy the
        # control file knows, in the recovery area, or in a group whose name differs from
        # the staging group's only where that has "_" (a LIKE wildcard).
        for job, group, theirs in (("job_59", "CLNSTG", "+FRA/PROD/datafile/system.300.2"),
                                   ("job_89", "CLN_STG", "+CLNXSTG/PROD/datafile/system.300.2")):
            with self.subTest(group=group):
                try:
                    with prod_with("--set", "datafiles=+DATA/PROD/datafile/system.256.1",
                                   "--set", "dbacopies=1=" + theirs):
                        x, _ = self.mount_asm(job, provisioning="", options_=(("restoretype", "asmswitch"),),
                                              application={"oracleuser": "oracle", "isclustered": "false"},
                                              renamed=group)
                        prod = model_db("PROD")
                finally:
                    forget_clone()
                self.assertEqual(["+%s/datafile/data_D-PROD_I-1_TS-SYSTEM_FNO-1_01" % group],
                                 prod.get("switched", {}).get("datafiles"), prod)
                self.assertTrue(prod.get("running"))

    def test_asm_switch_of_a_standby_finds_the_copies_under_its_unique_name(self):
        # The backup of a database the clusterware lists writes under its db_unique_name.
        with prod_with("--unique", "PRODSB", "--set", "datafiles=+DATA/PRODSB/datafile/system.256.1"):
            x, group = self.mount_asm("job_69", provisioning="", options_=(("restoretype", "asmswitch"),),
                                      application={"oracleuser": "oracle", "isclustered": "false",
                                                   "databaserole": "PHYSICAL STANDBY"},
                                      folder="PRODSB")
            prod = model_db("PROD")
            ran = " ".join(r.get("stdin", "") for r in runs()).lower()
        self.assertEqual(["+CLNSTG/PRODSB/datafile/data_D-PROD_I-1_TS-SYSTEM_FNO-1_01"],
                         prod.get("switched", {}).get("datafiles"), prod)
        self.assertTrue(prod.get("running"))
        self.assertIn("recover managed standby database", ran, "the standby's role kept")
        self.assertIn("catalog start with '+clnstg/prodsb/archivelog'", ran)


    def test_asm_switch_of_a_container_database_opens_its_pdbs_as_they_were(self):
        # The open of the root opens only the PDBs whose state was saved: the switch opens
        # again those that were open, in their mode, leaves closed the one that was, and
        # fails when one stays closed.
        refused = ("--tool", "sqlplus", "--match", 'pluggable database "PDB2" open', "--exit", "1",
                   "--stdout", "ORA-65107: Error encountered when processing the current task on instance:1\n")
        for job, fault, value, code, modes in (
                ("job_86", None, "OK", None, {"PDB1": "READ WRITE", "PDB2": "READ ONLY", "PDB3": "MOUNTED"}),
                ("job_87", refused, "failed", "5712", None)):
            with self.subTest(job=job):
                oraclesim("journal", "reset")
                with prod_with("--set", "pdbs=PDB1 PDB2 PDB3", "--set", "datafiles=+DATA/PROD/datafile/system.256.1"):
                    sysdba("PROD", "shutdown immediate\nstartup\nalter pluggable database PDB1 open;\n"
                                   "alter pluggable database PDB2 open read only;\n")
                    if fault:
                        oraclesim("fault", "add", *fault)
                    try:
                        x, _ = self.mount_asm(job, provisioning="", options_=(("restoretype", "asmswitch"),),
                                              application={"oracleuser": "oracle", "isclustered": "false"},
                                              value=value, code=code)
                        prod = model_db("PROD")
                    finally:
                        oraclesim("fault", "clear")
                        forget_clone()
                self.assertEqual(["+CLNSTG/datafile/data_D-PROD_I-1_TS-SYSTEM_FNO-1_01"],
                                 prod.get("switched", {}).get("datafiles"), prod)
                if modes:
                    self.assertEqual(dict(modes, **{"PDB$SEED": "READ ONLY"}), prod.get("pdbmodes"), prod)
                else:
                    self.assertIn("but its PDB PDB1 PDB2 stayed closed: ORA-65107", x.get("errormessage", ""))

    def test_asm_switch_of_a_standby_that_its_broker_applies(self):
        # The Data Guard broker starts Redo Apply whenever the standby mounts or opens. An
        # Active Data Guard standby (opened read-only) that a failed switch stopped opens
        # read-only again, with apply.
        standby = ("--unique", "PRODSB", "--set", "datafiles=+DATA/PRODSB/datafile/system.256.1",
                   "--set", "dmon=1", "--set", "role=PHYSICAL STANDBY")
        refused = ("--tool", "rman", "--match", "switch (database|datafile)", "--exit", "1",
                   "--stdout", "RMAN-03002: failure of switch command\n")
        for job, fault, value, code, said, mode in (
                ("job_84", None, "OK", None, "", "MOUNTED"),
                ("job_85", refused, "failed", "5712", "nothing was switched and PROD runs again as before",
                 "READ ONLY WITH APPLY")):
            with self.subTest(job=job):
                oraclesim("journal", "reset")
                with prod_with(*standby):
                    # Opened as an Active Data Guard standby: STARTUP opens it read-only.
                    sysdba("PROD", "shutdown immediate\nstartup\n")
                    if fault:
                        oraclesim("fault", "add", *fault)
                    try:
                        x, _ = self.mount_asm(job, provisioning="", options_=(("restoretype", "asmswitch"),),
                                              application={"oracleuser": "oracle", "isclustered": "false",
                                                           "databaserole": "PHYSICAL STANDBY"},
                                              folder="PRODSB", value=value, code=code)
                        prod = model_db("PROD")
                        now = sysdba("PROD", "select 'KDR_MODE=' || open_mode from v$database;\n")
                    finally:
                        oraclesim("fault", "clear")
                        forget_clone()
                self.assertIn(said, x.get("errormessage", ""))
                self.assertTrue(prod.get("running"), prod)
                self.assertTrue(prod.get("apply"), "Redo Apply runs")
                self.assertFalse(prod.get("removed"), "still registered")
                self.assertIn("KDR_MODE=" + mode, now)

    def test_asm_switch_that_fails_before_the_switch_leaves_production_running_and_registered(self):
        # RMAN refuses the switch, or the instance does not mount: the control file still
        # names production's files, so production runs again and stays in the clusterware.
        for job, fault in (("job_57", ("--tool", "rman", "--match", "switch (database|datafile)", "--exit", "1",
                                       "--stdout", "RMAN-03002: failure of switch command\n"
                                                   "RMAN-06090: error while looking up datafile copy name")),
                           ("job_58", ("--tool", "sqlplus", "--match", "startup mount", "--times", "1", "--exit", "1",
                                       "--stdout", "ORA-00205: error in identifying control file, check alert log "
                                                   "for more info"))):
            with self.subTest(job=job):
                oraclesim("journal", "reset")
                oraclesim("fault", "clear")
                oraclesim("fault", "add", *fault)
                with prod_set("datafiles=+DATA/PROD/datafile/system.256.1"):
                    x, _ = self.mount_asm(job, provisioning="", options_=(("restoretype", "asmswitch"),),
                                          application={"oracleuser": "oracle", "isclustered": "false"},
                                          value="failed", code="5712")
                    prod = model_db("PROD")
                    srvctl = [r["argv"][1:] for r in runs() if r.get("tool") == "srvctl"]
                    self.assertIn("ora_pmon_PROD", pmons())
                oraclesim("fault", "clear")
                self.assertIn("nothing was switched and PROD runs again as before", x.get("errormessage", ""))
                self.assertTrue(prod.get("running"), prod)
                self.assertEqual("open", prod.get("mode"), prod)
                self.assertFalse(prod.get("switched"), "production's files")
                self.assertFalse(prod.get("removed"), "still registered")
                self.assertEqual([], [c for c in srvctl if c[:1] in (["stop"], ["remove"])])
                self.assertFalse(os.path.exists("/kdr/touch/.clnstg_switch.conf"), "no switch lock left")
                forget_clone()


NODES = "/kdr/kdr_scripts/asmrestore/asm_node_config.conf"
HOST = socket.gethostname().split(".")[0]


class OnMountHost:
    """OracleMountTest's host, image and dialogues, for a class with a host of its own."""

    setUp = OracleMountTest.setUp
    tearDown = OracleMountTest.tearDown
    image = OracleMountTest.image
    prepare = OracleMountTest.prepare
    reply = OracleMountTest.reply
    backed_up = OracleMountTest.backed_up
    mount = OracleMountTest.mount
    mount_asm = OracleMountTest.mount_asm
    assertNoPassword = OracleMountTest.assertNoPassword


class RacSwitchTest(OnMountHost, BackupRun, unittest.TestCase):
    """ASM switches of PROD as a RAC database, on a host of their own: an agent keeps the
    instance it found for a database name while it runs."""

    setUpClass = OracleMountTest.__dict__["setUpClass"]

    def rac_switch(self, job, *settings, value="OK", code=None):
        """An ASM switch of PROD as a RAC database: PROD1 here, PROD2 on node2; the request
        lists the members with instance 2 first."""
        extra = ["--inst", "PROD1@%s,PROD2@node2" % HOST, "--set", "datafiles=+DATA/PROD/datafile/system.256.1"]
        for setting in settings:
            extra += ["--set", setting]
        add_prod(*extra)
        try:
            return self.mount_asm(job, provisioning="", options_=(("restoretype", "asmswitch"),),
                                  application={"oracleuser": "oracle", "isclustered": "true"},
                                  members=(("PROD2", "2", "node2", "192.0.2.12"), ("PROD1", "1", HOST, "127.0.0.1")),
                                  value=value, code=code)
        finally:
            self.nodes = slurp(NODES)
            self.prod = model_db("PROD")
            self.srvctl = [r["argv"][1:] for r in runs() if r.get("tool") == "srvctl"]
            add_prod()

    def test_asm_switch_of_a_rac_database_restarts_every_member(self):
        x, group = self.rac_switch("job_55")
        self.assertEqual("CLNSTG", group)
        self.assertEqual("ASM_NODE1:%s\nASM_NODE2:node2" % HOST, self.nodes)
        self.assertEqual(["+CLNSTG/datafile/data_D-PROD_I-1_TS-SYSTEM_FNO-1_01"],
                         self.prod.get("switched", {}).get("datafiles"), self.prod)
        self.assertTrue(self.prod.get("running"))
        self.assertEqual({"PROD1": True, "PROD2": True}, {i["name"]: i.get("running") for i in self.prod["instances"]})
        for verb in ("stop", "start"):
            self.assertEqual([HOST, "node2"], [c[5] for c in self.srvctl if c[:2] == [verb, "instance"]], verb)
        self.assertFalse(self.prod.get("removed"))
        self.assertNoPassword()

    def test_asm_switch_of_a_rac_database_of_the_clusterware_starts_its_members_from_productions_spfile(self):
        # The members start under the clusterware during the switch: the resource names
        # production's spfile until the switch is done, then one made in the staging group.
        register_prod()
        try:
            x, group = self.rac_switch("job_81")
            resource = json.loads(oraclesim("show"))["crsres"]["ora.prod.db"]
            made = os.path.isfile(ASM_ROOT + "/CLNSTG/PROD/spfilePROD.ora")
        finally:
            unregister_prod()
        self.assertEqual("", x.get("errormessage", ""))
        self.assertEqual({"PROD1": True, "PROD2": True}, {i["name"]: i.get("running") for i in self.prod["instances"]})
        self.assertFalse(self.prod.get("removed"))
        self.assertEqual("+CLNSTG/PROD/spfilePROD.ora", resource["SPFILE"], resource)
        self.assertTrue(made)
        self.assertNotIn("ora.DATA.dg", resource["START_DEPENDENCIES"], resource)

    def test_asm_switch_of_a_rac_database_fails_when_a_member_does_not_start(self):
        x, _ = self.rac_switch("job_56", "nostart=PROD2", value="failed", code="5712")
        text = x.get("errormessage", "")
        self.assertIn("PROD was switched to the image copies in +CLNSTG, but its instance did not start on node node2 "
                      "(running on: %s):" % HOST, text)
        self.assertIn("ORA-01078: failure in processing system parameters", text)
        # The agent then takes the database out of the clusterware.
        self.assertTrue(self.prod.get("removed"), self.prod)
        self.assertIn(["stop", "database", "-d", "PROD", "-f"], self.srvctl)
        self.assertFalse(os.path.exists("/kdr/touch/.clnstg_switch.conf"), "switch lock released")


def add_user(name, uid, shell):
    """A local account of the oinstall group, with its home."""
    with open("/etc/passwd", "a") as f:
        f.write("%s:x:%d:54321:%s:/u01/home/%s:%s\n" % (name, uid, name, name, shell))
    if os.path.exists("/etc/shadow"):
        with open("/etc/shadow", "a") as f:
            f.write("%s:*:19000:0:99999:7:::\n" % name)
    with open("/etc/group") as f:
        groups = f.read()
    with open("/etc/group", "w") as f:
        f.write(groups.replace("oinstall:x:54321:oracle,grid", "oinstall:x:54321:oracle,grid," + name))
    os.makedirs("/u01/home/" + name, exist_ok=True)
    os.chown("/u01/home/" + name, uid, 54321)


@contextlib.contextmanager
def login_shell(user, shell):
    """user's login shell for the block."""
    with open("/etc/passwd") as f:
        before = f.read()
    lines = [l.rsplit(":", 1)[0] + ":" + shell if l.startswith(user + ":") else l for l in before.splitlines()]
    with open("/etc/passwd", "w") as f:
        f.write("\n".join(lines) + "\n")
    try:
        yield
    finally:
        with open("/etc/passwd", "w") as f:
            f.write(before)


class LongOwnerTest(OnMountHost, BackupRun, unittest.TestCase):
    """A grid home whose owner has a name longer than ps shows and a tcsh login, and a
    database owner with a tcsh login."""

    @classmethod
    def setUpClass(cls):
        global GRID_USER
        GRID_USER = "gridinfrastructure"
        add_user(GRID_USER, 54330, "/bin/tcsh")
        OracleMountTest.__dict__["setUpClass"].__func__(cls)

    def test_asm_clone_runs_asm_tools_as_the_grid_owner(self):
        x, group = self.mount_asm("job_80")
        clone = model_db("CLN").get("clone", {})
        self.assertEqual(("open", "CLN"), (clone.get("mode"), clone.get("dbname")), clone)
        self.assertIn(54330, [r.get("uid") for r in runs() if r.get("tool") == "asmcmd"])
        # The agent hands the clone the grid user it knows, its long name whole.
        self.assertIn("GRIDUSER=gridinfrastructure;export GRIDUSER;", daemon_e2e.Agent.log())

    def test_asm_switch_of_a_tcsh_owner(self):
        with login_shell("oracle", "/bin/tcsh"), prod_set("datafiles=+DATA/PROD/datafile/system.256.1"):
            x, group = self.mount_asm("job_81", provisioning="", options_=(("restoretype", "asmswitch"),),
                                      application={"oracleuser": "oracle", "isclustered": "false"})
            prod = model_db("PROD")
        self.assertEqual(["+CLNSTG/datafile/data_D-PROD_I-1_TS-SYSTEM_FNO-1_01"],
                         prod.get("switched", {}).get("datafiles"), prod)


if __name__ == "__main__":
    sys.exit(daemon_e2e.main(__name__))
