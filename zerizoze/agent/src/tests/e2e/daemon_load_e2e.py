#!/usr/bin/env python3
"""The daemon under load and attack: hundreds of concurrent and silent peers, relayed
challenges, oversized and hostile first messages, dribbled handshakes. The real
executable in a private mount namespace (scripts/in-namespace.sh), loopback only.

  daemon_load_e2e.py --binary path/to/zerizoze [unittest options]
"""

import os
import resource
import selectors
import socket
import ssl
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import daemon_e2e as e2e  # noqa: E402
from daemon_e2e import Agent, HELLO_REPLY, DECL  # noqa: E402

appliance_client = e2e.appliance_client
UNKNOWN_COMMAND = DECL + '<agentError errorcode="5002" errormessage="Unknown command"/>'
REPORT = e2e.STRANGERS_REPORT


def tls(port, timeout=30, source=None):
    if source is None:
        return appliance_client.connect("127.0.0.1", port, None, timeout, e2e.CLIENT_CERT, e2e.CLIENT_KEY)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_cert_chain(e2e.CLIENT_CERT, e2e.CLIENT_KEY)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx.wrap_socket(bare(port, source), server_hostname="127.0.0.1")


def bare(port, source=None):
    return socket.create_connection(("127.0.0.1", port), timeout=30,
                                    source_address=(source, 0) if source else None)


# One address may hold only a share of the connections awaiting the challenge: peers
# that are to stay spread over several.
SOURCES = ["127.0.0.%d" % i for i in range(2, 18)]


def closed(sock, timeout=15):
    """Whether the agent closes the connection within `timeout` seconds without a message."""
    sock.settimeout(timeout)
    try:
        data = sock.recv(1)
    except (ConnectionResetError, ssl.SSLError, ssl.SSLEOFError):
        return True
    except socket.timeout:
        return False
    return data == b""


def count_closed(socks, timeout):
    """How many of the bare sockets the agent closes within `timeout` seconds."""
    sel = selectors.DefaultSelector()
    for s in socks:
        sel.register(s, selectors.EVENT_READ)
    done = 0
    deadline = time.monotonic() + timeout
    while done < len(socks) and time.monotonic() < deadline:
        for key, _ in sel.select(max(0.0, deadline - time.monotonic())):
            sel.unregister(key.fileobj)
            try:
                if key.fileobj.recv(1) == b"":
                    done += 1
            except OSError:
                done += 1
    sel.close()
    return done


def hello(port):
    with tls(port) as s:
        link = appliance_client.Link(s)
        link.send(b"<hello-connector/>")
        return link.recv()[2].decode()


def usage(pid):
    """(open descriptors, threads) of a process."""
    fds = len(os.listdir("/proc/%d/fd" % pid))
    with open("/proc/%d/status" % pid) as f:
        threads = int(next(l for l in f if l.startswith("Threads:")).split()[1])
    return fds, threads


def sanitized(pid):
    with open("/proc/%d/maps" % pid) as f:
        return any("libasan" in l or "libubsan" in l for l in f)


def wait_until(cond, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.2)
    return cond()


def close_all(socks):
    for s in socks:
        try:
            s.close()
        except OSError:
            pass


class ManyPeersTest(unittest.TestCase):
    """Hundreds of open sessions: descriptors past 1,024."""

    def test_silent_tls_and_bare_tcp_peers_past_1024_descriptors(self):
        agent = Agent(["LinkIoTimeout = 120"]).start()
        socks = []
        try:
            for i in range(300):
                socks.append(tls(agent.port, source=SOURCES[i % len(SOURCES)]))
            for i in range(1100):
                socks.append(bare(agent.port, SOURCES[i % len(SOURCES)]))
            self.assertTrue(wait_until(lambda: usage(agent.proc.pid)[0] > 1500, 30), usage(agent.proc.pid))
            self.assertEqual(HELLO_REPLY, hello(agent.port))
            self.assertIsNone(agent.proc.poll())
        finally:
            close_all(socks)
        self.assertEqual(HELLO_REPLY, hello(agent.port))
        self.assertEqual(0, agent.stop())

    def test_back_to_back_hellos_from_twelve_clients(self):
        agent = Agent().start()
        failures, counts = [], []
        stop = time.monotonic() + 8

        def client():
            n = 0
            while time.monotonic() < stop:
                try:
                    reply = hello(agent.port)
                except (OSError, ssl.SSLError, appliance_client.ConnectionClosed) as e:
                    failures.append(repr(e))
                    continue
                if reply != HELLO_REPLY:
                    failures.append(reply)
                n += 1
            counts.append(n)

        threads = [threading.Thread(target=client) for _ in range(12)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual([], failures[:5])
        self.assertGreater(sum(counts), 12 * 5)
        self.assertIsNone(agent.proc.poll())
        self.assertEqual(0, agent.stop())


class DescriptorShortageTest(unittest.TestCase):
    """A shortage of descriptors (its own case: it needs a build without the sanitizers)."""

    def test_out_of_descriptors_closes_the_excess_and_reports_once(self):
        agent = Agent().start(nofile=200)
        if sanitized(agent.proc.pid):
            # The sanitizers' type check of a virtual call probes memory through a pipe
            # whenever its small cache misses; with no descriptor left it calls a sound
            # object bad and ends the process.
            agent.stop()
            self.skipTest("needs a build without the sanitizers")
        socks = []
        try:
            for _ in range(400):
                socks.append(bare(agent.port))
            # The connections the agent cannot take are closed, not left in the backlog (one
            # at a time, so a loaded machine needs a while).
            self.assertGreater(count_closed(socks[-100:], 40), 50)
            self.assertIsNone(agent.proc.poll())
        finally:
            close_all(socks)
        self.assertTrue(wait_until(lambda: hello_or_none(agent.port) == HELLO_REPLY, 20))
        # Peers that have not passed the challenge are closed past their bound, before
        # descriptors run out; the shortage or the bound is reported once.
        log = agent.log()
        self.assertEqual(1, log.count("Unable to accept a connection") + log.count(REPORT))
        self.assertEqual(0, agent.stop())


def hello_or_none(port):
    try:
        return hello(port)
    except (OSError, ssl.SSLError, appliance_client.ConnectionClosed):
        return None


class AttackTest(unittest.TestCase):
    """What an attacker without the key can make of the first messages."""

    @classmethod
    def setUpClass(cls):
        cls.agent = Agent(["LinkIoTimeout = 4"]).start()

    @classmethod
    def tearDownClass(cls):
        assert cls.agent.stop() == 0

    def test_relayed_challenge_is_refused_and_closes(self):
        for comp_id in (0, 77):
            with self.subTest(comp_id=comp_id):
                victim = tls(self.agent.port)
                relay = tls(self.agent.port)
                try:
                    v = appliance_client.Link(victim)
                    v.send(b'<connectorconfiguration opcode="get" parameter="LogSize"/>')
                    comp, req, nonce = v.recv()
                    self.assertEqual(appliance_client.CHALLENGE_REQ_ID, req)
                    # The nonce goes back to the agent as our own challenge on a second connection.
                    appliance_client.Link(relay).send(nonce, comp_id, appliance_client.CHALLENGE_REQ_ID)
                    self.assertTrue(closed(relay))
                finally:
                    close_all([victim, relay])
        log = self.agent.log()
        # A stranger's own lines are dropped; it is counted in the report instead.
        self.assertNotIn("A challenge request on an accepted connection is never answered", log)
        self.assertIn(REPORT, log)
        self.assertNotIn("Sending Challenge Response", log)

    def test_size_limit_before_the_challenge(self):
        pad = lambda n: b'<hello-connector x="' + b"y" * n + b'"/>'  # noqa: E731
        cases = [
            ("just under 64 KiB", pad(65536 - 40), HELLO_REPLY),
            ("64 KiB and one byte", pad(65536 - 22), None),
            ("1 MiB", pad(1024 * 1024), None),
        ]
        for name, body, reply in cases:
            with self.subTest(name, size=len(body)):
                with tls(self.agent.port) as s:
                    link = appliance_client.Link(s)
                    if reply is None:
                        # Only the header goes out: the agent refuses at the length field.
                        s.sendall(appliance_client.frame(body)[:16])
                        self.assertTrue(closed(s))
                    else:
                        link.send(body)
                        self.assertEqual(reply, link.recv()[2].decode())
        self.assertNotIn("refusing a message of %d bytes" % len(pad(1024 * 1024)), self.agent.log())
        self.assertIn(REPORT, self.agent.log())

    def test_hostile_attribute_counts_are_refused_while_others_are_served(self):
        hostile = b"<hello-connector" + b" a=''" * 12000 + b"/>"
        many = b"<hello-connector" + b"".join(b' a%d="v"' % i for i in range(300)) + b"/>"
        replies = []

        def attack():
            for _ in range(5):
                with tls(self.agent.port) as s:
                    link = appliance_client.Link(s)
                    link.send(hostile)
                    replies.append(link.recv()[2].decode())

        attackers = [threading.Thread(target=attack) for _ in range(4)]
        for t in attackers:
            t.start()
        try:
            self.assertEqual(HELLO_REPLY, hello(self.agent.port))
            with tls(self.agent.port) as s:
                link = appliance_client.Link(s)
                link.send(many)
                self.assertEqual(UNKNOWN_COMMAND, link.recv()[2].decode())
        finally:
            for t in attackers:
                t.join()
        self.assertEqual([UNKNOWN_COMMAND] * 20, replies)

    def test_unauthenticated_host_prop_is_ignored(self):
        before = e2e.config_value("HostId")
        for cmd in ('<hello-connector version="4"><host-prop hostUuid="evil-1"/></hello-connector>',
                    '<upload-start name="x"><host-prop hostUuid="evil-2"/></upload-start>'):
            with self.subTest(cmd=cmd):
                with tls(self.agent.port) as s:
                    link = appliance_client.Link(s)
                    link.send(cmd.encode())
                    self.assertNotEqual(appliance_client.CHALLENGE_REQ_ID, link.recv()[1])
        self.assertEqual(before, e2e.config_value("HostId"))
        self.assertIn("Ignoring the host-prop of a hello-connector request", self.agent.log())

    def test_refused_secret_set_is_masked_in_the_log(self):
        rc, msgs, _ = self.agent.send(
            '<connectorconfiguration opcode="set" parameter="SharedSecret" value="leaked-secret-42"/>')
        self.assertIn('errorcode="5932"', msgs[0]["body"])
        log = self.agent.log()
        self.assertNotIn("leaked-secret-42", log)
        self.assertIn('parameter="SharedSecret" value="****************"', log)

    def test_dribbled_and_silent_handshakes_end_at_the_link_timeout(self):
        pid = self.agent.proc.pid
        # The one thread that ends connections at their deadline runs from the first.
        self.assertEqual(HELLO_REPLY, hello(self.agent.port))
        base_threads = usage(pid)[1]
        silent = [bare(self.agent.port) for _ in range(300)]
        dribbler = bare(self.agent.port)
        try:
            # A TLS record header announcing a long hello, then one byte every half second.
            dribbler.sendall(b"\x16\x03\x01\x02\x00")
            t0 = time.monotonic()
            ended = False
            while time.monotonic() - t0 < 30:
                try:
                    dribbler.sendall(b"\x01")
                except OSError:
                    ended = True
                    break
                dribbler.settimeout(0.5)
                try:
                    if dribbler.recv(1) == b"":
                        ended = True
                        break
                except socket.timeout:
                    pass
                except OSError:
                    ended = True
                    break
            self.assertTrue(ended)
            self.assertLess(time.monotonic() - t0, 4 + 4)
            self.assertEqual(len(silent), count_closed(silent, 10))
            # No thread stays behind for them.
            self.assertTrue(wait_until(lambda: usage(pid)[1] <= base_threads, 10), (usage(pid), base_threads))
        finally:
            close_all(silent + [dribbler])
        # Their own lines are dropped; they are counted once a minute.
        self.assertNotIn("not done within 4 seconds, giving up", self.agent.log())
        self.assertIn(REPORT, self.agent.log())


def main():
    args = sys.argv[1:]
    if "--binary" in args:
        i = args.index("--binary")
        e2e.BINARY = os.path.abspath(args[i + 1])
        del args[i:i + 2]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < 4096:
        print("needs an open-file limit of at least 4096 (have %d)" % hard, file=sys.stderr)
        return 77
    return e2e.run_suite(__name__, args)


if __name__ == "__main__":
    sys.exit(main())
