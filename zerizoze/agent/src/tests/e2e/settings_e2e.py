#!/usr/bin/env python3
"""End-to-end table of the ranged settings of connector.conf with the real daemon on the
simulated host: each bad value in the file at start, edited into the file while the daemon
runs, and set by the appliance. The daemon starts in its usual time, the hello answers, and
the value in force is the default (start) or the one in force before (a refused change).

  settings_e2e.py --binary path/to/zerizoze [unittest options]   (inside in-simhost.sh)
"""

import glob
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import daemon_e2e  # noqa: E402
from daemon_e2e import CONF, DECL, HELLO_REPLY, LOG, Agent, config_value  # noqa: E402

LOG_DIR = os.path.dirname(LOG)
USUAL_START = 10  # seconds; an agent that rotates its log after every line takes half a minute
USUAL_HELLO = 5


def set_line(key, value):
    """connector.conf with `key` = `value` in place of its lines, as an editor leaves it."""
    with open(CONF) as f:
        lines = [l for l in f.read().splitlines()
                 if "=" not in l or l.split("=", 1)[0].strip().lower() != key.lower()]
    lines.append("%s = %s" % (key, value))
    with open(CONF, "w") as f:
        f.write("\n".join(lines) + "\n")


def rotated_logs():
    return glob.glob(os.path.join(LOG_DIR, "ZERIzoze-*"))


def log_mode():
    return os.stat(LOG).st_mode & 0o777


# key, a value the rule refuses, a good value other than the default, the default, and how
# the value in force shows (None: only through the warning and a working hello).
ROWS = [
    ("LogSize", "0", "5", "25", None),
    ("LogSize", "-1", "5", "25", None),
    ("LogCount", "0", "7", "20", None),
    ("LogPermissions", "9", "600", "644", log_mode),
    ("LinkIoTimeout", "0", "900", "600", None),
    ("LinkIoTimeout", "2147483648", "3000000", "600", None),
    ("HeartbeatInterval", "0", "250", "300", None),
    ("SSLBlockSize", "2147483647", "16384", "65536", None),
]


class SettingsTest(unittest.TestCase):
    def hello(self, agent):
        t0 = time.monotonic()
        rc, msgs, _ = agent.send("<hello-connector/>")
        self.assertLess(time.monotonic() - t0, USUAL_HELLO)
        self.assertEqual((0, HELLO_REPLY), (rc, msgs[0]["body"] if msgs else None))

    def remote_set(self, agent, key, value):
        rc, msgs, _ = agent.send('<connectorconfiguration opcode="set" parameter="%s" value="%s"/>' % (key, value))
        self.assertEqual(0, rc)
        return msgs[0]["body"]

    def test_each_bad_value_at_start_live_and_remote(self):
        for key, bad, good, default, shown in ROWS:
            with self.subTest(key=key, value=bad):
                # At start: the default, with a warning; no slow start.
                t0 = time.monotonic()
                agent = Agent(["%s = %s" % (key, bad)]).start()
                try:
                    self.assertLess(time.monotonic() - t0, USUAL_START)
                    self.hello(agent)
                    self.assertTrue(agent.wait_for_log('the value "%s" of %s is not ' % (bad, key), 5))
                    self.assertIn('using the default "%s"' % default, agent.log())
                    self.assertEqual([], rotated_logs())
                    if shown:
                        self.assertEqual(int(default, 8), shown())

                    # The appliance's change to a good value is taken; to the bad one refused,
                    # and the file keeps the good one.
                    self.assertEqual(DECL + '<connectorconfiguration value="OK"/>', self.remote_set(agent, key, good))
                    self.assertEqual(good, config_value(key))
                    if key.startswith("Log"):
                        self.assertTrue(agent.wait_for_log("Configuration changed to", 15))
                    if shown:
                        deadline = time.monotonic() + 15
                        while shown() != int(good, 8) and time.monotonic() < deadline:
                            time.sleep(0.1)
                        self.assertEqual(int(good, 8), shown())
                    reply = self.remote_set(agent, key, bad)
                    self.assertIn('errorcode="5932"', reply)
                    self.assertIn('value="failed"', reply)
                    self.assertEqual(good, config_value(key))
                    self.hello(agent)

                    # Edited into the file while it runs: refused where it is read, and the
                    # daemon goes on with what it had.
                    warning = "Config file has an invalid value of '%s' for log setting %s" % (bad, key)
                    before = agent.log().count(warning)
                    set_line(key, bad)
                    if key.startswith("Log"):
                        deadline = time.monotonic() + 15
                        while agent.log().count(warning) == before and time.monotonic() < deadline:
                            time.sleep(0.1)
                        self.assertEqual(before + 1, agent.log().count(warning))
                    self.hello(agent)
                    self.hello(agent)
                    self.assertEqual([], rotated_logs())
                    if shown:
                        self.assertEqual(int(good, 8), shown())
                    self.assertNotIn("rotate logs at 0 MB", agent.log())
                finally:
                    self.assertEqual(0, agent.stop())


if __name__ == "__main__":
    sys.exit(daemon_e2e.main(__name__))
