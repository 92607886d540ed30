#!/usr/bin/env python3
"""Job names that are the agent's own entries in its temporary-data folder, against the real
daemon on the simulated host: no request stores a file there, and the next start finds no
record it did not write (an administrator's mount stays mounted).

  agent_folders_e2e.py --binary path/to/zerizoze [unittest options]   (inside in-simhost.sh)
"""

import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import daemon_e2e  # noqa: E402
import storagemgmt_e2e as sm  # noqa: E402
from daemon_e2e import Agent, DECL  # noqa: E402

ADMIN = "/srv/admin"
DEVICE = "/dev/dsk/c1t0d1s0"
# What the next start would take for a mount left by a job of another agent process.
RECORD = "1\nADM\nmount\t%s\t%s\n" % (DEVICE, ADMIN)
OWN = ["mountruns", "copyruns", "rmanruns", "nasmounts", ".hidden", "IMG_restore-mount_response"]


def mounted(path):
    out = subprocess.run(["mount"], stdout=subprocess.PIPE, universal_newlines=True, check=True).stdout
    return any(line.split(" ")[0] == path for line in out.splitlines())


def entries():
    """Every entry below the temporary-data folder."""
    out = set()
    for top, dirs, files in os.walk(sm.TMPDATA):
        out.update(os.path.relpath(os.path.join(top, n), sm.TMPDATA) for n in dirs + files)
    return out


class AgentFoldersTest(unittest.TestCase):
    maxDiff = None

    def test_job_names_never_reach_the_agents_own_entries(self):
        os.environ["KDR_TEST_TIMESCALE"] = "0.02"
        for cmd in (["hostsim", "ctl", "hba", "add", "c1", "--port-wwn", "210000e08b000001", "--node-wwn",
                     "200000e08b000001"],
                    ["hostsim", "ctl", "lun", "add", "6D0C4E20000000000000000000000011", "--size", "64M", "--via",
                     "fc:c1", "--paths", "c1t0d1", "--label", "vtoc"],
                    ["devfsadm"], ["newfs", "/dev/rdsk/c1t0d1s0"], ["mkdir", "-p", ADMIN],
                    ["mount", "-F", "ufs", DEVICE, ADMIN]):
            subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
        agent = Agent(["ChallengeClient = false", "HeartbeatInterval = 2"]).start(env={"KDR_TEST_PROVIDERS": "TestApp"})
        try:
            before = entries()
            for job in OWN:
                with self.subTest(job=job):
                    # The layout file and a backup's configuration file, named like a record, and a
                    # catalogue scan into the same folder.
                    d = sm.Dialogue(agent, '<storagemgmt opcode="createlayoutp2v" jobname="%s"><vminformation>'
                                           '<disk id="d1"/></vminformation><sending filename="1-1" length="%d"/>'
                                           '</storagemgmt>' % (job, len(RECORD)))
                    d.send(RECORD)
                    self.assertEqual((sm.failed("createlayoutp2v"), True), (d.recv(), d.closed()))
                    d.close()
                    d = sm.Dialogue(agent, '<backup-start jobname="%s" level="volume" backuptype="full" appid="42">'
                                           '<application name="/srv/data/x" type="TestApp"/><metadataconfigfiles>'
                                           '<configfile filename="1-1" size="%d" checksum="0"/></metadataconfigfiles>'
                                           '</backup-start>' % (job, len(RECORD)))
                    d.send(RECORD)
                    self.assertEqual((DECL + '<agentError errorcode="5006" errormessage="Keldora Connector: Missing '
                                             'jobname in the backup-start command"/>', True), (d.recv(), d.closed()))
                    d.close()
                    scan = sm.ask(agent, '<catalog-file-scan op="start" jobname="%s" disk="c1t0d1s0"/>' % job)
                    self.assertIn('errorcode="5650"', scan[0])
                    self.assertEqual((DECL + '<agentError errorcode="5032" errormessage="Missing jobname"/>', True),
                                     sm.ask(agent, '<restore-init jobname="%s" opname="mount" backupname="B%d"/>'
                                            % (job, OWN.index(job))))
            # What a request stored under a job's name; the agent's own writing (its LUN journal
            # after a device scan) is no such entry.
            planted = {e for e in entries() - before if e.split("/")[0] in OWN or os.path.basename(e) == "1-1"}
            self.assertEqual(0, agent.stop())
            agent.start(env={"KDR_TEST_PROVIDERS": "TestApp"})
            self.assertTrue(mounted(ADMIN), "the administrator's mount was undone")
            self.assertNotIn("mounted by a job that did not finish", Agent.log())
            self.assertEqual(set(), planted)
        finally:
            agent.stop()
            subprocess.run(["umount", ADMIN], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def test_a_file_system_mounted_in_the_folder_keeps_its_files(self):
        # A share or an image mounted below the temporary-data folder (an appliance may pick
        # such a mount point) is the user's data: the clean-up at start leaves its files,
        # however old its root looks.
        os.environ["KDR_TEST_TIMESCALE"] = "0.02"
        device, share = "/dev/dsk/c2t0d1s0", os.path.join(sm.TMPDATA, "share")
        agent = Agent(["ChallengeClient = false", "HeartbeatInterval = 2"])
        for cmd in (["hostsim", "ctl", "hba", "add", "c2", "--port-wwn", "210000e08b000002", "--node-wwn",
                     "200000e08b000002"],
                    ["hostsim", "ctl", "lun", "add", "6D0C4E20000000000000000000000012", "--size", "64M", "--via",
                     "fc:c2", "--paths", "c2t0d1", "--label", "vtoc"],
                    ["devfsadm"], ["newfs", "/dev/rdsk/c2t0d1s0"], ["mkdir", "-p", share],
                    ["mount", "-F", "ufs", device, share]):
            subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
        try:
            with open(os.path.join(share, "data.txt"), "w") as f:
                f.write("the user's\n")
            eight_days_ago = time.time() - 8 * 86400
            os.utime(share, (eight_days_ago, eight_days_ago))
            agent.start(env={"KDR_TEST_PROVIDERS": "TestApp"})
            deadline = time.monotonic() + 10
            while "is a mounted file system, not cleaning it up" not in Agent.log() and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertTrue(mounted(share))
            self.assertIn("data.txt", os.listdir(share))
            self.assertIn("%s is a mounted file system, not cleaning it up" % share, Agent.log())
        finally:
            agent.stop()
            subprocess.run(["umount", share], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


if __name__ == "__main__":
    sys.exit(daemon_e2e.main(__name__))
