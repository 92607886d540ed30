// The ASM manager on the simulated host with the stand-in Oracle: a running +ASM1 of the
// grid user, kfed and asmcmd run as that user with the ASM environment, and what they
// were given, read back from the journal.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "oraclesim/tests/RigSupport.h"
#include "providers/oracle/ASMManager.h"

namespace fs = std::filesystem;
using rig::ctl;
using rig::journal;
using rig::sh;

namespace {

const std::string kGrid = "/u01/app/19.0.0/grid";

std::string dump(const std::string& group)
{
    return "kfbh.endian:                          1 ; 0x000: 0x01\n"
           "kfdhdb.driver.provstr:         ORCLDISK ; 0x000: length=8\n"
           "kfdhdb.grpname:                   " +
           group + " ; 0x048: length=" + std::to_string(group.size()) + "\n";
}

// The journal line holds exactly these arguments.
bool argvIs(const std::string& line, const std::vector<std::string>& argv)
{
    std::string text = "\"argv\":[";
    for (size_t i = 0; i < argv.size(); ++i)
        text += (i ? ",\"" : "\"") + rig::json(argv[i]) + "\"";
    return line.find(text + "]") != std::string::npos;
}

bool ranAsGridWithASMEnvironment(const std::string& line)
{
    return line.find("\"uid\":54322") != std::string::npos &&
           line.find("\"ORACLE_SID\":\"+ASM1\"") != std::string::npos &&
           line.find("\"ORACLE_HOME\":\"" + rig::json(kGrid) + "\"") != std::string::npos;
}

void fault(const std::string& tool, const std::string& match, const std::string& out, int exit = 0)
{
    ctl("fault add --tool " + tool + " --match " + rig::quote(match) + " --stdout " + rig::quote(out) + " --exit " +
        std::to_string(exit));
}

class ASMManagerRig : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!rig::rigAvailable())
            return;
        ctl("home add " + kGrid + " --owner grid --version 19.3.0.0.0 --grid");
        std::ofstream(("/etc/oratab"), std::ios::app) << "+ASM1:" << kGrid << ":N\n";
        rig::Run r = sh("oraclesim ctl proc start --user grid --cwd / asm_pmon_+ASM1");
        ASSERT_EQ(0, r.exit) << r.out;
        fs::create_directories("/kdr/dev");
        for (const char* d : {"d1", "d2", "d3"})
            std::ofstream(std::string("/kdr/dev/") + d);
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
    const std::vector<std::string> devs_{"/kdr/dev/d1", "/kdr/dev/d2", "/kdr/dev/d3"};
};

}  // namespace

TEST_F(ASMManagerRig, HeaderLookupRunsKfedAsTheGridUser)
{
    fault("kfed", "read /kdr/dev/d1", dump("DATA"));
    EXPECT_EQ("DATA", asm_.getDeviceDiskgroup("/kdr/dev/d1"));
    const auto kfed = journal("kfed");
    ASSERT_EQ(1u, kfed.size());
    EXPECT_TRUE(argvIs(kfed[0], {"kfed", "read", "/kdr/dev/d1"})) << kfed[0];
    EXPECT_TRUE(ranAsGridWithASMEnvironment(kfed[0])) << kfed[0];

    fault("kfed", "read /kdr/dev/d2", "KFED-00322: invalid content", 1);
    EXPECT_EQ("", asm_.getDeviceDiskgroup("/kdr/dev/d2"));
}

TEST_F(ASMManagerRig, RenameMergesRewrittenHeadersAndPutsThemBackOnFailure)
{
    for (const std::string& d : devs_)
        fault("kfed", "read " + d, dump("DATA"));
    ASSERT_EQ(0, asm_.renameDiskgroup({devs_.begin(), devs_.end()}, "DATA", "STG"));
    auto kfed = journal("kfed");
    ASSERT_EQ(6u, kfed.size());
    for (size_t i = 0; i < 3; ++i) {
        const std::string file = "/kdr/touch/DATA/asmdisk_" + std::to_string(i) + "_DATA_header.config";
        EXPECT_TRUE(argvIs(kfed[i], {"kfed", "read", devs_[i]})) << kfed[i];
        EXPECT_TRUE(argvIs(kfed[3 + i], {"kfed", "merge", devs_[i], "text=" + file})) << kfed[3 + i];
        EXPECT_TRUE(ranAsGridWithASMEnvironment(kfed[3 + i])) << kfed[3 + i];
        EXPECT_NE(std::string::npos, kfed[3 + i].find(rig::json("kfdhdb.grpname:STG ; 0x048: length=3\n")))
            << kfed[3 + i];
        EXPECT_NE(std::string::npos, kfed[3 + i].find(rig::json("provstr:         ORCLDISK ;"))) << "release 19";
    }
    EXPECT_FALSE(fs::exists("/kdr/touch/DATA"));

    ctl("journal reset");
    fault("kfed", "merge /kdr/dev/d2 ", "KFED-00303: unable to open file", 1);
    EXPECT_EQ(5156, asm_.renameDiskgroup({devs_.begin(), devs_.end()}, "DATA", "STG"));
    kfed = journal("kfed");
    ASSERT_EQ(6u, kfed.size());
    EXPECT_TRUE(argvIs(kfed[3], {"kfed", "merge", devs_[0], "text=/kdr/touch/DATA/asmdisk_0_DATA_header.config"}));
    EXPECT_TRUE(argvIs(kfed[4], {"kfed", "merge", devs_[1], "text=/kdr/touch/DATA/asmdisk_1_DATA_header.config"}));
    EXPECT_TRUE(argvIs(kfed[5], {"kfed", "merge", devs_[0], "text=/kdr/touch/DATA/asmdisk_0_DATA_header.config"}))
        << "the first disk gets its header back";
    EXPECT_NE(std::string::npos, kfed[5].find(rig::json(dump("DATA")))) << kfed[5];
}

TEST_F(ASMManagerRig, DiskStringsAndFoldersThroughAsmcmd)
{
    fault("asmcmd", "dsget --parameter", "parameter:/dev/rdsk/*");
    fault("asmcmd", "dsget --profile", "profile:/kdr/asm/*,/dev/rdsk/*");
    ASSERT_EQ(0, asm_.addDiskstring("/kdr/asm/*", false));
    auto cmds = journal("asmcmd");
    ASSERT_EQ(4u, cmds.size());
    EXPECT_TRUE(argvIs(cmds[0], {"asmcmd", "--nocp", "dsget", "--parameter"})) << cmds[0];
    EXPECT_TRUE(argvIs(cmds[1], {"asmcmd", "--nocp", "dsset", "--parameter", "/dev/rdsk/*,/kdr/asm/*"})) << cmds[1];
    EXPECT_TRUE(argvIs(cmds[3], {"asmcmd", "--nocp", "dsset", "--profile", "/dev/rdsk/*,"})) << cmds[3];
    for (const std::string& line : cmds)
        EXPECT_TRUE(ranAsGridWithASMEnvironment(line)) << line;

    ctl("fault clear");
    ctl("journal reset");
    fault("asmcmd", "ls DATA/orcl/arch", "ASMCMD-8002: entry 'arch' does not exist in directory '+DATA/orcl/'", 1);
    fault("asmcmd", "ls DATA/orcl/img", "x.dbf");
    fault("asmcmd", "ls \\+DATA/orcl/img", "a.dbf\nb.dbf\nc.dbf");
    fault("asmcmd", "mkdir DATA/orcl/new", "ASMCMD-8001: diskgroup 'DATA' does not exist or is not mounted", 1);
    EXPECT_EQ(1, asm_.isASMDirExist("DATA", "orcl", "arch"));
    EXPECT_EQ(0, asm_.isASMDirExist("DATA", "orcl", "img"));
    EXPECT_EQ(3, asm_.getASMDirFilecount("+DATA/orcl/img"));
    EXPECT_EQ(5152, asm_.mkASMdir("DATA", "orcl", "new"));
    EXPECT_EQ(0, asm_.rmFilesFromASMDir("+DATA/orcl/img", "a b"));
    cmds = journal("asmcmd");
    ASSERT_FALSE(cmds.empty());
    EXPECT_TRUE(argvIs(cmds.back(), {"asmcmd", "--nocp", "rm", "-rf", "+DATA/orcl/img/a b"})) << cmds.back();
}

namespace {

// The cluster's node list given; the host and the resolver are the rig's.
class ListedNodes : public ASMManager {
public:
    std::string racMemberNodes(const std::string&) override { return nodes; }
    std::string nodes;
};

}  // namespace

TEST_F(ASMManagerRig, MemberHostsFromTheHostAndTheResolver)
{
    ListedNodes m;
    std::string name, ip;
    m.localHost(name, ip);
    ASSERT_FALSE(name.empty());
    const size_t dot = name.find('.');
    const std::string shortname = name.substr(0, dot);
    const std::string domain = dot == std::string::npos ? "" : name.substr(dot + 1);
    ASSERT_EQ(0, sh("hostsim ctl dns add " + rig::quote("node2." + domain) + " 192.0.2.12").exit);
    m.nodes = shortname + "\nnode2\nnode3\n";
    std::list<MemberHostDetails> hosts;
    EXPECT_EQ(0, m.getMemberHostDetails("orcl", hosts));
    std::vector<std::pair<std::string, std::string>> got;
    for (const MemberHostDetails& h : hosts)
        got.emplace_back(h.getHostName(), h.getHostIp());
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{shortname, ip}, {"node2", "192.0.2.12"}}), got)
        << "node3 is unknown to the resolver";
}

TEST_F(ASMManagerRig, InstancesOfAClusteredDatabaseFromItsConfiguration)
{
    ctl("db add RACDB --home " + kGrid + " --inst RACDB1@node1,RACDB2@node2");
    std::vector<std::string> instances;
    EXPECT_EQ(0, asm_.getMembers("RACDB", instances));
    EXPECT_EQ((std::vector<std::string>{"RACDB1", "RACDB2"}), instances);
    const auto srvctl = journal("srvctl");
    ASSERT_EQ(1u, srvctl.size());
    EXPECT_TRUE(argvIs(srvctl[0], {"srvctl", "config", "database", "-d", "RACDB"})) << srvctl[0];
    EXPECT_TRUE(ranAsGridWithASMEnvironment(srvctl[0])) << srvctl[0];

    instances.clear();
    asm_.getMembers("NODB", instances);
    EXPECT_TRUE(instances.empty()) << "srvctl knows no such database";
}

TEST_F(ASMManagerRig, SqlRunsAsTheGridUserWithTheASMEnvironment)
{
    fault("sqlplus", "asmDiskgroupState.sql DATA", "KDR_SEPARATOR_TAG=MOUNTED");
    fault("sqlplus", "asmDiskgroupState.sql RECO", "KDR_SEPARATOR_TAG=DISMOUNTED");
    EXPECT_TRUE(asm_.isDiskgroupMounted("DATA", ""));
    EXPECT_FALSE(asm_.isDiskgroupMounted("RECO", ""));
    std::string result;
    EXPECT_EQ(0, asm_.executeASMSql("asmDiskgroupState.sql", "x;y z", result, true));
    std::vector<std::string> runs;
    for (const std::string& line : journal("sqlplus"))
        if (line.find("asmDiskgroupState.sql") != std::string::npos)
            runs.push_back(line);
    ASSERT_EQ(3u, runs.size());
    const std::vector<std::string> sqlplus = {"sqlplus", "-s", "/", "as", "sysasm",
                                              "@/kdr/kdr_scripts/asmDiskgroupState.sql"};
    auto with = [&](std::vector<std::string> params) {
        std::vector<std::string> argv = sqlplus;
        argv.insert(argv.end(), params.begin(), params.end());
        return argv;
    };
    EXPECT_TRUE(argvIs(runs[0], with({"DATA"}))) << runs[0];
    EXPECT_TRUE(argvIs(runs[2], with({"x;y", "z"}))) << runs[2];
    for (const std::string& line : runs) {
        EXPECT_TRUE(ranAsGridWithASMEnvironment(line)) << line;
        EXPECT_NE(std::string::npos, line.find("\"PATH\":\"" + rig::json(kGrid) + "/bin:")) << line;
        EXPECT_NE(std::string::npos, line.find("\"LD_LIBRARY_PATH\":\"" + rig::json(kGrid) + "/lib\"")) << line;
    }
}
