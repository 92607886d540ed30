#!/usr/bin/env python3
"""End-to-end rendezvous of an Oracle log job with a database job of the same database, each
on its own connection to the real daemon on the simulated host and the stand-in Oracle: the
database job is held in its freeze while the log job backs up and hands its newest pieces to
the database job's staging disk; then a held log job is cancelled.

  oracle_rendezvous_e2e.py --binary path/to/zerizoze [unittest options]   (inside in-simhost.sh --oracle)
"""

import json
import os
import re
import subprocess
import sys
import time
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import daemon_e2e  # noqa: E402
from backup_e2e import checksum  # noqa: E402
from daemon_e2e import Agent  # noqa: E402
from maintenance_e2e import Dialogue  # noqa: E402
from oracle_discovery_e2e import install_helper_scripts, journal  # noqa: E402

REPO = os.path.abspath(os.path.join(HERE, "..", "..", "..", "..", ".."))
COMMON = os.path.join(REPO, "oraclesim", "scenarios", "common.sh")
DB_LUN = "6D0C4E2000000000000000000000BB01"
LOG_LUN = "6D0C4E2000000000000000000000AB01"
TEST_LOG_LUN = "6D0C4E2000000000000000000000AB02"
TMPDATA = "/kdr/tmpdata"
DB_HOLD = TMPDATA + "/PROD_db_4711.DBBACKUPSTARTED"
LOG_HOLD = TMPDATA + "/PROD_log_4711.LOGBACKUPSTARTED"
DATAFILES = " ".join("/u01/oradata/PROD/file0%d.dbf" % i for i in range(1, 6))
# The last log is archived after the database job starts: only the log job's second run takes it.
LOGS = ("1 4710 2023-11-14 20:30:00;1 4711 2023-11-14 21:30:00;2 815 2023-11-14 20:50:00;1 4712 %s"
        % time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(time.time() + 7200)))
NEXT_FROM = "2023-11-14 21:00:00"
LOG_OPTIONS = "quorvane#true|quorvanetype#log|logstagingdisksize#20|logbackupretention#3"
# While this file exists the stand-in's RMAN backup runs stay in their backup, their sessions
# showing in v$session. It lies in the namespace's own folders, not in the host's /tmp that
# runs side by side share and where one left behind would hold a later run's backups.
RMAN_HOLD = "/var/lib/oraclesim/rman.hold"


def sh(script):
    subprocess.run(["bash", "-c", ". %s; %s" % (COMMON, script)], check=True, stdout=subprocess.DEVNULL)


def make_database():
    sh("home19; ufs_lun /u01/oradata 6D0C4E20000000000000000000000021 c1t0d2; listener; "
       "mapfile -t answers < <(db_answers PROD PROD ARCHIVELOG PRIMARY 'READ WRITE'); "
       "oraclesim ctl db add PROD --home \"$HOME19\" --user sys --password pw \"${answers[@]}\" "
       "--set checkASMInstance.sql=0 --set datafileDeviceFS.sql=/u01/oradata "
       "--set 'dbsize.sql=10737418240' --set 'dbFreeSize.sql=4294967296' --set 'maxDbSize.sql=21474836480' "
       "--set 'datafiles=%s' --set $'rmanBackupOutputBytes.sql=1024\\n2048' "
       "--set 'getLogSequences.sql=1 4712 2 816' --set 'getLastArchivelogBackupInputbytes.sql=4096' --set 'archivedlogs=%s' "
       "--set rman-hold=%s; oraclesim ctl db start PROD"
       % (DATAFILES, LOGS, RMAN_HOLD))
    # A second database, backed up by log jobs only.
    sh("mapfile -t answers < <(db_answers TEST TEST ARCHIVELOG PRIMARY 'READ WRITE'); "
       "oraclesim ctl db add TEST --home \"$HOME19\" --user sys --password pw \"${answers[@]}\" "
       "--set checkASMInstance.sql=0 --set datafileDeviceFS.sql=/u01/oradata "
       "--set 'getLogSequences.sql=1 4712' --set 'getLastArchivelogBackupInputbytes.sql=4096' --set 'archivedlogs=%s' "
       "; oraclesim ctl db start TEST" % LOGS)
    for lun, path in ((DB_LUN, "c1t3d0"), (LOG_LUN, "c20t2d0"), (TEST_LOG_LUN, "c20t2d1")):
        subprocess.run(["hostsim", "ctl", "lun", "add", lun, "--size", "128M", "--via", "fc:" + path.split("t")[0],
                        "--paths", path, "--label", "none"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["devfsadm"], check=True, stdout=subprocess.DEVNULL)


def staging(lun):
    return os.path.join(os.environ.get("KDR_SIMHOST", "/run/hostsim"), "data", lun, "s0", "archivelog")


def hold(path):
    os.makedirs(TMPDATA, exist_ok=True)
    open(path, "w").close()


def agent_lines(word, since=0):
    """The agent log lines with word, of those after the first since."""
    return [line for line in Agent.log().splitlines()[since:] if word in line]


def log_mark():
    """Where the agent log stands: a wait from here sees only the lines written after it."""
    return len(Agent.log().splitlines())


def wait_for_log(word, since, timeout=60):
    """The agent log lines with word after the first since, once there is one."""
    end = time.time() + timeout
    while time.time() < end:
        lines = agent_lines(word, since)
        if lines:
            return lines
        time.sleep(0.2)
    raise AssertionError("no agent log line with %r:\n%s" % (word, "\n".join(Agent.log().splitlines()[-60:])))


def rman_sessions(held=False):
    """The sessions of RMAN runs the stand-in shows, by client_info; with held, only those of
    runs that RMAN_HOLD keeps in their backup (not those of a job's shorter runs before it)."""
    out = subprocess.run(["oraclesim", "ctl", "show"], stdout=subprocess.PIPE, universal_newlines=True,
                         check=True).stdout
    return {s["client_info"]: s for s in json.loads(out).get("sessions", [])
            if s["program"].startswith("rman@") and os.path.exists("/proc/%d" % s["spid"])
            and (s.get("held") or not held)}


def log_runs():
    """The archive-log statements of the log job's runs."""
    return [s for r in journal() if r.get("tool") == "rman" for s in r.get("statements", [])
            if "archivelog from time" in s and "PROD_arc_log" in s]


class RendezvousTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.environ["KDR_TEST_TIMESCALE"] = "0.02"
        cls.agent = Agent()
        install_helper_scripts()
        make_database()
        # The pieces below are counted for a log history that stays as set, its logs taken
        # from the first time on.
        subprocess.run(["oraclesim", "ctl", "easy", "static-log-history"], check=True)
        cls.agent.start()

    @classmethod
    def tearDownClass(cls):
        assert cls.agent.stop() == 0

    def setUp(self):
        subprocess.run(["oraclesim", "ctl", "journal", "reset"], check=True)
        subprocess.run(["oraclesim", "ctl", "fault", "clear"], check=True)

    def step(self, d, command, name, timeout=300):
        d.send(command)
        return self.reply(d, command, name, timeout)

    def reply(self, d, what, name, timeout=300):
        x = d.xml(timeout=timeout)
        self.assertIsNotNone(x, what)
        self.assertEqual(name, x.tag, what)
        return x

    def ok(self, x):
        self.assertEqual("OK", x.get("value"), "%s\n%s" % (ET.tostring(x).decode(),
                                                           "\n".join(Agent.log().splitlines()[-60:])))

    def start_db(self, job, appid=' appid="4711"'):
        d = Dialogue(self.agent, '<backup-start jobname="%s" level="volume" backuptype="full"%s '
                                 'policyoptions="quorvanetype#db"><application name="PROD" type="Oracle" '
                                 'options="quorvanetype#db"/></backup-start>'
                     % (job, appid))
        self.ok(self.reply(d, "db backup-start", "backup-start", 120))
        self.ok(self.step(d, '<backup-prepare><appcomponents><appcomponent compuuid="PROD" staginglun="%s" '
                             'preformatted="false"/></appcomponents></backup-prepare>' % DB_LUN, "backup-prepare"))
        return d

    def start_log(self, job, preformatted, db="PROD", appid=' appid="4711"', lun=LOG_LUN):
        meta = ('<oraclebackupmetadata sid="%s" archivecompletiontime="%d" archivenextfromtime="%s"/>'
                % (db, (int(time.time()) - 3600) * 1000, NEXT_FROM)).encode()
        d = Dialogue(self.agent,
                     '<backup-start jobname="%s" level="volume" backuptype="full"%s '
                     'policyoptions="quorvanetype#log" logModelV2="true" prevlogEndPit="1699990000">'
                     '<application name="%s" type="Oracle" options="%s"/>'
                     '<metadataconfigfiles><configfile filename="%s__rman.conf" size="%d" checksum="%d" '
                     'fileseqnum="1"/></metadataconfigfiles></backup-start>'
                     % (job, appid, db, LOG_OPTIONS, db, len(meta), checksum(meta)))
        d.send(meta)
        self.ok(self.reply(d, "log backup-start", "backup-start", 120))
        self.ok(self.step(d, '<backup-prepare><appcomponents><appcomponent compuuid="%s_archivelog" '
                             'staginglun="%s" preformatted="%s"/></appcomponents></backup-prepare>'
                          % (db, lun, preformatted), "backup-prepare"))
        return d

    def finish(self, d):
        for name in ("backup-unfreeze", "backup-cleanup"):
            self.ok(self.step(d, "<%s/>" % name, name))
        x = self.step(d, "<backup-finish/>", "backup-finish")
        self.ok(x)
        for _ in x.find("configFiles") if x.find("configFiles") is not None else []:
            d.recv()
        d.close()

    def test_1_log_job_hands_its_pieces_to_the_held_database_job(self):
        hold(DB_HOLD)
        hold(LOG_HOLD)
        mark = log_mark()
        db = self.start_db("Job_D")
        db.send('<backup-freeze><appcomponents><appcomponent compuuid="PROD"/></appcomponents></backup-freeze>')
        wait_for_log(DB_HOLD + " existance", mark)

        mark = log_mark()
        log = self.start_log("Job_L", "false")
        log.send("<backup-freeze/>")
        wait_for_log(LOG_HOLD + " existance", mark)
        # The database job goes on to its archive-log step and waits there for the held log job.
        os.unlink(DB_HOLD)
        wait_for_log("DB archive log backup is waiting for running log job Job_L", mark)
        self.assertEqual([], agent_lines("copied files on to the DB Staging disk"))
        self.assertEqual([], log_runs())

        os.unlink(LOG_HOLD)
        self.ok(self.reply(log, "log backup-freeze", "backup-freeze"))
        # Two runs: up to the database job's start, then on from there.
        runs = log_runs()
        self.assertEqual(2, len(runs), runs)
        self.assertIn("from time \"to_date('%s'" % NEXT_FROM, runs[0])
        self.assertIn("until time", runs[0])
        self.assertNotIn("until time", runs[1])
        copied = agent_lines("copied files on to the DB Staging disk /kdr/mnt/")
        self.assertEqual(1, len(copied), copied)
        # The line names the copied files one after the other, a comma between two.
        names = {os.path.basename(p) for p in copied[0].split(" are ", 1)[1].strip().split(",")}
        pieces = set(os.listdir(staging(LOG_LUN)))
        # Only the second run's pieces, newer than the time-stamp file, go to the database job's disk.
        self.assertTrue(names, copied)
        self.assertLessEqual(names, pieces)
        self.assertLessEqual(names, set(os.listdir(staging(DB_LUN))))
        self.assertTrue(pieces - names, pieces)
        self.assertFalse((pieces - names) & set(os.listdir(staging(DB_LUN))))
        self.assertFalse(os.path.exists(TMPDATA + "/PROD_4711.tstampfile"))
        self.finish(log)

        self.ok(self.reply(db, "db backup-freeze", "backup-freeze"))
        self.finish(db)

    def test_2_cancel_ends_a_held_log_job_with_5140(self):
        hold(LOG_HOLD)
        try:
            # The hold's line of an earlier job is no sign that this one is held.
            mark = log_mark()
            log = self.start_log("Job_C", "false")
            log.send("<backup-freeze/>")
            wait_for_log(LOG_HOLD + " existance", mark)
            self.agent.send('<job-cancel jobname="Job_C"/>', replies=0)
            x = self.reply(log, "log backup-freeze", "backup-freeze", 120)
            self.assertEqual(("failed", "5140"), (x.get("value"), x.get("errorcode")), ET.tostring(x).decode())
            log.close()
        finally:
            if os.path.exists(LOG_HOLD):
                os.unlink(LOG_HOLD)

    def test_3_a_cancel_ends_only_the_rman_sessions_of_its_own_job(self):
        # A database job and a log job of PROD, both in RMAN: cancelling the database job must
        # leave the log job's RMAN session running, and the log job must succeed.
        open(RMAN_HOLD, "w").close()
        try:
            db = self.start_db("Job_RD")
            db.send('<backup-freeze><appcomponents><appcomponent compuuid="PROD"/></appcomponents></backup-freeze>')
            log = self.start_log("Job_RL", "false")
            log.send("<backup-freeze/>")
            # Each job's sessions in its backup, not those of a shorter run before it, which
            # end by themselves.
            end = time.time() + 120
            while True:
                before = rman_sessions(held=True)
                if {"id=KDR_Job_RD", "id=KDR_Job_RL"} <= set(before):
                    break
                self.assertLess(time.time(), end, "both jobs never were in their RMAN backups: %s\n%s"
                                % (rman_sessions(), "\n".join(Agent.log().splitlines()[-60:])))
                time.sleep(0.2)
            log_session = before["id=KDR_Job_RL"]

            def ids_of(info):
                return {"%d,%d" % (s["sid"], s["serial"]) for i, s in before.items() if i.split(",")[0] == info}

            mark = log_mark()
            self.agent.send('<job-cancel jobname="Job_RD"/>', replies=0)
            x = self.reply(db, "db backup-freeze", "backup-freeze", 120)
            # The syncer's own code wins over the cancel's: its RMAN run was killed.
            self.assertEqual(("failed", "5544"), (x.get("value"), x.get("errorcode")), ET.tostring(x).decode())
            db.close()
            # This cancel's line, not the one an earlier job's cancel left.
            self.assertTrue(agent_lines("syncStagingVolumes cancel requested", mark))
            # The cancel looked for RMAN sessions to kill (the job's own RMAN processes it ends
            # itself) and killed none of the log job's.
            stdin = "".join(r.get("stdin", "") for r in journal() if r.get("tool") == "sqlplus")
            self.assertIn("getRunningRmanSessions.sql KDR_Job_RD", stdin)
            killed = set(re.findall(r"cancelRunningRmanSession\.sql '?([0-9]+,[0-9]+)", stdin))
            self.assertFalse(killed & ids_of("id=KDR_Job_RL"), (killed, before))
            self.assertFalse([i for i in rman_sessions() if i.startswith("id=KDR_Job_RD")])
            # The log job's session runs on, the same one, not killed.
            sessions = rman_sessions()
            self.assertIn("id=KDR_Job_RL", sessions)
            self.assertEqual((log_session["sid"], log_session["spid"]),
                             (sessions["id=KDR_Job_RL"]["sid"], sessions["id=KDR_Job_RL"]["spid"]))
            self.assertFalse(sessions["id=KDR_Job_RL"].get("killed"), sessions)
        finally:
            os.unlink(RMAN_HOLD)
        self.ok(self.reply(log, "log backup-freeze", "backup-freeze"))
        self.assertEqual([], [r for r in journal() if r.get("tool") == "rman" and r.get("killed")
                              and "SET COMMAND ID TO 'KDR_Job_RL'" in r["statements"]])
        self.finish(log)

    def test_4_jobs_sent_without_an_application_id_meet_only_for_their_own_database(self):
        # The database job of PROD is held once its staging disk takes logs; a log job of
        # TEST, neither job sent with an application id, must not take PROD's disk for its own.
        held = TMPDATA + "/PROD_db_.DBBACKUPSTARTED"
        hold(held)
        try:
            mark = log_mark()
            db = self.start_db("Job_ND", appid="")
            db.send('<backup-freeze><appcomponents><appcomponent compuuid="PROD"/></appcomponents></backup-freeze>')
            wait_for_log(held + " existance", mark)
            before = set(os.listdir(staging(DB_LUN)))

            mark = log_mark()
            log = self.start_log("Job_NT", "false", db="TEST", appid="", lun=TEST_LOG_LUN)
            self.ok(self.step(log, "<backup-freeze/>", "backup-freeze"))
            self.assertEqual([], agent_lines("copied files on to the DB Staging disk", mark))
            self.assertEqual(before, set(os.listdir(staging(DB_LUN))))
            self.assertEqual([], agent_lines("Log Entering as DB is in running state", mark))
            self.assertTrue(agent_lines("Single job type log entering", mark), agent_lines("init", mark))
            self.finish(log)
        finally:
            if os.path.exists(held):
                os.unlink(held)
        self.ok(self.reply(db, "db backup-freeze", "backup-freeze"))
        self.finish(db)


if __name__ == "__main__":
    sys.exit(daemon_e2e.main(__name__))
