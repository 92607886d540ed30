#!/usr/bin/env python3
"""End-to-end Oracle preflight with the real daemon on the simulated host and the stand-in
Oracle: application-aware mount, ASM switch and rebalance requests and the reports the
appliance gets back. One test class per host set-up, each in a namespace of its own.

  oracle_preflight_e2e.py --binary path/to/zerizoze [unittest options]   (inside in-simhost.sh --oracle)
"""

import json
import os
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import daemon_e2e  # noqa: E402
import maintenance_e2e  # noqa: E402
from daemon_e2e import Agent  # noqa: E402
from asm_e2e import end_asm_monitor  # noqa: E402
from oracle_discovery_e2e import install_helper_scripts  # noqa: E402

HOME = "/u01/h"
HOME10 = "/u01/h10"
GRID = "/u01/app/19.0.0/grid"
ORACLE_UID = 54321


def sh(*argv):
    subprocess.run(list(argv), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)


def ctl(*words):
    sh("oraclesim", "ctl", *words)


def oracle_home(path, version, tnsnames=True):
    ctl("home", "add", path, "--owner", "oracle", "--version", version)
    if tnsnames:
        admin = os.path.join(path, "network", "admin")
        os.makedirs(admin)
        with open(os.path.join(admin, "tnsnames.ora"), "w") as f:
            f.write("CLN = (DESCRIPTION = (ADDRESS = (PROTOCOL = TCP)(HOST = localhost)(PORT = 1521)))\n")
        for p in (os.path.join(path, "network"), admin, os.path.join(admin, "tnsnames.ora")):
            os.chown(p, ORACLE_UID, ORACLE_UID)


def grid_asm(sid):
    ctl("home", "add", GRID, "--owner", "grid", "--version", "19.3.0.0.0", "--grid")
    with open("/etc/oratab", "a") as f:
        f.write("%s:%s:N\n" % (sid, GRID))
    ctl("asm", "add", "--home", GRID, "--sid", sid)


def device(name, mb):
    os.makedirs("/kdr/dev", exist_ok=True)
    path = "/kdr/dev/" + name
    with open(path, "wb") as f:
        f.truncate(mb << 20)
    return path


def model():
    out = subprocess.run(["oraclesim", "ctl", "show"], stdout=subprocess.PIPE, universal_newlines=True,
                         check=True).stdout
    return json.loads(out)


def mount_request(attrs, options):
    return ('<preflight op="appawaremount" %s><provisioning-options>%s</provisioning-options></preflight>'
            % (attrs, options))


CLN = "<databasesid>CLN</databasesid><orahome>%s</orahome><username>%s</username>"


class Preflight(unittest.TestCase):
    """A fresh agent over the host its set_up_host builds."""

    @classmethod
    def set_up_host(cls):
        pass

    @classmethod
    def setUpClass(cls):
        os.environ["KDR_TEST_TIMESCALE"] = "0.02"
        cls.agent = Agent()
        install_helper_scripts()
        cls.set_up_host()
        cls.agent.start()

    @classmethod
    def tearDownClass(cls):
        assert cls.agent.stop() == 0

    def preflight(self, request):
        body, closed = maintenance_e2e.ask(self.agent, request)
        self.assertTrue(closed, request)
        reply = ET.fromstring(body)
        self.assertEqual("preflight", reply.tag, body)
        return reply

    def assert_report(self, request, report, code=0):
        """The report is the reply's "message" on success, its "errormessage" with the code otherwise."""
        reply = self.preflight(request)
        if code == 0:
            self.assertEqual(("OK", report, None), (reply.get("status"), reply.get("message", ""), reply.get("value")),
                             ET.tostring(reply).decode())
        else:
            self.assertEqual(("failed", report, str(code)),
                             (reply.get("value"), reply.get("errormessage"), reply.get("errorcode")),
                             ET.tostring(reply).decode())
        return reply


class HostTest(Preflight):
    """Oracle homes 19.3 and 10.2 of oracle, no ASM, no database running."""

    @classmethod
    def set_up_host(cls):
        oracle_home(HOME, "19.3.0.0.0")
        oracle_home(HOME10, "10.2.0.4.0")
        # "ora", an account whose name is part of "oracle".
        with open("/etc/passwd", "a") as f:
            f.write("ora:x:54330:54321:Ora:/u01/home/ora:/bin/sh\n")
        with open("/etc/shadow", "a") as f:
            f.write("ora:*:19000:0:99999:7:::\n")
        os.makedirs("/u01/home/ora")
        os.chown("/u01/home/ora", 54330, 54321)

    def test_lvm_migrate_has_no_oracle_report(self):
        reply = self.assert_report('<preflight op="lvmmigrate"/>', "")
        self.assertEqual("OK", reply.get("status"))

    def test_a_mount_with_everything_in_place(self):
        self.assert_report(
            mount_request('number="1"', CLN % (HOME, "oracle")),
            "verify user oracle,OK,;verify execution rights to user oracle,OK,;"
            "verify ORACLE_HOME ownership for oracle,OK,;"
            "verify Oracle Versions compatibility source  target 19.3.0.0.0,OK,;verify tnsdir ,OK,;"
            "verify database CLN status,OK,;verify system memory parameters,OK,;")

    def test_a_user_the_host_does_not_have(self):
        reply = self.preflight(mount_request('number="1"', CLN % (HOME, "nosuch")))
        self.assertEqual("5703", reply.get("errorcode"))
        self.assertTrue(reply.get("errormessage").startswith(
            "verify user nosuch,Failed,specified oracle user nosuch does not exist;"), reply.get("errormessage"))
        group = mount_request(
            'number="1"', "<ConsistencyGroupName>cg</ConsistencyGroupName>"
            '<restorableobject name="ORCL">' + CLN % (HOME, "nosuch") + "</restorableobject>")
        reply = self.preflight(group)
        self.assertEqual("5703", reply.get("errorcode"))
        self.assertTrue(reply.get("errormessage").startswith(
            "ORCL DB: verify user nosuch,Failed,ORCL DB: specified oracle user nosuch does not exist;"),
            reply.get("errormessage"))

    def test_user_names_that_are_no_account_run_nothing(self):
        for user in ("-r", "a;touch /kdr/pwn", "$(touch /kdr/pwn)"):
            reply = self.preflight(mount_request('number="1"', CLN % (HOME, user)))
            self.assertEqual("5703", reply.get("errorcode"), user)
            text = reply.get("errormessage")
            self.assertTrue(text.startswith("verify user %s,Failed,specified oracle user %s does not exist;"
                                            % (user, user)), text)
            self.assertIn("verify execution rights to user %s,Failed,root user can not su to the user %s;"
                          % (user, user), text)
            self.assertIn("verify ORACLE_HOME ownership for %s,Failed,Oracle user %s does not have correct "
                          "ownership and permission for ORACLE_HOME %s;" % (user, user, HOME), text)
            self.assertFalse(os.path.exists("/kdr/pwn"), user)

    def test_ownership_is_the_exact_account(self):
        reply = self.preflight(mount_request('number="1"', CLN % (HOME, "ora")))
        self.assertEqual("5706", reply.get("errorcode"), ET.tostring(reply).decode())
        self.assertTrue(reply.get("errormessage").startswith(
            "verify user ora,OK,;verify execution rights to user ora,OK,;verify ORACLE_HOME ownership for ora,Failed,"
            "Oracle user ora does not have correct ownership and permission for ORACLE_HOME %s;" % HOME),
            reply.get("errormessage"))

    def test_paths_are_read_by_the_mounts_rule(self):
        # A trailing "/" or a link names the home the mount takes; ".." is refused by both,
        # with a text that says so.
        if not os.path.islink("/u01/hlink"):
            os.symlink(HOME, "/u01/hlink")
        for home, tns in ((HOME + "/", ""), ("/u01/hlink", ""), (HOME, "/u01/h/network/admin/")):
            reply = self.preflight(mount_request('number="1"', CLN % (home, "oracle") +
                                                 ("<tnsadmindir>%s</tnsadmindir>" % tns if tns else "") +
                                                 "<standalone>TRUE</standalone>"))
            self.assertEqual("OK", reply.get("status"), (home, tns, ET.tostring(reply).decode()))
            self.assertIn("verify ORACLE_HOME ownership for oracle,OK,;", reply.get("message"))
            self.assertIn("verify tnsdir %s,OK,;" % tns, reply.get("message"))
        reply = self.preflight(mount_request('number="1"', CLN % (HOME + "/../h", "oracle")))
        self.assertEqual("5705", reply.get("errorcode"))
        self.assertIn("verify ORACLE_HOME ownership for oracle,Failed,ORACLE_HOME /u01/h/../h is not an absolute "
                      'path without "." or ".." components;', reply.get("errormessage"))

    def test_memory_options(self):
        reply = self.preflight(mount_request(
            'number="1"', CLN % (HOME, "oracle") + "<sgapct>50</sgapct><totalmemory>1000</totalmemory>"
            "<db_cache_size>300</db_cache_size><shared_pool_size>201</shared_pool_size>"))
        self.assertEqual("5719", reply.get("errorcode"))
        self.assertIn(";verify oracle memory paramters,Failed,db_cache_size+shared_poolsize in MB 501 should be less "
                      "than SGA size 500;", reply.get("errormessage"))
        # More memory than the host has, past 32 bits of MB.
        reply = self.preflight(mount_request('number="1"', CLN % (HOME, "oracle") +
                                             "<totalmemory>8589934592</totalmemory>"))
        self.assertEqual("5719", reply.get("errorcode"))
        self.assertRegex(reply.get("errormessage"), ";verify system memory parameters,Failed,total memory in MB "
                                                    "8589934592 should be less than the host's memory [0-9]+;")
        # Two databases of a group whose sizes together pass 64 bits: the sum stays the largest.
        group = ("<ConsistencyGroupName>cg</ConsistencyGroupName>" + CLN % (HOME, "oracle") +
                 "<restorableobject name=\"A\"><totalmemory>9223372036854775808</totalmemory></restorableobject>"
                 "<restorableobject name=\"B\"><totalmemory>9223372036854775808</totalmemory></restorableobject>")
        reply = self.preflight(mount_request('number="1"', group))
        self.assertEqual("5719", reply.get("errorcode"), ET.tostring(reply).decode())
        self.assertRegex(reply.get("errormessage"), ";verify system memory parameters,Failed,total memory in MB "
                                                    "18446744073709551615 should be less than the host's memory [0-9]+;")

    def test_group_versions(self):
        # Each database against its own source version: the 21c one is refused, the 19c one passes.
        group = ("<ConsistencyGroupName>cg</ConsistencyGroupName>" + CLN % (HOME, "oracle") +
                 '<restorableobject name="A"/><restorableobject name="B"/>')
        reply = self.preflight(mount_request('number="1" sourceversion="A:21.3.0.0.0,B:19.3.0.0.0"', group))
        self.assertEqual("5764", reply.get("errorcode"), ET.tostring(reply).decode())
        report = reply.get("errormessage")
        self.assertRegex(report, "A DB: verify Oracle Versions compatibility source 21.3.0.0 target [0-9.]+,Failed,"
                                 "A DB: Oracle Source version is greater than Target;")
        self.assertRegex(report, "B DB: verify Oracle Versions compatibility source 19.3.0.0 target [0-9.]+,OK,;")

    def test_sid_length_and_pdb_prefix(self):
        reply = self.preflight(mount_request(
            'number="1" sourceversion="11.2.0.4.0"',
            "<databasesid>CLONEDB01</databasesid><orahome>%s</orahome><username>oracle</username>" % HOME))
        self.assertEqual("5719", reply.get("errorcode"))
        self.assertIn(";verify oracle sid length CLONEDB01,Failed,sid length > 8 is not supported for below 12c "
                      "versions;", reply.get("errormessage"))
        reply = self.preflight(mount_request('number="1" sourceversion="19.3.0.0.0"',
                                             CLN % (HOME, "oracle") + "<pdbprefix>_x</pdbprefix>"))
        self.assertEqual("5719", reply.get("errorcode"))
        self.assertIn(";verify pdb prefix _x,Failed,pdbprefix is not started with alpha numeric;",
                      reply.get("errormessage"))

    def test_versions_compare_as_numbers(self):
        reply = self.preflight(mount_request('number="1" sourceversion="9.2.0.8.0"', CLN % (HOME10, "oracle")))
        self.assertIn("verify Oracle Versions compatibility source 9.2.0.8 target 10.2.0.4.0,OK,;",
                      reply.get("message"), ET.tostring(reply).decode())
        reply = self.preflight(mount_request('number="1" sourceversion="19.3.0.0.0"', CLN % (HOME10, "oracle")))
        self.assertEqual("5764", reply.get("errorcode"))
        self.assertIn("verify Oracle Versions compatibility source 19.3.0.0 target 10.2.0.4.0,Failed,Oracle Source "
                      "version is greater than Target;", reply.get("errormessage"))

    def test_the_target_version_is_the_homes_whatever_the_sid(self):
        # The home's SQL*Plus tells its release without a SID; one the name rule refuses, or
        # none, must not leave the target unknown and let a newer source pass.
        for sid in ("CLN.X", "CLN X", "S" * 70, ""):
            reply = self.preflight(mount_request(
                'number="1" sourceversion="21.3.0.0.0"',
                "<databasesid>%s</databasesid><orahome>%s</orahome><username>oracle</username>" % (sid, HOME)))
            self.assertEqual("5764", reply.get("errorcode"), (sid[:10], ET.tostring(reply).decode()[:600]))
            self.assertIn("verify Oracle Versions compatibility source 21.3.0.0 target 19.3.0.0.0,Failed,Oracle "
                          "Source version is greater than Target;", reply.get("errormessage"), sid[:10])

    def test_long_source_versions_are_read_and_the_agent_keeps_answering(self):
        # Texts as long as an unchallenged request can carry (just under 64 KiB), as a hostile
        # or broken peer might send them: one run of digits matches nothing; a long dotted
        # run still yields its first four groups.
        entry = "verify Oracle Versions compatibility source "
        for version, source in (("1" * 60000, ""), ("19." * 20000 + "3", "19.19.19.19"),
                                ("A:" + "9" * 50000 + ".1.2.3,B:$(touch /kdr/pwn)", "9" * 50000 + ".1.2.3")):
            reply = self.preflight(mount_request('number="1" sourceversion="%s"' % version, CLN % (HOME, "oracle")))
            report = reply.get("errormessage" if reply.get("value") == "failed" else "message", "")
            self.assertIn(entry + source + " target ", report, version[:40])
        self.assertFalse(os.path.exists("/kdr/pwn"))
        self.assert_report(mount_request('number="1" sourceversion="19.3.0.0.0"', CLN % (HOME, "oracle")),
                           "verify user oracle,OK,;verify execution rights to user oracle,OK,;"
                           "verify ORACLE_HOME ownership for oracle,OK,;"
                           "verify Oracle Versions compatibility source 19.3.0.0 target 19.3.0.0.0,OK,;"
                           "verify tnsdir ,OK,;verify database CLN status,OK,;verify oracle sid length CLN,OK,;"
                           "verify system memory parameters,OK,;")

    def test_a_running_database_blocks_the_mount(self):
        ctl("db", "add", "CLN", "--home", HOME)
        ctl("db", "start", "CLN")
        try:
            reply = self.preflight(mount_request('number="1"', CLN % (HOME, "oracle") +
                                                 "<standalone>true</standalone>"))
        finally:
            ctl("db", "stop", "CLN")
        self.assertEqual("5711", reply.get("errorcode"))
        self.assertIn(";verify database CLN status,Failed,Database CLN is running;", reply.get("errormessage"))

    def test_a_running_source_database_of_another_owner_blocks_the_mount(self):
        # The source runs as "ora" from its own home; the clone is to run as oracle from HOME.
        ctl("home", "add", "/u01/hora", "--owner", "ora", "--version", "19.3.0.0.0")
        oratab = open("/etc/oratab").read() if os.path.exists("/etc/oratab") else None
        with open("/etc/oratab", "a") as f:
            f.write("OLD:/u01/hora:N\n")
        ctl("db", "add", "OLD", "--home", "/u01/hora")
        ctl("db", "start", "OLD")
        try:
            for standalone in ("true", "false"):
                reply = self.preflight(mount_request('number="1" olddatabasesid="OLD"', CLN % (HOME, "oracle") +
                                                     "<standalone>%s</standalone>" % standalone))
                self.assertEqual("5711", reply.get("errorcode"), (standalone, ET.tostring(reply).decode()))
                self.assertIn(";verify database CLN status,OK,;verify old databasesid OLD status,Failed,Database OLD "
                              "is running;", reply.get("errormessage"))
        finally:
            ctl("db", "stop", "OLD")
            if oratab is None:
                os.remove("/etc/oratab")
            else:
                with open("/etc/oratab", "w") as f:
                    f.write(oratab)

    def test_a_switch_without_asm(self):
        self.assert_report(
            '<preflight op="switch" name="ORCL" number="2"><restore-option preferred-diskgroup="1BAD" '
            'osuser="oracle" oraclehome="/u01/h"/></preflight>',
            "verify ASM status,Failed,ASM instance is not running;verify diskgroup 1BAD,Failed,Diskgroup name 1BAD is "
            "invalid;verify database ORCL status,OK,;", 5707)


class StandaloneAsmTest(Preflight):
    """A stand-alone ASM instance (+ASM) with disk groups SRC and TGT."""

    @classmethod
    def set_up_host(cls):
        oracle_home(HOME, "19.3.0.0.0")
        grid_asm("+ASM")
        ctl("dg", "add", "SRC", "--disk", device("src0", 4) + "=SRC_0000", "--mb", "400,1000")
        ctl("dg", "add", "TGT", "--disk", device("tgt0", 4) + "=TGT_0000", "--mb", "599,2000")

    def test_records_of_a_group_must_be_alike(self):
        reply = self.preflight(mount_request(
            'isasm="true"', "<ConsistencyGroupName>cg</ConsistencyGroupName><username>oracle</username>"
            '<restorableobject name="A"><standalone>true</standalone></restorableobject>'
            '<restorableobject name="B"><standalone>false</standalone></restorableobject>'))
        self.assertEqual("5720", reply.get("errorcode"))
        self.assertEqual("Verify Standalone/RAC settings ,Failed,Standalone/RAC settings should be same for all "
                         "applications in a consistency group;verify system memory parameters,OK,;"
                         "verify standalone and asmracnodelist,Failed,Selected target host is not ASM RAC enabled;"
                         "verify ASM status,OK,;", reply.get("errormessage"))

    def test_a_rac_mount_needs_a_clustered_asm(self):
        reply = self.preflight(mount_request('isasm="true"', "<username>oracle</username>"))
        self.assertEqual("5720", reply.get("errorcode"))
        self.assertIn("verify standalone and asmracnodelist,Failed,Selected target host is not ASM RAC enabled;",
                      reply.get("errormessage"))
        self.assert_report(
            '<preflight op="appawaremount" isasm="true"><restore-option volgroupname="NEWDG"/>'
            "<provisioning-options><username>oracle</username><standalone>true</standalone></provisioning-options>"
            "</preflight>",
            "verify system memory parameters,OK,;verify standalone and asmracnodelist,OK,;verify ASM status,OK,;"
            "verify diskgroup NEWDG,OK,;")

    def test_a_switch_onto_a_taken_disk_group(self):
        self.assert_report(
            '<preflight op="switch" name="ORCL" number="2"><restore-option preferred-diskgroup="SRC" '
            'localtarget="NOPE"/></preflight>',
            "verify ASM status,OK,;verify diskgroup SRC,Failed,Diskgroup SRC already exists;"
            "verify database ORCL status,Failed,Failed to get ORACLE_HOME for ORCL from oratab;"
            "verify target diskgroup NOPE available,Failed,Diskgroup NOPE does not exist;", 5709)

    def test_online_migration_space(self):
        request = ('<preflight op="rebalance" onlinemigrate="true"><restore-option preferred-diskgroup="src" '
                   'localtarget="tgt"/></preflight>')
        self.assert_report(request, "Online migration checks,Failed,Not enough free space in migration target "
                                    "diskgroup TGT", 5737)
        ctl("dg", "add", "TGT", "--disk", "/kdr/dev/tgt0=TGT_0000", "--mb", "600,2000")
        self.assert_report(request, "Online migration checks,OK,")

    def test_candidate_disks_of_a_rebalance(self):
        request = '<preflight op="rebalance"><restore-option preferred-diskgroup="SRC"/></preflight>'
        self.assert_report(request, "query ASM Disks,Failed,Found 0 usable ASM disks with status of CANDIDATE, "
                                    "PROVISIONED or FORMER for Rebalance", 5713)
        # A dropped disk group leaves its disks behind as candidates.
        disks = [device("cand%d" % i, 2) for i in range(3)]
        ctl("dg", "add", "CAND", *[w for i, d in enumerate(disks) for w in ("--disk", "%s=CAND_%04d" % (d, i))])
        subprocess.run([GRID + "/bin/sqlplus", "-s", "/", "as", "sysasm", "@/kdr/kdr_scripts/asmDropDiskgroup.sql",
                        "CAND"], env=dict(os.environ, ORACLE_SID="+ASM", ORACLE_HOME=GRID), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, check=True)
        reply = self.preflight(request)
        self.assertEqual(("OK", "", None), (reply.get("status"), reply.get("message", ""), reply.get("errorcode")),
                         ET.tostring(reply).decode())
        found = sorted((d.get("name"), d.get("totalsize")) for d in reply.find("disks"))
        self.assertEqual(sorted((d, "2097152") for d in disks), found, ET.tostring(reply).decode())


class ClusteredAsmTest(Preflight):
    """A clustered ASM instance (+ASM1) whose clusterware is checked."""

    @classmethod
    def set_up_host(cls):
        oracle_home(HOME, "19.3.0.0.0")
        grid_asm("+ASM1")

    def test_a_rac_mount_on_a_clustered_asm(self):
        self.assert_report(
            '<preflight op="appawaremount" isasm="true"><restore-option volgroupname="NEWDG"/>'
            "<provisioning-options><username>oracle</username></provisioning-options></preflight>",
            "verify system memory parameters,OK,;verify standalone and asmracnodelist,OK,;verify ASM status,OK,;"
            "verify diskgroup NEWDG,OK,;")

    def test_a_new_disk_group_asm_cannot_be_asked_about(self):
        request = ('<preflight op="appawaremount" isasm="true"><restore-option volgroupname="NEWDG"/>'
                   "<provisioning-options><username>oracle</username></provisioning-options></preflight>")
        ctl("fault", "add", "--tool", "sqlplus", "--match", "asmDiskgroupExists.sql", "--exit", "1",
            "--stdout", "ORA-01034: ORACLE not available")
        try:
            self.assert_report(request, "verify system memory parameters,OK,;verify standalone and asmracnodelist,"
                                        "OK,;verify ASM status,OK,;verify diskgroup NEWDG,Failed,Failed to verify "
                                        "whether diskgroup NEWDG exists;", 5707)
        finally:
            ctl("fault", "clear")

    def test_a_rac_switch_with_the_clusterware_offline(self):
        request = ('<preflight op="switch" name="ORCL" number="1" isclustered="true"><restore-option '
                   'preferred-diskgroup="NEWDG" osuser="oracle" oraclehome="/u01/h"/></preflight>')
        self.assert_report(
            request, "verify user oracle,OK,;verify execution rights to user oracle,OK,;"
                     "verify ORACLE_HOME ownership for oracle,OK,;verify ASM status,OK,;verify CRS status,OK,;"
                     "verify diskgroup NEWDG,OK,;verify database ORCL status,OK,;")
        ctl("crs", "check", "offline")
        try:
            reply = self.preflight(request)
        finally:
            ctl("crs", "check", "online")
        self.assertEqual("5708", reply.get("errorcode"), ET.tostring(reply).decode())
        self.assertIn(";verify CRS status,Failed,CRS-4638: Oracle High Availability Services is online\n"
                      "CRS-4535: Cannot communicate with Cluster Ready Services\n", reply.get("errormessage"))


class FlexAsmTest(Preflight):
    """A node of a Flex ASM cluster: no ASM instance here, the cluster's runs on node2 and
    has disk groups SRC and TGT; PROD runs here, a client of that ASM."""

    @classmethod
    def set_up_host(cls):
        oracle_home(HOME, "19.3.0.0.0")
        ctl("home", "add", GRID, "--owner", "grid", "--version", "19.3.0.0.0", "--grid")
        with open("/etc/oratab", "a") as f:
            f.write("+ASM1:%s:N\nPROD:%s:N\n" % (GRID, HOME))
        ctl("asm", "add", "--home", GRID, "--node", "node2")
        ctl("dg", "add", "SRC", "--disk", device("src0", 4) + "=SRC_0000", "--mb", "400,1000")
        ctl("dg", "add", "TGT", "--disk", device("tgt0", 4) + "=TGT_0000", "--mb", "700,2000")
        ctl("db", "add", "PROD", "--home", HOME)
        ctl("db", "start", "PROD")

    MOUNT = ('<preflight op="appawaremount" isasm="true"><restore-option volgroupname="%s"/>'
             "<provisioning-options><username>oracle</username></provisioning-options></preflight>")
    CHECKS = "verify system memory parameters,OK,;verify standalone and asmracnodelist,OK,;verify ASM status,OK,;"

    def test_a_mount_and_a_switch_ask_the_clusters_asm_through_a_database_instance(self):
        self.assertEqual([], [p for p in subprocess.run(["ps", "-e", "-o", "args"], capture_output=True,
                                                        text=True).stdout.split() if p.startswith("asm_pmon_")])
        self.assert_report(self.MOUNT % "NEWDG", self.CHECKS + "verify diskgroup NEWDG,OK,;")
        self.assert_report(self.MOUNT % "SRC", self.CHECKS + "verify diskgroup SRC,Failed,Diskgroup SRC already "
                                                             "exists;", 5709)
        self.assert_report(
            '<preflight op="switch" name="ORCL" number="2"><restore-option preferred-diskgroup="NEWDG" '
            'localtarget="TGT"/></preflight>',
            "verify ASM status,OK,;verify diskgroup NEWDG,OK,;verify database ORCL status,Failed,Failed to get "
            "ORACLE_HOME for ORCL from oratab;verify target diskgroup TGT available,OK,;", 5705)
        self.assert_report('<preflight op="rebalance" onlinemigrate="true"><restore-option preferred-diskgroup="src" '
                           'localtarget="tgt"/></preflight>', "Online migration checks,OK,")
        asked = [json.loads(l) for l in subprocess.run(["oraclesim", "ctl", "show", "journal"], capture_output=True,
                                                       text=True).stdout.splitlines() if "asmDiskgroup" in l]
        self.assertTrue(asked)
        self.assertEqual({("PROD", ORACLE_UID)}, {(r["env"].get("ORACLE_SID"), r["uid"]) for r in asked})

    def test_without_asm_anywhere_or_an_instance_to_ask_through(self):
        ctl("db", "stop", "PROD")
        try:
            # Nothing here reaches ASM's views: the name cannot be checked.
            self.assert_report(self.MOUNT % "NEWDG", self.CHECKS + "verify diskgroup NEWDG,Failed,Failed to verify "
                                                                   "whether diskgroup NEWDG exists;", 5707)
            # The cluster's ASM of this node alone, ended as a crash would.
            ctl("asm", "add", "--home", GRID)
            end_asm_monitor()
            self.assert_report(self.MOUNT % "NEWDG", "verify system memory parameters,OK,;verify standalone and "
                                                     "asmracnodelist,OK,;verify ASM status,Failed,ASM instance is not "
                                                     "running;verify diskgroup NEWDG,Failed,Failed to verify whether "
                                                     "diskgroup NEWDG exists;", 5707)
        finally:
            ctl("asm", "add", "--home", GRID, "--node", "node2")
            ctl("db", "start", "PROD")


if __name__ == "__main__":
    sys.exit(daemon_e2e.main(__name__))
