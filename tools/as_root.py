"""How the user at hand runs a command as root: "sudo CMD" for a member of a group that
sudo lets act as root (sudo, wheel, admin), else "su -c 'CMD'" with root's password.
Nothing is asked of sudo itself: a refused try would be reported to the administrator."""

import grp
import os
import shlex
import shutil

SUDO_GROUPS = ("sudo", "wheel", "admin")


def may_sudo():
    if shutil.which("sudo") is None:
        return False
    names = set()
    for gid in set(os.getgroups()) | {os.getgid()}:
        try:
            names.add(grp.getgrgid(gid).gr_name)
        except KeyError:
            pass
    return any(g in names for g in SUDO_GROUPS)


def as_root(argv):
    """The command line argv (a list) as this user would run it as root."""
    line = " ".join(shlex.quote(a) for a in argv)
    return "sudo " + line if may_sudo() else "su -c " + shlex.quote(line)
