#!/usr/bin/env python3
"""The boot-time ASM initialiser of the real daemon on the simulated host with the
stand-in Oracle: skipped on a host without ASM, the LUN-tracking journal seeded on a
first start, and ASM disks on two appliance LUNs brought back once ASM comes up late.

  asm_boot_e2e.py --binary path/to/zerizoze [unittest options]   (inside in-simhost.sh --oracle)
"""

import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import daemon_e2e  # noqa: E402
from asm_e2e import GRID, end_asm_monitor, install_scripts, journal, model, oraclesim  # noqa: E402
from daemon_e2e import HELLO_REPLY, Agent  # noqa: E402
from storagemgmt_e2e import TMPDATA, commands, ctl, lun_id  # noqa: E402

SCALE = 0.02
MARKER = os.path.join(TMPDATA, "lunid.list.updated")
TRACK = "/kdr/touch/.crs_dependency_track"
SKIP = "doinitialize: Skipping ASM initialize as ASM is not configured on this host"


class AsmBootTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.environ["KDR_TEST_TIMESCALE"] = str(SCALE)
        oraclesim("home", "add", GRID, "--owner", "grid", "--version", "19.3.0.0.0", "--grid")
        ctl("lun", "add", lun_id("0B01"), "--size", "64M", "--via", "fc:c8", "--paths", "c8t1d0", "--label", "efi")
        ctl("lun", "add", lun_id("0B02"), "--size", "64M", "--via", "fc:c8", "--paths", "c8t2d0", "--label", "efi")
        # The disks the host found at boot.
        subprocess.run(["devfsadm"], check=True, stdout=subprocess.DEVNULL)

    def start(self, prepare=lambda: None, conf=()):
        self.agent = Agent(["ChallengeClient = false", "HeartbeatInterval = 2"] + list(conf))
        install_scripts()
        os.makedirs(TMPDATA, exist_ok=True)
        prepare()
        os.makedirs(os.path.dirname(daemon_e2e.COMMANDS_LOG), exist_ok=True)
        open(daemon_e2e.COMMANDS_LOG, "w").close()
        self.agent.start()

    def tearDown(self):
        if getattr(self, "agent", None):
            self.assertEqual(0, self.agent.stop())
            self.agent = None

    def hello(self):
        rc, msgs, _ = self.agent.send("<hello-connector/>", keys=False, challenge="ignore")
        self.assertEqual(0, rc)
        return [m["body"] for m in msgs]

    def test_1_marker_present_and_no_asm_lists_no_disk(self):
        self.start(lambda: open(MARKER, "w").close())
        self.assertTrue(self.agent.wait_for_log(SKIP), self.agent.log())
        self.assertNotIn("Keldora disk list", self.agent.log())
        self.assertFalse([c for c in commands() if c and c[0] == "format"], commands())

    def test_2_first_start_seeds_the_journal(self):
        self.start()
        self.assertTrue(self.agent.wait_for_log(SKIP), self.agent.log())
        self.assertIn("doinitialize: Found 2 devices in Keldora disk list", self.agent.log())
        with open(os.path.join(TMPDATA, "lunid.list")) as f:
            journal_text = f.read()
        for tail in ("0B01", "0B02"):
            self.assertIn("ADD " + lun_id(tail), journal_text)
        self.assertTrue(os.path.exists(MARKER))

    def test_3_asm_disks_come_back_when_asm_starts_late(self):
        with open("/etc/oratab", "a") as f:
            f.write("+ASM1:%s:N\n" % GRID)
        for dg, path in (("DG1", "c8t1d0"), ("DG2", "c8t2d0")):
            oraclesim("dg", "add", dg, "--disk", "/dev/rdsk/%ss0=%s_0000" % (path, dg), "--state", "dismounted")
        # DG3, on a local disk, was stopped by an in-band restore of an agent killed before
        # the host's reboot.
        os.makedirs("/u01/asmdisks", exist_ok=True)
        with open("/u01/asmdisks/dg3_0000", "wb") as f:
            f.truncate(1 << 20)
        oraclesim("dg", "add", "DG3", "--disk", "/u01/asmdisks/dg3_0000=DG3_0000", "--state", "dismounted")
        oraclesim("crs", "add", "ora.orcl.db", "--attr", "START_DEPENDENCIES=hard(ora.DATA.dg)")
        oraclesim("crs", "add", "ora.sales.db", "--attr", "STOP_DEPENDENCIES=hard(ora.DATA.dg)")
        # A database whose name holds "_" (and starts like another one's) gets its own line back.
        oraclesim("crs", "add", "ora.orcl_b.db", "--attr", "START_DEPENDENCIES=hard(ora.DATA.dg)")
        oraclesim("journal", "reset")

        def prepare():
            os.makedirs("/kdr/touch", exist_ok=True)
            with open("/kdr/touch/grid.keeper", "w") as f:
                f.write("grid\n")
            with open(TRACK, "w") as f:
                f.write("orcl_START_DEPENDENCY=START_DEPENDENCIES=hard(ora.DG1.dg,ora.DATA.dg)\n\n"
                        "malformed line\n"
                        "sales_STOP_DEPENDENCY=STOP_DEPENDENCIES=hard(ora.DG2.dg)\n"
                        "orcl_b_START_DEPENDENCY=START_DEPENDENCIES=hard(ora.DG2.dg,ora.DATA.dg)\n")
            os.makedirs(os.path.join(TMPDATA, "mountruns"), mode=0o700, exist_ok=True)
            with open(os.path.join(TMPDATA, "mountruns", ".1-5.stopped"), "w") as f:
                f.write("1\n1-5\ndiskgroup\tDG3\n")

        self.start(prepare)
        # The initialiser waits for ASM in the background: the agent serves meanwhile.
        self.assertTrue(self.agent.wait_for_log("Sleep 15 seconds when waiting for ASM to come online"),
                        self.agent.log())
        self.assertEqual([HELLO_REPLY], self.hello())
        time.sleep(60 * SCALE)
        oraclesim("asm", "add", "--home", GRID, "--diskstring", "/dev/rdsk/*")
        stopped = os.path.join(TMPDATA, "mountruns", ".1-5.stopped")
        # The record of the restore's disk group goes once its group is mounted, a moment later.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and (os.path.exists(stopped) or any(
                model().get("dgs", {}).get(dg, {}).get("state") != "MOUNTED" for dg in ("DG1", "DG2", "DG3"))):
            time.sleep(0.1)
        log = self.agent.log()
        # The restore's disk group starts once ASM is up, not while the agent starts.
        self.assertFalse(os.path.exists(stopped))
        for dg in ("DG1", "DG2", "DG3"):
            self.assertEqual("MOUNTED", model()["dgs"][dg]["state"], log)
        for path in ("c8t1d0", "c8t2d0"):
            self.assertIn("doinitialize: Added ASM disk /dev/rdsk/%ss0 for prepare" % path, log)
        nodes = os.listdir("/dev/keldora/asm")
        self.assertEqual(2, len([n for n in nodes if lun_id("0B0") in n]), nodes)
        ran = journal()
        self.assertTrue([r for r in ran if "dsset" in r and "--parameter" in r and "/dev/keldora/asm/*" in r], ran)
        modifies = [r for r in ran if r.startswith("crsctl modify resource")]
        self.assertEqual(3, len(modifies), ran)
        state = model()
        self.assertEqual("hard(ora.DG1.dg,ora.DATA.dg)", state["crsres"]["ora.orcl.db"]["START_DEPENDENCIES"])
        self.assertEqual("hard(ora.DG2.dg,ora.DATA.dg)", state["crsres"]["ora.orcl_b.db"]["START_DEPENDENCIES"])
        self.assertEqual("hard(ora.DG2.dg)", state["crsres"]["ora.sales.db"]["STOP_DEPENDENCIES"])
        self.assertFalse(os.path.exists(TRACK))

    def test_4_saved_dependencies_stay_while_asm_stays_down(self):
        # The host came back without its clusterware: the dependencies that a backup left
        # changed cannot be written back now, and the saved originals are all there is.
        end_asm_monitor()
        with open("/etc/oratab") as f:
            listed = "+ASM1:" in f.read()
        if not listed:
            with open("/etc/oratab", "a") as f:
                f.write("+ASM1:%s:N\n" % GRID)
        oraclesim("journal", "reset")
        saved = "orcl_START_DEPENDENCY=START_DEPENDENCIES=hard(ora.DATA.dg)\n"

        def prepare():
            os.makedirs("/kdr/touch", exist_ok=True)
            with open("/kdr/touch/grid.keeper", "w") as f:
                f.write("grid\n")
            with open(TRACK, "w") as f:
                f.write(saved)

        self.start(prepare, ["AsmInitializeTimeout = 30"])
        replayed = "cleanupCRSDependencies: CRS processing dependency track"
        kept = "cleanupCRSDependencies: ASM is not running, " + TRACK + " is kept for the next start"
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and replayed not in self.agent.log() and kept not in self.agent.log():
            time.sleep(0.1)
        log = self.agent.log()
        self.assertIn("Sleep 15 seconds when waiting for ASM to come online", log)
        self.assertIn(kept, log)
        self.assertNotIn(replayed, log)
        self.assertFalse([r for r in journal() if r.startswith("crsctl modify")], journal())
        with open(TRACK) as f:
            self.assertEqual(saved, f.read())


if __name__ == "__main__":
    sys.exit(daemon_e2e.main(__name__))
