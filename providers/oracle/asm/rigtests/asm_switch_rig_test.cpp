// The ASM switch, rebalance and online-move services on the simulated host with the
// stand-in Oracle: what the restore scripts (recording fixtures here) are given (argv, environment,
// node list), the failure path, the stepwise switch's files and runs, and the
// rebalance and move command lines.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "oraclesim/tests/RigSupport.h"
#include "providers/oracle/asm/ASMManager.h"
#include "providers/oracle/asm/OracleASMRebalanceService.h"
#include "providers/oracle/asm/OracleASMSwitchService.h"

namespace fs = std::filesystem;
using rig::argvIs;
using rig::ctl;
using rig::fault;
using rig::journal;
using rig::sh;

namespace {

const std::string kHome = "/u01/app/oracle/product/19i";
const std::string kGrid = "/u01/app/19.0.0/grid";
const std::string kScripts = "/kdr/kdr_scripts/asmrestore/";
const std::string kLock = "/kdr/touch/.stg_switch.conf";

std::vector<std::shared_ptr<RACInstance>> members(std::initializer_list<RACInstance> list)
{
    std::vector<std::shared_ptr<RACInstance>> out;
    for (const RACInstance& r : list)
        out.push_back(std::make_shared<RACInstance>(r));
    return out;
}

class ASMSwitchRig : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!rig::rigAvailable())
            return;
        ctl("home add " + kHome + " --owner oracle --version 19.3.0.0.0");
        ctl("home add " + kGrid + " --owner grid --version 19.3.0.0.0 --grid");
        std::ofstream("/etc/oratab", std::ios::app) << "+ASM1:" << kGrid << ":N\n";
        rig::Run r = sh("oraclesim ctl proc start --user grid --cwd / asm_pmon_+ASM1");
        ASSERT_EQ(0, r.exit) << r.out;
        fs::create_directories(kScripts);
        fs::create_directories("/kdr/touch/STG");
        std::ofstream("/kdr/touch/grid.keeper") << "grid\n";
    }

    void SetUp() override
    {
        if (!rig::rigAvailable())
            GTEST_FAIL() << "needs scripts/in-simhost.sh --oracle";
        ctl("journal reset");
        ctl("fault clear");
        fs::remove(kLock);
        for (const char* s : {"ASMOracleRestore.sh", "ASMOracleRestoreDG.sh", "SwitchToCopyRestore.sh",
                              "OnlineDatafileMove.sh"})
            rig::recorder(kScripts + s, s);
    }

    OracleASMSwitchService service(bool standalone = true, const std::string& local = "",
                                   const std::string& archive = "", const std::string& pitr = "",
                                   std::vector<std::shared_ptr<RACInstance>> nodes = {},
                                   const std::string& grid = "grid")
    {
        return OracleASMSwitchService("ORCL", "orcl", kHome, "oracle", grid, "STG", local, archive, pitr,
                                      standalone, "", nodes);
    }
};

}  // namespace

TEST_F(ASMSwitchRig, OneStepSwitchHandsArgvEnvironmentAndNodeList)
{
    auto s = service(false, "", "", "",
                     members({RACInstance("orcl3", 3, "nodeb", "10.0.0.2"), RACInstance("orcl1", 1, "nodea", "")}));
    s.setImageLogOffset(30);
    s.setIncarnation("3");
    ASSERT_EQ(0, s.executeASMSwitch(true));
    const auto runs = journal("ASMOracleRestore.sh");
    ASSERT_EQ(1u, runs.size());
    EXPECT_TRUE(argvIs(runs[0], {kScripts + "ASMOracleRestore.sh", kHome, "STG", "oracle", "grid", "no"})) << runs[0];
    for (const auto& kv : std::vector<std::pair<std::string, std::string>>{{"ORACLE_SID", "orcl"},
                                                                           {"ORACLE_HOME", kHome},
                                                                           {"KDR_MAN_SWITCH", "true"},
                                                                           {"imageLogOffset", "30"},
                                                                           {"image_incarnation", "3"}})
        EXPECT_TRUE(rig::has(runs[0], kv.first, kv.second)) << kv.first << ": " << runs[0];
    EXPECT_NE(std::string::npos, runs[0].find("\"PATH\":\"" + rig::json(kHome) + "/bin:")) << runs[0];
    EXPECT_NE(std::string::npos, runs[0].find(rig::json("ASM_NODE1:nodea\nASM_NODE2:nodeb") + "\"")) << runs[0];
    EXPECT_EQ("ASM_NODE1:nodea\nASM_NODE2:nodeb", rig::slurp(OracleASMSwitchService::nodeConfigPath()));
    EXPECT_TRUE(fs::exists(kLock)) << "the script keeps its lock on success";
}

TEST_F(ASMSwitchRig, ScriptChoiceAndArguments)
{
    struct Case {
        const char* what;
        bool dg;
        std::string local, archive, pitr;
        std::string script;
        std::vector<std::string> args;
        std::string grid = "grid";
    };
    const std::vector<Case> cases = {
        {"stand-alone", false, "", "", "", "ASMOracleRestore.sh", {kHome, "STG", "oracle", "grid", "yes"}},
        {"data guard node", true, "", "", "", "ASMOracleRestoreDG.sh", {kHome, "STG", "oracle", "grid", "yes"}},
        {"local target wins over data guard", true, "/local", "", "", "SwitchToCopyRestore.sh",
         {"ASM", kHome, "STG", "oracle", "grid", "yes", "/local"}},
        {"archive mount and point in time", false, "", "/arch mnt", "202001011200", "ASMOracleRestore.sh",
         {kHome, "STG", "oracle", "grid", "yes", "/arch mnt", "202001011200"}},
        {"point in time without archive mount", false, "", "", "202001011200", "ASMOracleRestore.sh",
         {kHome, "STG", "oracle", "grid", "yes"}},
        {"archive mount without point in time", false, "", "/arch", "", "ASMOracleRestore.sh",
         {kHome, "STG", "oracle", "grid", "yes", "/arch"}},
        {"grid user not known yet", false, "", "", "", "ASMOracleRestore.sh", {kHome, "STG", "oracle", "", "yes"}, ""},
    };
    for (const Case& c : cases) {
        ctl("journal reset");
        auto s = service(true, c.local, c.archive, c.pitr, {}, c.grid);
        s.setDGNode(c.dg);
        ASSERT_EQ(0, s.asmSwitch()) << c.what;
        const auto runs = journal(c.script);
        ASSERT_EQ(1u, runs.size()) << c.what;
        std::vector<std::string> argv = {kScripts + c.script};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        EXPECT_TRUE(argvIs(runs[0], argv)) << c.what << ": " << runs[0];
        EXPECT_FALSE(rig::has(runs[0], "imageLogOffset", "0")) << c.what;
        EXPECT_EQ("", rig::slurp(OracleASMSwitchService::nodeConfigPath())) << c.what;
    }
}

// A script that fails once it has taken the switch lock has begun to change the database.
TEST_F(ASMSwitchRig, FailedScriptUnregistersTheDatabaseAndReleasesTheLock)
{
    {
        std::ofstream f(kScripts + "ASMOracleRestore.sh", std::ios::trunc);
        f << "#!/bin/sh\necho 'DB_SWITCH=YES DB_REBALANCE=NO UNMAP=NO KDR_MANAGED_SWITCH=NO' > " << kLock
          << "\necho 'ORA-01110: switch failed'\nexit 3\n";
    }
    fs::permissions(kScripts + "ASMOracleRestore.sh", fs::perms::owner_all);
    auto s = service();
    EXPECT_EQ(-1, s.executeASMSwitch(true));
    EXPECT_EQ("ORA-01110: switch failed", s.getErrorMsg());
    EXPECT_FALSE(fs::exists(kLock));
    const auto srvctl = journal("srvctl");
    ASSERT_EQ(3u, srvctl.size());
    EXPECT_TRUE(argvIs(srvctl[0], {"srvctl", "config", "database", "-d", "ORCL"})) << srvctl[0];
    EXPECT_TRUE(argvIs(srvctl[1], {"srvctl", "stop", "database", "-d", "ORCL", "-f"})) << srvctl[1];
    EXPECT_TRUE(argvIs(srvctl[2], {"srvctl", "remove", "database", "-d", "ORCL", "-f"})) << srvctl[2];
    for (const auto& line : srvctl)
        EXPECT_NE(std::string::npos, line.find("\"uid\":54321")) << line;
}

// A script that fails its checks before it takes the lock has changed nothing: the
// database stays registered and as it was.
TEST_F(ASMSwitchRig, SwitchRefusedByItsChecksLeavesTheDatabaseRegistered)
{
    {
        std::ofstream f(kScripts + "ASMOracleRestore.sh", std::ios::trunc);
        f << "#!/bin/sh\necho 'No image copies in +STG/datafile: is the staging disk group mounted?'\nexit 1\n";
    }
    fs::permissions(kScripts + "ASMOracleRestore.sh", fs::perms::owner_all);
    auto s = service();
    EXPECT_EQ(-1, s.executeASMSwitch(true));
    EXPECT_EQ("No image copies in +STG/datafile: is the staging disk group mounted?", s.getErrorMsg());
    for (const auto& call : journal("srvctl")) {
        EXPECT_EQ(std::string::npos, call.find("\"remove\"")) << call;
        EXPECT_EQ(std::string::npos, call.find("\"stop\"")) << call;
    }
    EXPECT_FALSE(fs::exists(kLock));
}

// The node list is one fixed path that the script reads while it runs: a second switch
// started meanwhile must not hand the first one its own nodes.
TEST_F(ASMSwitchRig, SwitchesOfTwoJobsEachReadTheirOwnNodeList)
{
    const std::string started = "/kdr/touch/.first_started", second = "/kdr/touch/.second_ran";
    const std::string seenFirst = "/kdr/touch/.first_nodes", seenSecond = "/kdr/touch/.second_nodes";
    for (const std::string& f : {started, second, seenFirst, seenSecond})
        fs::remove(f);
    const auto script = [](const std::string& name, const std::string& body) {
        std::ofstream(kScripts + name, std::ios::trunc) << "#!/bin/sh\n" << body;
        fs::permissions(kScripts + name, fs::perms::owner_all);
    };
    // The first script reads the list once the second has run, or after 3 s without it.
    script("ASMOracleRestore.sh", "touch " + started + "\ni=0\nwhile [ ! -f " + second +
                                      " ] && [ $i -lt 30 ]; do sleep 0.1; i=`expr $i + 1`; done\ncat " +
                                      OracleASMSwitchService::nodeConfigPath() + " > " + seenFirst + "\n");
    script("ASMOracleRestoreDG.sh",
           "cat " + OracleASMSwitchService::nodeConfigPath() + " > " + seenSecond + "\ntouch " + second + "\n");
    auto first = service(false, "", "", "",
                         members({RACInstance("orcl1", 1, "nodea", ""), RACInstance("orcl2", 2, "nodeb", "")}));
    auto other = service(false, "", "", "", members({RACInstance("sales1", 1, "nodec", "")}));
    other.setDGNode(true);
    int firstRc = -2;
    std::thread job([&] { firstRc = first.asmSwitch(); });
    for (int i = 0; i < 1000 && !fs::exists(started); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool running = fs::exists(started);
    const int otherRc = running ? other.asmSwitch() : -2;
    job.join();
    ASSERT_TRUE(running) << "the first switch's script never started";
    EXPECT_EQ(0, firstRc);
    EXPECT_EQ(0, otherRc);
    EXPECT_EQ("ASM_NODE1:nodea\nASM_NODE2:nodeb", rig::slurp(seenFirst));
    EXPECT_EQ("ASM_NODE1:nodec", rig::slurp(seenSecond));
    for (const std::string& f : {started, second, seenFirst, seenSecond})
        fs::remove(f);
}

TEST_F(ASMSwitchRig, NodeNamesThatAreNoHostNamesRunNothing)
{
    for (const char* bad : {"node;reboot", "", "-node", "a..b", "node a"}) {
        auto s = service(false, "", "", "", members({RACInstance("orcl1", 1, bad, "")}));
        EXPECT_EQ(-1, s.asmSwitch()) << bad;
    }
    EXPECT_TRUE(journal("ASMOracleRestore.sh").empty());
}

TEST_F(ASMSwitchRig, StepwiseWithoutBackupPfileRunsNothing)
{
    fs::remove("/kdr/touch/STG/ORCL__backup.ora");
    auto s = service();
    EXPECT_EQ(5750, s.executeASMSwitch(false));
    EXPECT_EQ("backup pfile for ORCL does not exist", s.getErrorMsg());
    EXPECT_TRUE(journal("sqlplus").empty());
    EXPECT_TRUE(journal("srvctl").empty());
}

TEST_F(ASMSwitchRig, StepwiseRewritesThePfileAndRunsItsStepsAsTheOwner)
{
    std::ofstream("/kdr/touch/STG/ORCL__backup.ora") << "*.db_block_size=8192\n"
                                                        "*.control_files='+DATA/ORCL/control01.ctl',\n"
                                                        "  '+DATA/ORCL/control02.ctl'\n"
                                                        "*.db_create_file_dest='+DATA'\n"
                                                        "*.log_archive_dest_1='LOCATION=+RECO'\n"
                                                        "*.cluster_database=true\n"
                                                        "*.db_create_online_log_dest_1='+DATA'\n"
                                                        "*.open_cursors=300\n";
    fault("asmcmd", "ls [+]STG/ORCL/", "cf-D_ORCL-id_1234.ctl");
    // Links put at the working copy's names are replaced, never written through.
    std::ofstream("/kdr/rootonly") << "root's\n";
    ::chmod("/kdr/rootonly", 0600);
    for (const char* name : {"/kdr/touch/STG/ORCL__cpfile.ora", "/kdr/touch/STG/tempPfile.ora"})
        fs::create_symlink("/kdr/rootonly", name);
    auto s = service(false, "", "/arch", "202001011200");
    s.executeASMSwitch(false);
    EXPECT_EQ("root's\n", rig::slurp("/kdr/rootonly"));
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status("/kdr/rootonly").permissions());
    EXPECT_FALSE(fs::is_symlink("/kdr/touch/STG/ORCL__cpfile.ora"));

    EXPECT_EQ("*.db_block_size=8192\n"
              "  '+DATA/ORCL/control02.ctl'\n"
              "*.open_cursors=300\n"
              "*.control_files='+STG/ORCL/cf-D_ORCL-id_1234.ctl'\n"
              "*.db_create_file_dest='+STG'\n"
              "*.log_archive_dest_1='LOCATION=+STG/ORCL/archivelog/'\n"
              "*.db_name='ORCL'\n"
              "*.processes=500\n"
              "*.cluster_database=false\n",
              rig::slurp("/kdr/touch/STG/ORCL__cpfile.ora"));
    EXPECT_FALSE(fs::exists("/kdr/touch/STG/tempPfile.ora"));
    for (const char* init : {"/dbs/initORCL.ora", "/dbs/initORCL1.ora"})
        EXPECT_EQ("SPFILE=+STG/ORCL/spfileORCL.ora", rig::slurp(kHome + init)) << init;
    EXPECT_EQ("run {\n"
              "catalog start with '+STG/datafile' noprompt;\n"
              "catalog start with '+STG/archivelog' noprompt;\n"
              "catalog start with '/arch' noprompt;\n"
              "switch database to copy;\n"
              "recover database until time \"to_date('202001011200','yyyymmddhh24mi')\";\n"
              "}",
              rig::slurp("/kdr/kdr_scripts/asmrestoreRmanRecovery.rcv"));
    const std::string open = rig::slurp("/kdr/kdr_scripts/asmrestoreOpenDatabase.sql");
    EXPECT_EQ(0u, open.find("WHENEVER SQLERROR EXIT FAILURE\nalter database open resetlogs;\n")) << open;
    EXPECT_NE(std::string::npos, open.find("if n > 0 then execute immediate 'drop tablespace TEMP_RE")) << open;
    EXPECT_NE(std::string::npos, open.find("TEMPFILE size 2g autoextend on maxsize unlimited;\nexit;")) << open;

    const auto sqlplus = journal("sqlplus");
    std::vector<std::string> files;
    for (const auto& line : sqlplus) {
        if (line.find("sysdba") == std::string::npos)
            continue;  // the ASM manager's own queries
        EXPECT_NE(std::string::npos, line.find("\"uid\":54321")) << line;
        EXPECT_TRUE(rig::has(line, "ORACLE_SID", "ORCL")) << line;
        for (const char* f : {"asmrestoreCreateSPFile.sql", "asmrestoreMountDatabase.sql",
                              "asmrestoreGenerateRedoRename.sql", "asmrestoreRenameRedo.sql",
                              "asmrestoreOpenDatabase.sql"})
            if (line.find(std::string("@/kdr/kdr_scripts/") + f) != std::string::npos)
                files.push_back(f);
    }
    EXPECT_EQ((std::vector<std::string>{"asmrestoreCreateSPFile.sql", "asmrestoreMountDatabase.sql",
                                        "asmrestoreGenerateRedoRename.sql", "asmrestoreRenameRedo.sql",
                                        "asmrestoreOpenDatabase.sql"}),
              files);
    const auto first = std::find_if(sqlplus.begin(), sqlplus.end(),
                                    [](const std::string& l) { return l.find("sysdba") != std::string::npos; });
    ASSERT_NE(sqlplus.end(), first);
    EXPECT_TRUE(argvIs(*first, {"sqlplus", "-s", "/", "as", "sysdba", "@/kdr/kdr_scripts/asmrestoreCreateSPFile.sql",
                                    "/kdr/touch/STG/ORCL__cpfile.ora", "SPFILE=+STG/ORCL/spfileORCL.ora"}))
        << *first;
    const auto srvctl = journal("srvctl");
    ASSERT_EQ(3u, srvctl.size());
    EXPECT_TRUE(argvIs(srvctl[0], {"srvctl", "add", "database", "-d", "ORCL", "-o", kHome, "-a", "STG"}));
    EXPECT_TRUE(argvIs(srvctl[1], {"srvctl", "modify", "database", "-d", "ORCL", "-o", kHome, "-a", "STG"}));
    EXPECT_TRUE(argvIs(srvctl[2], {"srvctl", "modify", "database", "-d", "ORCL", "-p", "+STG/ORCL/spfileORCL.ora"}));
    const auto rman = journal("rman");
    ASSERT_EQ(1u, rman.size());
    EXPECT_TRUE(argvIs(rman[0], {"rman", "target", "/", "@/kdr/kdr_scripts/asmrestoreRmanRecovery.rcv",
                                 "log=/var/kdr/log/ORCL_rman.log", "append"}))
        << rman[0];
    EXPECT_NE(std::string::npos, rman[0].find("\"uid\":54321")) << rman[0];
    EXPECT_NE(std::string::npos,
              rman[0].find(rig::json("NLS_DATE_FORMAT=\"yyyymmddhh24mi\";export NLS_DATE_FORMAT;rman target")))
        << rman[0];
}

TEST_F(ASMSwitchRig, StepwiseStepThatFailsIsAFailure)
{
    // SQL*Plus's exit code is one byte: an error number that is a multiple of 256 exits 0
    // through SQL.SQLCODE.
    const struct {
        const char* step;
        const char* error;
    } cases[] = {
        {"alter database open resetlogs", "ORA-01113: file 1 needs media recovery"},
        {"alter database open resetlogs", "ORA-00256: cannot translate archive destination string"},
        // A failed STARTUP fires no WHENEVER SQLERROR: the script's own check sees it.
        {"startup mount", "ORA-00256: cannot translate archive destination string"},
        {"startup nomount force", "ORA-01078: failure in processing system parameters"},
        {"create spfile", "ORA-01536: space quota exceeded for tablespace 'SYSTEM'"},
    };
    for (const auto& c : cases) {
        const char* error = c.error;
        SetUp();
        std::ofstream("/kdr/touch/STG/ORCL__backup.ora") << "*.db_block_size=8192\n"
                                                            "*.control_files='+DATA/ORCL/control01.ctl'\n";
        fault("asmcmd", "ls [+]STG/ORCL/", "cf-D_ORCL-id_1234.ctl");
        ctl(std::string("fault add --tool sqlplus --match '") + c.step + "' --ora \"" + error + "\"");
        auto s = service(false);
        EXPECT_NE(0, s.executeASMSwitch(false)) << c.step << ": " << error;
        if (std::string(c.step) == "alter database open resetlogs") {
            EXPECT_NE(std::string::npos, s.getErrorMsg().find(error)) << s.getErrorMsg();
        }
    }
}

// A step that fails stops the switch there: nothing after it runs.
TEST_F(ASMSwitchRig, StepwiseStopsAtTheFirstFailedStep)
{
    const struct {
        const char* what;
        const char* tool;
        const char* rule;  // empty: no control file copy on the staging group
        const char* lastRun;  // the last script run; "" for none
    } cases[] = {
        {"no control file to name", "", "", ""},
        {"redo rename", "sqlplus", "--match 'alter database rename file' --ora 'ORA-01511: error in renaming log/data files'",
         "asmrestoreGenerateRedoRename.sql"},
        {"switch and recovery", "rman", "--exit 1 --stdout 'RMAN-03002: failure of switch to copy command'",
         "asmrestoreRenameRedo.sql"},
    };
    for (const auto& c : cases) {
        SetUp();
        std::ofstream("/kdr/touch/STG/ORCL__backup.ora") << "*.db_block_size=8192\n"
                                                            "*.control_files='+DATA/ORCL/control01.ctl'\n";
        if (*c.tool) {
            fault("asmcmd", "ls [+]STG/ORCL/", "cf-D_ORCL-id_1234.ctl");
            ctl(std::string("fault add --tool ") + c.tool + " " + c.rule);
        }
        auto s = service(false);
        EXPECT_NE(0, s.executeASMSwitch(false)) << c.what;
        EXPECT_NE("", s.getErrorMsg()) << c.what;
        std::string last;
        for (const auto& line : journal("sqlplus"))
            for (const char* f : {"asmrestoreCreateSPFile.sql", "asmrestoreMountDatabase.sql",
                                  "asmrestoreGenerateRedoRename.sql", "asmrestoreRenameRedo.sql",
                                  "asmrestoreOpenDatabase.sql"})
                if (line.find(std::string("@/kdr/kdr_scripts/") + f) != std::string::npos)
                    last = f;
        EXPECT_EQ(c.lastRun, last) << c.what;
        EXPECT_EQ(std::string(c.tool) == "rman" ? 1u : 0u, journal("rman").size()) << c.what;
    }
}

TEST_F(ASMSwitchRig, StepwiseRefusesUnsafeValuesBeforeWritingAnything)
{
    std::ofstream("/kdr/touch/STG/ORCL__backup.ora") << "*.open_cursors=300\n";
    auto s = service(true, "", "/arch'; drop", "");
    EXPECT_EQ(1, s.executeASMSwitch(false));
    EXPECT_EQ("error: unsafe value in recovery settings", s.getErrorMsg());
    EXPECT_TRUE(journal("sqlplus").empty());
}

TEST_F(ASMSwitchRig, RebalanceRefusesAnUnmountedGroupAndMissingDevices)
{
    std::string out;
    OracleASMRebalanceService unmounted("STG", "oracle", "grid", {"/dev/rdsk/c9t1d0s0"}, {"STG_0000"}, "4");
    EXPECT_EQ(5716, unmounted.startASMRebalance(out));

    fault("sqlplus", "asmDiskgroupState.sql", "KDR_SEPARATOR_TAG=MOUNTED");
    OracleASMRebalanceService none("STG", "oracle", "grid", {}, {"STG_0000"}, "4");
    EXPECT_EQ(5715, none.startASMRebalance(out));
    OracleASMRebalanceService noOld("STG", "oracle", "grid", {"/dev/rdsk/c9t1d0s0"}, {}, "4");
    EXPECT_EQ(5715, noOld.startASMRebalance(out));
    ctl("journal reset");

    OracleASMRebalanceService both("STG", "oracle", "grid", {"/dev/rdsk/c9t1d0s0"}, {"STG_0000"}, "4");
    EXPECT_EQ(0, both.startASMRebalance(out));
    bool seen = false;
    const auto runs = journal("sqlplus");
    for (const auto& line : runs)
        seen = seen || line.find(rig::json("alter diskgroup STG add disk  '/dev/rdsk/c9t1d0s0'\n drop disk  STG_0000\n "
                                           "rebalance power 4 nowait;")) != std::string::npos;
    EXPECT_TRUE(seen) << testing::PrintToString(runs);
}

TEST_F(ASMSwitchRig, MigrateRunsTheMoveScriptWithItsWords)
{
    std::string out;
    OracleMigrateService full("ORCL", "orcl", kHome, "+STG", "/u02/oradata dir", "4");
    EXPECT_EQ(0, full.startMigrate(out));
    OracleMigrateService noThreads("ORCL", "orcl", kHome, "+STG", "/u02/oradata", "");
    rig::recorder(kScripts + "OnlineDatafileMove.sh", "OnlineDatafileMove.sh", 2, "ORA-01516: move failed");
    EXPECT_EQ(-1, noThreads.startMigrate(out));
    EXPECT_EQ("ORA-01516: move failed", out);
    const auto runs = journal("OnlineDatafileMove.sh");
    ASSERT_EQ(2u, runs.size());
    EXPECT_TRUE(argvIs(runs[0], {kScripts + "OnlineDatafileMove.sh", kHome, "ORCL", "orcl", "+STG",
                                 "/u02/oradata dir", "/u02/oradata dir", "4"}))
        << runs[0];
    EXPECT_TRUE(argvIs(runs[1], {kScripts + "OnlineDatafileMove.sh", kHome, "ORCL", "orcl", "+STG", "/u02/oradata",
                                 "/u02/oradata"}))
        << runs[1];
}

// The one-step switch with the installed script against the stand-in: the database runs
// from the staging group's copies afterwards; without copies the script's text is the
// error and the lock is released.
TEST_F(ASMSwitchRig, InstalledScriptSwitchesTheDatabaseToTheCopies)
{
    const char* source = std::getenv("KDR_ORACLE_SCRIPTS");
    ASSERT_NE(nullptr, source);
    fs::copy_file(std::string(source) + "/asmrestore/ASMOracleRestore.sh", kScripts + "ASMOracleRestore.sh",
                  fs::copy_options::overwrite_existing);
    ctl("asm add --home " + kGrid + " --diskstring '/srv/asm*'");
    std::ofstream("/srv/asm1") << "disk";
    ctl("dg add STG --disk /srv/asm1=STG_0000");
    ctl("db add ORCL --home " + kHome + " --inst orcl --set datafiles=+DATA/ORCL/datafile/system.256.1");
    ctl("db start ORCL");
    const std::string copies = "/var/lib/oraclesim/asm/STG/datafile";
    fs::create_directories(copies);
    std::ofstream(copies + "/data_D-ORCL_I-1_TS-SYSTEM_FNO-1_01") << "copy\n";
    auto s = service();
    ASSERT_EQ(0, s.executeASMSwitch(true)) << s.getErrorMsg();
    const std::string model = sh("oraclesim ctl show db ORCL").out;
    EXPECT_NE(std::string::npos, model.find("\"datafiles\":[\"+STG/datafile/data_D-ORCL_I-1_TS-SYSTEM_FNO-1_01\"]"))
        << model;
    EXPECT_NE(std::string::npos, model.find("\"running\":true")) << model;
    EXPECT_TRUE(fs::exists(kLock));
    // The database runs from the staging disks now: they may go only once the rebalance
    // has moved it off them.
    bool inSwitch = false, removable = true;
    EXPECT_EQ(0, ASMManager::instance().checkDGSwitchStatus("STG", inSwitch, removable));
    EXPECT_TRUE(inSwitch);
    EXPECT_FALSE(removable) << rig::slurp(kLock);
    EXPECT_EQ(0, ASMManager::instance().unsetUnmapFlag("STG"));
    EXPECT_EQ(0, ASMManager::instance().checkDGSwitchStatus("STG", inSwitch, removable));
    EXPECT_TRUE(inSwitch && removable);

    fs::remove_all(copies);
    fs::create_directories(copies);
    // A switch refused by the script's checks leaves the database registered and running.
    fs::remove(kLock);
    ctl("journal reset");
    auto again = service();
    EXPECT_EQ(-1, again.executeASMSwitch(true));
    EXPECT_EQ("No image copies in +STG/datafile: is the staging disk group mounted?", again.getErrorMsg());
    EXPECT_FALSE(fs::exists(kLock));
    for (const auto& call : journal("srvctl")) {
        EXPECT_EQ(std::string::npos, call.find("\"remove\"")) << call;
        EXPECT_EQ(std::string::npos, call.find("\"stop\"")) << call;
    }
    EXPECT_NE(std::string::npos, sh("oraclesim ctl show db ORCL").out.find("\"running\":true"));
}
