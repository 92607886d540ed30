// The ASM manager against the stand-in's ASM model: a +ASM1 of the grid home, disk
// groups on files of the rig, headers, folders and cluster resources. What the tools
// were given is read back from the journal, what they did from the model.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "oraclesim/tests/RigSupport.h"
#include "providers/oracle/ASMManager.h"
#include "providers/oracle/ASMRebalanceStatus.h"

#include <boost/make_shared.hpp>

namespace fs = std::filesystem;
using rig::ctl;
using rig::journal;
using rig::sh;

namespace {

const std::string kGrid = "/u01/app/19.0.0/grid";
const std::string kScripts = "/kdr/kdr_scripts/";

std::string dev(int n) { return "/kdr/dev/keldora_d" + std::to_string(n); }

bool argvIs(const std::string& line, const std::vector<std::string>& argv)
{
    std::string text = "\"argv\":[";
    for (size_t i = 0; i < argv.size(); ++i)
        text += (i ? ",\"" : "\"") + rig::json(argv[i]) + "\"";
    return line.find(text + "]") != std::string::npos;
}

hostsim::Json model() { return hostsim::Json::parse(sh("oraclesim ctl show").out); }

std::string groupState(const std::string& dg) { return model().get("dgs").get(dg).get("state").str(); }

// The journal lines of one tool whose text holds needle.
std::vector<std::string> calls(const std::string& tool, const std::string& needle)
{
    std::vector<std::string> out;
    for (const std::string& line : journal(tool))
        if (line.find(needle) != std::string::npos)
            out.push_back(line);
    return out;
}

void setGridShell(const std::string& shell)
{
    ASSERT_EQ(0, sh("sed -i 's#^\\(grid:.*:\\)[^:]*$#\\1" + shell + "#' /etc/passwd").exit);
}

class ASMModelRig : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!rig::rigAvailable())
            return;
        ctl("home add " + kGrid + " --owner grid --version 19.3.0.0.0 --grid");
        std::ofstream("/etc/oratab", std::ios::app) << "+ASM1:" << kGrid << ":N\n";
        fs::create_directories("/kdr/dev");
        for (int n = 1; n <= 17; ++n) {
            std::ofstream(dev(n)).close();
            fs::resize_file(dev(n), 64u << 20);
        }
        ctl("asm add --home " + kGrid + " --diskstring '/dev/rdsk/*' --profile '/dev/rdsk/*'");
    }

    void SetUp() override
    {
        if (!rig::rigAvailable())
            GTEST_SKIP() << "needs scripts/in-simhost.sh --oracle";
        ctl("journal reset");
        ctl("fault clear");
        asm_.setVersion("19.3.0.0.0");
        asm_.setMajorVersion(19);
    }

    ASMManager asm_;
};

// A release 10 ASM as the client tools report it.
class Release10 : public ASMManager {
public:
    std::string getClientVersion() const override { return "Release 10.2.0.4.0"; }
};

}  // namespace

TEST_F(ASMModelRig, CreateWritesItsScriptAndTheGroupComesUpMounted)
{
    ASSERT_EQ(0, asm_.createDiskgroup({dev(1), dev(2)}, "KDRSTG", "orcl", "12.1.0.0.0", ""));
    const std::string file = kScripts + "asmCreateDiskGroup_KDRSTG.sql";
    EXPECT_EQ("set pages 0\nset head off\nset feed off\nset timing off\nset echo off\nset verify off\n"
              "set linesize 300\nWHENEVER SQLERROR EXIT SQL.SQLCODE\n"
              "create diskgroup KDRSTG external redundancy disk '" + dev(1) + "','" + dev(2) + "'\n"
              " ATTRIBUTE  'au_size' = '4M','COMPATIBLE.ASM' = '19.3.0.0.0','COMPATIBLE.RDBMS' = '12.1.0.0.0';\n"
              "exit;",
              rig::slurp(file));
    struct stat st;
    ASSERT_EQ(0, ::stat(file.c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777);
    const auto runs = calls("sqlplus", "asmCreateDiskGroup_KDRSTG.sql");
    ASSERT_EQ(1u, runs.size());
    EXPECT_TRUE(argvIs(runs[0], {"sqlplus", "-s", "/", "as", "sysasm", "@" + file})) << runs[0];
    EXPECT_NE(std::string::npos, runs[0].find("\"uid\":54322")) << runs[0];

    EXPECT_TRUE(asm_.isASMDiskgroup("KDRSTG"));
    EXPECT_TRUE(asm_.isDiskgroupMounted("KDRSTG", ""));
    EXPECT_TRUE(asm_.isDiskgroupMounted("KDRSTG", dev(2)));
    std::list<std::string> disks, names;
    EXPECT_EQ(0, asm_.getASMDisks("KDRSTG", disks, ""));
    EXPECT_EQ((std::list<std::string>{dev(1), dev(2)}), disks);
    EXPECT_EQ(0, asm_.getASMDiskNames("KDRSTG", names));
    EXPECT_EQ((std::list<std::string>{"KDRSTG_0000", "KDRSTG_0001"}), names);
    uint64_t total = 0, free = 0;
    EXPECT_EQ(0, asm_.getDiskgroupTotalMB("KDRSTG", total));
    EXPECT_EQ(0, asm_.getDiskgroupFreeMB("KDRSTG", free));
    EXPECT_EQ(128u, total);
    EXPECT_EQ(128u, free);
    EXPECT_EQ(64u, asm_.getDeviceOSSizeMB(dev(1)));
    std::string compat;
    EXPECT_EQ(0, asm_.getDiskgroupDatabaseCompatibility("KDRSTG", compat));
    EXPECT_EQ("12.1.0.0.0", compat);

    EXPECT_EQ(5145, asm_.createDiskgroup({dev(3)}, "KDRSTG", "orcl", "", "")) << "the name is taken";
    EXPECT_TRUE(fs::exists(file)) << "the script is kept";
}

TEST_F(ASMModelRig, ReleaseTenCreatesWithoutAttributesAsSysdba)
{
    Release10 old;
    old.setVersion("10.2.0.4.0");
    ASSERT_EQ(0, old.createDiskgroup({dev(3)}, "OLDDG", "orcl", "10.2.0.0.0", ""));
    const std::string file = kScripts + "asmCreateDiskGroup_OLDDG.sql";
    const std::string text = rig::slurp(file);
    EXPECT_NE(std::string::npos, text.find("create diskgroup OLDDG external redundancy disk '" + dev(3) + "'\n;\n"))
        << text;
    EXPECT_EQ(std::string::npos, text.find("ATTRIBUTE")) << text;
    const auto runs = calls("sqlplus", "asmCreateDiskGroup_OLDDG.sql");
    ASSERT_EQ(1u, runs.size());
    EXPECT_TRUE(argvIs(runs[0], {"sqlplus", "-s", "/", "as", "sysdba", "@" + file})) << runs[0];
    EXPECT_TRUE(asm_.isASMDiskgroup("OLDDG"));
}

TEST_F(ASMModelRig, DismountHonoursSwitchLocksFallsBackToForceAndCleansTheStartupList)
{
    for (const char* dg : {"KDRSTG", "OLDDG"})
        asm_.dropDiskgroup(dg);  // groups of the tests before, so the list is this test's
    ctl("dg add DATA --disk " + dev(4) + "=DATA_0000");
    ctl("dg add STG --disk " + dev(5) + "=STG_0000");
    ctl("dg add RECO --disk " + dev(6) + "=RECO_0000");
    ASSERT_EQ("DATA,STG,RECO", model().get("asm").get("startup").str());
    ctl("journal reset");

    fs::create_directories("/kdr/touch");
    std::ofstream("/kdr/touch/.stg_switch.conf") << "DB_SWITCH=YES\n";
    EXPECT_EQ(0, asm_.unmountDiskgroup("STG", false, false));
    EXPECT_TRUE(journal("sqlplus").empty()) << "a disk group in a switch is left alone";
    EXPECT_EQ("MOUNTED", groupState("STG"));
    fs::remove("/kdr/touch/.stg_switch.conf");

    ctl("fault add --tool sqlplus --match 'asmDismountDiskgroup\\.sql' --times 1 --exit 1 --stdout ORA-15027");
    EXPECT_EQ(0, asm_.unmountDiskgroup("STG", false, false));
    EXPECT_EQ("DISMOUNTED", groupState("STG"));
    EXPECT_EQ(1u, calls("sqlplus", "asmDismountDiskgroupForce.sql STG").size()) << "the forced form ran";
    const auto update = calls("sqlplus", "asmUpdateDiskgroups.sql");
    ASSERT_EQ(1u, update.size());
    EXPECT_NE(std::string::npos, update[0].find("alter system set asm_diskgroups='DATA','RECO';")) << update[0];
    EXPECT_FALSE(fs::exists(kScripts + "asmUpdateDiskgroups.sql")) << "removed after its run";
    EXPECT_EQ("DATA,RECO", model().get("asm").get("startup").str());

    EXPECT_EQ(0, asm_.unmountDiskgroup("DATA", false, false));
    EXPECT_EQ(0, asm_.unmountDiskgroup("RECO", true, false));
    const auto last = calls("sqlplus", "asmUpdateDiskgroups.sql");
    ASSERT_EQ(3u, last.size());
    EXPECT_NE(std::string::npos, last[1].find("alter system set asm_diskgroups='RECO';")) << last[1];
    EXPECT_NE(std::string::npos, last[2].find("alter system set asm_diskgroups='';")) << "a lone entry leaves none";
    EXPECT_EQ("", model().get("asm").get("startup").str());

    // Not mounted any more: both dismount forms fail and the failure code comes back.
    EXPECT_EQ(5147, asm_.unmountDiskgroup("RECO", true, false));
    EXPECT_EQ(0, asm_.mountDiskgroup("RECO"));
    EXPECT_EQ(5146, asm_.mountDiskgroup("RECO")) << "mounted already";
    EXPECT_EQ(0, asm_.dropDiskgroup("RECO"));
    EXPECT_FALSE(asm_.isASMDiskgroup("RECO"));
    EXPECT_EQ(0, asm_.dropDiskgroup("DATA")) << "a dismounted group goes with the forced drop";
    EXPECT_EQ(5148, asm_.dropDiskgroup("DATA"));
}

TEST_F(ASMModelRig, CompatibilityIsRaisedButNeverLowered)
{
    ctl("dg add COMPAT --disk " + dev(7) + "=COMPAT_0000 --compat-asm 12.1.0.0.0 --compat-rdbms 11.2.0.0.0");
    EXPECT_EQ(0, asm_.updateAsmCompatibility("COMPAT", "19.0.0.0.0", "12.2.0.0.0"));
    std::string asmCompat, dbCompat;
    EXPECT_EQ(0, asm_.getDiskgroupCompatibility("COMPAT", asmCompat));
    EXPECT_EQ(0, asm_.getDiskgroupDatabaseCompatibility("COMPAT", dbCompat));
    EXPECT_EQ("19.0.0.0.0", asmCompat);
    EXPECT_EQ("12.2.0.0.0", dbCompat);
    EXPECT_EQ(2u, calls("sqlplus", "asmUpdateDiskGroup_COMPAT.sql").size());

    ctl("journal reset");
    EXPECT_EQ(0, asm_.updateAsmCompatibility("COMPAT", "12.1", "12.2.0.0.0"));
    EXPECT_TRUE(calls("sqlplus", "asmUpdateDiskGroup_COMPAT.sql").empty()) << "lower and equal values are skipped";
    EXPECT_EQ(5478, asm_.updateAttribute("NODG", "compatible.asm", "19.0"));
}

TEST_F(ASMModelRig, HeadersNameTheGroupAndARenameMovesTheDisks)
{
    ctl("dg add KF --state dismounted --disk " + dev(8) + "=KF_0000 --disk " + dev(9) + "=KF_0001 --disk " + dev(10) +
        "=KF_0002");
    EXPECT_EQ("KF", asm_.getDeviceDiskgroup(dev(9)));
    EXPECT_EQ("", asm_.getDeviceDiskgroup(dev(17))) << "no ASM header";

    ASSERT_EQ(0, asm_.renameDiskgroup({dev(8), dev(9), dev(10)}, "KF", "KFNEW"));
    EXPECT_EQ("KFNEW", asm_.getDeviceDiskgroup(dev(8)));
    EXPECT_TRUE(asm_.isASMDiskgroup("KFNEW"));
    EXPECT_FALSE(asm_.isASMDiskgroup("KF"));
    const hostsim::Json kfed = model().get("kfed");
    ASSERT_EQ(3u, kfed.size());
    for (const std::string& key : kfed.keys())
        EXPECT_NE(std::string::npos, kfed.get(key).get("previous").str().find("grpname:")) << "previous dump kept";

    // The second merge fails: the first disk gets its header back.
    ctl("fault add --tool kfed --match 'merge " + dev(9) + " ' --exit 1 --stdout 'KFED-00303: unable to open file'");
    EXPECT_EQ(5156, asm_.renameDiskgroup({dev(8), dev(9), dev(10)}, "KFNEW", "KFX"));
    EXPECT_EQ("KFNEW", asm_.getDeviceDiskgroup(dev(8)));
    EXPECT_EQ("KFNEW", asm_.getDeviceDiskgroup(dev(10)));
    EXPECT_FALSE(asm_.isASMDiskgroup("KFX"));
}

TEST_F(ASMModelRig, ReleaseElevenRenameWritesProvisioningStrings)
{
    ctl("dg add OLDKF --state dismounted --disk " + dev(11) + "=OLDKF_0000");
    ASMManager eleven;
    eleven.setVersion("11.2.0.4.0");
    eleven.setMajorVersion(11);
    ASSERT_EQ(0, eleven.renameDiskgroup({dev(11)}, "OLDKF", "NEWKF"));
    EXPECT_EQ("kdrdk1;", rig::slurp("/kdr/touch/OLDKF/OLDKF.config")) << "the tracker stays";
    const auto merges = calls("kfed", "\"merge\"");
    ASSERT_EQ(1u, merges.size());
        EXPECT_NE(std::string::npos, merges[0].find("kdrdk1 ;")) << merges[0];
    EXPECT_EQ("NEWKF", asm_.getDeviceDiskgroup(dev(11)));
}

TEST_F(ASMModelRig, DiskStringsAndFoldersInTheModel)
{
    ASSERT_EQ(0, asm_.addDiskstring("/kdr/dev/keldora_*", false));
    EXPECT_EQ("/dev/rdsk/*,/kdr/dev/keldora_*", model().get("asm").get("diskstring").str());
    EXPECT_TRUE(asm_.hasASMDiskstring());

    ctl("dg add FOLD --disk " + dev(12) + "=FOLD_0000");
    EXPECT_EQ(1, asm_.isASMDirExist("FOLD", "orcl", "arch"));
    EXPECT_EQ(0, asm_.mkASMdir("FOLD", "orcl", "arch"));
    EXPECT_EQ(0, asm_.isASMDirExist("FOLD", "orcl", "arch"));
    std::ofstream("/kdr/cf-d_1.bkp") << "control";
    ASSERT_EQ(0, ::chmod("/kdr/cf-d_1.bkp", 0644));
    EXPECT_EQ(0, asm_.copyASMLogFiles("/kdr/cf-d_1.bkp", "+FOLD/orcl/arch"));
    EXPECT_EQ(1, asm_.getASMDirFilecount("+FOLD/orcl/arch"));
    std::string controlfile;
    EXPECT_EQ(0, asm_.findBackupCrtlFileOnASM("+FOLD/orcl/arch", controlfile));
    EXPECT_EQ("+FOLD/orcl/arch/cf-d_1.bkp", controlfile);
    EXPECT_EQ(0, asm_.rmFilesFromASMDir("+FOLD/orcl/arch", "cf-d_1.bkp"));
    EXPECT_EQ(0, asm_.getASMDirFilecount("+FOLD/orcl/arch"));
    EXPECT_NE(0, asm_.mkASMdir("NOSUCH", "orcl", "arch"));
}

TEST_F(ASMModelRig, RebalanceProgressDiskStatusAndSizes)
{
    ctl("dg add RB --disk " + dev(13) + "=RB_0000 --mb 100,200 --rebalance 5,2");
    uint64_t free = 0, total = 0;
    EXPECT_EQ(0, asm_.getDiskgroupFreeMB("RB", free));
    EXPECT_EQ(0, asm_.getDiskgroupTotalMB("RB", total));
    EXPECT_EQ(100u, free);
    EXPECT_EQ(200u, total);

    // Adds d14, drops RB_0000: the dropped disk leaves once the rebalance is over.
    ASSERT_EQ(0, asm_.rebalanceDiskgroup("RB", "4", {dev(14)}, {"RB_0000"}));
    const std::string rebalance = rig::slurp(kScripts + "asmRebalance_RB.sql");
    EXPECT_NE(std::string::npos,
              rebalance.find("alter diskgroup RB add disk  '" + dev(14) + "'\n drop disk  RB_0000\n rebalance power 4 nowait;"))
        << rebalance;
    const std::string disks = "'" + dev(13) + "','" + dev(14) + "'";
    EXPECT_EQ(5723, asm_.checkStatusOfASMDisks("RB", disks, true)) << "still members";
    auto status = boost::make_shared<ASMRebalanceStatus>();
    std::vector<int> minutes;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(0, asm_.checkRebalanceStatus(status, "RB"));
        minutes.push_back(status->getEstminutes());
    }
    EXPECT_EQ((std::vector<int>{5, 2, 0}), minutes);
    EXPECT_EQ(0, asm_.checkStatusOfASMDisks("RB", "'" + dev(13) + "'", true)) << "the dropped disk is FORMER now";
    std::list<std::string> names;
    EXPECT_EQ(0, asm_.getASMDiskNames("RB", names));
    EXPECT_EQ((std::list<std::string>{"RB_0001"}), names);

    EXPECT_EQ(5800, asm_.rebalanceDiskgroup("RB", "4", {dev(13)}, {"RB_0001; drop"})) << "names only";
    EXPECT_EQ(5801, asm_.rebalanceDiskgroup("RB", "4", {dev(13)}, {"NOSUCHDISK"}));
    EXPECT_EQ(0, asm_.addDiskToDiskgroup("RB", dev(13)));
    EXPECT_EQ(5149, asm_.addDiskToDiskgroup("RB", dev(13))) << "already a member";
    EXPECT_EQ(0, asm_.dropDiskFromDiskgroup("RB", "RB_0000"));
    EXPECT_EQ(0, asm_.rebalanceDiskgroup("RB", "2"));
    std::list<std::string> candidates;
    EXPECT_EQ(0, asm_.getCandidateDisks(candidates));
    EXPECT_NE(candidates.end(), std::find(candidates.begin(), candidates.end(), dev(13)));
}

TEST_F(ASMModelRig, SrvctlStartsAndStopsDiskGroups)
{
    ctl("dg add SRV --disk " + dev(15) + "=SRV_0000");
    EXPECT_TRUE(asm_.isASMRunning());
    EXPECT_TRUE(asm_.isDiskgroupRunning("SRV", ""));
    EXPECT_EQ(0, asm_.stopDiskgroup("SRV", "simhost", true));
    EXPECT_EQ("DISMOUNTED", groupState("SRV"));
    EXPECT_FALSE(asm_.isDiskgroupRunning("SRV", ""));
    EXPECT_EQ(0, asm_.stopDiskgroup("SRV", "", false)) << "down already";
    EXPECT_EQ(0, asm_.startDiskgroup("SRV", ""));
    EXPECT_EQ("MOUNTED", groupState("SRV"));
    const auto stops = calls("srvctl", "\"stop\"");
    ASSERT_EQ(1u, stops.size());
    EXPECT_TRUE(argvIs(stops[0], {"srvctl", "stop", "diskgroup", "-g", "SRV", "-n", "simhost", "-f"})) << stops[0];
    EXPECT_FALSE(asm_.isDiskgroupRunning("NOSUCH", ""));
}

TEST_F(ASMModelRig, ClusterDependenciesOnAStagingGroupAreRemoved)
{
    ctl("crs add ora.orcl.db --attr 'START_DEPENDENCIES=hard(global:uniform:ora.KDRSTG.dg,ora.DATA.dg) "
        "pullup(global:ora.KDRSTG.dg)' --attr 'STOP_DEPENDENCIES=hard(intermediate:ora.asm,shutdown:ora.KDRSTG.dg)' "
        "--attr 'SPFILE=+DATA/orcl/spfileorcl.ora'");
    ctl("crs add ora.KDRSTG.dg");
    EXPECT_EQ(0, asm_.removeCRSStartDependency("KDRSTG"));
    const hostsim::Json db = model().get("crsres").get("ora.orcl.db");
    EXPECT_EQ("hard(ora.DATA.dg)", db.get("START_DEPENDENCIES").str());
    EXPECT_EQ("hard(intermediate:ora.asm)", db.get("STOP_DEPENDENCIES").str());
    const auto modifies = calls("crsctl", "\"modify\"");
    ASSERT_EQ(2u, modifies.size());
    EXPECT_TRUE(argvIs(modifies[0], {"crsctl", "modify", "resource", "ora.orcl.db", "-attr",
                                     "START_DEPENDENCIES='hard(ora.DATA.dg) '", "-f", "-unsupported"}))
        << modifies[0];
    EXPECT_TRUE(argvIs(modifies[1], {"crsctl", "modify", "resource", "ora.orcl.db", "-attr",
                                     "STOP_DEPENDENCIES='hard(intermediate:ora.asm) '", "-f", "-unsupported"}))
        << modifies[1];

    std::set<std::string> groups;
    EXPECT_EQ(0, asm_.getCRSDiskgroups("orcl", groups));
    EXPECT_EQ((std::set<std::string>{"DATA"}), groups);

    EXPECT_EQ(0, asm_.updateCRSSpfileLoc("ora.orcl.db", "KDRSTG"));
    EXPECT_EQ("+KDRSTG/orcl/spfileorcl.ora", model().get("crsres").get("ora.orcl.db").get("SPFILE").str());

    EXPECT_EQ(0, asm_.clearCRSResource("KDRSTG"));
    EXPECT_FALSE(model().get("crsres").has("ora.KDRSTG.dg"));
    EXPECT_EQ(1u, calls("srvctl", "\"remove\"").size());
}

TEST_F(ASMModelRig, AResourceThatKeepsItsDependencyFailsTheRemoval)
{
    for (const char* db : {"ora.db1.db", "ora.db2.db", "ora.db3.db"})
        ctl(std::string("crs add ") + db + " --attr 'START_DEPENDENCIES=hard(ora.STG2.dg,ora.DATA.dg)'");
    ctl("fault add --tool crsctl --match 'modify resource ora.db2.db' --exit 1 --stdout CRS-2518");
    EXPECT_EQ(5161, asm_.removeCRSStartDependency("STG2"));
    const hostsim::Json res = model().get("crsres");
    EXPECT_EQ("hard(ora.DATA.dg)", res.get("ora.db1.db").get("START_DEPENDENCIES").str());
    EXPECT_EQ("hard(ora.STG2.dg,ora.DATA.dg)", res.get("ora.db2.db").get("START_DEPENDENCIES").str());
    EXPECT_EQ("hard(ora.DATA.dg)", res.get("ora.db3.db").get("START_DEPENDENCIES").str()) << "the others still go";

    std::string message;
    EXPECT_EQ(0, asm_.checkCRSStatus(message));
    ctl("crs check offline");
    EXPECT_EQ(5708, asm_.checkCRSStatus(message));
    EXPECT_NE(std::string::npos, message.find("offline")) << message;
    ctl("crs check online");
}

TEST_F(ASMModelRig, ACshGridUserGetsSetenvAndItsStatusesCount)
{
    setGridShell("/usr/bin/tcsh");
    {
        ASMManager csh;
        csh.setVersion("19.3.0.0.0");
        csh.setMajorVersion(19);
        ctl("dg add CSH --disk " + dev(16) + "=CSH_0000");
        EXPECT_TRUE(csh.isDiskgroupMounted("CSH", ""));
        const auto runs = calls("sqlplus", "asmDiskgroupState.sql CSH");
        ASSERT_EQ(1u, runs.size());
        EXPECT_NE(std::string::npos, runs[0].find("\"ORACLE_SID\":\"+ASM1\"")) << runs[0];
        EXPECT_NE(std::string::npos, runs[0].find("\"LD_LIBRARY_PATH\":\"" + rig::json(kGrid) + "/lib\"")) << runs[0];
        EXPECT_EQ(1, csh.isASMDirExist("CSH", "orcl", "none"));
        EXPECT_EQ(0, csh.mkASMdir("CSH", "orcl", "arch"));
        EXPECT_EQ(5152, csh.mkASMdir("CSH", "orcl", "arch")) << "asmcmd's exit 1 is a failure";
    }
    setGridShell("/bin/sh");
}
