#!/usr/bin/env python3
"""What a peer that has not answered the challenge can take from the host (disk, budget,
descriptors, memory), and configuration requests that cannot be carried out: the real
daemon on the simulated host with the challenge on, one case per row of the table.

  prechallenge_e2e.py --binary path/to/zerizoze [unittest options]   (inside in-simhost.sh)

KDR_PACKAGE_MIB sets the size of the package sent before the answer (default 256).
"""

import collections
import os
import resource
import socket
import ssl
import subprocess
import sys
import threading
import time
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import daemon_e2e  # noqa: E402
from daemon_e2e import Agent, CONF, DECL, HELLO_REPLY, appliance_client, config_value  # noqa: E402
from daemon_load_e2e import close_all, usage, wait_until  # noqa: E402
from maintenance_e2e import Dialogue, agent_hmac, body_of, read  # noqa: E402

CHALLENGE_ON = ["ChallengeClient = true", "LinkIoTimeout = 600"]
MIB = 1 << 20
RESTORE = ('<restore-init jobname="{job}" opname="mount" backupname="IMG_{job}" sourceAppName="app" '
           'policyoptions="quorvanetype#db"/>')


def tls(port, timeout=60):
    return appliance_client.connect("127.0.0.1", port, None, timeout, daemon_e2e.CLIENT_CERT,
                                    daemon_e2e.CLIENT_KEY)


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def rss_kib(pid, field="VmRSS"):
    with open("/proc/%d/status" % pid) as f:
        return int(next(l for l in f if l.startswith(field + ":")).split()[1])


def reply_of(agent, command, after=(), timeout=90):
    """(element, value, errorcode, text) of the first reply, which must come and be
    well-formed."""
    d = Dialogue(agent, command)
    try:
        for body in after:
            d.send(body)
        body = d.recv(timeout)
    finally:
        d.close()
    if body is None:
        raise AssertionError("no reply to %s" % command[:80])
    x = ET.fromstring(body.decode())
    return x.tag, x.get("value"), x.get("errorcode"), body.decode()


def config(agent, attrs):
    return reply_of(agent, "<connectorconfiguration %s/>" % attrs)


def appliance_is_served(test, agent, job):
    """A hello, a configuration get and set, and a mount's restore-init are answered."""
    with tls(agent.port) as s:
        link = appliance_client.Link(s)
        link.send(b"<hello-connector/>")
        test.assertEqual(HELLO_REPLY, link.recv()[2].decode())
    test.assertEqual(("connectorconfiguration", "OK", None), config(agent, 'opcode="get" parameter="LogSize"')[:3])
    test.assertEqual(("restore-init", None), reply_of(agent, RESTORE.format(job=job))[::2][:2])


def stream(sock, stop, sent):
    """Sends one frame announced as 4 GiB, 1 MiB at a time, until the agent cuts it."""
    try:
        sock.sendall(appliance_client.frame(b"")[:4] + b"\0\0\0\0\0\0\0\0\xff\xff\xff\xff" +
                     (4 << 30).to_bytes(8, "big"))
        chunk = b"\0" * MIB
        while not stop.is_set():
            sock.sendall(chunk)
            sent[0] += len(chunk)
    except (OSError, ssl.SSLError):
        pass


class PreChallengeTest(unittest.TestCase):
    """Each row: what a stranger does before answering, and what the appliance still gets."""

    def agent(self, conf=(), nofile=None, env=None):
        a = Agent(list(CHALLENGE_ON) + list(conf)).start(nofile=nofile, env=env)
        self.agents = getattr(self, "agents", []) + [a]
        return a

    def tearDown(self):
        # An agent a failed row left running (only the ones started here, by their process).
        for agent in getattr(self, "agents", []):
            if agent.proc.poll() is None:
                agent.proc.kill()
                agent.proc.wait()
        self.agents = []
        subprocess.run(["/usr/bin/umount", "/kdr/config"], stderr=subprocess.DEVNULL)
        if getattr(self, "kdr_mounted", False):
            subprocess.run(["/usr/bin/umount", "-l", "/kdr"], check=True)

    def small_kdr(self, size):
        """A /kdr of its own size (tmpfs, inside the namespace)."""
        daemon_e2e.mount_keeping("/kdr", [], "size=%s,mode=0755" % size)
        self.kdr_mounted = True

    def test_a_body_of_another_length_than_announced_is_a_bad_request(self):
        """The appliance's upload request and a body longer or shorter than it says: the
        request's fault (5001), not a full disk (5128), and nothing is kept."""
        agent = self.agent()
        body = body_of(1 << 20)
        got = []
        for size in (len(body) - 1, len(body) + 1, 0):
            d = Dialogue(agent, '<upload-start version="1" filename="wrong.bin" hmac="%s" size="%d"/>'
                         % (agent_hmac(body), size))
            try:
                d.send(body)
                reply = d.recv(60)
            finally:
                d.close()
            got.append(ET.fromstring(reply.decode()).get("errorcode") if reply else None)
        self.assertEqual(["5001"] * 3, got)
        kept = [os.path.join(d, n) for top in ("/kdr", "/opt/kdr") for d, _, names in os.walk(top) for n in names
                if n == "wrong.bin" or n.startswith(".receiving-")]
        self.assertEqual([], kept)
        self.assertEqual(0, agent.stop())

    def test_rows(self):
        rows = [
            ("streams before the answer stop at the strangers' share above the disk's reserve", self.disk_reserve),
            ("peers that announce 4 GiB and stall hold nothing and are closed", self.stalled_announcers),
            ("1,500 unauthenticated connections holding messages", self.many_holders),
            ("a large package before the answer streams from its held file", self.package_before_answer),
            ("a stranger parked at its share of the disk leaves room for the appliance", self.parked_strangers),
            ("set and remove that cannot write connector.conf", self.unwritable_config),
            ("values the parser would drop, cut or cannot read", self.hostile_values),
        ]
        only = os.environ.get("KDR_ROW")
        for name, row in rows:
            if only and only not in row.__name__:
                continue
            with self.subTest(name):
                try:
                    row()
                finally:
                    self.tearDown()
                    self.kdr_mounted = False

    def disk_reserve(self):
        self.small_kdr("2g")
        agent = self.agent()
        total = os.statvfs("/kdr").f_blocks * os.statvfs("/kdr").f_frsize
        reserve = min(total // 10, 1 << 30)
        stop = threading.Event()
        lowest = [free_bytes("/kdr")]
        socks, threads, sent = [], [], [[0], [0]]
        try:
            for i in range(2):
                s = tls_from(agent.port, STRANGERS[i], 60)
                appliance_client.Link(s).send(b"<discover/>")
                socks.append(s)
                threads.append(threading.Thread(target=stream, args=(s, stop, sent[i])))
            for t in threads:
                t.start()
            # The appliance works meanwhile, also once the disk is at its reserve.
            deadline = time.monotonic() + 120
            while any(t.is_alive() for t in threads) and time.monotonic() < deadline:
                lowest[0] = min(lowest[0], free_bytes("/kdr"))
                if lowest[0] < reserve + 256 * MIB:
                    break
                time.sleep(0.05)
            appliance_is_served(self, agent, "D1")
            self.assertEqual(("connectorconfiguration", "OK", None),
                             config(agent, 'opcode="set" parameter="LogSize" value="31"')[:3])
            for t in threads:
                while t.is_alive() and time.monotonic() < deadline:
                    lowest[0] = min(lowest[0], free_bytes("/kdr"))
                    t.join(0.05)
            self.assertFalse(any(t.is_alive() for t in threads), "the streaming peers were not cut")
        finally:
            stop.set()
            close_all(socks)
            for t in threads:
                t.join()
        print("\n/kdr of %d MiB: reserve %d MiB, lowest free %d MiB, %d MiB streamed before the cut"
              % (total // MIB, reserve // MIB, lowest[0] // MIB, sum(n[0] for n in sent) // MIB), file=sys.stderr)
        self.assertGreaterEqual(lowest[0], reserve - 2 * MIB, "free space went below the reserve")
        self.assertGreater(sum(n[0] for n in sent), total // 2, "the peers were cut before the disk was used")
        # Cut at the share of the space above the reserve that strangers may hold: a quarter
        # of it stays free.
        self.assertGreaterEqual(lowest[0], reserve + (total - reserve) // 4 - 64 * MIB)
        self.assertEqual("31", config_value("LogSize"))
        # What the cut peers held is gone.
        self.assertTrue(wait_until(lambda: free_bytes("/kdr") > total - 256 * MIB, 20))
        self.assertEqual(0, agent.stop())

    def stalled_announcers(self):
        agent = self.agent()
        stalled = []
        try:
            for _ in range(2):
                s = tls(agent.port)
                appliance_client.Link(s).send(b"<discover/>")
                s.sendall(appliance_client.MAGIC + b"\0\0\0\0\0\0\0\0\xff\xff\xff\xff" + (4 << 30).to_bytes(8, "big"))
                stalled.append(s)
            t0 = time.monotonic()
            time.sleep(1)
            body = body_of(MIB)
            got = reply_of(agent, '<upload-start version="1" filename="stall.pkg" hmac="%s" size="%d"/>'
                           % ("00" * 20, len(body)), [body])
            self.assertEqual(("upload-finish", "failed", "5126"), got[:3])  # received whole, digest checked
            got = reply_of(agent, '<packagemgmt opcode="upload" apptype="oracle" version="19c" filename="s.zip" '
                           'size="%d" hmac="%s"/>' % (len(body), agent_hmac(body)), [body])
            self.assertEqual(("packagemgmt", "OK", None), got[:3])
            self.assertTrue(body == read("/opt/kdr/packages/oracle/19c/s.zip"))
            for s in stalled:
                s.settimeout(60)
                with self.assertRaises((appliance_client.ConnectionClosed, OSError, ssl.SSLError)):
                    link = appliance_client.Link(s)
                    while True:
                        link.recv()  # the challenge, then the end
            self.assertLess(time.monotonic() - t0, 15 + 20, "the stalled peers were not closed after the stall")
        finally:
            close_all(stalled)
        self.assertNotIn("Refusing a file of", agent.log())
        self.assertEqual(0, agent.stop())

    def many_holders(self):
        # Their deadline scaled to 45 s: the 1,500 take a while to come in. One address may
        # have only an eighth of the bound: they come from the strangers' eight.
        agent = self.agent(nofile=20000, env={"KDR_TEST_TIMESCALE": "3"})
        socks = []
        stop = threading.Event()

        def keep_talking():
            # Empty frames hold no data and keep the connections from falling silent.
            while not stop.wait(3):
                for s in list(socks):
                    try:
                        s.sendall(appliance_client.frame(b""))
                    except (OSError, ssl.SSLError):
                        pass

        keeper = threading.Thread(target=keep_talking)
        keeper.start()
        failures = 0
        try:
            for i in range(1500):
                try:
                    s = tls_from(agent.port, STRANGERS[i % len(STRANGERS)], 30)
                    link = appliance_client.Link(s)
                    link.send(b"<discover/>")
                    link.send(b"<p>" + b"x" * (60 << 10) + b"</p>")
                    for _ in range(15):
                        link.send(b"<q/>")
                    socks.append(s)
                except (OSError, ssl.SSLError):
                    failures += 1
            fds, threads = usage(agent.proc.pid)
            print("\n1,500 holders: %d descriptors, %d threads, %d KiB resident, %d connections refused"
                  % (fds, threads, rss_kib(agent.proc.pid), failures), file=sys.stderr)
            self.assertEqual(0, failures)
            self.assertLess(fds, 1500 * 9 + 200)
            appliance_is_served(self, agent, "M1")
        finally:
            stop.set()
            keeper.join()
            close_all(socks)
        self.assertIsNone(agent.proc.poll())
        self.assertEqual(0, agent.stop())

    def package_before_answer(self):
        size = int(os.environ.get("KDR_PACKAGE_MIB", "256")) * MIB
        agent = self.agent()
        pid = agent.proc.pid
        self.assertEqual(("connectorconfiguration", "OK", None), config(agent, 'opcode="get" parameter="LogSize"')[:3])
        base = rss_kib(pid)
        peak = [base]
        done = threading.Event()

        def sample():
            while not done.wait(0.05):
                try:
                    peak[0] = max(peak[0], rss_kib(pid))
                except OSError:
                    return

        sampler = threading.Thread(target=sample)
        sampler.start()
        block = body_of(MIB)
        import hashlib
        import hmac as hmac_
        mac = hmac_.new(appliance_client.load_challenge_key(daemon_e2e.KEYS), digestmod=hashlib.sha1)
        for _ in range(size // MIB):
            mac.update(block)
        try:
            with tls(agent.port, 300) as s:
                link = appliance_client.Link(s)
                link.send(b'<packagemgmt opcode="upload" apptype="oracle" version="19c" filename="big.zip" '
                          b'size="%d" hmac="%s"/>' % (size, mac.hexdigest().encode()))
                # The whole body goes out before the challenge is even read.
                s.sendall(appliance_client.MAGIC + b"\0\0\0\0\0\0\0\0" + size.to_bytes(4, "big"))
                for _ in range(size // MIB):
                    s.sendall(block)
                comp, req, nonce = link.recv()
                self.assertEqual(appliance_client.CHALLENGE_REQ_ID, req)
                link.send(appliance_client.challenge_answer(nonce, appliance_client.load_challenge_key(daemon_e2e.KEYS),
                                                            "answer"))
                s.settimeout(300)
                while True:
                    comp, req, body = link.recv()
                    if comp != appliance_client.HEARTBEAT_COMP_ID:
                        break
        finally:
            done.set()
            sampler.join()
        self.assertEqual(DECL + '<packagemgmt value="OK"/>', body.decode())
        path = "/opt/kdr/packages/oracle/19c/big.zip"
        self.assertEqual(size, os.path.getsize(path))
        growth = (peak[0] - base) // 1024
        print("\npackage of %d MiB before the answer: resident memory %d KiB at rest, grew by %d MiB"
              % (size // MIB, base, growth), file=sys.stderr)
        self.assertLess(growth, 64)
        os.unlink(path)
        self.assertEqual(0, agent.stop())

    def parked_strangers(self):
        self.small_kdr("2g")
        # A deadline of 60 s, so that the strangers can stay parked while the appliance works.
        agent = self.agent(env={"KDR_TEST_TIMESCALE": "4"})
        st = os.statvfs("/kdr")
        total = st.f_blocks * st.f_frsize
        reserve = min(total // 10, 1 << 30)
        above = free_bytes("/kdr") - reserve
        parkers, lowest = [], [free_bytes("/kdr")]
        try:
            # One stranger, two connections, each holding just under a quarter of the space
            # above the reserve: together just under what one address may hold.
            for _ in range(2):
                s = tls_from(agent.port, STRANGERS[0], 60)
                appliance_client.Link(s).send(b"<discover/>")
                s.sendall(appliance_client.MAGIC + b"\0\0\0\0\0\0\0\0\xff\xff\xff\xff" + (4 << 30).to_bytes(8, "big"))
                chunk = b"\0" * MIB
                for _ in range(above // 4 // MIB - 16):
                    s.sendall(chunk)
                parkers.append(s)
            self.assertTrue(wait_until(lambda: free_bytes("/kdr") < reserve + above // 2 + 64 * MIB, 60),
                            (free_bytes("/kdr"), reserve, above))
            parked = free_bytes("/kdr")
            size = 64 * MIB
            body = body_of(size)
            got = reply_of(agent, '<packagemgmt opcode="upload" apptype="oracle" version="19c" filename="p.zip" '
                           'size="%d" hmac="%s"/>' % (size, agent_hmac(body)), [body], timeout=120)
            self.assertEqual(("packagemgmt", "OK", None), got[:3], got)
            self.assertTrue(body == read("/opt/kdr/packages/oracle/19c/p.zip"))
            got = reply_of(agent, '<upload-start apptype="oracle" version="19c" filename="u.zip" hmac="%s" size="%d"/>'
                           % (agent_hmac(body), size), [body], timeout=120)
            self.assertEqual(("upload-finish", "OK", None), got[:3], got)
            lowest[0] = min(lowest[0], free_bytes("/kdr"))
            for s in parkers:  # still there, not cut
                s.sendall(b"\0")
        finally:
            close_all(parkers)
        print("\n/kdr of %d MiB: reserve %d MiB, one stranger parked %d MiB, lowest free %d MiB; the appliance's "
              "64 MiB package behind its command and a 64 MiB upload answered OK"
              % (total // MIB, reserve // MIB, (total - parked) // MIB, lowest[0] // MIB),
              file=sys.stderr)
        self.assertGreaterEqual(lowest[0], reserve)
        # What the strangers held goes with them.
        self.assertTrue(wait_until(lambda: free_bytes("/kdr") > total - 256 * MIB, 30))
        self.assertEqual(0, agent.stop())

    def unwritable_config(self):
        for how in ("read-only /kdr/config", "full disk"):
            with self.subTest(how):
                if how == "full disk":
                    self.small_kdr("64m")
                agent = self.agent(["LogSize = 20"])
                if how == "full disk":
                    with open("/kdr/filler", "wb") as f:
                        try:
                            while True:
                                f.write(b"\0" * MIB)
                                f.flush()
                        except OSError:
                            pass
                else:
                    subprocess.run(["/usr/bin/mount", "--bind", "/kdr/config", "/kdr/config"], check=True)
                    subprocess.run(["/usr/bin/mount", "-o", "remount,bind,ro", "/kdr/config"], check=True)
                before = read(CONF)
                for attrs in ('opcode="set" parameter="LogSize" value="33"', 'opcode="remove" parameter="LogSize"'):
                    got = config(agent, attrs)
                    self.assertEqual(("connectorconfiguration", "failed", "5932"), got[:3], attrs)
                    self.assertIn("Cannot write connector.conf: ", got[3])
                    self.assertEqual(before, read(CONF))
                    got = config(agent, 'opcode="get" parameter="LogSize"')
                    self.assertIn('name="LogSize" value="20"', got[3])
                self.assertEqual(0, agent.stop())
                self.tearDown()
                self.kdr_mounted = False

    def hostile_values(self):
        agent = self.agent(["LogSize = 20"])
        before = read(CONF)
        cases = [
            ("undefined entity", b'<connectorconfiguration opcode="set" parameter="LogSize" value="&x;"/>'),
            ("raw NUL", b'<connectorconfiguration opcode="set" parameter="LogSize" value="2\x001"/>'),
            ("not UTF-8", b'<connectorconfiguration opcode="set" parameter="LogSize" value="\xff\xfe7"/>'),
            ("character reference to NUL", b'<connectorconfiguration opcode="set" parameter="LogSize" value="&#0;"/>'),
            ("remove with an undefined entity", b'<connectorconfiguration opcode="remove" parameter="LogSize" '
                                                b'note="&x;"/>'),
            ("entity of the request's own DTD", b'<!DOCTYPE connectorconfiguration [<!ENTITY a "33">]>'
                                                b'<connectorconfiguration opcode="set" parameter="LogSize" value="&a;"/>'),
            ("attribute default of the request's own DTD",
             b'<!DOCTYPE connectorconfiguration [<!ATTLIST connectorconfiguration value CDATA "33">]>'
             b'<connectorconfiguration opcode="set" parameter="LogSize"/>'),
            ("bare document type", b'<!DOCTYPE connectorconfiguration>'
                                   b'<connectorconfiguration opcode="set" parameter="LogSize" value="33"/>'),
        ]
        for name, command in cases:
            with self.subTest(name):
                with tls(agent.port) as s:
                    link = appliance_client.Link(s)
                    link.send(command)
                    while True:
                        comp, req, body = link.recv()
                        if req == appliance_client.CHALLENGE_REQ_ID and body.startswith(b"<challenge"):
                            link.send(appliance_client.challenge_answer(
                                body, appliance_client.load_challenge_key(daemon_e2e.KEYS), "answer"))
                            continue
                        break
                x = ET.fromstring(body.decode())
                self.assertEqual(("connectorconfiguration", "failed", "5932"),
                                 (x.tag, x.get("value"), x.get("errorcode")), body)
                self.assertEqual(before, read(CONF))
        # Other requests: the dispatcher's code for text that is not XML.
        for command in ('<discover appname="&x;"/>', '<!DOCTYPE discover [<!ENTITY a "x">]><discover appname="&a;"/>',
                        '<!DOCTYPE discover><discover jobname="D1" level="deep"/>'):
            with self.subTest(command):
                got = reply_of(agent, command)
                self.assertEqual(("agentError", "5002"), (got[0], got[2]))
        # A value over the parser's limit cannot come before the challenge at all.
        with tls(agent.port) as s:
            link = appliance_client.Link(s)
            s.sendall(appliance_client.frame(b'<connectorconfiguration opcode="set" parameter="LogSize" value="' +
                                             b"9" * (12 * MIB) + b'"/>')[:16])
            with self.assertRaises((appliance_client.ConnectionClosed, OSError, ssl.SSLError)):
                link.recv()
        self.assertEqual(before, read(CONF))
        # The predefined entities still work, and every listing stays well-formed.
        self.assertEqual(("connectorconfiguration", "OK", None),
                         config(agent, 'opcode="set" parameter="LogSize" value="2&amp;&lt;&quot;1"')[:3])
        self.assertEqual("2&<\"1", config_value("LogSize"))
        self.assertIn('value="2&amp;&lt;&quot;1"', config(agent, 'opcode="get" parameter="LogSize"')[3])
        config(agent, 'opcode="get_all"')
        self.assertEqual(0, agent.stop())


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return daemon_e2e.main(__name__)


STRANGERS = ["127.0.0.%d" % i for i in range(2, 34)]


def connect_from(port, source, timeout=10):
    return socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))


def tls_from(port, source, timeout=10):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_cert_chain(daemon_e2e.CLIENT_CERT, daemon_e2e.CLIENT_KEY)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx.wrap_socket(connect_from(port, source, timeout), server_hostname="127.0.0.1")


class Flood:
    """Connections at `rate` a second from `sources` in turn, each left open and silent
    (the newest `keep` of them) until stop(). Bare TCP connects come from the generator
    the build made (KDR_CONNECT_FLOOD: a few thousand a second); TLS handshakes from
    threads here."""

    def __init__(self, port, rate, handshake=False, sources=STRANGERS[:4], workers=4, keep=3000):
        self.port, self.rate, self.handshake, self.sources, self.keep = port, rate, handshake, sources, keep
        self.stopping = threading.Event()
        self.made = [0] * workers
        self.failed = [0] * workers
        self.proc = None
        self.how = ""
        self.threads = [] if not handshake else [
            threading.Thread(target=self.run, args=(i, workers, keep // workers)) for i in range(workers)]

    def run(self, i, workers, keep):
        held = collections.deque()
        per = self.rate / workers
        started = time.monotonic()
        while not self.stopping.is_set():
            due = int((time.monotonic() - started) * per)
            if self.made[i] + self.failed[i] >= due:
                time.sleep(0.002)
                continue
            source = self.sources[(self.made[i] + self.failed[i] + i) % len(self.sources)]
            try:
                s = tls_from(self.port, source, 5)
                held.append(s)
                self.made[i] += 1
            except (OSError, ssl.SSLError):
                self.failed[i] += 1
            while len(held) > keep:
                held.popleft().close()
        close_all(held)

    def start(self):
        self.t0 = time.monotonic()
        if not self.handshake:
            self.proc = subprocess.Popen([os.environ["KDR_CONNECT_FLOOD"], "--port", str(self.port), "--rate",
                                          str(self.rate), "--keep", str(self.keep), "--sources",
                                          ",".join(self.sources)], stdout=subprocess.PIPE, text=True)
        for t in self.threads:
            t.start()
        return self

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join()
        if self.proc:
            self.proc.terminate()
            out = self.proc.communicate(timeout=60)[0].split()
            self.made, self.failed = [int(out[1])], [int(out[3])]
            self.how = " (%s at once, %s with an error, %s not completed in 5 s)" % (out[7], out[9], out[11])
        self.seconds = time.monotonic() - self.t0
        return sum(self.made), sum(self.failed)


def login(agent):
    """One appliance request that needs the challenge passed; its reply's value."""
    try:
        got = reply_of(agent, '<connectorconfiguration opcode="get" parameter="LogSize"/>', timeout=30)
    except (OSError, ssl.SSLError, appliance_client.ConnectionClosed, AssertionError):
        return None
    return got[1]


class StrangersCase(unittest.TestCase):
    """An agent with the challenge on and the pairing secret; the figures of each case
    are printed at the end. Waits are scaled (KDR_TEST_TIMESCALE, where the build honours
    it) so that each case takes a few seconds."""

    SCALE = 0.2
    FIGURES = []

    @classmethod
    def tearDownClass(cls):
        for line in cls.FIGURES:
            print(line, file=sys.stderr)

    def agent(self, nofile):
        a = Agent(list(CHALLENGE_ON) + ["SharedSecret = the-pairing-secret"]).start(
            nofile=nofile, env={"KDR_TEST_TIMESCALE": str(self.SCALE)})
        self.addCleanup(lambda: a.proc.poll() is None and (a.proc.kill(), a.proc.wait()))
        return a

    def appliance_works(self, agent, logins=100, upload_mib=64, name="flood.zip"):
        results = []
        lock = threading.Lock()

        def worker(n):
            for _ in range(n):
                v = login(agent)
                with lock:
                    results.append(v)

        threads = [threading.Thread(target=worker, args=(logins // 10,)) for _ in range(10)]
        for t in threads:
            t.start()
        body = body_of(upload_mib * MIB)
        d = Dialogue(agent, '<upload-start apptype="oracle" version="19c" filename="%s" hmac="%s" size="%d"/>'
                     % (name, agent_hmac(body), len(body)))
        try:
            d.send(body)
            reply = d.recv(120)
        except (OSError, ssl.SSLError, appliance_client.ConnectionClosed):
            reply = None
        finally:
            d.close()
        for t in threads:
            t.join()
        return results.count("OK"), len(results), reply


class StrangerFloodTest(StrangersCase):
    """Strangers from other addresses flood the agent while the appliance logs in and
    uploads: every appliance request is served, descriptors stay below the limit less the
    reserve kept for connections that passed, and what a stranger holds does not grow
    with the open-file limit."""

    def sample_fds(self, pid, stop, peak):
        while not stop.wait(0.02):
            try:
                peak[0] = max(peak[0], usage(pid)[0])
            except OSError:
                return

    def flood_case(self, nofile, bound, handshake, sources=STRANGERS[:4]):
        agent = self.agent(nofile)
        reserve = max(nofile // 4, 64)
        peak, stop = [0], threading.Event()
        sampler = threading.Thread(target=self.sample_fds, args=(agent.proc.pid, stop, peak))
        sampler.start()
        flood = Flood(agent.port, 2000, handshake=handshake, sources=sources).start()
        try:
            # The strangers alone first: what they take is what the bound lets them have.
            time.sleep(3)
            strangers_peak = peak[0]
            # The appliance's first connection since the start, then the rest of them.
            first = login(agent)
            ok, asked, upload = self.appliance_works(agent)
            # Long enough to come many times over the bound, however fast the appliance was.
            while time.monotonic() - flood.t0 < 15 * bound / 2000:
                time.sleep(0.2)
        finally:
            made, failed = flood.stop()
            stop.set()
            sampler.join()
        what = "TLS" if handshake else "bare TCP"
        self.FIGURES.append("%s flood from %d addresses at bound %d (open-file limit %d): %d connects in %.1f s "
                            "(%d/s, %d failed%s); appliance first login %s, %d of %d logins OK, 64 MiB upload %s; "
                            "peak %d descriptors of strangers alone (limit less reserve %d), %d with the appliance's" % (
                                what, len(sources), bound, nofile, made, flood.seconds, made / flood.seconds, failed, flood.how,
                                first, ok, asked, "OK" if upload and b'value="OK"' in upload else upload, strangers_peak,
                                nofile - reserve, peak[0]))
        self.assertEqual("OK", first)
        self.assertEqual(asked, ok)
        self.assertEqual(DECL + '<upload-finish value="OK"/>', upload.decode() if upload else upload)
        # The reserve is the appliance's: its sessions that passed (and linger) may use it.
        self.assertLessEqual(strangers_peak, nofile - reserve)
        self.assertLess(peak[0], nofile)
        # Whatever rate a loaded machine lets it reach, the flood came many times over the
        # bound, and the bound was full (the report's figure below).
        if not handshake:
            self.assertGreater(made, 10 * bound, "the flood did not come many times over the bound")
        self.assertTrue(wait_until(lambda: "at most %d such at once" % bound in agent.log(), 70), agent.log()[-2000:])
        self.assertIsNone(agent.proc.poll())
        self.assertEqual(0, agent.stop())

    def test_bare_flood_at_bound_96(self):
        self.flood_case(1024, 96, False)

    def test_bare_flood_at_bound_1875(self):
        self.flood_case(20000, 1875, False)

    def test_strangers_from_32_addresses_never_keep_the_appliance_out(self):
        self.flood_case(1024, 96, False, sources=STRANGERS[:32])

    def test_a_resolver_that_never_answers_holds_no_refusal_up(self):
        """The acceptor closes each connection it refuses at once: nothing on that path
        waits on a name lookup, even when the resolver never answers (as a loaded one
        under a flood's reverse lookups does not)."""
        with open("/proc/self/mountinfo") as m:
            if not any(l.split()[4] == "/etc" and " - overlay " in l for l in m):
                self.skipTest("needs the rig's own /etc")
        sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # takes queries, answers none
        sink.bind(("127.0.3.53", 53))
        self.addCleanup(sink.close)
        if os.path.lexists("/etc/resolv.conf"):
            os.unlink("/etc/resolv.conf")  # the rig's overlay: the host's file stays
        with open("/etc/resolv.conf", "w") as f:
            f.write("nameserver 127.0.3.53\noptions timeout:5 attempts:2\n")
        agent = self.agent(1024)
        # One stranger 24 past its address's share (16): each of those is refused and closed.
        held = [connect_from(agent.port, STRANGERS[0]) for _ in range(40)]
        try:
            t0 = time.monotonic()
            first = login(agent)
            took = time.monotonic() - t0
        finally:
            close_all(held)
        self.FIGURES.append("a resolver that never answers, 24 refused: the appliance's login %s after %.1f s"
                            % (first, took))
        self.assertEqual("OK", first)
        self.assertLess(took, 5)
        self.assertEqual(0, agent.stop())

    def test_tls_flood_keeps_descriptors_below_the_reserve(self):
        self.flood_case(1024, 96, True)

    def test_a_strangers_memory_does_not_grow_with_the_open_file_limit(self):
        """Strangers that passed the TLS handshake and sent a command, each in its challenge
        (its session and reactors made), held while the daemon's resident memory is read,
        at two open-file limits (the most this rig may set is its own hard limit); then they
        go at their deadline, and the report says the bound."""
        held, scale = 64, 0.4
        per_session, bounds = {}, {}
        for nofile in (1024, 20000):
            agent = Agent(list(CHALLENGE_ON) + ["SharedSecret = the-pairing-secret"]).start(
                nofile=nofile, env={"KDR_TEST_TIMESCALE": str(scale)})
            self.addCleanup(lambda a=agent: a.proc.poll() is None and (a.proc.kill(), a.proc.wait()))
            self.assertEqual("OK", login(agent))
            time.sleep(6)  # the appliance's session is over (its linger too)
            before = rss_kib(agent.proc.pid)
            peers = []
            try:
                for i in range(held):
                    s = tls_from(agent.port, STRANGERS[i % 4], 30)
                    s.settimeout(30)
                    link = appliance_client.Link(s)
                    link.send(b'<discover jobname="X1"/>')
                    peers.append((s, link))
                for s, link in peers:
                    self.assertIn(b"challenge", link.recv()[2])  # in its challenge: its session is up
                after = rss_kib(agent.proc.pid)
                self.assertTrue(wait_until(lambda: "at most" in agent.log(), 30), agent.log()[-2000:])
            finally:
                close_all([s for s, _ in peers])
            per_session[nofile] = (after - before) / held
            line = next(l for l in agent.log().splitlines() if "at most" in l)
            bounds[nofile] = int(line.split("at most ")[1].split()[0])
            self.assertEqual("OK", login(agent))
            self.assertEqual(0, agent.stop())
        self.FIGURES.append("memory of a stranger in its challenge: " + ", ".join(
            "%d KiB at open-file limit %d (bound %d)" % (per_session[n], n, bounds[n]) for n in sorted(per_session)))
        # The limit adds next to nothing to each (a table sized to it took 32 bytes a
        # descriptor of it: 625 KiB at 20,000, 16 MiB at 524,288).
        self.assertLess(per_session[20000], per_session[1024] + 160, per_session)
        self.assertEqual((96, 1875), (bounds[1024], bounds[20000]))



# Strangers of other prefixes than the appliance's (127.0.0.1): all of 127/8 is this
# host's loopback, so any of them can be bound without a namespace.
DRIPPERS = ["127.1.0.%d" % i for i in range(2, 18)]
FLOODERS = ["127.2.%d.%d" % (i // 200, 1 + i % 200) for i in range(1000)]


def tls_flood(port, *args):
    """The C client of the build (OpenSSL, several processes) against `port`, with a
    certificate of its own as any peer may make."""
    return subprocess.Popen([os.environ["KDR_TLS_FLOOD"], "--port", str(port), "--cert", daemon_e2e.CLIENT_CERT,
                             "--key", daemon_e2e.CLIENT_KEY] + [str(a) for a in args], stdout=subprocess.PIPE,
                            text=True)


def figures_of(proc):
    proc.terminate()
    out = proc.communicate(timeout=60)[0].split()
    return {k: float(v) for k, v in zip(out[0::2], out[1::2])}


class StrangerRateTest(StrangersCase):
    """Strangers that come back as fast as they are shut down, or come faster than the
    agent may take them: the appliance keeps its logins and its upload, also as a new
    address and after a restart, and the strangers write nothing to the log but the
    count. Floods are short; bench/stranger_flood.py measures the same at full size."""

    PASSED = os.path.join(os.path.dirname(CONF), "passed-peers")

    def stranger_lines(self, log):
        return [l for l in log.splitlines() if "127.1.0." in l or "127.2." in l]

    def test_upload_drips_leave_the_appliance_its_logins_before_and_after_a_restart(self):
        agent = self.agent(1024)  # at most 96 strangers at once
        rounds = []
        for restarted in (False, True):
            if restarted:
                self.assertEqual(0, agent.stop())
                agent.start(nofile=1024, env={"KDR_TEST_TIMESCALE": str(self.SCALE)})
            log0 = len(agent.log())
            drips = tls_flood(agent.port, "--mode", "drip", "--keep", 300, "--every", 500, "--processes", 4,
                              "--sources", ",".join(DRIPPERS))
            try:
                time.sleep(4)  # the house full, and the first of them shut down at their deadline
                logins = [login(agent) for _ in range(5)]
            finally:
                f = figures_of(drips)
            rounds.append((restarted, logins, f, len(agent.log()) - log0))
        self.FIGURES.append("upload drips from 16 addresses, bound 96: " + "; ".join(
            "%s: logins %s, %d drips opened (%d again after a close), %d failed, log +%d bytes in %.0f s" % (
                "after a restart" if r else "a new appliance", l, f["made"], f["reopened"], f["failed"], grew,
                f["seconds"]) for r, l, f, grew in rounds))
        for restarted, logins, f, _ in rounds:
            self.assertEqual(["OK"] * 5, logins, "after a restart" if restarted else "before")
            self.assertGreater(f["reopened"], 96, "the drips were not shut down and reopened")
        # Kept for the restart: root's alone, the appliance's address in it.
        st = os.stat(self.PASSED)
        self.assertEqual(0o600, st.st_mode & 0o777)
        with open(self.PASSED) as k:
            self.assertEqual(["127.0.0.1"], [l.split()[0] for l in k])
        self.assertEqual([], self.stranger_lines(agent.log())[:5])
        self.assertIsNone(agent.proc.poll())
        self.assertEqual(0, agent.stop())

    def test_floods_faster_than_the_rate_leave_the_appliance_its_logins_and_upload(self):
        results = []
        for what in ("TLS handshakes", "bare connects"):
            agent = self.agent(20000)  # one upload each: it starts an upgrade
            log0 = len(agent.log())
            if what == "TLS handshakes":
                flood = tls_flood(agent.port, "--mode", "handshake", "--rate", 4000, "--processes", 4,
                                  "--prefix", "127.2")
            else:
                flood = subprocess.Popen([os.environ["KDR_CONNECT_FLOOD"], "--port", str(agent.port), "--rate",
                                          "4000", "--keep", "3000", "--sources", ",".join(FLOODERS)],
                                         stdout=subprocess.PIPE, text=True)
            try:
                time.sleep(1)
                first = login(agent)
                ok, asked, upload = self.appliance_works(agent, logins=40, upload_mib=64)
            finally:
                f = figures_of(flood)
            grew = len(agent.log()) - log0
            strangers = self.stranger_lines(agent.log())
            self.assertIsNone(agent.proc.poll())
            self.assertEqual(0, agent.stop())
            results.append((what, first, ok, asked, upload, f, grew, strangers))
            self.FIGURES.append("%s at 4,000/s asked from a /16: %d made in %.1f s (%d/s), %d failed; appliance "
                                "first login %s, %d of %d logins OK, 64 MiB upload %s; log +%d bytes" % (
                                    what, f["made"], f["seconds"], f["made"] / f["seconds"], f["failed"], first,
                                    ok, asked, "OK" if upload and b'value="OK"' in upload else upload, grew))
        for what, first, ok, asked, upload, f, grew, strangers in results:
            self.assertEqual("OK", first, what)
            self.assertEqual(asked, ok, what)
            self.assertEqual(DECL + '<upload-finish value="OK"/>', upload.decode() if upload else upload, what)
            self.assertEqual([], strangers[:5], what)


class DripTest(StrangersCase):
    """A peer that keeps its connection with a drip goes at its deadline (scaled: the
    agent must honour KDR_TEST_TIMESCALE)."""

    def test_drips_are_closed_at_the_deadline(self):
        agent = self.agent(1024)
        deadline = 15 * self.SCALE
        every = 14 * self.SCALE / 4  # well within the silence allowed (15 s, unscaled)

        def empty_frames(s):
            s.sendall(appliance_client.frame(b""))

        def text_byte(s):
            s.sendall(b"<")

        def command_then_empty_frames(s):
            # In its challenge: the command went, the answer never comes.
            empty_frames(s)

        peers = []
        t0 = time.monotonic()
        for name, drip in (("an empty frame", empty_frames), ("a text-mode byte", text_byte),
                           ("in its challenge, an empty frame", command_then_empty_frames),
                           ("an upload request, its body a text-mode byte", text_byte),
                           ("silent after its hello's reply", lambda s: None)):
            s = tls_from(agent.port, STRANGERS[0])
            if drip is command_then_empty_frames:
                appliance_client.Link(s).send(b'<discover jobname="X1"/>')
            if name.startswith("an upload request"):
                # Served without the challenge; the body it announces never comes.
                s.sendall(b'<upload-start version="1" filename="drip.bin" hmac="00" size="1000000"/>\n')
            if name.startswith("silent after"):
                link = appliance_client.Link(s)
                link.send(b"<hello-connector/>")
                self.assertEqual(HELLO_REPLY, link.recv()[2].decode())
            peers.append((name, s, drip))
        raw = connect_from(agent.port, STRANGERS[1])
        raw.sendall(b"\x16\x03\x01\x02\x00")  # a TLS hello announced, then one byte at a time
        peers.append(("a dribbled TLS hello", raw, lambda s: s.sendall(b"\x01")))
        closed_at = {}
        while len(closed_at) < len(peers) and time.monotonic() - t0 < deadline + 20:
            for name, s, drip in peers:
                if name in closed_at:
                    continue
                try:
                    drip(s)
                    s.settimeout(every)
                    while True:
                        data = s.recv(4096)
                        if not data:
                            raise ConnectionResetError
                except (socket.timeout, ssl.SSLWantReadError):
                    continue
                except (OSError, ssl.SSLError):
                    closed_at[name] = time.monotonic() - t0
        close_all([s for _, s, _ in peers])
        self.FIGURES.append("drips, deadline %.1f s (15 s unscaled): %s" % (
            deadline, ", ".join("%s closed after %.1f s" % (n, closed_at.get(n, -1)) for n, _, _ in peers)))
        self.assertEqual(sorted(n for n, _, _ in peers), sorted(closed_at))
        for name, at in closed_at.items():
            self.assertGreaterEqual(at, deadline - 0.5, name)
            self.assertLess(at, deadline + 4 * every + 2, name)
        self.assertEqual("OK", login(agent))
        self.assertEqual(0, agent.stop())


if __name__ == "__main__":
    sys.exit(main())
