#!/usr/bin/env python3
"""The Oracle scripts installed with the agent, each run under dash (a strict POSIX shell)
with the arguments and environment the agent gives them, against the stand-in Oracle:
the ASM clone and its rewind, a clone failing halfway, the file-system clone with the
ownership, TNS and oratab scripts, the ASM switch of a database to its image copies (also
for a standby, ahead of a move, and for a RAC database member by member through srvctl)
and the online move back.

  oracle_scripts_e2e.py --binary path/to/zerizoze [unittest options]   (inside in-simhost.sh --oracle)
"""

import ctypes
import glob
import json
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import daemon_e2e  # noqa: E402
from asm_e2e import asm_monitors, end_asm_monitor, install_scripts, oraclesim  # noqa: E402
import oracle_restore_e2e as restore  # noqa: E402
from oracle_clone_images_e2e import dash, model_db, pmons, put  # noqa: E402

HOME = restore.HOME
GRID = restore.GRID
SCRIPTS = "/kdr/kdr_scripts"
ASM_ROOT = "/var/lib/oraclesim/asm"
TNS_FILE = HOME + "/network/admin/tnsnames.ora"
COPY = "data_D-PROD_I-1_TS-SYSTEM_FNO-1_01"


class ScriptsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Once per host: the RAC cases share it.
        if getattr(ScriptsTest, "ready", False):
            return
        ScriptsTest.ready = True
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
        # The home's TNS folder is its owner's, as an install leaves it.
        subprocess.run(["chown", "oracle:oinstall", os.path.dirname(os.path.dirname(TNS_FILE)),
                        os.path.dirname(TNS_FILE)], check=True)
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

    def flex_asm_node(self):
        """This node as one of a Flex ASM cluster's without an ASM instance: the cluster's ASM
        runs on node2, and this class's own monitor here is stopped until the test ends."""
        end_asm_monitor()
        oraclesim("asm", "add", "--home", GRID, "--diskstring", "/srv/disks/*", "--node", "node2")
        self.addCleanup(oraclesim, "asm", "add", "--home", GRID, "--diskstring", "/srv/disks/*")
        self.assertEqual([], asm_monitors())

    def test_on_a_flex_asm_node_without_an_asm_instance_the_clone_and_the_switch_reach_the_clusters_asm(self):
        # asmcmd of the grid home finds no instance here; the database's own, as SYSDBA
        # through production's instance (ASM's client), reaches the cluster's ASM.
        self.flex_asm_node()
        rc, out = self.asm_clone()
        self.assertEqual(0, rc, out)
        clone = model_db("CLN").get("clone", {})
        self.assertEqual(("open", ["+STG/datafile/" + COPY]), (clone.get("mode"), clone.get("datafiles")), clone)
        self.assertTrue(os.path.isdir(ASM_ROOT + "/STG/CLN"))
        rc, out = dash("asmclone/OracleASMDBRewind.sh", "CLN", HOME, "oracle")
        self.assertEqual(0, rc, out)
        self.assertFalse(os.path.exists(ASM_ROOT + "/STG/CLN"), "the clone's folder in the group is gone")
        asmcmds = [r for r in restore.runs() if r.get("tool") == "asmcmd"]
        self.assertTrue(asmcmds)
        self.assertEqual({restore.ORACLE_UID}, {r.get("uid") for r in asmcmds})

        rc, out = self.switch("ASMOracleRestore.sh", HOME, "STG", "oracle", "grid", "yes")
        self.assertEqual(0, rc, out)
        self.assertEqual(["+STG/datafile/" + COPY], model_db("PROD")["switched"]["datafiles"])

    def test_on_a_flex_asm_node_with_no_instance_of_the_owner_the_switch_refuses_before_stopping_anything(self):
        # Production down and no other instance of its owner here: nothing reaches ASM,
        # and the switch stops before it takes production's files.
        self.flex_asm_node()
        oraclesim("db", "stop", "PROD")
        if os.path.exists("/kdr/touch/.stg_switch.conf"):
            os.unlink("/kdr/touch/.stg_switch.conf")
        rc, out = self.switch("ASMOracleRestore.sh", HOME, "STG", "oracle", "grid", "yes")
        self.assertNotEqual(0, rc, out)
        self.assertIn("No image copies in +STG/datafile", out)
        self.assertNotIn("switched", model_db("PROD"))
        self.assertFalse(os.path.exists("/kdr/touch/.stg_switch.conf"), "no switch lock")

    def test_the_asm_clone_reads_the_owners_saved_files_only_as_the_owner(self):
        # The image's touch folder is the database owner's: her link at the saved
        # parameter file or trace must not make root copy a file only root may read into
        # the clone's parameter file, its statements or its log.
        touch = "/kdr/touch/STG"
        subprocess.run(["chown", "-R", "oracle:oinstall", touch], check=True)
        self.addCleanup(subprocess.run, ["chown", "-R", "root:root", touch])
        secret = "/srv/secret.ora"
        put(secret, "*.db_name='PROD'\n*.secret_param='root only'\n-- Set #2. RESETLOGS case\nroot only\n")
        os.chmod(secret, 0o600)
        self.addCleanup(os.unlink, secret)
        for name in ("PROD__backup.ora", "PROD_controlfile.trace"):
            with self.subTest(name):
                kept = touch + "/" + name + ".kept"
                os.rename(touch + "/" + name, kept)
                os.symlink(secret, touch + "/" + name)
                os.lchown(touch + "/" + name, restore.ORACLE_UID, -1)
                try:
                    rc, out = self.asm_clone()
                    self.assertNotIn("root only", out)
                    for f in (HOME + "/dbs/initCLN.ora", SCRIPTS + "/asmclone/dbrecover_CLN.txt"):
                        if os.path.exists(f):
                            with open(f) as text:
                                self.assertNotIn("root only", text.read(), f)
                finally:
                    dash("asmclone/OracleASMDBRewind.sh", "CLN", HOME, "oracle")
                    os.unlink(touch + "/" + name)
                    os.rename(kept, touch + "/" + name)

    def test_asm_roll_forward_to_a_time(self):
        os.makedirs("/srv/logs/archivelog", exist_ok=True)
        put("/srv/logs/archivelog/1_10_1234567890.arc", "log\n")
        rc, out = self.asm_clone("asmclone/OracleAppMount_tstamp.sh", "/srv/logs", "20231115034320", "node1,node2")
        self.assertEqual(0, rc, out)
        self.assertEqual("2023-11-15 03:43:20", model_db("CLN")["clone"].get("until"))

    def test_clone_failing_halfway_leaves_its_text_and_nothing_running(self):
        oraclesim("fault", "add", "--tool", "rman", "--match", "recover database", "--exit", "1", "--stdout",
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

    def test_sids_as_long_as_the_agent_takes_them(self):
        # The agent takes SIDs of up to 30 characters; the teardown scripts do as well.
        long_sid, too_long = "S" * 29 + "9", "S" * 30 + "9"
        for script, args, ok in (("asmclone/OracleASMDBRewind.sh", (HOME, "oracle"), "No clone %s to rewind"),
                                 ("oracleclone/cleanupOratab.sh", (), "")):
            with self.subTest(script):
                rc, out = dash(script, long_sid, *args)
                self.assertEqual(0, rc, out)
                self.assertIn(ok.replace("%s", long_sid), out)
                rc, out = dash(script, too_long, *args)
                self.assertEqual(1, rc, out)
                self.assertIn("Invalid database name", out)
        # A clone takes its SID as its database's name, which Oracle holds to 8 characters:
        # refused with its text before anything runs.
        rc, out = dash("asmclone/OracleAppMount.sh", "CLONE0009", HOME, "STG", env={"username": "oracle",
                                                                                  "ASM_HOME": GRID})
        self.assertEqual(1, rc, out)
        text = ("The SID CLONE0009 cannot name the clone's database: a database name has at most 8 characters; "
                "choose a SID of at most 8\n")
        self.assertEqual(text, out)
        self.assertEqual(text, open(SCRIPTS + "/asmclone/CLONE0009_errMsg").read())
        self.assertEqual([], [r for r in json.loads(oraclesim("show")).get("dbs", {}) if r == "CLONE0009"])
        os.unlink(SCRIPTS + "/asmclone/CLONE0009_errMsg")

    def test_rewind_acts_only_on_a_record_of_the_owners_clone(self):
        # Records left in the shared clone folder under production's name, its files
        # marked as a clone's: none of them makes the rewind stop PROD or remove a file.
        rec = SCRIPTS + "/oracleclone/PROD.clone"
        elsewhere = "/srv/planted.clone"
        data = "/srv/proddata"
        put(data + "/system01.dbf", "production\n")
        put(data + "/.kdr_clone", "")
        record = ("sid=PROD\nhome=%s\nowner=oracle\nmount=/srv/img\nclonedir=%s\nlocaldir=%s\n"
                  "pfile=%s/dbs/initPROD.ora\norapw=%s/dbs/orapwPROD\n" % (HOME, data, data, HOME, HOME))
        put(HOME + "/dbs/initPROD.ora", "*.db_name='PROD'\n")
        oracle, grid = pwd.getpwnam("oracle").pw_uid, pwd.getpwnam("grid").pw_uid
        cases = (("another account's record", record, grid, 0o644, False),
                 ("a record anyone may write", record, oracle, 0o666, False),
                 ("a record its group may write", record, oracle, 0o664, False),
                 ("a record of another SID", record.replace("sid=PROD", "sid=CLN"), oracle, 0o644, False),
                 ("a record of another owner", record.replace("owner=oracle", "owner=grid"), oracle, 0o644,
                  False),
                 ("a link to a record", record, oracle, 0o644, True))
        try:
            for what, text, uid, mode, link in cases:
                with self.subTest(what):
                    for path in (rec, elsewhere):
                        if os.path.lexists(path):
                            os.unlink(path)
                    put(elsewhere if link else rec, text)
                    os.chown(elsewhere if link else rec, uid, -1)
                    os.chmod(elsewhere if link else rec, mode)
                    if link:
                        os.symlink(elsewhere, rec)
                    rc, out = dash("asmclone/OracleASMDBRewind.sh", "PROD", HOME, "oracle")
                    self.assertEqual(1, rc, out)
                    self.assertIn("is no clone record of oracle for PROD", out)
                    self.assertIn("ora_pmon_PROD", pmons())
                    self.assertTrue(os.path.isfile(data + "/system01.dbf"))
                    self.assertTrue(os.path.isfile(HOME + "/dbs/initPROD.ora"))
                    self.assertTrue(os.path.lexists(rec), "the record is not the rewind's to remove")
        finally:
            for path in (rec, elsewhere, HOME + "/dbs/initPROD.ora"):
                if os.path.lexists(path):
                    os.unlink(path)
            shutil.rmtree(data, ignore_errors=True)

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

    def test_an_owner_from_a_directory_service_is_a_user(self):
        # As LDAP or NIS give it: known to id and getent, not in /etc/passwd (here through
        # a user record of the name service's own folder, in this host's private /etc).
        record = "/etc/userdb/ldapdba.user"
        os.makedirs("/etc/userdb", exist_ok=True)
        put(record, json.dumps({"userName": "ldapdba", "uid": 54330, "gid": restore.ORACLE_UID,
                                "homeDirectory": "/u01/home/ldapdba", "shell": "/bin/sh", "disposition": "regular"}))
        self.addCleanup(os.unlink, record)
        with open("/etc/passwd") as f:
            self.assertNotIn("ldapdba:", f.read())
        if subprocess.run(["id", "ldapdba"], capture_output=True).returncode != 0:
            self.skipTest("this host's name service reads no user records")
        image = "/srv/ldapimg"
        shutil.rmtree(image, ignore_errors=True)
        restore.image_layout(image)
        rc, out = dash("oracleclone/chownerperm.sh", "ldapdba", image)
        self.assertEqual((0, ""), (rc, out))
        self.assertEqual(54330, os.stat(image + "/datafile/" + COPY).st_uid)
        rc, out = dash("asmclone/OracleASMDBRewind.sh", "CLN", HOME, "ldapdba")
        self.assertNotIn("No such user", out)
        for script, args in (("oracleclone/chownerperm.sh", ("nosuchdba", image)),
                             ("asmclone/OracleASMDBRewind.sh", ("CLN", HOME, "nosuchdba"))):
            self.assertEqual((1, "No such user: nosuchdba\n"), dash(script, *args), script)

    def test_root_neither_reads_nor_writes_through_the_owners_tns_links(self):
        # The TNS folder is the owner's: a link planted for its file must not make root
        # copy a file only root may read into the owner's TNS file.
        tns_dir = os.path.dirname(TNS_FILE)
        os.chown(tns_dir, restore.ORACLE_UID, -1)
        self.addCleanup(os.chown, tns_dir, 0, -1)
        secret = "/srv/secret"
        put(secret, "root's secret\n# BEGIN clone CLF\nCLF = x\n# END clone CLF\n")
        os.chmod(secret, 0o600)
        os.unlink(TNS_FILE)
        os.symlink(secret, TNS_FILE)
        for script, args, env in (("oracleclone/updateTNSNames.sh", ("CLF", HOME, "10.0.0.5"),
                                   {"nooratabupdate": "true"}),
                                  ("asmclone/OracleASMDBRewind.sh", ("CLF", HOME, "oracle"), {})):
            dash(script, *args, env=env)
            with open(secret) as f:
                self.assertEqual("root's secret\n# BEGIN clone CLF\nCLF = x\n# END clone CLF\n", f.read(), script)
            if os.path.islink(TNS_FILE):
                self.assertEqual(secret, os.readlink(TNS_FILE), script)
            else:
                self.assertNotIn("secret", open(TNS_FILE).read(), script)
                self.assertEqual(restore.ORACLE_UID, os.stat(TNS_FILE).st_uid, script)
                os.unlink(TNS_FILE)
                os.symlink(secret, TNS_FILE)
        os.unlink(TNS_FILE)
        # A plain file of the owner's keeps its entries and gets the clone's.
        put(TNS_FILE, "PROD = (DESCRIPTION = (ADDRESS = (HOST = 127.0.0.1)))\n", "oracle")
        rc, out = dash("oracleclone/updateTNSNames.sh", "CLF", HOME, "10.0.0.5", env={"nooratabupdate": "true"})
        self.assertEqual(0, rc, out)
        text = open(TNS_FILE).read()
        self.assertTrue(text.startswith("PROD = ") and "(HOST = 10.0.0.5)" in text, text)
        self.assertEqual(restore.ORACLE_UID, os.stat(TNS_FILE).st_uid)

    def test_root_reaches_no_folder_of_its_own_through_the_owners_home(self):
        # The home is the owner's: a link she puts on the way to the TNS folder (network,
        # to a folder of root's that has an admin folder) must not make root read or
        # rewrite root's file there; the TNS steps then fail as she could not write it.
        block = "root's own\n# BEGIN clone CLF\nCLF = x\n# END clone CLF\n"
        rootnet = "/srv/rootnet"
        put(rootnet + "/admin/tnsnames.ora", block)
        os.chmod(rootnet + "/admin/tnsnames.ora", 0o600)
        os.chmod(rootnet, 0o700)
        self.addCleanup(shutil.rmtree, rootnet)
        network = HOME + "/network"
        os.rename(network, network + ".kept")
        self.addCleanup(os.rename, network + ".kept", network)
        os.symlink(rootnet, network)
        os.lchown(network, restore.ORACLE_UID, -1)
        self.addCleanup(os.unlink, network)
        cases = (("updateTNSNames.sh", ("oracleclone/updateTNSNames.sh", "CLF", HOME, "10.0.0.5"),
                  {"nooratabupdate": "true"}, 1),
                 ("updateTNSNames.sh with tnsadmindir", ("oracleclone/updateTNSNames.sh", "CLF", HOME, "10.0.0.5"),
                  {"nooratabupdate": "true", "tnsadmindir": network + "/admin"}, 1),
                 ("the rewind's TNS step", ("asmclone/OracleASMDBRewind.sh", "CLF", HOME, "oracle"), {}, None))
        for what, args, env, code in cases:
            with self.subTest(what):
                rc, out = dash(*args, env=env)
                st = os.stat(rootnet + "/admin/tnsnames.ora")
                self.assertEqual((0, 0o600), (st.st_uid, st.st_mode & 0o7777), out)
                with open(rootnet + "/admin/tnsnames.ora") as f:
                    self.assertEqual(block, f.read(), out)
                self.assertEqual(["tnsnames.ora"], os.listdir(rootnet + "/admin"), out)
                if code is not None:
                    self.assertEqual(code, rc, out)
                    self.assertIn("Cannot write the TNS entry CLF", out)

    def test_the_ownership_handover_never_reaches_through_the_owners_links(self):
        # The image's files are the owner's while root hands the mount point over: her
        # link at a leaf, her folder link, and a folder she swaps with it in a loop
        # (renameat2 RENAME_EXCHANGE) must leave root's files beside it root's.
        image = "/kdr/mnt/handover"
        outside = "/srv/outside"
        put(image + "/datafile/f", "copy\n", "oracle")
        put(outside + "/secret", "root's\n")
        os.chmod(outside + "/secret", 0o600)
        self.addCleanup(shutil.rmtree, image)
        self.addCleanup(shutil.rmtree, outside)
        os.symlink(outside + "/secret", image + "/datafile/leaf")
        os.symlink(outside, image + "/swap")
        subprocess.run(["chown", "-R", "-h", "oracle:oinstall", image + "/datafile", image + "/swap"], check=True)
        libc = ctypes.CDLL(None, use_errno=True)
        pid = os.fork()
        if pid == 0:
            os.setgid(restore.ORACLE_UID)
            os.setuid(restore.ORACLE_UID)
            a, b = (image + "/datafile").encode(), (image + "/swap").encode()
            while True:
                libc.syscall(316, -100, a, -100, b, 2)  # renameat2(RENAME_EXCHANGE)
        try:
            for _ in range(20):
                rc, out = dash("oracleclone/chownerperm.sh", "grid", image)
                self.assertEqual(0, rc, out)
        finally:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        for p in (outside, outside + "/secret"):
            st = os.stat(p)
            self.assertEqual((0, 0), (st.st_uid, st.st_gid), p)
        self.assertEqual(0o600, os.stat(outside + "/secret").st_mode & 0o7777)

    def test_an_oratab_in_the_owners_folder_is_read_only_as_the_owner(self):
        # Where the platform's oratab folder is the database owner's, her link at its
        # name must not make root copy a file only root may read into the new oratab.
        folder = "/var/opt/oracle"
        os.makedirs(folder)
        self.addCleanup(shutil.rmtree, folder)
        os.chown(folder, restore.ORACLE_UID, -1)
        secret = "/srv/secret-oratab"
        self.addCleanup(os.unlink, secret)
        for script, args, text in (("oracleclone/updateTNSNames.sh", ("CLF", HOME, "10.0.0.5"), "root's secret\n"),
                                   ("oracleclone/cleanupOratab.sh", ("CLF",), "root's secret\n# clone CLF\nCLF:/x:N\n")):
            with self.subTest(script):
                put(secret, text)
                os.chmod(secret, 0o600)
                if os.path.lexists(folder + "/oratab"):
                    os.unlink(folder + "/oratab")
                os.symlink(secret, folder + "/oratab")
                os.lchown(folder + "/oratab", restore.ORACLE_UID, -1)
                rc, out = dash(script, *args, env={"notnsupdate": "true"})
                self.assertNotEqual(0, rc, out)
                with open(secret) as f:
                    self.assertEqual(text, f.read())
                if not os.path.islink(folder + "/oratab"):
                    with open(folder + "/oratab") as f:
                        self.assertNotIn("secret", f.read(), out)
        # Nor do the diagnostics show it.
        rc, out = dash("diag/asmEnvDetail.sh", "0")
        self.assertEqual(0, rc, out)
        self.assertIn("oratab:", out)
        self.assertNotIn("secret", out)
        # Her own plain oratab gets the entry, and loses it again.
        os.unlink(folder + "/oratab")
        put(folder + "/oratab", "PROD:%s:N\n" % HOME, "oracle")
        self.assertEqual(0, dash("oracleclone/updateTNSNames.sh", "CLF", HOME, env={"notnsupdate": "true"})[0])
        with open(folder + "/oratab") as f:
            self.assertEqual("PROD:%s:N\n# clone CLF\nCLF:%s:N\n" % (HOME, HOME), f.read())
        self.assertEqual(0, dash("oracleclone/cleanupOratab.sh", "CLF")[0])
        with open(folder + "/oratab") as f:
            self.assertEqual("PROD:%s:N\n" % HOME, f.read())
        self.assertIn("PROD:%s:N" % HOME, dash("diag/asmEnvDetail.sh", "0")[1])

    def test_a_tns_entry_that_cannot_be_written_is_not_reported_added(self):
        tns_dir = os.path.dirname(TNS_FILE)
        os.chown(tns_dir, restore.ORACLE_UID, -1)
        os.chmod(tns_dir, 0o555)
        try:
            rc, out = dash("oracleclone/updateTNSNames.sh", "CLF", HOME, "10.0.0.5", env={"nooratabupdate": "true"})
        finally:
            os.chmod(tns_dir, 0o755)
            os.chown(tns_dir, 0, -1)
        self.assertEqual(1, rc, out)
        self.assertIn("Cannot write the TNS entry CLF to " + TNS_FILE, out)
        self.assertNotIn("added", out)

    def switch(self, script, *args, sid="PROD"):
        return dash("asmrestore/" + script, *args, env={"ORACLE_SID": sid, "ORACLE_HOME": HOME,
                                                         "KDR_MAN_SWITCH": "true"})

    def test_switch_to_copies_and_move_back(self):
        rc, out = self.switch("ASMOracleRestore.sh", HOME, "STG", "oracle", "grid", "yes")
        self.assertEqual(0, rc, out)
        prod = model_db("PROD")
        self.assertTrue(prod.get("running"))
        self.assertEqual(["+STG/datafile/" + COPY], prod["switched"]["datafiles"])
        self.assertEqual("DB_SWITCH=YES DB_REBALANCE=NO UNMAP=NO KDR_MANAGED_SWITCH=NO\n",
                         open("/kdr/touch/.stg_switch.conf").read())

        rc, out = dash("asmrestore/OnlineDatafileMove.sh", HOME, "PROD", "PROD", "+STG", "data", "data", "2")
        self.assertEqual(0, rc, out)
        self.assertEqual(["+DATA/PROD/datafile/" + COPY], model_db("PROD")["switched"]["datafiles"])
        self.assertTrue(os.path.isfile(ASM_ROOT + "/DATA/PROD/datafile/" + COPY))
        self.assertFalse(os.path.exists(ASM_ROOT + "/STG/datafile/" + COPY))
        rc, out = dash("asmrestore/OnlineDatafileMove.sh", HOME, "PROD", "PROD", "+STG", "data", "data", "2")
        self.assertEqual((0, "No datafile of PROD lies in +STG\n"), (rc, out))

    def test_a_stopped_database_whose_name_ends_in_digits_is_switched_to_its_own_copies(self):
        # Only a RAC member's SID is its database's name and a number: SALES19 down is
        # SALES19, whose copies are in +STG/SALES19, not the ones at the group's top.
        copy = "data_D-SALES19_I-1_TS-SYSTEM_FNO-1_01"
        oraclesim("db", "add", "SALES19", "--home", HOME, "--user", "sys", "--password", "pw",
                  "--set", "datafiles=+DATA/SALES19/datafile/system.256.1")
        put(ASM_ROOT + "/STG/SALES19/datafile/" + copy, "sales copy\n")
        subprocess.run(["chown", "-R", "grid:oinstall", ASM_ROOT], check=True)
        try:
            rc, out = self.switch("ASMOracleRestore.sh", HOME, "STG", "oracle", "grid", "yes", sid="SALES19")
            sales = model_db("SALES19")
        finally:
            oraclesim("db", "stop", "SALES19")
            shutil.rmtree(ASM_ROOT + "/STG/SALES19", ignore_errors=True)
        self.assertEqual(0, rc, out)
        self.assertEqual(["+STG/SALES19/datafile/" + copy], sales["switched"]["datafiles"])

    def test_online_move_of_a_datafile_whose_name_is_longer_than_a_line(self):
        # Past SQL*Plus's 80 columns a name wraps unless the query sets a wider line.
        name = "+STG/PROD/datafile/" + "application_data_of_the_warehouse_" * 3 + "01.256.1"
        self.assertGreater(len(name), 80)
        put(ASM_ROOT + "/STG/PROD/datafile/" + name.rsplit("/", 1)[1], "data\n")
        subprocess.run(["chown", "-R", "grid:oinstall", ASM_ROOT + "/STG"], check=True)
        subprocess.run(["chmod", "-R", "g+w", ASM_ROOT + "/STG"], check=True)
        oraclesim("db", "stop", "PROD")
        oraclesim("db", "add", "PROD", "--home", HOME, "--user", "sys", "--password", "pw", "--set", "datafiles=" + name)
        oraclesim("db", "start", "PROD")
        rc, out = dash("asmrestore/OnlineDatafileMove.sh", HOME, "PROD", "PROD", "+STG", "data", "data", "2")
        self.assertEqual((0, "1 datafiles of PROD moved to +DATA\n"), (rc, out))
        self.assertEqual(["+DATA/PROD/datafile/" + name.rsplit("/", 1)[1]], model_db("PROD")["switched"]["datafiles"])

    def test_online_move_runs_the_homes_tools_as_its_software_owner(self):
        # A home whose folder is root's (as a Grid home is): its sqlplus is still the
        # software owner's program, and root never runs it.
        name = "+STG/PROD/datafile/users.302.1"
        self.addCleanup(shutil.rmtree, ASM_ROOT + "/STG/PROD", True)
        self.addCleanup(subprocess.run, ["rm", "-f", ASM_ROOT + "/DATA/PROD/datafile/users.302.1"])
        put(ASM_ROOT + "/STG/PROD/datafile/users.302.1", "data\n")
        subprocess.run(["chown", "-R", "grid:oinstall", ASM_ROOT + "/STG"], check=True)
        subprocess.run(["chmod", "-R", "g+w", ASM_ROOT + "/STG"], check=True)
        oraclesim("db", "stop", "PROD")
        oraclesim("db", "add", "PROD", "--home", HOME, "--user", "sys", "--password", "pw", "--set", "datafiles=" + name)
        oraclesim("db", "start", "PROD")
        owner = os.stat(HOME).st_uid
        os.chown(HOME, 0, -1)
        self.addCleanup(os.chown, HOME, owner, -1)
        oraclesim("journal", "reset")
        rc, out = dash("asmrestore/OnlineDatafileMove.sh", HOME, "PROD", "PROD", "+STG", "data", "data", "2")
        self.assertEqual((0, "1 datafiles of PROD moved to +DATA\n"), (rc, out))
        sqlplus = [r for r in restore.runs() if r.get("tool") == "sqlplus"]
        self.assertTrue(sqlplus)
        self.assertEqual({restore.ORACLE_UID}, {r.get("uid") for r in sqlplus})

    def test_online_move_of_a_container_database_moves_each_file_from_its_container(self):
        names = ["+STG/PROD/datafile/root.300.1", "+STG/PROD/datafile/pdb1 users.301.1"]
        self.addCleanup(shutil.rmtree, ASM_ROOT + "/STG/PROD", True)
        for name in names:
            self.addCleanup(subprocess.run, ["rm", "-f", ASM_ROOT + "/DATA/PROD/datafile/" + name.rsplit("/", 1)[1]])
        for name in names:
            put(ASM_ROOT + "/STG/PROD/datafile/" + name.rsplit("/", 1)[1], "data\n")
        subprocess.run(["chown", "-R", "grid:oinstall", ASM_ROOT + "/STG"], check=True)
        subprocess.run(["chmod", "-R", "g+w", ASM_ROOT + "/STG"], check=True)
        oraclesim("db", "stop", "PROD")
        oraclesim("db", "add", "PROD", "--home", HOME, "--user", "sys", "--password", "pw", "--set", "pdbs=PDB1",
                  "--set", "datafiles=" + ",".join(names), "--set", "datafilecons=1 3")
        oraclesim("db", "start", "PROD")
        rc, out = dash("asmrestore/OnlineDatafileMove.sh", HOME, "PROD", "PROD", "+STG", "data", "data", "2")
        self.assertEqual((0, "2 datafiles of PROD moved to +DATA\n"), (rc, out))
        self.assertEqual(["+DATA/PROD/datafile/" + n.rsplit("/", 1)[1] for n in names],
                         model_db("PROD")["switched"]["datafiles"])
        moves = [r.get("stdin", "") for r in restore.runs() if "move datafile" in r.get("stdin", "")]
        self.assertEqual(1, sum('alter session set container = "PDB1";' in m for m in moves), moves)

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
        self.assertIn("switch datafile 1 to datafilecopy", stmts)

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


NODES = SCRIPTS + "/asmrestore/asm_node_config.conf"
HOST = socket.gethostname().split(".")[0]


class RacSwitchTest(unittest.TestCase):
    """PROD as a RAC database of three members, PROD1 on this host, PROD2 and PROD3 on
    node2 and node3; the node list as the agent writes it."""

    switch = ScriptsTest.switch

    @classmethod
    def setUpClass(cls):
        ScriptsTest.setUpClass()

    def setUp(self):
        ScriptsTest.setUp(self)
        if os.path.exists("/kdr/touch/.stg_switch.conf"):
            os.unlink("/kdr/touch/.stg_switch.conf")
        self.rac()
        self.nodes("ASM_NODE1:%s\nASM_NODE2:node2\nASM_NODE3:node3" % HOST)

    def tearDown(self):
        if os.path.exists(NODES):
            os.unlink(NODES)

    def rac(self, *extra):
        oraclesim("db", "stop", "PROD")
        oraclesim("db", "add", "PROD", "--home", HOME, "--user", "sys", "--password", "pw",
                  "--inst", "PROD1@%s,PROD2@node2,PROD3@node3" % HOST,
                  "--set", "datafiles=+DATA/PROD/datafile/system.256.1", *extra)
        oraclesim("db", "start", "PROD")

    def nodes(self, text):
        with open(NODES, "w") as f:
            f.write(text)

    def members(self):
        return {i["name"]: bool(i.get("running")) for i in model_db("PROD")["instances"]}

    def srvctl_calls(self):
        return [r["argv"][1:] for r in restore.runs() if r.get("tool") == "srvctl"]

    def rac_switch(self, script="ASMOracleRestore.sh", *extra):
        return self.switch(script, HOME, "STG", "oracle", "grid", "no", *extra, sid="PROD1")

    def test_every_member_stops_the_switch_runs_alone_and_every_member_starts(self):
        rc, out = self.rac_switch()
        self.assertEqual((0, "PROD1 runs from the image copies in +STG; PROD runs on %s node2 node3\n" % HOST),
                         (rc, out))
        self.assertEqual(["+STG/datafile/" + COPY], model_db("PROD")["switched"]["datafiles"])
        self.assertEqual({"PROD1": True, "PROD2": True, "PROD3": True}, self.members())
        self.assertIn("ora_pmon_PROD1", pmons())
        calls = self.srvctl_calls()
        stops = [c for c in calls if c[:2] == ["stop", "instance"]]
        starts = [c for c in calls if c[:2] == ["start", "instance"]]
        nodes = (HOST, "node2", "node3")
        self.assertEqual([["stop", "instance", "-d", "PROD", "-n", n, "-o", "immediate"] for n in nodes], stops)
        self.assertEqual([["start", "instance", "-d", "PROD", "-n", n] for n in nodes], starts)
        self.assertFalse([c for c in calls if c[1] == "database" and c[0] != "status"], "member by member")
        self.assertEqual({restore.ORACLE_UID}, {r["uid"] for r in restore.runs() if r.get("tool") == "srvctl"})
        # The switch ran between the last stop and the first start.
        tools = [(r["tool"], " ".join(r["argv"][1:3])) for r in restore.runs()]
        switch = [i for i, r in enumerate(restore.runs()) if "switch datafile" in r.get("stdin", "")]
        self.assertEqual(1, len(switch))
        self.assertLess(max(i for i, t in enumerate(tools) if t == ("srvctl", "stop instance")), switch[0])
        self.assertGreater(min(i for i, t in enumerate(tools) if t == ("srvctl", "start instance")), switch[0])

    def test_the_clusterware_knows_the_database_by_its_unique_name(self):
        # Instances named after db_name, the resource after db_unique_name.
        self.rac("--unique", "PROD_A")
        rc, out = self.rac_switch()
        self.assertEqual((0, "PROD1 runs from the image copies in +STG; PROD_A runs on %s node2 node3\n" % HOST),
                         (rc, out))
        self.assertEqual({"PROD1": True, "PROD2": True, "PROD3": True}, self.members())
        self.assertEqual({"PROD_A"}, {c[c.index("-d") + 1] for c in self.srvctl_calls() if "-d" in c})

    def test_nodes_from_srvctl_without_a_node_list_and_a_standby_keeps_its_role(self):
        self.nodes("")
        rc, out = self.rac_switch("ASMOracleRestoreDG.sh")
        self.assertEqual(0, rc, out)
        self.assertEqual({"PROD1": True, "PROD2": True, "PROD3": True}, self.members())
        self.assertEqual(3, len([c for c in self.srvctl_calls() if c[:2] == ["start", "instance"]]))
        sessions = [r.get("stdin", "") for r in restore.runs() if r.get("tool") == "sqlplus"]
        self.assertIn("recover managed standby database", sessions[-1], "managed recovery once every member runs")
        self.assertNotIn("alter database open", " ".join(sessions))

    def test_a_member_that_does_not_start_fails_the_switch_with_its_reason(self):
        self.rac("--set", "nostart=PROD2")
        rc, out = self.rac_switch()
        self.assertEqual(1, rc)
        self.assertTrue(out.startswith("PROD was switched to the image copies in +STG, but its instance did not start "
                                       "on node node2 (running on: %s node3):\n" % HOST), out)
        self.assertIn("PRCR-1064 : Failed to start resource ora.prod.db on node node2", out)
        self.assertIn("ORA-01078: failure in processing system parameters", out)
        self.assertEqual({"PROD1": True, "PROD2": False, "PROD3": True}, self.members())
        self.assertEqual(["+STG/datafile/" + COPY], model_db("PROD")["switched"]["datafiles"])

    def test_a_member_that_does_not_stop_leaves_the_database_as_it_was(self):
        # PROD2 was down before: it stays so.
        subprocess.run(["su", "-", "oracle", "-c", "%s/bin/srvctl stop instance -d PROD -n node2" % HOME], check=True)
        oraclesim("journal", "reset")
        oraclesim("fault", "add", "--tool", "srvctl", "--match", "stop instance -d PROD -n node3", "--exit", "1",
                  "--stdout", "PRCR-1133 : Failed to stop resource ora.prod.db\n"
                              "CRS-2675: Stop of 'ora.prod.db' on 'node3' failed")
        rc, out = self.rac_switch()
        self.assertEqual(1, rc)
        self.assertEqual("Cannot stop the instance of PROD on node node3; nothing was switched and the instances "
                         "stopped before were started again:\nPRCR-1133 : Failed to stop resource ora.prod.db\n"
                         "CRS-2675: Stop of 'ora.prod.db' on 'node3' failed\n", out)
        self.assertEqual({"PROD1": True, "PROD2": False, "PROD3": True}, self.members())
        self.assertEqual([["stop", HOST], ["stop", "node3"], ["start", HOST]],
                         [[c[0], c[5]] for c in self.srvctl_calls() if c[1] == "instance" and c[0] != "status"])
        self.assertFalse(model_db("PROD").get("switched"), "nothing switched")
        self.assertFalse(os.path.exists("/kdr/touch/.stg_switch.conf"), "no switch lock")
        self.assertFalse([r for r in restore.runs() if r.get("tool") == "rman"])

    def test_a_switch_that_rman_refuses_starts_again_the_members_it_stopped(self):
        # PROD2 was down before: it stays so.
        subprocess.run(["su", "-", "oracle", "-c", "%s/bin/srvctl stop instance -d PROD -n node2" % HOME], check=True)
        oraclesim("journal", "reset")
        oraclesim("fault", "add", "--tool", "rman", "--match", "switch (database|datafile)", "--exit", "1", "--stdout",
                  "RMAN-03002: failure of switch command\nRMAN-06090: error while looking up datafile copy name")
        rc, out = self.rac_switch()
        self.assertEqual(1, rc)
        self.assertTrue(out.startswith("Switch of PROD1 to the copies in +STG failed (the other instances of PROD are "
                                       "down): RMAN-03002: failure of switch command"), out)
        self.assertIn("; nothing was switched and PROD on %s node3 runs again as before" % HOST, out)
        self.assertEqual({"PROD1": True, "PROD2": False, "PROD3": True}, self.members())
        self.assertEqual([["stop", HOST], ["stop", "node3"], ["start", HOST], ["start", "node3"]],
                         [[c[0], c[5]] for c in self.srvctl_calls() if c[1] == "instance" and c[0] != "status"])
        self.assertFalse(model_db("PROD").get("switched"), "nothing switched")
        self.assertFalse(os.path.exists("/kdr/touch/.stg_switch.conf"), "no switch lock")

    def test_the_stand_in_answers_as_srvctl_and_refuses_a_switch_while_a_member_runs(self):
        def tool(name, *args, stdin=""):
            cmd = " ".join(["env", "ORACLE_SID=PROD1", "ORACLE_HOME=" + HOME, HOME + "/bin/" + name] + list(args))
            p = subprocess.run(["su", "-", "oracle", "-c", cmd], input=stdin, capture_output=True, text=True)
            return p.returncode, p.stdout
        running = "Instance PROD%d is running on node %s\n"
        for args, rc, out in (
                (("status", "instance", "-d", "prod", "-n", "node2"), 0, running % (2, "node2")),
                (("stop", "instance", "-d", "PROD", "-n", "node2", "-o", "immediate"), 0, ""),
                (("stop", "instance", "-d", "PROD", "-i", "PROD2"), 2, "PRCC-1016 : PROD2 was already stopped\n"),
                (("status", "database", "-d", "PROD"), 0, running % (1, HOST) + "Instance PROD2 is not running on node "
                                                          "node2\n" + running % (3, "node3")),
                (("status", "instance", "-d", "PROD", "-n", "node9"), 1,
                 "PRKO-2015 : Error in checking condition of instance on node: node9\n"),
                (("start", "instance", "-d", "PROD", "-n", "node2"), 0, ""),
                (("start", "instance", "-d", "PROD", "-n", "node2"), 2, "PRCC-1014 : PROD2 was already running\n"),
                (("stop", "instance", "-d", "PROD", "-i", "PROD9"), 1, "PRKO-2007 : Invalid instance name: PROD9\n")):
            with self.subTest(args=args):
                self.assertEqual((rc, out), tool("srvctl", *args))
        # This host's instance mounted while PROD3 still has the database open.
        tool("srvctl", "stop", "instance", "-d", "PROD", "-n", "node2")
        rc, out = tool("rman", "target", "/", stdin="catalog start with '+STG/datafile' noprompt;\n"
                                                    "switch database to copy;\nexit\n")
        self.assertEqual(1, rc)
        self.assertIn("RMAN-06572: database is open and datafile 1 is not offline", out)
        self.assertFalse(model_db("PROD").get("switched"))

    def test_a_bad_node_list_or_instance_runs_nothing(self):
        for text, sid, why in (("ASM_NODE1:%s\nASM_NODE2:node2;id" % HOST, "PROD1", "Invalid line in the node list"),
                               ("ASM_NODE1:$(id)", "PROD1", "Invalid line in the node list"),
                               ("ASM_NODE1:node2\nASM_NODE2:node3", "PROD1", "is not among the nodes of PROD"),
                               ("ASM_NODE1:%s" % HOST, "PROD9", "PROD9 is no instance of the cluster database PROD")):
            with self.subTest(text=text, sid=sid):
                oraclesim("journal", "reset")
                self.nodes(text)
                rc, out = self.switch("ASMOracleRestore.sh", HOME, "STG", "oracle", "grid", "no", sid=sid)
                self.assertEqual(1, rc)
                self.assertIn(why, out)
                self.assertFalse([c for c in self.srvctl_calls() if c[0] in ("start", "stop")])
                self.assertEqual({"PROD1": True, "PROD2": True, "PROD3": True}, self.members())


def sql_on_views(name, args, tables):
    """The first column of the rows of sql_on_views_rows, one a line."""
    return "\n".join(row[0] for row in sql_on_views_rows(name, tables, args))


def sql_on_views_rows(name, tables, args=()):
    """The installed query `name` as SQL*Plus runs it (&1.. replaced by the arguments, a
    "define" or a "column ... new_value" giving a substitution variable its value, "set"
    lines left out), each statement run on SQLite tables that carry the columns of the
    Oracle views it reads; a view that is not in `tables` is one the database cannot read
    in that state. Times are stored as the texts to_char gives; "#" in column names
    becomes "_n". The last statement's rows, each value as text ("" for a null)."""
    import sqlite3
    with open(os.path.join(os.environ["KDR_ORACLE_SCRIPTS"], name)) as f:
        text = f.read()
    for i in range(len(args), 0, -1):
        text = text.replace("&%d" % i, args[i - 1])
    db = sqlite3.connect(":memory:")
    db.create_function("to_char", 2, lambda value, _: value)
    db.create_function("to_date", 2, lambda value, _: value)
    db.create_function("to_number", 1, lambda value: None if value is None else float(value))
    db.create_function("nvl", 2, lambda value, other: other if value is None else value)
    db.create_function("greatest", 2, lambda a, b: None if a is None or b is None else max(a, b))
    db.create_function("decode", 4, lambda value, match, then, other: then if value == match else other)
    # Oracle rounds half away from zero to a whole number.
    db.create_function("round", 1,
                       lambda value: None if value is None else int(abs(value) + 0.5) * (1 if value >= 0 else -1))
    db.create_function("trim", 1, lambda value: None if value is None else str(value).strip())
    for table, (columns, rows) in tables.items():
        db.execute('create table "%s" (%s)' % (table, ", ".join(c.replace("#", "_n") for c in columns)))
        db.executemany('insert into "%s" values (%s)' % (table, ", ".join("?" * len(columns))), rows)
    defined, new_values, statement, rows = {}, {}, [], []

    def run(lines):
        sql = re.sub(r"&(\w+)", lambda v: defined[v.group(1).lower()], "\n".join(lines)).rstrip().rstrip(";")
        cursor = db.execute(sql.replace("#", "_n"))
        got = cursor.fetchall()
        for i, column in enumerate(d[0].lower() for d in cursor.description):
            if column in new_values and got:
                defined[new_values[column]] = got[-1][i]
        return got

    for line in text.splitlines():
        bare = line.strip()
        low = bare.lower()
        if not bare or low.startswith("--") or (not statement and low.startswith("set ")):
            continue
        m = re.match(r"define\s+(\w+)\s*=\s*'(.*)'$", bare, re.I)
        if not statement and m:
            defined[m.group(1).lower()] = m.group(2)
            continue
        m = re.match(r"column\s+(\w+)\s+new_value\s+(\w+)", bare, re.I)
        if not statement and m:
            new_values[m.group(1).lower()] = m.group(2).lower()
            continue
        statement.append(line)
        if not bare.endswith(";"):
            continue
        rows = run(statement)
        statement = []
    if statement:
        rows = run(statement)
    return [tuple("" if value is None else str(value) for value in row) for row in rows]


class SqlOnViewsTest(unittest.TestCase):
    # The database was opened with resetlogs at SCN 9000 (a restore to the source does
    # that): the control file still lists the logs of the incarnation before, up to 5000.
    DATABASE = {"v$database": (["resetlogs_change#"], [(9000,)])}

    def test_a_cancel_finds_the_rman_sessions_of_its_own_job_only(self):
        # RMAN sets client_info to "id=" and the command id, a channel's with ", rman
        # channel=..." after it. The log job of the same database runs beside the cancelled one.
        sessions = {"v$session": (["sid", "serial#", "program", "client_info", "paddr"], [
            (1, 11, "rman@db1 (TNS V1-V3)", "id=KDR_Job_D, rman channel=ORA_DISK_1", "A1"),
            (2, 22, "rman@db1 (TNS V1-V3)", "id=KDR_Job_D", "A2"),
            (3, 33, "rman@db1 (TNS V1-V3)", "id=KDR_Job_L, rman channel=ORA_DISK_1", "A3"),
            (4, 44, "rman@db1 (TNS V1-V3)", "id=KDR_Job_DX, rman channel=ORA_DISK_1", "A4"),
            (5, 55, "rman@db1 (TNS V1-V3)", "id=KDR_JobXD", "A5"),
            (6, 66, "sqlplus@db1 (TNS V1-V3)", "id=KDR_Job_D", "A6"),
            (7, 77, "rman@db1 (TNS V1-V3)", None, "A7")]),
            "v$process": (["addr", "spid"], [("A%d" % i, str(1000 + i)) for i in range(1, 8)])}
        for job, ids, pids in (("KDR_Job_D", "1,11\n2,22", "1001\n1002"), ("KDR_Job_L", "3,33", "1003"),
                               ("KDR_Job_%", "", "")):
            with self.subTest(job=job):
                self.assertEqual(ids, sql_on_views("getRunningRmanSessions.sql", [job], sessions))
                self.assertEqual(pids, sql_on_views("getRunningRmanSessionPid.sql", [job], sessions))

    def test_log_backup_check_reads_the_pieces_under_the_staging_folder(self):
        # The log job asks about the archive-log folder of its staging disk: RMAN's pieces
        # lie under it, each holding a run of sequences of one thread.
        folder = "/stage/log/archivelog"
        pieces = ["handle", "set_stamp", "set_count", "status"]
        redo = ["set_stamp", "set_count", "thread#", "sequence#", "resetlogs_change#"]

        def views(piece_rows, redo_rows):
            return dict(self.DATABASE, **{"v$backup_piece": (pieces, piece_rows),
                                          "v$backup_redolog": (redo, [r + (9000,) for r in redo_rows])})

        whole = views([(folder + "/ORCL_1ab_1_1", 1, 1, "A"), (folder + "/ORCL_1ac_1_1", 2, 2, "A")],
                      [(1, 1, 1, 10), (1, 1, 1, 11), (2, 2, 1, 12), (2, 2, 1, 13)])
        older = dict(whole)
        older["v$backup_redolog"] = (redo, [(1, 1, 1, 10, 9000), (1, 1, 1, 11, 100), (2, 2, 1, 12, 9000)])
        cases = (
            ("every sequence backed up", whole, ("1", "10", "12"), "3"),
            ("the pieces hold more than the range", whole, ("1", "11", "12"), "2"),
            ("sequence 11 missing",
             views([(folder + "/ORCL_1ab_1_1", 1, 1, "A")], [(1, 1, 1, 10), (1, 1, 1, 12)]), ("1", "10", "12"), "0"),
            ("the pieces lie in another folder",
             views([("/stage/log/archivelog_old/ORCL_1ab_1_1", 1, 1, "A")],
                   [(1, 1, 1, 10), (1, 1, 1, 11), (1, 1, 1, 12)]), ("1", "10", "12"), "0"),
            ("a deleted piece holds 11",
             views([(folder + "/ORCL_1ab_1_1", 1, 1, "A"), (folder + "/ORCL_1ac_1_1", 2, 2, "D")],
                   [(1, 1, 1, 10), (1, 1, 1, 12), (2, 2, 1, 11)]), ("1", "10", "12"), "0"),
            ("11 only from the incarnation before", older, ("1", "10", "12"), "0"),
            ("another thread", whole, ("2", "10", "12"), "0"),
        )
        for what, tables, (thread, first, last), count in cases:
            with self.subTest(what):
                self.assertEqual(count, sql_on_views("validateLogBackup.sql", [folder, thread, first, last], tables))

    def test_sequences_and_log_times_are_of_the_current_incarnation(self):
        columns = ["thread#", "sequence#", "resetlogs_change#", "first_time", "next_time", "applied", "registrar"]
        logs = [(1, 2, 100, "2023-06-01 09:00:00", "2023-06-01 10:00:00", "YES", "RFS"),
                (1, 4999, 100, "2024-01-01 09:00:00", "2024-01-01 10:00:00", "YES", "RFS"),
                (1, 5000, 100, "2024-01-01 10:00:00", "2024-01-01 11:00:00", "YES", "RFS"),
                (2, 800, 100, "2024-01-01 10:00:00", "2024-01-01 10:30:00", "YES", "RFS"),
                (1, 1, 9000, "2024-01-05 08:00:00", "2024-01-05 09:00:00", "YES", "RFS"),
                (1, 2, 9000, "2024-01-05 09:00:00", "2024-01-05 10:00:00", "YES", "RFS"),
                (1, 3, 9000, "2024-01-05 10:00:00", "2024-01-05 11:00:00", "NO", "RFS"),
                (2, 1, 9000, "2024-01-05 08:30:00", "2024-01-05 09:30:00", "YES", "RFS")]
        tables = dict(self.DATABASE, **{"v$archived_log": (columns, logs)})
        for name, args, printed in (
                ("getLogSequences.sql", [], "1 3\n2 1"),
                ("getDGLogReceived.sql", [], "1 3\n2 1"),
                ("getDGLogApplied.sql", [], "1 2\n2 1"),
                ("getActiveDGBeginLogSeq.sql", [], "1 2\n2 1"),
                ("archivelogBeginEndTime.sql", ["1", "1", "3"], "2024-01-05 08:00:00 2024-01-05 11:00:00"),
                ("getArchivelogNextFTime.sql", ["1", "2"], "2024-01-05 10:00:00")):
            with self.subTest(name):
                self.assertEqual(printed, sql_on_views(name, args, tables))


    def test_obsolete_copies_are_replaced_ones_and_those_of_dropped_datafiles(self):
        # Datafile 5 was dropped; datafile 4 was dropped and its number given to a new one
        # (creation SCN 7000); datafile 1 has an older and a newer copy.
        copies = ["name", "file#", "creation_change#", "tag", "status", "completion_time"]
        rows = [("/stage/ora/datafile/f1_old", 1, 10, "ORCL_", "A", "2024-01-04 10:00:00"),
                ("/stage/ora/datafile/f1", 1, 10, "ORCL_", "A", "2024-01-05 10:00:00"),
                ("/stage/ora/datafile/f2", 2, 20, "ORCL_", "A", "2024-01-05 10:00:00"),
                ("/stage/ora/datafile/f4", 4, 40, "ORCL_", "A", "2024-01-05 10:00:00"),
                ("/stage/ora/datafile/f5", 5, 50, "ORCL_", "A", "2024-01-05 10:00:00"),
                ("/stage/ora/datafile/f5_gone", 5, 50, "ORCL_", "D", "2024-01-03 10:00:00"),
                ("/other/f2", 2, 20, "OTHER_", "A", "2024-01-01 10:00:00")]
        datafiles = (["file#", "creation_change#"], [(1, 10), (2, 20), (4, 7000)])
        tables = {"v$datafile_copy": (copies, rows), "v$datafile": datafiles}
        printed = sql_on_views("getObsoleteCopyNames.sql", ["orcl_"], tables).splitlines()
        self.assertEqual(["/stage/ora/datafile/f1_old", "/stage/ora/datafile/f4", "/stage/ora/datafile/f5"],
                         sorted(printed))


    def test_duplicated_copies_are_the_older_ones_of_the_jobs_own_tag(self):
        # The database's owner keeps copies of their own (tag WEEKLY); only the job's older
        # copy of datafile 1 is its to remove.
        copies = ["name", "file#", "tag", "status", "completion_time"]
        rows = [("/stage/ora/datafile/f1_old", 1, "ORCL_", "A", "2024-01-04 10:00:00"),
                ("/stage/ora/datafile/f1", 1, "ORCL_", "A", "2024-01-05 10:00:00"),
                ("/u03/weekly/f1", 1, "WEEKLY", "A", "2024-01-01 10:00:00"),
                ("/u03/weekly/f1_new", 1, "WEEKLY", "A", "2024-01-06 10:00:00"),
                ("/stage/ora/datafile/f2", 2, "ORCL_", "A", "2024-01-05 10:00:00")]
        tables = {"v$datafile_copy": (copies, rows)}
        self.assertEqual("/stage/ora/datafile/f1_old",
                         sql_on_views("getDuplicateCopyPaths.sql", ["1", "1", "ORCL_"], tables))
        self.assertEqual("", sql_on_views("getDuplicateCopyPaths.sql", ["2", "2", "ORCL_"], tables))


    def test_archived_volume_counts_each_log_once(self):
        # Logs 10 and 11 went to a second local destination and to the standby as well:
        # a record per destination, one log each.
        columns = ["thread#", "sequence#", "resetlogs_change#", "blocks", "block_size", "dest_id", "completion_time"]
        logs = []
        for dest in (1, 2, 3):
            logs += [(1, 10, 9000, 1000, 512, dest, "2024-01-05 10:00:00"),
                     (1, 11, 9000, 3000, 512, dest, "2024-01-05 11:00:00")]
        logs.append((1, 9, 9000, 7000, 512, 1, "2024-01-04 10:00:00"))
        self.assertEqual(str(4000 * 512), sql_on_views("archiveSizeFromTime.sql", ["2024-01-05 00:00:00"],
                                                       {"v$archived_log": (columns, logs)}))
        # Dates as Oracle counts them, in days: "sysdate" is day 100.
        days = [row[:6] + (99.5 if row[1] != 9 else 90.0, 100.0) for row in logs]
        self.assertEqual(str(4000 * 512 // 2), sql_on_views("archivelogAvgForRetention.sql", ["3", "2"],
                                                            {"v$archived_log": (columns + ["sysdate"], days)}))


    def test_sizes_count_every_datafile_of_every_container_and_state(self):
        # A container database: the root's files 1 and 3, an open PDB's 9 and 10, and 12
        # of a PDB that is only mounted. Files 3 and 9 may grow to 400 and 1000 bytes.
        datafiles = (["file#", "bytes"], [(1, 100), (3, 50), (9, 200), (10, 300), (12, 500)])
        dictionary = ["file_id", "bytes", "maxbytes", "autoextensible"]
        root = [(1, 100, 0, "NO"), (3, 50, 400, "YES")]
        open_pdbs = root + [(9, 200, 1000, "YES"), (10, 300, 0, "NO")]

        def instance(status, version):
            return {"v$instance": (["status", "version"], [(status, version)])}

        cases = (
            ("19c container database, open", dict(instance("OPEN", "19.0.0.0.0"), **{
                "v$datafile": datafiles, "dba_data_files": (dictionary, root),
                "cdb_data_files": (dictionary + ["con_id"], [r + (1 if r[0] < 5 else 3,) for r in open_pdbs])}),
             (100 + 400 + 1000 + 300 + 500) * 12 // 10),
            # A standby is mounted: only the v$ views can be read.
            ("19c standby, mounted", dict(instance("MOUNTED", "19.0.0.0.0"), **{"v$datafile": datafiles}),
             (100 + 50 + 200 + 300 + 500) * 12 // 10),
            ("11g database, no container views", dict(instance("OPEN", "11.2.0.4.0"), **{
                "v$datafile": (datafiles[0], datafiles[1][:2]), "dba_data_files": (dictionary, root)}),
             (100 + 400) * 12 // 10),
        )
        for what, tables, size in cases:
            with self.subTest(what):
                self.assertEqual(str(size), sql_on_views("maxDbSize.sql", ["1.20"], tables))

        # Free space: the root's extents, and those of the open PDB.
        free = ["file_id", "block_id", "bytes"]
        root_free = [(1, 8, 10), (3, 8, 20)]
        cases = (
            ("19c container database", dict(instance("OPEN", "19.0.0.0.0"), **{
                "dba_free_space": (free, root_free), "cdb_free_space": (free + ["con_id"], [
                    r + (1,) for r in root_free] + [(9, 8, 40, 3), (9, 200, 5, 3), (10, 8, 25, 3)])}), 10 + 20 + 40 + 5 + 25),
            ("11g database", dict(instance("OPEN", "11.2.0.4.0"), **{"dba_free_space": (free, root_free)}), 30),
        )
        for what, tables, size in cases:
            with self.subTest("free space, " + what):
                self.assertEqual(str(size), sql_on_views("dbFreeSize.sql", [], tables))


    def test_daily_archive_volume_is_a_days_worth_counting_each_log_once(self):
        # Seven days of two threads, each log archived to two destinations; one older log.
        columns = ["thread#", "sequence#", "resetlogs_change#", "blocks", "block_size", "dest_id", "completion_time",
                   "sysdate"]
        logs = [(thread, seq, 9000, blocks, 512, dest, 95.0 + seq, 100.0)
                for thread, seq, blocks in ((1, 1, 700), (1, 2, 1400), (2, 1, 2100), (2, 3, 70))
                for dest in (1, 2)] + [(1, 0, 9000, 70000, 512, 1, 80.0, 100.0)]
        daily = sql_on_views_rows("archivelogDailyAvg.sql", {"v$archived_log": (columns, logs)})
        self.assertEqual([("thread1", str(2100 * 512 // 7)), ("thread2", str(2170 * 512 // 7))], daily)


if __name__ == "__main__":
    sys.exit(daemon_e2e.main(__name__))
