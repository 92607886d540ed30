#!/usr/bin/env python3
"""Load on the daemon: N appliance clients at once, each connecting over TLS, passing the
challenge and sending a hello. Prints successes, failures, p50 and p99 latency, and the
agent's resident memory, open descriptors and threads before the round and once its
sessions have ended. Loopback only; the agent runs in a private mount namespace.

  scripts/in-namespace.sh python3 bench/daemon_load.py --clients 100,300 --processes 6
  scripts/in-namespace.sh python3 bench/daemon_load.py --clients 300,1000 --flood handshake:4000

--flood KIND:RATE runs strangers beside each round, from 127.2.0.0/16 (another prefix
than the clients'): full TLS handshakes from the build's C client (tlsflood, several
processes) or bare connects (connectflood), RATE a second; --tools names the folder
holding both (default: build/test's).

--binary names the agent; without it the agent of a build without the sanitizers is
taken: build/rel's (the by-hand build), else build/demo's (which scripts/test.sh makes),
else build/demo's is built first.
"""

import argparse
import multiprocessing
import os
import resource
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
AGENT = os.path.join("zerizoze", "agent", "src", "zerizoze")
sys.path.insert(0, os.path.join(HERE, "..", "zerizoze", "agent", "src", "tests", "e2e"))

import daemon_e2e as e2e  # noqa: E402

client = e2e.appliance_client


def one_client(port, key, cert, certkey):
    """Seconds for connect + challenge + hello, or the failure's text."""
    t0 = time.monotonic()
    try:
        with client.connect("127.0.0.1", port, None, 60, cert, certkey) as s:
            link = client.Link(s)
            # A heartbeat is challenged; the hello after it goes through as passed.
            link.send(b"", client.HEARTBEAT_COMP_ID, 0)
            comp, req, body = link.recv()
            if req != client.CHALLENGE_REQ_ID:
                return "no challenge: %r" % body[:80]
            link.send(client.challenge_answer(body, key, "answer"))
            link.send(b"<hello-connector/>")
            comp, req, body = link.recv()
            if body.decode() != e2e.HELLO_REPLY:
                return "unexpected reply: %r" % body[:80]
    except Exception as e:  # noqa: BLE001 - every failure counts as one
        return repr(e)
    return time.monotonic() - t0


def worker(port, key, cert, certkey, count, start_at, out):
    results = []
    lock = threading.Lock()

    def run():
        while time.time() < start_at:
            time.sleep(0.001)
        r = one_client(port, key, cert, certkey)
        with lock:
            results.append(r)

    threads = [threading.Thread(target=run) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    out.put(results)


def usage(pid):
    with open("/proc/%d/status" % pid) as f:
        status = dict(l.split(":", 1) for l in f if ":" in l)
    return {
        "rss_kib": int(status["VmRSS"].split()[0]),
        "fds": len(os.listdir("/proc/%d/fd" % pid)),
        "threads": int(status["Threads"].split()[0]),
    }


def settled(pid, start, timeout=30):
    """The agent's figures once descriptors and threads are back (or at the time-out)."""
    deadline = time.monotonic() + timeout
    while True:
        u = usage(pid)
        if (u["fds"] <= start["fds"] and u["threads"] <= start["threads"]) or time.monotonic() > deadline:
            return u
        time.sleep(0.5)


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


def start_flood(flood, tools, port):
    """The strangers' flood beside a round, or None."""
    if not flood:
        return None
    kind, rate = flood
    if kind == "handshake":
        cmd = [os.path.join(tools, "tlsflood"), "--port", str(port), "--mode", "handshake", "--rate", str(rate),
               "--processes", "8", "--prefix", "127.2"]
    else:
        sources = ",".join("127.2.%d.%d" % (i // 200, 1 + i % 200) for i in range(2000))
        cmd = [os.path.join(tools, "connectflood"), "--port", str(port), "--rate", str(rate), "--keep", "3000",
               "--sources", sources]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
    time.sleep(2)  # at full rate before the round starts
    return proc


def stop_flood(proc):
    if not proc:
        return
    proc.terminate()
    out = proc.communicate(timeout=60)[0].split()
    made, seconds = float(out[1]), float(out[5])
    print("  strangers beside it: %d made in %.1f s (%d/s), %s failed" % (made, seconds, made / seconds, out[3]))


def round_of(agent, n, processes, key, flood=None, tools=None):
    start = usage(agent.proc.pid)
    strangers = start_flood(flood, tools, agent.port)
    out = multiprocessing.Queue()
    per = [n // processes + (1 if i < n % processes else 0) for i in range(processes)]
    start_at = time.time() + 1.0
    procs = [multiprocessing.Process(target=worker,
                                     args=(agent.port, key, e2e.CLIENT_CERT, e2e.CLIENT_KEY, k, start_at, out))
             for k in per if k]
    peak = dict(start)
    sampling = [True]

    def sample():
        while sampling[0]:
            try:
                u = usage(agent.proc.pid)
            except (OSError, ValueError):
                continue
            for k in peak:
                peak[k] = max(peak[k], u[k])
            time.sleep(0.05)

    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        for p in procs:
            p.start()
        results = []
        for _ in procs:
            results += out.get()
        for p in procs:
            p.join()
    finally:
        sampling[0] = False
        sampler.join()
        stop_flood(strangers)
    if strangers:
        time.sleep(6)  # the strangers' sessions end before the figures after are read
    end = settled(agent.proc.pid, start)
    times = [r for r in results if isinstance(r, float)]
    failures = [r for r in results if not isinstance(r, float)]
    beside = " beside %s at %d/s" % flood if flood else ""
    print("N=%d%s: %d ok, %d failed, p50 %.1f ms, p99 %.1f ms, max %.1f ms" % (
        n, beside, len(times), len(failures), 1000 * percentile(times, 50), 1000 * percentile(times, 99),
        1000 * (max(times) if times else float("nan"))))
    print("  agent before: RSS %(rss_kib)d KiB, %(fds)d descriptors, %(threads)d threads" % start)
    print("  agent peak:   RSS %(rss_kib)d KiB, %(fds)d descriptors, %(threads)d threads" % peak)
    print("  agent after:  RSS %(rss_kib)d KiB, %(fds)d descriptors, %(threads)d threads" % end)
    for f in sorted(set(failures))[:5]:
        print("  failure: %s (%d)" % (f, failures.count(f)))
    sys.stdout.flush()
    return not failures and end["fds"] <= start["fds"] and end["threads"] <= start["threads"]


def find_agent():
    """The agent of build/rel or build/demo; build/demo's is built when neither exists."""
    for build in ("build/rel", "build/demo"):
        path = os.path.join(REPO, build, AGENT)
        if os.access(path, os.X_OK):
            return path
    print("daemon_load.py: no agent built yet; building build/demo's", file=sys.stderr)
    jobs = os.environ.get("KDR_JOBS") or str(os.cpu_count() or 1)
    for cmd in (["cmake", "-S", ".", "-B", "build/demo", "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DKDR_TESTS=OFF"],
                ["cmake", "--build", "build/demo", "-j" + jobs, "--target", "zerizoze"]):
        if subprocess.run(cmd, cwd=REPO, stdout=subprocess.DEVNULL).returncode != 0:
            return None
    return os.path.join(REPO, "build/demo", AGENT)


def main():
    ap = client.Parser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", help="the agent (default: build/rel's, else build/demo's)")
    ap.add_argument("--clients", default="100,300", help="comma-separated sizes of the rounds")
    ap.add_argument("--processes", type=int, default=6, help="client processes sharing the clients")
    ap.add_argument("--flood", help="KIND:RATE, strangers beside each round (handshake or bare)")
    ap.add_argument("--tools", default=os.path.join(REPO, "build/test/zerizoze/agent/src"),
                    help="the folder of tlsflood and connectflood")
    args = ap.parse_args()
    flood = None
    if args.flood:
        kind, _, rate = args.flood.partition(":")
        if kind not in ("handshake", "bare") or not rate.isdigit():
            ap.error("--flood takes handshake:RATE or bare:RATE")
        flood = (kind, int(rate))
    rounds = args.clients.split(",")
    if not all(n.isdigit() and int(n) > 0 for n in rounds) or args.processes < 1:
        ap.error("--clients takes positive numbers separated by commas, --processes a positive number")
    if os.geteuid() != 0 or not os.path.ismount("/kdr"):
        print("daemon_load.py: run as root through scripts/in-namespace.sh", file=sys.stderr)
        return 2
    binary = args.binary or find_agent()
    if not binary or not os.access(binary, os.X_OK):
        print("daemon_load.py: no agent at %s" % (binary or "build/demo (its build failed)"), file=sys.stderr)
        return 2
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    e2e.BINARY = os.path.abspath(binary)
    work, e2e.CLIENT_CERT, e2e.CLIENT_KEY = client.throwaway_certificate()
    agent = None
    ok = True
    try:
        e2e.STATE = os.path.join(work, "state")
        e2e.agent_sandbox.prepare_state(e2e.STATE)
        agent = e2e.Agent(["ChallengeClient = true"]).start()
        key = client.load_challenge_key(e2e.KEYS)
        one_client(agent.port, key, e2e.CLIENT_CERT, e2e.CLIENT_KEY)  # warm-up
        time.sleep(6)  # its session lingers before it closes
        for n in [int(x) for x in rounds]:
            ok = round_of(agent, n, args.processes, key, flood, args.tools) and ok
    except KeyboardInterrupt:
        ok = False
    finally:
        rc = agent.stop() if agent else 1
        shutil.rmtree(work, ignore_errors=True)
    return 0 if ok and rc == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
