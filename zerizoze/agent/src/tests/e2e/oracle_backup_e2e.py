#!/usr/bin/env python3
"""End-to-end Oracle database backup (admission, phases, metadata) with the real daemon on
the simulated host, the stand-in Oracle and the production helper scripts.

  oracle_backup_e2e.py --binary path/to/zerizoze [unittest options]   (inside in-simhost.sh --oracle)
"""

import html
import json
import os
import re
import subprocess
import sys
import threading
import time
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import daemon_e2e  # noqa: E402
import login_profiles  # noqa: E402
import maintenance_e2e  # noqa: E402
from daemon_e2e import Agent, KEYS  # noqa: E402
from maintenance_e2e import Dialogue  # noqa: E402
from oracle_discovery_e2e import install_helper_scripts  # noqa: E402
from oracle_preflight_e2e import GRID, device, grid_asm  # noqa: E402

REPO = os.path.abspath(os.path.join(HERE, "..", "..", "..", "..", ".."))
COMMON = os.path.join(REPO, "oraclesim", "scenarios", "common.sh")
DATA_LUN = "6D0C4E20000000000000000000000021"
STAGING_LUN = "6D0C4E20000000000000000000000022"
SECRET = "/var/kdr/log/.dp_PROD"
HOLD = "/kdr/tmpdata/PROD_db_4711.READY_TOENTER"
HELD = "init: looking for spinfile %s existance" % HOLD
ORACLE_CONF = "/kdr/config/oracle.conf"
PASSWORD = "s3cret-Pw"
GiB = 1 << 30


def sh(*argv, **kw):
    return subprocess.run(list(argv), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True, check=kw.get("check", True)).stdout


def bash(script):
    return sh("bash", "-c", ". %s; %s" % (COMMON, script))


def ctl(*words):
    return sh("oraclesim", "ctl", *words)


def journal():
    return [json.loads(l) for l in ctl("show", "journal").splitlines() if l.strip()]


def aes_password(text):
    """The appliance's form of a password: AES-256-CBC under the agent's key, Base64."""
    values = {}
    with open(KEYS) as f:
        for line in f:
            if "=" in line:
                k, v = line.split("=", 1)
                values[k.strip().lower()] = v.strip()
    mask = int(values["mask"], 16)
    key = bytes(b ^ mask for b in bytes.fromhex(values["aes256"])).hex()
    return subprocess.run(["openssl", "enc", "-aes-256-cbc", "-K", key, "-iv", "0" * 32, "-a", "-A"],
                          input=text.encode(), stdout=subprocess.PIPE, check=True).stdout.decode().strip()


def add_db(name, log_mode="ARCHIVELOG", open_mode="READ WRITE", extra=""):
    bash('mapfile -t answers < <(db_answers %s %s %s PRIMARY "%s"); '
         'oraclesim ctl db add %s --home "$HOME19" --user sys --password %s "${answers[@]}" '
         '--set checkASMInstance.sql=0 --set datafileDeviceFS.sql=/u01/oradata %s'
         % (name, name, log_mode, open_mode, name, PASSWORD, extra))


def options(password=PASSWORD, extra=""):
    return "authtype#DB|username#sys|password#%s%s" % (aes_password(password), extra)


def start_command(job, db="PROD", opts=None, policy="quorvanetype#db", files=""):
    return ('<backup-start jobname="%s" level="volume" backuptype="full" appid="4711" policyoptions="%s">'
            '<application name="%s" type="Oracle" options="%s"/>%s</backup-start>'
            % (job, policy, db, options() if opts is None else opts, files))


class OracleBackup(unittest.TestCase):
    """One host: PROD and its refusing siblings on a UFS slice, a staging LUN, an agent."""

    @classmethod
    def setUpClass(cls):
        os.environ["KDR_TEST_TIMESCALE"] = "0.02"
        cls.agent = Agent(["ChallengeClient = true", "SharedSecret = the-pairing-secret"])
        install_helper_scripts()
        # Login profiles that chatter on stderr, as real ones do.
        ctl("noise", "on")
        bash("home19; ufs_lun /u01/oradata %s c1t0d2; listener" % DATA_LUN)
        sh("hostsim", "ctl", "lun", "add", STAGING_LUN, "--size", "128M", "--via", "fc:c1", "--paths", "c1t0d3",
           "--label", "none")
        sh("devfsadm")
        cls.set_up_host()
        cls.agent.start()

    @classmethod
    def set_up_host(cls):
        # Five datafiles, as the database reports: the freeze copies each of them.
        add_db("PROD", extra="--set dbsize.sql=%d --set maxDbSize.sql=%d --set 'getLogSequences.sql=1 4711 2 815' "
                             "--set 'readonlyDatafileCatalog.sql=a  b c' --set 'datafiles=%s'"
                             % (5 * GiB, 8 * GiB, " ".join("/u01/oradata/PROD/f%d.dbf" % i for i in range(5))))
        ctl("db", "start", "PROD")

    @classmethod
    def tearDownClass(cls):
        assert cls.agent.stop() == 0

    def setUp(self):
        self.jobs = []

    def tearDown(self):
        self.ended()
        ctl("fault", "clear")
        for path in (HOLD, ORACLE_CONF):
            if os.path.exists(path):
                os.unlink(path)

    def ended(self, d=None):
        """Closes d and waits for the jobs started so far to end: a job's manager removes the
        database's secret file when its session ends, the next job must not start before."""
        if d is not None:
            d.close()
        deadline = time.monotonic() + 60
        for job in self.jobs:
            ended = re.compile(r"removed session context from context list for %s(?!\w)" % job)
            while not ended.search(Agent.log()):
                self.assertLess(time.monotonic(), deadline, "%s did not end" % job)
                time.sleep(0.1)

    def step(self, d, command, name, timeout=120):
        d.send(command)
        x = d.xml(timeout=timeout)
        self.assertIsNotNone(x, command)
        self.assertEqual(name, x.tag, ET.tostring(x).decode())
        return x

    def start(self, job, **kw):
        self.jobs.append(job)
        d = Dialogue(self.agent, start_command(job, **kw))
        x = d.xml(timeout=120)
        self.assertIsNotNone(x)
        self.assertEqual("backup-start", x.tag, ET.tostring(x).decode())
        return d, x

    def assert_failed(self, x, code, text=None):
        self.assertEqual(("failed", str(code)), (x.get("value"), x.get("errorcode")), ET.tostring(x).decode())
        if text is not None:
            self.assertIn(text, x.get("errormessage", ""), ET.tostring(x).decode())

    def finish(self, d):
        """The finish reply's configuration files, by name."""
        x = self.step(d, "<backup-finish/>", "backup-finish")
        self.assertEqual("OK", x.get("value"), ET.tostring(x).decode())
        names = [f.get("filename") for f in x.find("configFiles")]
        sent = dict(zip(names, [d.recv() for _ in names]))
        d.close()
        return sent


OUT_OF_BAND_PREPARE = ('<backup-prepare><appcomponents><appcomponent compuuid="PROD" staginglun="%s" '
                       'preformatted="false"/></appcomponents></backup-prepare>' % STAGING_LUN)


class BackupTest(OracleBackup):
    def cancelled_once_logged(self, d, job, step, line, reply):
        """Sends `step`; once the log shows `line` again, cancels `job`: the step ends 5140."""
        seen = Agent.log().count(line)
        d.send(step)
        deadline = time.monotonic() + 60
        while Agent.log().count(line) == seen:
            self.assertLess(time.monotonic(), deadline, "never logged: " + line)
            time.sleep(0.1)
        self.agent.send('<job-cancel jobname="%s"/>' % job, replies=0)
        x = d.xml(timeout=60)
        self.assertEqual(reply, x.tag, ET.tostring(x).decode())
        self.assert_failed(x, 5140)

    def test_the_whole_dialogue(self):
        ctl("journal", "reset")
        d, x = self.start("Job_100")
        self.assertEqual("OK", x.get("value"), ET.tostring(x).decode())
        comp = x.find("appcomponents")[0]
        self.assertEqual(("PROD", "5905580032", "107374182400"),
                         (comp.get("compuuid"), comp.get("compsize"), comp.get("compdesiredsize")))
        self.assertEqual(DATA_LUN, x.find("hostObject").get("name"))
        self.assertEqual(0o600, os.stat(SECRET).st_mode & 0o777)

        ctl("journal", "reset")
        x = self.step(d, OUT_OF_BAND_PREPARE, "backup-prepare")
        self.assertEqual("OK", x.get("value"), ET.tostring(x).decode())
        ran = journal()
        for script in ("detectRunningRmanJob.sql", "getLogSequences.sql"):
            self.assertIn(54321, [j["uid"] for j in ran if "/kdr/kdr_scripts/" + script in j.get("stdin", "")], script)
        for name in ("backup-freeze", "backup-unfreeze", "backup-cleanup"):
            self.assertEqual("OK", self.step(d, "<%s/>" % name, name).get("value"))
        self.assertFalse(os.path.exists(SECRET))
        sent = self.finish(d)

        meta = sent["PROD__rman.conf"].decode()
        times = re.findall(r' (starttime|completiontime)="([0-9]+)"', meta)
        self.assertEqual(["starttime", "completiontime"], sorted(k for k, _ in times)[::-1])
        start, done = (int(dict(times)[k]) for k in ("starttime", "completiontime"))
        self.assertLessEqual(start, done)
        self.assertLess(abs(time.time() * 1000 - done), 600000)
        # The copy at the freeze recorded the archive completion time, the next from time and
        # the log sequences' ends with their points in time.
        expected = (
            '<?xml version="1.0" encoding="UTF-8"?><oraclebackupmetadata BCT="false" DBID="1234567890" '
            # No recovery area: the helper's "no output" is no path to record.
            'archivecompletiontime="T" archivenextfromtime="D" '
            'availablelogstatingsize="0" '
            'completiontime="T" existinglogstatingsize="0" freelogstatingsize="0" incarnation="2" '
            'instancename="PROD" isASMInstance="false" israc="false" password="%s" '
            'rmanloglocation="/var/kdr/log/PROD_rman.log" rmantag="PROD_" sid="PROD" '
            'spfilepath="/u01/app/oracle/product/19c/dbhome_1/dbs/spfilePROD.ora" stagingdisksize="107374182400" '
            'starttime="T" useomf="false" username="sys"><LogSequences>'
            '<LogSequence Thread="2" beginLSN="815" beginPIT="T" endLSN="815" endPIT="T"/>'
            '<LogSequence Thread="1" beginLSN="4711" beginPIT="T" endLSN="4711" endPIT="T"/>'
            '</LogSequences></oraclebackupmetadata>' % aes_password(PASSWORD))
        normalised = re.sub(r' (starttime|completiontime|archivecompletiontime|beginPIT|endPIT)="[0-9]+"', r' \1="T"',
                            meta)
        normalised = re.sub(r' archivenextfromtime="[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}"', ' archivenextfromtime="D"',
                            normalised)
        self.assertEqual(expected, normalised)
        self.assertEqual(b"a,b,c", sent["PROD_datafiles_readonly_catalog.conf"])
        self.assertNotIn("PROD_controlfile.trace", sent)

    def test_in_band_enters_and_leaves_hot_backup_mode(self):
        # Left in hot backup mode by someone else: the freeze ends it first.
        bash('printf \'connect target /\\nrun {sql "alter database begin backup";}\\nexit\\n\' | '
             'su oracle -c "ORACLE_SID=PROD ORACLE_HOME=$HOME19 $HOME19/bin/rman"')
        ctl("journal", "reset")
        d, x = self.start("Job_101")
        self.assertEqual("OK", x.get("value"), ET.tostring(x).decode())
        self.assertEqual("OK", self.step(d, "<backup-prepare/>", "backup-prepare").get("value"))
        self.assertEqual("OK", self.step(d, "<backup-freeze/>", "backup-freeze").get("value"))
        sqls = [s for j in journal() if j["tool"] == "rman" for s in j.get("statements", []) if " backup" in s]
        self.assertEqual(['sql "alter database end backup"', 'sql "alter database begin backup"'], sqls)
        ctl("journal", "reset")
        for name in ("backup-unfreeze", "backup-cleanup"):
            x = self.step(d, "<%s/>" % name, name)
            self.assertEqual("OK", x.get("value"), ET.tostring(x).decode() + "\n".join(
                l for l in Agent.log().splitlines() if "unfreeze" in l or "RMAN-" in l or "ORA-" in l))
        # The redo up to END BACKUP is archived at once: the image's end is reachable.
        statements = [s for j in journal() if j["tool"] == "rman" for s in j.get("statements", [])]
        switches = [i for i, s in enumerate(statements) if "alter system archive log current" in s]
        self.assertTrue(switches, statements)
        self.assertLess(statements.index('sql "alter database end backup"'), switches[0])
        sent = self.finish(d)
        for name in ("PROD__rman.conf", "PROD_controlfile.trace", "PROD__backup.ora"):
            self.assertIn(name, sent)
        # The in-band backup has its end as well as its start.
        meta = ET.fromstring(sent["PROD__rman.conf"])
        start, done = int(meta.get("starttime")), int(meta.get("completiontime"))
        self.assertLessEqual(start, done)
        self.assertLess(abs(time.time() * 1000 - done), 600000)
        # The unfreeze ended the ranges where the image ends.
        ranges = ET.fromstring(sent["PROD__rman.conf"]).find("LogSequences")
        self.assertEqual([("2", "815", "815"), ("1", "4711", "4711")],
                         [(r.get("Thread"), r.get("beginLSN"), r.get("endLSN")) for r in ranges])
        for r in ranges:
            self.assertGreater(int(r.get("beginPIT")), 0, ET.tostring(r).decode())
            self.assertGreaterEqual(int(r.get("endPIT")), int(r.get("beginPIT")), ET.tostring(r).decode())
        self.assertIn(b"CREATE CONTROLFILE", sent["PROD_controlfile.trace"].upper())

    def test_in_band_failures(self):
        for job, tool, match, phase, code in (("Job_102", "rman", "begin backup", "backup-freeze", 5541),
                                              ("Job_103", "sqlplus", "create pfile", "backup-unfreeze", 5551)):
            with self.subTest(phase=phase):
                ctl("fault", "add", "--tool", tool, "--match", match, "--exit", "1",
                    "--stdout", "ORA-01123: cannot start online backup")
                d, x = self.start(job)
                self.assertEqual("OK", x.get("value"), ET.tostring(x).decode())
                self.assertEqual("OK", self.step(d, "<backup-prepare/>", "backup-prepare").get("value"))
                if phase == "backup-unfreeze":
                    self.assertEqual("OK", self.step(d, "<backup-freeze/>", "backup-freeze").get("value"))
                self.assert_failed(self.step(d, "<%s/>" % phase, phase), code)
                self.ended(d)
                ctl("fault", "clear")

    def held_start(self, job):
        """A "backup-start" that has reached the planted hold file and stays there."""
        with open(HOLD, "w"):
            pass
        self.jobs.append(job)
        seen = Agent.log().count(HELD)
        d = Dialogue(self.agent, start_command(job))
        deadline = time.monotonic() + 60
        while Agent.log().count(HELD) == seen:
            self.assertLess(time.monotonic(), deadline, "never reached the hold point")
            # Reading answers the challenge that comes first.
            self.assertIsNone(self.next_reply(d, 0.2), "answered before the hold point")
        self.assertIsNone(self.next_reply(d, 2), "answered while held")
        return d

    def test_a_hold_file_holds_the_start_until_removed(self):
        d = self.held_start("Job_104")
        os.unlink(HOLD)
        x = d.xml(timeout=60)
        self.assertEqual(("backup-start", "OK"), (x.tag, x.get("value")), ET.tostring(x).decode())
        d.close()

    def test_a_cancel_ends_the_hold_with_5140(self):
        d = self.held_start("Job_105")
        self.agent.send('<job-cancel jobname="Job_105"/>', replies=0)
        x = d.xml(timeout=60)
        self.assertEqual("backup-start", x.tag, ET.tostring(x).decode())
        self.assert_failed(x, 5140)
        d.close()

    def test_a_cancel_at_the_in_band_done_hold_point_fails_with_5140(self):
        done = "/kdr/tmpdata/PROD_db_4711.DBBACKUPDONE"
        held = "syncStagingVolumes: looking for spinfile %s existance" % done
        d, x = self.start("Job_106")
        self.assertEqual("OK", x.get("value"), ET.tostring(x).decode())
        self.assertEqual("OK", self.step(d, "<backup-prepare/>", "backup-prepare").get("value"))
        with open(done, "w"):
            pass
        try:
            # The in-band copy step runs within the freeze.
            self.cancelled_once_logged(d, "Job_106", "<backup-freeze/>", held, "backup-freeze")
        finally:
            os.unlink(done)
        self.ended(d)

    def test_a_discovery_with_other_credentials_leaves_the_running_backup_its_own(self):
        def authenticate(password):
            body, _ = maintenance_e2e.ask(self.agent, '<discover level="authenticate" name="PROD" type="Oracle" '
                                                      'authtype="DB" username="sys" password="%s"/>' % password)
            reply = ET.fromstring(body)
            return reply.get("value", "OK"), reply.get("errormessage", ""), body

        d, x = self.start("Job_107")
        self.assertEqual("OK", x.get("value"), ET.tostring(x).decode())
        # While the job runs: (password, value, part of the message).
        for password, value, text in (("wrong", "failed", "DB user Credentials Validation: not checked"),
                                      (PASSWORD, "OK", "")):
            got, message, body = authenticate(password)
            self.assertEqual(value, got, body)
            self.assertIn(text, message, body)
        x = self.step(d, "<backup-prepare/>", "backup-prepare")
        self.assertEqual("OK", x.get("value"), ET.tostring(x).decode())
        self.ended(d)
        # Once it has ended, the check runs as ever.
        got, message, body = authenticate("wrong")
        self.assertEqual("failed", got, body)
        self.assertIn("DB user Credentials Validation: FAILED", message, body)
        self.assertEqual("OK", authenticate(PASSWORD)[0])
        # A discovery's secret stays after it, unlike a job's: gone before the next case.
        os.unlink(SECRET)

    def test_a_job_that_ends_beside_a_discovery_leaves_it_the_secret(self):
        d, x = self.start("Job_108")
        self.assertEqual("OK", x.get("value"), ET.tostring(x).decode())
        # The discovery's first query with the database login is slow; the job ends meanwhile.
        ctl("fault", "add", "--tool", "sqlplus", "--match", "checkDataguard", "--stdout", "PRIMARY", "--delay", "5",
            "--times", "1")
        replies = []
        ask = threading.Thread(target=lambda: replies.append(maintenance_e2e.ask(
            self.agent, '<discover level="authenticate" name="PROD" type="Oracle" authtype="DB" username="sys" '
                        'password="%s"/>' % PASSWORD)[0]))
        ask.start()
        deadline = time.monotonic() + 60
        # The rule counts its use when the slow run starts.
        while not [f for f in json.loads(ctl("show")).get("faults", []) if f.get("used")]:
            self.assertLess(time.monotonic(), deadline, "the discovery never queried the database")
            time.sleep(0.1)
        self.ended(d)
        ask.join(120)
        self.assertEqual(1, len(replies))
        reply = ET.fromstring(replies[0])
        self.assertEqual("OK", reply.get("value", "OK"), replies[0])
        os.unlink(SECRET)

    def test_a_job_that_starts_beside_a_discovery_validates_none_of_its_credentials(self):
        ctl("fault", "add", "--tool", "sqlplus", "--match", "checkDataguard", "--stdout", "PRIMARY", "--delay", "5",
            "--times", "1")
        replies = []
        ask = threading.Thread(target=lambda: replies.append(maintenance_e2e.ask(
            self.agent, '<discover level="authenticate" name="PROD" type="Oracle" authtype="DB" username="sys" '
                        'password="wrong"/>')[0]))
        ask.start()
        deadline = time.monotonic() + 60
        while not [f for f in json.loads(ctl("show")).get("faults", []) if f.get("used")]:
            self.assertLess(time.monotonic(), deadline, "the discovery never queried the database")
            time.sleep(0.1)
        # The job lays down its own password while the discovery's checks are under way.
        d, x = self.start("Job_109")
        self.assertEqual("OK", x.get("value"), ET.tostring(x).decode())
        ask.join(120)
        self.assertEqual(1, len(replies))
        reply = ET.fromstring(replies[0])
        self.assertEqual(("failed", "5999"), (reply.get("value"), reply.get("errorcode")), replies[0])
        self.assertIn("DB user Credentials Validation: not checked", reply.get("errormessage", ""), replies[0])
        self.assertEqual("OK", self.step(d, "<backup-prepare/>", "backup-prepare").get("value"))
        self.ended(d)
        if os.path.exists(SECRET):
            os.unlink(SECRET)

    def test_running_rman_work_times_the_prepare_out(self):
        ctl("fault", "add", "--tool", "sqlplus", "--match", "detectRunningRmanJob", "--stdout", "1")
        for limit, sleeps in ((90, 2), (0, 0)):
            with self.subTest(wait_timeout=limit):
                with open(ORACLE_CONF, "w") as f:
                    f.write("wait_timeout=%d\n" % limit)
                d, x = self.start("Job_%d" % (110 + limit))
                self.assertEqual("OK", x.get("value"), ET.tostring(x).decode())
                ctl("journal", "reset")
                self.assert_failed(self.step(d, OUT_OF_BAND_PREPARE, "backup-prepare"), 5990)
                self.ended(d)
                polls = [j for j in journal() if "detectRunningRmanJob.sql" in j.get("stdin", "")]
                # One look before each pause, one after the last and one to decide.
                self.assertEqual(sleeps + 2, len(polls))

    def test_the_in_band_unfreeze_hands_no_file_of_a_shared_touch_folder_to_oracle(self):
        # A touch folder that others may write: what stands at the database's name there may
        # be a hard link to a file of root's.
        touch, victim = "/kdr/touch", "/kdr/touch/root-only"
        os.makedirs(touch, exist_ok=True)
        mode = os.stat(touch).st_mode & 0o7777
        with open(victim, "w") as f:
            f.write("root's\n")
        os.chmod(victim, 0o600)
        if os.path.lexists(touch + "/PROD"):
            subprocess.run(["rm", "-rf", touch + "/PROD"], check=True)
        os.link(victim, touch + "/PROD")
        os.chmod(touch, 0o777)
        try:
            d, x = self.start("Job_107")
            self.assertEqual("OK", x.get("value"), ET.tostring(x).decode())
            self.assertEqual("OK", self.step(d, "<backup-prepare/>", "backup-prepare").get("value"))
            self.assertEqual("OK", self.step(d, "<backup-freeze/>", "backup-freeze").get("value"))
            # The parameter file has no folder to go to.
            self.assert_failed(self.step(d, "<backup-unfreeze/>", "backup-unfreeze"), 5551)
            self.ended(d)
            st = os.stat(victim)
            self.assertEqual((0, 0o600), (st.st_uid, st.st_mode & 0o7777))
        finally:
            os.chmod(touch, mode)
            os.unlink(touch + "/PROD")
            os.unlink(victim)

    def test_a_database_whose_volumes_are_not_found_is_refused_at_the_start(self):
        for i, (stdout, exit_code) in enumerate((("ORA-01034: ORACLE not available", "1"), ("no output", "0"))):
            with self.subTest(stdout=stdout):
                ctl("fault", "add", "--tool", "sqlplus", "--match", "datafileDeviceFS", "--stdout", stdout,
                    "--exit", exit_code)
                d, x = self.start("Job_%d" % (120 + i))
                ctl("fault", "clear")
                self.assert_failed(x, 5564)
                self.ended(d)

    def test_a_cancel_ends_the_wait_for_running_rman_work(self):
        ctl("fault", "add", "--tool", "sqlplus", "--match", "detectRunningRmanJob", "--stdout", "1")
        with open(ORACLE_CONF, "w") as f:
            f.write("wait_timeout=3600\n")
        waiting = "RMAN job currently is running on target database PROD"
        d, x = self.start("Job_118")
        self.assertEqual("OK", x.get("value"), ET.tostring(x).decode())
        self.cancelled_once_logged(d, "Job_118", OUT_OF_BAND_PREPARE, waiting, "backup-prepare")
        self.ended(d)

    @staticmethod
    def next_reply(d, seconds):
        try:
            return d.xml(timeout=seconds)
        except (TimeoutError, OSError):
            return None


# The login-profile table in two halves, so that ctest runs them side by side.
class ProfileTest(OracleBackup):
    def same_backup_in_rows(self, names):
        """Login profiles that print on stdout or stderr and a site profile that prints at
        every connect: the same answers and the same backup metadata as with a quiet one."""
        rows = [(row, set_up) for row, set_up in login_profiles.ROWS if row in ("quiet",) + names]
        self.assertEqual(len(names) + 1, len(rows), names)
        seen = {}
        try:
            for i, (row, set_up) in enumerate(rows):
                set_up()
                d, x = self.start("Job_P%d_%d" % (len(names), i))
                self.assertEqual("OK", x.get("value"), "%s: %s" % (row, ET.tostring(x).decode()))
                comp = x.find("appcomponents")[0]
                answers = [comp.get("compuuid"), comp.get("compsize"), comp.get("compdesiredsize"),
                           x.find("hostObject").get("name")]
                answers.append(self.step(d, OUT_OF_BAND_PREPARE, "backup-prepare").get("value"))
                for name in ("backup-freeze", "backup-unfreeze", "backup-cleanup"):
                    answers.append(self.step(d, "<%s/>" % name, name).get("value"))
                sent = self.finish(d)
                meta = re.sub(r' (starttime|completiontime|archivecompletiontime|beginPIT|endPIT)="[0-9]+"',
                              r' \1="T"', sent["PROD__rman.conf"].decode())
                meta = re.sub(r' archivenextfromtime="[^"]*"', ' archivenextfromtime="D"', meta)
                seen[row] = (answers, meta, sorted(sent), sent["PROD_datafiles_readonly_catalog.conf"])
                self.ended()
        finally:
            login_profiles.stderr_noise()
        self.assertEqual(["PROD", "5905580032", "107374182400", DATA_LUN] + ["OK"] * 4, seen["quiet"][0])
        for row, _ in rows:
            self.assertEqual(seen["quiet"], seen[row], row)

    def test_profiles_that_print_on_stdout_or_stderr(self):
        self.same_backup_in_rows(("stderr noise", "stdout noise"))

    def test_profiles_and_tool_start_ups_that_print(self):
        self.same_backup_in_rows(("cluster status at login", "glogin.sql output", "login.sql output"))


class RefusalTest(OracleBackup):
    """"backup-start" refused: code and text, and nothing left behind."""

    @classmethod
    def set_up_host(cls):
        super().set_up_host()
        for name, log_mode, open_mode, extra in (
                ("DOWN", "ARCHIVELOG", "READ WRITE", ""),
                ("NOARCH", "NOARCHIVELOG", "READ WRITE", ""),
                ("MNT", "ARCHIVELOG", "MOUNTED", ""),
                ("OLD", "ARCHIVELOG", "READ WRITE",
                 "--set 'productVersion.sql=Oracle9i Enterprise Edition Release 9.2.0.8.0 - Production'")):
            add_db(name, log_mode, open_mode, extra)
            if name != "DOWN":
                ctl("db", "start", name)

    def test_refusals(self):
        for i, (db, opts, code, text) in enumerate((
                ("DOWN", None, 5563, None),
                ("PROD", options(password="wrong"), 5559, "ORA-01017"),
                ("NOARCH", None, 5556, "Oracle is running in nonarchivelog mode"),
                ("OLD", None, 5558, None),
                ("MNT", None, 5586, None),
                ("../x", None, 5564, None),
                ("PROD", options(extra="|archivebackuptime#1;x"), 5564, None),
                # More channels than RMAN allocates: no script of the job would run.
                ("PROD", options(extra="|numberofarchivechannels#256"), 5564, None))):
            with self.subTest(db=db, code=code):
                d, x = self.start("Job_%d" % (200 + i), db=db, opts=opts)
                self.assert_failed(x, code, text)
                self.ended(d)
        self.assertFalse(os.path.exists("/var/kdr/log/.dp_x"))
        self.assertFalse(os.path.exists("/var/kdr/log/.dp_DOWN"))

    def test_options_given_as_a_document_that_is_not_whole_are_refused(self):
        whole = '<app authtype="DB" username="sys" password="%s" servicename="PROD"/>' % PASSWORD
        # The parser's recovery would read the service "PROD" out of "PROD&TEST", or the
        # options before a cut, and back the database up through what it made of them.
        for i, (text, why) in enumerate((
                (whole.replace('"PROD"', '"PROD&TEST"'), "a bare ampersand"),
                (whole.replace('"PROD"', '"PROD<TEST"'), "an angle bracket"),
                (whole[:-len(' servicename="PROD"/>')], "cut short"),
                (whole + "<app/>", "a second element"))):
            with self.subTest(why=why):
                d, x = self.start("Job_%d" % (700 + i), opts=html.escape(text, quote=True))
                self.ended(d)
                self.assert_failed(x, 5564, "not a well-formed document")
        self.assertFalse(os.path.exists("/var/kdr/log/.dp_PROD"))
        # Whole, the same options start the job.
        d, x = self.start("Job_710", opts=html.escape(whole, quote=True))
        self.ended(d)
        self.assertEqual("OK", x.get("value"), ET.tostring(x).decode())

    def test_oracle_errors_of_the_instance_update(self):
        for error, code in (("ORA-01031: insufficient privileges", 5555),
                            ("ORA-12541: TNS:no listener", 5566)):
            with self.subTest(code=code):
                ctl("fault", "add", "--tool", "sqlplus", "--stdout", "ERROR:\n" + error, "--exit", "1")
                d, x = self.start("Job_%d" % code)
                ctl("fault", "clear")
                self.assert_failed(x, code, error)
                self.ended(d)


class TwoDatabaseTest(OracleBackup):
    """PROD and SALES in one in-band job."""

    @classmethod
    def set_up_host(cls):
        super().set_up_host()
        add_db("SALES", extra="--set 'getLogSequences.sql=1 90'")
        ctl("db", "start", "SALES")

    @staticmethod
    def in_hot_backup_mode(db):
        return json.loads(ctl("show", "db", db)).get("rman", {}).get("hotbackup", False)

    def test_a_freeze_that_fails_for_one_database_leaves_none_in_hot_backup_mode(self):
        apps = "".join('<application name="%s" type="Oracle" options="%s"/>' % (db, options())
                       for db in ("PROD", "SALES"))
        for failing in ("SALES", "PROD"):
            with self.subTest(failing=failing):
                job = "Job_4%02d" % len(self.jobs)
                ctl("fault", "add", "--tool", "rman", "--match", "%s[^]*begin backup|begin backup[^]*%s" % (failing, failing), "--exit", "1",
                    "--stdout", "ORA-01123: cannot start online backup")
                self.jobs.append(job)
                d = Dialogue(self.agent, start_command(job).replace(
                    re.search(r"<application [^>]*/>", start_command(job)).group(0), apps))
                x = d.xml(timeout=120)
                self.assertEqual(("backup-start", "OK"), (x.tag, x.get("value")), ET.tostring(x).decode())
                self.assertEqual("OK", self.step(d, "<backup-prepare/>", "backup-prepare").get("value"))
                self.assert_failed(self.step(d, "<backup-freeze/>", "backup-freeze"), 5541)
                self.ended(d)
                ctl("fault", "clear")
                self.assertEqual([False, False], [self.in_hot_backup_mode(db) for db in ("PROD", "SALES")])


class AsmTest(OracleBackup):
    """PROD on the ASM disk group DATA: its job is out of band."""

    TRACK = "/kdr/touch/.crs_dependency_track"

    @classmethod
    def set_up_host(cls):
        grid_asm("+ASM")
        ctl("dg", "add", "DATA", "--disk", device("data0", 4) + "=DATA_0000", "--mb", "400,1000")
        add_db("PROD", extra="--set checkASMInstance.sql=1 --set diskgroupNames.sql=DATA "
                             "--set spFileDetail.sql=+DATA/PROD/spfilePROD.ora")
        ctl("db", "start", "PROD")

    def test_the_cleanup_puts_the_cluster_dependencies_back(self):
        os.makedirs("/kdr/touch", mode=0o755, exist_ok=True)
        os.chmod("/kdr/touch", 0o755)
        with open(self.TRACK, "w") as f:
            f.write("PROD_START_DEPENDENCY=a\nPRODDB_START_DEPENDENCY=b\nPROD_STOP_DEPENDENCY=c\n"
                    "PRODDB_STOP_DEPENDENCY=d\n")
        d, x = self.start("Job_300")
        self.assertEqual("OK", x.get("value"), ET.tostring(x).decode())
        # The prepare fails (at the staging disk, else at the RMAN wait): the job's failure
        # cleanup runs.
        ctl("fault", "add", "--tool", "sqlplus", "--match", "detectRunningRmanJob", "--stdout", "1")
        with open(ORACLE_CONF, "w") as f:
            f.write("wait_timeout=0\n")
        x = self.step(d, OUT_OF_BAND_PREPARE, "backup-prepare")
        self.assertEqual("failed", x.get("value"), ET.tostring(x).decode())
        self.ended(d)
        with open(self.TRACK) as f:
            self.assertEqual("PRODDB_START_DEPENDENCY=b\nPRODDB_STOP_DEPENDENCY=d\n", f.read())


class AsmStagingTest(OracleBackup):
    """PROD on the ASM disk group DATA, with an ASM that sees the staging LUN: the prepare
    makes the job's staging disk group KDRPROD on it."""

    @classmethod
    def set_up_host(cls):
        ctl("home", "add", GRID, "--owner", "grid", "--version", "19.3.0.0.0", "--grid")
        with open("/etc/oratab", "a") as f:
            f.write("+ASM:%s:N\n" % GRID)
        ctl("asm", "add", "--home", GRID, "--sid", "+ASM", "--diskstring", "/dev/rdsk/*")
        ctl("dg", "add", "DATA", "--disk", device("data0", 4) + "=DATA_0000", "--mb", "400,1000")
        add_db("PROD", extra="--set checkASMInstance.sql=1 --set diskgroupNames.sql=DATA "
                             "--set spFileDetail.sql=+DATA/PROD/spfilePROD.ora")
        ctl("db", "start", "PROD")

    def test_a_backup_started_meanwhile_leaves_the_staging_disk_group_its_own_allocation_unit(self):
        d, x = self.start("Job_310", policy="quorvanetype#db|ausize#8")
        self.assertEqual("OK", x.get("value"), ET.tostring(x).decode())
        # Other backups arrive before this one prepares, and are refused (an application
        # without a type): one with a size of its own, one that asks for none.
        for job, policy in (("Job_311", "quorvanetype#db|ausize#16"), ("Job_312", "quorvanetype#db")):
            other = Dialogue(self.agent, start_command(job, policy=policy).replace(' type="Oracle"', ""))
            y = other.xml(timeout=120)
            self.assertIsNotNone(y, job)
            self.assertEqual(("agentError", "5010"), (y.tag, y.get("errorcode")), ET.tostring(y).decode())
            other.close()
        x = self.step(d, OUT_OF_BAND_PREPARE, "backup-prepare")
        self.assertEqual("OK", x.get("value"), ET.tostring(x).decode())
        groups = json.loads(ctl("show")).get("dgs", {})
        self.assertEqual("8M", groups.get("KDRPROD", {}).get("au_size"), groups)
        self.ended(d)


if __name__ == "__main__":
    sys.exit(daemon_e2e.main(__name__))
