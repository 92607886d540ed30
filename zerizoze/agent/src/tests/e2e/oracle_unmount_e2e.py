#!/usr/bin/env python3
"""End-to-end application-aware unmount of an Oracle image with the real daemon on the
simulated host and the stand-in Oracle: the cloned database CLN of PROD's image is torn
down by the rewind and oratab scripts installed with the agent (its instance stopped,
its files, oratab line and TNS entry gone), its keeper files go, and a stale TNS folder
does not keep the clone running.

  oracle_unmount_e2e.py --binary path/to/zerizoze [unittest options]   (inside in-simhost.sh --oracle)
"""

import os
import shutil
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import daemon_e2e  # noqa: E402
import oracle_mount_e2e as mount  # noqa: E402
import oracle_restore_e2e as restore  # noqa: E402
from maintenance_e2e import Dialogue  # noqa: E402

HOME = restore.HOME
TNS = HOME + "/network/admin"
IMAGE = "/srv/img"
CLONE_DIR = "/kdr/kdr_scripts/oracleclone"


def provisioning(user="oracle", sid="CLN"):
    db = "<databasesid>%s</databasesid><orahome>%s</orahome><standalone>true</standalone>" % (escape(sid), HOME)
    if user:
        db += "<username>%s</username>" % user
    return ('<provisioning-options><nooratabupdate>false</nooratabupdate>'
            '<restorableobject name="PROD">%s</restorableobject></provisioning-options>' % db)


def make_clone():
    """CLN cloned from a copy of PROD's image by the installed scripts, as a mount leaves it."""
    shutil.rmtree(IMAGE, ignore_errors=True)
    restore.image_layout(IMAGE)
    subprocess.run([CLONE_DIR + "/chownerperm.sh", "oracle", IMAGE], check=True, stdout=subprocess.DEVNULL)
    os.chown(CLONE_DIR, 0, restore.ORACLE_UID)
    os.chmod(CLONE_DIR, 0o1775)
    subprocess.run(["su", "-", "oracle", "-c", CLONE_DIR + "/OracleAppMount.sh CLN %s %s" % (HOME, IMAGE)],
                   check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    subprocess.run([CLONE_DIR + "/updateTNSNames.sh", "CLN", HOME, "10.0.0.5"], check=True, stdout=subprocess.DEVNULL)
    assert mount.model_db("CLN").get("running")


def assertCloneGone(test, image):
    test.assertNotIn("ora_pmon_CLN", mount.pmons())
    test.assertFalse(mount.model_db("CLN").get("running"))
    test.assertIn("ora_pmon_PROD", mount.pmons())
    test.assertFalse(os.path.exists(image + "/CLN"))
    test.assertFalse(os.path.exists(HOME + "/dbs/initCLN.ora"))
    test.assertFalse(os.path.exists(CLONE_DIR + "/CLN.clone"))
    test.assertNotIn("CLN", mount.slurp("/etc/oratab"))
    test.assertNotIn("CLN", mount.slurp(TNS + "/tnsnames.ora"))
    test.assertEqual([], [n for n in os.listdir("/kdr/touch") if "CLN" in n.upper()])


class OracleUnmountTest(restore.OracleRestoreTest):
    @classmethod
    def setUpClass(cls):
        # The rebalance's pauses (120 s, then 300 s steps) at a fiftieth.
        os.environ["KDR_TEST_TIMESCALE"] = "0.02"
        super().setUpClass()
        os.makedirs("/srv/keldora", exist_ok=True)
        for disk in ("/srv/keldora/stg1", "/srv/new1", "/srv/src1", "/srv/local1", "/srv/mirrored1",
                     "/srv/mirrored2"):
            with open(disk, "w") as f:
                f.write("disk")

    def tearDown(self):
        mount.forget_clone()

    def setUp(self):
        super().setUp()
        os.makedirs(TNS, exist_ok=True)
        # The home's TNS folder is its owner's, as an install leaves it.
        subprocess.run(["chown", "oracle:oinstall", os.path.dirname(TNS), TNS], check=True)
        with open(TNS + "/tnsnames.ora", "w") as f:
            f.write("PROD = (DESCRIPTION = (ADDRESS = (HOST = 127.0.0.1)))\n")
        os.makedirs("/kdr/touch/CLN", exist_ok=True)
        with open("/kdr/touch/CLN/keeper", "w") as f:
            f.write("CLN\n")

    def unmount_job(self, job, options=None, attrs='mulitRestore="true" mulitRestoreEnd="true"', extra="",
                    meta=None):
        """An unmount job of CLN through "restore-unmount"; its reply."""
        meta = meta or restore.oracle_metadata(self.image())
        data = restore.METADATA_FILE.encode()
        d = Dialogue(self.agent, '<restore-init jobname="%s" opname="unmount" %s>%s%s%s%s</restore-init>'
                     % (job, attrs, meta, restore.announce("PROD__rman.conf", data),
                        provisioning() if options is None else options, extra))
        d.send(data)
        self.reply(d, "restore-init")
        d.send(self.prepare())
        self.reply(d, "restore-prepare")
        d.send("<restore-unmount/>")
        x = d.xml(120)
        self.assertIsNotNone(x)
        d.close()
        return x

    def test_clone_is_torn_down_as_root(self):
        make_clone()
        x = self.unmount_job("U1")
        self.assertEqual(("restore-unmount", "OK"), (x.tag, x.get("value")), x.attrib)
        assertCloneGone(self, IMAGE)
        stops = [r for r in mount.clone_sessions() if "shutdown abort" in r.get("stdin", "")]
        self.assertEqual([restore.ORACLE_UID], [r["uid"] for r in stops], "stopped as its owner")

    def assertDiscoveryFollows(self, mount_clone, unmount, description, components):
        """Discovery requests of their own around a mount and its unmount: the clone listed and
        described from the model in between, gone after, and PROD described alike all along."""
        def xml(app):
            return ET.tostring(app, encoding="unicode")

        with mount.described_prod():
            before = mount.discovered(self.agent)
            self.assertEqual(["PROD"], sorted(before))
            image = mount_clone()
            during = mount.discovered(self.agent)
            self.assertEqual(["CLN", "PROD"], sorted(during))
            mount.assertDescribesClone(self, during["CLN"], during["PROD"], description, components(image))
            self.assertEqual(xml(before["PROD"]), xml(during["PROD"]))
            # The named check of the clone as the appliance runs it before protecting it.
            named = mount.discovered(self.agent, '<discover level="authenticate" name="CLN" type="Oracle"/>')
            mount.assertDescribesClone(self, named["CLN"], during["PROD"])
            simple = mount.discovered(self.agent, '<discover level="simple" type="Oracle" name=""/>')
            self.assertEqual({"CLN": "Release 19.3.0.0.0 - Production", "PROD": "Release 19.3.0.0.0 - Production"},
                             {n: a.get("version") for n, a in simple.items()})
            x = unmount()
            self.assertEqual(("restore-unmount", "OK"), (x.tag, x.get("value")), x.attrib)
            assertCloneGone(self, image)
            after = mount.discovered(self.agent)
            self.assertEqual(["PROD"], sorted(after))
            self.assertEqual(xml(before["PROD"]), xml(after["PROD"]))
            self.assertEqual(["PROD"], sorted(mount.discovered(self.agent, '<discover level="simple" type="Oracle" '
                                                                           'name=""/>')))

    def test_mount_then_unmount(self):
        def mount_clone():
            x = mount.OracleMountTest.mount(self, "job_42", release=False)
            self.assertEqual("OK", x.get("value"), x.attrib)
            image = mount.image_mount()
            mount.OracleMountTest.assertCloneRuns(self, image)
            return image

        self.assertDiscoveryFollows(mount_clone, lambda: self.unmount_job("job_43", mount.options()),
                                    "Volume Uuid", lambda image: [image + "/CLN", image + "/datafile"])

    def test_asm_mount_then_unmount(self):
        def mount_clone():
            x, group = mount.OracleMountTest.mount_asm(self, "job_52")
            self.assertEqual("OK", x.get("value"), x.attrib)
            self.assertEqual("CLNSTG", group)
            own = "%s/%s/CLN" % (mount.ASM_ROOT, group)
            self.assertTrue(os.path.isdir(own))
            return os.path.dirname(own)

        self.assertDiscoveryFollows(
            mount_clone,
            lambda: self.unmount_job("job_53", mount.options(), meta=mount.asm_metadata(self.image())),
            "Diskgroup", lambda image: ["CLNSTG"])
        group = "CLNSTG"
        self.assertFalse(os.path.exists("/kdr/touch/CLN.asmappmount"))
        self.assertFalse(os.path.exists("/kdr/touch/" + group))
        self.assertTrue(os.path.isfile("%s/%s/datafile/data_D-PROD_I-1_TS-SYSTEM_FNO-1_01" % (mount.ASM_ROOT, group)),
                        "the image's copies stay")

    def test_a_sid_map_written_after_the_mount_does_not_turn_the_unmount_onto_another_sid(self):
        # The DBA names the next mount's SID after this mount cloned CLN: the unmount of
        # this image still takes down CLN, the clone whose record names this image's mount.
        x = mount.OracleMountTest.mount(self, "job_62", release=False)
        self.assertEqual("OK", x.get("value"), x.attrib)
        image = mount.image_mount()
        try:
            with open("/kdr/tmpdata/sidmap", "w") as f:
                f.write("PROD CLN2\n")
            x = self.unmount_job("job_63", mount.options())
        finally:
            os.remove("/kdr/tmpdata/sidmap")
        self.assertEqual(("restore-unmount", "OK"), (x.tag, x.get("value")), x.attrib)
        assertCloneGone(self, image)

    def test_stale_tns_settings_still_tear_the_clone_down(self):
        for removed, code in ((TNS + "/tnsnames.ora", "5539"), (TNS, "5538")):
            with self.subTest(code=code):
                self.setUp()
                make_clone()
                if os.path.isdir(removed):
                    shutil.rmtree(removed)
                else:
                    os.remove(removed)
                x = self.unmount_job("U" + code)
                self.assertEqual(code, x.get("errorcode"), x.attrib)
                self.assertNotIn("ora_pmon_CLN", mount.pmons())
                self.assertFalse(os.path.exists("/kdr/touch/CLN"))
                mount.forget_clone()

    def test_missing_user_tears_nothing_down(self):
        make_clone()
        x = self.unmount_job("U3", provisioning(user=""))
        self.assertEqual("5307", x.get("errorcode"), x.attrib)
        self.assertIn("ora_pmon_CLN", mount.pmons())
        self.assertTrue(os.path.exists("/kdr/touch/CLN/keeper"))

    def test_unmount_of_a_name_that_is_no_clone_leaves_everything_running(self):
        # Production's own SID, names that are no plain SID, words a shell would act on.
        make_clone()
        planted = "/tmp/kdr_unmount_probe"
        for i, sid in enumerate(("PROD", "cln", "..", "-f", "CLN/../CLN", "$(touch %s)" % planted,
                                 "CLN;touch %s" % planted, "`touch %s`" % planted, "CLN 'x'\"y\"")):
            with self.subTest(sid=sid):
                x = self.unmount_job("H%d" % i, provisioning(sid=sid))
                self.assertEqual("restore-unmount", x.tag, x.attrib)
                self.assertEqual(["ora_pmon_CLN", "ora_pmon_PROD"], mount.pmons())
                self.assertTrue(mount.model_db("PROD").get("running"))
                self.assertTrue(os.path.isfile(CLONE_DIR + "/CLN.clone"), "the clone's record stays")
                self.assertTrue(os.path.isfile("/kdr/touch/CLN/keeper"), "the clone's keeper files stay")
                self.assertIn("CLN", mount.slurp(TNS + "/tnsnames.ora"))
                self.assertIn("PROD", mount.slurp(TNS + "/tnsnames.ora"))
                self.assertTrue(os.path.isdir(IMAGE + "/CLN"))
                self.assertFalse(os.path.exists(planted))

    def test_rebalance_moves_the_switched_group_off_the_appliance_disks(self):
        restore.oraclesim("dg", "add", "STG", "--disk", "/srv/keldora/stg1=STG_0000", "--rebalance", "2,0")
        with open("/kdr/touch/.stg_switch.conf", "w") as f:
            f.write("DB_SWITCH=YES DB_REBALANCE=NO UNMAP=NO KDR_MANAGED_SWITCH=NO\n")
        rebalance = ('migrateasm="yes" devices="/srv/new1" powerfactor="4" policyoptions="quorvanetype#db"')
        image = '<applications><app><vol mountedvgname="STG"/></app></applications>'
        x = self.unmount_job("B1", "", rebalance, image)
        self.assertEqual(("OK", "yes"), (x.get("value"), x.get("rebalancecompleted")), x.attrib)
        with open("/kdr/touch/.stg_switch.conf") as f:
            self.assertIn("UNMAP=YES", f.read())
        self.assertEqual([], mount.clone_sessions(), "a completion tears no clone down")

        restore.oraclesim("dg", "add", "STG2", "--state", "dismounted", "--disk", "/srv/keldora/stg1=STG2_0000")
        x = self.unmount_job("B2", "", rebalance, image.replace("STG", "STG2"))
        self.assertEqual(("5716", None), (x.get("errorcode"), x.get("rebalancecompleted")), x.attrib)

    def test_migration_needs_room_for_the_used_space(self):
        # SRC holds 600 MB. A NORMAL redundancy target of two 1000 MB disks has 1000 MB raw
        # free, but keeps one disk's worth to restore its mirrors: no room for a file.
        restore.oraclesim("dg", "add", "SRC", "--disk", "/srv/src1=SRC_0000", "--mb", "400,1000")
        for job, group, disks in (("M1", "LOCAL", ("--mb", "599,5000")),
                                  ("M3", "MIRRORED", ("--mb", "1000,2000", "--redundancy", "NORMAL",
                                                      "--disk", "/srv/mirrored2=MIRRORED_0001"))):
            with self.subTest(group=group):
                restore.oraclesim("journal", "reset")
                restore.oraclesim("dg", "add", group, "--disk", "/srv/%s1=%s_0000" % (group.lower(), group), *disks)
                x = self.unmount_job(job, "", 'localtarget="%s" policyoptions="quorvanetype#db"' % group.lower(),
                                     '<restore-options><restore-option name="volgroupname" value="src"/>'
                                     '</restore-options>')
                self.assertEqual("5753", x.get("errorcode"), x.attrib)
                self.assertIn("Not enough free space in migration target diskgroup " + group,
                              x.get("errormessage", ""))
                self.assertEqual([], [r for r in restore.runs() if "move datafile" in r.get("stdin", "")])


    def test_online_move_from_the_switched_group_to_the_local_one(self):
        # PROD runs from the copies on SRC after a switch; LOCAL has room for them.
        restore.oraclesim("dg", "add", "SRC", "--disk", "/srv/src1=SRC_0000", "--mb", "400,1000")
        restore.oraclesim("dg", "add", "LOCAL", "--disk", "/srv/local1=LOCAL_0000", "--mb", "4000,5000")
        copy = "/var/lib/oraclesim/asm/SRC/datafile/data_D-PROD_I-1_TS-SYSTEM_FNO-1_01"
        os.makedirs(os.path.dirname(copy), exist_ok=True)
        with open(copy, "w") as f:
            f.write("system copy\n")
        subprocess.run(["chown", "-R", "grid:oinstall", "/var/lib/oraclesim/asm"], check=True)
        subprocess.run(["chmod", "-R", "g+w", "/var/lib/oraclesim/asm"], check=True)
        restore.oraclesim("db", "stop", "PROD")
        restore.oraclesim("db", "add", "PROD", "--home", HOME, "--user", "sys", "--password", "pw", "--set",
                          "datafiles=+SRC/datafile/data_D-PROD_I-1_TS-SYSTEM_FNO-1_01")
        restore.oraclesim("db", "start", "PROD")
        try:
            x = self.unmount_job("M2", "", 'localtarget="local" policyoptions="quorvanetype#db"',
                                 '<restore-options><restore-option name="volgroupname" value="src"/></restore-options>')
            self.assertEqual(("restore-unmount", "OK"), (x.tag, x.get("value")), x.attrib)
            prod = mount.model_db("PROD")
            self.assertEqual(["+LOCAL/PROD/datafile/data_D-PROD_I-1_TS-SYSTEM_FNO-1_01"],
                             prod.get("switched", {}).get("datafiles"))
            self.assertTrue(prod.get("running"), "moved online")
            self.assertFalse(os.path.exists(copy))
            moves = [r for r in restore.runs() if "move datafile" in r.get("stdin", "")]
            self.assertEqual([restore.ORACLE_UID], [r["uid"] for r in moves])
        finally:
            restore.oraclesim("db", "stop", "PROD")
            restore.oraclesim("db", "add", "PROD", "--home", HOME, "--user", "sys", "--password", "pw")


    def test_online_move_of_a_container_moves_the_files_of_every_pdb_and_leaves_their_modes(self):
        # After a switch PDB1 (saved open) runs READ WRITE, PDB2 is MOUNTED and the seed READ
        # ONLY: neither of the last two moves a file online as it is. Every file of every
        # container must end in LOCAL, each PDB in the mode it had; a PDB that does not open
        # fails the move and says which files stayed.
        restore.oraclesim("dg", "add", "LOCAL", "--disk", "/srv/local1=LOCAL_0000", "--mb", "4000,5000")
        names = ["system.256.1", "seed system.257.1", "pdb1 users.258.1", "pdb2 users.259.1"]
        src = "/var/lib/oraclesim/asm/SRC/PROD/datafile/"
        local = "/var/lib/oraclesim/asm/LOCAL/PROD/datafile/"
        modes = {"PDB$SEED": "READ ONLY", "PDB1": "READ WRITE", "PDB2": "MOUNTED"}
        self.addCleanup(restore.oraclesim, "db", "add", "PROD", "--home", HOME, "--user", "sys", "--password", "pw")
        self.addCleanup(restore.oraclesim, "db", "stop", "PROD")
        self.addCleanup(shutil.rmtree, "/var/lib/oraclesim/asm/SRC/PROD", True)
        self.addCleanup(shutil.rmtree, "/var/lib/oraclesim/asm/LOCAL/PROD", True)
        self.addCleanup(restore.oraclesim, "fault", "clear")
        pdb2 = [n for n in names if not n.startswith("pdb2")]
        # The stand-in's fault fails the whole session: the seed stays as the moves had it.
        unsealed = dict(modes, **{"PDB$SEED": "READ WRITE"})
        # A case: the statement that fails, the files that end in LOCAL, the modes after,
        # what the log says of a failure.
        for job, fault, moved, after, said in (
                ("C1", None, names, modes, None),
                ("C2", '"PDB2" open read write', pdb2, modes,
                 "Not moved: +SRC/PROD/datafile/pdb2 users.259.1 (PDB2)"),
                ("C3", r'"PDB\$SEED" open read only', names, unsealed,
                 "the PDB PDB$SEED is READ WRITE, it was READ ONLY")):
            with self.subTest(fault=fault):
                # A completed move drops the switched group: each case has its own.
                restore.oraclesim("dg", "add", "SRC", "--disk", "/srv/src1=SRC_0000", "--mb", "400,1000")
                shutil.rmtree(os.path.dirname(local.rstrip("/")), ignore_errors=True)
                os.makedirs(src, exist_ok=True)
                for n in names:
                    with open(src + n, "w") as f:
                        f.write(n + "\n")
                subprocess.run(["chown", "-R", "grid:oinstall", "/var/lib/oraclesim/asm"], check=True)
                subprocess.run(["chmod", "-R", "g+w", "/var/lib/oraclesim/asm"], check=True)
                restore.oraclesim("db", "stop", "PROD")
                restore.oraclesim("db", "add", "PROD", "--home", HOME, "--user", "sys", "--password", "pw",
                                  "--set", "pdbs=PDB1 PDB2", "--set", "pdbsaved=PDB1",
                                  "--set", "datafiles=" + ",".join("+SRC/PROD/datafile/" + n for n in names),
                                  "--set", "datafilecons=1 2 3 4")
                restore.oraclesim("db", "start", "PROD")
                restore.oraclesim("fault", "clear")
                if fault:
                    restore.oraclesim("fault", "add", "--tool", "sqlplus", "--match", fault, "--ora", "ORA-01157: cannot identify/lock data file 14 - see DBWR trace file")
                x = self.unmount_job(job, "", 'localtarget="local" policyoptions="quorvanetype#db"',
                                     '<restore-options><restore-option name="volgroupname" value="src"/>'
                                     '</restore-options>')
                prod = mount.model_db("PROD")
                self.assertEqual(sorted("+LOCAL/PROD/datafile/" + n for n in moved),
                                 sorted(f for f in prod["switched"]["datafiles"] if f.startswith("+LOCAL/")))
                self.assertEqual(sorted(moved), sorted(os.listdir(local)))
                self.assertEqual(after, prod.get("pdbmodes"))
                self.assertTrue(prod.get("running"), "moved online")
                if fault:
                    self.assertEqual("restore-unmount", x.tag, x.attrib)
                    self.assertNotEqual("OK", x.get("value"), x.attrib)
                    self.assertIn(said, self.agent.log())
                else:
                    self.assertEqual(("restore-unmount", "OK"), (x.tag, x.get("value")), x.attrib)


def load_tests(loader, tests, pattern):
    """Only this file's dialogues, not the restore ones it builds on."""
    suite = unittest.TestSuite()
    for name in loader.getTestCaseNames(OracleUnmountTest):
        if name in OracleUnmountTest.__dict__:
            suite.addTest(OracleUnmountTest(name))
    return suite


if __name__ == "__main__":
    sys.exit(daemon_e2e.main(__name__))
