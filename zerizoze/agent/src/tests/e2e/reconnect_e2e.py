#!/usr/bin/env python3
"""The appliance's link to a running job breaks (the socket just goes, without a TLS close,
as a cut cable would leave it) and a new connection sends "reconnect-start": the job's next
message comes on the new connection wherever the job was waiting, and the job ends as it
would have without the break. Then the reconnects and cancels that must reach nothing.

  reconnect_e2e.py --binary path/to/zerizoze [unittest options]   (inside in-simhost.sh)
"""

import json
import os
import socket
import subprocess
import sys
import threading
import time
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import daemon_e2e  # noqa: E402
from daemon_e2e import DECL, KEYS, Agent, appliance_client  # noqa: E402
from maintenance_e2e import Dialogue, write  # noqa: E402
from fsbackup_e2e import (SOURCE, STAGING_LUN, STAGING_MP, BackupRun, drop_source, make_source,  # noqa: E402
                          read_mnttab, tree)
from restore_e2e import IMAGE_LUN, cloned_image, prepare, restore_init  # noqa: E402
import storagemgmt_e2e  # noqa: E402

ACK = "Reconnect ACK sent ok, Context Resumed after reconnect"
FAILED = DECL + '<reconnect-start value="failed"/>'
MARK = "/var/kdr/reconnect-mark"
SLOW = SOURCE + "/slow"

# Time from each "reconnect-start" to the hand-over and to the job's next message.
FIGURES = []


def log_count(text):
    return Agent.log().count(text)


def challenged(d):
    """The challenge of a new connection answered: the agent holds the command until then."""
    d.sock.settimeout(60)
    comp, req, body = d.link.recv()
    assert req == appliance_client.CHALLENGE_REQ_ID and body.startswith(b"<challenge"), body
    d.send(appliance_client.challenge_answer(body, appliance_client.load_challenge_key(KEYS), "answer"))
    return d


def connected(agent):
    """A connection whose TLS handshake is done, its first message not yet sent."""
    d = Dialogue.__new__(Dialogue)
    d.sock = appliance_client.connect("127.0.0.1", agent.port, None, 60, daemon_e2e.CLIENT_CERT,
                                      daemon_e2e.CLIENT_KEY)
    d.link = appliance_client.Link(d.sock)
    return d


def open_dialogue(agent, command):
    return challenged(Dialogue(agent, command))


def wait_until(what, timeout=60, step=0.01):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if what():
            return True
        time.sleep(step)
    return False



def appliance_from(test, port, source):
    """An appliance's connection to the agent's `port` from the loopback address `source`."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=60, source_address=(source, 0))
    ctx = appliance_client.ssl.SSLContext(appliance_client.ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_cert_chain(daemon_e2e.CLIENT_CERT, daemon_e2e.CLIENT_KEY)
    ctx.check_hostname = False
    ctx.verify_mode = appliance_client.ssl.CERT_NONE
    r = Appliance.__new__(Appliance)
    r.test = test
    r.d = Dialogue.__new__(Dialogue)
    r.d.sock = ctx.wrap_socket(raw, server_hostname="127.0.0.1")
    r.d.link = appliance_client.Link(r.d.sock)
    return r

class Appliance:
    """The appliance's side of one job, across the connections it uses."""

    def __init__(self, test, command):
        self.test = test
        self.d = open_dialogue(test.agent, command)
        self.job = ET.fromstring(command).get("jobname")

    def send(self, body):
        self.d.send(body)

    def message(self, timeout=120, heartbeats=False):
        """(component id, request id, body) of the next message; heartbeats and progress
        count only with `heartbeats`. None once the agent has closed."""
        self.d.sock.settimeout(timeout)
        while True:
            try:
                comp, req, body = self.d.link.recv()
            except (appliance_client.ConnectionClosed, ConnectionResetError, OSError):
                return None
            if req == appliance_client.CHALLENGE_REQ_ID and body.startswith(b"<challenge"):
                self.d.send(appliance_client.challenge_answer(body, appliance_client.load_challenge_key(KEYS),
                                                              "answer"))
                continue
            if comp == appliance_client.HEARTBEAT_COMP_ID and not heartbeats:
                continue
            return comp, req, body

    def reply(self, name, timeout=120):
        m = self.message(timeout)
        self.test.assertIsNotNone(m, name)
        x = ET.fromstring(m[2].decode())
        self.test.assertEqual((name, "OK"), (x.tag, x.get("value")), x.attrib)
        return x

    def step(self, command, timeout=120):
        self.send(command)
        return self.reply(ET.fromstring(command).tag, timeout)

    def cut(self):
        """The link goes: Python's TLS socket closes without a close notification."""
        self.d.close()

    def reconnect(self, case, heartbeat=False):
        """A new connection asks for the job; the job's next message on it."""
        acks = log_count(ACK)
        asked = time.monotonic()
        self.d = open_dialogue(self.test.agent, '<reconnect-start jobname="%s"/>' % self.job)
        self.test.assertTrue(wait_until(lambda: log_count(ACK) > acks, 60, 0.005), "no hand-over")
        handed = time.monotonic() - asked
        m = self.message(heartbeats=heartbeat)
        took = time.monotonic() - asked
        self.test.assertIsNotNone(m, "nothing came on the new connection")
        FIGURES.append((case, handed, took))
        return m


class BackupDialogue:
    """The file-system backup's steps as the appliance sends them."""

    def start_backup(self, job, script=False):
        a = Appliance(self, '<backup-start jobname="%s" level="volume" backuptype="full" appid="42"%s>'
                            '<application name="/srv/data" type="FileSystem" options="enablecatalog#true"/>'
                            '</backup-start>' % (job, ' scriptname="fsq"' if script else ""))
        a.reply("backup-start")
        return a

    PREPARE = ('<backup-prepare><appcomponents><appcomponent compuuid="/srv/data" staginglun="%s" '
               'preformatted="false"/></appcomponents></backup-prepare>' % STAGING_LUN)
    FREEZE = ('<backup-freeze><appcomponents><appcomponent compuuid="/srv/data" fullbackup="true"/>'
              '</appcomponents></backup-freeze>')

    def finish_backup(self, a):
        for name in ("backup-unfreeze", "backup-cleanup", "backup-finish"):
            a.step("<%s/>" % name)
        self.assertEqual(tree(SOURCE), tree(self.staging_data(), skip=(".keldora",)))
        self.assertTrue(wait_until(lambda: STAGING_MP not in read_mnttab(), 60, 0.1))

    def assert_freeze_reply(self, m):
        self.assertEqual(0, m[0], m)
        x = ET.fromstring(m[2].decode())
        self.assertEqual(("backup-freeze", "OK"), (x.tag, x.get("value")), x.attrib)


class ReconnectTest(BackupDialogue, BackupRun, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The retried sends keep 7 pauses of 5 s: scaled so that a reconnect 20 s after the
        # break is still within them.
        os.environ["KDR_TEST_TIMESCALE"] = "0.7"
        make_source()
        with open(SLOW, "wb") as f:
            f.write(os.urandom(40 << 20))
        cls.agent = Agent(["ChallengeClient = true", "SharedSecret = the-pairing-secret"]).start()
        write("/kdr/scripts/appid.fsq",
              '#!/bin/sh\n[ "$1" = freeze ] || exit 0\necho "$KDR_JOBNAME" > %s\n'
              'case "$KDR_JOBNAME" in RD|RK|RP) sleep 20;; esac\nexit 0\n' % MARK, 0o755)
        write("/kdr/scripts/mounted.sh", '#!/bin/sh\necho "$KDR_JOBNAME" > %s\nsleep 4\n' % MARK, 0o755)

    @classmethod
    def tearDownClass(cls):
        assert cls.agent.stop() == 0
        os.remove(SLOW)
        drop_source()
        for case, handed, took in FIGURES:
            print("reconnect %-34s hand-over %.3f s, next message %.3f s" % (case, handed, took), file=sys.stderr)

    def setUp(self):
        if os.path.exists(MARK):
            os.remove(MARK)

    def test_backup_broken_during_the_copy(self):
        a = self.start_backup("RA")
        a.step(self.PREPARE)
        launched = "[1]=zadozirad [2]=--job=RA "
        a.send(self.FREEZE)
        self.assertTrue(wait_until(lambda: launched in Agent.log(), 120), "the copy did not start")
        a.cut()
        # Progress of the copy may come first; the freeze reply is the next reply.
        m = a.reconnect("during the copy", heartbeat=True)
        while m[0] == appliance_client.HEARTBEAT_COMP_ID:
            m = a.message(heartbeats=True)
        self.assert_freeze_reply(m)
        self.finish_backup(a)

    def test_backup_broken_before_a_phase_reply(self):
        a = self.start_backup("RB")
        a.send(self.PREPARE)
        a.cut()
        # The prepare reply cannot go: it waits for the reconnect.
        waiting = "ZjmEngineMessenger::rsend Waiting for Reconnect to happen"
        before = log_count(waiting)
        self.assertTrue(wait_until(lambda: log_count(waiting) > before, 120), "the reply was not retried")
        m = a.reconnect("before a phase reply")
        x = ET.fromstring(m[2].decode())
        self.assertEqual(("backup-prepare", "OK"), (x.tag, x.get("value")), x.attrib)
        a.send(self.FREEZE)
        self.assert_freeze_reply(a.message())
        self.finish_backup(a)

    def heartbeat_case(self, job, case, pause):
        a = self.start_backup(job)
        a.step(self.PREPARE)
        waiting = "ZjmEngineMessenger::rsendHeartBeat Waiting for Reconnect to happen"
        before = log_count(waiting)
        # Waiting for the freeze: the job sees the close and keeps retrying its heartbeat.
        a.cut()
        self.assertTrue(wait_until(lambda: log_count(waiting) > before, 60), "the heartbeat was not retried")
        time.sleep(pause)
        m = a.reconnect(case, heartbeat=True)
        self.assertEqual((appliance_client.HEARTBEAT_COMP_ID, 0, b""), m)
        # Logged by the job just after that heartbeat went out.
        self.assertTrue(wait_until(lambda: "ZjmEngineMessenger::rsendHeartBeat - Reconnect Successful" in Agent.log(),
                                   30), "the heartbeat's retry did not log its success")
        a.send(self.FREEZE)
        self.assert_freeze_reply(a.message())
        self.finish_backup(a)

    def test_backup_broken_while_its_heartbeat_is_retried(self):
        self.heartbeat_case("RC", "while the heartbeat is retried", 0)

    def test_reconnect_twenty_seconds_after_the_break(self):
        self.heartbeat_case("RE", "20 s after the break", 20)

    def test_backup_broken_during_its_quiesce_script(self):
        a = self.start_backup("RD", script=True)
        a.step(self.PREPARE)
        started = time.monotonic()
        a.send(self.FREEZE)
        self.assertTrue(wait_until(lambda: os.path.exists(MARK), 60), "the script did not start")
        a.cut()
        time.sleep(1)
        m = a.reconnect("during a 20 s quiesce script", heartbeat=True)
        while m[0] == appliance_client.HEARTBEAT_COMP_ID:
            m = a.message(heartbeats=True)
        self.assert_freeze_reply(m)
        self.assertGreater(time.monotonic() - started, 19)  # the script ran its course
        # The hand-over did not wait for the script.
        self.assertLess(FIGURES[-1][1], 1.0, FIGURES[-1])
        self.finish_backup(a)

    def test_a_new_job_of_the_application_waits_until_the_old_one_has_stopped(self):
        def script_running():
            for pid in os.listdir("/proc"):
                try:
                    with open("/proc/%s/cmdline" % pid, "rb") as f:
                        if b"/kdr/scripts/appid.fsq" in f.read():
                            return True
                except (OSError, ValueError):
                    continue
            return False

        old = self.start_backup("RK", script=True)
        old.step(self.PREPARE)
        old.send(self.FREEZE)
        self.assertTrue(wait_until(lambda: os.path.exists(MARK) and script_running(), 60), "the script did not start")
        # The same application from the same appliance: the old job is told to end, and
        # the new one starts once nothing of the old one runs any more.
        new = self.start_backup("RL")
        self.assertFalse(script_running(), "the new job started beside the old one's quiesce script")
        self.assertIn("Killing old job RK to allow new job RL", Agent.log())
        old.cut()
        new.step(self.PREPARE)
        new.send(self.FREEZE)
        self.assert_freeze_reply(new.message())
        self.finish_backup(new)

    def test_a_cancel_reaches_a_new_job_that_waits_for_the_old_one(self):
        old = self.start_backup("RP", script=True)
        old.step(self.PREPARE)
        old.send(self.FREEZE)
        self.assertTrue(wait_until(lambda: os.path.exists(MARK), 60), "the script did not start")
        new = Appliance(self, '<backup-start jobname="RN" level="volume" backuptype="full" appid="42">'
                              '<application name="/srv/data" type="FileSystem" options="enablecatalog#true"/>'
                              '</backup-start>')
        self.assertTrue(wait_until(lambda: "Killing old job RP to allow new job RN" in Agent.log(), 60))
        before = len(Agent.log())
        cancel = open_dialogue(self.agent, '<job-cancel jobname="RN"/>')
        self.assertTrue(wait_until(lambda: "processCancelRequest" in Agent.log()[before:], 60))
        self.assertIn("processCancelRequest: cancel set for RN", Agent.log()[before:])
        # The cancelled job never starts: its connection closes without a reply.
        self.assertIsNone(new.message(120))
        self.assertTrue(wait_until(lambda: "Job RN cancelled" in Agent.log()[before:], 60))
        self.assertIn("Job RN was cancelled while it waited for old job RP", Agent.log()[before:])
        cancel.close()
        old.cut()
        self.assertTrue(wait_until(lambda: "removed session context from context list for RP" in Agent.log(), 120))

    def test_restore_mount_broken_while_its_volumes_are_mounted(self):
        # A mount has no application string: a reconnect does not reach it, and the job
        # ends as it would have without the reconnect.
        metadata, backed_up = cloned_image(self, "RM0")
        want = tree(SOURCE)
        a = Appliance(self, restore_init('opname="mount" backupname="IMGR"',
                                         metadata + '<scripts><script phase="post" path="mounted.sh"/></scripts>')
                      .replace('jobname="R1"', 'jobname="RM"'))
        a.reply("restore-init")
        a.step(prepare(backed_up, IMAGE_LUN))
        a.send("<restore-mount/>")
        # The post script runs with the volumes mounted.
        self.assertTrue(wait_until(lambda: os.path.exists(MARK), 120), "the volumes were not mounted")
        mps = [line.split("\t")[1] for line in read_mnttab().splitlines() if "\t/kdr/mnt/" in line]
        self.assertEqual(1, len(mps), read_mnttab())
        got = tree(mps[0], skip=(".keldora",))
        self.assertEqual(want["big"], got["big"])
        self.assertEqual(sorted(want), sorted(got))
        a.cut()
        before = len(Agent.log())
        r = open_dialogue(self.agent, '<reconnect-start jobname="RM"/>')
        self.assertEqual(FAILED.encode(), r.recv(30))
        r.close()
        log = Agent.log()[before:]
        self.assertIn("Running Job RM not found for reconnect", log)
        self.assertNotIn("Context Suspended for reconnect", log)
        self.assertTrue(wait_until(lambda: "removed session context from context list for RM" in Agent.log(), 120))
        for mp in mps:
            subprocess.run(["umount", mp], check=False)

    def test_reconnects_that_reach_no_job(self):
        # A job that has ended, then one that runs, waiting for its freeze.
        done = self.start_backup("RG")
        done.step(self.PREPARE)
        done.step(self.FREEZE)
        self.finish_backup(done)
        done.cut()
        self.assertTrue(wait_until(lambda: "removed session context from context list for RG" in Agent.log(), 30))
        a = self.start_backup("RF")
        a.step(self.PREPARE)
        discover = open_dialogue(self.agent, '<discover jobname="RH" level="deep"/>')
        cases = [
            ("a job without an application string", "RH", "127.0.0.1"),
            ("another appliance address", "RF", "127.0.0.2"),
            ("a job that has ended", "RG", "127.0.0.1"),
            ("no such job", "RX", "127.0.0.1"),
        ]
        for what, job, source in cases:
            with self.subTest(what):
                before = len(Agent.log())
                r = appliance_from(self, self.agent.port, source)
                r.send('<reconnect-start jobname="%s"/>' % job)
                m = r.message(30)
                self.assertIsNotNone(m)
                self.assertEqual(FAILED, m[2].decode())
                self.assertIsNone(r.message(30))
                r.cut()
                self.assertIn("Running Job %s not found for reconnect" % job, Agent.log()[before:])
                self.assertNotIn("Context Suspended for reconnect", Agent.log()[before:])
        # The running jobs did not notice: the backup goes on over its own link.
        a.step(self.FREEZE)
        self.finish_backup(a)
        self.assertIsNotNone(discover.recv(120))
        discover.close()

    def test_cancels_do_not_reach_discovery_or_storage_management(self):
        # A replacement whose copy takes a while: the staging copy of the source LUN.
        source, target = storagemgmt_e2e.lun_id("0E51"), storagemgmt_e2e.lun_id("0E52")
        sm = storagemgmt_e2e
        sm.ctl("lun", "add", source, "--size", "64M", "--via", "fc:c21", "--paths", "c21t5d0", "--label", "vtoc")
        sm.ctl("lun", "add", target, "--size", "128M", "--via", "fc:c21", "--paths", "c21t6d0", "--label", "none")
        quiet = dict(check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["devfsadm"], **quiet)
        subprocess.run(["newfs", "/dev/rdsk/c21t5d0s0"], **quiet)
        os.makedirs("/srv/rl5", exist_ok=True)
        subprocess.run(["mount", "-F", "ufs", "/dev/dsk/c21t5d0s0", "/srv/rl5"], check=True)
        sm.populate("/srv/rl5")
        with open("/srv/rl5/slow", "wb") as f:
            f.write(os.urandom(40 << 20))
        want = tree("/srv/rl5")
        subprocess.run(["umount", "/srv/rl5"], check=True)
        # Each job is held inside a host command while its cancel comes, however loaded the
        # machine: the replacement in its check of the new file system (only its exit
        # counts), the discovery in its zone probe, which answers as the host would.
        hold = 10
        zones = subprocess.run(["zoneadm", "list", "-v"], check=True, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, text=True).stdout
        holds = {"RS": ["fsck", "-F", "ufs", "-m", "/dev/rdsk/c21t6d0s0"], "RT": ["zoneadm", "list", "-v"]}
        sm.ctl("fault", "add", "--match", "^fsck -F ufs -m /dev/rdsk/c21t6d0s0$", "--times", "1", "--exit", "0",
               "--delay", str(hold))
        sm.ctl("fault", "add", "--match", "^zoneadm list -v$", "--times", "1", "--exit", "0", "--stdout", zones,
               "--delay", str(hold))

        def held(job):
            with open(daemon_e2e.COMMANDS_LOG) as f:
                return any(e["argv"] == holds[job] and e.get("fault") for e in map(json.loads, filter(str.strip, f)))

        started = len(Agent.log())
        replace = Appliance(self, '<storagemgmt jobname="RS" opcode="replacelun" sendHeartBeat="yes">'
                                  '<lun uuid="%s"/><targetlun uuid="%s"/></storagemgmt>' % (source, target))
        self.assertTrue(wait_until(lambda: "ReplaceLun: replacing luns" in Agent.log()[started:], 120),
                        "the replacement did not start")
        cancels = {}
        for job in ("RS", "RT"):
            c = connected(self.agent)
            if job == "RT":
                discover = open_dialogue(self.agent, '<discover jobname="RT" level="deep"/>')
            self.assertTrue(wait_until(lambda: held(job), 120), "%s did not reach its held command" % job)
            with self.subTest(job):
                before = len(Agent.log())
                c.send('<job-cancel jobname="%s"/>' % job)
                challenged(c)
                self.assertIsNone(c.recv(30))  # never answered; closed at once
                c.close()
                log = Agent.log()[before:]
                self.assertIn("processCancelRequest: Cannot find job %s" % job, log)
                cancels[job] = Agent.log().index("processCancelRequest: Cannot find job %s" % job)
                self.assertNotIn("cancel set for %s" % job, log)
        # Neither was cancelled: each answers as it would have.
        self.assertEqual(sm.ok("replacelun").encode(), replace.message(300)[2])
        x = ET.fromstring(discover.recv(120).decode())
        self.assertEqual(("discover", "OK"), (x.tag, x.get("value")))
        discover.close()
        replace.cut()
        # Both were still inside their held command when their cancel came.
        log = Agent.log()
        self.assertLess(cancels["RT"], log.index("RT Discovery response xml"))
        self.assertLess(cancels["RS"], log.index("RS ReplaceLun: Sending XML response"))
        data = os.path.join(sm.SIMHOST, "data")
        self.assertEqual(want, tree(os.path.join(data, target, "s0"), skip=(".keldora",)))

    def test_storagemgmt_broken_during_its_copy_is_not_reached(self):
        # A storage-management job has no application string: a reconnect does not reach
        # it; the replacement still ends with the copy whole.
        source, target = storagemgmt_e2e.lun_id("0E61"), storagemgmt_e2e.lun_id("0E62")
        sm = storagemgmt_e2e
        sm.ctl("lun", "add", source, "--size", "64M", "--via", "fc:c21", "--paths", "c21t7d0", "--label", "vtoc")
        sm.ctl("lun", "add", target, "--size", "128M", "--via", "fc:c21", "--paths", "c21t8d0", "--label", "none")
        quiet = dict(check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["devfsadm"], **quiet)
        subprocess.run(["newfs", "/dev/rdsk/c21t7d0s0"], **quiet)
        os.makedirs("/srv/rl7", exist_ok=True)
        subprocess.run(["mount", "-F", "ufs", "/dev/dsk/c21t7d0s0", "/srv/rl7"], check=True)
        sm.populate("/srv/rl7")
        with open("/srv/rl7/slow", "wb") as f:
            f.write(os.urandom(40 << 20))
        want = tree("/srv/rl7")
        subprocess.run(["umount", "/srv/rl7"], check=True)
        started = len(Agent.log())
        a = Appliance(self, '<storagemgmt jobname="RR" opcode="replacelun" sendHeartBeat="yes">'
                            '<lun uuid="%s"/><targetlun uuid="%s"/></storagemgmt>' % (source, target))
        self.assertTrue(wait_until(lambda: "ReplaceLun: replacing luns" in Agent.log()[started:], 120),
                        "the replacement did not start")
        a.cut()
        before = len(Agent.log())
        r = open_dialogue(self.agent, '<reconnect-start jobname="RR"/>')
        self.assertEqual(FAILED.encode(), r.recv(30))
        r.close()
        self.assertIn("Running Job RR not found for reconnect", Agent.log()[before:])
        # The job ends on its own; the copy is whole and nothing is left mounted.
        self.assertTrue(wait_until(lambda: "removed session context from context list for RR" in Agent.log(), 180))
        data = os.path.join(sm.SIMHOST, "data")
        self.assertEqual(want, tree(os.path.join(data, target, "s0"), skip=(".keldora",)))
        self.assertFalse([m for m in sm.mounts() if m == "/srv/rl7" or m.startswith("/kdr/mnt/")])


class LastReplyTest(BackupDialogue, BackupRun, unittest.TestCase):
    """A backup that has sent its finish reply is over for the appliance, while its
    services still stop for a few seconds: a reconnect or a cancel then reaches nothing,
    and the agent serves on. Several reconnects of one running job: one carries it on."""

    # The job's end after its finish reply at about its real pace.
    TIMESCALE = "0.7"

    def alive(self):
        self.assertIsNone(self.agent.proc.poll(), "the agent died:\n" + Agent.log()[-3000:])

    def test_reconnect_and_cancel_after_the_finish_reply(self):
        for i, delay in enumerate((0, 0.1, 0.5, 1, 2, 4)):
            with self.subTest(delay=delay):
                job = "LR%d" % i
                a = self.start_backup(job)
                a.step(self.PREPARE)
                a.step(self.FREEZE)
                for name in ("backup-unfreeze", "backup-cleanup", "backup-finish"):
                    a.step("<%s/>" % name)
                finished = time.monotonic()
                # The link breaks as the job ends; the appliance comes back.
                a.cut()
                time.sleep(max(0.0, finished + delay - time.monotonic()))
                before = len(Agent.log())
                r = open_dialogue(self.agent, '<reconnect-start jobname="%s"/>' % job)
                self.assertEqual(FAILED.encode(), r.recv(30))
                self.assertIsNone(r.recv(30))
                r.close()
                c = connected(self.agent)
                c.send('<job-cancel jobname="%s"/>' % job)
                challenged(c)
                self.assertIsNone(c.recv(30))  # not found: closed at once
                c.close()
                log = Agent.log()[before:]
                self.assertIn("Running Job %s not found for reconnect" % job, log)
                self.assertIn("processCancelRequest: Cannot find job %s" % job, log)
                self.assertNotIn("Context Suspended for reconnect", log)
                self.assertNotIn("cancel set for %s" % job, log)
                self.assertTrue(wait_until(lambda: "removed session context from context list for %s" % job
                                           in Agent.log(), 60), "the job did not end")
                # Past the job's teardown the agent still runs and answers.
                time.sleep(6)
                self.alive()
                rc, msgs, _ = self.agent.send('<hello-connector/>')
                self.assertEqual(0, rc)
                self.assertEqual("OK", ET.fromstring(msgs[0]["body"]).get("value"))

    def test_three_reconnects_at_once_one_carries_the_job_on(self):
        a = self.start_backup("LT")
        a.step(self.PREPARE)
        waiting = "ZjmEngineMessenger::rsendHeartBeat Waiting for Reconnect to happen"
        before = log_count(waiting)
        a.cut()
        self.assertTrue(wait_until(lambda: log_count(waiting) > before, 60), "the heartbeat was not retried")
        links = [connected(self.agent) for _ in range(3)]
        acks = log_count(ACK)
        go = threading.Barrier(len(links))

        def ask(d):
            go.wait()
            d.send('<reconnect-start jobname="LT"/>')
            challenged(d)

        threads = [threading.Thread(target=ask, args=(d,)) for d in links]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        firsts = []
        for d in links:
            r = Appliance.__new__(Appliance)
            r.test, r.d, r.job = self, d, "LT"
            firsts.append((r, r.message(60, heartbeats=True)))
        failed = [r for r, m in firsts if m is not None and m[2] == FAILED.encode()]
        carried = [(r, m) for r, m in firsts if m is not None and m[2] != FAILED.encode()]
        self.assertEqual((2, 1), (len(failed), len(carried)), [m for _, m in firsts])
        for r in failed:
            self.assertIsNone(r.message(30))
            r.cut()
        winner, m = carried[0]
        self.assertEqual(appliance_client.HEARTBEAT_COMP_ID, m[0], m)
        self.assertEqual(acks + 1, log_count(ACK))
        winner.send(self.FREEZE)
        self.assert_freeze_reply(winner.message())
        self.finish_backup(winner)
        winner.cut()
        self.alive()


class DualStackTest(BackupDialogue, BackupRun, unittest.TestCase):
    """An agent that listens on every IPv6 and IPv4 address ("ip" "::") sees IPv4
    appliances as mapped IPv6 addresses: each is still an appliance of its own."""

    @classmethod
    def setUpClass(cls):
        os.environ["KDR_TEST_TIMESCALE"] = cls.TIMESCALE
        make_source()
        port = daemon_e2e.free_port()
        cls.agent = Agent(["ip = ::", "port = %d" % port, "ChallengeClient = true",
                           "SharedSecret = the-pairing-secret"], port=port, write_port=False).start()

    def from_address(self, source):
        return appliance_from(self, self.agent.port, source)

    def test_another_appliance_reaches_no_job(self):
        a = self.start_backup("DS")
        a.step(self.PREPARE)
        self.assertIn("connection from host ::ffff:127.0.0.1", Agent.log())
        before = len(Agent.log())
        r = self.from_address("127.0.0.2")
        r.send('<reconnect-start jobname="DS"/>')
        m = r.message(30)
        self.assertIsNotNone(m, Agent.log()[before:][-3000:])
        self.assertEqual(FAILED, m[2].decode())
        r.cut()
        self.assertIn("Running Job DS not found for reconnect", Agent.log()[before:])
        self.assertNotIn("Context Suspended for reconnect", Agent.log()[before:])
        before = len(Agent.log())
        r = self.from_address("127.0.0.2")
        r.send('<job-cancel jobname="DS"/>')
        self.assertIsNone(r.message(30))
        r.cut()
        self.assertIn("processCancelRequest: Cannot find job DS", Agent.log()[before:])
        self.assertNotIn("cancel set for DS", Agent.log()[before:])
        # The job goes on over its own link, untouched.
        a.step(self.FREEZE)
        self.finish_backup(a)


if __name__ == "__main__":
    sys.exit(daemon_e2e.main(__name__))
