"""Login set-ups of a real Oracle host, for the tests that run a job under each: the oracle
and grid users' login profiles quiet, chattering on stderr or greeting on stdout, and a site
profile (glogin.sql) that prints at every SQL*Plus connect. Every job must give the same
answers under each of them."""

import os
import subprocess

HOME19 = "/u01/app/oracle/product/19c/dbhome_1"
GLOGIN = os.path.join(HOME19, "sqlplus", "admin", "glogin.sql")
ORACLE_UID = 54321


def _ctl(*words):
    subprocess.run(["oraclesim", "ctl"] + list(words), check=True)


def _glogin(on):
    if not on:
        if os.path.exists(GLOGIN):
            os.unlink(GLOGIN)
        return
    os.makedirs(os.path.dirname(GLOGIN), exist_ok=True)
    with open(GLOGIN, "w") as f:
        f.write("-- site profile\nset feedback on\nprompt Connected to the site profile of this host\n"
                "select 'Remember: production changes need a ticket' from dual;\n")
    os.chown(GLOGIN, ORACLE_UID, ORACLE_UID)


def quiet():
    _ctl("noise", "off")
    _ctl("profile-echo", "off")
    _glogin(False)


def stderr_noise():
    quiet()
    _ctl("noise", "on")


def stdout_noise():
    stderr_noise()
    _ctl("profile-echo", "on")


def glogin_output():
    quiet()
    _glogin(True)


ROWS = [("quiet", quiet), ("stderr noise", stderr_noise), ("stdout noise", stdout_noise),
        ("glogin.sql output", glogin_output)]
