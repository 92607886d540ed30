#!/usr/bin/env python3
"""The command lines of the scripts and tools a user runs: "--help" prints the usage on
stdout and ends with 0; a wrong argument, a key file that cannot be read and a missing
privilege each end with one line on stderr and a non-zero status, never a traceback.
Privileged refusals run as "nobody" when this runs as root; mount-keeping.sh, run as root
outside a private mount namespace, refuses and mounts nothing.

  command_lines_test.py [unittest options]
"""

import grp
import os
import shlex
import subprocess
import sys
import tempfile
import unittest

REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PY = sys.executable
ROOT = os.geteuid() == 0
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
# What a real agent reads: no tool may write these outside a private mount namespace.
AGENT_FILES = ["/kdr/config/connector.keys", "/kdr/config/connector.conf", "/kdr/certs/self/connector.crt",
               "/kdr/certs/self/connector.key", "/var/kdr/log", "/kdr/certs/self", "/kdr/config"]


def repo(path):
    return os.path.join(REPO, path)


# (program and arguments, how: "any" as this user, "plain" as an unprivileged user (nobody
# when this is root), "root" only as root; status, text the output must hold)
HELP = "usage"
CASES = [
    ([repo("scripts/test.sh"), "--help"], "any", 0, HELP),
    ([repo("scripts/test.sh"), "--bogus"], "any", 2, "unknown argument"),
    ([repo("scripts/test.sh"), "--help", "more"], "any", 2, "unknown argument"),
    ([repo("scripts/run-demo.sh"), "--help"], "any", 0, HELP),
    ([repo("scripts/run-demo.sh"), "abc"], "any", 2, "not a port"),
    ([repo("scripts/run-demo.sh"), "99999"], "any", 2, "not a port"),
    ([repo("scripts/run-demo.sh"), "-5"], "any", 2, "not a port"),
    ([repo("scripts/run-demo.sh"), "5106", "x"], "any", 2, "too many"),
    ([repo("scripts/run-demo.sh"), "5106"], "plain", 1, "needs root"),
    ([repo("scripts/demo-smoke.sh"), "--help"], "any", 0, HELP),
    ([repo("scripts/demo-smoke.sh"), "$(id)"], "any", 2, "not a port"),
    ([repo("scripts/demo-smoke.sh")], "plain", 1, "needs root"),
    ([repo("scripts/install-deps.sh"), "--help"], "any", 0, HELP),
    ([repo("scripts/install-deps.sh"), "--bogus"], "any", 2, "unknown argument"),
    ([repo("scripts/in-namespace.sh"), "--help"], "any", 0, HELP),
    ([repo("scripts/in-namespace.sh")], "any", 2, "no command"),
    ([repo("scripts/in-namespace.sh"), "true"], "plain", 77, "needs root"),
    ([repo("scripts/in-simhost.sh"), "--help"], "any", 0, HELP),
    ([repo("scripts/in-simhost.sh"), "--bogus", "true"], "any", 2, "unknown option --bogus"),
    ([repo("scripts/in-simhost.sh"), "--oracle"], "any", 2, "no command"),
    ([repo("scripts/in-simhost.sh"), "true"], "plain", 77, "needs root"),
    ([repo("scripts/mount-keeping.sh"), "--help"], "any", 0, HELP),
    ([repo("scripts/mount-keeping.sh")], "any", 2, "usage"),
    ([repo("scripts/mount-keeping.sh"), "{dir}"], "plain", 1, "needs root"),
    ([repo("scripts/mount-keeping.sh"), "{dir}"], "root", 3, "outside a private mount namespace"),
    (["env", "KDR_OUTER_MNT_NS={ns}", repo("scripts/mount-keeping.sh"), "{dir}"], "root", 3,
     "outside a private mount namespace"),
    ([repo("bench/zadozirad_bench.sh"), "--help"], "any", 0, HELP),
    ([repo("bench/zadozirad_bench.sh"), "--files"], "any", 2, "needs a number"),
    ([repo("bench/zadozirad_bench.sh"), "--files", "1;x"], "any", 2, "needs a number"),
    ([repo("bench/zadozirad_bench.sh")], "plain", 1, "as root"),
    ([PY, repo("bench/daemon_load.py"), "--help"], "any", 0, HELP),
    ([PY, repo("bench/daemon_load.py"), "--clients", "10,x"], "any", 2, "--clients"),
    ([PY, repo("bench/daemon_load.py"), "--processes"], "any", 2, "--processes"),
    ([PY, repo("bench/daemon_load.py")], "plain", 2, "as root"),
    ([PY, repo("tools/appliance_client.py"), "--help"], "any", 0, HELP),
    ([PY, repo("tools/appliance_client.py"), "--port", "abc", "<hello-connector/>"], "any", 2, "--port"),
    ([PY, repo("tools/appliance_client.py"), "--challenge", "maybe", "x"], "any", 2, "--challenge"),
    ([PY, repo("tools/appliance_client.py"), "--keys", "{dir}/none.keys", "<hello-connector/>"], "any", 2,
     "cannot read the key file"),
    ([PY, repo("tools/appliance_client.py"), "--keys", "{dir}/garbage.keys", "<hello-connector/>"], "any", 2,
     "no key file"),
    ([PY, repo("tools/appliance_client.py"), "--keys", "{dir}/short.keys", "<hello-connector/>"], "any", 2,
     "no key file"),
    ([PY, repo("tools/appliance_client.py"), "--keys", "{dir}", "<hello-connector/>"], "any", 2,
     "cannot read the key file"),
    # The agent's key file is root's alone (mode 0600).
    ([PY, repo("tools/appliance_client.py"), "--keys", "{dir}/secret.keys", "<hello-connector/>"], "plain", 2,
     "Permission denied"),
    ([PY, repo("tools/agent_sandbox.py"), "--help"], "any", 0, HELP),
    ([PY, repo("tools/agent_sandbox.py"), "bogus"], "any", 2, "unknown"),
    ([PY, repo("tools/agent_sandbox.py"), "install", "{dir}/state", "port"], "any", 2, "not a port"),
    ([PY, repo("tools/agent_sandbox.py"), "install", "{dir}/state", "5106"], "plain", 1, "needs root"),
    ([PY, repo("tools/agent_sandbox.py"), "keys", "{dir}/no/such/folder/k"], "any", 1, "No such file"),
    # Outside a private mount namespace the agent's folders are a real agent's.
    ([PY, repo("tools/agent_sandbox.py"), "install", "{dir}/state", "5106"], "root", 3,
     "outside a private mount namespace"),
    (["env", "KDR_OUTER_MNT_NS={ns}", PY, repo("tools/agent_sandbox.py"), "install", "{dir}/state", "5106", "x=1"],
     "root", 3, "outside a private mount namespace"),
    ([PY, repo("tools/agent_sandbox.py"), "keys", "/kdr/config/connector.keys"], "root", 3,
     "outside a private mount namespace"),
    ([PY, repo("tools/agent_sandbox.py"), "state", "/var/kdr/../kdr/certs/self"], "root", 3,
     "outside a private mount namespace"),
    # The end-to-end tests wipe the agent's folders: only in their namespace.
    ([PY, repo("zerizoze/agent/src/tests/e2e/daemon_e2e.py"), "--binary", "/bin/true"], "root", 3,
     "outside a private mount namespace"),
    ([repo("hostsim/scenarios/demo.sh"), "--help"], "any", 0, HELP),
    ([repo("hostsim/scenarios/demo.sh"), "x"], "any", 2, "takes no arguments"),
    ([repo("hostsim/scenarios/demo.sh")], "any", 1, "inside scripts/in-simhost.sh"),
    ([repo("oraclesim/scenarios/single.sh"), "--help"], "any", 0, HELP),
    ([repo("oraclesim/scenarios/rac.sh"), "x"], "any", 2, "takes no arguments"),
    ([repo("oraclesim/scenarios/asm.sh")], "any", 1, "inside scripts/in-simhost.sh --oracle"),
    ([repo(".ci/run"), "--help"], "any", 0, HELP),
    ([repo(".ci/run"), "--bogus"], "any", 2, "unknown argument"),
    ([repo(".ci/standalone-agent.sh"), "--help"], "any", 0, HELP),
    ([repo(".ci/standalone-agent.sh")], "any", 2, "usage"),
    ([repo(".ci/standalone-agent.sh"), "{dir}"], "plain", 1, "needs root"),
]


class CommandLines(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kdr-cli-")
        os.chmod(self.dir, 0o755)
        with open(os.path.join(self.dir, "garbage.keys"), "w") as f:
            f.write("not = a key file\n\0\n")
        with open(os.path.join(self.dir, "short.keys"), "w") as f:
            f.write("mask = 5a\nhmac = 00ff\n")
        fd = os.open(os.path.join(self.dir, "secret.keys"), os.O_WRONLY | os.O_CREAT, 0o600)
        os.write(fd, b"mask = 5a\nhmac = " + b"00" * 64 + b"\n")
        os.close(fd)
        if not ROOT:
            # A plain user cannot make a file of another's; one unreadable to its owner does as well.
            os.chmod(os.path.join(self.dir, "secret.keys"), 0)

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.dir])

    def run_case(self, argv, how):
        argv = [a.replace("{dir}", self.dir).replace("{ns}", os.readlink("/proc/self/ns/mnt")) for a in argv]
        if how == "plain" and ROOT:
            argv = NOBODY + argv
        env = {k: v for k, v in os.environ.items() if k != "KDR_OUTER_MNT_NS"}
        # /tmp for the tools; HOME somewhere nobody may write nothing.
        env.update(HOME=self.dir, TMPDIR="/tmp")
        return subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=env, cwd=self.dir, timeout=120)

    @staticmethod
    def agent_files():
        out = {}
        for path in AGENT_FILES:
            try:
                st = os.lstat(path)
                out[path] = (st.st_mode, st.st_size, st.st_mtime_ns)
            except OSError:
                out[path] = None
        return out

    def test_every_command_line(self):
        # As root the unprivileged cases run as nobody, where nobody can reach the checkout
        # (CI's plain-user pass runs them as its own user in any case).
        nobody = ROOT and subprocess.run(NOBODY + ["test", "-r", repo("scripts/cli.sh")]).returncode == 0
        for argv, how, status, text in CASES:
            if (how == "root" and not ROOT) or (how == "plain" and ROOT and not nobody):
                continue
            name = " ".join(os.path.relpath(a, REPO) if a.startswith(REPO) else a for a in argv[:4])
            with self.subTest(case=name, how=how):
                before = self.agent_files()
                p = self.run_case(argv, how)
                out = p.stdout.decode(errors="replace")
                err = p.stderr.decode(errors="replace")
                self.assertNotIn("Traceback", out + err)
                self.assertEqual(status, p.returncode, err)
                if status == 0:
                    self.assertIn(text, out.splitlines()[0].lower() if out else "")
                    self.assertEqual("", err)
                else:
                    self.assertEqual(1, len(err.splitlines()), err)
                    self.assertIn(text, err)
                    self.assertEqual("", out)
                # A plain user is told how to run it as root: su -c for one who may not
                # use sudo (nobody), sudo for one who may.
                ours = any(a.startswith((repo("scripts") + "/", repo("tools") + "/")) for a in argv)
                if how == "plain" and ours and any(w in text for w in ("needs root", "Permission denied")):
                    if ROOT:
                        self.assertIn("su -c '", err)
                    else:
                        self.assertTrue("su -c '" in err or "sudo " in err, err)
                if status == 3:
                    self.assertEqual(before, self.agent_files())
                    self.assertFalse(os.path.exists(os.path.join(self.dir, "state")))
                # A refused mount-keeping.sh left the folder as it was.
                mounted = os.path.ismount(self.dir)
                if mounted:
                    subprocess.run(["umount", self.dir])
                self.assertFalse(mounted)

    def test_root_hint_for_each_kind_of_user(self):
        # scripts/test.sh and the other scripts tell a plain user how to become root: sudo
        # for a member of sudo's group where sudo is installed, su -c for everyone else.
        if not ROOT:
            self.skipTest("needs root to run as other users")
        try:
            sudo_gid = grp.getgrnam("sudo").gr_gid
        except KeyError:
            self.skipTest("no sudo group on this host")
        fake = os.path.join(self.dir, "bin")
        os.makedirs(fake)
        with open(os.path.join(fake, "sudo"), "w") as f:
            f.write("#!/bin/sh\nexit 1\n")
        os.chmod(os.path.join(fake, "sudo"), 0o755)
        no_sudo = os.path.join(self.dir, "nobin")
        os.makedirs(no_sudo)
        hint = ". %s; cli_as_root scripts/test.sh 'a b'" % repo("scripts/cli.sh")
        py = "import sys; sys.path.insert(0, %r); import as_root; print(as_root.as_root(['scripts/test.sh', 'a b']))" \
            % repo("tools")
        cases = [
            ("member, sudo installed", ["--groups=%d" % sudo_gid], fake, "sudo"),
            ("member, no sudo", ["--groups=%d" % sudo_gid], no_sudo, "su -c"),
            ("no member", ["--clear-groups"], fake, "su -c"),
        ]
        for name, groups, path, want in cases:
            for argv in (["bash", "-c", hint], [PY, "-c", py]):
                with self.subTest(user=name, how=argv[0]):
                    env = dict(os.environ, PATH=path + ":/usr/bin:/bin")
                    p = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534"] + groups + ["--"] + argv,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=60)
                    out = p.stdout.decode().strip()
                    self.assertEqual(0, p.returncode, p.stderr.decode())
                    # The command comes back whole from the quoting.
                    words = shlex.split(out)
                    if want == "su -c":
                        self.assertEqual(["su", "-c"], words[:2], out)
                        self.assertEqual(["scripts/test.sh", "a b"], shlex.split(words[2]), out)
                    else:
                        self.assertEqual(["sudo", "scripts/test.sh", "a b"], words, out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
