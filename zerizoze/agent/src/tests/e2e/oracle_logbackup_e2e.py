#!/usr/bin/env python3
"""End-to-end archive-log backups of an Oracle database with the real daemon on the
simulated host and the stand-in Oracle: a log job backs up PROD's archived logs and its
control file onto a log staging LUN and reports the log ranges and points in time.

  oracle_logbackup_e2e.py --binary path/to/zerizoze [unittest options]   (inside in-simhost.sh --oracle)
"""

import json
import os
import subprocess
import sys
import time
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import daemon_e2e  # noqa: E402
import login_profiles  # noqa: E402
from backup_e2e import checksum  # noqa: E402
from daemon_e2e import Agent  # noqa: E402
from maintenance_e2e import Dialogue  # noqa: E402
from oracle_discovery_e2e import SCENARIOS, install_helper_scripts  # noqa: E402

STAGING_LUN = "6D0C4E2000000000000000000000AB01"
RMAN_LOG = "/var/kdr/log/PROD_rman.log"
OPTIONS = "quorvane#true|quorvanetype#log|logstagingdisksize#20|logbackupretention#3"
NEXT_FROM = "2023-11-14 21:00:00"
LOGS = "1 4710 2023-11-14 20:30:00;1 4711 2023-11-14 21:30:00;2 815 2023-11-14 20:50:00;2 816 2023-11-14 21:40:00"
ORACLE_UID = 54321


def sh(command):
    subprocess.run(["bash", "-c", command], check=True, stdout=subprocess.DEVNULL)


def make_database():
    """PROD as the part-1 dialogues know it, with four archived logs."""
    sh(". %s/common.sh; home19; listener; "
       "mapfile -t answers < <(db_answers PROD PROD ARCHIVELOG PRIMARY 'READ WRITE'); "
       "oraclesim ctl db add PROD --home \"$HOME19\" \"${answers[@]}\" "
       "--set checkASMInstance.sql=0 --set datafileDeviceFS.sql=/u01/oradata "
       "--set 'getLogSequences.sql=1 4712 2 816' --set 'archivedlogs=%s'; oraclesim ctl db start PROD"
       % (SCENARIOS, LOGS))
    subprocess.run(["hostsim", "ctl", "lun", "add", STAGING_LUN, "--size", "128M", "--via", "fc:c20", "--paths",
                    "c20t2d0", "--label", "none"], check=True, stdout=subprocess.DEVNULL)
    sh("devfsadm")


def set_log_history(logs, current=None):
    """PROD again, with this archived-log history and, if given, when each thread's online log
    began ("<thread> <time>;..."); the sequences then come from the history."""
    extra = "" if current is None else " --set 'currentlogs=%s'" % current
    sh(". %s/common.sh; home19; "
       "mapfile -t answers < <(db_answers PROD PROD ARCHIVELOG PRIMARY 'READ WRITE'); "
       "oraclesim ctl db stop PROD; oraclesim ctl db add PROD --home \"$HOME19\" \"${answers[@]}\" "
       "--set checkASMInstance.sql=0 --set datafileDeviceFS.sql=/u01/oradata%s --set 'archivedlogs=%s'%s; "
       "oraclesim ctl db start PROD"
       % (SCENARIOS, "" if current is not None else " --set 'getLogSequences.sql=1 4712 2 816'", logs, extra))


def recent_log_history():
    """Now; a history of two threads whose logs end two and six hours ago, thread 1's online
    log begun an hour ago and thread 2's five; a previous log image seven hours old."""
    now = time.time()

    def at(hours):
        return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(now - hours * 3600))
    history = "1 100 %s;1 101 %s;2 50 %s" % (at(3), at(2), at(6))
    current = "1 %s;2 %s" % (at(1), at(5))
    return now, history, current, 'logModelV2="true" prevlogEndPit="%d"' % (now - 7 * 3600)


def staging_data():
    """The staging LUN's file system as the simulated host keeps it."""
    return os.path.join(os.environ.get("KDR_SIMHOST", "/run/hostsim"), "data", STAGING_LUN, "s0")


def clear_log_pieces():
    folder = os.path.join(staging_data(), "archivelog")
    if os.path.isdir(folder):
        for name in os.listdir(folder):
            if name.startswith("PROD_"):
                os.unlink(os.path.join(folder, name))


def rman_statements():
    out = subprocess.run(["oraclesim", "ctl", "show", "journal"], stdout=subprocess.PIPE,
                         universal_newlines=True, check=True).stdout
    statements = []
    for line in out.splitlines():
        if line.strip():
            call = json.loads(line)
            if call.get("tool") == "rman":
                statements += call.get("statements", [])
    return statements


def metadata(archive_ms, ends=None):
    """The previous log image's metadata; with ends ({thread: last sequence}), its ranges."""
    ranges = "".join('<LogSequence Thread="%s" beginLSN="%s" endLSN="%s" beginPIT="0" endPIT="0"/>' % (t, e, e)
                     for t, e in sorted((ends or {}).items()))
    return ('<oraclebackupmetadata sid="PROD" archivecompletiontime="%d" archivenextfromtime="%s">'
            '<LogSequences>%s</LogSequences></oraclebackupmetadata>' % (archive_ms, NEXT_FROM, ranges)).encode()


def dba_rman(command):
    """An RMAN command the DBA runs on production, outside any job; its output."""
    return subprocess.run(["bash", "-c", ". %s/common.sh; home19; "
                           "su oracle -c \"ORACLE_SID=PROD ORACLE_HOME=$HOME19 $HOME19/bin/rman\"" % SCENARIOS],
                          input="connect target /\n%s\nexit\n" % command, check=True, stdout=subprocess.PIPE,
                          universal_newlines=True).stdout


def staging_mount():
    """Where the last job had its log staging mounted: where its channels wrote."""
    for statement in reversed(rman_statements()):
        at = statement.find("/archivelog/%d_%U'")
        if statement.startswith("allocate channel ") and at > 0:
            return statement[statement.rfind("'", 0, at) + 1:at + 1]
    raise AssertionError("the job wrote on no staging")


def catalogued_pieces():
    """The backup pieces production's control file lists."""
    return [line.split()[2] for line in dba_rman("list backup;").splitlines() if line.startswith("Piece Name: ")]


class LogBackupTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.environ["KDR_TEST_TIMESCALE"] = "0.02"
        cls.agent = Agent(["ChallengeClient = true", "SharedSecret = the-pairing-secret", "HeartbeatInterval = 3"])
        install_helper_scripts()
        make_database()
        # The pieces below are counted for a log history that stays as set, its logs taken
        # from the first time on.
        subprocess.run(["oraclesim", "ctl", "easy", "static-log-history"], check=True)
        cls.agent.start()

    @classmethod
    def tearDownClass(cls):
        assert cls.agent.stop() == 0

    formatted = False

    def setUp(self):
        # The cases that name the staging LUN preformatted need a job that made its file
        # system first, whichever case of the shard runs first.
        if not type(self).formatted:
            self.whole_job("Job_Format")
            type(self).formatted = True
        subprocess.run(["oraclesim", "ctl", "journal", "reset"], check=True)
        subprocess.run(["oraclesim", "ctl", "fault", "clear"], check=True)

    @staticmethod
    def agent_log(word):
        return "\n".join(line for line in Agent.log().splitlines() if word in line)[-6000:]

    def step(self, d, command, name, timeout=120):
        d.send(command)
        x = d.xml(timeout=timeout)
        self.assertIsNotNone(x, command)
        self.assertEqual(name, x.tag, command)
        return x

    def start(self, job, options=OPTIONS, preformatted="false", attrs='logModelV2="true" prevlogEndPit="1699990000"',
              ends=None, policy="quorvanetype#log"):
        """backup-start and backup-prepare of a log job; the open dialogue."""
        meta = metadata((int(time.time()) - 3600) * 1000, ends)
        d = Dialogue(self.agent,
                     '<backup-start jobname="%s" level="volume" backuptype="full" appid="4711" '
                     'policyoptions="%s" %s>'
                     '<application name="PROD" type="Oracle" options="%s"/>'
                     '<metadataconfigfiles><configfile filename="PROD__rman.conf" size="%d" checksum="%d" '
                     'fileseqnum="1"/></metadataconfigfiles></backup-start>'
                     % (job, policy, attrs, options, len(meta), checksum(meta)))
        d.send(meta)
        x = d.xml(timeout=120)
        self.assertEqual(("backup-start", "OK"), (x.tag, x.get("value")), self.agent_log("Oracle"))
        comp = x.find("appcomponents")[0]
        self.assertEqual("PROD_archivelog", comp.get("compuuid"))
        self.assertEqual("21474836480", comp.get("compsize"))
        x = self.step(d, '<backup-prepare><appcomponents><appcomponent compuuid="PROD_archivelog" '
                         'staginglun="%s" preformatted="%s"/></appcomponents></backup-prepare>'
                      % (STAGING_LUN, preformatted), "backup-prepare")
        self.assertEqual("OK", x.get("value"), ET.tostring(x))
        return d

    def finish(self, d):
        for name in ("backup-unfreeze", "backup-cleanup"):
            self.assertEqual("OK", self.step(d, "<%s/>" % name, name).get("value"))
        x = self.step(d, "<backup-finish/>", "backup-finish")
        self.assertEqual("OK", x.get("value"), ET.tostring(x))
        files = [(f.get("filename"), int(f.get("length"))) for f in x.find("configFiles")]
        sent = dict(zip([f[0] for f in files], [d.recv() for _ in files]))
        d.close()
        return ET.fromstring(sent["PROD__rman.conf"].decode())

    def whole_job(self, job, **start):
        """A log job that succeeds; its backup metadata."""
        d = self.start(job, **start)
        x = self.step(d, "<backup-freeze/>", "backup-freeze")
        self.assertEqual("OK", x.get("value"), ET.tostring(x))
        return self.finish(d)

    def failed_freeze(self, job, **start):
        d = self.start(job, **start)
        x = self.step(d, "<backup-freeze/>", "backup-freeze")
        d.close()
        return x

    @staticmethod
    def ranges(meta):
        return {r.get("Thread"): r for r in meta.iter() if r.get("Thread")}

    def test_1_log_job_backs_up_the_logs_after_the_from_time(self):
        # No RMAN log yet: the one the job makes is the database owner's, for RMAN to append to.
        if os.path.exists(RMAN_LOG):
            os.unlink(RMAN_LOG)
        started = time.strftime("%Y-%m-%d %H:%M:%S")
        d = self.start("Job_L")
        x = self.step(d, "<backup-freeze/>", "backup-freeze")
        self.assertEqual("OK", x.get("value"), ET.tostring(x))
        made = os.stat(RMAN_LOG)
        self.assertEqual((ORACLE_UID, 0o640), (made.st_uid, made.st_mode & 0o7777))
        # The staging file system as the job left it: its folders given to the Oracle owner.
        self.assertEqual(ORACLE_UID, os.stat(staging_data()).st_uid)
        self.assertEqual(ORACLE_UID, os.stat(staging_data() + "/archivelog").st_uid)
        self.assertEqual(2, len(os.listdir(staging_data() + "/archivelog")))
        with open(RMAN_LOG) as f:
            log = f.read()
        marks = ["*" * 42 + "Job_L" + "*" * 42] + ["Job_L_Quorvane_%s_Backup_%s" % (what, when)
                                                  for what in ("Archivelog", "Controlfile")
                                                  for when in ("Start", "Complete")]
        at = 0
        for mark in marks:
            found = log.find(mark, at)
            self.assertGreaterEqual(found, 0, mark)
            at = found + len(mark)
        statements = rman_statements()
        runs = [s for s in statements if "archivelog from time" in s]
        self.assertEqual(["backup as backupset archivelog from time \"to_date('%s', 'yyyy-mm-dd hh24:mi:ss')\" "
                          "FILESPERSET 1 tag PROD_arc_log force" % NEXT_FROM], runs)
        # Production's RMAN configuration is left as the DBA set it.
        self.assertEqual([], [s for s in statements if s.startswith("configure ")])

        after = time.strftime("%Y-%m-%d %H:%M:%S")
        meta = self.finish(d)
        ranges = self.ranges(meta)
        self.assertEqual(("4712", "816"), (ranges["1"].get("endLSN"), ranges["2"].get("endLSN")))
        # A new file system: the chain starts again at the previous log backup's end.
        self.assertEqual(["1699990000"] * 2, [r.get("beginPIT") for r in ranges.values()])
        # The history stays as set: the job's switch leaves thread 2's last log, 816, ending
        # at the switch, where the next job starts.
        self.assertLessEqual(started, meta.get("archivenextfromtime"))
        self.assertLessEqual(meta.get("archivenextfromtime"), after)
        self.assertGreater(int(meta.get("existinglogstatingsize", "0")), 0)

    # The tests below run on the file system the first one made.
    def test_2_kept_file_system_keeps_the_retention_window_and_purges(self):
        ten_days_ago = int(time.time()) - 10 * 86400
        meta = self.whole_job("Job_P1", preformatted="true",
                              attrs='logModelV2="true" prevlogEndPit="1699990000" prevdbBeginPit="%d"' % ten_days_ago)
        for r in self.ranges(meta).values():
            self.assertEqual(int(r.get("endPIT")) - 260040, int(r.get("beginPIT")))
        self.assertIn("DELETE FORCE NOPROMPT BACKUP OF ARCHIVELOG until time 'SYSDATE - 11' tag PROD_arc_log",
                      rman_statements())

        subprocess.run(["oraclesim", "ctl", "journal", "reset"], check=True)
        self.whole_job("Job_P2", preformatted="true", options=OPTIONS + "|logexpirationoff#TRUE",
                       attrs='logModelV2="true" prevdbBeginPit="%d"' % ten_days_ago)
        self.assertFalse([s for s in rman_statements() if s.startswith("DELETE FORCE NOPROMPT BACKUP")])

        # Switched off in the job's policy: the staging was sized to keep every log, and none goes.
        subprocess.run(["oraclesim", "ctl", "journal", "reset"], check=True)
        self.whole_job("Job_P3", preformatted="true", policy="quorvanetype#log|logexpirationoff#true",
                       attrs='logModelV2="true" prevdbBeginPit="%d"' % ten_days_ago)
        self.assertFalse([s for s in rman_statements() if s.startswith("DELETE FORCE NOPROMPT BACKUP")])

    def test_3_first_generation_cleanup_on_exact_true(self):
        for value, emptied in (("TRUE", False), ("true", True)):
            with open(staging_data() + "/archivelog/old.bkp", "w") as f:
                f.write("x")
            self.whole_job("Job_G_" + value, preformatted="true", options=OPTIONS + "|cleanlogstaging#" + value,
                           attrs='prevlogEndPit="1699990000"')
            self.assertEqual(not emptied, os.path.exists(staging_data() + "/archivelog/old.bkp"), value)

    def test_4_failures_give_their_codes(self):
        elsewhere = "/kdr/elsewhere"

        def failed_status():
            subprocess.run(["oraclesim", "ctl", "fault", "add", "--tool", "sqlplus", "--match", "rmanStatus",
                            "--stdout", "FAILED"], check=True)

        def planted_link():
            os.makedirs(elsewhere, exist_ok=True)
            os.chmod(elsewhere, 0o700)
            with open(elsewhere + "/keep", "w") as f:
                f.write("x")
            subprocess.run(["rm", "-rf", staging_data() + "/archivelog"], check=True)
            os.symlink(elsewhere, staging_data() + "/archivelog")

        for name, setup, code in (("status FAILED", failed_status, "5547"), ("archivelog a link", planted_link, "5992")):
            subprocess.run(["oraclesim", "ctl", "fault", "clear"], check=True)
            setup()
            x = self.failed_freeze("Job_F_" + code, preformatted="true")
            self.assertEqual(("failed", code), (x.get("value"), x.get("errorcode")), name)
        self.assertTrue(os.path.exists(elsewhere + "/keep"))
        # Neither given away nor opened up through the link.
        self.assertEqual((0, 0o700), (os.stat(elsewhere).st_uid, os.stat(elsewhere).st_mode & 0o777))
        os.unlink(staging_data() + "/archivelog")


    def test_5_login_profiles_give_the_same_log_backup(self):
        """Login profiles that print on stdout or stderr and a site profile that prints at
        every connect: the same log backup."""
        seen = {}
        try:
            for i, (row, set_up) in enumerate(login_profiles.ROWS):
                set_up()
                meta = self.whole_job("Job_LP%d" % i)
                seen[row] = (sorted((t, r.get("endLSN")) for t, r in self.ranges(meta).items()),
                             meta.get("instancename"), meta.get("isASMInstance"), meta.get("DBID"))
        finally:
            login_profiles.quiet()
        for row, _ in login_profiles.ROWS:
            self.assertEqual(seen["quiet"], seen[row], row)

    def test_6_no_archive_channel_still_writes_to_the_log_staging_disk(self):
        # Without a channel of its own RMAN would put the pieces in the database's default
        # place, off the staging disk the appliance keeps.
        folder = staging_data() + "/archivelog"
        before = set(os.listdir(folder))
        self.whole_job("Job_C0", preformatted="true", options=OPTIONS + "|numberofarchivechannels#0")
        pieces = [f for f in set(os.listdir(folder)) - before if f.startswith("PROD_")]
        self.assertEqual(1, len(pieces), sorted(os.listdir(folder)))
        channels = [s for s in rman_statements() if s.startswith("allocate channel d0 ")]
        self.assertEqual(1, len(channels), channels)
        self.assertTrue(channels[0].rstrip().endswith("/archivelog/%d_%U'"), channels)


    def test_7_every_thread_is_switched_and_the_range_ends_with_the_copied_redo(self):
        # Thread 1 has written redo for an hour since its last switch; thread 2 (a quiet RAC
        # instance) for five. A point is reachable only up to where the copied logs end.
        now, history, current, attrs = recent_log_history()
        subprocess.run(["oraclesim", "ctl", "easy", "clear"], check=True)
        try:
            for case, fault, ends, last_time in (
                    ("both threads switched", None, ("102", "51"), None),
                    # Without the switch (refused, and the job told to go on) the logs end an
                    # hour and five hours ago: the range does too, not at the job's time.
                    ("switch refused", "ORA-16014: log 2 sequence# 51 not archived, no available destinations",
                     ("101", "50"), now - 5 * 3600)):
                with self.subTest(case):
                    # Each case makes the history anew: the pieces of the one before, newer
                    # than all of it, would be where the next from time starts.
                    clear_log_pieces()
                    set_log_history(history, current)
                    if fault:
                        subprocess.run(["oraclesim", "ctl", "fault", "add", "--tool", "rman", "--match",
                                        "archive log current", "--exit", "1", "--stdout", fault], check=True)
                    started = time.time()
                    meta = self.whole_job("Job_S%d" % len(case), preformatted="true" if fault else "false",
                                          attrs=attrs,
                                          options=OPTIONS + ("|failonswitchlogfailure#false" if fault else ""))
                    subprocess.run(["oraclesim", "ctl", "fault", "clear"], check=True)
                    ranges = self.ranges(meta)
                    self.assertEqual(ends, (ranges["1"].get("endLSN"), ranges["2"].get("endLSN")),
                                     ET.tostring(meta))
                    pieces = [f for f in os.listdir(staging_data() + "/archivelog") if f.startswith("PROD_")]
                    for r in ranges.values():
                        end = int(r.get("endPIT"))
                        if last_time is None:
                            # The logs end at the switch, which the job made.
                            self.assertGreaterEqual(end, int(started) - 1, ET.tostring(r))
                            self.assertLessEqual(end, int(time.time()) + 1, ET.tostring(r))
                        else:
                            self.assertLessEqual(end, int(last_time) + 1, ET.tostring(r))
                            self.assertGreaterEqual(end, int(last_time) - 1, ET.tostring(r))
                    self.assertTrue(pieces)
        finally:
            subprocess.run(["oraclesim", "ctl", "fault", "clear"], check=True)
            subprocess.run(["oraclesim", "ctl", "easy", "static-log-history"], check=True)
            set_log_history(LOGS)

    def test_8_logs_the_dba_took_away_since_the_previous_image_fail_the_job_by_name(self):
        # The previous image ends at thread 1 sequence 100 and thread 2 sequence 49. The DBA's
        # own RMAN then backs the logs up to tape; with DELETE INPUT they are gone from disk
        # and this job can never copy them.
        now, history, current, attrs = recent_log_history()
        subprocess.run(["oraclesim", "ctl", "easy", "clear"], check=True)
        try:
            for case, dba, fault, missing in (
                    ("no backup of the DBA's", None, None, None),
                    ("the DBA's tape backup keeps the logs", "backup device type sbt archivelog all;", None, None),
                    ("the check cannot run", None, "getUnavailableLogs", []),
                    ("the DBA's tape backup deletes its input",
                     "backup device type sbt archivelog all delete input;", None,
                     ["thread 1 sequence 101", "thread 2 sequence 50"])):
                with self.subTest(case):
                    set_log_history(history, current)
                    subprocess.run(["oraclesim", "ctl", "fault", "clear"], check=True)
                    if dba:
                        dba_rman(dba)
                    if fault:
                        subprocess.run(["oraclesim", "ctl", "fault", "add", "--tool", "sqlplus", "--match", fault,
                                        "--exit", "1", "--stdout", "ORA-01034: ORACLE not available"], check=True)
                    logged = len(Agent.log())
                    d = self.start("Job_G%d" % len(case), attrs=attrs,
                                   ends={"1": "100", "2": "49"})
                    x = self.step(d, "<backup-freeze/>", "backup-freeze")
                    subprocess.run(["oraclesim", "ctl", "fault", "clear"], check=True)
                    if missing is None:
                        self.assertEqual("OK", x.get("value"), ET.tostring(x))
                        copied = [s for s in self.finish(d).iter() if s.get("Thread")]
                        self.assertEqual([("1", "102"), ("2", "51")],
                                         sorted((r.get("Thread"), r.get("endLSN")) for r in copied))
                        continue
                    d.close()
                    self.assertEqual(("failed", "5548"), (x.get("value"), x.get("errorcode")), case)
                    log = Agent.log()[logged:]
                    for name in missing:
                        self.assertIn(name, log)
                    # Sequence 100, in the previous image, is not the gap.
                    self.assertNotIn("thread 1 sequence 100", log)
        finally:
            subprocess.run(["oraclesim", "ctl", "fault", "clear"], check=True)
            subprocess.run(["oraclesim", "ctl", "easy", "static-log-history"], check=True)
            set_log_history(LOGS)

    def test_9_the_jobs_pieces_are_no_backups_of_productions_own(self):
        # Production keeps its logs until its own backups (tape, or a disk backup of the
        # DBA's) have them: the appliance's pieces on the staging must not count.
        try:
            for case, policy, dba, deleted in (
                    ("to disk, no backup of the DBA's", "DISK", None, False),
                    ("to tape, no backup of the DBA's", "SBT", None, False),
                    ("to tape, after the DBA's tape backup", "SBT", "backup device type sbt archivelog all;",
                     True)):
                with self.subTest(case):
                    set_log_history(LOGS)
                    dba_rman("configure archivelog deletion policy to backed up 1 times to device type %s;" % policy)
                    self.whole_job("Job_U_" + policy, preformatted="true")
                    pieces = [f for f in os.listdir(staging_data() + "/archivelog") if f.startswith("PROD_")]
                    self.assertTrue(pieces)
                    self.assertEqual([], [p for p in catalogued_pieces() if p.startswith(staging_mount())])
                    if dba:
                        dba_rman(dba)
                    out = dba_rman("delete noprompt archivelog all;")
                    self.assertEqual(deleted, "RMAN-08138" not in out, out)
                    self.assertEqual(deleted, "deleted archived log" in out, out)
        finally:
            set_log_history(LOGS)

    def test_9b_a_killed_job_leaves_its_pieces_to_the_next_one_to_uncatalog(self):
        # A job that ends before its uncatalog (killed, or RMAN refused it) leaves the
        # staging's pieces recorded; the next job of the database takes them out, and only
        # them, even when it fails.
        set_log_history(LOGS)
        subprocess.run(["oraclesim", "ctl", "fault", "add", "--tool", "rman", "--match", "change backuppiece",
                        "--exit", "1", "--stdout", "RMAN-03002: failure of change command"], check=True)
        self.whole_job("Job_K1", preformatted="true")
        staging = staging_mount()
        left = [p for p in catalogued_pieces() if p.startswith(staging)]
        self.assertTrue(left)
        subprocess.run(["oraclesim", "ctl", "fault", "clear"], check=True)
        subprocess.run(["oraclesim", "ctl", "fault", "add", "--tool", "sqlplus", "--match", "rmanStatus",
                        "--stdout", "FAILED"], check=True)
        x = self.failed_freeze("Job_K2", preformatted="true")
        self.assertEqual(("failed", "5547"), (x.get("value"), x.get("errorcode")))
        self.assertEqual([], [p for p in catalogued_pieces() if p.startswith(staging)])
        self.assertTrue(self.agent_log("may stay catalogued"))

if __name__ == "__main__":
    sys.exit(daemon_e2e.main(__name__))
