// ASM and instance probes on the simulated host with the stand-in Oracle: real process
// monitors, the global-zone listing, srvctl run as the home's owner, the Oracle base.

#include <gtest/gtest.h>

#include <pwd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "oraclesim/tests/RigSupport.h"
#include "providers/oracle/host/ASMHelper.h"
#include "providers/oracle/asm/ASMManager.h"
#include "providers/oracle/host/OracleUtil.h"

namespace fs = std::filesystem;
using rig::ctl;
using rig::has;
using rig::journal;
using rig::sh;

namespace {

const std::string kHome = "/u01/app/oracle/product/19p";
const std::string kBase = "/u01/app/oracle";
const std::string kGrid = "/u01/app/19.0.0/grid";

class ProbeRig : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!rig::rigAvailable())
            return;
        fs::create_directories(kBase);
        ctl("home add " + kHome + " --owner oracle --version 19.3.0.0.0 --base " + kBase + " --nls");
        ctl("db add PRB --home " + kHome + " --inst PRB1");
    }

    void SetUp() override
    {
        if (!rig::rigAvailable())
            GTEST_FAIL() << "needs scripts/in-simhost.sh --oracle";
        ctl("journal reset");
        ctl("fault clear");
        sh("hostsim ctl switch global-zone off");
    }

    void TearDown() override
    {
        if (!IsSkipped())
            sh("hostsim ctl switch global-zone off");
    }
};

// Starts a stand-in background process; its pid.
std::string startProc(const std::string& user, const std::string& argv0)
{
    rig::Run r = sh("oraclesim ctl proc start --user " + user + " --cwd / " + rig::quote(argv0));
    EXPECT_EQ(0, r.exit) << r.out;
    return r.out.substr(0, r.out.find('\n'));
}

}  // namespace

TEST_F(ProbeRig, AsmMonitorOwnerInEitherZone)
{
    EXPECT_FALSE(ASMHelper::isASMInstanceRunning());
    std::string user = "none";
    EXPECT_FALSE(ASMHelper::getASMUser(user));
    EXPECT_EQ("none", user);

    // The grid home is the oracle user's; a local user's process of the monitor's name comes
    // first in the listing: no ASM runs, and it names no grid user and no ASM SID.
    ctl("home add " + kGrid + " --owner oracle --version 19.3.0.0.0 --grid");
    std::ofstream("/etc/oratab", std::ios::app) << "+ASM:" << kGrid << ":N\n";
    const std::string forged = startProc("nobody", "asm_pmon_+ASM9");
    // So does one that a local user started through the owner's setuid oracle binary.
    const std::string setuid = startProc("oracle --ruser nobody", "asm_pmon_+ASM8");
    EXPECT_FALSE(ASMHelper::isASMInstanceRunning());
    EXPECT_FALSE(ASMHelper::getASMUser(user));
    EXPECT_EQ("none", user);
    EXPECT_FALSE(ASMHelper::checkASMUser("nobody"));
    EXPECT_EQ("", ASMManager().getName());
    const std::string pid = startProc("oracle", "asm_pmon_+ASM");
    EXPECT_EQ("+ASM", ASMManager().getName());
    for (const char* zone : {"off", "on"}) {
        ASSERT_EQ(0, sh(std::string("hostsim ctl switch global-zone ") + zone).exit);
        EXPECT_EQ(std::string(zone) == "on", ASMHelper::isGlobalZone()) << zone;
        EXPECT_TRUE(ASMHelper::isASMInstanceRunning()) << zone;
        user.clear();
        EXPECT_TRUE(ASMHelper::getASMUser(user)) << zone;
        EXPECT_EQ("oracle", user) << zone;
        EXPECT_TRUE(ASMHelper::checkASMUser("oracle")) << zone;
        EXPECT_FALSE(ASMHelper::checkASMUser("grid")) << zone;
    }
    // A second monitor: the first "+ASM" one still names the owner, the exact check fails.
    const std::string other = startProc("oracle", "asm_pmon_+ASM2");
    EXPECT_FALSE(ASMHelper::checkASMUser("oracle"));
    ctl("proc stop " + other);
    ctl("proc stop " + pid);
    ctl("proc stop " + forged);
    ctl("proc stop " + setuid);
    EXPECT_FALSE(ASMHelper::isASMInstanceRunning());

    std::string base;
    EXPECT_TRUE(ASMHelper::getORACLEBASE(kHome, base));
    EXPECT_EQ(kBase, base);
}

// A grid host whose oratab has no "+ASM" line: the home, its owner and its base come from
// the running monitor, never from one a local user started with a home of its own.
TEST_F(ProbeRig, GridHomeAndBaseOfTheRunningMonitor)
{
    const std::string grid = "/u01/app/19.0.0/gridm";
    const std::string base = "/u01/app/gridbase";
    fs::create_directories(base);
    ctl("home add " + grid + " --owner grid --version 19.3.0.0.0 --grid --base " + base);
    const std::string oratab = rig::slurp("/etc/oratab");
    std::ofstream("/etc/oratab") << "PRB:" << kHome << ":N\n# +ASM1:" << grid << ":N  # line added by Agent\n";
    fs::create_directories("/u01/rogue/bin");
    sh("cp -P " + grid + "/bin/oracle /u01/rogue/bin/oracle && chown -hR nobody /u01/rogue");
    const std::string forged = rig::sh("oraclesim ctl proc start --user nobody --cwd / --env ORACLE_HOME=/u01/rogue "
                                       "asm_pmon_+ASM1").out;
    EXPECT_EQ("", ASMHelper::asmHome());
    EXPECT_FALSE(ASMHelper::isASMInstanceRunning());
    const std::string pid = rig::sh("oraclesim ctl proc start --user grid --cwd " + grid + "/dbs --env ORACLE_HOME=" +
                                    grid + " asm_pmon_+ASM1").out;
    EXPECT_EQ(grid, ASMHelper::asmHome()) << "past the forged one";
    ctl("proc stop " + forged.substr(0, forged.find('\n')));
    EXPECT_TRUE(ASMHelper::isASMInstanceRunning());
    std::string user;
    EXPECT_TRUE(ASMHelper::getASMUser(user));
    EXPECT_EQ("grid", user);
    EXPECT_EQ(base, ASMManager().getOracleBase());
    ctl("proc stop " + pid.substr(0, pid.find('\n')));
    std::ofstream("/etc/oratab") << oratab;
}

TEST_F(ProbeRig, InstanceThroughPmonAndClusterware)
{
    EXPECT_FALSE(OracleUtil::instanceExists("PRB", "PRB1", "oracle", {}, false));
    ctl("db start PRB");
    EXPECT_TRUE(OracleUtil::instanceExists("PRB", "PRB1", "oracle", {}, false));
    EXPECT_FALSE(OracleUtil::instanceExists("PRB", "PRB", "oracle", {}, false));
    ASSERT_EQ(0, sh("hostsim ctl switch global-zone on").exit);
    EXPECT_TRUE(OracleUtil::instanceExists("PRB", "PRB1", "oracle", {}, false));
    EXPECT_TRUE(journal("srvctl").empty());
    // The clusterware's own answer counts for a name no monitor carries.
    EXPECT_TRUE(OracleUtil::instanceExists("PRB", "PRBX", "oracle", {{"orahome", kHome}}, true));
    EXPECT_FALSE(OracleUtil::instanceExists("PRB", "PRBX", "oracle", {{"orahome", kHome}}, false));
    ctl("db stop PRB");
    EXPECT_FALSE(OracleUtil::instanceExists("PRB", "PRBX", "oracle", {{"orahome", kHome}}, true));
    ctl("journal reset");

    // The clusterware answers for a RAC database whose instance runs on another node.
    ctl("fault add --tool srvctl --match 'status database -d PRB' --stdout 'Instance PRB2 is running on node n2'");
    EXPECT_TRUE(OracleUtil::instanceExists("PRB", "PRB2", "oracle", {{"orahome", kHome}}, true));
    const auto calls = journal("srvctl");
    ASSERT_EQ(1u, calls.size());
    EXPECT_NE(std::string::npos, calls[0].find("\"argv\":[\"srvctl\",\"status\",\"database\",\"-d\",\"PRB\"]"))
        << calls[0];
    EXPECT_NE(std::string::npos, calls[0].find("\"uid\":54321")) << calls[0];
    EXPECT_TRUE(has(calls[0], "ORACLE_HOME", kHome)) << calls[0];
    EXPECT_TRUE(has(calls[0], "ORACLE_BASE", kBase)) << calls[0];
    EXPECT_TRUE(has(calls[0], "ORA_NLS10", kHome + "/nls/data")) << calls[0];
    ctl("fault clear");
    // Without that answer, and no monitor: not running.
    EXPECT_FALSE(OracleUtil::instanceExists("PRB", "PRB2", "oracle", {{"orahome", kHome}}, true));
}

// An owner whose name is longer than any ps column: its monitors are still its own.
TEST_F(ProbeRig, OwnerWithALongNameIsKnownByNumber)
{
    const std::string owner = "oracle_software_owner_24";
    ASSERT_EQ(24u, owner.size());
    if (!::getpwnam(owner.c_str())) {
        std::ofstream("/etc/passwd", std::ios::app) << owner << ":x:54329:54321:Long:/u01/home/long:/bin/sh\n";
        if (fs::exists("/etc/shadow"))
            std::ofstream("/etc/shadow", std::ios::app) << owner << ":*:19000:0:99999:7:::\n";
    }
    const std::string home = "/u01/app/long/product/19";
    const std::string grid = "/u01/app/19.0.0/gridlong";
    ctl("home add " + home + " --owner " + owner + " --version 19.3.0.0.0");
    ctl("home add " + grid + " --owner " + owner + " --version 19.3.0.0.0 --grid");
    ctl("db add LNG --home " + home + " --inst LNG1");
    ctl("db start LNG");
    EXPECT_TRUE(OracleUtil::instanceExists("LNG", "LNG1", owner, {}, false));
    EXPECT_TRUE(OracleUtil::instanceExists("LNG", "LNG1", "oracle", {{"orahome", home}}, false));
    ctl("db stop LNG");
    EXPECT_FALSE(OracleUtil::instanceExists("LNG", "LNG1", owner, {{"orahome", home}}, false));

    const std::string oratab = rig::slurp("/etc/oratab");
    std::ofstream("/etc/oratab") << "+ASM:" << grid << ":N\n" << oratab;  // the first "+ASM" line
    const std::string pid = startProc(owner, "asm_pmon_+ASM");
    std::string user;
    EXPECT_TRUE(ASMHelper::isASMInstanceRunning());
    EXPECT_TRUE(ASMHelper::getASMUser(user));
    EXPECT_EQ(owner, user);
    EXPECT_TRUE(ASMHelper::checkASMUser(owner));
    ctl("proc stop " + pid);
    std::ofstream("/etc/oratab") << oratab;
}

// What the oracle user's login profile prints on stdout, kept while the object lives.
class ProfileGreeting {
public:
    explicit ProfileGreeting(const std::string& lines)
        : path_(std::string(::getpwnam("oracle")->pw_dir) + "/.profile"), saved_(rig::slurp(path_))
    {
        std::ofstream(path_, std::ios::app) << lines;
    }
    ~ProfileGreeting() { std::ofstream(path_, std::ios::trunc) << saved_; }

private:
    std::string path_, saved_;
};

TEST_F(ProbeRig, ClusterwareAnswerIsFramedFromTheLoginProfile)
{
    // Profiles that show the cluster's state at login, as many DBAs' do: none of it is
    // srvctl's answer about this database.
    const struct {
        const char* row;
        std::string greeting;
    } rows[] = {
        {"status summary", "echo 'Instance PRB1 is running on node n1'\n"},
        {"stale motd on stderr and stdout", "echo 'Database PRB is running on node n2' >&2\n"
                                            "echo 'Last check: listener is running on port 1521'\n"},
    };
    ctl("fault add --tool srvctl --match 'config database -d PRB' --stdout 'Database unique name: PRB'");
    for (const auto& r : rows) {
        ProfileGreeting greeting(r.greeting);
        // The configuration is kept with the backup: only srvctl's lines belong in it.
        std::string config;
        EXPECT_EQ(0, OracleUtil::getDatabaseConfig(kHome, "oracle", "PRB", config)) << r.row;
        EXPECT_EQ("Database unique name: PRB", config) << r.row;
        EXPECT_FALSE(OracleUtil::instanceExists("PRB", "PRBX", "oracle", {{"orahome", kHome}}, true)) << r.row;
        ctl("db start PRB");
        EXPECT_TRUE(OracleUtil::instanceExists("PRB", "PRBX", "oracle", {{"orahome", kHome}}, true)) << r.row;
        ctl("db stop PRB");
    }
    // srvctl's failure stays a failure behind the framing.
    ctl("fault clear");
    ctl("fault add --tool srvctl --match 'config database -d PRB' --exit 1 --stdout 'PRCD-1120 : The resource for "
        "database PRB could not be found.'");
    std::string config;
    EXPECT_NE(0, OracleUtil::getDatabaseConfig(kHome, "oracle", "PRB", config));
    EXPECT_EQ("PRCD-1120 : The resource for database PRB could not be found.", config);
    ctl("fault clear");
}

TEST_F(ProbeRig, ClusterwareConfigurationAndRemoval)
{
    ctl("fault add --tool srvctl --match 'config database -d PRB' --stdout 'Database unique name: PRB'");
    std::string config;
    EXPECT_EQ(0, OracleUtil::getDatabaseConfig(kHome, "oracle", "PRB", config));
    EXPECT_EQ("Database unique name: PRB", config);

    // The stop fails (already down): the removal's result counts.
    ctl("fault add --tool srvctl --match 'stop database -d PRB -f' --exit 1 --stderr 'PRCC-1016 : PRB was already "
        "stopped'");
    EXPECT_EQ(0, OracleUtil::removeDatabase(kHome, "oracle", "PRB"));
    ctl("fault add --tool srvctl --match 'remove database -d PRB -f' --exit 1");
    EXPECT_EQ(-1, OracleUtil::removeDatabase(kHome, "oracle", "PRB"));
    for (const auto& line : journal("srvctl"))
        EXPECT_NE(std::string::npos, line.find("\"uid\":54321")) << line;
    EXPECT_EQ(5u, journal("srvctl").size());
}
