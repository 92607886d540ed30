// Database resolution on the simulated host with the stand-in Oracle: real pmon
// processes and pwdx, the databases asked for their own names, a database served by an
// instance of another name, the oratab and a planted home that must not run.

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "oraclesim/tests/RigSupport.h"
#include "providers/oracle/host/OracleDiscover.h"
#include "providers/oracle/host/OracleUtil.h"

namespace fs = std::filesystem;
using rig::ctl;
using rig::journal;
using rig::sh;

namespace {

const std::string kHome = "/u01/app/oracle/product/19d";
const std::string kNames = "select NAME,',',DB_UNIQUE_NAME from v$database";
const std::string kName = "select NAME from v$database";

class DiscoverRig : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!rig::rigAvailable())
            return;
        ctl("home add " + kHome + " --owner oracle --version 19.3.0.0.0 --nls");
        ctl("db add ORCL --home " + kHome + " --inst orcl --set " + rig::quote(kNames + "=ORCL , ORCL") + " --set " +
            rig::quote(kName + "=ORCL"));
        ctl("db add SALES --home " + kHome + " --inst prod1 --set " + rig::quote(kNames + "=SALES , SALES") +
            " --set " + rig::quote(kName + "=SALES"));
    }

    void SetUp() override
    {
        if (!rig::rigAvailable())
            GTEST_FAIL() << "needs scripts/in-simhost.sh --oracle";
        ctl("journal reset");
        ctl("fault clear");
        ctl("db start ORCL");
        ctl("db start SALES");
    }

    void TearDown() override
    {
        if (IsSkipped())
            return;
        ctl("db stop ORCL");
        ctl("db stop SALES");
        OracleDiscover::lockDiscoveryCache();
        for (const char* db : {"orcl", "sales", "evil"})
            for (const char* inst : {"orcl", "prod1", "evil"})
                d.clearCacheDetailsWithDBInstance(db, inst);
        OracleDiscover::unlockDiscoveryCache();
    }

    std::string cachedInstance(const std::string& db) const
    {
        OracleDiscover::lockDiscoveryCache();
        const std::string inst = d.getDBInstanceFromCache(db);
        OracleDiscover::unlockDiscoveryCache();
        return inst;
    }

    OracleDiscover d;
};

// Each row's greeting added to the oracle user's login profile in turn, then the
// profile as it was.
struct ProfileRow {
    const char* row;
    const char* greeting;
};

template <size_t N, class Check>
void underEachProfile(const ProfileRow (&rows)[N], Check check)
{
    const std::string profile = std::string(::getpwnam("oracle")->pw_dir) + "/.profile";
    const std::string saved = rig::slurp(profile);
    for (const ProfileRow& row : rows) {
        std::ofstream(profile, std::ios::trunc) << saved << row.greeting;
        check(row);
    }
    std::ofstream(profile, std::ios::trunc) << saved;
}

}  // namespace

TEST_F(DiscoverRig, DatabaseNamedLikeItsInstance)
{
    std::string inst, home, pid;
    EXPECT_EQ(0, d.getAllMapDetailsFromDB("ORCL", inst, home, pid));
    EXPECT_EQ("orcl", inst);
    EXPECT_EQ(kHome, home);
    EXPECT_FALSE(pid.empty());
    std::string name, unique;
    EXPECT_EQ(0, d.getDBNameFromInstance("orcl", kHome, name, unique));
    EXPECT_EQ("ORCL", name);
    EXPECT_EQ("ORCL", unique);
    // No Oracle tool ran as root.
    for (const char* tool : {"sqlplusShell", "sqlplus", "srvctl"})
        for (const auto& line : journal(tool))
            EXPECT_EQ(std::string::npos, line.find("\"uid\":0,")) << line;

    EXPECT_EQ("19.3.0.0.0", OracleUtil::getSqlplusClientVersion("ORCL"));
    EXPECT_EQ("oracle", OracleUtil::getOracleOsuser("ORCL"));
    EXPECT_TRUE(OracleUtil::isDatabaseRunning("ORCL", "orcl"));
    const auto versions = journal("sqlplus");
    ASSERT_FALSE(versions.empty());
    EXPECT_NE(std::string::npos, versions.back().find("\"uid\":54321")) << versions.back();
}

TEST_F(DiscoverRig, DatabaseServedByAnInstanceOfAnotherName)
{
    std::string inst, home, pid;
    EXPECT_EQ(0, d.getAllMapDetailsFromDB("sales", inst, home, pid));
    EXPECT_EQ("prod1", inst);
    EXPECT_EQ(kHome, home);
    EXPECT_FALSE(pid.empty());
    // The instance asked on the way is known under its own database now.
    EXPECT_EQ("orcl", cachedInstance("orcl"));
    EXPECT_EQ("prod1", cachedInstance("SALES"));

    // Stopped: the cached answer stays.
    ctl("db stop SALES");
    std::string inst2, home2, pid2;
    EXPECT_EQ(0, d.getAllMapDetailsFromDB("SALES", inst2, home2, pid2));
    EXPECT_EQ("prod1", inst2);
    EXPECT_EQ(pid, pid2);
}

TEST_F(DiscoverRig, DatabasesOfTheHost)
{
    {
        std::ofstream("/etc/oratab") << "# homes\nORCL:" << kHome << ":N\n+ASM:/u01/grid:N\n";
    }
    std::vector<std::string> dbs;
    EXPECT_EQ(0, d.discover(dbs));
    // SALES has no oratab line and its instance is named otherwise.
    EXPECT_EQ((std::vector<std::string>{"orcl"}), dbs);
    std::string sids;
    EXPECT_EQ(0, d.discover(sids));
    EXPECT_EQ("ORCL", sids);
    fs::remove("/etc/oratab");
}

TEST_F(DiscoverRig, PlantedHomeRunsNothing)
{
    // A folder of root's with a srvctl of its own, and another account's pmon working in it.
    fs::create_directories("/u01/evil/bin");
    fs::create_directories("/u01/evil/dbs");
    {
        std::ofstream("/u01/evil/bin/srvctl") << "#!/bin/sh\ntouch /u01/evil/ran\necho 'Instance evil is running on'\n";
        std::ofstream("/u01/evil/bin/oracle") << "";
    }
    ::chmod("/u01/evil/bin/srvctl", 0755);
    rig::Run r = sh("oraclesim ctl proc start --user nobody --cwd /u01/evil/dbs ora_pmon_evil");
    ASSERT_EQ(0, r.exit) << r.out;
    const std::string evilPid = r.out.substr(0, r.out.find('\n'));

    std::string inst, home, pid;
    EXPECT_EQ(0, d.getAllMapDetailsFromDB("evil", inst, home, pid));
    EXPECT_EQ("", inst + home + pid);
    EXPECT_FALSE(OracleUtil::isDatabaseRunning("evil", "nosuch") && fs::exists("/u01/evil/ran"));
    std::string hm = "kept";
    EXPECT_EQ(1, d.getOracleHomeFromRunningInstancePid(evilPid, hm));
    EXPECT_EQ("", hm);
    EXPECT_FALSE(fs::exists("/u01/evil/ran"));
    ctl("proc stop " + evilPid);
    fs::remove_all("/u01/evil");
}

TEST_F(DiscoverRig, ClusterwareHomeFromListenersAndDaemons)
{
    const std::string grid = "/u01/app/19g";
    ctl("home add " + grid + " --owner oracle --version 19.3.0.0.0");
    EXPECT_FALSE(d.isCRSExists(grid));
    std::string crs = "kept";
    EXPECT_EQ(1, d.getCRSHome(crs));

    rig::Run r = sh("oraclesim ctl proc start --user oracle --cwd / " + grid + "/bin/tnslsnr LISTENER -inherit");
    ASSERT_EQ(0, r.exit) << r.out;
    const std::string gridListener = r.out.substr(0, r.out.find('\n'));
    EXPECT_EQ(0, d.getCRSHome(crs));
    EXPECT_EQ(grid, crs);

    // A second listener: the home that runs the clusterware daemon.
    r = sh("oraclesim ctl proc start --user oracle --cwd / " + kHome + "/bin/tnslsnr LISTENER_DB");
    ASSERT_EQ(0, r.exit) << r.out;
    const std::string dbListener = r.out.substr(0, r.out.find('\n'));
    crs.clear();
    EXPECT_EQ(0, d.getCRSHome(crs));
    EXPECT_EQ("", crs);
    r = sh("oraclesim ctl crs start --home " + grid);
    ASSERT_EQ(0, r.exit) << r.out;
    const std::string daemon = r.out.substr(0, r.out.find('\n'));
    EXPECT_EQ(0, d.getCRSHome(crs));
    EXPECT_EQ(grid, crs);
    EXPECT_TRUE(d.isCRSExists(grid));
    const auto checks = journal("crsctl");
    ASSERT_EQ(2u, checks.size());
    for (const auto& line : checks)
        EXPECT_NE(std::string::npos, line.find("\"uid\":54321")) << line;

    ASSERT_FALSE(daemon.empty());
    ::kill(static_cast<pid_t>(std::stol(daemon)), SIGKILL);
    EXPECT_FALSE(d.isCRSExists(grid));
    ctl("proc stop " + dbListener);
    ctl("proc stop " + gridListener);
}

TEST_F(DiscoverRig, ClusterwareListingIsFramedFromTheLoginProfile)
{
    const std::string grid = "/u01/app/19r";
    ctl("home add " + grid + " --owner oracle --version 19.3.0.0.0");
    rig::Run r = sh("oraclesim ctl proc start --user oracle --cwd / " + grid + "/bin/tnslsnr LISTENER -inherit");
    ASSERT_EQ(0, r.exit) << r.out;
    const std::string listener = r.out.substr(0, r.out.find('\n'));
    r = sh("oraclesim ctl crs start --home " + grid);
    ASSERT_EQ(0, r.exit) << r.out;
    const std::string daemon = r.out.substr(0, r.out.find('\n'));

    // Profiles that greet, or show the cluster's resources as they were, at every login.
    const ProfileRow rows[] = {
        {"quiet", ""},
        {"greeting", "echo 'Welcome, DBA: ORACLE_SID is unset'\necho\n"},
        {"cluster status", "echo 'ora.stale.db'\necho 'ora.LISTENER.lsnr ONLINE'\n"},
    };
    std::vector<std::string> quiet;
    underEachProfile(rows, [&](const ProfileRow& row) {
        std::vector<std::string> dbs;
        EXPECT_EQ(0, d.discover(dbs)) << row.row;
        if (quiet.empty())
            quiet = dbs;
        EXPECT_EQ(quiet, dbs) << row.row;
    });
    EXPECT_NE(quiet.end(), std::find(quiet.begin(), quiet.end(), "orcl"));

    ASSERT_FALSE(daemon.empty());
    ::kill(static_cast<pid_t>(std::stol(daemon)), SIGKILL);
    ctl("proc stop " + listener);
}

// The probes that ask the home's own tools as its owner read their answers only: what the
// owner's login profile prints is none of it.
TEST_F(DiscoverRig, HomeToolAnswersAreFramedFromTheLoginProfile)
{
    {
        std::ofstream("/etc/oratab") << "ORCL:" << kHome << ":N\nSALES:" << kHome << ":N\n";
    }
    ctl("db stop SALES");
    const ProfileRow rows[] = {
        {"quiet", ""},
        {"greeting", "echo 'Welcome, DBA: ORACLE_SID is unset'\necho\n"},
        {"cluster status", "echo 'Instance SALES1 is running on node node9'\necho 'SQL*Plus: Release 11.2.0.4.0'\n"},
    };
    std::string members;
    underEachProfile(rows, [&](const ProfileRow& row) {
        EXPECT_EQ("19.3.0.0.0", OracleUtil::getSqlplusClientVersion("ORCL")) << row.row;
        const std::string nodes = OracleUtil::getRacMemberDetails("ORCL");
        if (std::string(row.row) == "quiet")
            members = nodes;
        EXPECT_EQ(members, nodes) << row.row;
        EXPECT_FALSE(OracleUtil::isDatabaseRunning("SALES", "nosuch")) << row.row;
    });
    EXPECT_FALSE(members.empty());
    fs::remove("/etc/oratab");
}

// A cached instance restarted under another pid: confirmed again, with its running pid.
TEST_F(DiscoverRig, RestartedInstanceIsRecordedWithItsNewPid)
{
    std::string inst, home, pid;
    ASSERT_EQ(0, d.getAllMapDetailsFromDB("ORCL", inst, home, pid));
    ASSERT_FALSE(pid.empty());
    OracleDiscover::lockDiscoveryCache();
    d.updateOracleDiscoveryCacheMap("orcl", "orcl", "1", kHome);
    OracleDiscover::unlockDiscoveryCache();
    std::string inst2, home2, pid2;
    EXPECT_EQ(0, d.getAllMapDetailsFromDB("ORCL", inst2, home2, pid2));
    EXPECT_EQ("orcl", inst2);
    EXPECT_EQ(kHome, home2);
    EXPECT_EQ(pid, pid2);
    OracleDiscover::lockDiscoveryCache();
    EXPECT_EQ(pid, d.getInstancePidFromCache("orcl"));
    OracleDiscover::unlockDiscoveryCache();
}
