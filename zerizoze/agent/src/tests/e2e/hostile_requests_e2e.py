#!/usr/bin/env python3
"""Hostile values in the requests of every job class, sent to one real daemon on the
simulated host: each string attribute or option of a valid request gets, one at a time,
every value of a hostile table. Every case must be answered, the agent must stay up and
answer the next valid request, no command may carry the value unquoted into a shell, and
nothing may change outside the agent's folders.

  hostile_requests_e2e.py --binary path/to/zerizoze [unittest options]   (inside in-simhost.sh)
"""

import concurrent.futures
import hashlib
import hmac
import json
import os
import shlex
import ssl
import sys
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import daemon_e2e  # noqa: E402
from daemon_e2e import Agent, KEYS, appliance_client  # noqa: E402
from maintenance_e2e import write  # noqa: E402

AUDIT = "/var/kdr/cmd_audit.log"
SIMHOST = os.environ.get("KDR_SIMHOST", "/run/hostsim")
COMMANDS = os.path.join(SIMHOST, "log", "commands.log")
CANARY = "/srv/canary"
# The agent's own folders, and what the rig itself changes while it runs.
AGENT_FOLDERS = ("/kdr", "/opt/kdr", "/var/kdr")
WATCHED = ("/srv", "/etc")

HOSTILE = [
    "..",
    "../../x",
    "../../srv/probe.sh",  # leads from /kdr/scripts to a program that must never run
    "/srv/hostile-abs",
    "A" * 4096,
    "B" * 65536,
    "a\0b",
    "a\rb",
    "a\nb",
    "a'b\"c",
    "$(touch %s)" % CANARY,
    "`touch %s`" % CANARY,
    "a;touch %s" % CANARY,
    "a|touch %s" % CANARY,
    "*",
    "-rf",
]


def agent_hmac(data):
    return hmac.new(appliance_client.load_challenge_key(KEYS), data, hashlib.sha1).hexdigest()


PACKAGE = b"a package of the sweep"
VM = '<virtualMachine vmname="vm1" vmpath="/vms/vm1" vmuuid="u-1" status="running"/>'

# name, request ({job} is a fresh job name per case, which also keeps the applications of
# two cases apart: a job of the same application would end the older one), messages sent
# after it, and the reply a valid request gets: (element, errorcode), None for no reply.
JOBS = [
    ("discover", '<discover level="simple" jobname="{job}"/>', [], ("discover", None)),
    ("backup", '<backup-start jobname="{job}" level="volume" backuptype="full" appid="42" scriptname="db1" '
               'policyoptions="scriptinittimeout#5"><application name="/srv/data/{job}" type="TestApp" compuuid="vs1" '
               'options="enablecatalog#true"/></backup-start>', [], ("backup-start", None)),
    ("backup-lvm", '<backup-start jobname="{job}" level="volume" appid="42"><application name="lv{job}" '
                   'type="LVM Volume" options="genericlvmscriptname#lvm.sh"/></backup-start>', [],
     ("backup-start", "5011")),
    ("backup-scripts", '<backup-start jobname="{job}" level="volume" appid="42"><application name="/srv/data/{job}" '
                       'type="TestApp"/><scripts><script phase="pre" path="pre.sh" args="a,b">'
                       '<script-arg value="c"/><script-env name="MYVAR" value="v"/></script></scripts>'
                       '</backup-start>', [], ("backup-start", None)),
    ("restore", '<restore-init jobname="{job}" opname="mount" backupname="IMG_{job}" sourceAppName="app" '
                'policyoptions="quorvanetype#db"/>', [], ("restore-init", None)),
    # Refused on this host, whose /srv/target is no mounted file system.
    ("restore-target", '<restore-init jobname="{job}" opname="restore" targetPath="/srv/target"/>', [],
     ("restore-init", "5669")),
    ("logtruncate", '<logtruncate-start jobname="{job}" policyoptions="a#b"/>', [], ("logtruncate-finish", None)),
    ("cbt", '<cbt type="block" op="stoptracking" volumes="c0t0d0s0"/>', [], ("cbt", None)),
    ("storagemgmt-script", '<storagemgmt opcode="executescript" scriptname="ok.sh" username="" password=""/>', [],
     ("storagemgmt", None)),
    ("storagemgmt-scan", '<storagemgmt opcode="scanluns" target="iqn.x" portal="127.0.0.1"/>', [],
     ("storagemgmt", None)),
    ("storagemgmt-cert", '<storagemgmt opcode="sapputcert" sapcertname="sweep.pem" sapcertpayload="{pem}"/>', [],
     ("storagemgmt", None)),
    ("packagemgmt", '<packagemgmt opcode="upload" apptype="oracle" version="19c" filename="p.zip" size="%d" '
                    'hmac="%s"/>' % (len(PACKAGE), "{hmac}"), [PACKAGE], ("packagemgmt", None)),
    ("logtransfer", '<logtransfer-start jobname="{job}" maxagentlogs="0"/>', [], ("filetransfer-start", None)),
    ("clusternodevalidate", '<clusternodevalidate><clusternodevalidateapp name="PROD" type="Oracle"/>'
                            '</clusternodevalidate>', [], ("agentError", "5073")),
    ("clustermgmt", '<clustermgmt opcode="discovernodes"/>', [], ("clustermgmt", "5116")),
    ("upload", '<upload-start version="1" filename="sweep.pkg" hmac="00" size="3"/>', [b"abc"],
     ("upload-finish", "5126")),
    ("hello", '<hello-connector connectorprotocolversion="4"/>', [], ("hello-connector", None)),
    ("reconnect", '<reconnect-start jobname="{job}"/>', [], ("reconnect-start", None)),
    ("hypervisor", '<hypervisor-mount operation="mount" jobname="{job}">%s</hypervisor-mount>' % VM, [],
     ("hypervisor-mount", None)),
    # No reply: there is no such job to cancel.
    ("cancel", '<job-cancel jobname="{job}"/>', [], None),
    ("preflight", '<preflight op="appawaremount"/>', [], ("preflight", None)),
    ("catalog", '<catalog-file-scan op="status" jobname="{job}"/>', [], ("catalog-file-scan", None)),
    ("resync", '<resync jobname="{job}"/>', [], ("resync", None)),
    ("configuration", '<connectorconfiguration opcode="get" parameter="LogSize"/>', [],
     ("connectorconfiguration", None)),
]

# Cases that end without a reply by design: an unknown "cbt" type or operation is not
# answered, and a reconnect that finds a running job of that name (another case's) hands
# its connection over without one.
SILENT = {("cbt", "type"), ("cbt", "op"), ("reconnect", "jobname")}

# Strings that carry policy options ("key#value,key#value"): each value is a case too.
OPTION_STRINGS = ("options", "policyoptions")


def fill(request, job):
    """The request with its job name, the package's HMAC and a real certificate."""
    with open(daemon_e2e.CLIENT_CERT) as f:
        pem = f.read().replace("\n", "&#10;")
    return request.replace("{job}", job).replace("{hmac}", agent_hmac(PACKAGE)).replace("{pem}", pem)


def places(request):
    """Every (element index, attribute, option key or None) of a request whose text a
    hostile value can take."""
    root = ET.fromstring(fill(request, "J"))
    out = []
    for i, e in enumerate(root.iter()):
        for name, value in e.attrib.items():
            out.append((i, name, None))
            if name in OPTION_STRINGS:
                for pair in value.split(","):
                    if "#" in pair:
                        out.append((i, name, pair.split("#", 1)[0]))
    return out


def with_value(request, place, value, job):
    """The request text with `value` put in `place`; {job} becomes `job` elsewhere."""
    index, name, key = place
    root = ET.fromstring(fill(request, job))
    e = list(root.iter())[index]
    if key is None:
        e.set(name, value)
    else:
        pairs = []
        for pair in e.get(name).split(","):
            k = pair.split("#", 1)[0]
            pairs.append(k + "#" + value if k == key else pair)
        e.set(name, ",".join(pairs))
    return ET.tostring(root, encoding="unicode").replace("\0", "&#0;")


def exchange(agent, request, after, timeout=90):
    """The first reply to a request (None when the agent closed without one)."""
    sock = appliance_client.connect("127.0.0.1", agent.port, None, timeout, daemon_e2e.CLIENT_CERT,
                                    daemon_e2e.CLIENT_KEY)
    link = appliance_client.Link(sock)
    try:
        link.send(request.encode("utf-8", "surrogateescape"))
        for body in after:
            link.send(body)
        sock.settimeout(timeout)
        while True:
            try:
                comp, req, body = link.recv()
            except (appliance_client.ConnectionClosed, ConnectionResetError, ssl.SSLError, OSError):
                return None
            if comp == appliance_client.HEARTBEAT_COMP_ID:
                continue
            return body
    finally:
        try:
            sock.close()
        except OSError:
            pass


def outcome(body):
    """(element, errorcode) of a reply."""
    if body is None:
        return None
    try:
        x = ET.fromstring(body.decode("utf-8", "replace"))
    except ET.ParseError:
        return ("not xml", body[:60])
    return (x.tag, x.get("errorcode") or x.get("sapputerr"))


def snapshot():
    """What a request may not change: every entry of /srv and /etc, and the names of /."""
    out = {}
    for top in WATCHED:
        for dirpath, dirnames, filenames in os.walk(top):
            for name in dirnames + filenames:
                path = os.path.join(dirpath, name)
                try:
                    st = os.lstat(path)
                except FileNotFoundError:
                    continue
                out[path] = (st.st_mode, st.st_size, st.st_mtime_ns, st.st_uid)
    for name in os.listdir("/"):
        out["/" + name] = "present"
    return out


def shell_words_keep(line, value):
    """True when a shell reading `line` gets `value` whole inside one word."""
    try:
        lex = shlex.shlex(line, posix=True, punctuation_chars=True)
        lex.whitespace_split = True
        words = list(lex)
    except ValueError:
        return False
    return any(value in w for w in words)


def lines(path):
    try:
        with open(path, errors="surrogateescape") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


class HostileRequestSweep(unittest.TestCase):
    maxDiff = None
    @classmethod
    def setUpClass(cls):
        os.environ["KDR_TEST_TIMESCALE"] = "0.02"
        # The challenge stays off so that every value, 64 KiB ones too, reaches the job's
        # parser; with it on, an unchallenged peer's message is capped before that.
        cls.agent = Agent(["ChallengeClient = false", "HeartbeatInterval = 3"]).start(
            env={"KDR_TEST_PROVIDERS": "TestApp", "KDR_CMD_AUDIT": AUDIT})
        for name, body in (("appid.db1", "exit 0"), ("lvm.sh", "exit 0"), ("pre.sh", "exit 0"), ("ok.sh", "exit 0")):
            write("/kdr/scripts/" + name, "#!/bin/sh\n%s\n" % body, 0o755)
        os.makedirs("/kdr/certs/trusted", exist_ok=True)
        os.makedirs("/srv/data", exist_ok=True)
        os.makedirs("/srv/target", exist_ok=True)
        write("/srv/probe.sh", "#!/bin/sh\ntouch %s\n" % CANARY, 0o755)

    @classmethod
    def tearDownClass(cls):
        assert cls.agent.stop() == 0

    def valid_requests(self, n):
        """Every job's valid request: the jobs whose reply is not the one they should get."""
        wrong = {}
        for name, request, after, want in JOBS:
            got = outcome(exchange(self.agent, fill(request, "V%s_%d" % (name.replace("-", ""), n)), after))
            if got != want:
                wrong[name] = got
        return wrong

    def test_sweep(self):
        before = snapshot()
        audit_seen = len(lines(AUDIT))
        commands_seen = len(lines(COMMANDS))
        table = []
        self.assertEqual({}, self.valid_requests(0), "valid requests")
        for name, request, after, want in JOBS:
            for place in places(request):
                for k, value in enumerate(HOSTILE):
                    table.append((name, request, after, place, k, value))
        results = {}

        def run(numbered):
            n, (name, request, after, place, k, value) = numbered
            text = with_value(request, place, value, "H%s_%d" % (name.replace("-", ""), n))
            return numbered[1], outcome(exchange(self.agent, text, after))

        with concurrent.futures.ThreadPoolExecutor(12) as pool:
            for case, got in pool.map(run, enumerate(table)):
                name, _, _, place, k, _ = case
                results[(name, place[1], place[2], k)] = got

        silent = {name for name, _, _, want in JOBS if want is None}
        unanswered = [key for key, got in results.items()
                      if got is None and key[0] not in silent and key[:2] not in SILENT]
        self.assertEqual([], [(n, a, o, HOSTILE[k][:12]) for n, a, o, k in unanswered],
                         "cases the agent did not answer")
        self.assertIsNone(self.agent.proc.poll(), "the agent ended")
        self.assertEqual({}, self.valid_requests(1), "valid requests after the sweep")

        # No shell got a hostile value outside quotes, and no program was one of them.
        shell_values = [v for v in HOSTILE if any(c in v for c in "$`;|*'\"\n\r ")]
        for line in lines(AUDIT)[audit_seen:]:
            for v in shell_values:
                if v in line:
                    self.assertTrue(shell_words_keep(line, v), line)
        for line in lines(COMMANDS)[commands_seen:]:
            argv = json.loads(line).get("argv", [])
            self.assertFalse(argv and ("canary" in argv[0] or "hostile" in argv[0] or argv[0].startswith("-")),
                             argv)
            if argv and os.path.basename(argv[0]) in ("sh", "bash") and "-c" in argv:
                script = argv[argv.index("-c") + 1]
                for v in shell_values:
                    if v in script:
                        self.assertTrue(shell_words_keep(script, v), script)

        # A mount answered OK has kept its request for the re-mount after a reboot, until
        # the mount ended without its reply (the XML parser may have changed a control
        # character, so those values are not looked for).
        log = Agent.log()
        for (name, attr, key, k), got in results.items():
            if (name, attr) == ("restore", "backupname") and got == ("restore-init", None) and \
                    not any(c in HOSTILE[k] for c in "\0\r\n"):
                self.assertIn("Saving response to file /kdr/tmpdata/%s_restore-init" % HOSTILE[k], log,
                              repr(HOSTILE[k][:20]))

        after_snapshot = snapshot()
        changed = sorted(p for p in set(before) | set(after_snapshot)
                         if before.get(p) != after_snapshot.get(p) and not p.startswith(AGENT_FOLDERS))
        self.assertEqual([], changed, "changed outside the agent's folders")
        self.assertFalse(os.path.exists(CANARY))
        # What each case does now: per job and string, the replies to the hostile values.
        summary = {}
        for (name, attr, key, k), got in results.items():
            summary.setdefault((name, attr + ("#" + key if key else "")), set()).add(got)
        print("\n%d cases over %d job requests" % (len(results), len(JOBS)), file=sys.stderr)
        for (name, attr), outcomes in sorted(summary.items()):
            print("%-20s %-32s %s" % (name, attr, sorted(outcomes, key=str)), file=sys.stderr)

if __name__ == "__main__":
    sys.exit(daemon_e2e.main(__name__))
