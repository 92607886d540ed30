#!/usr/bin/env python3
"""End-to-end Oracle discovery with the real daemon on the simulated host and the stand-in
Oracle: the scenarios of oraclesim/scenarios, one test class each.

  oracle_discovery_e2e.py --binary path/to/zerizoze [unittest options]   (inside in-simhost.sh --oracle)
"""

import json
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import daemon_e2e  # noqa: E402
import login_profiles  # noqa: E402
import maintenance_e2e  # noqa: E402
from daemon_e2e import Agent  # noqa: E402

REPO = os.path.abspath(os.path.join(HERE, "..", "..", "..", "..", ".."))
SCENARIOS = os.path.join(REPO, "oraclesim", "scenarios")
ORACLE_UID = 54321
SECRET = "/var/kdr/log/.dp_ORCL"
GRID = "/u01/app/19.0.0/grid"


def install_helper_scripts():
    """The agent's helper scripts in /kdr/kdr_scripts, root's, as the package lays them down
    (the simulated host keeps that layout in KDR_ORACLE_SCRIPTS)."""
    source = os.environ["KDR_ORACLE_SCRIPTS"]
    for root, _, files in os.walk(source):
        rel = os.path.relpath(root, source)
        dest = os.path.normpath(os.path.join("/kdr/kdr_scripts", rel))
        os.makedirs(dest, mode=0o755, exist_ok=True)
        for name in files:
            target = os.path.join(dest, name)
            shutil.copyfile(os.path.join(root, name), target)
            os.chmod(target, stat.S_IMODE(os.stat(os.path.join(root, name)).st_mode))
            os.chown(target, 0, 0)


def journal():
    out = subprocess.run(["oraclesim", "ctl", "show", "journal"], stdout=subprocess.PIPE,
                         universal_newlines=True, check=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.strip()]


class Scenario(unittest.TestCase):
    """A fresh agent over one scenario of the stand-in Oracle."""

    SCENARIO = None

    @classmethod
    def setUpClass(cls):
        os.environ["KDR_TEST_TIMESCALE"] = "0.02"
        cls.agent = Agent()
        install_helper_scripts()
        subprocess.run([os.path.join(SCENARIOS, cls.SCENARIO + ".sh")], stdin=subprocess.DEVNULL, check=True)
        cls.set_up_host()
        # Login profiles that chatter on stderr, as real ones do.
        subprocess.run(["oraclesim", "ctl", "noise", "on"], check=True)
        cls.agent.start()

    @classmethod
    def set_up_host(cls):
        """What a scenario adds to the host before the agent starts."""

    @classmethod
    def tearDownClass(cls):
        assert cls.agent.stop() == 0

    def setUp(self):
        subprocess.run(["oraclesim", "ctl", "journal", "reset"], check=True)

    def discover(self, command):
        body, closed = maintenance_e2e.ask(self.agent, command)
        self.assertTrue(closed, command)
        return ET.fromstring(body)

    def oracle_apps(self, reply):
        apps = reply.find("applications")
        self.assertIsNotNone(apps, ET.tostring(reply))
        return [a for a in apps if a.get("type") == "Oracle"]

    def one_oracle_app(self, command):
        reply = self.discover(command)
        apps = self.oracle_apps(reply)
        self.assertEqual(1, len(apps), ET.tostring(reply).decode())
        return apps[0]

    @staticmethod
    def components(app, description):
        return sorted(e.get("name") for e in app.iter() if e.get("description") == description)

    @staticmethod
    def backup_targets(app):
        return [e for e in app.iter() if e.tag == "appcomponent"]

    def assert_no_oracle_tool_as_root(self):
        for rec in journal():
            self.assertNotEqual(0, rec["uid"], rec)

    DESCRIBED = ("name", "type", "isASMInstance", "archiveLodMode", "databaserole", "db_name", "db_unique_name",
                 "instance_name", "isclustered", "DBID", "incarnation", "ORACLE_HOME", "oracleuser", "version",
                 "majorReleaseVersion", "powerfactor")

    def description(self, app):
        """What the appliance learns of a database: its identity, its storage and its targets."""
        return {"attributes": {k: app.get(k) for k in self.DESCRIBED},
                "diskgroups": self.components(app, "Diskgroup"),
                "volumes": self.components(app, "Volume Uuid"),
                "targets": len(self.backup_targets(app))}

    def named(self, level, name="ORCL"):
        """The named database of a named discovery; at the simple level the light listing of
        every running one (no Oracle home, no storage) comes too."""
        reply = self.discover('<discover level="%s" name="%s" type="Oracle"/>' % (level, name))
        self.assertEqual("OK", reply.get("value", "OK"), ET.tostring(reply).decode())
        apps = self.oracle_apps(reply)
        self.assertTrue(apps, ET.tostring(reply).decode())
        self.last_reply = ET.tostring(reply).decode()
        described = [a for a in apps if a.get("ORACLE_HOME")]
        return described[0] if described else apps[0]

    def assert_named_levels_describe_it_as_the_wide_one(self):
        wide = self.description(self.one_oracle_app('<discover level="wide"/>'))
        for level in ("authenticate", "appvols", "simple"):
            named = self.description(self.named(level))
            self.assertEqual(wide, named, "%s: %s" % (level, self.last_reply))
        return wide

    def answers_under_each_login_profile(self):
        """The wide, named and simple discoveries under every login set-up; the same in each."""
        seen = {}
        try:
            for row, set_up in login_profiles.ROWS:
                set_up()
                seen[row] = {
                    "wide": self.description(self.one_oracle_app('<discover level="wide"/>')),
                    "named": self.description(self.named("authenticate")),
                    "simple": self.one_oracle_app('<discover level="simple" type="Oracle" name=""/>').get("version"),
                }
        finally:
            login_profiles.stderr_noise()
        for row, _ in login_profiles.ROWS:
            self.assertEqual(seen["quiet"], seen[row], row)
        return seen["quiet"]

    def assert_unknown_storage_gives_no_target(self, query):
        """A database whose storage query fails is listed, but with no backup target: one
        that describes no storage would be taken for all of it."""
        subprocess.run(["oraclesim", "ctl", "fault", "add", "--tool", "sqlplus", "--match", query, "--ora",
                        "ORA-01219: database or pluggable database not open: queries allowed on fixed tables or "
                        "views only"], check=True)
        try:
            apps = {"wide": self.one_oracle_app('<discover level="wide"/>'), "named": self.named("authenticate")}
        finally:
            subprocess.run(["oraclesim", "ctl", "fault", "clear"], check=True)
        for how, app in apps.items():
            storage = self.components(app, "Diskgroup") + self.components(app, "Volume Uuid")
            self.assertEqual(("ORCL", [], 0), (app.get("name"), storage, len(self.backup_targets(app))),
                             "%s, %s: %s" % (query, how, ET.tostring(app).decode()))


class SingleTest(Scenario):
    SCENARIO = "single"

    def test_wide_discovery_lists_the_database_with_its_volume_and_target(self):
        app = self.one_oracle_app('<discover level="wide"/>')
        self.assertEqual(("ORCL", "true"), (app.get("name"), app.get("archiveLodMode")))
        self.assertEqual(["/u01/oradata"], self.components(app, "Volume Uuid"))
        self.assertEqual(1, len(self.backup_targets(app)), ET.tostring(app).decode())
        runs = [r for r in journal() if r["tool"] == "sqlplus"]
        scripts = [w for r in runs for w in r["stdin"].split() if w.startswith("@/kdr/kdr_scripts/")]
        self.assertEqual("@/kdr/kdr_scripts/validateCredentials.sql", scripts[0], scripts)
        self.assertEqual("@/kdr/kdr_scripts/datafileDeviceFS.sql", scripts[-1], scripts)
        self.assertTrue(all(r["uid"] == ORACLE_UID for r in runs), runs)
        self.assert_no_oracle_tool_as_root()

    def test_simple_discovery_lists_each_instance_once_with_its_version(self):
        app = self.one_oracle_app('<discover level="simple" type="Oracle" name=""/>')
        self.assertEqual("ORCL", app.get("name"))
        self.assertEqual("Release 19.3.0.0.0 - Production", app.get("version"))
        checks = [r for r in journal() if "validateCredentials.sql" in r["stdin"]]
        self.assertEqual([], checks, "no credential check at the simple level")
        self.assertEqual(1, len([r for r in journal() if "-version" in r["argv"]]))
        self.assert_no_oracle_tool_as_root()

    def test_authenticate_with_database_credentials(self):
        app = self.one_oracle_app('<discover level="authenticate" name="ORCL" type="Oracle" authtype="DB" '
                                  'username="sys" password="pw"/>')
        self.assertEqual("ORCL", app.get("name"))
        self.assertEqual(["/u01/oradata"], self.components(app, "Volume Uuid"))
        self.assertEqual(0o600, stat.S_IMODE(os.stat(SECRET).st_mode))
        logins = [r["stdin"] for r in journal() if r["tool"] == "sqlplus" and "connect sys/" in r["stdin"]]
        self.assertTrue(logins)
        self.assertTrue(all('connect sys/"<password>"@ORCL as sysdba' in s for s in logins), logins)
        for rec in journal():
            self.assertFalse([a for a in rec["argv"] if re.search(r"\bpw\b", a)], rec)
        self.assertIsNone(re.search(r"\bpw\b", self.agent.log()))

    def test_named_discovery_describes_the_database_as_the_wide_one(self):
        wide = self.assert_named_levels_describe_it_as_the_wide_one()
        self.assertEqual(("false", ["/u01/oradata"], 1), (wide["attributes"]["isASMInstance"], wide["volumes"],
                                                         wide["targets"]))

    def test_login_profiles_and_site_profile_never_reach_an_answer(self):
        quiet = self.answers_under_each_login_profile()
        self.assertEqual("Release 19.3.0.0.0 - Production", quiet["simple"])
        self.assertEqual(["/u01/oradata"], quiet["wide"]["volumes"])

    def test_authenticate_with_a_wrong_password(self):
        reply = self.discover('<discover level="authenticate" name="ORCL" type="Oracle" authtype="DB" '
                              'username="sys" password="wrong"/>')
        self.assertEqual(("failed", "5999"), (reply.get("value"), reply.get("errorcode")), ET.tostring(reply))
        self.assertTrue(reply.get("errormessage").endswith(
            "DB user Credentials Validation: FAILED;ArchivelogMode Check: skipped"), reply.get("errormessage"))


    def test_credentials_that_cannot_be_stored_are_refused_for_what_they_are(self):
        # No job of the database runs: the reply names the request's own fault.
        cases = (("ORCL", "pw&quot;x", "FAILED: the password holds a double quote or a line end"),
                 ("ORCL", "pw&#10;x", "FAILED: the password holds a double quote or a line end"),
                 ("OR.CL", "pw", "FAILED: not an Oracle database name"))
        for name, password, why in cases:
            self.discover('<discover level="authenticate" name="ORCL" type="Oracle" authtype="DB" username="sys" '
                          'password="pw"/>')
            self.assertTrue(os.path.exists(SECRET))
            reply = self.discover('<discover level="authenticate" name="%s" type="Oracle" authtype="DB" '
                                  'username="sys" password="%s"/>' % (name, password))
            self.assertEqual(("failed", "5999", "DB user Credentials Validation: " + why),
                             (reply.get("value"), reply.get("errorcode"), reply.get("errormessage")),
                             "%s %s" % (name, password))
            # An earlier password that no job holds goes as a new one comes.
            self.assertEqual(name != "ORCL", os.path.exists(SECRET), password)

    def test_a_failed_datafile_query_gives_no_target(self):
        self.assert_unknown_storage_gives_no_target("datafileDeviceFS.sql")

    def test_queries_that_fail_give_the_appliance_no_value(self):
        # The database answers these with an Oracle error in place of a row, as a database
        # that is not open does; SQL*Plus itself exits 0.
        failing = ("dbsize.sql", "productVersion.sql", "incarnation.sql", "redoInfo.sql", "tempTbsSize.sql",
                   "checkLogMode.sql", "checkBCTStatus.sql", "spFileDetail.sql", "cellCount.sql")
        subprocess.run(["oraclesim", "ctl", "fault", "add", "--tool", "sqlplus", "--match", "|".join(failing),
                        "--ora", "ORA-01219: database or pluggable database not open: queries allowed on fixed "
                        "tables or views only"], check=True)
        try:
            app = self.one_oracle_app('<discover level="wide"/>')
        finally:
            subprocess.run(["oraclesim", "ctl", "fault", "clear"], check=True)
        self.assertEqual("ORCL", app.get("name"))
        for element in app.iter():
            for key, value in element.attrib.items():
                self.assertNotRegex(value, "ORA-|SP2-|ERROR|not open", key)
        self.assertEqual({"Application-size": "0", "Application-Allocated-Size": "0", "temptablespacesize": "0",
                          "numberofredo": "0", "redosize": "0", "majorReleaseVersion": "0"},
                         {k: app.get(k) for k in ("Application-size", "Application-Allocated-Size",
                                                  "temptablespacesize", "numberofredo", "redosize",
                                                  "majorReleaseVersion")})
        self.assertIn(app.get("version"), (None, ""))
        self.assertIn(app.get("incarnation"), ("0", "-1"))


class BlankFoldersTest(Scenario):
    SCENARIO = "blank-folders"

    def test_folders_whose_names_hold_blanks_are_the_volumes(self):
        folders = ["/u01/oradata/my data", "/u01/oradata/redo  logs"]
        app = self.one_oracle_app('<discover level="wide"/>')
        self.assertEqual(folders, self.components(app, "Volume Uuid"), ET.tostring(app).decode())
        self.assertEqual(1, len(self.backup_targets(app)), ET.tostring(app).decode())
        for folder in folders:
            self.assertNotIn("Failed to fetch mount properties of %s" % folder, self.agent.log())
        named = self.named("authenticate")
        self.assertEqual(folders, self.components(named, "Volume Uuid"), self.last_reply)


class AsmTest(Scenario):
    SCENARIO = "asm"

    def test_disk_groups_are_the_components(self):
        app = self.one_oracle_app('<discover level="wide"/>')
        self.assertEqual("true", app.get("isASMInstance"))
        self.assertEqual(["DATA", "FRA"], self.components(app, "Diskgroup"))
        self.assertEqual(1, len(self.backup_targets(app)))
        self.assert_no_oracle_tool_as_root()

    def test_a_failed_disk_group_or_storage_kind_query_gives_no_target(self):
        # Without the kind, the database reads as one on file systems, its folders in ASM.
        for query in ("diskgroupNames.sql", "checkASMInstance.sql"):
            self.assert_unknown_storage_gives_no_target(query)

    def test_named_discovery_describes_the_database_as_the_wide_one(self):
        wide = self.assert_named_levels_describe_it_as_the_wide_one()
        self.assertEqual(("true", ["DATA", "FRA"], 1), (wide["attributes"]["isASMInstance"], wide["diskgroups"],
                                                       wide["targets"]))

    def test_login_profiles_and_site_profile_never_reach_an_answer(self):
        quiet = self.answers_under_each_login_profile()
        self.assertEqual(["DATA", "FRA"], quiet["named"]["diskgroups"])


class AsmRunningTest(Scenario):
    """The ASM scenario with the grid's ASM instance running, of a release that takes rebalance
    powers up to 1024; no job has asked ASM anything before the discovery."""
    SCENARIO = "asm"
    GRID = "/u01/app/19.0.0/grid"

    @classmethod
    def set_up_host(cls):
        subprocess.run(["oraclesim", "ctl", "home", "add", cls.GRID, "--owner", "grid", "--version", "19.3.0.0.0",
                        "--grid"], check=True)
        with open("/etc/oratab", "a") as f:
            f.write("+ASM:%s:N\n" % cls.GRID)
        subprocess.run(["oraclesim", "ctl", "asm", "add", "--home", cls.GRID, "--sid", "+ASM"], check=True,
                       stdout=subprocess.DEVNULL)

    def test_the_power_ceiling_is_the_running_asm_releases(self):
        app = self.one_oracle_app('<discover level="wide"/>')
        self.assertEqual(("true", "1024"), (app.get("isASMInstance"), app.get("powerfactor")),
                         ET.tostring(app).decode())
        named = self.named("authenticate")
        self.assertEqual("1024", named.get("powerfactor"), self.last_reply)

    def test_the_asm_agent_carries_its_release_from_the_first_discovery(self):
        # Each request is the first after a start: nothing has asked ASM for its release yet.
        for command in ('<discover level="simple" appdiscovery="false"/>', '<discover level="wide"/>'):
            with self.subTest(command=command):
                self.assertEqual(0, self.agent.stop())
                self.agent.start()
                agents = self.discover(command).find("hostagents")
                self.assertEqual([("ASMAgent", "asmagent", "19.3.0.0.0"), ("ZERIzoze", "hyxhostagent", "10.0.5.6690")],
                                 [(a.get("name"), a.get("type"), a.get("version")) for a in agents],
                                 ET.tostring(agents).decode())


class RacTest(Scenario):
    SCENARIO = "rac"

    def test_both_members_in_the_rac_config(self):
        app = self.one_oracle_app('<discover level="wide"/>')
        self.assertEqual(("ORCL", "true"), (app.get("name"), app.get("isclustered")))
        members = app.find("RAC-Config")
        self.assertIsNotNone(members, ET.tostring(app).decode())
        self.assertEqual([("orcl1", "1"), ("orcl2", "2")],
                         sorted((m.get("name"), m.get("number")) for m in members))
        self.assertEqual("192.0.2.12", [m for m in members if m.get("name") == "orcl2"][0].get("hostip"))

    def test_login_profiles_and_site_profile_never_reach_an_answer(self):
        quiet = self.answers_under_each_login_profile()
        self.assertEqual(("ORCL", "true"), (quiet["wide"]["attributes"]["name"],
                                            quiet["wide"]["attributes"]["isclustered"]))


class FlexRacTest(Scenario):
    """The RAC scenario, its node turned into one of a Flex ASM cluster on the way."""
    SCENARIO = "rac"

    def test_cluster_nodes_of_a_node_without_asm_or_with_the_clusters_asm_elsewhere(self):
        request = ('<clustermgmt opcode="discovernodes"><applications><application name="ORCL" type="Oracle" '
                   'options="x#y"/></applications></clustermgmt>')
        body, closed = maintenance_e2e.ask(self.agent, request)
        self.assertTrue(closed)
        self.assertEqual(("failed", "5117"), (ET.fromstring(body).get("value"), ET.fromstring(body).get("errorcode")),
                         body)
        # A Flex ASM node: no instance here, the cluster's runs on node2.
        subprocess.run(["oraclesim", "ctl", "home", "add", GRID, "--owner", "grid", "--version", "19.3.0.0.0",
                        "--grid"], check=True)
        with open("/etc/oratab", "a") as f:
            f.write("+ASM1:%s:N\n" % GRID)
        subprocess.run(["oraclesim", "ctl", "asm", "add", "--home", GRID, "--node", "node2"], check=True)
        body, closed = maintenance_e2e.ask(self.agent, request)
        self.assertTrue(closed)
        reply = ET.fromstring(body)
        self.assertEqual(("clustermgmt", "OK"), (reply.tag, reply.get("value")), body)
        # node2 has no address in this host's domain: only this node is named.
        self.assertEqual([("ORCL", socket.gethostname())],
                         [(a.get("name"), h.get("hostname")) for a in reply.iter("application") for h in a], body)


class RacMembersTest(Scenario):
    """The RAC scenario with the grid's ASM running here, and RACX, whose clusterware names
    a node "-f/u01/app/oracle/members" (what its Oracle owner's srvctl prints) and a node of two
    addresses."""
    SCENARIO = "rac"
    MEMBERS = "/u01/app/oracle/members."  # the node's name and the empty domain of this host
    ROOT_ONLY = "/etc/k3-root-only"

    @classmethod
    def set_up_host(cls):
        subprocess.run(["oraclesim", "ctl", "home", "add", GRID, "--owner", "grid", "--version", "19.3.0.0.0",
                        "--grid"], check=True)
        with open("/etc/oratab", "a") as f:
            f.write("+ASM1:%s:N\n" % GRID)
        subprocess.run(["oraclesim", "ctl", "asm", "add", "--home", GRID, "--sid", "+ASM1"], check=True,
                       stdout=subprocess.DEVNULL)
        home = "/u01/app/oracle/product/19c/dbhome_1"
        subprocess.run(["oraclesim", "ctl", "db", "add", "RACX", "--home", home,
                        "--inst", "racx1@%s,racx2@-f/u01/app/oracle/members,racx3@node3" % socket.gethostname(),
                        "--set", "checkASMInstance.sql=1"], check=True)
        subprocess.run(["oraclesim", "ctl", "db", "start", "RACX"], check=True)
        for ip in ("192.0.2.13", "192.0.2.14"):
            subprocess.run(["hostsim", "ctl", "dns", "add", "node3", ip], check=True)
        # A file only root may read, under the name the owner chose, and a name in it DNS knows.
        with open(cls.ROOT_ONLY, "w") as f:
            f.write("hidden-name\n")
        os.chmod(cls.ROOT_ONLY, 0o600)
        os.symlink(cls.ROOT_ONLY, cls.MEMBERS)
        os.lchown(cls.MEMBERS, ORACLE_UID, ORACLE_UID)
        subprocess.run(["hostsim", "ctl", "dns", "add", "hidden-name", "192.0.2.99"], check=True)

    def members(self, database):
        request = ('<clustermgmt opcode="discovernodes"><applications><application name="%s" type="Oracle" '
                   'options="x#y"/></applications></clustermgmt>' % database)
        body, closed = maintenance_e2e.ask(self.agent, request)
        self.assertTrue(closed, request)
        reply = ET.fromstring(body)
        return ((reply.get("value"), reply.get("errorcode")),
                [(a.get("name"), h.get("hostname"), h.get("ipaddress")) for a in reply.iter("application") for h in a]
                + [(a.get("name"),) for a in reply.iter("application") if len(a) == 0])

    def test_members_are_host_names_with_their_addresses(self):
        # The node named like an option of dig is left out; dig never read the file it names.
        value, hosts = self.members("RACX")
        here = [h for h in hosts if h[1] == socket.gethostname()]
        self.assertEqual(1, len(here), hosts)
        self.assertEqual((("OK", None), [("RACX", "node3", "192.0.2.13\n192.0.2.14")]),
                         (value, [h for h in hosts if h not in here]))

    def test_a_database_whose_members_cannot_be_found_fails(self):
        # srvctl does not know it (PRCD-1120): no OK for an empty list.
        self.assertEqual((("failed", "5116"), []), self.members("NOPE"))


class StandbyTest(Scenario):
    SCENARIO = "standby"

    def test_a_mounted_physical_standby_is_listed(self):
        app = self.one_oracle_app('<discover level="wide"/>')
        self.assertEqual(("ORCLSB", "PHYSICAL STANDBY"), (app.get("name"), app.get("databaserole")))


class PrimaryAndStandbyTest(Scenario):
    """ORCLSB, the standby of ORCL, beside ORCL itself, whose instance the agent's hint file
    names."""
    SCENARIO = "standby"

    @classmethod
    def set_up_host(cls):
        home = "/u01/app/oracle/product/19c/dbhome_1"
        os.makedirs("/kdr/config", exist_ok=True)
        with open("/kdr/config/kdroratabhint", "w") as f:
            f.write("orcl:ORCL:%s\n" % home)
        with open("/kdr/config/connector.conf", "a") as f:
            f.write("OratabHintFile=/kdr/config/kdroratabhint\n")
        row = ("select NAME,',',DB_UNIQUE_NAME,',',log_mode,',',dbid,',',database_role,',',open_mode "
               "from v$database=ORCL,ORCL,ARCHIVELOG,1234567890,PRIMARY,READ WRITE")
        subprocess.run(["oraclesim", "ctl", "db", "add", "ORCL", "--home", home, "--inst", "ORCL", "--unique", "ORCL",
                        "--set", row, "--set", "checkLogMode.sql=ARCHIVELOG", "--set", "checkDataguard.sql=PRIMARY",
                        "--set", "checkOpenMode.sql=READ WRITE", "--set", "checkASMInstance.sql=0",
                        "--set", "datafileDeviceFS.sql=/u01/oradata/ORCL"], check=True)
        subprocess.run(["oraclesim", "ctl", "db", "start", "ORCL"], check=True)

    def test_each_database_is_listed_with_its_own_instance(self):
        reply = self.discover('<discover level="wide"/>')
        listed = sorted((a.get("name"), a.get("instance_name"), a.get("databaserole"))
                        for a in self.oracle_apps(reply))
        self.assertEqual([("ORCLSB", "ORCLSB", "PHYSICAL STANDBY"), ("orcl", "ORCL", "PRIMARY")], listed,
                         ET.tostring(reply).decode())


class SalesTest(Scenario):
    SCENARIO = "sales"

    def test_a_database_served_by_an_instance_of_another_name(self):
        app = self.one_oracle_app('<discover level="wide"/>')
        self.assertEqual(("SALES", "prod1"), (app.get("name"), app.get("instance_name")))


class HintOnlyTest(Scenario):
    SCENARIO = "hint-only"

    def test_the_hint_file_spells_the_database(self):
        app = self.one_oracle_app('<discover level="wide"/>')
        self.assertEqual(("hintdb", "hintdb1"), (app.get("name"), app.get("instance_name")))


class RogueTest(Scenario):
    SCENARIO = "rogue"

    def test_a_planted_home_runs_nothing_and_gives_no_database(self):
        reply = self.discover('<discover level="wide"/>')
        self.assertEqual([], self.oracle_apps(reply))
        reply = self.discover('<discover level="simple" type="Oracle" name=""/>')
        self.assertEqual([], self.oracle_apps(reply))
        self.assertFalse(os.path.exists("/u01/evil/ran"), "a tool of the planted home ran")
        self.assertFalse([r for r in journal() if r.get("cwd", "").startswith("/u01/evil")])



class ForgedMonitorTest(Scenario):
    """ORCL stopped; a local user runs the owner's setuid oracle binary under ORCL's
    monitor's name and under one of a database the host does not have."""
    SCENARIO = "single"

    @classmethod
    def set_up_host(cls):
        subprocess.run(["oraclesim", "ctl", "db", "stop", "ORCL"], check=True)
        for name in ("ora_pmon_ORCL", "ora_pmon_GHOST"):
            subprocess.run(["oraclesim", "ctl", "proc", "start", "--user", "oracle", "--ruser", "nobody", "--cwd",
                            "/u01/app/oracle/product/19c/dbhome_1/dbs", name], check=True, stdout=subprocess.DEVNULL)

    def test_a_forged_monitor_offers_no_database_and_runs_sqlplus_as_no_one_else(self):
        for request in ('<discover level="wide"/>', '<discover level="simple" type="Oracle" name=""/>'):
            with self.subTest(request):
                self.assertEqual([], self.oracle_apps(self.discover(request)))
                runs = [r for r in journal() if r["tool"] == "sqlplus"]
                self.assertTrue(all(r["uid"] == ORACLE_UID for r in runs), runs)
                self.assert_no_oracle_tool_as_root()

class NamedMonitorTest(Scenario):
    """ORCL restarted while a local user's process that names its monitor runs: being the
    older, it comes first in the process listing."""
    SCENARIO = "single"

    @classmethod
    def set_up_host(cls):
        subprocess.run(["oraclesim", "ctl", "db", "stop", "ORCL"], check=True)
        subprocess.run(["oraclesim", "ctl", "proc", "start", "--user", "nobody", "--cwd", "/tmp", "tail", "-f",
                        "/tmp/ora_pmon_ORCL.trc"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["oraclesim", "ctl", "db", "start", "ORCL"], check=True)

    def test_the_database_is_still_offered_from_its_monitor(self):
        app = self.one_oracle_app('<discover level="wide"/>')
        self.assertEqual(("ORCL", "ORCL"), (app.get("name"), app.get("instance_name")))
        self.assertEqual("/u01/app/oracle/product/19c/dbhome_1", app.get("ORACLE_HOME"))


if __name__ == "__main__":
    sys.exit(daemon_e2e.main(__name__))
