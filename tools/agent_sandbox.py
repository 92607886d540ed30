#!/usr/bin/env python3
"""Prepares the agent's fixed folders for a local run: a key file, a host certificate,
connector.conf. Meant for the simulated host (scripts/in-simhost.sh), where /kdr, /opt/kdr
and /var/kdr are empty tmpfs folders and the host's commands come from hostsim.

  agent_sandbox.py keys FILE                  write a new key file (mode 0600)
  agent_sandbox.py state STATE                a key file and host certificate in STATE (kept)
  agent_sandbox.py install STATE PORT [LINE]  fill /kdr from STATE (made if missing); LINEs
                                              go into connector.conf (as root, in the rig)

Nothing is written to the agent's folders (/kdr, /opt/kdr, /var/kdr) outside a private
mount namespace (scripts/in-simhost.sh, scripts/in-namespace.sh): there they are a real
agent's, and the tool refuses with status 3.
"""

import os
import secrets
import shutil
import subprocess
import sys

from as_root import as_root

MASK = 0x5A
KDR = "/kdr"
AGENT_DIRS = ("/kdr", "/opt/kdr", "/var/kdr")
CONFIG_DIR = "/kdr/config"
CERT_DIR = "/kdr/certs/self"
LOG_DIR = "/var/kdr/log"


class OutsideNamespace(Exception):
    pass


def in_private_namespace():
    """Whether this runs in a mount namespace of its own: not the one it came from
    ($KDR_OUTER_MNT_NS, set by scripts/in-namespace.sh and in-simhost.sh) nor that of the
    first process this /proc shows (the rule of scripts/mount-keeping.sh)."""
    try:
        own = os.readlink("/proc/self/ns/mnt")
    except OSError:
        return False
    try:
        first = os.readlink("/proc/1/ns/mnt")
    except OSError:
        first = own
    return os.environ.get("KDR_OUTER_MNT_NS", own) != own or first != own


def agent_path(path):
    """Whether path is, or lies below, one of the agent's folders (links resolved)."""
    real = os.path.realpath(path)
    return any(real == d or real.startswith(d + "/") for d in AGENT_DIRS)


def refuse_outside(what):
    if not in_private_namespace():
        raise OutsideNamespace("refusing to write %s outside a private mount namespace: there it is the host's "
                               "agent's (run it inside scripts/in-simhost.sh)" % what)


def write_key_file(path):
    """A key file with fresh random keys, stored masked as the agent expects."""
    def masked(n):
        return bytes(b ^ MASK for b in secrets.token_bytes(n)).hex()
    text = "mask = %02x\nblowfish = %s\naes256 = %s\nhmac = %s\n" % (MASK, masked(16), masked(32), masked(64))
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.chmod(path, 0o600)


def write_certificate(directory):
    """A self-signed host certificate and its unencrypted key."""
    os.makedirs(directory, exist_ok=True)
    key = os.path.join(directory, "connector.key")
    crt = os.path.join(directory, "connector.crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", crt,
                    "-days", "30", "-subj", "/CN=kdr-local-host"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.chmod(key, 0o600)


def prepare_state(state):
    """Key file and certificate in STATE, made once and kept for later runs."""
    os.makedirs(state, exist_ok=True)
    keys = os.path.join(state, "connector.keys")
    if not os.path.exists(keys):
        write_key_file(keys)
    if not os.path.exists(os.path.join(state, "connector.crt")):
        write_certificate(state)
    return keys


def overlay_host_commands(target="/usr/sbin"):
    """Puts the simulated host's commands back on top of `target` after a test took them
    away (only inside scripts/in-simhost.sh, which names them in KDR_HOSTSIM_BIN)."""
    refuse_outside(target)
    links = os.environ["KDR_HOSTSIM_BIN"]
    subprocess.run(["/usr/bin/mount", "-t", "overlay", "overlay", "-o",
                    "lowerdir=%s:%s" % (os.path.abspath(links), target), target], check=True)


def install(state, port, conf_lines=()):
    """Puts the key file, the certificate and connector.conf where the agent reads them."""
    refuse_outside(KDR)
    os.makedirs(CONFIG_DIR, mode=0o755, exist_ok=True)
    os.makedirs(CERT_DIR, mode=0o700, exist_ok=True)
    os.chmod(os.path.dirname(CERT_DIR), 0o700)
    os.makedirs(LOG_DIR, mode=0o755, exist_ok=True)
    keys = os.path.join(CONFIG_DIR, "connector.keys")
    shutil.copyfile(os.path.join(state, "connector.keys"), keys)
    os.chmod(keys, 0o600)
    for name in ("connector.crt", "connector.key"):
        dst = os.path.join(CERT_DIR, name)
        shutil.copyfile(os.path.join(state, name), dst)
        os.chmod(dst, 0o600)
    with open(os.path.join(CONFIG_DIR, "connector.conf"), "w") as f:
        # A local run listens on loopback only.
        f.write("ip = 127.0.0.1\nport = %d\n" % port)
        for line in conf_lines:
            f.write(line + "\n")


def fail(text, status=2):
    print("agent_sandbox.py: %s" % text, file=sys.stderr)
    return status


def main(argv):
    if len(argv) == 2 and argv[1] in ("-h", "--help"):
        print("usage: agent_sandbox.py keys FILE | state STATE | install STATE PORT [LINE...]")
        print(__doc__.strip())
        return 0
    try:
        if len(argv) == 3 and argv[1] in ("keys", "state"):
            if agent_path(argv[2]):
                refuse_outside(argv[2])
            if argv[1] == "keys":
                write_key_file(argv[2])
            else:
                prepare_state(argv[2])
        elif len(argv) >= 4 and argv[1] == "install":
            if not argv[3].isdigit() or not 0 < int(argv[3]) < 65536:
                return fail("'%s' is not a port (see --help)" % argv[3])
            if os.geteuid() != 0:
                return fail("install needs root, inside the simulated host: run it as root there (%s)"
                            % as_root(["scripts/in-simhost.sh", "python3", "tools/agent_sandbox.py"] + argv[1:]), 1)
            refuse_outside(KDR)
            if agent_path(argv[2]):
                refuse_outside(argv[2])
            prepare_state(argv[2])
            install(argv[2], int(argv[3]), argv[4:])
        else:
            return fail("unknown or incomplete command (see --help)")
    except OutsideNamespace as e:
        return fail(str(e), 3)
    except (OSError, subprocess.CalledProcessError) as e:
        return fail(str(e), 1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
