// The ASM manager on the simulated host with the stand-in Oracle: a running +ASM1 of the
// grid user with the stand-in's ASM model (disk groups on files of the rig, headers,
// folders and cluster resources). What the tools were given is read back from the
// journal, what they did from the model; fault rules stand in for answers the model
// does not give.

#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agentutils/ConnectorConfig.h"
#include "oraclesim/tests/RigSupport.h"
#include "providers/oracle/asm/ASMManager.h"
#include "providers/oracle/asm/ASMRebalanceStatus.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/tests/LogCapture.h"

#include <boost/make_shared.hpp>

namespace fs = std::filesystem;
using rig::ctl;
using rig::journal;
using rig::sh;

namespace {

// The waits for processes holding disks in milliseconds.
const bool kScaled = (::setenv("KDR_TEST_TIMESCALE", "0.001", 1), true);

// SetUpTestSuite registers this path as the grid home, writes it to oratab and starts the instance
// from it; the environment checks then look for the same text as ORACLE_HOME. One constant keeps
// those places equal.
const std::string kGrid = "/u01/app/19.0.0/grid";
const std::string kScripts = "/kdr/kdr_scripts/";

// SetUpTestSuite makes the files for 1 to 27, so a test that needs a higher number must raise the
// loop there too. Groups outlive their test, so a number already in use can carry a header and a
// membership from an earlier test.
std::string dev(int n) { return "/kdr/dev/keldora_d" + std::to_string(n); }

// Each call runs the control tool and parses its output afresh, so the value is a snapshot: one
// kept from before an action does not show what the action changed.
hostsim::Json model() { return hostsim::Json::parse(sh("oraclesim ctl show").out); }

std::string groupState(const std::string& dg) { return model().get("dgs").get(dg).get("state").str(); }

// The journal lines of one tool whose text holds needle.
std::vector<std::string> calls(const std::string& tool, const std::string& needle)
{
    std::vector<std::string> out;
    // Matching lines keep the journal's order, so index 0 is the earliest run since the last
    // journal reset. The needle is searched in the whole line, not just in the arguments; callers
    // that mean one whole argument therefore include the JSON quotes, as in "stop" or "merge" with
    // their quotation marks.
    for (const std::string& line : journal(tool))
        if (line.find(needle) != std::string::npos)
            out.push_back(line);
    return out;
}

// The assertion inside ends this helper but not the test that called it. The change is made in the
// host's passwd file and outlives the test, so the caller has to set the old shell again.
void setGridShell(const std::string& shell)
{
    // The greedy group keeps all up to the last colon and the shell after it is replaced:
    // "grid:...:/bin/sh" becomes "grid:...:/usr/bin/tcsh". The sed delimiter is # because the
    // shell's path holds slashes.
    ASSERT_EQ(0, sh("sed -i 's#^\\(grid:.*:\\)[^:]*$#\\1" + shell + "#' /etc/passwd").exit);
}

std::string dump(const std::string& group)
{
    // The length after the name is computed from the group: DATA gives length=4, STG gives
    // length=3. The rename test relies on this, since a rewritten header must change the length
    // together with the name.
    return "kfbh.endian:                          1 ; 0x000: 0x01\n"
           "kfdhdb.driver.provstr:         ORCLDISK ; 0x000: length=8\n"
           "kfdhdb.grpname:                   " +
           group + " ; 0x048: length=" + std::to_string(group.size()) + "\n";
}

// The journal line holds exactly these arguments.
bool argvIs(const std::string& line, const std::vector<std::string>& argv)
{
    // Builds the argument array as the journal prints it, for example
    // "argv":["kfed","read","/kdr/dev/d1"]. The opening bracket rules out an extra leading
    // argument and the closing one an extra trailing argument; each argument is escaped first
    // because the journal line is JSON.
    std::string text = "\"argv\":[";
    for (size_t i = 0; i < argv.size(); ++i)
        text += (i ? ",\"" : "\"") + rig::json(argv[i]) + "\"";
    return line.find(text + "]") != std::string::npos;
}

bool ranAsGridWithASMEnvironment(const std::string& line)
{
    // Account, SID and home must all stand in the same journal line, so a run with the right
    // environment under another account does not pass. 54322 is the uid the grid user has on the
    // rig.
    return line.find("\"uid\":54322") != std::string::npos &&
           line.find("\"ORACLE_SID\":\"+ASM1\"") != std::string::npos &&
           line.find("\"ORACLE_HOME\":\"" + rig::json(kGrid) + "\"") != std::string::npos;
}

// The match is a pattern, not plain text: callers escape a plus sign or a dot they mean literally.
// Match and output are quoted for the shell because they hold blanks, quotes and line breaks.
// Without an exit code the tool reports success, so a failing answer has to pass one.
void fault(const std::string& tool, const std::string& match, const std::string& out, int exit = 0)
{
    ctl("fault add --tool " + tool + " --match " + rig::quote(match) + " --stdout " + rig::quote(out) + " --exit " +
        std::to_string(exit));
}

// GoogleTest builds a new fixture for each test, so asm_ starts fresh, but the simulated host is
// shared by the whole suite. Disk groups, cluster resources, scripts and files left by one test
// are there for the next; SetUp resets just the journal and the fault rules.
class ASMManagerRig : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Returning quietly is enough here: SetUp makes the same check and fails each test with
        // the hint on how to run it.
        if (!rig::rigAvailable())
            return;
        ctl("home add " + kGrid + " --owner grid --version 19.3.0.0.0 --grid");
        // Opened for appending, so entries already in oratab stay.
        std::ofstream(("/etc/oratab"), std::ios::app) << "+ASM1:" << kGrid << ":N\n";
        fs::create_directories("/kdr/dev");
        for (const char* d : {"d1", "d2", "d3"})
            std::ofstream(std::string("/kdr/dev/") + d);
        // resize_file needs an existing file, so each one is created and closed first. 64u << 20
        // is 67,108,864 bytes, which is the 64 MB per disk that the size checks count on: a group
        // of two disks has 128 MB.
        for (int n = 1; n <= 27; ++n) {
            std::ofstream(dev(n)).close();
            fs::resize_file(dev(n), 64u << 20);
        }
        // Starts the instance the tests talk to. NoLocalASM's destructor repeats these arguments
        // to bring it back, so a change here has to be made there as well.
        ctl("asm add --home " + kGrid + " --diskstring '/dev/rdsk/*' --profile '/dev/rdsk/*'");
    }

    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test touches a host
        // that is not the simulated one.
        if (!rig::rigAvailable())
            GTEST_FAIL() << "needs scripts/in-simhost.sh --oracle";
        // Tests count journal lines and address them by index, so the journal has to begin empty.
        // Fault rules are cleared too, because one left over would answer a tool call in a later
        // test.
        ctl("journal reset");
        ctl("fault clear");
        // The full version and the major version are set separately and both matter: the full one
        // appears as COMPATIBLE.ASM in the create script, and renames are tested with major
        // versions 19 and 11, which treat the provisioning string differently.
        asm_.setVersion("19.3.0.0.0");
        asm_.setMajorVersion(19);
    }

    ASMManager asm_;
    // Plain empty files that belong to no group of the model; the tests that use them supply
    // kfed's answers through fault rules.
    const std::vector<std::string> devs_{"/kdr/dev/d1", "/kdr/dev/d2", "/kdr/dev/d3"};
};

}  // namespace

TEST_F(ASMManagerRig, HeaderLookupRunsKfedAsTheGridUser)
{
    fault("kfed", "read /kdr/dev/d1", dump("DATA"));
    EXPECT_EQ("DATA", asm_.getDeviceDiskgroup("/kdr/dev/d1"));
    // Taken before the second lookup below, so exactly one run is expected.
    const auto kfed = journal("kfed");
    ASSERT_EQ(1u, kfed.size());
    EXPECT_TRUE(argvIs(kfed[0], {"kfed", "read", "/kdr/dev/d1"})) << kfed[0];
    EXPECT_TRUE(ranAsGridWithASMEnvironment(kfed[0])) << kfed[0];

    // The error text arrives on stdout with exit status 1. The lookup must give an empty name
    // then, not some part of the message.
    fault("kfed", "read /kdr/dev/d2", "KFED-00322: invalid content", 1);
    EXPECT_EQ("", asm_.getDeviceDiskgroup("/kdr/dev/d2"));
}

TEST_F(ASMManagerRig, RenameMergesRewrittenHeadersAndPutsThemBackOnFailure)
{
    for (const std::string& d : devs_)
        fault("kfed", "read " + d, dump("DATA"));
    ASSERT_EQ(0, asm_.renameDiskgroup({devs_.begin(), devs_.end()}, "DATA", "STG"));
    auto kfed = journal("kfed");
    // Three reads come first, then three merges. All headers are in hand before the first disk is
    // written, so an unreadable header can stop the rename while the disks are still unchanged.
    ASSERT_EQ(6u, kfed.size());
    for (size_t i = 0; i < 3; ++i) {
        // The file number is the disk's position in the list, not a part of its device name:
        // devs_[1] uses asmdisk_1_DATA_header.config. The test compares in list order for that
        // reason.
        const std::string file = "/kdr/touch/DATA/asmdisk_" + std::to_string(i) + "_DATA_header.config";
        EXPECT_TRUE(argvIs(kfed[i], {"kfed", "read", devs_[i]})) << kfed[i];
        EXPECT_TRUE(argvIs(kfed[3 + i], {"kfed", "merge", devs_[i], "text=" + file})) << kfed[3 + i];
        EXPECT_TRUE(ranAsGridWithASMEnvironment(kfed[3 + i])) << kfed[3 + i];
        // The journal holds the text of the file that was given to kfed, which matters because the
        // folder is gone when the rename returns. DATA with length=4 must have become STG with
        // length=3.
        EXPECT_NE(std::string::npos, kfed[3 + i].find(rig::json("kfdhdb.grpname:STG ; 0x048: length=3\n")))
            << kfed[3 + i];
        EXPECT_NE(std::string::npos, kfed[3 + i].find(rig::json("provstr:         ORCLDISK ;"))) << "release 19";
    }
    EXPECT_FALSE(fs::exists("/kdr/touch/DATA"));

    ctl("journal reset");
    // Resetting the journal leaves the fault rules in place, so the three reads still answer DATA.
    // This rule makes the merge of the second disk fail; the blank after the path ends the device
    // name in the pattern.
    fault("kfed", "merge /kdr/dev/d2 ", "KFED-00303: unable to open file", 1);
    EXPECT_EQ(5156, asm_.renameDiskgroup({devs_.begin(), devs_.end()}, "DATA", "STG"));
    kfed = journal("kfed");
    // Still six runs, but differently spent: three reads, the merge of d1, the failing merge of
    // d2, and d1 once more. The third disk is not merged, since the rename stops at the failure.
    ASSERT_EQ(6u, kfed.size());
    EXPECT_TRUE(argvIs(kfed[3], {"kfed", "merge", devs_[0], "text=/kdr/touch/DATA/asmdisk_0_DATA_header.config"}));
    EXPECT_TRUE(argvIs(kfed[4], {"kfed", "merge", devs_[1], "text=/kdr/touch/DATA/asmdisk_1_DATA_header.config"}));
    EXPECT_TRUE(argvIs(kfed[5], {"kfed", "merge", devs_[0], "text=/kdr/touch/DATA/asmdisk_0_DATA_header.config"}))
        << "the first disk gets its header back";
    // The same file name is used for both merges of d1, so the argument cannot tell them apart.
    // The recorded text does: the last run carries the original dump with DATA and length=4.
    EXPECT_NE(std::string::npos, kfed[5].find(rig::json(dump("DATA")))) << kfed[5];
}

TEST_F(ASMManagerRig, DiskStringsAndFoldersThroughAsmcmd)
{
    // The two disk strings differ on purpose: the parameter lacks the new path and the profile
    // already holds it, so a single call covers both cases.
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
    // The existence check asks for the folder without a leading plus and the file count with one,
    // so the same folder needs two rules. The escaped plus in the next rule is what keeps them
    // apart.
    fault("asmcmd", "ls DATA/orcl/img", "x.dbf");
    fault("asmcmd", "ls \\+DATA/orcl/img", "a.dbf\nb.dbf\nc.dbf");
    fault("asmcmd", "mkdir DATA/orcl/new", "ASMCMD-8001: diskgroup 'DATA' does not exist or is not mounted", 1);
    // The result reads like an exit status: 0 means the folder exists, 1 that it does not.
    EXPECT_EQ(1, asm_.isASMDirExist("DATA", "orcl", "arch"));
    EXPECT_EQ(0, asm_.isASMDirExist("DATA", "orcl", "img"));
    // The error on stderr alone, with exit status 0: still no folder.
    ctl("fault add --tool asmcmd --match 'ls DATA/orcl/gone' --stderr " +
        rig::quote("ASMCMD-8002: entry 'gone' does not exist in directory '+DATA/orcl/'") + " --exit 0");
    EXPECT_EQ(1, asm_.isASMDirExist("DATA", "orcl", "gone"));
    // The listing has three lines, so three files are counted.
    EXPECT_EQ(3, asm_.getASMDirFilecount("+DATA/orcl/img"));
    EXPECT_EQ(5152, asm_.mkASMdir("DATA", "orcl", "new"));
    fault("asmcmd", "rm -rf", "");
    EXPECT_EQ(0, asm_.rmFilesFromASMDir("+DATA/orcl/img", "a b"));
    cmds = journal("asmcmd");
    ASSERT_FALSE(cmds.empty());
    // The name "a b" must arrive as one argument. Split at the blank, rm -rf would be given a
    // second path named b.
    EXPECT_TRUE(argvIs(cmds.back(), {"asmcmd", "--nocp", "rm", "-rf", "+DATA/orcl/img/a b"})) << cmds.back();
}

namespace {

// The cluster's node list given; the host and the resolver are the rig's.
class ListedNodes : public ASMManager {
public:
    // Replaces the cluster query with the text in nodes, one node name per line; the argument is
    // ignored.
    std::string racMemberNodes(const std::string&) override { return nodes; }
    std::string nodes;
};

}  // namespace

TEST_F(ASMManagerRig, MemberHostsFromTheHostAndTheResolver)
{
    ListedNodes m;
    std::string name, ip;
    // The host's own name and address are read first, so the expected values follow whatever the
    // rig calls its host.
    m.localHost(name, ip);
    ASSERT_FALSE(name.empty());
    const size_t dot = name.find('.');
    // A name such as "simhost.lan" splits into "simhost" and "lan". Without a dot find gives npos:
    // substr then takes the whole name, and the domain stays empty.
    const std::string shortname = name.substr(0, dot);
    const std::string domain = dot == std::string::npos ? "" : name.substr(dot + 1);
    // node2 is registered under this host's own domain while the node list names it by its short
    // name, so it is found when the lookup applies that domain.
    ASSERT_EQ(0, sh("hostsim ctl dns add " + rig::quote("node2." + domain) + " 192.0.2.12").exit);
    m.nodes = shortname + "\nnode2\nnode3\n";
    std::list<MemberHostDetails> hosts;
    // A node that cannot be resolved is left out and the call still returns 0, so three listed
    // nodes give two entries.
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
    // The instance names are expected in the order of the configuration, without the nodes behind
    // the @ sign.
    EXPECT_EQ((std::vector<std::string>{"RACDB1", "RACDB2"}), instances);
    const auto srvctl = journal("srvctl");
    ASSERT_EQ(1u, srvctl.size());
    EXPECT_TRUE(argvIs(srvctl[0], {"srvctl", "config", "database", "-d", "RACDB"})) << srvctl[0];
    EXPECT_TRUE(ranAsGridWithASMEnvironment(srvctl[0])) << srvctl[0];

    // Emptied first, so that names from the earlier call cannot be taken for an answer about NODB.
    instances.clear();
    asm_.getMembers("NODB", instances);
    EXPECT_TRUE(instances.empty()) << "srvctl knows no such database";
}

TEST_F(ASMManagerRig, SqlRunsAsTheGridUserWithTheASMEnvironment)
{
    // The state is read from behind the KDR_SEPARATOR_TAG= marker. RECO gets a well-formed answer
    // with another state, which shows that a readable reply alone does not count as mounted.
    fault("sqlplus", "asmDiskgroupState.sql DATA", "KDR_SEPARATOR_TAG=MOUNTED");
    fault("sqlplus", "asmDiskgroupState.sql RECO", "KDR_SEPARATOR_TAG=DISMOUNTED");
    EXPECT_TRUE(asm_.isDiskgroupMounted("DATA", ""));
    EXPECT_FALSE(asm_.isDiskgroupMounted("RECO", ""));
    std::string result;
    // The parameter text is split at blanks, so "x;y z" becomes the two arguments "x;y" and "z".
    // The semicolon has to reach SQL*Plus as a plain character; read by a shell it would end the
    // command.
    EXPECT_EQ(0, asm_.executeASMSql("asmDiskgroupState.sql", "x;y z", result, true));
    std::vector<std::string> runs;
    for (const std::string& line : journal("sqlplus"))
        if (line.find("asmDiskgroupState.sql") != std::string::npos)
            runs.push_back(line);
    // Two mount checks and the direct call make three runs. The direct one is last, so it is
    // runs[2].
    ASSERT_EQ(3u, runs.size());
    const std::vector<std::string> sqlplus = {"sqlplus", "-s", "/", "as", "sysasm",
                                              "@/kdr/kdr_scripts/asmDiskgroupState.sql"};
    // Copies the fixed start of the command and appends the script's parameters, so each check
    // names just what differs.
    auto with = [&](std::vector<std::string> params) {
        std::vector<std::string> argv = sqlplus;
        argv.insert(argv.end(), params.begin(), params.end());
        return argv;
    };
    EXPECT_TRUE(argvIs(runs[0], with({"DATA"}))) << runs[0];
    EXPECT_TRUE(argvIs(runs[2], with({"x;y", "z"}))) << runs[2];
    for (const std::string& line : runs) {
        EXPECT_TRUE(ranAsGridWithASMEnvironment(line)) << line;
        // The home's bin folder must come first in PATH, with more allowed behind the colon.
        // LD_LIBRARY_PATH is compared up to its closing quote, so it must be the home's lib folder
        // and nothing else.
        EXPECT_NE(std::string::npos, line.find("\"PATH\":\"" + rig::json(kGrid) + "/bin:")) << line;
        EXPECT_NE(std::string::npos, line.find("\"LD_LIBRARY_PATH\":\"" + rig::json(kGrid) + "/lib\"")) << line;
    }
}

// A release 10 ASM as the client tools report it.
namespace {

class Release10 : public ASMManager {
public:
    // The client's release is overridden in addition to the version set on the object, so both
    // sources agree on release 10.
    std::string getClientVersion() const override { return "Release 10.2.0.4.0"; }
};

}  // namespace


TEST_F(ASMManagerRig, CreateWritesItsScriptAndTheGroupComesUpMounted)
{
    ASSERT_EQ(0, asm_.createDiskgroup({dev(1), dev(2)}, "KDRSTG", "orcl", "12.1.0.0.0", ""));
    const std::string file = kScripts + "asmCreateDiskGroup_KDRSTG.sql";
    // The whole script is compared, so a changed setting, blank or line break shows up here.
    // COMPATIBLE.ASM is the manager's own version from SetUp, while COMPATIBLE.RDBMS is the value
    // passed to the call. WHENEVER SQLERROR turns a failed statement into a failing exit status,
    // which is how the caller can notice it.
    EXPECT_EQ("set pages 0\nset head off\nset feed off\nset timing off\nset echo off\nset verify off\n"
              "set linesize 32767\nWHENEVER SQLERROR EXIT FAILURE\n"
              "create diskgroup KDRSTG external redundancy disk '" + dev(1) + "','" + dev(2) + "'\n"
              " ATTRIBUTE  'au_size' = '4M','COMPATIBLE.ASM' = '19.3.0.0.0','COMPATIBLE.RDBMS' = '12.1.0.0.0';\n"
              "exit;",
              rig::slurp(file));
    struct stat st;
    ASSERT_EQ(0, ::stat(file.c_str(), &st));
    // SQL*Plus opens the script as the grid user, so others need read access. The mask 07777 also
    // covers the setuid, setgid and sticky bits, none of which may be set.
    EXPECT_EQ(0755u, st.st_mode & 07777);
    const auto runs = calls("sqlplus", "asmCreateDiskGroup_KDRSTG.sql");
    ASSERT_EQ(1u, runs.size());
    EXPECT_TRUE(argvIs(runs[0], {"sqlplus", "-s", "/", "as", "sysasm", "@" + file})) << runs[0];
    EXPECT_NE(std::string::npos, runs[0].find("\"uid\":54322")) << runs[0];

    EXPECT_TRUE(asm_.isASMDiskgroup("KDRSTG"));
    EXPECT_TRUE(asm_.isDiskgroupMounted("KDRSTG", ""));
    // With a device as second argument the check covers that disk as part of the group too.
    EXPECT_TRUE(asm_.isDiskgroupMounted("KDRSTG", dev(2)));
    std::list<std::string> disks, names;
    EXPECT_EQ(0, asm_.getASMDisks("KDRSTG", disks, ""));
    EXPECT_EQ((std::list<std::string>{dev(1), dev(2)}), disks);
    EXPECT_EQ(0, asm_.getASMDiskNames("KDRSTG", names));
    EXPECT_EQ((std::list<std::string>{"KDRSTG_0000", "KDRSTG_0001"}), names);
    uint64_t total = 0, free = 0;
    EXPECT_EQ(0, asm_.getDiskgroupTotalMB("KDRSTG", total));
    EXPECT_EQ(0, asm_.getDiskgroupFreeMB("KDRSTG", free));
    // Two files of 64 MB give 128 MB, and the model counts a new group as entirely free, so both
    // numbers are equal.
    EXPECT_EQ(128u, total);
    EXPECT_EQ(128u, free);
    EXPECT_EQ(64u, asm_.getDeviceOSSizeMB(dev(1)));
    std::string compat;
    EXPECT_EQ(0, asm_.getDiskgroupDatabaseCompatibility("KDRSTG", compat));
    EXPECT_EQ("12.1.0.0.0", compat);

    EXPECT_EQ(5145, asm_.createDiskgroup({dev(3)}, "KDRSTG", "orcl", "", "")) << "the name is taken";
    EXPECT_TRUE(fs::exists(file)) << "the script is kept";
}

TEST_F(ASMManagerRig, ReleaseTenCreatesWithoutAttributesAsSysdba)
{
    Release10 old;
    old.setVersion("10.2.0.4.0");
    ASSERT_EQ(0, old.createDiskgroup({dev(3)}, "OLDDG", "orcl", "10.2.0.0.0", ""));
    const std::string file = kScripts + "asmCreateDiskGroup_OLDDG.sql";
    const std::string text = rig::slurp(file);
    // The semicolon follows directly after the disk list, so no attribute clause stands between
    // them. The compatibility value passed to the call is not written to the script for this
    // release.
    EXPECT_NE(std::string::npos, text.find("create diskgroup OLDDG external redundancy disk '" + dev(3) + "'\n;\n"))
        << text;
    EXPECT_EQ(std::string::npos, text.find("ATTRIBUTE")) << text;
    const auto runs = calls("sqlplus", "asmCreateDiskGroup_OLDDG.sql");
    ASSERT_EQ(1u, runs.size());
    // Release 10 connects as sysdba, where the release 19 manager uses sysasm.
    EXPECT_TRUE(argvIs(runs[0], {"sqlplus", "-s", "/", "as", "sysdba", "@" + file})) << runs[0];
    EXPECT_TRUE(asm_.isASMDiskgroup("OLDDG"));
}

TEST_F(ASMManagerRig, DismountHonoursSwitchLocksFallsBackToForceAndCleansTheStartupList)
{
    // The results are ignored because a group may not exist, for instance when this test runs
    // alone.
    for (const char* dg : {"KDRSTG", "OLDDG"})
        asm_.dropDiskgroup(dg);  // groups of the tests before, so the list is this test's
    ctl("dg add DATA --disk " + dev(4) + "=DATA_0000");
    ctl("dg add STG --disk " + dev(5) + "=STG_0000");
    ctl("dg add RECO --disk " + dev(6) + "=RECO_0000");
    // Groups stand in the start-up list in the order they were added. The expected lists below
    // depend on it.
    ASSERT_EQ("DATA,STG,RECO", model().get("asm").get("startup").str());
    ctl("journal reset");

    fs::create_directories("/kdr/touch");
    // The marker file carries the group's name in lower case: STG is looked up as
    // .stg_switch.conf. With DB_SWITCH=YES the dismount returns 0 without doing anything, so a
    // caller cannot tell from the code alone that the group is still mounted.
    std::ofstream("/kdr/touch/.stg_switch.conf") << "DB_SWITCH=YES\n";
    EXPECT_EQ(0, asm_.unmountDiskgroup("STG", false, false));
    EXPECT_TRUE(journal("sqlplus").empty()) << "a disk group in a switch is left alone";
    EXPECT_EQ("MOUNTED", groupState("STG"));
    fs::remove("/kdr/touch/.stg_switch.conf");

    // The escaped dot limits the rule to the plain script; asmDismountDiskgroupForce.sql does not
    // match it. With --times 1 the rule is used up after one run, so later dismounts reach the
    // model again.
    ctl("fault add --tool sqlplus --match 'asmDismountDiskgroup\\.sql' --times 1 --exit 1 --stdout ORA-15027");
    EXPECT_EQ(0, asm_.unmountDiskgroup("STG", false, false));
    EXPECT_EQ("DISMOUNTED", groupState("STG"));
    EXPECT_EQ(1u, calls("sqlplus", "asmDismountDiskgroupForce.sql STG").size()) << "the forced form ran";
    const auto update = calls("sqlplus", "asmUpdateDiskgroups.sql");
    ASSERT_EQ(1u, update.size());
    // DATA,STG,RECO without STG leaves 'DATA','RECO', each name in its own quotes. The statement
    // is found in the journal line because the journal keeps the script's text, and the script
    // itself is removed after its run.
    EXPECT_NE(std::string::npos, update[0].find("alter system set asm_diskgroups='DATA','RECO';")) << update[0];
    EXPECT_FALSE(fs::exists(kScripts + "asmUpdateDiskgroups.sql")) << "removed after its run";
    EXPECT_EQ("DATA,RECO", model().get("asm").get("startup").str());

    EXPECT_EQ(0, asm_.unmountDiskgroup("DATA", false, false));
    EXPECT_EQ(0, asm_.unmountDiskgroup("RECO", true, false));
    const auto last = calls("sqlplus", "asmUpdateDiskgroups.sql");
    // The journal was not reset in between, so STG's update is still entry 0, DATA's is entry 1
    // and RECO's is entry 2.
    ASSERT_EQ(3u, last.size());
    EXPECT_NE(std::string::npos, last[1].find("alter system set asm_diskgroups='RECO';")) << last[1];
    EXPECT_NE(std::string::npos, last[2].find("alter system set asm_diskgroups='';")) << "a lone entry leaves none";
    EXPECT_EQ("", model().get("asm").get("startup").str());

    // Not mounted any more: both dismount forms fail and the failure code comes back.
    EXPECT_EQ(5147, asm_.unmountDiskgroup("RECO", true, false));
    // The second mount shows that a mount is not repeatable: the first returns 0 and the next
    // 5146, although the group is mounted in both cases.
    EXPECT_EQ(0, asm_.mountDiskgroup("RECO"));
    EXPECT_EQ(5146, asm_.mountDiskgroup("RECO")) << "mounted already";
    EXPECT_EQ(0, asm_.dropDiskgroup("RECO"));
    EXPECT_FALSE(asm_.isASMDiskgroup("RECO"));
    EXPECT_EQ(0, asm_.dropDiskgroup("DATA")) << "a dismounted group goes with the forced drop";
    // The drop just before removed DATA, so the same call now finds no group and returns its
    // failure code.
    EXPECT_EQ(5148, asm_.dropDiskgroup("DATA"));
}

// Listing the disks of a group dismounted here mounts it for the query and dismounts it
// again; ASM's start-up list, which names it, stays as the administrator left it.
TEST_F(ASMManagerRig, DiskListingOfADismountedGroupKeepsItsStartupEntry)
{
    for (const char* dg : {"KDRSTG", "OLDDG", "DATA", "STG", "RECO"})
        asm_.dropDiskgroup(dg);
    ctl("dg add DATA --disk " + dev(4) + "=DATA_0000");
    ctl("dg add FRA --disk " + dev(5) + "=FRA_0000 --disk " + dev(6) + "=FRA_0001");
    ASSERT_EQ("DATA,FRA", model().get("asm").get("startup").str());
    std::string out;
    // Runs the dismount script directly, not through unmountDiskgroup, because the latter would
    // also take FRA out of the start-up list and spoil the starting point.
    ASSERT_EQ(0, asm_.executeASMSql("asmDismountDiskgroup.sql", "FRA", out, true));
    ASSERT_EQ("DISMOUNTED", groupState("FRA"));
    ASSERT_EQ("DATA,FRA", model().get("asm").get("startup").str()) << "a dismount leaves the list";

    std::list<std::string> disks;
    EXPECT_EQ(0, asm_.getASMDisks("FRA", disks, ""));
    EXPECT_EQ((std::list<std::string>{dev(5), dev(6)}), disks);
    EXPECT_EQ("DISMOUNTED", groupState("FRA")) << "left as it was found";
    EXPECT_EQ("DATA,FRA", model().get("asm").get("startup").str());
    // The needle has no .sql ending, so a run under a longer script name starting this way would
    // count as well.
    EXPECT_TRUE(calls("sqlplus", "asmUpdateDiskgroups").empty());

    // The agent's own dismount still takes the group out.
    ASSERT_EQ(0, asm_.mountDiskgroup("FRA"));
    EXPECT_EQ(0, asm_.unmountDiskgroup("FRA", false, false));
    EXPECT_EQ("DATA", model().get("asm").get("startup").str());
    asm_.dropDiskgroup("FRA");
    asm_.dropDiskgroup("DATA");
}

// Two jobs dismounting their staging groups at the same moment: both leave the start-up list.
TEST_F(ASMManagerRig, DismountsOfTwoJobsAtOnceBothLeaveTheStartupList)
{
    for (const char* dg : {"KDRSTG", "OLDDG", "DATA", "STG", "RECO", "FRA"})
        asm_.dropDiskgroup(dg);
    ctl("dg add DATA --disk " + dev(4) + "=DATA_0000");
    ctl("dg add STGA --disk " + dev(5) + "=STGA_0000");
    ctl("dg add STGB --disk " + dev(6) + "=STGB_0000");
    ASSERT_EQ("DATA,STGA,STGB", model().get("asm").get("startup").str());
    // Starting at -1 keeps a call that never stored its result from looking like success. Each
    // thread writes its own variable, and both are read after the joins.
    int rcA = -1, rcB = -1;
    std::thread a([&]() { rcA = asm_.unmountDiskgroup("STGA", true, false); });
    std::thread b([&]() { rcB = asm_.unmountDiskgroup("STGB", true, false); });
    a.join();
    b.join();
    EXPECT_EQ(0, rcA);
    EXPECT_EQ(0, rcB);
    EXPECT_EQ("DISMOUNTED", groupState("STGA"));
    EXPECT_EQ("DISMOUNTED", groupState("STGB"));
    // This is the check for a lost update. If both calls read DATA,STGA,STGB before either wrote,
    // one would store DATA,STGB and the other DATA,STGA, and the later write would bring a
    // dismounted group back. Reading and writing the list must therefore happen as one step.
    EXPECT_EQ("DATA", model().get("asm").get("startup").str());
    for (const char* dg : {"STGA", "STGB", "DATA"})
        asm_.dropDiskgroup(dg);
}

// The log names the step of the start-up list's update, and a file that cannot be
// written by its name.
TEST_F(ASMManagerRig, StartupListUpdateLogsItsStepAndAFailedFile)
{
    for (const char* g : {"LOGA", "LOGB"}) {
        // These two groups get disk files of their own outside the numbered ones, 64 MB each like
        // the rest.
        const std::string disk = std::string("/kdr/dev/keldora_") + g;
        std::ofstream(disk).close();
        fs::resize_file(disk, 64u << 20);
        ctl("dg add " + std::string(g) + " --disk " + disk + "=" + g + "_0000");
    }
    {
        // Captured at debug level to get hold of the statement's log line; the second capture
        // below runs at its default level because it looks for a failure. The braces end one
        // capture before the next begins.
        test_support::LogCapture log(KELDORA_DEBUG);
        EXPECT_EQ(0, asm_.unmountDiskgroup("LOGA", false, false));
        EXPECT_TRUE(log.has("cleanupDiskgroup: updateDiskgroups alter system set asm_diskgroups=")) << log.text();
    }
    // A folder with something in it where the file goes: neither removed nor replaced.
    fs::create_directories(kScripts + "asmUpdateDiskgroups.sql/held");
    {
        test_support::LogCapture log;
        // The return value speaks for the dismount alone. A start-up list that could not be
        // updated is logged and does not turn the call into a failure.
        EXPECT_EQ(0, asm_.unmountDiskgroup("LOGB", false, false)) << "the list stays as it was";
        EXPECT_TRUE(log.has("cleanupDiskgroup: failed to generate asmUpdateDiskgroups sql file\n")) << log.text();
    }
    // The folder has to go, or later dismounts could not write their script under this name.
    fs::remove_all(kScripts + "asmUpdateDiskgroups.sql");
    for (const char* dg : {"LOGA", "LOGB"}) {
        // Both groups are dismounted at this point, so they are mounted again before the drop.
        asm_.mountDiskgroup(dg);
        asm_.dropDiskgroup(dg);
    }
}

TEST_F(ASMManagerRig, CompatibilityIsRaisedButNeverLowered)
{
    ctl("dg add COMPAT --disk " + dev(7) + "=COMPAT_0000 --compat-asm 12.1.0.0.0 --compat-rdbms 11.2.0.0.0");
    EXPECT_EQ(0, asm_.updateAsmCompatibility("COMPAT", "19.0.0.0.0", "12.2.0.0.0"));
    std::string asmCompat, dbCompat;
    EXPECT_EQ(0, asm_.getDiskgroupCompatibility("COMPAT", asmCompat));
    EXPECT_EQ(0, asm_.getDiskgroupDatabaseCompatibility("COMPAT", dbCompat));
    EXPECT_EQ("19.0.0.0.0", asmCompat);
    EXPECT_EQ("12.2.0.0.0", dbCompat);
    // Both attributes use the same script name, written and run once for each, so raising two
    // values gives two runs.
    EXPECT_EQ(2u, calls("sqlplus", "asmUpdateDiskGroup_COMPAT.sql").size());

    ctl("journal reset");
    // 12.1 lies below the stored 19.0.0.0.0 and 12.2.0.0.0 equals the stored value, so neither
    // needs a statement. Disk group compatibility cannot be lowered once raised, which makes a
    // skipped call the right success.
    EXPECT_EQ(0, asm_.updateAsmCompatibility("COMPAT", "12.1", "12.2.0.0.0"));
    EXPECT_TRUE(calls("sqlplus", "asmUpdateDiskGroup_COMPAT.sql").empty()) << "lower and equal values are skipped";
    EXPECT_EQ(5478, asm_.updateAttribute("NODG", "compatible.asm", "19.0"));
}

TEST_F(ASMManagerRig, HeadersNameTheGroupAndARenameMovesTheDisks)
{
    // The group is added dismounted, because its disk headers are about to be rewritten.
    ctl("dg add KF --state dismounted --disk " + dev(8) + "=KF_0000 --disk " + dev(9) + "=KF_0001 --disk " + dev(10) +
        "=KF_0002");
    EXPECT_EQ("KF", asm_.getDeviceDiskgroup(dev(9)));
    // No other test puts this disk into a group. Using number 17 elsewhere would give it a header
    // and break this check.
    EXPECT_EQ("", asm_.getDeviceDiskgroup(dev(17))) << "no ASM header";

    ASSERT_EQ(0, asm_.renameDiskgroup({dev(8), dev(9), dev(10)}, "KF", "KFNEW"));
    EXPECT_EQ("KFNEW", asm_.getDeviceDiskgroup(dev(8)));
    EXPECT_TRUE(asm_.isASMDiskgroup("KFNEW"));
    EXPECT_FALSE(asm_.isASMDiskgroup("KF"));
    const hostsim::Json kfed = model().get("kfed");
    size_t renamed = 0;
    for (const std::string& key : kfed.keys()) {
        const hostsim::Json& header = kfed.get(key);
        // A rewritten header has the name straight after the colon, whereas the model's original
        // dump pads it with blanks. Searching for the unpadded form with the closing " ;" finds
        // just the renamed disks.
        if (header.get("dump").str().find("grpname:KFNEW ;") == std::string::npos)
            continue;
        ++renamed;
        EXPECT_NE(std::string::npos, header.get("previous").str().find("grpname:                     KF ;"))
            << "previous dump kept";
    }
    EXPECT_EQ(3u, renamed);

    // The second merge fails: the first disk gets its header back.
    ctl("fault add --tool kfed --match 'merge " + dev(9) + " ' --exit 1 --stdout 'KFED-00303: unable to open file'");
    EXPECT_EQ(5156, asm_.renameDiskgroup({dev(8), dev(9), dev(10)}, "KFNEW", "KFX"));
    // The first disk was merged and then restored, while the third was not reached. Both must
    // carry the old name, since a half-renamed group could not be mounted under either one.
    EXPECT_EQ("KFNEW", asm_.getDeviceDiskgroup(dev(8)));
    EXPECT_EQ("KFNEW", asm_.getDeviceDiskgroup(dev(10)));
    EXPECT_FALSE(asm_.isASMDiskgroup("KFX"));
}

TEST_F(ASMManagerRig, ReleaseElevenRenameWritesProvisioningStrings)
{
    ctl("dg add OLDKF --state dismounted --disk " + dev(11) + "=OLDKF_0000 --disk " + dev(18) + "=OLDKF_0001 --disk " +
        dev(19) + "=OLDKF_0002");
    ASMManager eleven;
    eleven.setVersion("11.2.0.4.0");
    // The major version selects the behaviour tested here: with 19 the provisioning string stays
    // ORCLDISK, with 11 each disk gets a new one.
    eleven.setMajorVersion(11);
    ASSERT_EQ(0, eleven.renameDiskgroup({dev(11), dev(18), dev(19)}, "OLDKF", "NEWKF"));
    // The folder under /kdr/touch outlives a release 11 rename because the tracker file in it is
    // kept. With release 19 the whole folder is gone afterwards.
    EXPECT_EQ("kdrdk1;", rig::slurp("/kdr/touch/OLDKF/OLDKF.config")) << "the tracker stays";
    const auto merges = calls("kfed", "\"merge\"");
    ASSERT_EQ(3u, merges.size());
    // The strings are numbered by position in the list: devices 11, 18 and 19 get kdrdk1, kdrdk2
    // and kdrdk3.
    for (size_t i = 0; i < merges.size(); ++i)
        EXPECT_NE(std::string::npos, merges[i].find("provstr:kdrdk" + std::to_string(i + 1) + " ;")) << merges[i];
    for (int n : {11, 18, 19})
        EXPECT_EQ("NEWKF", asm_.getDeviceDiskgroup(dev(n)));
}

TEST_F(ASMManagerRig, DiskStringsAndFoldersInTheModel)
{
    ASSERT_EQ(0, asm_.addDiskstring("/kdr/dev/keldora_*", false));
    const std::string diskstring = model().get("asm").get("diskstring").str();
    // The earlier entry must still be first and the new one must follow a comma. What lies between
    // is left open, because other paths may have been added.
    EXPECT_EQ(0u, diskstring.find("/dev/rdsk/*,")) << diskstring;
    EXPECT_NE(std::string::npos, diskstring.find(",/kdr/dev/keldora_*")) << diskstring;
    EXPECT_TRUE(asm_.hasASMDiskstring());

    ctl("dg add FOLD --disk " + dev(12) + "=FOLD_0000");
    // The three calls trace one folder: missing gives 1, creating it gives 0, and the same
    // question then gives 0. The parent orcl is not created separately.
    EXPECT_EQ(1, asm_.isASMDirExist("FOLD", "orcl", "arch"));
    EXPECT_EQ(0, asm_.mkASMdir("FOLD", "orcl", "arch"));
    EXPECT_EQ(0, asm_.isASMDirExist("FOLD", "orcl", "arch"));
    std::ofstream("/kdr/cf-d_1.bkp") << "control";
    // The copy runs as the grid user, so the file has to be readable by others whatever umask the
    // test was started with.
    ASSERT_EQ(0, ::chmod("/kdr/cf-d_1.bkp", 0644));
    EXPECT_EQ(0, asm_.copyASMLogFiles("/kdr/cf-d_1.bkp", "+FOLD/orcl/arch"));
    EXPECT_EQ(1, asm_.getASMDirFilecount("+FOLD/orcl/arch"));
    std::string controlfile;
    EXPECT_EQ(0, asm_.findBackupCrtlFileOnASM("+FOLD/orcl/arch", controlfile));
    // The folder holds one file, and the search returns its full ASM path rather than the bare
    // name.
    EXPECT_EQ("+FOLD/orcl/arch/cf-d_1.bkp", controlfile);
    EXPECT_EQ(0, asm_.rmFilesFromASMDir("+FOLD/orcl/arch", "cf-d_1.bkp"));
    EXPECT_EQ(0, asm_.getASMDirFilecount("+FOLD/orcl/arch"));
    EXPECT_NE(0, asm_.mkASMdir("NOSUCH", "orcl", "arch"));
}

TEST_F(ASMManagerRig, LongDevicePathsComeBackWhole)
{
    // A status row of about 320 characters: past a LINESIZE of 300 it would wrap.
    const std::string dir = "/kdr/dev/" + std::string(120, 'a') + "/" + std::string(120, 'b') + "/" + std::string(30, 'c');
    const std::string path = dir + "/keldora_long";
    fs::create_directories(dir);
    std::ofstream(path) << "disk";
    // Guards the test itself. The folder is 9 + 120 + 1 + 120 + 1 + 30 = 281 characters, the file
    // name adds 13, and 32 more for the rest of the row make 326. A shorter path would fit on one
    // line and prove nothing.
    ASSERT_GT(path.size() + 32, 300u);
    ctl("dg add LONG --disk " + path + "=LONG_0000 --mb 100,200");
    ASSERT_EQ(0, asm_.rebalanceDiskgroup("LONG", "4", {dev(21)}, {"LONG_0000"}));
    auto status = boost::make_shared<ASMRebalanceStatus>();
    // The status has to be asked for first: looking at it moves the model's rebalance on, and the
    // dropped disk leaves the group when that is over.
    EXPECT_EQ(0, asm_.checkRebalanceStatus(status, "LONG"));
    // The disk list is passed as quoted SQL literals, so the caller adds the quotes. 0 means the
    // listed disk is no longer a member, and 5723 that it still is.
    EXPECT_EQ(0, asm_.checkStatusOfASMDisks("LONG", "'" + path + "'", true)) << "the dropped disk is FORMER";
    EXPECT_EQ(5723, asm_.checkStatusOfASMDisks("LONG", "'" + dev(21) + "'", true)) << "a member";
}

TEST_F(ASMManagerRig, GridUsersNlsChangesNoAnswer)
{
    // The commands run through the grid user's login, whose profile may set a language,
    // a decimal comma and a date format of its own.
    const std::string profile = "/u01/home/grid/.profile";
    // The profile belongs to the shared host and is written back after the loop, so later tests
    // log in with the original one.
    const std::string kept = rig::slurp(profile);
    ctl("dg add NLS --disk " + dev(22) + "=NLS_0000 --mb 100,200");
    const char* const profiles[] = {"", "NLS_LANG=GERMAN_GERMANY.WE8ISO8859P1; export NLS_LANG\n"
                                        "NLS_DATE_FORMAT='DD.MM.YYYY HH24:MI:SS'; export NLS_DATE_FORMAT\n"};
    std::vector<std::string> seen;
    for (const char* text : profiles) {
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the next command logs in.
        std::ofstream(profile) << text;
        uint64_t free = 0, total = 0;
        std::list<std::string> disks;
        // The call and the value it fills in go into separate statements. In one expression, free
        // could be read before the call has set it.
        std::string answer = std::to_string(asm_.getDiskgroupFreeMB("NLS", free));
        answer += " " + std::to_string(free);
        answer += " " + std::to_string(asm_.getDiskgroupTotalMB("NLS", total));
        answer += " " + std::to_string(total);
        answer += " " + std::to_string(asm_.isDiskgroupMounted("NLS", ""));
        answer += " " + std::to_string(asm_.getASMDisks("NLS", disks, ""));
        answer += " " + (disks.empty() ? std::string() : disks.front());
        answer += " " + std::to_string(asm_.checkStatusOfASMDisks("NLS", "'" + dev(22) + "'", true) == 5723);
        answer += " " + std::to_string(asm_.mountDiskgroup("NOSUCH") != 0);
        seen.push_back(answer);
    }
    std::ofstream(profile) << kept;
    // Without this check the test could pass although the profile was never read, since two runs
    // with the same settings agree anyway.
    EXPECT_FALSE(calls("sqlplus", "\"NLS_LANG\":\"GERMAN_GERMANY").empty()) << "the profile's NLS reached SQL*Plus";
    // Read in pairs: 0 and 100 for free space, 0 and 200 for the total, 1 for mounted, 0 and the
    // device for the disk list. The last two are 1 for "still a member" (5723) and 1 for the
    // failed mount of an unknown group.
    EXPECT_EQ("0 100 0 200 1 0 " + dev(22) + " 1 1", seen[0]);
    EXPECT_EQ(seen[0], seen[1]);
}

TEST_F(ASMManagerRig, RebalanceProgressDiskStatusAndSizes)
{
    // The pair after --mb is free and total space. The numbers after --rebalance are the minutes
    // left that successive looks report.
    ctl("dg add RB --disk " + dev(13) + "=RB_0000 --mb 100,200 --rebalance 5,2");
    uint64_t free = 0, total = 0;
    EXPECT_EQ(0, asm_.getDiskgroupFreeMB("RB", free));
    EXPECT_EQ(0, asm_.getDiskgroupTotalMB("RB", total));
    EXPECT_EQ(100u, free);
    EXPECT_EQ(200u, total);

    // Adds d14, drops RB_0000: the dropped disk leaves once the rebalance is over.
    ASSERT_EQ(0, asm_.rebalanceDiskgroup("RB", "4", {dev(14)}, {"RB_0000"}));
    const std::string rebalance = rig::slurp(kScripts + "asmRebalance_RB.sql");
    // Adding and dropping stand in one statement, so the data is moved by a single rebalance. With
    // nowait the statement returns while the work goes on, which is why the progress is polled
    // afterwards.
    EXPECT_NE(std::string::npos,
              rebalance.find("alter diskgroup RB add disk  '" + dev(14) + "'\n drop disk  RB_0000\n rebalance power 4 nowait;"))
        << rebalance;
    const std::string disks = "'" + dev(13) + "','" + dev(14) + "'";
    // One of the two being a member is enough for 5723. Here both are, because the dropped disk
    // still holds data that has to be moved.
    EXPECT_EQ(5723, asm_.checkStatusOfASMDisks("RB", disks, true)) << "still members";
    auto status = boost::make_shared<ASMRebalanceStatus>();
    std::vector<int> minutes;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(0, asm_.checkRebalanceStatus(status, "RB"));
        minutes.push_back(status->getEstminutes());
    }
    // The two configured looks give 5 and 2; the third finds no rebalance running and gives 0.
    EXPECT_EQ((std::vector<int>{5, 2, 0}), minutes);

    // The rebalance pass ends with 0 minutes while the compact pass still waits, then runs
    // with its estimate at 0: neither look is the end.
    ctl("dg add PASS --disk " + dev(23) + "=PASS_0000 --rebalance RUN:3+WAIT:0,DONE:0+WAIT:0,DONE:0+RUN:0,DONE:0+DONE:0");
    minutes.clear();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(0, asm_.checkRebalanceStatus(status, "PASS"));
        minutes.push_back(status->getEstminutes());
    }
    // The looks in turn: a pass with 3 minutes gives 3. Done plus waiting adds up to 0 minutes but
    // is reported as 1, as is done plus running at 0. Only when both passes are done does the
    // result become 0, and it stays there. A caller can therefore take 0 as the end.
    EXPECT_EQ((std::vector<int>{3, 1, 1, 0, 0}), minutes);
    EXPECT_EQ(0, asm_.checkStatusOfASMDisks("RB", "'" + dev(13) + "'", true)) << "the dropped disk is FORMER now";
    std::list<std::string> names;
    EXPECT_EQ(0, asm_.getASMDiskNames("RB", names));
    // The added disk was numbered while RB_0000 was still in the group, so it is RB_0001, and it
    // keeps that name after the other has left.
    EXPECT_EQ((std::list<std::string>{"RB_0001"}), names);

    // A disk name goes into the SQL text unquoted, so anything beyond a plain name is refused with
    // 5800. A well-formed name that the group does not have gives 5801 instead.
    EXPECT_EQ(5800, asm_.rebalanceDiskgroup("RB", "4", {dev(13)}, {"RB_0001; drop"})) << "names only";
    EXPECT_EQ(5801, asm_.rebalanceDiskgroup("RB", "4", {dev(13)}, {"NOSUCHDISK"}));
    EXPECT_EQ(0, asm_.addDiskToDiskgroup("RB", dev(13)));
    EXPECT_EQ(5149, asm_.addDiskToDiskgroup("RB", dev(13))) << "already a member";
    // The device was added again after leaving, and takes the free name RB_0000. Dropping that
    // name releases the device, which is why it shows up among the candidates below.
    EXPECT_EQ(0, asm_.dropDiskFromDiskgroup("RB", "RB_0000"));
    EXPECT_EQ(0, asm_.rebalanceDiskgroup("RB", "2"));
    std::list<std::string> candidates;
    EXPECT_EQ(0, asm_.getCandidateDisks(candidates));
    EXPECT_NE(candidates.end(), std::find(candidates.begin(), candidates.end(), dev(13)));
}

// A query that fails with an ORA- error is a failure, never a value of 0 or nothing.
TEST_F(ASMManagerRig, EveryQueryErrorIsAnError)
{
    ctl("dg add QE --disk " + dev(24) + "=QE_0000 --mb 100,200 --rebalance 30");
    // Each entry pairs a script with a call that returns 0 for a good answer and anything else for
    // an error. diskgroupExists has three answers, so its -1 for "could not be asked" is
    // translated to 1 and the others to 0.
    const struct {
        const char* script;
        std::function<int(ASMManager&)> call;
    } cases[] = {
        {"asmDiskgroupFreeSize", [](ASMManager& a) { uint64_t mb = 1; return a.getDiskgroupFreeMB("QE", mb); }},
        {"asmDiskgroupTotalSize", [](ASMManager& a) { uint64_t mb = 1; return a.getDiskgroupTotalMB("QE", mb); }},
        {"asmrestoreRebalanceStatus",
         [](ASMManager& a) { return a.checkRebalanceStatus(boost::make_shared<ASMRebalanceStatus>(), "QE"); }},
        {"asmDiskgroupDisknames",
         [](ASMManager& a) { std::list<std::string> n; return a.getASMDiskNames("QE", n); }},
        {"asmCandidateDisks", [](ASMManager& a) { std::list<std::string> d; return a.getCandidateDisks(d); }},
        {"asmDiskgroupExists", [](ASMManager& a) { return a.diskgroupExists("QE") == -1 ? 1 : 0; }},
        {"asmDiskgroups", [](ASMManager& a) { return a.cleanupDiskgroup("QE"); }},
    };
    for (const auto& c : cases) {
        ctl("fault clear");
        // The call must succeed before the fault is added. Otherwise a call that fails for another
        // reason would pass as having noticed the error.
        EXPECT_EQ(0, c.call(asm_)) << c.script << " answers before the fault";
        // The pattern ends with the escaped .sql, so a script whose name merely starts the same
        // way is not affected.
        ctl(std::string("fault add --tool sqlplus --match '") + c.script +
            "\\.sql' --ora 'ORA-15001: diskgroup \"QE\" does not exist or is not mounted'");
        EXPECT_NE(0, c.call(asm_)) << c.script;
    }
    ctl("fault clear");
}

TEST_F(ASMManagerRig, SrvctlStartsAndStopsDiskGroups)
{
    ctl("dg add SRV --disk " + dev(15) + "=SRV_0000");
    EXPECT_TRUE(asm_.isASMRunning());
    EXPECT_TRUE(asm_.isDiskgroupRunning("SRV", ""));
    EXPECT_EQ(0, asm_.stopDiskgroup("SRV", "simhost", true));
    EXPECT_EQ("DISMOUNTED", groupState("SRV"));
    EXPECT_FALSE(asm_.isDiskgroupRunning("SRV", ""));
    // The group is already down, so this returns 0 without a srvctl stop. The single stop counted
    // below depends on that.
    EXPECT_EQ(0, asm_.stopDiskgroup("SRV", "", false)) << "down already";
    EXPECT_EQ(0, asm_.startDiskgroup("SRV", ""));
    EXPECT_EQ("MOUNTED", groupState("SRV"));
    const auto stops = calls("srvctl", "\"stop\"");
    ASSERT_EQ(1u, stops.size());
    // The node and the force flag of the first call appear as -n simhost and -f.
    EXPECT_TRUE(argvIs(stops[0], {"srvctl", "stop", "diskgroup", "-g", "SRV", "-n", "simhost", "-f"})) << stops[0];
    EXPECT_FALSE(asm_.isDiskgroupRunning("NOSUCH", ""));
}

// A status that fails (the cluster daemon out of reach while ASM keeps the group mounted)
// says nothing: the stop still runs where ASM here has the group, and is no stop when it
// failed. A group ASM here has dismounted needs none.
TEST_F(ASMManagerRig, AStopTheClusterCannotConfirmIsNoStop)
{
    const std::string untold = "PRCR-1070 : Failed to check if resource ora.UNTOLD.dg is registered\n"
                               "CRS-0184 : Cannot communicate with the CRS daemon.";
    // The cases differ in what the local ASM says and in whether the stop works. A mounted group
    // is stopped although its status is unknown, and a failing stop is reported; a dismounted
    // group counts as stopped with no srvctl stop at all.
    const struct {
        const char* state;  // as ASM here has the group
        bool stopFails;
        bool resultZero;
        const char* after;
        size_t stops;
    } cases[] = {
        {"mounted", false, true, "DISMOUNTED", 1},
        {"mounted", true, false, "MOUNTED", 1},
        {"dismounted", false, true, "DISMOUNTED", 0},
    };
    for (const auto& c : cases) {
        ctl("fault clear");
        // Adding the group again puts it into the state the case needs, whatever the round before
        // left behind. The journal reset comes after it, so the stop count covers this round
        // alone.
        ctl(std::string("dg add UNTOLD --disk ") + dev(26) + "=UNTOLD_0000 --state " + c.state);
        ctl("journal reset");
        fault("srvctl", "status diskgroup -g UNTOLD", untold, 1);
        if (c.stopFails)
            fault("srvctl", "stop diskgroup -g UNTOLD", untold, 1);
        const int rc = asm_.stopDiskgroup("UNTOLD", "", true);
        // Only zero or not zero is compared; which failure code comes back is left open.
        EXPECT_EQ(c.resultZero, rc == 0) << c.state << c.stopFails << " gave " << rc;
        EXPECT_EQ(c.after, groupState("UNTOLD")) << c.state << c.stopFails;
        EXPECT_EQ(c.stops, calls("srvctl", "\"stop\"").size()) << c.state << c.stopFails;
    }
    ctl("fault clear");
    asm_.dropDiskgroup("UNTOLD");
}

// The same for a database: a status that fails tells nothing, so the stop runs, and one
// that fails while the status still cannot be read is no stop.
TEST_F(ASMManagerRig, ADatabaseStopTheClusterCannotConfirmIsNoStop)
{
    const std::string home = "/u01/app/oracle/product/19.0.0/untdb";
    ctl("home add " + home + " --owner oracle --version 19.3.0.0.0");
    ctl("db add UNTDB --home " + home);
    const std::string untold = "PRCD-1027 : Failed to retrieve database UNTDB\n"
                               "CRS-0184 : Cannot communicate with the CRS daemon.";
    for (const bool stopFails : {false, true}) {
        ctl("fault clear");
        // The first round stops the database, so it is started again for each round.
        ctl("db start UNTDB");
        ctl("journal reset");
        fault("srvctl", "status database -d UNTDB", untold, 1);
        if (stopFails)
            fault("srvctl", "stop database -d UNTDB", untold, 1);
        const int rc = asm_.stopDatabase("UNTDB");
        EXPECT_EQ(stopFails, rc != 0) << stopFails << " gave " << rc;
        // The model is asked as well as the return code: the database still runs exactly when the
        // stop failed, so a failure is not reported as a stop.
        EXPECT_EQ(stopFails, model().get("dbs").get("UNTDB").get("running").boolean()) << stopFails;
        EXPECT_EQ(1u, calls("srvctl", "\"stop\"").size()) << stopFails;
    }
    ctl("fault clear");
    // In the last round the stop fails, so the database is still running here.
    ctl("db stop UNTDB");
}

// This node without an ASM instance of its own: the suite's monitor stopped; with node, the
// cluster's ASM runs there (Flex ASM), else nowhere. The suite's ASM comes back after.
class NoLocalASM {
public:
    // Takes the local instance away for the object's lifetime. Declare it before the ASMManager
    // under test, so that the manager meets the host in its changed state.
    explicit NoLocalASM(const std::string& node)
    {
        const pid_t pid = static_cast<pid_t>(model().get("asm").get("pid").num(0));
        // A missing pid reads as 0, and kill with 0 would signal the test's own process group, so
        // the value must be positive.
        if (pid > 0 && ::kill(pid, SIGKILL) == 0)
            for (int i = 0; i < 500; ++i) {
                // Waits for the process to be gone, at most 500 times 10 ms, or 5 seconds. Going
                // on earlier could let the manager still see the local monitor.
                std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
                std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
                // The command name in /proc stat stands in parentheses and may itself contain one,
                // so the last closing parenthesis is searched. The state letter follows two
                // characters later, and Z means the process has ended and just waits to be reaped.
                const size_t paren = text.rfind(')');
                if (!stat || paren == std::string::npos || text.compare(paren + 2, 1, "Z") == 0)
                    break;
                ::usleep(10000);
            }
        if (!node.empty())
            ctl("asm add --home " + kGrid + " --diskstring '/dev/rdsk/*' --profile '/dev/rdsk/*' --node " + node);
    }
    // Runs on every way out of the scope, including an assertion that returns early, so later
    // tests find the instance of SetUpTestSuite again.
    ~NoLocalASM() { ctl("asm add --home " + kGrid + " --diskstring '/dev/rdsk/*' --profile '/dev/rdsk/*'"); }
};

TEST_F(ASMManagerRig, WithoutALocalInstanceDiskGroupsMountWhereTheClustersASMRuns)
{
    ctl("dg add FLX --state dismounted --disk " + dev(25) + "=FLX_0000");
    {
        NoLocalASM flex("node2");
        ASMManager fresh;  // no grid user known from a monitor
        EXPECT_EQ(ASMManager::Reach::FlexRemote, fresh.asmReach());
        EXPECT_TRUE(fresh.isASMRunning());
        EXPECT_EQ(0, fresh.mountDiskgroup("FLX"));
        EXPECT_EQ("MOUNTED", groupState("FLX"));
        EXPECT_TRUE(fresh.isDiskgroupMounted("FLX", ""));
        // The answers match those of a local instance: 5146 for a second mount, and 5147 below for
        // a second dismount.
        EXPECT_EQ(5146, fresh.mountDiskgroup("FLX")) << "mounted already";
        EXPECT_EQ(0, fresh.unmountDiskgroup("FLX", false, false));
        EXPECT_EQ("DISMOUNTED", groupState("FLX"));
        EXPECT_FALSE(fresh.isDiskgroupMounted("FLX", ""));
        EXPECT_EQ(5147, fresh.unmountDiskgroup("FLX", false, false)) << "not mounted";
        for (const std::string& line : journal("srvctl"))
            EXPECT_NE(std::string::npos, line.find("\"uid\":54322")) << "as the grid home's owner: " << line;
    }
    {
        NoLocalASM none("");
        // The mounts of the first block used srvctl start, so the journal is emptied before
        // checking that nothing is started here.
        ctl("journal reset");
        ASMManager fresh;
        EXPECT_EQ(ASMManager::Reach::None, fresh.asmReach());
        // The same code as for a group that is mounted already, so the model's state is checked as
        // well: the group stayed down.
        EXPECT_EQ(5146, fresh.mountDiskgroup("FLX"));
        EXPECT_EQ("DISMOUNTED", groupState("FLX"));
        EXPECT_TRUE(calls("srvctl", "start").empty()) << "nothing started";
        std::string out;
        EXPECT_EQ(ASMManager::NO_GRID_USER, fresh.executeASMCmd("asmcmd lsdg", out, false, false)) << "as before";
    }
    // Both guards are gone by now and the suite's instance runs again, which the fixture's manager
    // recognises.
    EXPECT_EQ(ASMManager::Reach::Local, asm_.asmReach());
}

TEST_F(ASMManagerRig, WithoutALocalInstanceASMsViewsAreReadThroughADatabaseInstanceOfTheNode)
{
    // RIGDB of oracle runs here, a client of the cluster's ASM on node2.
    const std::string home = "/u01/app/oracle/product/19.0.0/rigdb";
    ctl("home add " + home + " --owner oracle --version 19.3.0.0.0");
    std::ofstream(("/etc/oratab"), std::ios::app) << "RIGDB:" << home << ":N\n";
    ctl("db add RIGDB --home " + home);
    ctl("db start RIGDB");
    ctl("dg add FLV --disk " + dev(20) + "=FLV_0000 --mb 300,1000");
    {
        // The journal is reset after the instance has been moved, so the five runs counted below
        // come from this block's calls.
        NoLocalASM flex("node2");
        ctl("journal reset");
        ASMManager fresh;
        // The answer has three values: 1 for a known group, 0 for an unknown one, and -1 when
        // there is no instance to ask. Code that treats it as a yes or no would take -1 for
        // existing.
        EXPECT_EQ(1, fresh.diskgroupExists("FLV"));
        EXPECT_EQ(0, fresh.diskgroupExists("NOSUCH"));
        uint64_t mb = 0;
        EXPECT_EQ(0, fresh.getDiskgroupFreeMB("FLV", mb));
        EXPECT_EQ(300u, mb);
        // A database instance takes no statement on a disk group.
        EXPECT_EQ(5148, fresh.dropDiskgroup("FLV"));
        EXPECT_EQ("MOUNTED", groupState("FLV"));
        const auto runs = calls("sqlplus", "/kdr/kdr_scripts/asm");
        // Two existence checks, one free-size query, and a drop tried plainly and then with force
        // add up to 5.
        ASSERT_EQ(5u, runs.size()) << "two names, a size, a plain and a forced drop";
        for (const std::string& line : runs) {
            // 54321 is the oracle user, not the grid user's 54322. The connection goes to RIGDB as
            // sysdba, because this node has no ASM instance to log in to.
            EXPECT_NE(std::string::npos, line.find("\"uid\":54321")) << "as the database's owner: " << line;
            EXPECT_NE(std::string::npos, line.find("\"ORACLE_SID\":\"RIGDB\"")) << line;
            EXPECT_NE(std::string::npos, line.find("sysdba")) << line;
        }
        ctl("db stop RIGDB");
        EXPECT_EQ(-1, fresh.diskgroupExists("FLV")) << "no instance here to ask through";
    }
    // The local instance is back, and the group is still mounted there because the refused drop
    // left it untouched.
    EXPECT_EQ(0, asm_.unmountDiskgroup("FLV", true, false));
    EXPECT_EQ(0, asm_.dropDiskgroup("FLV"));
}

// A process another account started under the client instance's monitor name, listed after
// the monitor: the account the ASM views are read as stays the database's owner.
TEST_F(ASMManagerRig, TheClientInstancesAccountIsItsOwnersWhateverElseIsListed)
{
    // The same database as in the test before, set up again so that this test also works when run
    // alone.
    const std::string home = "/u01/app/oracle/product/19.0.0/rigdb";
    ctl("home add " + home + " --owner oracle --version 19.3.0.0.0");
    std::ofstream(("/etc/oratab"), std::ios::app) << "RIGDB:" << home << ":N\n";
    ctl("db add RIGDB --home " + home);
    ctl("db start RIGDB");
    ctl("dg add FLW --disk " + dev(27) + "=FLW_0000 --mb 300,1000");
    // nobody's process, named like the monitor and started after it: cat on a pipe whose
    // end the test holds, stopped by its pid.
    struct Forged {
        int hold[2] = {-1, -1};
        pid_t pid = -1;
        Forged()
        {
            if (::pipe(hold) != 0)
                return;
            pid = ::fork();
            if (pid == 0) {
                ::dup2(hold[0], 0);
                // The group is given up before the user, because after setuid the process may no
                // longer change its group. execl's second argument is the name shown in the
                // process list, which is how cat appears as the monitor.
                if (::setgid(65534) == 0 && ::setuid(65534) == 0)
                    ::execl("/bin/cat", "ora_pmon_RIGDB", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            ::close(hold[0]);
        }
        ~Forged()
        {
            // The child holds its own copy of the pipe's write end, so closing the parent's would
            // not end cat; it is killed by pid. waitpid then reaps it, so no zombie with that name
            // remains for later tests.
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
            ::close(hold[1]);
        }
    } forged;
    ASSERT_GT(forged.pid, 0);
    {
        NoLocalASM flex("node2");
        ctl("journal reset");
        ASMManager fresh;
        EXPECT_EQ(1, fresh.diskgroupExists("FLW"));
        const auto runs = calls("sqlplus", "/kdr/kdr_scripts/asm");
        // An empty list would let the loop below pass without checking a single run.
        EXPECT_FALSE(runs.empty());
        for (const std::string& line : runs)
            EXPECT_NE(std::string::npos, line.find("\"uid\":54321")) << "as the database's owner: " << line;
        ctl("db stop RIGDB");
    }
    EXPECT_EQ(0, asm_.unmountDiskgroup("FLW", true, false));
    EXPECT_EQ(0, asm_.dropDiskgroup("FLW"));
}

TEST_F(ASMManagerRig, ClusterDependenciesOnAStagingGroupAreRemoved)
{
    ctl("crs add ora.orcl.db --attr 'START_DEPENDENCIES=hard(global:uniform:ora.KDRSTG.dg,ora.DATA.dg) "
        "pullup(global:ora.KDRSTG.dg)' --attr 'STOP_DEPENDENCIES=hard(intermediate:ora.asm,shutdown:ora.KDRSTG.dg)' "
        "--attr 'SPFILE=+DATA/orcl/spfileorcl.ora'");
    ctl("crs add ora.KDRSTG.dg");
    EXPECT_EQ(0, asm_.removeCRSStartDependency("KDRSTG"));
    const hostsim::Json db = model().get("crsres").get("ora.orcl.db");
    // Both entries for KDRSTG go, whether marked global:uniform: or global:. The pullup list held
    // nothing else and disappears as a whole, as an empty pair of parentheses would not be a valid
    // dependency.
    EXPECT_EQ("hard(ora.DATA.dg)", db.get("START_DEPENDENCIES").str());
    EXPECT_EQ("hard(intermediate:ora.asm)", db.get("STOP_DEPENDENCIES").str());
    const auto modifies = calls("crsctl", "\"modify\"");
    // One modify for each dependency attribute. SPFILE names the DATA group and is not touched.
    ASSERT_EQ(2u, modifies.size());
    EXPECT_TRUE(argvIs(modifies[0], {"crsctl", "modify", "resource", "ora.orcl.db", "-attr",
                                     "START_DEPENDENCIES='hard(ora.DATA.dg) '", "-f", "-unsupported"}))
        << modifies[0];
    EXPECT_TRUE(argvIs(modifies[1], {"crsctl", "modify", "resource", "ora.orcl.db", "-attr",
                                     "STOP_DEPENDENCIES='hard(intermediate:ora.asm) '", "-f", "-unsupported"}))
        << modifies[1];

    std::set<std::string> groups;
    EXPECT_EQ(0, asm_.getCRSDiskgroups("orcl", groups));
    // The database refers to DATA in its dependency and in its SPFILE; the set holds the name
    // once.
    EXPECT_EQ((std::set<std::string>{"DATA"}), groups);

    EXPECT_EQ(0, asm_.setCRSAttribute("ora.orcl.db", "SPFILE", "+KDRSTG/orcl/spfileorcl.ora"));
    EXPECT_EQ("+KDRSTG/orcl/spfileorcl.ora", model().get("crsres").get("ora.orcl.db").get("SPFILE").str());

    // The resource is taken out through srvctl remove, which the count below confirms.
    EXPECT_EQ(0, asm_.clearCRSResource("KDRSTG"));
    EXPECT_FALSE(model().get("crsres").has("ora.KDRSTG.dg"));
    EXPECT_EQ(1u, calls("srvctl", "\"remove\"").size());
}

// A staging group's entry goes whichever order its two modifiers stand in.
TEST_F(ASMManagerRig, DependenciesWithTheModifiersInEitherOrderAreRemoved)
{
    ctl("crs add ora.orcl.db --attr 'START_DEPENDENCIES=hard(ora.DATA.dg,uniform:global:ora.KDRSTG.dg) "
        "pullup(ora.DATA.dg,uniform:global:ora.KDRSTG.dg)' "
        "--attr 'STOP_DEPENDENCIES=hard(intermediate:ora.asm,uniform:global:shutdown:ora.KDRSTG.dg)'");
    ctl("crs add ora.KDRSTG.dg");
    EXPECT_EQ(0, asm_.removeCRSStartDependency("KDRSTG"));
    const hostsim::Json db = model().get("crsres").get("ora.orcl.db");
    // Each list keeps its DATA entry without a stray comma. In the stop list the entry carries a
    // third word, shutdown, behind the two modifiers and is removed all the same.
    EXPECT_EQ("hard(ora.DATA.dg) pullup(ora.DATA.dg)", db.get("START_DEPENDENCIES").str());
    EXPECT_EQ("hard(intermediate:ora.asm)", db.get("STOP_DEPENDENCIES").str());
}

// Attributes are told apart by their names: a value that names a disk group called
// GOLD_TEMPLATE is the attribute's value still, and that group's header names it.
TEST_F(ASMManagerRig, ValuesThatHoldTheWordsOfSkippedAttributesAreRead)
{
    ctl("crs add ora.tmpl.db --attr 'START_DEPENDENCIES=hard(ora.GOLD_TEMPLATE.dg,ora.KDRSTG3.dg)' "
        "--attr 'STOP_DEPENDENCIES=hard(shutdown:ora.KDRSTG3.dg,shutdown:ora.X_RTE_INTERNAL.dg)' "
        "--attr 'START_DEPENDENCIES_RTE_INTERNAL=<xml><Arg>ora.KDRSTG3.dg</Arg></xml>'");
    EXPECT_EQ(0, asm_.removeCRSStartDependency("KDRSTG3"));
    const hostsim::Json db = model().get("crsres").get("ora.tmpl.db");
    // The value contains TEMPLATE but belongs to an ordinary attribute. Skipping by the words of
    // the whole line would leave KDRSTG3 in it.
    EXPECT_EQ("hard(ora.GOLD_TEMPLATE.dg)", db.get("START_DEPENDENCIES").str())
        << "the production database would keep depending on a group that is gone";
    EXPECT_EQ("hard(shutdown:ora.X_RTE_INTERNAL.dg)", db.get("STOP_DEPENDENCIES").str());
    EXPECT_EQ("<xml><Arg>ora.KDRSTG3.dg</Arg></xml>", db.get("START_DEPENDENCIES_RTE_INTERNAL").str())
        << "the cluster's own copy is not an attribute to rewrite";

    // The same name in a disk header: the lookup has to return it, although the group's name
    // contains the word TEMPLATE.
    fault("kfed", "read /kdr/dev/d3", dump("GOLD_TEMPLATE"));
    EXPECT_EQ("GOLD_TEMPLATE", asm_.getDeviceDiskgroup("/kdr/dev/d3"));
}

TEST_F(ASMManagerRig, AResourceThatKeepsItsDependencyFailsTheRemoval)
{
    for (const char* db : {"ora.db1.db", "ora.db2.db", "ora.db3.db"})
        ctl(std::string("crs add ") + db + " --attr 'START_DEPENDENCIES=hard(ora.STG2.dg,ora.DATA.dg)'");
    ctl("fault add --tool crsctl --match 'modify resource ora.db2.db' --exit 1 --stdout CRS-2518");
    // One resource that could not be changed makes the whole call return 5161, even though the
    // loop goes on and the first and third are cleaned. After this code some resources may already
    // be changed.
    EXPECT_EQ(5161, asm_.removeCRSStartDependency("STG2"));
    const hostsim::Json res = model().get("crsres");
    EXPECT_EQ("hard(ora.DATA.dg)", res.get("ora.db1.db").get("START_DEPENDENCIES").str());
    EXPECT_EQ("hard(ora.STG2.dg,ora.DATA.dg)", res.get("ora.db2.db").get("START_DEPENDENCIES").str());
    EXPECT_EQ("hard(ora.DATA.dg)", res.get("ora.db3.db").get("START_DEPENDENCIES").str()) << "the others still go";

    std::string message;
    EXPECT_EQ(0, asm_.checkCRSStatus(message));
    ctl("crs check offline");
    EXPECT_EQ(5708, asm_.checkCRSStatus(message));
    EXPECT_NE(std::string::npos, message.find("CRS-4535: Cannot communicate with Cluster Ready Services")) << message;
    // The cluster's state outlives the test, so it is put back online for those that follow.
    ctl("crs check online");
}

TEST_F(ASMManagerRig, ACshGridUserGetsSetenvAndItsStatusesCount)
{
    if (!fs::exists("/usr/bin/tcsh"))
        GTEST_FAIL() << "needs tcsh (scripts/install-deps.sh installs it)";
    setGridShell("/usr/bin/tcsh");
    {
        // Created after the shell was changed, so that this manager works with the new login shell
        // from its first command.
        ASMManager csh;
        csh.setVersion("19.3.0.0.0");
        csh.setMajorVersion(19);
        ctl("dg add CSH --disk " + dev(16) + "=CSH_0000");
        EXPECT_TRUE(csh.isDiskgroupMounted("CSH", ""));
        const auto runs = calls("sqlplus", "asmDiskgroupState.sql CSH");
        ASSERT_EQ(1u, runs.size());
        // csh has no export, so the environment reaches SQL*Plus here only if the commands were
        // written with setenv.
        EXPECT_NE(std::string::npos, runs[0].find("\"ORACLE_SID\":\"+ASM1\"")) << runs[0];
        EXPECT_NE(std::string::npos, runs[0].find("\"ORACLE_HOME\":\"" + rig::json(kGrid) + "\"")) << runs[0];
        EXPECT_NE(std::string::npos, runs[0].find("\"PATH\":\"" + rig::json(kGrid) + "/bin:")) << runs[0];
        EXPECT_NE(std::string::npos, runs[0].find("\"LD_LIBRARY_PATH\":\"" + rig::json(kGrid) + "/lib\"")) << runs[0];
        EXPECT_EQ(1, csh.isASMDirExist("CSH", "orcl", "none"));
        EXPECT_EQ(0, csh.mkASMdir("CSH", "orcl", "arch"));
        // The folder was made just before, so asmcmd fails with exit 1. The status must get
        // through the csh command line and come back as 5152.
        EXPECT_EQ(5152, csh.mkASMdir("CSH", "orcl", "arch")) << "asmcmd's exit 1 is a failure";
    }
    // The grid user's shell belongs to the shared host, and the other tests expect a Bourne shell.
    setGridShell("/bin/sh");
}

TEST_F(ASMManagerRig, DismountWaitsForHoldersThenEndsTheTaggedOnes)
{
    // This test needs a disk with real device nodes rather than a plain file, since holders are
    // looked up by node. devfsadm creates the nodes for the new disk.
    ASSERT_EQ(0, sh("hostsim ctl lun add 6D0C4E20000000000000000000000D01 --size 64M --via fc:c9 --paths c9t1d0 "
                    "--label efi && devfsadm").exit);
    const std::string disk = "/dev/rdsk/c9t1d0s0";
    ctl("dg add HOLD --disk " + disk + "=HOLD_0000");
    const rig::Run holder = sh("oraclesim ctl proc start --user oracle --cwd / ora_dbw0_ORCL");
    ASSERT_EQ(0, holder.exit) << holder.out;
    // The control tool prints the pid of the process it started, which is kept to mark the disk
    // busy and to watch the process end.
    const long pid = std::stol(holder.out);
    // A second holder names a tag only in its arguments: the tag is the administrator's
    // word for a program, so this one must live on.
    const rig::Run bystander =
        sh(std::string(KDR_PYTHON) + " -c 'import time; time.sleep(600)' oraclesim --user oraclesim </dev/null >/dev/null 2>&1 & echo $!");
    ASSERT_EQ(0, bystander.exit) << bystander.out;
    const long other = std::stol(bystander.out);
    // The block node of the disk is the busy one: fuser of the raw node finds it too.
    ASSERT_EQ(0, sh("hostsim ctl mount busy /dev/dsk/c9t1d0s0 --pids " + std::to_string(pid) + "," +
                    std::to_string(other))
                     .exit);
    fs::create_directories("/kdr/config");
    // The singleton is shared with the manager running in this process, so a value set here takes
    // effect in the dismount below, and in later tests unless it is reset.
    ConnectorConfig& config = KeldoraSingleton<ConnectorConfig>::ref();
    config.init("/kdr/config", true);
    // A comma-separated list with blanks around the names and one tag that matches nothing: blanks
    // are trimmed, and an unknown tag does not stop the next one from being used.
    ASSERT_TRUE(config.set(ConnectorConfig::ASM_UNMOUNT_TERMINATE_PROCESSES, " nosuch , oraclesim "));

    // The last argument is true here and false in the suite's other dismounts. The group goes down
    // and 0 is returned although the bystander still holds the disk.
    EXPECT_EQ(0, asm_.unmountDiskgroup("HOLD", false, true));
    EXPECT_EQ("DISMOUNTED", groupState("HOLD"));
    auto ended = [&](long which = 0) {
        const std::string stat = rig::slurp("/proc/" + std::to_string(which ? which : pid) + "/stat");
        const size_t close = stat.rfind(')');
        // An empty text, from a process that is gone, has no parenthesis and counts as ended, and
        // so does a zombie in state Z. Called without an argument it looks at the first holder.
        return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
    };
    // The signal takes effect a little later, so the check is repeated for up to 100 times 20 ms,
    // or 2 seconds.
    for (int i = 0; i < 100 && !ended(); ++i)
        ::usleep(20000);
    EXPECT_TRUE(ended()) << "its command name holds a tag";
    EXPECT_FALSE(ended(other)) << "a tag in the arguments only ends nothing";
    ::kill(other, SIGKILL);
    struct stat st;
    ASSERT_EQ(0, ::stat(disk.c_str(), &st));
    EXPECT_EQ(::getgrnam("disk")->gr_gid, st.st_gid) << "the disk is root:disk before the kill";
    // Emptied again because the configuration object lives as long as the test process.
    ASSERT_TRUE(config.set(ConnectorConfig::ASM_UNMOUNT_TERMINATE_PROCESSES, ""));
    sh("hostsim ctl mount busy /dev/dsk/c9t1d0s0 --clear");
}
