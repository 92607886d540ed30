#!/usr/bin/env python3
"""End-to-end application-aware mount of an Oracle image with the real daemon on the
simulated host and the stand-in Oracle: the image and metadata of the restore to the
source, provisioning options for a new SID CLN, and the recording stand-ins of the mount
helper scripts; what each script is given, who runs it, the reply, and that the database
password shows up in no command line and no log.

  oracle_mount_e2e.py --binary path/to/zerizoze [unittest options]   (inside in-simhost.sh --oracle)
"""

import os
import sys
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import daemon_e2e  # noqa: E402
from asm_e2e import install_scripts, oraclesim  # noqa: E402
from fsbackup_e2e import BackupRun  # noqa: E402
from maintenance_e2e import Dialogue  # noqa: E402
import oracle_restore_e2e as source_restore  # noqa: E402
from oracle_restore_e2e import HOME, ORACLE_UID, announce, oracle_metadata, runs  # noqa: E402
from fsbackup_e2e import sh  # noqa: E402

PASSWORD = "pa ss'$;x"
CLONE_DIR = "/kdr/kdr_scripts/oracleclone"
METADATA_FILE = ('<oraclebackupmetadata sid="PROD" rmantag="PROD_" username="kdrbk" password="%s" '
                 'instancename="PROD"/>' % PASSWORD.replace("'", "&apos;"))


def options(**changes):
    """CLN's provisioning options, with changes (an empty text drops the option)."""
    opts = {"databasesid": "CLN", "orahome": HOME, "username": "oracle", "standalone": "true"}
    opts.update(changes)
    own = "".join("<%s>%s</%s>" % (k, v, k) for k, v in opts.items() if v)
    return ('<provisioning-options><rrecovery>false</rrecovery><restorableobject name="PROD">%s'
            '</restorableobject></provisioning-options>' % own)


def script_runs(name):
    return [r for r in runs() if r.get("tool") == name]


class OracleMountTest(BackupRun, unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        oraclesim("home", "add", HOME, "--owner", "oracle", "--version", "19.3.0.0.0", "--base", "/u01/app/oracle")
        os.makedirs(HOME + "/network/admin", exist_ok=True)
        with open(HOME + "/network/admin/tnsnames.ora", "w") as f:
            f.write("\n")
        oraclesim("db", "add", "PROD", "--home", HOME, "--user", "sys", "--password", "pw")
        super().setUpClass()
        install_scripts()
        oraclesim("clone", "install")

    def setUp(self):
        oraclesim("journal", "reset")
        oraclesim("fault", "clear")

    # The restore to the source's image (a clone of the file-system backup's staging LUN,
    # filled as a database backup leaves it), its LUN mapping and reply check.
    image = source_restore.OracleRestoreTest.image
    prepare = source_restore.OracleRestoreTest.prepare
    reply = source_restore.OracleRestoreTest.reply

    @property
    def backed_up(self):
        return source_restore.OracleRestoreTest.backed_up

    def mount(self, job, value="OK", code=None, provisioning=None, restoreoptions=None, zone=None):
        """A one-step mount job: restore-init, restore-prepare and restore-mount; its reply."""
        meta = oracle_metadata(self.image())
        if zone:
            root = ET.fromstring(meta)
            for host in root.iter("backupHost"):
                host.set("timeZone", zone)
                host.set("isdst", "False")
            meta = ET.tostring(root, encoding="unicode")
        data = METADATA_FILE.encode()
        d = Dialogue(self.agent, '<restore-init jobname="%s" opname="mount" mulitRestore="true" '
                                 'mulitRestoreEnd="true" policyoptions="quorvanetype#db">%s%s%s</restore-init>'
                                 % (job, meta, provisioning or options(), announce("PROD__rman.conf", data)))
        d.send(data)
        self.reply(d, "restore-init")
        d.send(self.prepare())
        self.reply(d, "restore-prepare")
        d.send('<restore-mount restoreoptions="%s"/>' % restoreoptions if restoreoptions else "<restore-mount/>")
        x = self.reply(d, "restore-mount", value, code, timeout=180)
        self.assertIsNone(d.recv())
        d.close()
        # The appliance unmounts a failed mount's image with a job of its own; the next
        # case needs the image free.
        with open("/etc/mnttab") as f:
            for line in f.read().splitlines():
                if line.startswith("/dev/dsk/c20t4d0"):
                    sh("umount", line.split("\t")[1])
        return x

    def assertNoPassword(self):
        for r in runs():
            for key in ("argv", "caller_argv"):
                self.assertNotIn("pa ss", " ".join(r.get(key, [])), r.get("tool"))
        self.assertNotIn("pa ss", daemon_e2e.Agent.log())

    def test_mount_clones_as_the_owner(self):
        x = self.mount("job_42")
        clones = script_runs("oracleclone/OracleAppMount.sh")
        self.assertEqual(1, len(clones))
        c = clones[0]
        db_mount = c["argv"][3]
        self.assertEqual([CLONE_DIR + "/OracleAppMount.sh", "CLN", HOME], c["argv"][:3])
        self.assertTrue(db_mount.startswith("/kdr/mnt/"), c["argv"])
        self.assertEqual(ORACLE_UID, c["uid"])
        self.assertEqual(("kdrbk", PASSWORD), (c["env"].get("ouser"), c["env"].get("opass")))
        self.assertEqual("Y\n", c.get("stdin"))
        owns = script_runs("oracleclone/chownerperm.sh")
        self.assertEqual([([CLONE_DIR + "/chownerperm.sh", "oracle", db_mount], 0)],
                         [(r["argv"], r["uid"]) for r in owns])
        tns = script_runs("oracleclone/updateTNSNames.sh")
        self.assertEqual(1, len(tns))
        self.assertEqual(([CLONE_DIR + "/updateTNSNames.sh", "CLN", HOME], 0), (tns[0]["argv"][:3], tns[0]["uid"]))
        self.assertEqual(4, len(tns[0]["argv"]), "the host address")
        self.assertIn("CLN", ET.tostring(x, encoding="unicode"))
        self.assertNoPassword()

    def test_failed_clone_reports_its_text_and_is_rolled_back(self):
        oraclesim("fault", "add", "--tool", "oracleclone/OracleAppMount.sh", "--exit", "1", "--stderr",
                  "boom\nline2\n")
        x = self.mount("job_43", value="failed", code="5241")
        self.assertIn("boom\nline2\n", x.get("errormessage", ""))
        self.assertFalse(os.path.lexists(CLONE_DIR + "/CLN_errMsg"))
        rewinds = script_runs("asmclone/OracleASMDBRewind.sh")
        self.assertEqual([["/kdr/kdr_scripts/asmclone/OracleASMDBRewind.sh", "CLN", HOME, "oracle"]],
                         [r["argv"] for r in rewinds])
        self.assertEqual([], script_runs("oracleclone/updateTNSNames.sh"))
        self.assertNoPassword()

    def test_option_checks_run_no_script(self):
        os.makedirs("/u01/notes", exist_ok=True)
        for job, changes, code in (("job_44", {"orahome": ""}, "5310"),
                                   ("job_45", {"databasesid": "C" * 31}, "5479"),
                                   ("job_46", {"tnsadmindir": "/u01/none"}, "5538"),
                                   ("job_47", {"tnsadmindir": "/u01/notes"}, "5539")):
            with self.subTest(code=code):
                oraclesim("journal", "reset")
                self.mount(job, "failed", code, options(**changes))
                self.assertEqual([], [r for r in runs() if r.get("tool", "").startswith("oracleclone/")])

    def test_roll_forward_gets_the_time_in_the_source_zone(self):
        self.mount("job_48", restoreoptions="recoverytime#1700000000000", zone="GMT+0530")
        clones = script_runs("oracleclone/OracleAppMount_tstamp.sh")
        self.assertEqual(1, len(clones))
        argv = clones[0]["argv"]
        self.assertEqual(6, len(argv), argv)
        self.assertEqual(["CLN", HOME], argv[1:3])
        self.assertEqual((argv[3], "20231115034320"), (argv[4], argv[5]), "archive mount and time")


if __name__ == "__main__":
    sys.exit(daemon_e2e.main(__name__))
