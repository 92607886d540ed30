#!/usr/bin/env python3
"""End-to-end tests of the daemon: the real executable in a private mount namespace
(scripts/in-simhost.sh), driven over TLS on 127.0.0.1 by the appliance test client.

  daemon_e2e.py --binary path/to/zerizoze [unittest options]
"""

import contextlib
import io
import json
import os
import random
import re
import resource
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", "..", "..", "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tools"))

import agent_sandbox  # noqa: E402
import appliance_client  # noqa: E402

BINARY = None
STATE = None
LOG = "/var/kdr/log/ZERIzoze.log"
CONF = "/kdr/config/connector.conf"
KEYS = "/kdr/config/connector.keys"
# Agents ask loopback for their cloud instance id: the link-local endpoint may answer here.
os.environ.setdefault("KDR_TEST_METADATA_HOST", "127.0.0.1:9")
COMMANDS_LOG = os.path.join(os.environ.get("KDR_SIMHOST", "/run/hostsim"), "log", "commands.log")
HELLO_REPLY = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    '<hello-connector connectorprotocolversion="4" connectorserviceversion="10.0.5.6690" value="OK">'
    '<cbt value="failed"/><persistent-mounts/><quorvane-v1-capable/><multiple-staging-luns/>'
    '<asm-switch-capable/><nfs-staging-capable/><os-authentication-capable/>'
    '<parallel-dblog-capable/><quorvane-v2/><aes256-capable/><discover-multi-apptype/><uninstall-connector/>'
    '<storagemgmt-remove-unmapped-luns/><bkpusesmetadatafiles/><autoupdateconnector/></hello-connector>\n')
DECL = '<?xml version="1.0" encoding="UTF-8"?>'


def mount_keeping(target, keep, options="mode=1777"):
    """A fresh tmpfs on target; the folders of keep below it stay visible."""
    env = dict(os.environ, KDR_KEEP_VISIBLE="\n".join(k for k in keep if k))
    subprocess.run([os.path.join(REPO, "scripts", "mount-keeping.sh"), target, options], env=env, check=True)


def build_folders(binary):
    """The folders a test reaches outside its namespace: the checkout, its build."""
    env = [os.environ.get(v) for v in ("KDR_HOSTSIM_BIN", "KDR_ORACLESIM_BIN", "KDR_HOSTSIM_LIB")]
    return [REPO, os.path.dirname(binary)] + [e for e in env if e]


def free_port():
    """A free port below the kernel's range for outgoing connections: the floods beside
    this test open tens of thousands, and one of them could take a port picked from that
    range before the agent binds it."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            first = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        first = 32768
    low, high = 20000, min(first, 65536) - 1
    for _ in range(200 if high > low else 0):
        port = random.SystemRandom().randint(low, high)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wipe(path):
    for name in os.listdir(path):
        p = os.path.join(path, name)
        if os.path.isdir(p) and not os.path.islink(p):
            shutil.rmtree(p)
        else:
            os.unlink(p)


def sanitizer_log_stem():
    """Where the sanitizers of the agent and its children write their reports (a ".<pid>"
    is added to each)."""
    return os.path.join(os.path.dirname(STATE) if STATE else tempfile.gettempdir(), "sanitizer")


def sanitizer_reports():
    """The sanitizers' reports written so far, for a test's output."""
    stem = sanitizer_log_stem()
    folder, prefix = os.path.dirname(stem), os.path.basename(stem) + "."
    texts = []
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        if name.startswith(prefix):
            with open(os.path.join(folder, name), errors="replace") as f:
                texts.append("--- %s:\n%s\n" % (name, f.read()[-8000:]))
    return "".join(texts)


class Agent:
    """One daemon in the foreground over fresh /kdr and /var/kdr folders."""

    def __init__(self, conf_lines=(), port=None, write_port=True, fresh=True):
        self.port = port or free_port()
        if not fresh:
            return
        for d in ("/kdr", "/var/kdr", "/opt/kdr"):
            wipe(d)
        agent_sandbox.install(STATE, self.port, conf_lines)
        if not write_port:
            with open(CONF, "w") as f:
                f.write("\n".join(conf_lines) + "\n")

    def start(self, nofile=None, env=None, closed=()):
        """Starts the daemon; `nofile` sets its open-file limit (soft and hard), `env` adds
        to its environment, `closed` names standard descriptors it starts without."""
        ready = self.log().count("is open for business") + 1

        def limit():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
            for fd in closed:
                os.close(fd)
        # The agent takes its standard error into its log, where a sanitizer's report at its
        # end would be lost: reports go to files of their own, which a failed stop shows.
        environ = dict(os.environ, **(env or {}))
        environ["ASAN_OPTIONS"] = ":".join(o for o in (environ.get("ASAN_OPTIONS", ""),
                                                      "log_path=" + sanitizer_log_stem()) if o)
        self.proc = subprocess.Popen([BINARY, "-f"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=limit, env=environ)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("agent ended at start with %d" % self.proc.returncode)
            if self.log().count("is open for business") >= ready:
                return self
            time.sleep(0.05)
        raise AssertionError("agent did not start:\n" + self.log())

    def stop(self, timeout=40):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout)
            if rc != 0:
                # Why, for the test's output: a sanitizer's report or the agent's last words.
                err = self.proc.stderr.read().decode(errors="replace")
                out = self.proc.stdout.read().decode(errors="replace")
                sys.stderr.write("agent ended with status %d\n--- its standard error (end):\n%s\n"
                                 "--- its standard output (end):\n%s\n--- its log (end):\n%s\n%s"
                                 % (rc, err[-8000:], out[-2000:], "\n".join(self.log().splitlines()[-40:]),
                                    sanitizer_reports()))
            return rc
        finally:
            self.proc.stdout.close()
            self.proc.stderr.close()

    @staticmethod
    def log():
        try:
            with open(LOG, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_for_log(self, text, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log():
                return True
            time.sleep(0.1)
        return False

    def send(self, command, replies=1, challenge="answer", keys=True, extra=()):
        """The agent's messages for one command, and whether it closed the connection."""
        args = ["--port", str(self.port), "--json", "--replies", str(replies), "--timeout", "90",
                "--challenge", challenge, "--cert", CLIENT_CERT, "--key", CLIENT_KEY]
        if keys:
            args += ["--keys", KEYS]
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            rc = appliance_client.main(args + list(extra) + [command])
        lines = [json.loads(l) for l in out.getvalue().splitlines() if l.strip()]
        msgs = [l for l in lines if "body" in l]
        closed = any(l.get("closed") for l in lines)
        return rc, msgs, closed


def config_value(key):
    with open(CONF) as f:
        for line in f:
            if "=" in line and not line.lstrip().startswith("#"):
                k, v = line.split("=", 1)
                if k.strip() == key:
                    return v.strip()
    return None


class CommandLineTest(unittest.TestCase):
    """Words and options of the daemon's command line, and the personalities' dispatch."""

    def run_agent(self, *args, user=None):
        cmd = [BINARY] + list(args)
        if user:
            cmd = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"] + cmd
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def test_words_and_options(self):
        usage = "\nUsage: hyxagent [version]\n"
        version = "ZERIzoze version 10.0.5.6690\n"
        cases = [
            ((), 0, "", None),
            (("version",), 0, version, None),
            (("-v",), 0, version, None),
            (("--version",), 0, version, None),
            (("-version",), 0, version, None),
            (("-v", "start"), 0, version, None),
            (("help",), 0, "", usage),
            (("-h", "-v"), 1, "", 'No other argument is allowed along with "version" argument.'),
            (("start", "stop"), 1, "", 'Please specify either "start" or "stop". '),
            (("version", "start"), 1, "", 'Please specify either "version" or "start". '),
            (("Start",), 1, "", "Found an unknown non-option argument(Start) we couldn't handle."),
            (("-x",), 1, "", "Found an unknown option (x) we couldn't handle"),
            (("secret",), 1, "", "Found an unknown non-option argument(secret)"),
            (("remove",), 255, "", None),
            (("vssrestore",), 0, "", ""),
            (("hypervtest", "x"), 0, "", ""),
            (("fetchlunid",), 1, "Usage: fetchlunid <device_name>\n", "Device name is missing."),
            (("fetchlunid", "a", "b"), 1, "Usage: fetchlunid <device_name>\n", "Incorrect usage."),
            (("scanfs", "x"), 1, "", "Unrecognized command line argument: x"),
            (("upgrade", "a", "b"), 1, "", ""),
        ]
        for args, rc, out, err in cases:
            with self.subTest(args=args):
                got_rc, got_out, got_err = self.run_agent(*args)
                self.assertEqual(rc, got_rc)
                self.assertEqual(out, got_out)
                if err == "":
                    self.assertEqual("", got_err)
                elif err is not None:
                    self.assertIn(err, got_err)
                if rc == 1 and args[0] not in ("fetchlunid", "scanfs", "upgrade"):
                    self.assertTrue(got_err.endswith(usage), got_err)

    def test_stop_only_says_so(self):
        rc, out, _ = self.run_agent("stop")
        self.assertEqual(255, rc)
        self.assertEqual("Stopping daemon %s. It may take a few minutes for the service to stop completely.\n"
                         % BINARY, out)

    def test_foreground_refused_without_root(self):
        rc, out, err = self.run_agent("-f", user=65534)
        self.assertEqual(255, rc)
        self.assertIn("Failed to start Keldora agent with the non-root privilege", err)
        self.assertFalse(os.path.exists(LOG) and "starting up" in Agent.log())

    def test_start_refused_without_root(self):
        """Refused before it detaches: no watchdog stays behind to restart, every minute and
        for good, a worker that can never run, and the exit status says so."""
        for word in ("start", "install"):
            with self.subTest(word=word), tempfile.TemporaryFile() as out:
                p = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", BINARY, word],
                                     stdout=out, stderr=out, stdin=subprocess.DEVNULL)
                rc = p.wait(30)
                time.sleep(2)  # a detached worker would have spoken by now
                left = [pid for pid, _ in LifeCycleTest.agent_processes()
                        if os.stat("/proc/%d" % pid).st_uid == 65534]
                for pid in left:
                    os.kill(pid, signal.SIGKILL)
                out.seek(0)
                said = out.read().decode(errors="replace")
                self.assertEqual(255, rc, said)
                self.assertIn("Failed to start Keldora agent with the non-root privilege", said)
                self.assertEqual([], left)

    def test_decode_prints_nothing_without_a_secret(self):
        rc, out, _ = self.run_agent("decode", "-d", "db", "dp")
        self.assertEqual(0, rc)
        self.assertEqual("", out)


class RequestsTest(unittest.TestCase):
    """Inline requests against one running agent."""

    @classmethod
    def setUpClass(cls):
        cls.agent = Agent(["SharedSecret = pairing-secret-value", "logcount = 7"]).start()

    @classmethod
    def tearDownClass(cls):
        rc = cls.agent.stop()
        assert rc == 0, rc

    def test_hello_reply_bytes_and_no_challenge(self):
        for cmd in ("<hello-connector/>", '<hello-connector version="9"><host-x a="b"/></hello-connector>',
                    DECL + "\n  <hello-connector/>"):
            with self.subTest(cmd=cmd):
                rc, msgs, _ = self.agent.send(cmd, keys=False, challenge="ignore")
                self.assertEqual(0, rc)
                self.assertEqual([HELLO_REPLY], [m["body"] for m in msgs])
                self.assertEqual((0, 0), (msgs[0]["comp"], msgs[0]["req"]))

    def test_client_status_tells_how_the_request_went(self):
        # As a user runs the client: its status alone says OK, failed, agentError or a
        # refused challenge.
        cases = [
            ("<hello-connector/>", "answer", 0, 'value="OK"'),
            ('<connectorconfiguration opcode="get" parameter="NoSuchParameter"/>', "answer", 1, 'value="failed"'),
            ('<storagemgmt opcode="nasmounttest"/>', "answer", 1, 'value="failed"'),
            ("<no-such-command/>", "answer", 5, "<agentError"),
            ("<discover/>", "wrong", 6, "Challenge response was not valid"),
        ]
        for cmd, challenge, status, text in cases:
            with self.subTest(cmd=cmd, challenge=challenge):
                p = subprocess.run([sys.executable, os.path.join(REPO, "tools", "appliance_client.py"), "--port",
                                    str(self.agent.port), "--keys", KEYS, "--challenge", challenge, cmd],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
                out = p.stdout.decode(errors="replace")
                self.assertEqual(status, p.returncode, out + p.stderr.decode(errors="replace"))
                self.assertIn(text, out)

    def test_dispatcher_errors(self):
        unknown = DECL + '<agentError errorcode="5002" errormessage="Unknown command"/>'
        unsupported = DECL + '<agentError errorcode="6403" errormessage="Unsupported command"/>'
        cases = [
            ("<no-such-command/>", unknown),
            ("plain text, not XML", unknown),
            ("<broken", unknown),
            ("<agent-startinitialization><totp>1</totp></agent-startinitialization>", unknown),
            ("<agent-finish-initialization/>", unknown),
            ('<discover jobname="j1"/>', DECL + '<agentError errorcode="5003" errormessage="Missing level"/>'),
            ('<restore-init jobname="a/b"/>', DECL + '<agentError errorcode="5032" errormessage="Missing jobname"/>'),
            ('<backup-start jobname="j2" policyoptions="quorvanetype#db"/>',
             DECL + '<agentError errorcode="5007" errormessage="Keldora Connector: Missing backup level in the '
                    'backup-start command"/>'),
            ('<catalog-file-scan op="status" jobname="j3"/>',
             '<catalog-file-scan jobname="j3" state="Nonexistent" status="OK"/>'),
        ]
        for cmd, reply in cases:
            with self.subTest(cmd=cmd):
                rc, msgs, closed = self.agent.send(cmd)
                self.assertEqual([reply], [m["body"] for m in msgs])
        # The error ends the session: nothing follows the reply.
        rc, msgs, closed = self.agent.send("<no-such-command/>", replies=0)
        self.assertEqual(([unknown], True), ([m["body"] for m in msgs], closed))

    def test_challenge(self):
        cmd = '<connectorconfiguration opcode="get" parameter="LogSize"/>'
        rc, msgs, closed = self.agent.send(cmd, replies=0, challenge="wrong")
        self.assertEqual(['<challenge message="Challenge response was not valid" value="failed"/>'],
                         [m["body"] for m in msgs])
        self.assertTrue(closed)
        # A peer that never passed leaves no line of its own, only its count in the report.
        self.assertNotIn("challengeClient: The challange failed", self.agent.log())
        self.assertTrue(self.agent.wait_for_log(STRANGERS_REPORT))
        self.assertNotIn("Processing command " + cmd, self.agent.log())
        rc, msgs, _ = self.agent.send(cmd)
        self.assertIn('name="LogSize" value="25"', msgs[0]["body"])

    def config(self, attrs):
        rc, msgs, _ = self.agent.send("<connectorconfiguration %s/>" % attrs)
        self.assertEqual(0, rc)
        return msgs[0]["body"]

    def test_configuration(self):
        invalid = (DECL + '<connectorconfiguration errorcode="5932" message="Keldora Connector: Received invalid '
                   'connector configuration parameter" value="failed"/>')
        ok = DECL + '<connectorconfiguration value="OK"/>'
        cases = [
            ('opcode="get" parameter="heartbeatinterval"', DECL + '<connectorconfiguration value="OK"><parameters>'
             '<parameter default="true" name="heartbeatinterval" value="300"/></parameters></connectorconfiguration>'),
            ('opcode="get" parameter="SharedSecret"', DECL + '<connectorconfiguration value="OK"><parameters>'
             '<parameter default="false" name="SharedSecret" value="********"/></parameters>'
             '</connectorconfiguration>'),
            ('opcode="get" parameter="NoSuchKey"', invalid),
            ('parameter="LogSize"', invalid),
            ('opcode="frobnicate" parameter="LogSize"', invalid),
            ('opcode="set" parameter="NoSuchKey" value="1"', invalid),
            ('opcode="set" parameter="LogSize" value="a&#10;port = 1"', invalid),
            ('opcode="remove" parameter="NoSuchKey"', invalid),
        ]
        for key in ("SharedSecret", "totpb", "ChallengeClient", "CertificateFile", "CurrentCertificatesPath",
                    "SSLCipherList", "EnableCrlCheck", "ip", "port", "HostId"):
            cases.append(('opcode="set" parameter="%s" value="x"' % key, invalid))
            cases.append(('opcode="remove" parameter="%s"' % key, invalid))
        for attrs, reply in cases:
            with self.subTest(attrs=attrs):
                self.assertEqual(reply, self.config(attrs))
        self.assertEqual("pairing-secret-value", config_value("SharedSecret"))
        self.assertEqual(str(self.agent.port), config_value("port"))

        self.assertEqual(ok, self.config('opcode="set" parameter="HeartbeatInterval" value="250"'))
        self.assertEqual("250", config_value("HeartbeatInterval"))
        self.assertIn('<parameter default="false" name="HeartbeatInterval" value="250"/>',
                      self.config('opcode="get" parameter="HeartbeatInterval"'))
        self.assertEqual(ok, self.config('opcode="remove" parameter="HeartbeatInterval"'))
        self.assertIsNone(config_value("HeartbeatInterval"))
        self.assertNotIn("pairing-secret-value", self.agent.log())

    def test_get_all_lists_file_and_defaults(self):
        body = self.config('opcode="get_all"')
        names = [p.split('"')[0] for p in body.split('name="')[1:]]
        # Descending key order; a key the file spells in other case shows under its own name.
        self.assertEqual(sorted(names, reverse=True), names)
        self.assertEqual(len(set(names)), len(names))
        self.assertIn('<parameter default="false" name="LogCount" value="7"/>', body)
        self.assertIn('<parameter default="true" name="HeartbeatInterval" value="300"/>', body)
        self.assertIn('<parameter default="false" name="SharedSecret" value="********"/>', body)
        self.assertNotIn("pairing-secret-value", body)

    def test_host_id_stored_once(self):
        self.agent.send('<no-such-command><host-prop hostUuid="first-uuid"/></no-such-command>', replies=0)
        self.agent.send('<hello-connector><host-prop hostUuid="second-uuid"/></hello-connector>')
        self.assertEqual("first-uuid", config_value("HostId"))
        self.assertIn("This connector's hostId has been set to first-uuid", self.agent.log())

    def test_cancel_and_reconnect_without_a_running_job(self):
        rc, msgs, closed = self.agent.send('<job-cancel jobname="Job_404"/>', replies=0)
        self.assertEqual(([], True), (msgs, closed))
        self.assertIn("processCancelRequest: Cannot find job Job_404", self.agent.log())
        rc, msgs, closed = self.agent.send("<job-cancel/>", replies=0)
        self.assertEqual(([], True), (msgs, closed))
        self.assertIn("processCancelRequest: jobName missing in <job-cancel/>", self.agent.log())
        rc, msgs, closed = self.agent.send('<reconnect-start jobname="Job_404"/>', replies=0)
        self.assertEqual([DECL + '<reconnect-start value="failed"/>'], [m["body"] for m in msgs])
        self.assertIn("Running Job Job_404 not found for reconnect", self.agent.log())

    def test_failed_handshake_closes_the_connection(self):
        with socket.create_connection(("127.0.0.1", self.agent.port), timeout=30) as raw:
            raw.sendall(b"<hello-connector/>\n" + b"x" * 600)
            try:
                self.assertEqual(b"", raw.recv(100))  # closed, whether gently or by a reset
            except ConnectionResetError:
                pass
        self.assertTrue(self.agent.wait_for_log(STRANGERS_REPORT))
        self.assertNotIn("KDR_SSL_SockAcceptor: Could not setup SSL session. Closing connection.", self.agent.log())

    def test_trust_store_as_it_is_now_decides_each_connection(self):
        work = tempfile.mkdtemp(prefix="trust-e2e-")
        trusted = "/kdr/certs/trusted"

        def openssl(*args):
            subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)

        def issued(name, ca):
            key, crt, csr = (os.path.join(work, name + s) for s in (".key", ".crt", ".csr"))
            openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
                    "-out", csr, "-subj", "/CN=" + name)
            openssl("x509", "-req", "-in", csr, "-CA", ca + ".crt", "-CAkey", ca + ".key", "-set_serial", "7",
                    "-days", "1", "-out", crt)
            return crt, key

        try:
            for ca in ("ca-a", "ca-b"):
                base = os.path.join(work, ca)
                openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", base + ".key", "-out", base + ".crt", "-days", "1", "-subj", "/CN=" + ca)
            peer = {ca: issued("appliance-of-" + ca, os.path.join(work, ca)) for ca in ("ca-a", "ca-b")}
            steps = [("ca-a", "ca-a", True), ("ca-b", "ca-a", False), ("ca-b", "ca-b", True), (None, "ca-a", True)]
            for anchor, signer, accepted in steps:
                with self.subTest(anchor=anchor, signer=signer):
                    shutil.rmtree(trusted, ignore_errors=True)
                    if anchor:
                        os.makedirs(trusted, mode=0o700)
                        shutil.copy(os.path.join(work, anchor + ".crt"), os.path.join(trusted, "ca1.crt"))
                    crt, key = peer[signer]
                    rc, msgs, _ = self.agent.send("<hello-connector/>", keys=False, challenge="ignore",
                                                  extra=["--cert", crt, "--key", key])
                    self.assertEqual((0, [HELLO_REPLY]) if accepted else (2, []),
                                     (rc, [m["body"] for m in msgs]))
        finally:
            shutil.rmtree(trusted, ignore_errors=True)
            shutil.rmtree(work, ignore_errors=True)

    def test_a_client_offering_its_earlier_session_gets_a_full_handshake(self):
        # Clients keep a session to resume it on their next connection, by id or by ticket:
        # the agent checks the peer on every connection, so it resumes none.
        for tickets in (True, False):
            with self.subTest(tickets=tickets):
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                ctx.load_cert_chain(CLIENT_CERT, CLIENT_KEY)
                ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_2
                ctx.check_hostname = False
                ctx.verify_mode = ssl.CERT_NONE
                if not tickets:
                    ctx.options |= ssl.OP_NO_TICKET
                session, seen = None, []
                for _ in range(2):
                    raw = socket.create_connection(("127.0.0.1", self.agent.port), timeout=30)
                    try:
                        with ctx.wrap_socket(raw, server_hostname="127.0.0.1", session=session) as s:
                            link = appliance_client.Link(s)
                            link.send(b"<hello-connector/>")
                            seen.append((s.session_reused, link.recv()[2].decode()))
                            session = s.session
                    except (OSError, ssl.SSLError) as e:
                        seen.append(("refused", str(e)))
                self.assertEqual([(False, HELLO_REPLY)] * 2, seen)

    def test_remote_call_gets_no_reply(self):
        rc, msgs, closed = self.agent.send('<remote-call-start function="x"/>', replies=0)
        self.assertEqual(([], True), (msgs, closed))

    def test_passwords_hidden_in_the_log(self):
        self.agent.send('<no-such-command password="hunter2" policyoptions="password#sesame|a#b"/>', replies=0)
        log = self.agent.log()
        self.assertNotIn("hunter2", log)
        self.assertNotIn("sesame", log)
        self.assertIn('password="*******"', log)

    def test_job_name_cannot_write_a_line_of_its_own_into_the_log(self):
        forged = "2024-01-31 13:45:07.123 GEN-ERROR [1] forged"
        self.agent.send('<catalog-file-scan op="status" jobname="J&#10;%s&#13;"/>' % forged)
        self.assertTrue(self.agent.wait_for_log(forged))
        lines = self.agent.log().splitlines()
        self.assertEqual([], [l for l in lines if l.startswith(forged)])
        named = [l for l in lines if "J?" + forged + "? " in l]
        self.assertTrue(named)
        for line in named:
            self.assertRegex(line, r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} GEN-")

    def test_uninstall(self):
        subprocess.run(["/usr/bin/umount", "/usr/sbin"], check=True)
        try:
            rc, msgs, _ = self.agent.send("<uninstall-connector/>")
        finally:
            agent_sandbox.overlay_host_commands()
        self.assertEqual(DECL + '<uninstall-connector status="failed"/>', msgs[0]["body"])
        self.assertIn("the package tool /usr/sbin/pkgrm is not available", self.agent.log())

        rc, msgs, _ = self.agent.send("<uninstall-connector/>")
        self.assertEqual(DECL + '<uninstall-connector status="OK"/>', msgs[0]["body"])
        self.assertTrue(self.agent.wait_for_log("/usr/sbin/pkgrm exited with status 0", timeout=30))
        with open(COMMANDS_LOG) as f:
            calls = [json.loads(line)["argv"] for line in f]
        self.assertEqual([["pkgrm", "-nv", "-a", "/kdr/config/admin", "hyxagent"]],
                         [argv for argv in calls if argv[0] == "pkgrm"])
        with open("/kdr/config/admin") as f:
            self.assertEqual("mail=\ninstance=nocheck\npartial=nocheck\nrunlevel=nocheck\nidepend=nocheck\n"
                             "rdepend=nocheck\nspace=nocheck\nsetuid=nocheck\nconflict=nocheck\naction=nocheck\n"
                             "basedir=default\n", f.read())
        self.assertIn("Uninstall Command : /usr/sbin/pkgrm -nv -a /kdr/config/admin hyxagent", self.agent.log())


class LifeCycleTest(unittest.TestCase):
    """Start-up settings, the first-command time-out and the shutdown."""

    def test_a_key_it_cannot_use_is_kept_and_the_agent_serves(self):
        agent = Agent()
        key = "/kdr/certs/self/connector.key"
        subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-aes-256-cbc", "-pass", "pass:only-the-administrator-knows", "-out", key],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(key, "rb") as f:
            protected = f.read()
        with open("/kdr/certs/self/connector.crt", "rb") as f:
            certificate = f.read()
        agent.start()
        try:
            rc, msgs, _ = agent.send("<hello-connector/>", keys=False, challenge="ignore")
            self.assertEqual((0, [HELLO_REPLY]), (rc, [m["body"] for m in msgs]))
            with open(key + "_old", "rb") as f:
                self.assertEqual(protected, f.read())
            with open("/kdr/certs/self/connector.crt_old", "rb") as f:
                self.assertEqual(certificate, f.read())
        finally:
            self.assertEqual(0, agent.stop())

    def test_self_signed_certificate_names_the_instance_the_endpoint_gives(self):
        # The common name is the cloud instance id; an endpoint that answers with an error
        # or nothing leaves the fallback name.
        import http.server
        import threading

        class Metadata(http.server.BaseHTTPRequestHandler):
            asked = []

            def do_GET(self):
                Metadata.asked.append((self.path, self.headers.get("Metadata-Flavor")))
                ok = self.path == "/computeMetadata/v1/instance/id" and self.server.answer
                self.send_response(200 if ok else 403)
                self.end_headers()
                self.wfile.write(self.server.answer.encode() if ok else b"no")

            def log_message(self, *args):
                pass

        for answer, cn in (("vm-e2e-7\n", "vm-e2e-7"), ("", "Keldora Connector")):
            with self.subTest(answer=answer):
                server = http.server.HTTPServer(("127.0.0.1", 0), Metadata)
                server.answer = answer
                threading.Thread(target=server.serve_forever, daemon=True).start()
                Metadata.asked.clear()
                agent = Agent()
                for f in ("connector.crt", "connector.key"):
                    os.unlink(os.path.join("/kdr/certs/self", f))
                try:
                    agent.start(env={"KDR_TEST_METADATA_HOST": "127.0.0.1:%d" % server.server_port})
                    certs = [os.path.join(d, f) for d, _, fs in os.walk("/kdr") for f in fs if f == "connector.crt"]
                    self.assertEqual(1, len(certs), certs)
                    subject = subprocess.run(["openssl", "x509", "-noout", "-subject", "-nameopt", "multiline",
                                              "-in", certs[0]], capture_output=True, text=True, check=True).stdout
                    self.assertIn("commonName                = " + cn, subject)
                    self.assertIn("/computeMetadata/v1/instance/id", [a[0] for a in Metadata.asked])
                finally:
                    self.assertEqual(0, agent.stop())
                    server.shutdown()
                    server.server_close()

    def test_hello_follows_multi_staging_disk(self):
        for value, reply in (("false", HELLO_REPLY.replace("<multiple-staging-luns/>", "")),
                             ("on", HELLO_REPLY)):
            with self.subTest(value=value):
                agent = Agent(["multiStagingDisk = " + value]).start()
                try:
                    rc, msgs, _ = agent.send("<hello-connector/>", keys=False, challenge="ignore")
                    self.assertEqual([reply], [m["body"] for m in msgs])
                finally:
                    self.assertEqual(0, agent.stop())

    def test_lun_journal_seeded_once_and_kept_across_a_restart(self):
        journal = "/kdr/tmpdata/lunid.list"
        ours, later = "6D0C4E200000000000000000000E2E01", "6D0C4E200000000000000000000E2E02"
        foreign = "600A0B8000000000000000000E2E0F01"

        def ctl(*args):
            subprocess.run(["hostsim", "ctl"] + list(args), check=True, stdout=subprocess.DEVNULL)

        ctl("lun", "add", ours, "--size", "64M", "--via", "fc:c20", "--paths", "c20t1d0", "--label", "efi")
        ctl("lun", "add", foreign, "--size", "64M", "--via", "fc:c20", "--paths", "c20t2d0", "--label", "efi")
        subprocess.run(["devfsadm"], check=True)
        agent = Agent().start()
        self.assertEqual(0, agent.stop())
        with open(journal) as f:
            first = f.read()
        self.assertIn(ours, first)
        self.assertNotIn(foreign, first)
        self.assertTrue(os.path.exists(journal + ".updated"))
        # Seeded once: an appliance LUN that appears later is not adopted by a restart,
        # and the restart keeps what the journal held.
        ctl("lun", "add", later, "--size", "64M", "--via", "fc:c20", "--paths", "c20t3d0", "--label", "efi")
        subprocess.run(["devfsadm"], check=True)
        again = Agent(port=agent.port, fresh=False).start()
        self.assertEqual(0, again.stop())
        with open(journal) as f:
            second = f.read()
        self.assertIn(ours, second)
        self.assertNotIn(later, second)

        p = subprocess.run([BINARY, "fetchlunid", "/dev/dsk/c20t1d0s0"], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=30)
        self.assertEqual(0, p.returncode)
        self.assertIn("Lunid of /dev/rdsk/c20t1d0s0 : " + ours, p.stderr.decode())
        p = subprocess.run([BINARY, "fetchlunid", "/dev/dsk/c21t9d0s0"], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=30)
        self.assertEqual(5391 & 0xFF, p.returncode)

    def test_host_described_on_the_first_start_only(self):
        agent = Agent().start()
        self.assertEqual(0, agent.stop())
        host = 'ipaddress="192.0.2.10"'
        self.assertEqual(1, agent.log().count(host))
        again = Agent(port=agent.port, fresh=False).start()
        self.assertEqual(0, again.stop())
        self.assertEqual(1, again.log().count(host))

    @staticmethod
    def agent_processes():
        """(pid, ppid) of every running copy of the agent binary in this test's own mount
        namespace (other tests run the same binary, e.g. as the copy engine)."""
        found = []
        own_ns = os.readlink("/proc/self/ns/mnt")
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                if os.readlink("/proc/%s/exe" % name) != os.path.realpath(BINARY):
                    continue
                if os.readlink("/proc/%s/ns/mnt" % name) != own_ns:
                    continue
                with open("/proc/%s/stat" % name) as f:
                    found.append((int(name), int(f.read().rsplit(")", 1)[1].split()[1])))
            except OSError:
                continue
        return found

    def test_start_runs_a_watchdog_that_ends_with_its_worker(self):
        agent = Agent()
        before = {pid for pid, _ in self.agent_processes()}
        try:
            # The daemon keeps the standard descriptors: a file, not a pipe whose end never comes.
            with tempfile.TemporaryFile() as out:
                p = subprocess.Popen([BINARY, "start"], stdout=out, stderr=subprocess.DEVNULL,
                                     stdin=subprocess.DEVNULL)
                self.assertEqual(0, p.wait(30))
                out.seek(0)
                self.assertIn(b"as a daemon. It may take a few minutes", out.read())
            self.assertTrue(agent.wait_for_log("is open for business"))
            # The forks of the daemonizing may still be ending (a sanitizer build checks for
            # leaks at their exit, with a helper process of its own): the watchdog is the one
            # process left whose parent is no agent, once no other process of the daemonizing
            # is left (while its last fork still ends, the watchdog looks like its child, and
            # a SIGTERM to the watchdog ends it alone).
            deadline = time.monotonic() + 60
            while True:
                procs = [(pid, ppid) for pid, ppid in self.agent_processes() if pid not in before]
                pids = {pid for pid, _ in procs}
                watchdogs = {pid for pid, ppid in procs if ppid not in pids}
                # The watchdog's child; a child the worker has just forked is none.
                workers = [pid for pid, ppid in procs if ppid in watchdogs]
                if (len(watchdogs), len(workers), len(procs)) == (1, 1, 2) or time.monotonic() > deadline:
                    break
                time.sleep(0.1)
            self.assertEqual(1, len(workers), procs)
            rc, msgs, _ = agent.send("<hello-connector/>", keys=False, challenge="ignore")
            self.assertEqual([HELLO_REPLY], [m["body"] for m in msgs])
            os.kill(workers[0], signal.SIGTERM)
            # The shutdown of a sanitizer build on a loaded machine may take a while.
            deadline = time.monotonic() + 120
            while self.ours(before) and time.monotonic() < deadline:
                time.sleep(0.1)
            # A clean exit also ends the watchdog.
            self.assertEqual([], self.ours(before), "\n".join(agent.log().splitlines()[-40:] +
                                                            [self.process_state(p) for p in self.ours(before)]))
            self.assertIn("stopped, exiting gracefully.", agent.log())
        finally:
            for pid in self.ours(before):
                os.kill(pid, signal.SIGKILL)

    def test_a_second_start_leaves_the_running_agent_alone(self):
        """A start, in the foreground or through a watchdog, while an agent serves ends
        before it touches anything of the running agent's (here a package that agent is
        still receiving), and leaves nothing behind: its watchdog ends with its worker."""
        agent = Agent().start()
        receiving = "/opt/kdr/upload/.receiving-pkg"
        try:
            os.makedirs(os.path.dirname(receiving), exist_ok=True)
            with open(receiving, "w") as f:
                f.write("part of a package")
            for words in (["-f"], ["start"], ["install"]):
                with tempfile.TemporaryFile() as out:
                    p = subprocess.Popen([BINARY] + words, stdout=out, stderr=out, stdin=subprocess.DEVNULL)
                    try:
                        rc = p.wait(60)
                    except subprocess.TimeoutExpired:
                        p.kill()
                        p.wait()
                        rc = None
                    # The worker of "start" speaks after its parent has ended.
                    deadline = time.monotonic() + 60
                    while True:
                        out.seek(0)
                        said = out.read()
                        if b"is running" in said or time.monotonic() > deadline:
                            break
                        time.sleep(0.1)
                self.assertTrue(os.path.exists(receiving), words)
                # "start" ends as soon as it has detached; its worker ends as "-f" does.
                self.assertEqual(1 if words == ["-f"] else 0, rc, words)
                self.assertIn(b"another agent process (%d) is running" % agent.proc.pid, said)
            # Nothing of the second start is left: no watchdog to start an agent later.
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                procs = [(pid, ppid) for pid, ppid in self.agent_processes() if pid != agent.proc.pid]
                if not procs:
                    break
                time.sleep(0.2)
            self.assertEqual([], procs)
            rc, msgs, _ = agent.send("<hello-connector/>", keys=False, challenge="ignore")
            self.assertEqual([HELLO_REPLY], [m["body"] for m in msgs])
            self.assertNotIn("reception did not finish", agent.log())
        finally:
            for pid, _ in self.agent_processes():
                if pid != agent.proc.pid:
                    os.kill(pid, signal.SIGKILL)
            self.assertEqual(0, agent.stop())

    def test_a_stop_sticks_and_a_restart_ends_with_one_agent(self):
        """Around a second start through a watchdog: the running agent's stop sticks once
        that start has found it serving (also when it found it still starting up); a
        restart (the stop, then a start while the old agent is still shutting down) ends
        with exactly one agent, the new one; and a stop of that new one while it waits for
        the old one to go sticks too."""
        # Watchdogs restart after 6 s here, not 60.
        scaled = dict(os.environ, KDR_TEST_TIMESCALE="0.1")
        # What holds the first agent in a host command when the second start comes: its
        # first start-up in the host's description, or its shutdown in a job's step; held
        # long enough that the second start, slow on a loaded machine, still comes inside it.
        holds = {"start-up": ("ifconfig", None), "shutdown": ("zoneadm", '<discover jobname="held" level="deep"/>')}
        for hold, order, agents in (("", ("start", "stop"), 0), ("start-up", ("start", "stop"), 0),
                                    ("shutdown", ("stop", "start"), 1), ("shutdown", ("stop", "start", "stop new"), 0)):
            with self.subTest(hold=hold, order=order):
                agent = Agent(["ChallengeClient = false"])
                before = len(self.host_commands())

                def hold_next():
                    subprocess.run(["hostsim", "ctl", "fault", "add", "--match", "^" + holds[hold][0], "--times", "1",
                                    "--exit", "0", "--delay", "10" if hold == "start-up" else "20"],
                                   check=True, stdout=subprocess.DEVNULL)
                if hold == "start-up":
                    hold_next()
                starting = threading.Thread(target=agent.start)
                starting.start()
                if hold != "start-up":
                    starting.join()
                held = None
                try:
                    if hold == "shutdown":
                        # The start-up runs the same command: the job's is the one held.
                        before = len(self.host_commands())
                        hold_next()
                        held = appliance_client.connect("127.0.0.1", agent.port, None, 60, CLIENT_CERT, CLIENT_KEY)
                        appliance_client.Link(held).send(holds[hold][1].encode())
                    if hold:
                        deadline = time.monotonic() + 60
                        while time.monotonic() < deadline and not self.held(before, holds[hold][0]):
                            time.sleep(0.05)
                        self.assertTrue(self.held(before, holds[hold][0]))
                    old = agent.proc.pid
                    for step in order:
                        if step == "stop new":
                            # Its worker, which waits for the old agent to go: once the forks
                            # of the daemonizing have ended, the watchdog's one child.
                            deadline = time.monotonic() + 30
                            while time.monotonic() < deadline:
                                procs = self.ours({old})
                                workers = [pid for pid, ppid in self.agent_processes() if ppid in procs]
                                if len(procs) == 2 and len(workers) == 1:
                                    break
                                time.sleep(0.05)
                            self.assertEqual(1, len(workers), procs)
                            time.sleep(1)
                            self.assertIsNone(agent.proc.poll(), "the old agent ended before the new one's stop")
                            os.kill(workers[0], signal.SIGTERM)
                            continue
                        if step == "stop":
                            starting.join()
                            agent.proc.send_signal(signal.SIGTERM)
                            self.assertTrue(agent.wait_for_log("Processing SIGTERM"))
                            continue
                        p = subprocess.Popen([BINARY, "start"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                             stdin=subprocess.DEVNULL, env=scaled)
                        self.assertEqual(0, p.wait(30))
                        self.assertIsNone(agent.proc.poll(), "the first agent ended before the start")
                        if hold == "start-up":
                            self.assertNotIn("is open for business", agent.log())
                        if order[1] == "stop":
                            # The stop comes once nothing of the second start is left.
                            deadline = time.monotonic() + 60
                            while time.monotonic() < deadline and self.ours({old}):
                                time.sleep(0.2)
                    self.assertEqual(0, agent.stop())
                    if held:
                        held.close()
                        held = None
                    # Long enough for a watchdog left behind to start an agent twice over.
                    deadline = time.monotonic() + 90
                    while time.monotonic() < deadline:
                        rc, msgs, _ = agent.send("<hello-connector/>", keys=False, challenge="ignore")
                        if msgs or (not agents and time.monotonic() > deadline - 75):
                            break
                        time.sleep(0.5)
                    self.assertEqual([HELLO_REPLY] if agents else [], [m["body"] for m in msgs])
                    # A watchdog and its worker per agent; the worker is the new one.
                    procs = self.ours({old})
                    self.assertEqual(2 * agents, len(procs), procs)
                finally:
                    starting.join()
                    if held:
                        held.close()
                    for pid in self.ours({agent.proc.pid}):
                        os.kill(pid, signal.SIGKILL)
                    if agent.proc.poll() is None:
                        agent.proc.kill()
                        agent.stop()

    @staticmethod
    def host_commands():
        """The host commands run so far; one held by a fault's delay is there as it starts."""
        try:
            with open(COMMANDS_LOG) as f:
                return [json.loads(l) for l in f if l.strip()]
        except FileNotFoundError:
            return []

    def held(self, since, name):
        """Whether a host command of that name met a fault after the first `since` commands."""
        return any(e["argv"][0] == name and e.get("fault") for e in self.host_commands()[since:])

    @staticmethod
    def process_state(pid):
        """What a process left behind is doing: its parent, state and each thread's wait."""
        try:
            with open("/proc/%d/stat" % pid) as f:
                stat = f.read().rsplit(")", 1)[1].split()
            waits = []
            for tid in sorted(os.listdir("/proc/%d/task" % pid)):
                with open("/proc/%d/task/%s/wchan" % (pid, tid)) as f:
                    waits.append(f.read() or "-")
            return "pid %d: parent %s, state %s, threads waiting in %s" % (pid, stat[1], stat[0], ", ".join(waits))
        except OSError as e:
            return "pid %d: %s" % (pid, e)

    def ours(self, before):
        return [pid for pid, _ in self.agent_processes() if pid not in before]

    def test_first_command_timeout_and_heartbeat_setting(self):
        agent = Agent(["HeartbeatInterval = 1"]).start()
        try:
            t0 = time.monotonic()
            rc, msgs, closed = agent.send("", replies=0, extra=["--no-send"])
            self.assertEqual(([], True), (msgs, closed))
            self.assertLess(time.monotonic() - t0, 30)
            # A peer that never passed the challenge is only counted.
            self.assertTrue(agent.wait_for_log(STRANGERS_REPORT))

            # Heartbeats before the command restart the wait each time.
            sock = appliance_client.connect("127.0.0.1", agent.port, None, 30, CLIENT_CERT, CLIENT_KEY)
            link = appliance_client.Link(sock)
            try:
                key = appliance_client.load_challenge_key(KEYS)
                for i in range(8):
                    link.send(b"", appliance_client.HEARTBEAT_COMP_ID, 0)
                    if i == 0:  # a heartbeat is not exempt from the challenge
                        comp, req, body = link.recv()
                        self.assertEqual(appliance_client.CHALLENGE_REQ_ID, req)
                        link.send(appliance_client.challenge_answer(body, key, "answer"))
                    time.sleep(0.4)
                link.send(b"<hello-connector/>")
                comp, req, body = link.recv()
                self.assertEqual(HELLO_REPLY, body.decode())
            finally:
                sock.close()
            self.assertIn("JobDispatcher::onHeartBeat - Restarting heartbeat", agent.log())
        finally:
            self.assertEqual(0, agent.stop())

    def test_log_settings_follow_the_configuration_file(self):
        """The running agent's log follows edits of connector.conf: levels, a warning for
        a bad one, and the file's mode; every line has the fixed header."""
        agent = Agent().start()
        try:
            with open(CONF, "a") as f:
                f.write("log.generic = trace\nLog.Testing = loud\nLogPermissions = 0600\n")
            for line in ("Log level for GENERIC changed from DEBUG to TRACE",
                         "Config file has an invalid value of 'loud' for log setting Log.Testing",
                         "Configuration changed to set log file permissions from 0644 to 0600"):
                self.assertTrue(agent.wait_for_log(line, 15), line)
            self.assertEqual(0o600, os.stat(LOG).st_mode & 0o777)
            header = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [A-Z]{3}-[A-Z0-9 ]{6}\[\d+\] ")
            self.assertEqual([], [l for l in agent.log().splitlines() if not header.match(l)])
        finally:
            self.assertEqual(0, agent.stop())

    def test_a_repeated_log_key_counts_by_its_first_line_for_the_live_watcher_too(self):
        """The appliance's listing, the start and the live watcher take one line of a key
        written twice: the first."""
        agent = Agent(["LogCount = 3", "Log.Generic = INFO", "LogCount = 7", "log.generic = TRACE"]).start()
        try:
            rc, msgs, _ = agent.send('<connectorconfiguration opcode="get" parameter="LogCount"/>')
            self.assertEqual(0, rc)
            self.assertIn('name="LogCount" value="3"', msgs[0]["body"])
            self.assertTrue(agent.wait_for_log("Log level for GENERIC changed from DEBUG to ", 15))
            log = agent.log()
            self.assertIn("Log level for GENERIC changed from DEBUG to INFO", log)
            self.assertNotIn("changed from DEBUG to TRACE", log)
            self.assertNotIn("Configuration changed to keep", log)
        finally:
            self.assertEqual(0, agent.stop())

    def test_start_without_standard_descriptors(self):
        """A standard descriptor closed at start is not the log's: the log is written, the
        agent serves and stops."""
        for closed in ((1,), (2,), (0, 1, 2)):
            with self.subTest(closed=closed):
                agent = Agent().start(closed=closed)
                try:
                    rc, msgs, _ = agent.send("<hello-connector/>", keys=False, challenge="ignore")
                    self.assertEqual((0, [HELLO_REPLY]), (rc, [m["body"] for m in msgs]))
                    for fd in closed:
                        target = os.readlink("/proc/%d/fd/%d" % (agent.proc.pid, fd))
                        self.assertTrue(target == "/dev/null" or target.startswith("pipe:"), target)
                finally:
                    self.assertEqual(0, agent.stop())

    def test_sigterm_with_an_open_session_and_version_bookkeeping(self):
        port = free_port()
        agent = Agent(["CurrentVersion = 10.0.4.100", "UpgradeVersion = 10.0.5.1", "ChallengeClient = false"],
                      port=port, write_port=False)
        with open("/kdr/config/hyx.xml", "w") as f:
            f.write("<hyx><qrnpm><port value='%d'/></qrnpm></hyx>" % port)
        agent.start()
        self.assertFalse(os.path.exists("/kdr/config/hyx.xml"))
        self.assertEqual(str(port), config_value("port"))
        self.assertEqual("10.0.5.6690", config_value("CurrentVersion"))
        self.assertEqual("true", config_value("UpgradePKI"))
        self.assertIsNone(config_value("UpgradeVersion"))
        self.assertGreater(int(config_value("UpgradeDate")), 0)
        self.assertIn("any peer that completes the TLS handshake can command this agent", agent.log())
        # Without the challenge no key is needed.
        rc, msgs, _ = agent.send('<connectorconfiguration opcode="get" parameter="port"/>', keys=False)
        self.assertIn('value="%d"' % port, msgs[0]["body"])

        # A connection that never sends its command must not hold the shutdown.
        idle = socket.create_connection(("127.0.0.1", port))
        try:
            time.sleep(0.5)
            agent.proc.send_signal(signal.SIGTERM)
            agent.proc.send_signal(signal.SIGTERM)
            self.assertEqual(0, agent.stop(timeout=40))
        finally:
            idle.close()
        log = agent.log()
        self.assertEqual(1, log.count("Processing SIGTERM"))
        self.assertIn("ZERIzoze(version 10.0.5.6690) stopped, exiting gracefully.", log)

    def test_sigterm_at_any_moment_of_start_up_ends_in_the_shutdown(self):
        # From the first line of its log (the agent runs its own code by then) through the
        # rest of its start-up to idle: every stop ends with 0, the shutdown lines, and no
        # interrupted call reported.
        for delay in (0, 0, 0.002, 0.01, 0.05, 0.2, None):
            with self.subTest(delay=delay):
                Agent(["ChallengeClient = false"])
                proc = subprocess.Popen([BINARY, "-f"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    deadline = time.monotonic() + 30
                    want = "is open for business" if delay is None else "\n"
                    while want not in Agent.log() and proc.poll() is None and time.monotonic() < deadline:
                        time.sleep(0.0005)
                    time.sleep(delay or 0)
                    proc.send_signal(signal.SIGTERM)
                    rc = proc.wait(40)
                    err = proc.stderr.read().decode(errors="replace")
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                    proc.stdout.close()
                    proc.stderr.close()
                log = Agent.log()
                self.assertEqual(0, rc, err + log[-2000:])
                self.assertIn("Processing SIGTERM", log)
                self.assertIn("stopped, exiting gracefully.", log)
                self.assertNotIn("Interrupted system call", err + log)

    def test_a_start_reads_no_file_that_is_not_there(self):
        # A host without Oracle has no oratab and no saved ASM home: looked for, not failed on.
        agent = Agent().start()
        self.assertEqual(0, agent.stop())
        log = agent.log()
        self.assertIn("is open for business", log)
        self.assertNotIn("readFromFile: Failed to open file", log)

    def test_a_stop_in_the_first_seconds_is_prompt(self):
        # The first start after a boot: the reboot re-mount service waits for the SAN
        # then; a stop meanwhile does not wait for that wait's end.
        for delay in (1, 3, 8):
            with self.subTest(delay=delay):
                Agent(["ChallengeClient = false"])
                proc = subprocess.Popen([BINARY, "-f"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                try:
                    time.sleep(delay)
                    self.assertIsNone(proc.poll())
                    asked = time.monotonic()
                    proc.send_signal(signal.SIGTERM)
                    rc = proc.wait(40)
                    took = time.monotonic() - asked
                    err = proc.stderr.read().decode(errors="replace")
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                    proc.stderr.close()
                log = Agent.log()
                self.assertIn("didWeReboot: curboottime", log)
                self.assertEqual(0, rc, err + log[-2000:])
                self.assertLess(took, 2.0, log[-3000:])
                self.assertIn("stopped, exiting gracefully.", log)


def main(module=__name__):
    """Runs the tests of `module` (this one by default) with the --binary of the command line."""
    global BINARY
    args = sys.argv[1:]
    if "--binary" in args:
        i = args.index("--binary")
        BINARY = os.path.abspath(args[i + 1])
        del args[i:i + 2]
    return run_suite(module, args)


def shard_of(module, names, index, count):
    """Shard `index` of `count` (from 1) of the named tests of `module`, or of all of them:
    every count-th test in the order of their names, so that ctest runs the shards side by
    side and each one keeps the class fixtures of its tests."""
    loader = unittest.defaultTestLoader
    mod = sys.modules[module] if isinstance(module, str) else module
    suite = loader.loadTestsFromNames(names, mod) if names else loader.loadTestsFromModule(mod)

    def flat(s):
        for t in s:
            if isinstance(t, unittest.TestSuite):
                yield from flat(t)
            else:
                yield t
    tests = sorted(flat(suite), key=lambda t: t.id())
    return unittest.TestSuite(t for n, t in enumerate(tests) if n % count == index - 1)


class TimedResult(unittest.TextTestResult):
    """Each test's line ends with its time: what makes a run long shows in ctest's log."""

    def startTest(self, test):
        self._started = time.monotonic()
        super().startTest(test)

    def _took(self):
        return " (%.1f s)" % (time.monotonic() - self._started)

    def addSuccess(self, test):
        if self.showAll:
            unittest.TestResult.addSuccess(self, test)
            self.stream.writeln("ok" + self._took())
            self.stream.flush()
        else:
            super().addSuccess(test)


def run_suite(module, args):
    """Runs the tests of `module` against BINARY with a fresh key file and client certificate."""
    global STATE, CLIENT_CERT, CLIENT_KEY
    shard = None
    if "--shard" in args:
        i = args.index("--shard")
        shard = tuple(int(n) for n in args[i + 1].split("/"))
        del args[i:i + 2]
    if not BINARY or os.geteuid() != 0:
        print("needs --binary and root (run through scripts/in-simhost.sh)", file=sys.stderr)
        return 2
    if not agent_sandbox.in_private_namespace():
        # Every agent of these tests wipes and fills /kdr, /opt/kdr and /var/kdr.
        print("refusing to run outside a private mount namespace: the tests wipe the agent's folders "
              "(run it through scripts/in-simhost.sh)", file=sys.stderr)
        return 3
    if not os.path.ismount("/kdr"):
        print("refusing to run outside a private namespace (/kdr is not a mount point)", file=sys.stderr)
        return 2
    work = tempfile.mkdtemp(prefix="kdr-e2e-")
    # The agents of these tests, and the tools they start, inherit this folder: one of its
    # own, so what a case leaves in it (a login.sql) reaches no other test run beside it.
    cwd = os.getcwd()
    os.chdir(work)
    try:
        STATE = os.path.join(work, "state")
        agent_sandbox.prepare_state(STATE)
        certdir, CLIENT_CERT, CLIENT_KEY = appliance_client.throwaway_certificate()
        shutil.move(certdir, os.path.join(work, "client"))
        CLIENT_CERT = os.path.join(work, "client", "client.crt")
        CLIENT_KEY = os.path.join(work, "client", "client.key")
        if shard:
            result = unittest.TextTestRunner(verbosity=2, resultclass=TimedResult).run(shard_of(module, args, *shard))
        else:
            result = unittest.main(module=module, argv=[sys.argv[0]] + args, exit=False, verbosity=2,
                                   testRunner=unittest.TextTestRunner(verbosity=2, resultclass=TimedResult)).result
        # Run as root, as these are, nothing may be left out unseen.
        if result.skipped:
            print("skipped tests count as failures here", file=sys.stderr)
            return 1
        return 0 if result.wasSuccessful() else 1
    finally:
        os.chdir(cwd)
        shutil.rmtree(work, ignore_errors=True)


CLIENT_CERT = CLIENT_KEY = None
# Once a minute, what connections that never passed the challenge came to.
STRANGERS_REPORT = "connections that had not passed the challenge were refused or closed since the last report"

if __name__ == "__main__":
    sys.exit(main())
