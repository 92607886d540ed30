#!/usr/bin/env python3
"""The installed clone, switch and recovery scripts under dash on images that the stand-in
Oracle's RMAN has just written with the agent's own backup commands (image copies as %U on
a file system and %u_%p in the database's folder of a disk group, archived-log backups as
%d_%U and %u, the control-file trace as the database writes it), with the stand-in's real
19c behaviour on: fuzzy copies that need their logs, RECOVER that reads only archived-log
files, ORA-00278 between logs, a grid home of root's and asmcmd refused as root, databases
that are shut, mounted or open, RMAN's one-word connect strings, CDB traces with PDB
tempfiles. Also the login profiles of the owner (quiet, stderr noise, stdout noise, oraenv
asking for the SID, glogin.sql output, German NLS): the file-system clone, the ASM clone,
their rewinds and the switch come out the same behind each.

  oracle_clone_images_e2e.py --binary path/to/zerizoze [unittest options]   (inside in-simhost.sh --oracle)
"""

import json
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import daemon_e2e  # noqa: E402
import login_profiles  # noqa: E402
from asm_e2e import install_scripts, oraclesim  # noqa: E402
import oracle_restore_e2e as restore  # noqa: E402

HOME = restore.HOME
GRID = restore.GRID
SCRIPTS = "/kdr/kdr_scripts"
ASM_ROOT = "/var/lib/oraclesim/asm"
IMAGE = "/srv/fsimage"
TNS_DIR = HOME + "/network/admin"
DATAFILES = ["/u02/oradata/PROD/system01.dbf", "/u02/oradata/PROD/sysaux01.dbf", "/u02/oradata/PROD/undotbs01.dbf",
             "/u02/oradata/PROD/users01.dbf"]
# PROD's log history: thread, sequence and first time of each log (the database's clock).
LOGS = "1 10 2023-11-14 22:00:00;1 11 2023-11-15 01:00:00;1 12 2023-11-15 05:00:00"
PROFILE = "/u01/home/oracle/.profile"

# The agent's RMAN runs, as it composes them: the level 0 image copy into the staging
# folder, the archive-log backup beside it and the control file to trace.
COPY_RUN = ("run {set command id to 'kdr';allocate channel d0 device type disk format '%s';"
            "backup incremental level 0 as copy  database tag 'PROD_1' skip offline;release channel d0;}")
LOG_RUN = ("run {set command id to 'kdr';allocate channel d0 device type disk format '%s';"
           "backup archivelog from time \"to_date('2023-11-14 00:00:00','yyyy-mm-dd hh24:mi:ss')\" "
           "FILESPERSET 1 tag PROD_LOG force;release channel d0;}")
TRACE_RUN = "sql \"alter database backup controlfile to trace as ''%s''\";"


def model_db(name):
    return json.loads(oraclesim("show")).get("dbs", {}).get(name, {})


def pmons():
    out = subprocess.run(["ps", "-e", "-o", "args"], capture_output=True, text=True).stdout.split("\n")
    return sorted(line.strip() for line in out if line.strip().startswith("ora_pmon_"))


def dash(script, *args, env=None, user=None):
    """The installed script under dash (as user through su, else as root): exit code and output."""
    if user:
        words = ["env"] + ["%s='%s'" % kv for kv in (env or {}).items()] + ["dash", SCRIPTS + "/" + script]
        argv = ["su", "-", user, "-c", " ".join(words + ["'%s'" % a for a in args])]
        full = dict(os.environ)
    else:
        argv = ["dash", SCRIPTS + "/" + script] + list(args)
        full = dict(os.environ)
        full.update(env or {})
    p = subprocess.run(argv, capture_output=True, text=True, env=full, stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout + p.stderr


def tool(name, stdin, sid="PROD", user="oracle", home=HOME, *args):
    """An Oracle tool of home run as user with ORACLE_SID, its input from a file (a login
    profile that reads takes nothing of it); exit code and output."""
    with tempfile.NamedTemporaryFile("w", suffix=".in", delete=False) as f:
        f.write(stdin)
    os.chmod(f.name, 0o644)
    try:
        cmd = "env ORACLE_SID=%s ORACLE_HOME=%s %s/bin/%s %s < %s" % (sid, home, home, name, " ".join(args), f.name)
        p = subprocess.run(["su", "-", user, "-c", cmd], stdin=subprocess.DEVNULL, capture_output=True, text=True)
    finally:
        os.unlink(f.name)
    return p.returncode, p.stdout


def put(path, text, owner=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    if owner:
        shutil.chown(path, owner, "oinstall")


def owned(path, user):
    os.makedirs(path, exist_ok=True)
    subprocess.run(["chown", "-R", "%s:oinstall" % user, path], check=True)


def backup_image(target="fs", *sets):
    """PROD backed up by its RMAN with the agent's commands: on "fs" into IMAGE, on "asm"
    into the disk group STG (the saved files in /kdr/touch/STG)."""
    if "PROD" in json.loads(oraclesim("show")).get("dbs", {}):
        oraclesim("db", "stop", "PROD")
    oraclesim("db", "add", "PROD", "--home", HOME, "--user", "sys", "--password", "pw", "--tz", "Asia/Kolkata",
              "--set", "datafiles=" + " ".join(DATAFILES), "--set", "archivedlogs=" + LOGS,
              *[a for s in sets for a in ("--set", s)])
    oraclesim("db", "start", "PROD")
    if target == "fs":
        shutil.rmtree(IMAGE, ignore_errors=True)
        for sub in ("datafile", "archivelog"):
            owned(IMAGE + "/" + sub, "oracle")
        owned(IMAGE, "oracle")
        copies, logs, saved = IMAGE + "/datafile/%U", IMAGE + "/archivelog/%d_%U", IMAGE
    else:
        shutil.rmtree(ASM_ROOT + "/STG", ignore_errors=True)
        for sub in ("datafile", "archivelog"):
            os.makedirs(ASM_ROOT + "/STG/PROD/" + sub)
        subprocess.run(["chown", "-R", "grid:oinstall", ASM_ROOT], check=True)
        subprocess.run(["chmod", "-R", "g+w", ASM_ROOT], check=True)
        # The staging disk group's folder of the database, as the agent's backups make it.
        copies, logs, saved = "+STG/PROD/datafile/%u_%p", "+STG/PROD/archivelog/%u", "/kdr/touch/STG"
        shutil.rmtree(saved, ignore_errors=True)
        owned(saved, "oracle")
    for script in (COPY_RUN % copies, LOG_RUN % logs, TRACE_RUN % (saved + "/PROD_controlfile.trace")):
        rc, out = tool("rman", script + "\nexit\n", "PROD", "oracle", HOME, "target", "/")
        assert rc == 0, out
    put(saved + "/PROD__backup.ora", "*.db_name='PROD'\n*.control_files='/u02/oradata/PROD/control01.ctl'\n"
                                     "*.db_domain='example.com'\n*.compatible='19.0.0'\n", "oracle")


class CloneImagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        install_scripts()
        oraclesim("home", "add", HOME, "--owner", "oracle", "--version", "19.3.0.0.0", "--base", "/u01/app/oracle")
        oraclesim("home", "add", GRID, "--owner", "grid", "--version", "19.3.0.0.0", "--grid")
        with open("/etc/oratab", "a") as f:
            f.write("+ASM1:%s:N\nPROD:%s:N\n" % (GRID, HOME))
        oraclesim("asm", "add", "--home", GRID, "--diskstring", "/srv/disks/*")
        os.makedirs("/srv/disks", exist_ok=True)
        for disk in ("stg1", "data1"):
            put("/srv/disks/" + disk, "disk")
        oraclesim("dg", "add", "STG", "--disk", "/srv/disks/stg1=STG_0000")
        oraclesim("dg", "add", "DATA", "--disk", "/srv/disks/data1=DATA_0000")
        os.chown(SCRIPTS + "/oracleclone", 0, restore.ORACLE_UID)
        os.chmod(SCRIPTS + "/oracleclone", 0o1775)
        owned(TNS_DIR, "oracle")
        cls.profile = ""
        if os.path.exists(PROFILE):
            with open(PROFILE) as f:
                cls.profile = f.read()

    def setUp(self):
        oraclesim("journal", "reset")
        oraclesim("fault", "clear")
        oraclesim("easy", "clear")
        put(TNS_DIR + "/tnsnames.ora", "PROD = (DESCRIPTION = (ADDRESS = (HOST = 127.0.0.1)))\n", "oracle")
        # The home's TNS folder is its owner's, as an install leaves it.
        subprocess.run(["chown", "oracle:oinstall", os.path.dirname(TNS_DIR), TNS_DIR], check=True)

    def tearDown(self):
        put(PROFILE, self.profile, "oracle")
        login_profiles.quiet()
        for sid in ("CLN", "CLF"):
            dash("asmclone/OracleASMDBRewind.sh", sid, HOME, "oracle")
            dash("oracleclone/cleanupOratab.sh", sid)
            for path in (HOME + "/dbs/init%s.ora" % sid, SCRIPTS + "/oracleclone/%s.clone" % sid):
                if os.path.lexists(path):
                    os.unlink(path)

    # ---- the file-system clone, as the owner ----

    def fs_clone(self, *extra, env=None):
        script = "oracleclone/OracleAppMount_tstamp.sh" if extra else "oracleclone/OracleAppMount.sh"
        return dash(script, "CLF", HOME, IMAGE, *extra, env=env, user="oracle")

    def assertOpen(self, sid, prefix):
        clone = model_db(sid).get("clone", {})
        self.assertEqual(("open", sid), (clone.get("mode"), clone.get("dbname")), clone)
        self.assertIn("ora_pmon_" + sid, pmons())
        for key in ("controlfiles", "logfiles", "tempfiles"):
            self.assertTrue(clone.get(key), key)
            self.assertTrue(all(p.startswith(prefix) for p in clone[key]), clone[key])
        return clone

    def test_file_system_clone_rolls_forward_from_the_log_backup_sets(self):
        # The image holds what the backups wrote: %U copies and %d_%U backup sets, no
        # archived-log file; SQL*Plus cannot read backup sets.
        backup_image("fs")
        pieces = sorted(os.listdir(IMAGE + "/archivelog"))
        self.assertEqual(3, len(pieces), pieces)
        self.assertTrue(all(p.startswith("PROD_") and p.endswith("_1_1") for p in pieces), pieces)
        rc, out = self.fs_clone()
        self.assertEqual((0, "CLF: cloned from PROD and open\n"), (rc, out))
        clone = self.assertOpen("CLF", IMAGE + "/CLF/")
        self.assertEqual(sorted(IMAGE + "/archivelog/" + p for p in pieces), sorted(clone["applied"]))
        self.assertEqual(sorted(os.path.join(IMAGE, "datafile", f) for f in os.listdir(IMAGE + "/datafile")),
                         sorted(clone["datafiles"]))
        self.assertNotEqual(1234567890, clone.get("dbid"))

    def test_clone_to_a_time_given_in_utc_stops_on_the_databases_clock(self):
        backup_image("fs")
        # 22:13:20 UTC is 03:43:20 in Kolkata, past the log of 01:00 and before the one of 05:00.
        rc, out = self.fs_clone(IMAGE, "20231114221320", env={"DB_TZ": "Asia/Kolkata"})
        self.assertEqual(0, rc, out)
        clone = model_db("CLF")["clone"]
        self.assertEqual("2023-11-15 03:43:20", clone.get("until"))
        self.assertEqual(2, len(clone["applied"]), clone["applied"])

    def test_logs_of_a_log_image_mounted_per_volume_are_applied(self):
        # A log image's volumes are mounted at the job's mount point names with "_" and a
        # number; the clone is given their stem.
        backup_image("fs")
        stem = "/kdr/mnt/job_l2_mountpoint"
        mounts = [stem + "_41", stem + "_42"]
        pieces = sorted(os.listdir(IMAGE + "/archivelog"))
        for i, p in enumerate(pieces):
            folder = mounts[i % 2] + "/archivelog"
            os.makedirs(folder, exist_ok=True)
            shutil.move(os.path.join(IMAGE, "archivelog", p), os.path.join(folder, p))
        os.makedirs(stem + "_other/archivelog")  # not one of the image's volumes
        try:
            # As the mount hands them over before the clone.
            self.assertEqual(0, dash("oracleclone/chownerperm.sh", "oracle", *mounts)[0])
            rc, out = self.fs_clone(stem, "")
            self.assertEqual(0, rc, out)
            clone = model_db("CLF")["clone"]
            self.assertEqual(sorted(os.path.join(mounts[i % 2], "archivelog", p) for i, p in enumerate(pieces)),
                             sorted(clone["applied"]))
        finally:
            for m in mounts + [stem + "_other"]:
                shutil.rmtree(m, ignore_errors=True)

    def test_a_dropped_datafile_leaves_a_gap_in_the_file_numbers(self):
        backup_image("fs", "filenumbers=1 2 3 5")
        names = sorted(os.listdir(IMAGE + "/datafile"))
        self.assertIn("_TS-USERS_FNO-5_", " ".join(names))
        rc, out = self.fs_clone()
        self.assertEqual(0, rc, out)
        self.assertEqual(4, len(model_db("CLF")["clone"]["datafiles"]))

    def test_archived_log_files_apply_one_after_another(self):
        # Archived logs named as the clone's log_archive_format makes them: SQL*Plus says
        # ORA-00278 for each one it is done with, which is no error.
        backup_image("fs")
        shutil.rmtree(IMAGE + "/archivelog")
        owned(IMAGE + "/archivelog", "oracle")
        for seq in (10, 11, 12):
            put("%s/archivelog/1_%d_1234567890.arc" % (IMAGE, seq), "archived log\n", "oracle")
        rc, out = self.fs_clone()
        self.assertEqual(0, rc, out)
        self.assertEqual(3, len(model_db("CLF")["clone"]["applied"]))

    def test_container_database_gets_its_pdbs_open_and_their_tempfiles(self):
        backup_image("fs", "pdbs=PDB1")
        with open(IMAGE + "/PROD_controlfile.trace") as f:
            trace = f.read()
        self.assertEqual(2, trace.count("ALTER SESSION SET CONTAINER = PDB1;"), "in both sets")
        rc, out = self.fs_clone()
        self.assertEqual(0, rc, out)
        clone = model_db("CLF")["clone"]
        self.assertEqual(["CDB$ROOT", "PDB$SEED", "PDB1"], clone.get("tempcontainers"))
        self.assertTrue(clone.get("pdbsopen"), "the PDBs open after the last open")

    def test_a_reboots_remount_starts_the_clone_again(self):
        backup_image("fs")
        self.assertEqual(0, self.fs_clone()[0])
        oraclesim("db", "stop", "CLF")
        self.assertNotIn("ora_pmon_CLF", pmons())
        rc, out = self.fs_clone(env={"isremount": "true"})
        self.assertEqual((0, "CLF: cloned from PROD and open\n"), (rc, out))
        self.assertIn("ora_pmon_CLF", pmons())
        # Without the flag the record still stops a second clone of the name.
        oraclesim("db", "stop", "CLF")
        rc, out = self.fs_clone()
        self.assertEqual(1, rc)
        self.assertIn("still registered", out)

    def test_tns_entry_names_the_service_with_its_domain(self):
        backup_image("fs")
        self.assertEqual(0, self.fs_clone()[0])
        rc, out = dash("oracleclone/updateTNSNames.sh", "CLF", HOME, "10.0.0.5", env={"nooratabupdate": "true"})
        self.assertEqual(0, rc, out)
        with open(TNS_DIR + "/tnsnames.ora") as f:
            text = f.read()
        self.assertIn("(SERVICE_NAME = CLF.example.com)", text)
        self.assertEqual("oracle", pwd.getpwuid(os.stat(TNS_DIR + "/tnsnames.ora").st_uid).pw_name)

    # ---- the ASM clone and the switch, as root ----

    def asm_clone(self, *extra, env=None):
        script = "asmclone/OracleAppMount_tstamp.sh" if extra else "asmclone/OracleAppMount.sh"
        full = {"username": "oracle", "ASM_HOME": GRID}
        full.update(env or {})
        return dash(script, "CLN", HOME, "STG", *extra, env=full)

    def test_asm_clone_finds_its_percent_u_copies_as_the_asm_instances_owner(self):
        backup_image("asm")
        names = sorted(os.listdir(ASM_ROOT + "/STG/PROD/datafile"))
        self.assertEqual(4, len(names))
        self.assertTrue(all("_FNO-" not in n and n.endswith("_1") for n in names), names)
        self.assertEqual(0, os.stat(GRID).st_uid, "the grid home is root's")
        rc, out = self.asm_clone()
        self.assertEqual((0, "CLN: cloned from PROD and open\n"), (rc, out))
        clone = self.assertOpen("CLN", "+STG/CLN/")
        self.assertEqual(sorted("+STG/PROD/datafile/" + n for n in names), sorted(clone["datafiles"]))
        self.assertEqual(3, len(clone["applied"]))
        rc, out = dash("asmclone/OracleASMDBRewind.sh", "CLN", HOME, "oracle")
        self.assertEqual(0, rc, out)
        self.assertNotIn("ora_pmon_CLN", pmons())

    def test_root_writes_nothing_through_the_owners_links(self):
        backup_image("asm")
        victim = "/srv/victim"
        shutil.rmtree(victim, ignore_errors=True)
        os.makedirs(victim)
        put(victim + "/keep", "root's\n")
        # The owner's folders hold links where the clone used to write as root.
        local = HOME + "/dbs/clone_CLN"
        shutil.rmtree(local, ignore_errors=True)
        owned(local, "oracle")
        for name in ("copies.lst", "createcontrolfile.sql", "tempfiles.sql", "nid.out"):
            os.symlink(victim + "/keep", local + "/" + name)
        rc, out = self.asm_clone(env={"diagnostic_dest": victim})
        # Before the clone's own result: a write through a link may stop it later.
        with open(victim + "/keep") as f:
            self.assertEqual("root's\n", f.read(), out)
        self.assertEqual(0, rc, out)
        self.assertEqual(0, os.stat(victim + "/keep").st_uid, "a diagnostic_dest is never handed over")
        self.assertEqual(0, os.stat(victim).st_uid)
        dash("asmclone/OracleASMDBRewind.sh", "CLN", HOME, "oracle")
        # A link in place of the parameter file stops the clone before anything is written.
        os.symlink(victim + "/planted", HOME + "/dbs/initCLN.ora")
        rc, out = self.asm_clone()
        self.assertEqual(1, rc)
        self.assertIn("A parameter file %s/dbs/initCLN.ora already exists" % HOME, out)
        self.assertFalse(os.path.exists(victim + "/planted"))

    def switch(self, script="ASMOracleRestore.sh", *args):
        return dash("asmrestore/" + script, HOME, "STG", "oracle", "grid", "yes", *args,
                    env={"ORACLE_SID": "PROD", "ORACLE_HOME": HOME, "KDR_MAN_SWITCH": "true"})

    def test_switch_to_the_percent_u_copies_through_the_grid_user(self):
        backup_image("asm")
        rc, out = self.switch()
        self.assertEqual((0, "PROD runs from the image copies in +STG\n"), (rc, out))
        prod = model_db("PROD")
        self.assertEqual(4, len(prod["switched"]["datafiles"]), prod)
        self.assertTrue(all(f.startswith("+STG/PROD/datafile/") for f in prod["switched"]["datafiles"]))
        asmcmd = [r for r in restore.runs() if r.get("tool") == "asmcmd"]
        self.assertTrue(asmcmd)
        self.assertEqual({pwd.getpwnam("grid").pw_uid}, {r["uid"] for r in asmcmd})

    # ---- the runners and the in-band recovery ----

    def test_in_band_recovery_runs_on_the_mounted_database(self):
        backup_image("fs")
        oraclesim("db", "stop", "PROD")
        rc, out = tool("sqlplus", "connect / as sysdba\n@%s/mountEndBackup.sql\nexit\n" % SCRIPTS, "PROD", "oracle",
                       HOME, "-S", "-L", "/nolog")
        self.assertEqual(0, rc, out)
        self.assertEqual("mounted", model_db("PROD").get("mode"), out)
        rc, out = tool("rman", "recover database;\nexit\n", "PROD", "oracle", HOME, "target", "/")
        self.assertEqual(0, rc, out)
        self.assertNotIn("ORA-01124", out)

    def test_rman_runner_quotes_a_connect_string_with_a_blank(self):
        backup_image("fs")
        put("/var/kdr/log/.dp_PROD", "")
        record = "sys/xxx@PROD as sysbackup,show retention policy;,/var/kdr/log/PROD_rman.log,PROD,PROD,db,LISTENER,%s\n" \
                 % HOME
        env = dict(os.environ)
        # The stored secret, as the agent's decoder gives it.
        env["KDR_AGENT"] = "/bin/echo"
        p = subprocess.run(["dash", SCRIPTS + "/rmanShell.sh"], input=record, capture_output=True, text=True, env=env)
        self.assertNotIn("RMAN-01009", p.stdout)
        self.assertIn("connect target 'sys/\"", " ".join(r.get("stdin", "") for r in restore.runs()))

    # ---- login profiles ----

    # Each row: the owner's .profile, then the login set-up shared with the other job tables.
    PROFILES = {
        "quiet": ("", None),
        "stderr noise": ("stty erase ^H\necho 'Authorized use only.' >&2\n", None),
        "stdout noise": ("", login_profiles.stdout_noise),
        # oraenv with ORAENV_ASK unset asks for the SID and reads the answer.
        "oraenv prompting": ("ORACLE_SID=PROD; export ORACLE_SID\nprintf 'ORACLE_SID = [%s] ? ' \"$ORACLE_SID\"\n"
                             "read answer\n[ -n \"$answer\" ] && ORACLE_SID=$answer\n", None),
        "glogin.sql output": ("", login_profiles.glogin_output),
        "German NLS": ("NLS_LANG=GERMAN_GERMANY.WE8ISO8859P1; export NLS_LANG\n"
                       "NLS_DATE_FORMAT='DD.MM.YYYY HH24:MI:SS'; export NLS_DATE_FORMAT\n", None),
    }

    def test_every_login_profile_gives_the_same_clones_rewinds_and_switch(self):
        results = {}
        for name, (text, set_up) in self.PROFILES.items():
            with self.subTest(profile=name):
                put(PROFILE, text, "oracle")
                (set_up or login_profiles.quiet)()
                backup_image("fs")
                # The owner's login shell prints what the profile prints; the agent reads the
                # exit code and the clone's own lines.
                rc, out = self.fs_clone()
                got = [(rc, out.count("CLF: cloned from PROD and open\n"))]
                got.append(("ora_pmon_CLF" in pmons(), len(model_db("CLF").get("clone", {}).get("applied", []))))
                got.append(dash("asmclone/OracleASMDBRewind.sh", "CLF", HOME, "oracle") + ("ora_pmon_CLF" in pmons(),))
                dash("oracleclone/cleanupOratab.sh", "CLF")
                for path in (HOME + "/dbs/initCLF.ora", SCRIPTS + "/oracleclone/CLF.clone"):
                    if os.path.lexists(path):
                        os.unlink(path)
                backup_image("asm")
                rc, out = self.asm_clone()
                got.append((rc, out))
                got.append(("ora_pmon_CLN" in pmons(),))
                rc, out = dash("asmclone/OracleASMDBRewind.sh", "CLN", HOME, "oracle")
                got.append((rc, out, "ora_pmon_CLN" in pmons()))
                rc, out = self.switch()
                got.append((rc, out, len(model_db("PROD").get("switched", {}).get("datafiles", []))))
                results[name] = got
                self.assertEqual(results["quiet"], got)
        self.assertEqual([(0, 1), (True, 3),
                          (0, "instance CLF stopped\nclone CLF removed\n", False),
                          (0, "CLN: cloned from PROD and open\n"), (True,),
                          (0, "instance CLN stopped\nclone CLN removed\n", False),
                          (0, "PROD runs from the image copies in +STG\n", 4)], results["quiet"])


if __name__ == "__main__":
    sys.exit(daemon_e2e.main(__name__))
