// The storage-management job's rules that need no connection: the opcode table and the
// state walk, what the request validation keeps, the SAN-port result table, the staging
// volume-group filter, LUN lists and the SMB option strings.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agentutils/AgentDirs.h"
#include "agentutils/NasMountOptions.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/config/XmlCommand.h"
#include "zerizoze/agent/src/storagemgmt/StorageMgmtController.h"
#include "zerizoze/agent/src/storagemgmt/StorageMgmtStates.h"

namespace {

using SMC = StorageMgmtController;

TEST(StorageMgmtWalk, EveryOpcodeHasItsWordAndStateAndTheWalkVisitsEachOnce) {
  const std::vector<std::string> words = {
      "scanluns",      "removeluns",    "removeunmappedluns", "cleanupstaledevices", "getsanports",
      "logoniscsitarget", "nasmount",   "nasmounttest",       "nasunmount",          "nasexport",
      "nasunexportall", "preparevolumes", "replacelun",       "convertp2v",          "createlayoutp2v",
      "validatep2v",   "sap-config",    "sap-restore",        "convert2vm_cleanup",  "volumegroupinfo",
      "lvminfo",       "varnexlist",    "sapgetcert",         "sapputcert",          "rebootprep",
      "executescript"};
  for (size_t i = 0; i < words.size(); ++i) {
    const SMC::OPCODE op = static_cast<SMC::OPCODE>(i + 1);
    EXPECT_EQ(words[i], SMC::opcodeWord(op));
    EXPECT_EQ(op, SMC::opcodeOf(words[i]));
    EXPECT_EQ(op, SMC::opcodeOfState(SMC::stateOf(op))) << words[i];
  }
  for (const char* w : {"ScanLuns", "", "scanluns ", "SCANLUNS"}) EXPECT_EQ(SMC::NONE, SMC::opcodeOf(w)) << w;

  std::vector<int> walk;
  std::set<SMC::OPCODE> visited;
  for (SMC::PROCESSING_STATE s = SMC::START; s != SMC::FINISH_MGMT; s = SMC::nextState(s)) {
    walk.push_back(s);
    if (SMC::opcodeOfState(s) != SMC::NONE) {
      EXPECT_TRUE(visited.insert(SMC::opcodeOfState(s)).second);
    }
  }
  std::vector<int> expected;
  for (int s = 0; s <= 21; ++s) expected.push_back(s);
  for (int s : {24, 22, 23, 25, 26, 27}) expected.push_back(s);
  EXPECT_EQ(expected, walk);
  EXPECT_EQ(26u, visited.size());
  EXPECT_EQ(SMC::FINISH_MGMT, SMC::nextState(SMC::FINISH_MGMT));
}

// The controller's validation, with no session behind it.
class Validation : public ::testing::Test {
 protected:
  StorageMgmtController c_{nullptr};
};

TEST_F(Validation, CodesOfTheRequestChecks) {
  const std::pair<const char*, int> cases[] = {
      {"", 5001},
      {"not xml at all", 5039},
      {"<storagemgmt/>", 5039},
      {"<storagemgmt opcode=\"\"/>", 5039},
      {"<storagemgmt opcode=\"Scanluns\"/>", 5040},
      {"<storagemgmt opcode=\"getsanports\" target=\"a;b\"/>", 5001},
      {"<storagemgmt opcode=\"getsanports\" portal=\"1.2.3.4 3260\"/>", 5001},
      {"<storagemgmt opcode=\"getsanports\" target=\"iqn.1:a\" portal=\"10.0.0.1:3260\"/>", 0},
      {"<other opcode=\"lvminfo\"/>", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, c_.validateInput(c.first, SMC::NONE)) << c.first;
  EXPECT_EQ(5040, c_.validateInput("<storagemgmt opcode=\"scanluns\"/>", SMC::REMOVEUNMAPPEDLUNS));
  EXPECT_EQ(SMC::SCANLUNS, c_.getOpCode());
  EXPECT_EQ(0, c_.validateInput("<storagemgmt opcode=\"removeunmappedluns\"/>", SMC::REMOVEUNMAPPEDLUNS));
}

TEST_F(Validation, BooleansTakeTrueOrYesAndTwoOnlyYes) {
  struct Case {
    const char* value;
    bool flag;     // keepSession, premanentUnmap, ignoreDependencies, logoff
    bool yesOnly;  // sendHeartBeat, mountVols
  };
  const Case cases[] = {{"yes", true, true}, {"true", true, false}, {"no", false, false},
                        {"false", false, false}, {"TRUE", false, false}, {"1", false, false}};
  for (const Case& c : cases) {
    const std::string v = c.value;
    ASSERT_EQ(0, c_.validateInput("<storagemgmt opcode=\"scanluns\" keepSession=\"" + v + "\" premanentUnmap=\"" + v +
                                      "\" ignoreDependencies=\"" + v + "\" logoff=\"" + v + "\" sendHeartBeat=\"" + v +
                                      "\" mountVols=\"" + v + "\"/>",
                                  SMC::NONE));
    EXPECT_EQ(c.flag, c_.keepSession()) << v;
    EXPECT_EQ(c.flag, c_.permanentUnmap()) << v;
    EXPECT_EQ(c.flag, c_.ignoreDeps()) << v;
    EXPECT_EQ(c.flag, c_.isIscsiLogoff()) << v;
    EXPECT_EQ(c.yesOnly, c_.heartBeatEnabled()) << v;
    EXPECT_EQ(c.yesOnly, c_.mountVolumes()) << v;
  }
  EXPECT_TRUE(c_.fetchIscsiAdapters());
}

TEST_F(Validation, ChildrenCountOnlyForTheirOpcodes) {
  const std::string children =
      "<lun uuid=\"A\" objectScsiId=\"s1\"/><lun objectScsiId=\"x\"/><lun uuid=\"B\"/>"
      "<targetlun uuid=\"T1\"/><targetlun uuid=\"T2\"/><vscsilun vscsilun-cl=\"0:1\"/><vscsilun/>"
      "<zjmSanPorts><HBAPort wwnn=\"n1\" wwpn=\"p1\"/><bogus/></zjmSanPorts>"
      "<lvm vgName=\"vg1\" lvName=\"lv2\"/><lvm vgName=\"vg3\"/><appliance ip=\"10.1.1.1\"/>";
  auto run = [&](const char* op) {
    EXPECT_EQ(0, c_.validateInput(std::string("<storagemgmt opcode=\"") + op + "\">" + children + "</storagemgmt>",
                                  SMC::NONE));
  };
  run("replacelun");
  ASSERT_EQ(2u, c_.getLundescs().size());
  EXPECT_EQ("A", c_.getLundescs()[0].lunUuid);
  EXPECT_EQ("s1", c_.getLundescs()[0].lunScsiId);
  EXPECT_EQ("", c_.getLundescs()[1].lunScsiId);
  EXPECT_EQ("T2", c_.getTargetLun());
  EXPECT_TRUE(c_.getVscsiCtrlLuns().empty());
  EXPECT_TRUE(c_.getLvmInfoRequest().empty());

  run("cleanupstaledevices");
  EXPECT_TRUE(c_.getLundescs().empty());
  EXPECT_EQ("", c_.getTargetLun());
  EXPECT_EQ(std::vector<std::string>{"0:1"}, c_.getVscsiCtrlLuns());
  ASSERT_EQ(1u, c_.getZjmSanPorts().size());
  EXPECT_EQ("p1", c_.getZjmSanPorts()[0].iqnOrPortWwn());

  run("lvminfo");
  EXPECT_EQ(std::vector<std::string>{"/dev/vg1/lv2"}, c_.getLvmInfoRequest());
  EXPECT_TRUE(c_.getZjmSanPorts().empty());

  run("rebootprep");
  EXPECT_EQ("10.1.1.1", c_.getApplianceIP());

  EXPECT_EQ(0, c_.validateInput("<storagemgmt opcode=\"sapputcert\" sapcertpayload=\"PEM\" sapcertname=\"c1\"/>",
                                SMC::NONE));
  EXPECT_EQ("PEM", c_.getCertContent());
  EXPECT_EQ("c1", c_.getCertName());
}

TEST(StorageMgmtLuns, LocalAddressesOfTheRequestLuns) {
  XmlCommandPtr root(XmlCommand::deserialize(
      "<storagemgmt><lun uuid=\"U1\" localId=\"PCI 0:1:2\" pciSlotNumber=\"7\"/><lun uuid=\"U2\" localId=\"hctl "
      "1:0:0:3\"/><lun uuid=\"U3\" localId=\"hctlx 1\"/><lun uuid=\"U4\" localId=\"pcix\"/><lun localId=\"pci "
      "9\"/><other uuid=\"U5\"/></storagemgmt>"));
  const std::vector<LunDesc> luns = lunsFromRequest(*root);
  ASSERT_EQ(4u, luns.size());
  const struct {
    const char* uuid;
    const char* local;
    LUN_IDENTIFIER_TYPE type;
    uint32_t slot;
  } expected[] = {{"U1", "0:1:2", LUNID_TYPE_PCI_HCTL, 7},
                  {"U2", "1:0:0:3", LUNID_TYPE_HCTL, 0},
                  {"U3", "", SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER, 0},
                  {"U4", "", SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER, 0}};
  for (size_t i = 0; i < luns.size(); ++i) {
    EXPECT_EQ(expected[i].uuid, luns[i].lunUuid);
    EXPECT_EQ(expected[i].local, luns[i].lunLocalId) << i;
    EXPECT_EQ(expected[i].type, luns[i].lunIdType) << i;
    EXPECT_EQ(expected[i].slot, luns[i].pciSlotNumber) << i;
  }
}

TEST(StorageMgmtSanPorts, ResultOfTheTwoQueries) {
  const int cases[][3] = {{0, 0, 0},          {5503, 0, 5503},  {5503, 5385, 5503}, {5503, 697, 5503},
                          {0, 5385, 5385},    {697, 5385, 5385}, {0, 697, 0},       {697, 0, 0},
                          {697, 697, 697}};
  for (const auto& c : cases) EXPECT_EQ(c[2], GetSanPorts::combine(c[0], c[1])) << c[0] << " " << c[1];
}

TEST(StorageMgmtVolumeGroups, StagingGroupsAreLeftOut) {
  std::vector<VolumeGroupInfo> groups(4);
  groups[0].name = "alpha";
  groups[1].name = "beta";
  groups[1].tags = {"keldorastagingvg"};
  groups[2].name = "gamma";
  groups[2].tags = {"backup", "keldorastagingvg"};
  groups[3].name = "delta";
  groups[3].tags = {"a", "keldorastagingvgx", "b"};
  GetVolumeGroupInfo::dropStagingGroups(groups);
  ASSERT_EQ(2u, groups.size());
  EXPECT_EQ("alpha", groups[0].name);
  EXPECT_EQ("delta", groups[1].name);
}

TEST(StorageMgmtNas, SmbOptionStrings) {
  auto request = [](const std::vector<NasMountProp>& props) {
    NasMountReq r;
    r.setServerName("filer");
    r.setSharePath("/share");
    r.setType("cifs");
    r.setProps(props);
    SMBMountReq smb;
    smb.init(r);
    return smb;
  };
  const SMBMountReq plain = request({});
  EXPECT_EQ("vers=2.0,nomapposix,ro,soft,perm,nomapchars,serverino,nouser_xattr,posixpaths",
            NasMount::smbOptions(plain, "2.0"));
  EXPECT_EQ("ro,soft,perm,nomapchars,serverino,nouser_xattr,posixpaths,", NasMountTest::smbOptions(plain));
  const SMBMountReq set = request({{"ro", "false"}, {"brl", "false"}, {"unix", "false"}, {"guest", "true"},
                                   {"domain", "corp"}, {"rsize", "65536"}, {"uid", "0"}, {"gid", "-1"}});
  EXPECT_EQ("vers=3.0,nomapposix,rw,soft,guest,perm,nomapchars,nobrl,serverino,nounix,nouser_xattr,posixpaths,"
            "domain=corp,rsize=65536,uid=0",
            NasMount::smbOptions(set, "3.0"));
  EXPECT_EQ("rw,soft,guest,perm,nomapchars,nobrl,serverino,nounix,nouser_xattr,posixpaths,domain=corp,rsize=65536,"
            "uid=0,",
            NasMountTest::smbOptions(set));
}

TEST(StorageMgmtNas, NfsClientsComeLastRuleFirst) {
  auto rule = [](const char* protocol, std::vector<const char*> names) {
    ExportRule r;
    r.setProtocol(protocol);
    for (const char* n : names) {
      ExportClient c;
      c.setName(n);
      r.addClient(c);
    }
    return r;
  };
  const std::vector<ExportRule> rules = {rule("nfs", {"hostA", "hostB"}), rule("cifs", {"smbhost"}),
                                         rule("nfs", {"hostC"})};
  std::vector<std::string> names;
  for (const ExportClient& c : NasExport::nfsClients(rules)) names.push_back(c.getName());
  EXPECT_EQ((std::vector<std::string>{"hostC", "hostA", "hostB"}), names);
}

const char* const kCert =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBfDCCASGgAwIBAgIUeEC35VPc1qlYQxM0m5KHDXM3b9kwCgYIKoZIzj0EAwIw\n"
    "EzERMA8GA1UEAwwIc2FwLXRlc3QwHhcNMjYxMjI3MDcwMjMyWhcNMzYxMjI0MDcw\n"
    "MjMyWjATMREwDwYDVQQDDAhzYXAtdGVzdDBZMBMGByqGSM49AgEGCCqGSM49AwEH\n"
    "A0IABH+5CGgfeav8eRY0/SyNKSJ2n31dit9NOSpj7arD7sxauusIgpV+d+t68zYB\n"
    "JD+zaXKwIpkFgm4Jngl+ULx9DXajUzBRMB0GA1UdDgQWBBSxIJxXr8ZuJf0GhUOy\n"
    "aKWu0h/5MTAfBgNVHSMEGDAWgBSxIJxXr8ZuJf0GhUOyaKWu0h/5MTAPBgNVHRMB\n"
    "Af8EBTADAQH/MAoGCCqGSM49BAMCA0kAMEYCIQCVBWJDs81eyuG3J4ZshaZYF6vo\n"
    "qyMHSE5DLwEAygymSQIhAJ0fr34+5pCF0MCBETkZlp5HYeHa7qoskka4Q1GHxEv2\n"
    "-----END CERTIFICATE-----\n";

TEST(StorageMgmtCerts, OnlyPemCertificatesAreTrusted) {
  const std::string cert = kCert;
  const std::pair<std::string, bool> cases[] = {
      {cert, true},
      {"\n" + cert + "\n" + cert + "  \n", true},
      {"", false},
      {"plain text", false},
      {"note\n" + cert, false},
      {cert + "trailing words", false},
      {"-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49\n-----END PRIVATE KEY-----\n", false},
      {cert + "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49\n-----END PRIVATE KEY-----\n", false},
      {"-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n", false},
      {cert.substr(0, cert.size() - 30), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, SapPutCert::isPemCertificates(c.first)) << c.first;
}

TEST(StorageMgmtCerts, TheAgentsOwnFilesAreNotReplaced) {
  for (const char* own : {"connector.crt", "connector.key", "connector.csr", "connector_sha256.crt", "ca1.crt", "ca12.crt"})
    EXPECT_TRUE(SapPutCert::isAgentCertFile(own)) << own;
  for (const char* other : {"sap.pem", "ca.crt", "cax.crt", "ca1.pem", "connector.crt.bak", "my_ca1.crt"})
    EXPECT_FALSE(SapPutCert::isAgentCertFile(other)) << other;
}

TEST(StorageMgmtVarnex, MaskingSetsAreTheTxtFilesSortedWithoutCase) {
  namespace fs = boost::filesystem;
  const fs::path dir = fs::temp_directory_path() / fs::unique_path("varnex-%%%%%%%%");
  fs::create_directories(dir / "x.txt");
  for (const char* f : {"beta.txt", "Alpha.txt", "gamma.TXT", "set.alpha.txt", ".txt", "plain", "unreadable.txt"})
    std::ofstream((dir / f).string()) << "x";
  ::chmod((dir / "unreadable.txt").c_str(), 0);
  ::symlink((dir / "beta.txt").c_str(), (dir / "y.txt").c_str());
  ::symlink((dir / "gone").c_str(), (dir / "broken.txt").c_str());
  EXPECT_EQ((std::vector<std::string>{"", "Alpha", "beta", "set.alpha", "unreadable", "y"}),
            VarnexOps::maskingSets(dir.string()));
  EXPECT_TRUE(VarnexOps::maskingSets((dir / "beta.txt").string()).empty());
  EXPECT_TRUE(VarnexOps::maskingSets((dir / "missing").string()).empty());
  fs::remove_all(dir);
}

TEST(StorageMgmtSap, ReplaceSubstr) {
  struct Case {
    const char* source;
    const char* orig;
    const char* newsub;
    bool first;
    const char* result;
  } cases[] = {{"pw1 and pw1", "pw1", "***", false, "*** and ***"},
               {"pw1 and pw1", "pw1", "***", true, "*** and pw1"},
               {"aaa", "a", "aa", false, "aaaaaa"},
               {"text", "", "x", false, "text"},
               {"none", "pw", "*", false, "none"}};
  for (const Case& c : cases) {
    std::string s = c.source;
    SapScriptState::replaceSubstr(s, c.orig, c.newsub, c.first);
    EXPECT_EQ(c.result, s) << c.source << " " << c.orig;
  }
}

TEST(StorageMgmtSap, ScriptTables) {
  KeldoraSingleton<AgentDirs>::ref().setInstallDir("/kdr");
  StorageMgmtController c(nullptr);
  SapConfig config(&c);
  SapRestore restore(&c);
  struct Case {
    const char* attrs;
    const char* configScript;
    const char* restoreScript;
  } cases[] = {
      {"apptype=\"filesystem\" optiontype=\"cleanup\"", "filesystem/automation/configurePrerequisites.sh",
       "filesystem/automation/configurePrerequisites.sh"},
      {"apptype=\"hana\" optiontype=\"cleanup\"", "filesystem/automation/cleanup-zephra.sh",
       "saphana/automation/Restore/restore.sh"},
      {"apptype=\"hana\"", "saphana/automation/Backup/backupAutomation.sh", "saphana/automation/Restore/restore.sh"},
      {"apptype=\"sybase\"", "sybase/automation/Backup/backupAutomation.sh", "sybase/automation/Restore/restore.sh"},
      {"apptype=\"sybaseiq\"", "sybaseiq/automation/Backup/backupAutomation.sh",
       "sybaseiq/automation/Restore/restore.sh"},
      {"apptype=\"maxdb\"", "maxdb/automation/Backup/backupAutomation.sh", "maxdb/automation/Restore/restore.sh"},
      {"apptype=\"HANA\"", "/automation/Backup/backupAutomation.sh", "/automation/Restore/restore.sh"},
      {"", "/automation/Backup/backupAutomation.sh", "/automation/Restore/restore.sh"},
  };
  for (const Case& k : cases) {
    XmlCommandPtr root(XmlCommand::deserialize(std::string("<storagemgmt ") + k.attrs + "/>"));
    EXPECT_EQ(std::string("/kdr/kdr_scripts/") + k.configScript, config.scriptPath(*root)) << k.attrs;
    EXPECT_EQ(std::string("/kdr/kdr_scripts/") + k.restoreScript, restore.scriptPath(*root)) << k.attrs;
  }
}

TEST(StorageMgmtSap, PasswordsGoThroughTheEnvironmentOnly) {
  StorageMgmtController c(nullptr);
  SapConfig config(&c);
  SapRestore restore(&c);
  XmlCommandPtr root(XmlCommand::deserialize(
      "<storagemgmt><arguments SRC_USER_PASSWD=\"pw1\"/><arguments DB=\"H 1\"/><arguments B=\"2\" A=\"1\"/>"
      "<arguments/><other X=\"1\"/><arguments SRC_USER_PASSWD=\"pw2\"/><arguments CHAPUsername=\"u\"/>"
      "<arguments UTILITYDB_PASSWD=\"pw3\"/><arguments TARGET_DBUSER_PASSWD=\"pw4\"/></storagemgmt>"));
  std::vector<std::string> args, secrets;
  std::map<std::string, std::string> env;
  config.readArguments(*root, args, env, secrets);
  EXPECT_EQ((std::vector<std::string>{"DB=H 1", "A=1", "CHAPUsername=u", "UTILITYDB_PASSWD=pw3",
                                      "TARGET_DBUSER_PASSWD=pw4"}),
            args);
  EXPECT_EQ((std::map<std::string, std::string>{{"SRC_USER_PASSWD", "pw1"}}), env);
  EXPECT_EQ((std::vector<std::string>{"pw1", "pw2"}), secrets);

  args.clear();
  env.clear();
  secrets.clear();
  restore.readArguments(*root, args, env, secrets);
  EXPECT_EQ((std::vector<std::string>{"SRC_USER_PASSWD=pw1", "DB=H 1", "A=1", "SRC_USER_PASSWD=pw2", "CHAPUsername=u"}),
            args);
  EXPECT_EQ((std::map<std::string, std::string>{{"TARGET_DBUSER_PASSWD", "pw4"}, {"UTILITYDB_PASSWD", "pw3"}}), env);
}

TEST(StorageMgmtHelperScripts, OutputKeptForTheLogIsBounded) {
  // What the daemon holds of a script's output while it runs: all of a short one, and of
  // a long one (or one long line) its start and its end, never the whole; within one log
  // entry.
  const size_t kBound = 64 * 1024;
  struct Case {
    const char* script;
    int exitcode;
    const char* starts;
    const char* ends;
    bool whole;
  };
  const Case cases[] = {
      {"printf 'a\\nb'; exit 3", 3, "a\n", "b\n", true},
      {"yes first-line | head -c 4194304; echo; echo the-last-line", 0, "first-line\n", "\nthe-last-line\n", false},
      {"yes first-line | head -c 70000; echo; echo the-last-line", 0, "first-line\n", "\nthe-last-line\n", false},
      {"head -c 4194304 /dev/zero | tr '\\0' x; echo; echo the-last-line", 0, "xxxx", "\nthe-last-line\n", false},
  };
  for (const Case& c : cases) {
    char sh[] = "/bin/sh", dashC[] = "-c";
    std::string text = c.script;
    char* argv[] = {sh, dashC, &text[0], nullptr};
    const HelperScriptRun run = runHelperScript(argv, {}, 600, nullptr);
    ASSERT_EQ(HelperScriptRun::EXITED, run.end) << c.script;
    EXPECT_EQ(c.exitcode, run.exitcode) << c.script;
    EXPECT_LT(run.output.size(), kBound) << c.script;
    EXPECT_EQ(0u, run.output.find(c.starts)) << c.script;
    const std::string ends = c.ends;
    ASSERT_GE(run.output.size(), ends.size()) << c.script;
    EXPECT_EQ(ends, run.output.substr(run.output.size() - ends.size())) << c.script;
    EXPECT_EQ(!c.whole, run.output.find("bytes of output left out") != std::string::npos) << c.script;
    if (c.whole) {
      EXPECT_EQ("a\nb\n", run.output);
    }
  }
}

}  // namespace
