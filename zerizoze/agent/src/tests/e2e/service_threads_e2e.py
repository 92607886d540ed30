#!/usr/bin/env python3
"""Jobs whose provider services cannot start their threads, against the real daemon on the
simulated host: each job replies with its failure and ends, and the agent serves the next
job once threads can start again.

  service_threads_e2e.py --binary path/to/zerizoze [unittest options]   (inside in-simhost.sh)
"""

import os
import socket
import ssl
import sys
import time
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import daemon_e2e  # noqa: E402
import hostile_requests_e2e  # noqa: E402
import maintenance_e2e  # noqa: E402
from daemon_e2e import Agent, appliance_client  # noqa: E402
from maintenance_e2e import write  # noqa: E402

# The jobs whose controllers start provider services on this host.
WITH_SERVICES = ("discover", "backup", "restore", "storagemgmt-script", "preflight")
REQUESTS = {name: (request, after) for name, request, after, _ in hostile_requests_e2e.JOBS}


def dialogue(agent, request, after, bound=30):
    """Every reply to a request until the agent closes (element, errorcode, value), and
    whether it closed within `bound` seconds; heartbeats are not replies."""
    d = maintenance_e2e.Dialogue(agent, request)
    for body in after:
        d.send(body)
    replies = []
    deadline = time.monotonic() + bound
    try:
        while time.monotonic() < deadline:
            d.sock.settimeout(max(0.1, deadline - time.monotonic()))
            try:
                comp, _, body = d.link.recv()
            except socket.timeout:
                return replies, False
            except (appliance_client.ConnectionClosed, ConnectionResetError, ssl.SSLEOFError):
                return replies, True
            if comp == appliance_client.HEARTBEAT_COMP_ID:
                continue
            x = ET.fromstring(body.decode())
            replies.append((x.tag, x.get("errorcode"), x.get("value")))
        return replies, False
    finally:
        d.close()


class ServiceThreadTest(unittest.TestCase):
    maxDiff = None

    def agent(self, refused):
        os.environ["KDR_TEST_TIMESCALE"] = "0.02"
        env = {"KDR_TEST_PROVIDERS": "TestApp"}
        if refused:
            env["KDR_TEST_NO_SERVICE_THREAD"] = refused
        agent = Agent(["ChallengeClient = false", "HeartbeatInterval = 3"]).start(env=env)
        for name in ("appid.db1", "ok.sh"):
            write("/kdr/scripts/" + name, "#!/bin/sh\nexit 0\n", 0o755)
        os.makedirs("/srv/data", exist_ok=True)
        return agent

    def run_jobs(self, agent, tag, names=WITH_SERVICES):
        got = {}
        for name in names:
            request, after = REQUESTS[name]
            got[name] = dialogue(agent, hostile_requests_e2e.fill(request, "%s%s" % (tag, name.replace("-", ""))),
                                 after)
        return got

    def test_a_job_without_its_service_fails_and_ends(self):
        agent = self.agent("*")
        try:
            got = self.run_jobs(agent, "N")
            # The job's own failure reply where it has one, else the agent's error; then the end.
            want = {
                "discover": ([("discover", "5042", "failed")], True),
                "backup": ([("agentError", "5042", None)], True),
                "restore": ([("agentError", "5042", None)], True),
                "storagemgmt-script": ([("agentError", "5042", None)], True),
                "preflight": ([("preflight", "5042", "failed")], True),
            }
            self.assertEqual(want, got)
            log = Agent.log()
            for kind in ("DISCOVERY", "BACKUP", "RESTORE", "STORAGEMGMT", "PREFLIGHT"):
                self.assertIn("The %s service of provider" % kind, log)
            self.assertIsNone(agent.proc.poll(), "the agent ended")
        finally:
            self.assertEqual(0, agent.stop())

    def test_one_refused_kind_leaves_the_others(self):
        # Only the backup services refuse: the discovery of the same agent still works.
        agent = self.agent("BACKUP")
        try:
            got = self.run_jobs(agent, "B", ("backup", "discover"))
            self.assertEqual(([("agentError", "5042", None)], True), got["backup"])
            self.assertTrue(got["discover"][1])
            self.assertNotIn("failed", [v for _, _, v in got["discover"][0]], got["discover"])
        finally:
            self.assertEqual(0, agent.stop())

    def test_a_catalogue_scan_without_its_thread_is_refused(self):
        # The agent stays up, keeps no scan of that name and serves the next request.
        agent = self.agent("CATALOGSCAN")
        try:
            request = '<catalog-file-scan op="start" jobname="S1" disk="c0t0d0s0"/>'
            got = dialogue(agent, request, [])
            self.assertEqual(([("catalog-file-scan", "5650", None)], True), got)
            self.assertIn("The scan for S1 could not be started", Agent.log())
            self.assertIsNone(agent.proc.poll(), "the agent ended")
            self.assertEqual(([("catalog-file-scan", "5650", None)], True), dialogue(agent, request, []))
            self.assertTrue(self.run_jobs(agent, "C", ("discover",))["discover"][1])
        finally:
            self.assertEqual(0, agent.stop())

    def test_start_up_threads_that_cannot_start_leave_the_agent_up(self):
        # The re-mount after a restart and the start of what earlier jobs stopped.
        agent = self.agent("REBOOTREMOUNT")
        try:
            self.assertTrue(agent.wait_for_log("RebootRemount: the re-mount could not be started"))
            self.assertTrue(agent.wait_for_log("What jobs of an earlier agent process stopped could not be started"))
            self.assertIsNone(agent.proc.poll(), "the agent ended")
            self.assertTrue(self.run_jobs(agent, "R", ("discover",))["discover"][1])
        finally:
            self.assertEqual(0, agent.stop())


if __name__ == "__main__":
    sys.exit(daemon_e2e.main(__name__))
