#!/usr/bin/env python3
"""The Oracle scripts installed with the agent, each run under dash (a strict POSIX shell)
with the arguments and environment the agent gives them, against the stand-in Oracle:
the ASM clone and its rewind, a clone failing halfway, the file-system clone with the
ownership, TNS and oratab scripts, the ASM switch of a database to its image copies (also
for a standby and ahead of a move) and the online move back.

  oracle_scripts_e2e.py --binary path/to/zerizoze [unittest options]   (inside in-simhost.sh --oracle)
"""

import glob
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import daemon_e2e  # noqa: E402
from asm_e2e import install_scripts, oraclesim  # noqa: E402
import oracle_restore_e2e as restore  # noqa: E402

HOME = restore.HOME
GRID = restore.GRID
SCRIPTS = "/kdr/kdr_scripts"
ASM_ROOT = "/var/lib/oraclesim/asm"
TNS_FILE = HOME + "/network/admin/tnsnames.ora"
COPY = "data_D-PROD_I-1_TS-SYSTEM_FNO-1_01"


def model_db(name):
    return json.loads(oraclesim("show")).get("dbs", {}).get(name, {})


def pmons():
    out = subprocess.run(["ps", "-e", "-o", "args"], capture_output=True, text=True).stdout.split("\n")
    return sorted(l.strip() for l in out if l.strip().startswith("ora_pmon_"))


def dash(script, *args, env=None, user=None):
    """The installed script under dash (as user through su, else as root): exit code and output."""
    if user:
        cmd = " ".join(["dash", SCRIPTS + "/" + script] + ["'%s'" % a for a in args])
        argv = ["su", "-", user, "-c", cmd]
    else:
        argv = ["dash", SCRIPTS + "/" + script] + list(args)
    full = dict(os.environ)
    full.update(env or {})
    p = subprocess.run(argv, capture_output=True, text=True, env=full, stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout + p.stderr


def put(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


class ScriptsTest(unittest.TestCase):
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
        # The clone folder as the agent leaves it for the database owner.
        os.chown(SCRIPTS + "/oracleclone", 0, restore.ORACLE_UID)
        os.chmod(SCRIPTS + "/oracleclone", 0o1775)

    def setUp(self):
        oraclesim("journal", "reset")
        oraclesim("fault", "clear")
        oraclesim("db", "stop", "PROD") if "PROD" in json.loads(oraclesim("show")).get("dbs", {}) else None
        oraclesim("db", "add", "PROD", "--home", HOME, "--user", "sys", "--password", "pw",
                  "--set", "datafiles=+DATA/PROD/datafile/system.256.1")
        oraclesim("db", "start", "PROD")
        put(TNS_FILE, "PROD = (DESCRIPTION = (ADDRESS = (HOST = 127.0.0.1)))\n")
        # The ASM image: copies and logs in STG, the saved files in its touch folder.
        shutil.rmtree(ASM_ROOT + "/STG/datafile", ignore_errors=True)
        put(ASM_ROOT + "/STG/datafile/" + COPY, "system copy\n")
        put(ASM_ROOT + "/STG/archivelog/1_10_1234567890.arc", "log\n")
        put(ASM_ROOT + "/DATA/PROD/datafile/system.256.1", "system\n")
        # ASM's folders are the grid owner's; the databases write through ASM.
        subprocess.run(["chown", "-R", "grid:oinstall", ASM_ROOT], check=True)
        subprocess.run(["chmod", "-R", "g+w", ASM_ROOT], check=True)
        put("/kdr/touch/STG/PROD__backup.ora", "*.db_name='PROD'\n*.control_files='+DATA/PROD/control01.ctl'\n")
        put("/kdr/touch/STG/PROD_controlfile.trace", restore.TRACE)

    def tearDown(self):
        for sid in ("CLN", "CLF"):
            dash("asmclone/OracleASMDBRewind.sh", sid, HOME, "oracle")
            dash("oracleclone/cleanupOratab.sh", sid)

    def test_every_script_is_plain_posix_shell(self):
        scripts = sorted(sum((glob.glob("%s/%s/*.sh" % (SCRIPTS, d)) for d in ("oracleclone", "asmclone", "asmrestore")), []))
        shipped = ["oracleclone/" + n for n in ("OracleAppMount.sh", "OracleAppMount_tstamp.sh", "chownerperm.sh",
                                                "updateTNSNames.sh", "cleanupOratab.sh")]
        shipped += ["asmclone/" + n for n in ("OracleAppMount.sh", "OracleAppMount_tstamp.sh", "OracleASMDBRewind.sh")]
        shipped += ["asmrestore/" + n for n in ("ASMOracleRestore.sh", "ASMOracleRestoreDG.sh", "SwitchToCopyRestore.sh",
                                                "OnlineDatafileMove.sh")]
        for name in shipped:
            self.assertTrue(os.access(SCRIPTS + "/" + name, os.X_OK), name)
        for path in scripts:
            with self.subTest(script=path):
                p = subprocess.run(["dash", "-n", path], capture_output=True, text=True)
                self.assertEqual((0, ""), (p.returncode, p.stderr))
                with open(path) as f:
                    text = f.read()
                if os.access(path, os.X_OK):
                    self.assertTrue(text.startswith("#!/bin/sh\n"), path)
                for bashism in (r"\[\[", r"\$\(", r"^\s*local\s", r"^\s*function\s", "<<<", r"\$\{#", "pipefail",
                                r"\$\{\w+(%|#)"):
                    self.assertIsNone(re.search(bashism, text, re.M), (path, bashism))

    def asm_clone(self, script="asmclone/OracleAppMount.sh", *extra):
        return dash(script, "CLN", HOME, "STG", *extra, env={"username": "oracle", "ASM_HOME": GRID})

    def test_asm_clone_comes_up_in_the_staging_group_and_rewinds(self):
        rc, out = self.asm_clone()
        self.assertEqual(0, rc, out)
        clone = model_db("CLN").get("clone", {})
        self.assertEqual(("open", "CLN"), (clone.get("mode"), clone.get("dbname")), clone)
        self.assertEqual(["+STG/datafile/" + COPY], clone.get("datafiles"))
        for key in ("controlfiles", "logfiles", "tempfiles"):
            self.assertTrue(all(p.startswith("+STG/CLN/") for p in clone[key]), clone[key])
        self.assertEqual(["+STG/archivelog/1_10_1234567890.arc"], clone.get("applied"))
        self.assertIn("ora_pmon_CLN", pmons())
        for log in ("dbrecover_CLN.txt", "openDBlog_CLN.txt", "nid_CLN.log"):
            self.assertTrue(os.path.getsize(SCRIPTS + "/asmclone/" + log) > 0, log)
        rc, out = dash("oracleclone/updateTNSNames.sh", "CLN", HOME, "10.0.0.5")
        self.assertEqual(0, rc, out)

        rc, out = dash("asmclone/OracleASMDBRewind.sh", "CLN", HOME, "oracle", env={"tnsadmindir": HOME + "/network/admin"})
        self.assertEqual(0, rc, out)
        self.assertNotIn("ora_pmon_CLN", pmons())
        self.assertFalse(os.path.exists(ASM_ROOT + "/STG/CLN"))
        self.assertFalse(os.path.exists(HOME + "/dbs/initCLN.ora"))
        self.assertFalse(os.path.exists(HOME + "/dbs/clone_CLN"))
        self.assertTrue(os.path.exists(ASM_ROOT + "/STG/datafile/" + COPY), "the image stays")
        self.assertNotIn("CLN", open(TNS_FILE).read())
        rc, out = dash("oracleclone/cleanupOratab.sh", "CLN")
        self.assertEqual(0, rc, out)
        self.assertEqual("+ASM1:%s:N\nPROD:%s:N\n" % (GRID, HOME), open("/etc/oratab").read())

    def test_asm_roll_forward_to_a_time(self):
        os.makedirs("/srv/logs/archivelog", exist_ok=True)
        put("/srv/logs/archivelog/1_10_1234567890.arc", "log\n")
        rc, out = self.asm_clone("asmclone/OracleAppMount_tstamp.sh", "/srv/logs", "20231115034320", "node1,node2")
        self.assertEqual(0, rc, out)
        self.assertEqual("2023-11-15 03:43:20", model_db("CLN")["clone"].get("until"))

    def test_clone_failing_halfway_leaves_its_text_and_nothing_running(self):
        oraclesim("fault", "add", "--tool", "sqlplus", "--match", "recover automatic", "--exit", "1", "--stdout",
                  "ORA-00283: recovery session canceled due to errors")
        rc, out = self.asm_clone()
        self.assertEqual(1, rc)
        text = "Recovery of CLN failed: ORA-00283: recovery session canceled due to errors\n"
        self.assertEqual(text, out)
        self.assertEqual(text, open(SCRIPTS + "/asmclone/CLN_errMsg").read())
        self.assertNotIn("ora_pmon_CLN", pmons())
        # The agent's clean-up then rewinds it.
        rc, out = dash("asmclone/OracleASMDBRewind.sh", "CLN", HOME, "oracle")
        self.assertEqual(0, rc, out)
        self.assertFalse(os.path.exists(ASM_ROOT + "/STG/CLN"))

        # A second name for a running instance, and hostile names, are refused before anything runs.
        for sid, why in (("PROD", "An instance PROD already runs"), ("a/../x", "Invalid database name"),
                         ("$(id)", "Invalid database name"), ("-x", "Invalid database name")):
            with self.subTest(sid=sid):
                rc, out = dash("asmclone/OracleAppMount.sh", sid, HOME, "STG", env={"username": "oracle"})
                self.assertEqual(1, rc)
                self.assertIn(why, out)
        self.assertIn("ora_pmon_PROD", pmons())

    def test_file_system_clone_as_the_owner(self):
        image = "/srv/fsimg"
        shutil.rmtree(image, ignore_errors=True)
        restore.image_layout(image)
        rc, out = dash("oracleclone/chownerperm.sh", "oracle", image)
        self.assertEqual(0, rc, out)
        self.assertEqual(restore.ORACLE_UID, os.stat(image + "/datafile/" + COPY).st_uid)
        for bad in ("/", "relative", "/srv/../etc"):
            self.assertEqual(1, dash("oracleclone/chownerperm.sh", "oracle", bad)[0], bad)
        rc, out = dash("oracleclone/OracleAppMount_tstamp.sh", "CLF", HOME, image, image, "20231115034320",
                       user="oracle")
        self.assertEqual(0, rc, out)
        clone = model_db("CLF")["clone"]
        self.assertEqual([image + "/datafile/" + COPY], clone["datafiles"])
        self.assertTrue(all(p.startswith(image + "/CLF/") for p in clone["controlfiles"] + clone["logfiles"]))
        rc, out = dash("oracleclone/updateTNSNames.sh", "CLF", HOME, "10.0.0.5", env={"nooratabupdate": "true"})
        self.assertEqual(0, rc, out)
        self.assertIn("(HOST = 10.0.0.5)", open(TNS_FILE).read())
        self.assertNotIn("CLF", open("/etc/oratab").read())
        rc, out = dash("oracleclone/OracleAppMount.sh", "CLF", HOME, image, user="oracle")
        self.assertEqual((1, "An instance CLF already runs on this host; choose another database name\n"), (rc, out))

    def switch(self, script, *args, sid="PROD"):
        return dash("asmrestore/" + script, *args, env={"ORACLE_SID": sid, "ORACLE_HOME": HOME,
                                                         "KDR_MAN_SWITCH": "true"})

    def test_switch_to_copies_and_move_back(self):
        rc, out = self.switch("ASMOracleRestore.sh", HOME, "STG", "oracle", "grid", "yes")
        self.assertEqual(0, rc, out)
        prod = model_db("PROD")
        self.assertTrue(prod.get("running"))
        self.assertEqual(["+STG/datafile/" + COPY], prod["switched"]["datafiles"])
        self.assertEqual("DB_SWITCH=YES DB_REBALANCE=NO UNMAP=NO KDR_MANAGED_SWITCH=YES\n",
                         open("/kdr/touch/.stg_switch.conf").read())

        rc, out = dash("asmrestore/OnlineDatafileMove.sh", HOME, "PROD", "PROD", "+STG", "data", "data", "2")
        self.assertEqual(0, rc, out)
        self.assertEqual(["+DATA/PROD/datafile/" + COPY], model_db("PROD")["switched"]["datafiles"])
        self.assertTrue(os.path.isfile(ASM_ROOT + "/DATA/PROD/datafile/" + COPY))
        self.assertFalse(os.path.exists(ASM_ROOT + "/STG/datafile/" + COPY))
        rc, out = dash("asmrestore/OnlineDatafileMove.sh", HOME, "PROD", "PROD", "+STG", "data", "data", "2")
        self.assertEqual((0, "No datafile of PROD lies in +STG\n"), (rc, out))

    def test_switch_variants_and_failures(self):
        oraclesim("dg", "add", "STG", "--disk", "/srv/disks/stg1=STG_0000")
        for script, args in (("ASMOracleRestoreDG.sh", (HOME, "STG", "oracle", "grid", "yes")),
                             ("SwitchToCopyRestore.sh", ("ASM", HOME, "STG", "oracle", "grid", "no", "DATA"))):
            with self.subTest(script=script):
                self.setUp()
                rc, out = self.switch(script, *args)
                self.assertEqual(0, rc, out)
                self.assertEqual(["+STG/datafile/" + COPY], model_db("PROD")["switched"]["datafiles"])
        stmts = " ".join(r.get("stdin", "") for r in restore.runs())
        self.assertIn("srvctl", " ".join(" ".join(r["argv"]) for r in restore.runs()), "RAC through srvctl")
        self.assertIn("switch database to copy", stmts)

        self.setUp()
        shutil.rmtree(ASM_ROOT + "/STG/datafile")
        os.makedirs(ASM_ROOT + "/STG/datafile")
        rc, out = self.switch("ASMOracleRestore.sh", HOME, "STG", "oracle", "grid", "yes")
        self.assertEqual(1, rc)
        self.assertIn("No image copies in +STG/datafile", out)
        for args, why in (((HOME, "S;TG", "oracle", "grid", "yes"), "Invalid disk group name"),
                          ((HOME, "STG", "oracle", "grid", "maybe"), "stand-alone flag"),
                          ((HOME, "STG", "oracle", "grid", "yes", "/arch", "2023"), "Invalid point in time")):
            rc, out = self.switch("ASMOracleRestore.sh", *args)
            self.assertEqual(1, rc)
            self.assertIn(why, out)
        rc, out = self.switch("SwitchToCopyRestore.sh", "FS", HOME, "STG", "oracle", "grid", "yes", "/x")
        self.assertEqual(1, rc)


if __name__ == "__main__":
    sys.exit(daemon_e2e.main(__name__))
