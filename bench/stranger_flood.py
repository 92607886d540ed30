#!/usr/bin/env python3
"""Strangers against the daemon at full size, while the appliance works: upload requests
whose bodies drip (as many as the bound at two open-file limits, from 16 addresses,
before and after a restart), and full TLS handshakes and bare connects from a /16 at
4,000, 8,000 and the most a second this host produces, each for --seconds (after 12 s of
the strangers alone). Prints, for each, the strangers' rate, the appliance's first login, its logins and its 64 MiB upload,
the agent's peak descriptors and threads and the log's growth a minute. Loopback only
(all of 127/8 is this host's: the strangers come from 127.1/16 and 127.2/16, the
appliance from 127.0.0.1); the agent runs in a private mount namespace.

  scripts/in-namespace.sh python3 bench/stranger_flood.py [--binary AGENT] [--tools DIR]
      [--seconds 20] [--cases drips,handshake,bare] [--rates 4000,8000,max]

--binary: the agent of a build without the sanitizers (build/rel's, else build/demo's);
--tools: the folder of the build's tlsflood and connectflood (build/test's).
"""

import argparse
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "zerizoze", "agent", "src", "tests", "e2e"))

import daemon_e2e as e2e  # noqa: E402
import prechallenge_e2e as pc  # noqa: E402
from daemon_load import find_agent, usage  # noqa: E402


class Peak:
    """The agent's most descriptors and threads while it runs."""

    def __init__(self, pid):
        self.pid, self.fds, self.threads, self.stopping = pid, 0, 0, threading.Event()
        self.t = threading.Thread(target=self.run)
        self.t.start()

    def run(self):
        while not self.stopping.wait(0.1):
            try:
                u = usage(self.pid)
            except (OSError, ValueError, KeyError):
                continue
            self.fds, self.threads = max(self.fds, u["fds"]), max(self.threads, u["threads"])

    def stop(self):
        self.stopping.set()
        self.t.join()
        return self


class Bench(pc.StrangersCase):
    """Not a test: each case prints what it measured."""

    SECONDS = 20
    RATES = ["4000", "8000", "max"]
    SCALE = 1  # the agent's own deadlines, unscaled

    def drips(self, nofile, keep):
        agent = self.agent(nofile)
        lines = []
        for restarted in (False, True):
            if restarted:
                self.assertEqual(0, agent.stop())
                agent.start(nofile=nofile, env={"KDR_TEST_TIMESCALE": str(self.SCALE)})
            log0, peak = len(agent.log()), Peak(agent.proc.pid)
            flood = pc.tls_flood(agent.port, "--mode", "drip", "--keep", keep, "--every", 14000, "--processes", 8,
                                 "--sources", ",".join(pc.DRIPPERS))
            try:
                time.sleep(self.SECONDS)  # the house full, and the first of them gone at their deadline
                logins = [pc.login(agent) for _ in range(5)]
            finally:
                f = pc.figures_of(flood)
                peak.stop()
            grew = len(agent.log()) - log0
            lines.append("  %s: logins %s; %d drips opened (%d again after a close), %d refused; peak %d "
                         "descriptors, %d threads; log %.0f bytes a minute" % (
                             "after a restart, its address kept" if restarted else "the appliance a new address",
                             " ".join(str(x) for x in logins), f["made"], f["reopened"], f["failed"], peak.fds,
                             peak.threads, grew * 60 / f["seconds"]))
        print("%d upload drips from 16 addresses, open-file limit %d:" % (keep, nofile))
        print("\n".join(lines))
        sys.stdout.flush()
        agent.stop()

    def test_drips(self):
        if "drips" not in CASES:
            self.skipTest("not asked")
        self.drips(1024, 96)
        self.drips(20000, 1875)

    def flood(self, kind, rate):
        agent = self.agent(20000)
        log0, peak = len(agent.log()), Peak(agent.proc.pid)
        asked = 1000000 if rate == "max" else int(rate)
        if kind == "handshake":
            proc = pc.tls_flood(agent.port, "--mode", "handshake", "--rate", asked, "--processes", 16,
                                "--prefix", "127.2")
        else:
            sources = ",".join("127.2.%d.%d" % (i // 200, 1 + i % 200) for i in range(4000))
            proc = pc.subprocess.Popen([os.environ["KDR_CONNECT_FLOOD"], "--port", str(agent.port), "--rate",
                                        str(asked), "--keep", "3000", "--sources", sources],
                                       stdout=pc.subprocess.PIPE, text=True)
        t0 = time.monotonic()
        try:
            # The strangers alone first: what they add to the log.
            time.sleep(2)
            alone0 = len(agent.log())
            time.sleep(10)
            alone = (len(agent.log()) - alone0) * 6
            first = pc.login(agent)
            ok, asked_logins, upload = self.appliance_works(agent, logins=100, upload_mib=64)
            while time.monotonic() - t0 < self.SECONDS + 12:
                time.sleep(0.2)
        finally:
            f = pc.figures_of(proc)
            peak.stop()
        grew = len(agent.log()) - log0
        strangers = self.stranger_lines(agent.log())
        print("%s at %s/s asked from 127.2/16: %d made in %.1f s (%d/s), %d failed; appliance first login %s, "
              "%d of %d logins OK, 64 MiB upload %s; peak %d descriptors, %d threads; log %.0f bytes a minute "
              "(%d with the strangers alone), %d lines naming a stranger" % (
                  "full TLS handshakes" if kind == "handshake" else "bare connects", rate, f["made"], f["seconds"],
                  f["made"] / f["seconds"], f["failed"], first, ok, asked_logins,
                  "OK" if upload and b'value="OK"' in upload else upload, peak.fds, peak.threads,
                  grew * 60 / f["seconds"], alone, len(strangers)))
        sys.stdout.flush()
        agent.stop()

    stranger_lines = pc.StrangerRateTest.stranger_lines

    def test_floods(self):
        for kind in ("handshake", "bare"):
            if kind in CASES:
                for rate in self.RATES:
                    self.flood(kind, rate)


CASES = ["drips", "handshake", "bare"]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", help="the agent (default: build/rel's, else build/demo's)")
    ap.add_argument("--tools", default=os.path.join(REPO, "build/test/zerizoze/agent/src"))
    ap.add_argument("--seconds", type=int, default=20, help="each flood's length")
    ap.add_argument("--cases", default="drips,handshake,bare")
    ap.add_argument("--rates", default="4000,8000,max")
    args = ap.parse_args()
    global CASES
    CASES = args.cases.split(",")
    Bench.SECONDS, Bench.RATES = args.seconds, args.rates.split(",")
    if os.geteuid() != 0 or not os.path.ismount("/kdr"):
        print("stranger_flood.py: run as root through scripts/in-namespace.sh", file=sys.stderr)
        return 2
    os.environ.setdefault("KDR_TLS_FLOOD", os.path.join(args.tools, "tlsflood"))
    os.environ.setdefault("KDR_CONNECT_FLOOD", os.path.join(args.tools, "connectflood"))
    binary = args.binary or find_agent()
    if not binary:
        return 2
    sys.argv = [sys.argv[0], "--binary", binary]
    return e2e.main(__name__)


if __name__ == "__main__":
    sys.exit(main())
