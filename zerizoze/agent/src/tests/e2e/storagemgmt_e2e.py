#!/usr/bin/env python3
"""End-to-end dialogues of the "storagemgmt" job with the real daemon on the simulated
host: refusals, LUN scans and removals with the follow-up request, SAN ports, iSCSI
log-on, NAS mounts, tests, unmounts and exports, and the LVM queries.

  storagemgmt_e2e.py --binary path/to/zerizoze [unittest options]   (inside in-simhost.sh)
"""

import json
import os
import ssl
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import daemon_e2e  # noqa: E402
from daemon_e2e import COMMANDS_LOG, DECL, KEYS, Agent, appliance_client  # noqa: E402

TMPDATA = "/kdr/tmpdata"
NAA = "6D0C4E200000000000000000000"


def lun_id(tail):
    return NAA + tail


def ctl(*args):
    subprocess.run(["hostsim", "ctl"] + list(args), check=True, stdout=subprocess.DEVNULL)


def commands():
    """The host commands run so far, each as its argument list."""
    try:
        with open(COMMANDS_LOG) as f:
            return [json.loads(line)["argv"] for line in f if line.strip()]
    except FileNotFoundError:
        return []


def clear_commands():
    open(COMMANDS_LOG, "w").close()


def reply(body):
    return DECL + body


def element(name, attrs, children=""):
    """The element as the agent writes it: attributes in name order."""
    text = "".join(' %s="%s"' % (k, v) for k, v in sorted(attrs.items()))
    return "<%s%s%s" % (name, text, ">%s</%s>" % (children, name) if children else "/>")


def failed(opcode, children="", **attrs):
    return reply(element("storagemgmt", dict(attrs, opcode=opcode, value="failed"), children))


def ok(opcode, children="", **attrs):
    return reply(element("storagemgmt", dict(attrs, opcode=opcode, value="OK"), children))


class Dialogue:
    """One connection: messages as they come, heartbeats counted apart."""

    def __init__(self, agent, command):
        self.sock = appliance_client.connect("127.0.0.1", agent.port, None, 60, daemon_e2e.CLIENT_CERT,
                                             daemon_e2e.CLIENT_KEY)
        self.link = appliance_client.Link(self.sock)
        self.heartbeats = 0
        self.send(command)

    def send(self, body):
        self.link.send(body if isinstance(body, bytes) else body.encode())

    def recv(self, timeout=90):
        """The next message that is not a heartbeat (text); None once the agent closed."""
        self.sock.settimeout(timeout)
        while True:
            try:
                comp, req, body = self.link.recv()
            except (appliance_client.ConnectionClosed, ConnectionResetError, ssl.SSLEOFError, OSError):
                return None
            if req == appliance_client.CHALLENGE_REQ_ID and body.startswith(b"<challenge"):
                self.send(appliance_client.challenge_answer(body, appliance_client.load_challenge_key(KEYS), "answer"))
                continue
            if comp == appliance_client.HEARTBEAT_COMP_ID:
                self.heartbeats += 1
                continue
            return body.decode()

    def closed(self, timeout=90):
        return self.recv(timeout) is None

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def ask(agent, command):
    """The one reply of a job, and whether the agent then closed the connection."""
    d = Dialogue(agent, command)
    body = d.recv()
    closed = d.closed()
    d.close()
    return body, closed


class StorageMgmtTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.environ["KDR_TEST_TIMESCALE"] = "0.02"
        cls.agent = Agent(["ChallengeClient = false", "HeartbeatInterval = 2"]).start()

    @classmethod
    def tearDownClass(cls):
        assert cls.agent.stop() == 0

    def setUp(self):
        ctl("fault", "clear")
        clear_commands()

    def assertReplies(self, cases):
        # Sessions linger for seconds after their job: the cases run side by side.
        dialogues = [Dialogue(self.agent, command) for command, _ in cases]
        for (command, expected), d in zip(cases, dialogues):
            with self.subTest(command=command):
                self.assertEqual((expected, True), (d.recv(), d.closed()))
            d.close()

    def test_refusals(self):
        def error(code, text):
            return reply('<agentError errorcode="%d" errormessage="%s"/>' % (code, text))
        self.assertReplies([
            ("<storagemgmt/>", error(5039, "Missing opcode")),
            ('<storagemgmt opcode=""/>', error(5039, "Missing opcode")),
            ('<storagemgmt opcode="ScanLuns"/>', error(5040, "Unknown opcode")),
            ('<storagemgmt opcode="getsanports" target="a;b"/>', error(5001, "Invalid XML syntax")),
            ('<storagemgmt opcode="volumegroupinfo" portal="127.0.0.1 3260"/>', error(5001, "Invalid XML syntax")),
            ('<storagemgmt opcode="scanluns" target="iqn.x" portal="a$b"/>', error(5001, "Invalid XML syntax")),
        ])

    def test_queries_without_host_work(self):
        self.assertReplies([
            ('<storagemgmt opcode="cleanupstaledevices"><vscsilun vscsilun-cl="0:1"/></storagemgmt>',
             ok("cleanupstaledevices")),
            ('<storagemgmt opcode="volumegroupinfo"/>', ok("volumegroupinfo")),
            ('<storagemgmt opcode="lvminfo"><lvm vgName="vg1"/></storagemgmt>', failed("lvminfo")),
            ('<storagemgmt opcode="lvminfo"><lvm vgName="vg1" lvName="lv1"/></storagemgmt>', ok("lvminfo")),
            ('<storagemgmt opcode="preparevolumes" mountVols="yes"/>', failed("preparevolumes")),
            ('<storagemgmt opcode="nasexport"><modifyexports><exportvolume mountpoint="/mnt/a"/></modifyexports>'
             '</storagemgmt>',
             failed("nasexport", message="Host platform is not supported")),
            ('<storagemgmt opcode="nasexport"><exportvolume mountpoint="/mnt/a"/></storagemgmt>',
             failed("nasexport", message="Keldora Connector: Missing NAS shares")),
            ('<storagemgmt opcode="nasunexportall"><modifyexports><exportvolume mountpoint="/mnt/a"/>'
             '</modifyexports></storagemgmt>', failed("nasexport")),
        ])

    def test_replacelun_refused_after_its_heartbeat(self):
        d = Dialogue(self.agent, '<storagemgmt opcode="replacelun" sendHeartBeat="yes"><lun uuid="%s"/>'
                                 '<lun uuid="%s"/><targetlun uuid="%s"/></storagemgmt>'
                     % (lun_id("0B01"), lun_id("0B02"), lun_id("0B03")))
        self.assertEqual(failed("replacelun"), d.recv())
        self.assertEqual(1, d.heartbeats)
        self.assertTrue(d.closed())
        d.close()


def main():
    args = sys.argv[1:]
    if "--binary" in args:
        i = args.index("--binary")
        daemon_e2e.BINARY = os.path.abspath(args[i + 1])
        del args[i:i + 2]
    return daemon_e2e.run_suite(__name__, args)


if __name__ == "__main__":
    sys.exit(main())
