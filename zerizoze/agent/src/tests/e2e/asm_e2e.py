#!/usr/bin/env python3
"""End-to-end dialogues of the real daemon with ASM on the simulated host and the stand-in
Oracle: the hello reply while +ASM1 runs, and a storagemgmt LUN removal that takes the
staging disk group on the LUN down through the ASM manager.

  asm_e2e.py --binary path/to/zerizoze [unittest options]   (inside in-simhost.sh --oracle)
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import daemon_e2e  # noqa: E402
from daemon_e2e import HELLO_REPLY, Agent  # noqa: E402
from storagemgmt_e2e import Dialogue, ctl, lun_id, ok  # noqa: E402

GRID = "/u01/app/19.0.0/grid"
SCRIPTS = "/kdr/kdr_scripts"
ASM_NODES = "/dev/keldora/asm"


def oraclesim(*args):
    return subprocess.run(["oraclesim", "ctl"] + list(args), check=True, stdout=subprocess.PIPE, text=True).stdout


def model():
    return json.loads(oraclesim("show"))


def end_asm_monitor():
    """Ends the model's ASM monitor, as a crash would, and waits until it is gone."""
    pid = model()["asm"].get("pid", 0)
    if not pid:
        return
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        return  # gone already
    for _ in range(500):
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    break
        except (FileNotFoundError, ProcessLookupError):
            break  # reaped, also between the open and the read
        time.sleep(0.01)


def asm_monitors():
    """The asm_pmon_ processes that run here."""
    return [p for p in subprocess.run(["ps", "-e", "-o", "args"], capture_output=True, text=True).stdout.split()
            if p.startswith("asm_pmon_")]


def journal():
    """The Oracle tools run so far, each as one line of its arguments."""
    return [" ".join(json.loads(line)["argv"]) for line in oraclesim("show", "journal").splitlines() if line.strip()]


def install_scripts():
    """The agent's helper scripts, as the package installs them (the sandbox wiped /kdr; the
    simulated host keeps that layout in KDR_ORACLE_SCRIPTS)."""
    source = os.environ["KDR_ORACLE_SCRIPTS"]
    for root, _, files in os.walk(source):
        target = os.path.join(SCRIPTS, os.path.relpath(root, source))
        os.makedirs(target, mode=0o755, exist_ok=True)
        for name in files:
            shutil.copy(os.path.join(root, name), os.path.join(target, name))


class AsmTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.environ["KDR_TEST_TIMESCALE"] = "0.02"
        oraclesim("home", "add", GRID, "--owner", "grid", "--version", "19.3.0.0.0", "--grid")
        with open("/etc/oratab", "a") as f:
            f.write("+ASM1:%s:N\n" % GRID)
        cls.agent = Agent(["ChallengeClient = false", "HeartbeatInterval = 2"])
        install_scripts()
        cls.agent.start()

    @classmethod
    def tearDownClass(cls):
        assert cls.agent.stop() == 0

    def hello(self):
        rc, msgs, _ = self.agent.send("<hello-connector/>", keys=False, challenge="ignore")
        self.assertEqual(0, rc)
        return [m["body"] for m in msgs]

    def test_1_hello_lists_asm_staging_disks_while_asm_runs(self):
        self.assertEqual([HELLO_REPLY], self.hello(), "no ASM yet")
        oraclesim("asm", "add", "--home", GRID, "--diskstring", "/dev/rdsk/*")
        with_asm = HELLO_REPLY.replace("<multiple-staging-luns/>", "<multiple-staging-luns/><asm-staging-disks/>"
                                       "<multiple-staging-luns/>")
        self.assertEqual([with_asm], self.hello())

    def scanned_lun_with_asm_node(self, tail, path):
        """A LUN the agent has scanned, and the ASM node a backup made for it."""
        ctl("lun", "add", lun_id(tail), "--size", "64M", "--via", "fc:c8", "--paths", path, "--label", "efi")
        d = Dialogue(self.agent, '<storagemgmt opcode="scanluns"><lun uuid="%s"/></storagemgmt>' % lun_id(tail))
        self.assertEqual(ok("scanluns"), d.recv())
        d.close()
        os.makedirs(ASM_NODES, mode=0o755, exist_ok=True)
        node = "%s/%ss0-%s" % (ASM_NODES, path, lun_id(tail))
        if not os.path.exists(node):
            os.mknod(node, 0o660 | 0o020000, os.stat("/dev/rdsk/%ss0" % path).st_rdev)
            os.chown(node, 54322, 54321)
        return tail, node

    def removed_for_good(self, tail):
        """Removes the LUN for good (the appliance unmaps it afterwards); what ran meanwhile."""
        d = Dialogue(self.agent, '<storagemgmt opcode="removeluns" premanentUnmap="true"><lun uuid="%s"/>'
                                 '</storagemgmt>' % lun_id(tail))
        self.assertEqual(ok("removeluns"), d.recv())
        d.close()
        return journal()

    def test_2_lun_removal_takes_the_staging_disk_group_down(self):
        if not model().get("asm"):
            oraclesim("asm", "add", "--home", GRID, "--diskstring", "/dev/rdsk/*")
        # The staging disk group a backup left on the LUN's ASM node.
        tail, node = self.scanned_lun_with_asm_node("0E01", "c8t1d0")
        oraclesim("dg", "add", "KDRSTG1", "--disk", node + "=KDRSTG1_0000")
        oraclesim("crs", "add", "ora.orcl.db", "--attr", "START_DEPENDENCIES=hard(ora.KDRSTG1.dg,ora.DATA.dg)")
        oraclesim("crs", "add", "ora.KDRSTG1.dg")
        oraclesim("journal", "reset")

        ran = self.removed_for_good(tail)
        steps = ["crsctl modify resource ora.orcl.db -attr START_DEPENDENCIES='hard(ora.DATA.dg) ' -f -unsupported",
                 "asmDismountDiskgroup.sql KDRSTG1",
                 "srvctl status diskgroup -g KDRSTG1",
                 "srvctl remove diskgroup -g KDRSTG1 -f",
                 "asmDropDiskgroupForce.sql KDRSTG1"]
        at = 0
        for step in steps:
            while at < len(ran) and step not in ran[at]:
                at += 1
            self.assertLess(at, len(ran), "%s missing or out of order in:\n%s" % (step, "\n".join(ran)))
        state = model()
        self.assertNotIn("KDRSTG1", state.get("dgs", {}))
        self.assertNotIn("ora.KDRSTG1.dg", state["crsres"])
        self.assertEqual("hard(ora.DATA.dg)", state["crsres"]["ora.orcl.db"]["START_DEPENDENCIES"])
        self.assertFalse(os.path.exists(node))

    def test_3_on_a_flex_asm_node_lun_removal_dismounts_its_group_and_leaves_the_rest(self):
        # No ASM instance here; the cluster's runs on node2, with production's DATA
        # mounted beside the staging group on this node's LUN.
        end_asm_monitor()
        oraclesim("asm", "add", "--home", GRID, "--diskstring", "/dev/rdsk/*", "--profile", ASM_NODES + "/*",
                  "--node", "node2")
        self.addCleanup(oraclesim, "asm", "add", "--home", GRID, "--diskstring", "/dev/rdsk/*")
        self.assertEqual([], asm_monitors())
        tail, node = self.scanned_lun_with_asm_node("0E02", "c8t2d0")
        os.makedirs("/srv/prod", exist_ok=True)
        with open("/srv/prod/data1", "w") as f:
            f.write("disk\n")
        oraclesim("dg", "add", "DATA", "--disk", "/srv/prod/data1=DATA_0000")
        oraclesim("dg", "add", "KDRSTG2", "--disk", node + "=KDRSTG2_0000")
        oraclesim("crs", "add", "ora.KDRSTG2.dg")
        oraclesim("journal", "reset")

        ran = self.removed_for_good(tail)
        # The group's disks from their headers, then the clusterware dismounts it.
        at = 0
        for step in ("lsdsk -I --suppressheader -G KDRSTG2 %s/*" % ASM_NODES, "srvctl stop diskgroup -g KDRSTG2"):
            while at < len(ran) and step not in ran[at]:
                at += 1
            self.assertLess(at, len(ran), "%s missing or out of order in:\n%s" % (step, "\n".join(ran)))
        state = model()
        self.assertNotEqual("MOUNTED", state["dgs"].get("KDRSTG2", {}).get("state"), "\n".join(ran))
        self.assertEqual("MOUNTED", state["dgs"]["DATA"]["state"])
        self.assertEqual("node2", state["asm"].get("node"), "the cluster's ASM runs on as it did")
        self.assertFalse([r for r in ran if r.startswith("srvctl stop asm") or ("stop" in r and "DATA" in r)], ran)
        self.assertFalse(os.path.exists(node))


class NoOratabTest(unittest.TestCase):
    """A 19c grid host whose oratab has no "+ASM" line (the clusterware's agent removed the
    lines it had added): ASM is found from its running monitor."""

    @classmethod
    def setUpClass(cls):
        os.environ["KDR_TEST_TIMESCALE"] = "0.02"
        oraclesim("home", "add", GRID, "--owner", "grid", "--version", "19.3.0.0.0", "--grid")
        with open("/etc/oratab", "w") as f:
            f.write("# This file is used by ORACLE utilities.\n"
                    "# +ASM1:%s:N\t\t# line added by Agent\n" % GRID)
        oraclesim("asm", "add", "--home", GRID, "--diskstring", "/dev/rdsk/*")
        cls.agent = Agent(["ChallengeClient = false", "HeartbeatInterval = 2"])
        install_scripts()
        # The grid user an earlier run of the agent recorded.
        os.makedirs("/kdr/touch", exist_ok=True)
        with open("/kdr/touch/grid.keeper", "w") as f:
            f.write("grid\n")
        cls.agent.start()

    @classmethod
    def tearDownClass(cls):
        assert cls.agent.stop() == 0

    hello = AsmTest.hello

    def test_1_asm_initialises_and_the_hello_offers_asm_staging(self):
        # The start-up's ASM initialiser runs to its end.
        self.assertTrue(self.agent.wait_for_log("no need to perform CRS dependency cleanup", 60), Agent.log())
        self.assertNotIn("Skipping ASM initialize as ASM is not configured on this host", Agent.log())
        with_asm = HELLO_REPLY.replace("<multiple-staging-luns/>", "<multiple-staging-luns/><asm-staging-disks/>"
                                       "<multiple-staging-luns/>")
        self.assertEqual([with_asm], self.hello())

    def test_2_a_local_users_monitor_is_no_asm(self):
        # A user's own copy of the software, in a home the user owns, under a monitor's
        # name; and the grid home's setuid oracle run by that user under the name.
        home = "/home/rogue/grid"
        os.makedirs(home + "/bin", exist_ok=True)
        shutil.copy(GRID + "/bin/oracle", home + "/bin/oracle")
        subprocess.run(["chown", "-R", "nobody", "/home/rogue"], check=True)
        os.kill(model()["asm"]["pid"], 9)
        try:
            for how in (("--user", "nobody", "--cwd", home, "--env", "ORACLE_HOME=" + home),
                        ("--user", "grid", "--ruser", "nobody", "--cwd", "/", "--env", "ORACLE_HOME=" + GRID)):
                with self.subTest(how=how):
                    pid = oraclesim("proc", "start", *how, "asm_pmon_+ASM1").strip()
                    try:
                        self.assertEqual([HELLO_REPLY], self.hello())
                    finally:
                        oraclesim("proc", "stop", pid)
        finally:
            oraclesim("asm", "add", "--home", GRID, "--diskstring", "/dev/rdsk/*")


if __name__ == "__main__":
    sys.exit(daemon_e2e.main(__name__))
