#!/usr/bin/env python3
"""End-to-end dialogues of the discovery, preflight and cluster jobs with the real daemon
on the simulated host.

  discovery_e2e.py --binary path/to/zerizoze [unittest options]   (inside in-simhost.sh)
"""

import concurrent.futures
import os
import re
import socket
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import daemon_e2e  # noqa: E402
import maintenance_e2e  # noqa: E402
from daemon_e2e import Agent, DECL  # noqa: E402


EXCLUDES = "/kdr/config/sapexcludes"


def agent_error(code, text):
    return DECL + '<agentError errorcode="%d" errormessage="%s"/>' % (code, text)


def ifconfig_address():
    """The first address the simulated host's ifconfig gives outside loopback."""
    out = subprocess.run(["ifconfig", "-a"], stdout=subprocess.PIPE, universal_newlines=True, check=True).stdout
    for m in re.finditer(r"inet (\d+\.\d+\.\d+\.\d+)", out):
        if not m.group(1).startswith("127."):
            return m.group(1)
    return None


class DiscoveryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.environ["KDR_TEST_TIMESCALE"] = "0.02"
        # A UFS on an appliance LUN, mounted at /srv/data.
        for cmd in (["hostsim", "ctl", "hba", "add", "c1", "--port-wwn", "210000e08b000001", "--node-wwn",
                     "200000e08b000001"],
                    ["hostsim", "ctl", "lun", "add", "6D0C4E20000000000000000000000011", "--size", "64M", "--via",
                     "fc:c1", "--paths", "c1t0d1", "--label", "vtoc"],
                    ["devfsadm"], ["newfs", "/dev/rdsk/c1t0d1s0"], ["mkdir", "-p", "/srv/data"],
                    ["mount", "-F", "ufs", "/dev/dsk/c1t0d1s0", "/srv/data"]):
            subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
        cls.agent = Agent().start()

    @classmethod
    def tearDownClass(cls):
        assert cls.agent.stop() == 0

    def one(self, command):
        """The single reply to command, which must be followed by the agent closing."""
        body, closed = maintenance_e2e.ask(self.agent, command)
        self.assertTrue(closed, command)
        return body

    def check(self, cases):
        """(command, reply) cases on connections side by side: sessions linger after their job."""
        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            got = list(pool.map(lambda case: maintenance_e2e.ask(self.agent, case[0]), cases))
        for (cmd, reply), (body, closed) in zip(cases, got):
            with self.subTest(cmd=cmd):
                self.assertEqual((reply, True), (body, closed))

    def host_element(self):
        u = os.uname()
        return ('<host cpu="%s" ipaddress="%s" isdst="False" name="%s" os-authentication-capable="True" '
                'osrelease="%s" ostype="Solaris_x86" osversion="%s" timezone="GMT"/>'
                % (u.machine, ifconfig_address(), socket.gethostname(), u.release, u.version))

    def agent_element(self, reply):
        """This agent's element; its install date and uptime are taken from the reply."""
        m = re.search(r'installdate="([^"]*)".*uptime="(\d+)"', reply)
        self.assertIsNotNone(m, reply)
        return ('<agent desc="Keldora Data Protection Service" installdate="%s" name="ZERIzoze" port="%d" '
                'protocolversion="4" type="hyxhostagent" uptime="%s" version="10.0.5.6690"><cbt>'
                '<blockcbt capable="false" state="disabled"/></cbt></agent>' % (m.group(1), self.agent.port, m.group(2)))

    def test_discover_refusals(self):
        self.check([("<discover/>", agent_error(5003, "Missing level")),
                    ('<discover level="Wide"/>', agent_error(5004, "Unknown level")),
                    ('<discover level=""/>', agent_error(5003, "Missing level"))])

    def test_simple_discovery_describes_host_and_agent(self):
        reply = self.one('<discover level="simple" appdiscovery="FALSE"/>')
        self.assertEqual(DECL + '<discover level="simple" value="OK">' + self.host_element() + '<hostagents>' +
                         self.agent_element(reply) + '</hostagents><applications/></discover>', reply)

    def test_every_level_word_comes_back(self):
        levels = ("simple", "wide", "deep", "authenticate", "appvols")
        with concurrent.futures.ThreadPoolExecutor(len(levels)) as pool:
            got = list(pool.map(lambda level: self.one('<discover level="%s"/>' % level), levels))
        for level, reply in zip(levels, got):
            with self.subTest(level=level):
                self.assertTrue(reply.startswith(DECL + '<discover level="%s" value="OK"><host ' % level), reply)

    def data_application(self, level):
        reply = self.one('<discover level="%s"/>' % level)
        apps = [a for a in ET.fromstring(reply).find("applications") if a.get("name") == "/srv/data"]
        self.assertEqual(1, len(apps), reply)
        return apps[0]

    def test_wide_discovery_applies_the_sap_exclusions(self):
        self.assertEqual("true", self.data_application("wide").get("isprotectable"))
        with open(EXCLUDES, "w") as f:
            f.write("# c\nFileSystem : /srv/data \nNFS:/nope\na line without a colon\n")
        try:
            app = self.data_application("wide")
            self.assertEqual(("FileSystem", "false"), (app.get("type"), app.get("isprotectable")))
            self.assertIn("Marking app /srv/data as unprotectable because it was found in the SAP exclusion file",
                          self.agent.log())
            self.assertEqual("true", self.data_application("deep").get("isprotectable"))
        finally:
            os.unlink(EXCLUDES)

    def test_preflight(self):
        cases = [
            ("<preflight/>", agent_error(5700, "Missing Operation type")),
            ('<preflight op="Switch"/>', agent_error(5701, "Unknown Operation")),
            # The Oracle provider's checks on a host without Oracle.
            ('<preflight op="switch"/>',
             DECL + '<preflight errorcode="5707" errormessage="verify ASM status,Failed,ASM instance is not running;'
                    'verify diskgroup ,Failed,Diskgroup name  is invalid;verify database  status,Failed,Failed to get '
                    'ORACLE_HOME for  from oratab;" message="Oracle: Preflight check ASM instance is not running" '
                    'op="switch" value="failed"/>'),
            ('<preflight op="rebalance"/>',
             DECL + '<preflight errorcode="5713" errormessage="query ASM Disks,Failed,Found 0 usable ASM disks with '
                    'status of CANDIDATE, PROVISIONED or FORMER for Rebalance" message="Oracle: ASM Rebalance query '
                    'ASM disks for rebalance found 0 usable ASM disks" op="rebalance" value="failed"/>'),
            ('<preflight op="appawaremount"/>',
             DECL + '<preflight message="verify system memory parameters,OK,;" op="appawaremount" status="OK"/>'),
            ('<preflight op="lvmmigrate"/>',
             DECL + '<preflight op="lvmmigrate" status="OK"><mountpaths/><lvms/></preflight>'),
        ]
        self.check(cases)

    def test_clustermgmt(self):
        def failed(code, text):
            return DECL + ('<clustermgmt errorcode="%d" message="%s" opcode="discovernodes" value="failed"/>'
                           % (code, text))
        apps = '<clustermgmt opcode="discovernodes"><applications>%s</applications></clustermgmt>'
        cases = [
            ('<clustermgmt opcode="discovernodes"/>', failed(5116, "Missing application details for cluster discovery")),
            (apps % '<application name="PROD" type="Oracle" options="x#y"/>',
             failed(5117, "ASM instance not running for cluster nodes discovery")),
            (apps % '<application type="Oracle"/>',
             agent_error(5111, "Unknown error from ClusterMgmtController::init")),
            ("<clustermgmt/>", agent_error(5114, "Missing opcode")),
            ('<clustermgmt opcode="discover"/>', agent_error(5115, "Unknown opcode")),
        ]
        self.check(cases)

    def test_clusternodevalidate(self):
        ok = DECL + '<clusternodevalidate value="OK"/>'
        failed = DECL + '<clusternodevalidate value="failed"/>'
        app = '<clusternodevalidate><clusternodevalidateapp name="PROD" type="%s"%s/></clusternodevalidate>'
        cases = [
            ("<clusternodevalidate/>", ok),
            (app % ("SAPHANA", ""), ok),
            (app % ("Foo", ""), failed),
            (app % ("Oracle", ""), agent_error(5073, "Missing application policy options")),
            (app % ("Oracle", ' policyoptions="authtype#db|servicename#svc"'), failed),
            (app % ("Oracle", ' policyoptions="authtype#OS"'), failed),
        ]
        self.check(cases)


if __name__ == "__main__":
    sys.exit(daemon_e2e.main(__name__))
