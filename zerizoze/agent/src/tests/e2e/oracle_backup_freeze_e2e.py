#!/usr/bin/env python3
"""End-to-end out-of-band Oracle backups with the real daemon on the simulated host and the
stand-in Oracle: PROD (five datafiles, 10 GiB of which 4 GiB free) copied by RMAN onto a
staging LUN that the prepare phase formats and mounts, then level 1 merges into the copies,
and the freeze failures with their codes.

  oracle_backup_freeze_e2e.py --binary path/to/zerizoze [unittest options]   (inside in-simhost.sh --oracle)
"""

import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import daemon_e2e  # noqa: E402
from daemon_e2e import Agent  # noqa: E402
from maintenance_e2e import Dialogue  # noqa: E402
from oracle_discovery_e2e import install_helper_scripts, journal  # noqa: E402

REPO = os.path.abspath(os.path.join(HERE, "..", "..", "..", "..", ".."))
COMMON = os.path.join(REPO, "oraclesim", "scenarios", "common.sh")
STAGING_LUN = "6D0C4E2000000000000000000000BB01"
RMAN_LOG = "/var/kdr/log/PROD_rman.log"
WALLET = "/srv/wallet"
ORACLE_UID = 54321
DATAFILES = " ".join("/u01/oradata/PROD/file0%d.dbf" % i for i in range(1, 6))
MARKERS = ["Crosscheck_Backup_Before_Cataloging", "Catalog_Backup_Images_On_Stagingdisk", "Level_0_Backup",
           "Catalog_ImageCopy_As_Level_0_Post_MSB", "Level_1_Backup_Merge", "Archivelog_Backup",
           "Crosscheck_Processing_Obsolete", "Archivelog_Catchup_Backup", "Controlfile_Backup",
           "Delete_Level_1_Backupsets", "Uncatalog_Backup_Image"]


def sh(script):
    subprocess.run(["bash", "-c", ". %s; %s" % (COMMON, script)], check=True, stdout=subprocess.DEVNULL)


def ctl(*args):
    subprocess.run(["oraclesim", "ctl"] + list(args), check=True, stdout=subprocess.DEVNULL)


def make_database():
    sh("home19; ufs_lun /u01/oradata 6D0C4E20000000000000000000000021 c1t0d2; listener; "
       "mapfile -t answers < <(db_answers PROD PROD ARCHIVELOG PRIMARY 'READ WRITE'); "
       "oraclesim ctl db add PROD --home \"$HOME19\" --user sys --password pw \"${answers[@]}\" "
       "--set checkASMInstance.sql=0 --set datafileDeviceFS.sql=/u01/oradata "
       "--set 'dbsize.sql=10737418240' --set 'dbFreeSize.sql=4294967296' --set 'maxDbSize.sql=21474836480' "
       "--set " + "'datafiles=%s' " % DATAFILES +
       # Past NUMWIDTH: a bare number column would print 1.2346E+10.
       "--set $'rmanBackupOutputBytes.sql=12345678901\\n2048' --set 'getLogSequences.sql=1 4711'; "
       "oraclesim ctl db start PROD")
    subprocess.run(["hostsim", "ctl", "lun", "add", STAGING_LUN, "--size", "128M", "--via", "fc:c1", "--paths",
                    "c1t3d0", "--label", "none"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["devfsadm"], check=True, stdout=subprocess.DEVNULL)


def make_wallet():
    os.makedirs(WALLET, exist_ok=True)
    for name in ("cwallet.sso", "ewallet.p12", "readme.txt"):
        with open(os.path.join(WALLET, name), "w") as f:
            f.write(name)
        os.chown(os.path.join(WALLET, name), ORACLE_UID, ORACLE_UID)
    with open("/srv/planted.sso", "w") as f:
        f.write("not the wallet")
    if not os.path.lexists(WALLET + "/a.sso"):
        os.symlink("/srv/planted.sso", WALLET + "/a.sso")


def agent_log_tail(lines=80):
    """The end of the agent's log, for a failure's message."""
    return "\n".join(Agent.log().splitlines()[-lines:])


def rman_statements():
    return [s for r in journal() if r.get("tool") == "rman" for s in r.get("statements", [])]


def markers(job):
    """The RMAN log's marker lines of one job, without the job name."""
    if not os.path.exists(RMAN_LOG):
        return []
    out = []
    with open(RMAN_LOG) as f:
        for line in f:
            line = line.rstrip("\n")
            if line == "*" * 42 + job + "*" * 42:
                out.append("banner")
            elif line.startswith(job + "_"):
                out.append(line[len(job) + 1:])
    return out


def expected_markers(level0):
    out = ["banner"]
    for m in MARKERS:
        if level0 or m not in ("Level_0_Backup", "Catalog_ImageCopy_As_Level_0_Post_MSB"):
            out += [m + "_Start", m + "_Complete"]
    return out



NO_SPACE = "ORA-19502: write error on file\nLinux-x86_64 Error: 28: No space left on device"
MOVED = ["--tool", "rman", "--match", "incremental level 0", "--exit", "1", "--stdout", "ORA-19935: datafile moved"]


class FreezeRun:
    """The database, its staging LUN and an agent; one backup dialogue after another."""

    @classmethod
    def setUpClass(cls):
        os.environ["KDR_TEST_TIMESCALE"] = "0.01"
        cls.agent = Agent()
        install_helper_scripts()
        make_database()
        make_wallet()
        cls.agent.start()

    @classmethod
    def tearDownClass(cls):
        assert cls.agent.stop() == 0

    def setUp(self):
        ctl("journal", "reset")
        ctl("fault", "clear")

    def failures(self, cases):
        for n, (what, rules, options, code) in enumerate(cases):
            with self.subTest(what):
                ctl("fault", "clear")
                for rule in rules:
                    ctl("fault", "add", *rule)
                freeze, _ = self.backup("Job_%s%02d" % (self.JOBS, n), "false", options, failing=True)
                self.assertEqual("failed", freeze.get("value"), freeze.attrib)
                self.assertEqual(code, freeze.get("errorcode"), freeze.attrib)
                # No run changes production's RMAN configuration, failed or not.
                self.assertEqual([], [x for x in rman_statements() if x.startswith("configure ")], what)
                ctl("journal", "reset")

    def step(self, d, command, name):
        d.send(command)
        x = d.xml(timeout=300)
        self.assertIsNotNone(x, command)
        self.assertEqual(name, x.tag, command)
        return x

    def backup(self, job, preformatted, options="", failing=False):
        """One database job up to its freeze reply, and on through the finish when the freeze
        succeeded; the freeze reply and the finish reply's statistics."""
        opts = "quorvanetype#db|wallet#" + WALLET + ("|" + options if options else "")
        d = Dialogue(self.agent, '<backup-start jobname="%s" level="volume" backuptype="full" appid="4711">'
                                 '<application name="PROD" type="Oracle" options="%s"/></backup-start>' % (job, opts))
        try:
            x = d.xml(timeout=120)
            self.assertEqual(("backup-start", "OK"), (x.tag, x.get("value")), "%s\n%s" % (x.attrib, agent_log_tail()))
            x = self.step(d, '<backup-prepare><appcomponents><appcomponent compuuid="PROD" staginglun="%s" '
                             'preformatted="%s"/></appcomponents></backup-prepare>' % (STAGING_LUN, preformatted),
                          "backup-prepare")
            self.assertEqual("OK", x.get("value"), x.attrib)
            freeze = self.step(d, '<backup-freeze><appcomponents><appcomponent compuuid="PROD"/></appcomponents>'
                                  '</backup-freeze>', "backup-freeze")
            if failing:
                return freeze, None
            self.assertEqual("OK", freeze.get("value"), freeze.attrib)
            for name in ("backup-unfreeze", "backup-cleanup"):
                self.assertEqual("OK", self.step(d, "<%s/>" % name, name).get("value"))
            x = self.step(d, "<backup-finish/>", "backup-finish")
            self.assertEqual("OK", x.get("value"))
            stats = {s.get("index"): int(s.get("value")) for s in x.find("stats")} if x.find("stats") is not None \
                else {}
            return freeze, (stats, x)
        finally:
            d.close()


class RunTest(FreezeRun, unittest.TestCase):
    def test_a_first_backup_copies_then_the_next_merges(self):
        _, (stats, finish) = self.backup("Job_100", "false")
        self.assertEqual(expected_markers(True), markers("Job_100"))
        statements = rman_statements()
        level0 = "backup incremental level 0 as copy  section size 256000m database tag 'PROD_' skip offline"
        self.assertIn(level0, statements)
        self.assertEqual([], [s for s in statements if s.startswith("configure ")])
        archive = [r for r in journal() if r.get("tool") == "rman" and
                   "/kdr/kdr_scripts/PROD_r_backuparchlog.rcv" in r.get("stdin", "")]
        self.assertTrue(archive, "the archive-log backup runs its saved command file")
        lines = [s for s in archive[0]["statements"] if " FILESPERSET 1" in s]
        self.assertEqual(1, len(lines), archive[0]["statements"])
        self.assertIn("tag PROD_arc_db force", lines[0])
        db = json.loads(subprocess.run(["oraclesim", "ctl", "show", "db", "PROD"], stdout=subprocess.PIPE,
                                       check=True, universal_newlines=True).stdout)
        copies = db.get("rman", {}).get("copies", [])
        self.assertEqual(5, len(copies))
        self.assertEqual(12345680949, stats.get("16"), finish.attrib)  # statBytesCopied: "12345678901\n2048"
        self.assertEqual(6442450944, stats.get("40"), finish.attrib)  # statApplicationSize: 10 GiB - 4 GiB
        # The wallet's two files went onto the staging disk, nothing else of its folder.
        staging = os.path.join(os.environ.get("KDR_SIMHOST", "/run/hostsim"), "data", STAGING_LUN, "s0")
        wallet_lines = [l for l in Agent.log().splitlines() if "wallet" in l.lower() or "configuration file" in l]
        for name in ("cwallet.sso", "ewallet.p12"):
            self.assertTrue(os.path.lexists(os.path.join(staging, name)), "%s\n%s" % (sorted(os.listdir(staging)),
                                                                                      "\n".join(wallet_lines)))
            st = os.lstat(os.path.join(staging, name))
            self.assertEqual(0o600, st.st_mode & 0o7777, name)
        for name in ("readme.txt", "a.sso"):
            self.assertFalse(os.path.lexists(os.path.join(staging, name)), name)
        self.assertEqual(5, len(os.listdir(os.path.join(staging, "datafile"))))
        self.assertTrue(os.listdir(os.path.join(staging, "archivelog")), "an archive-log piece")

        # The second job finds the copies and merges into them.
        ctl("journal", "reset")
        self.backup("Job_101", "true")
        self.assertEqual(expected_markers(False), markers("Job_101"))

    def test_online_move_retries_the_level0_copy(self):
        ctl("fault", "add", "--tool", "rman", "--match", "incremental level 0", "--times", "1", "--exit", "1",
            "--stdout", "ORA-19935: datafile moved")
        ctl("fault", "add", "--tool", "sqlplus", "--match", "checkMigration", "--times", "1", "--stdout", "1")
        self.backup("Job_300", "false", "forcelevel0#true")
        self.assertEqual(2, markers("Job_300").count("Level_0_Backup_Start"))


class CopyFailureTest(FreezeRun, unittest.TestCase):
    JOBS = "2"

    def test_copy_failures_carry_their_codes(self):
        self.failures([
            ("out of space", [["--tool", "rman", "--match", "incremental level 0", "--exit", "1", "--stdout",
                               NO_SPACE]], "forcelevel0#true", "5552"),
            ("datafile moved without an online move", [MOVED], "forcelevel0#true", "5544"),
            ("catalogue", [["--tool", "rman", "--match", "catalog start with", "--stdout",
                            "ORA-27037: unable to obtain file status"]], "", "5543"),
            ("status failed after level 1", [["--tool", "sqlplus", "--match", "rmanStatus", "--times", "1",
                                              "--stdout", "COMPLETED"],
                                             ["--tool", "sqlplus", "--match", "rmanStatus", "--stdout", "FAILED"]],
             "", "5545"),
        ])


class LaterFailureTest(FreezeRun, unittest.TestCase):
    JOBS = "3"

    def test_later_failures_carry_their_codes(self):
        self.failures([
            ("log switch", [["--tool", "rman", "--match", "alter system archive log current", "--times", "1",
                             "--exit", "1"]], "", "5546"),
            ("input bytes", [["--tool", "sqlplus", "--match", "getLastArchivelogBackupInputbytes", "--stdout", "0"]],
             "", "5547"),
            ("control file", [["--tool", "rman", "--match", "backup current controlfile", "--stdout",
                               "ORA-00205: error in identifying control file"]], "", "5550"),
            ("fewer copies than datafiles", [["--tool", "sqlplus", "--match", "count\\(file#\\)", "--stdout", "7"]],
             "forcelevel0#true", "5544"),
        ])


if __name__ == "__main__":
    sys.exit(daemon_e2e.main(__name__))
