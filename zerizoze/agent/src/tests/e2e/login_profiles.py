"""Login set-ups of a real Oracle host, for the tests that run a job under each: the oracle
and grid users' login profiles quiet, chattering on stderr, greeting on stdout or showing the
cluster's state, a site profile (glogin.sql) and a user profile (login.sql, in the current
folder and on SQLPATH) that print at every SQL*Plus connect. Every job must give the same
answers under each of them."""

import os
import pwd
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


BLOCK_BEGIN = "# login_profiles begin\n"
BLOCK_END = "# login_profiles end\n"
LOGIN_SQL = ("set feedback on\nprompt Hello from login.sql\n"
             "select 'Session of the oracle user, sqlprompt set' from dual;\n")


def _profile_block(body):
    """Puts body (or, when empty, nothing) in the test's block of the oracle and grid users'
    .profile."""
    for user in ("oracle", "grid"):
        pw = pwd.getpwnam(user)
        path = os.path.join(pw.pw_dir, ".profile")
        text = open(path).read() if os.path.exists(path) else ""
        begin = text.find(BLOCK_BEGIN)
        if begin >= 0:
            end = text.find(BLOCK_END, begin)
            text = text[:begin] + (text[end + len(BLOCK_END):] if end >= 0 else "")
        if body:
            text += BLOCK_BEGIN + body + BLOCK_END
        with open(path, "w") as f:
            f.write(text)
        os.chown(path, pw.pw_uid, pw.pw_gid)


SQLPATH_DIR = "/u01/app/login_sql"


def _login_sql_folders():
    """Where SQL*Plus finds login.sql: the current folder (the oracle user's home, where
    su - starts, and the agent's own folder, this test's, which a tool started without a
    login inherits) and, for the other logins, the folder SQLPATH names."""
    return [pwd.getpwnam("oracle").pw_dir, os.getcwd(), SQLPATH_DIR]


def _user_login_sql(on):
    """login.sql in every folder of _login_sql_folders(), or in none."""
    pw = pwd.getpwnam("oracle")
    for folder in _login_sql_folders():
        path = os.path.join(folder, "login.sql")
        if os.path.exists(path):
            os.unlink(path)
        if on:
            os.makedirs(folder, exist_ok=True)
            with open(path, "w") as f:
                f.write(LOGIN_SQL)
            os.chown(path, pw.pw_uid, pw.pw_gid)


def quiet():
    _ctl("noise", "off")
    _ctl("profile-echo", "off")
    _glogin(False)
    _user_login_sql(False)
    _profile_block("")


def stderr_noise():
    quiet()
    _ctl("noise", "on")


def stdout_noise():
    stderr_noise()
    _ctl("profile-echo", "on")


def glogin_output():
    quiet()
    _glogin(True)


def cluster_status():
    """What a DBA's profile shows at login: the clusterware's resources and instances, none
    of them an answer to the agent's question."""
    quiet()
    _profile_block("echo 'ora.stale.db'\necho 'Instance stale1 is running on node node9'\n"
                   "echo 'Database ORCL is running on node node9'\n")


def login_sql_output():
    """A user profile (login.sql) in the current folder and on SQLPATH, set by the login
    profiles, that prints at every connect."""
    quiet()
    _user_login_sql(True)
    _profile_block('SQLPATH=%s; export SQLPATH\n' % SQLPATH_DIR)


ROWS = [("quiet", quiet), ("stderr noise", stderr_noise), ("stdout noise", stdout_noise),
        ("cluster status at login", cluster_status), ("glogin.sql output", glogin_output),
        ("login.sql output", login_sql_output)]
