// The preflight checks that ask the host, on the simulated host with the stand-in Oracle:
// users and su, the ownership of homes and diagnostic folders, tnsnames.ora, running and
// dropped databases. Names that are no account, and paths that are not canonical, run
// nothing and fail.

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "oraclesim/tests/RigSupport.h"
#include "providers/oracle/restore/OraclePreflightCheckService.h"

using rig::ctl;
using rig::sh;

namespace {

const std::string kHome = "/u01/pf/home";
const std::string kBare = "/u01/pf/bare";
const std::string kDiag = "/u01/pf/diag";
const std::string kLinked = "/u01/pf/linked";
const std::string kHomeLink = "/u01/pf/homelink";

void ownBy(const std::string& path, const char* user)
{
    const struct passwd* pw = ::getpwnam(user);
    ASSERT_NE(nullptr, pw) << user;
    ASSERT_EQ(0, ::chown(path.c_str(), pw->pw_uid, pw->pw_gid)) << path;
}

struct Check {
    int rc;
    std::string text;
};

class PreflightRig : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!rig::rigAvailable())
            return;
        ctl("home add " + kHome + " --owner oracle --version 19.3.0.0.0");
        ctl("home add " + kBare + " --owner oracle --version 12.2.0.1.0");
        std::filesystem::create_directories(kHome + "/network/admin");
        std::ofstream(kHome + "/network/admin/tnsnames.ora") << "KEPT = (DESCRIPTION = )\n";
        std::filesystem::create_directories(kDiag);
        ownBy(kDiag, "oracle");
        ctl("db add KEPT --home " + kHome);
        // A home whose owner made its network folder a link to a folder only root may read.
        ctl("home add " + kLinked + " --owner oracle --version 19.3.0.0.0");
        std::filesystem::create_directories("/u01/pf/rootonly/admin");
        std::ofstream("/u01/pf/rootonly/admin/tnsnames.ora") << "ROOT = (DESCRIPTION = )\n";
        std::filesystem::permissions("/u01/pf/rootonly", std::filesystem::perms::owner_all);
        std::filesystem::create_directory_symlink("/u01/pf/rootonly", kLinked + "/network");
        const struct passwd* pw = ::getpwnam("oracle");
        if (pw)
            ::lchown((kLinked + "/network").c_str(), pw->pw_uid, pw->pw_gid);
    }

    void SetUp() override
    {
        if (!rig::rigAvailable())
            GTEST_FAIL() << "needs scripts/in-simhost.sh --oracle";
    }

    OraclePreflightCheckService service_{nullptr, nullptr};
};

}  // namespace

TEST_F(PreflightRig, UsersAndSu)
{
    const struct {
        std::string user;
        int verify, su;
    } cases[] = {
        {"oracle", 0, 0},     {"nosuch", 5703, 5704},        {"-r", 5703, 5704},
        {"root", 0, 5704},    {"a;touch /kdr/pwn", 5703, 5704}, {"$(touch /kdr/pwn)", 5703, 5704},
        {"", 5702, 5702},
    };
    for (const auto& c : cases) {
        std::string err;
        EXPECT_EQ(c.verify, service_.verifyUser(c.user, err)) << c.user;
        EXPECT_EQ(c.verify == 5703 ? "specified oracle user " + c.user + " does not exist"
                  : c.verify == 5702 ? "Missing OS User"
                                     : "",
                  err);
        err.clear();
        EXPECT_EQ(c.su, service_.suOk(c.user, err)) << c.user;
        EXPECT_EQ(c.su == 5704 ? "root user can not su to the user " + c.user : c.su ? "Missing OS User" : "", err);
    }
    EXPECT_FALSE(std::filesystem::exists("/kdr/pwn"));
}

TEST_F(PreflightRig, OracleHomeOwnership)
{
    // The discovery finds the home of a running database.
    ctl("db start KEPT");
    std::filesystem::remove(kHomeLink);
    std::filesystem::create_directory_symlink(kHome, kHomeLink);
    const std::string notOwned = "Oracle user grid does not have correct ownership and permission for ORACLE_HOME ";
    const struct {
        std::string user, sid, home;
        Check expected;
    } cases[] = {
        {"oracle", "", kHome, {0, ""}},
        {"oracle", "KEPT", "", {0, ""}},
        {"grid", "", kHome, {5706, notOwned + kHome}},
        {"grid", "KEPT", "", {5706, notOwned + kHome}},
        {"oracle", "", "/u01/pf/none",
         {5706, "ORACLE_HOME/bin/sqlplus binary /u01/pf/none/bin/sqlplus does not exist"}},
        {"oracle", "", kHome + "/../home",
         {5705, "ORACLE_HOME " + kHome + "/../home is not an absolute path without \".\" or \"..\" components"}},
        // A trailing "/" or a link names the home the mount takes.
        {"oracle", "KEPT", kHome + "/", {0, ""}},
        {"oracle", "", kHome + "/", {0, ""}},
        {"oracle", "", kHomeLink, {0, ""}},
        {"grid", "", kHomeLink, {5706, notOwned + kHomeLink}},
        {"oracle", "", "", {5705, "Failed to pass the ORACLE_HOME"}},
        {"", "NOSID", "", {5705, "Failed to get ORACLE_HOME for NOSID from oratab"}},
        {"", "KEPT", "", {5702, "Missing OS User"}},
        {"a;id", "", kHome, {5706, "Oracle user a;id does not have correct ownership and permission for ORACLE_HOME " +
                                       kHome}},
    };
    for (const auto& c : cases) {
        std::string err;
        EXPECT_EQ(c.expected.rc, service_.ownOracleHome(c.user, c.sid, c.home, err)) << c.user << " " << c.sid << " "
                                                                                     << c.home;
        EXPECT_EQ(c.expected.text, err);
    }
    ctl("db stop KEPT");
}

TEST_F(PreflightRig, TnsnamesAndDiagnosticFolder)
{
    const std::string defaultText = "tnsnames.ora file does not exist in default ORACLE_HOME/network/admin ";
    // A check that cannot run as the user says so, whatever the file.
    const std::string unchecked = "tnsnames.ora in " + kHome + "/network/admin could not be checked: ";
    const struct {
        std::string user, tnsdir, home;
        Check expected;
    } tns[] = {
        {"oracle", "", kHome, {0, ""}},
        {"oracle", kHome + "/network/admin", "", {0, ""}},
        {"oracle", "", kBare, {5718, defaultText + kBare + "/network/admin. Please provide the valid TNSADMIN path."}},
        {"oracle", "", kLinked, {5718, defaultText + kLinked + "/network/admin. Please provide the valid TNSADMIN path."}},
        {"oracle", kBare, kHome, {5718, "tnsnames.ora file does not exist in provided TNSAMDIN " + kBare}},
        {"oracle", kHome + "//network/admin/", "", {0, ""}},
        {"oracle", "", kHome + "/", {0, ""}},
        {"oracle", kHome + "/network/../network/admin", "",
         {5718, "TNSADMIN directory " + kHome +
                    "/network/../network/admin is not an absolute path without \".\" or \"..\" components"}},
        {"oracle", "", "", {5718, "TNSADMIN directory not provided and ORACLE_HOME is not provided"}},
        {"nosuchora", "", kHome, {5718, unchecked + "Oracle user nosuchora does not exist on this host"}},
        {"nosuchora", kHome + "/network/admin", "",
         {5718, unchecked + "Oracle user nosuchora does not exist on this host"}},
        {"root", "", kHome, {5718, unchecked + "the check could not run as Oracle user root"}},
    };
    for (const auto& c : tns) {
        std::string err;
        EXPECT_EQ(c.expected.rc, service_.isExistsTNSNamesOra(c.user, c.tnsdir, c.home, err))
            << c.user << " " << c.tnsdir << c.home;
        EXPECT_EQ(c.expected.text, err);
    }

    const std::string notOwned = " does not has correct ownership and permission for diagnostic destination ";
    const struct {
        std::string user, dir;
        Check expected;
    } diag[] = {
        {"oracle", kDiag, {0, ""}},
        {"grid", kDiag, {5706, "Oracle user grid" + notOwned + kDiag}},
        {"ora;id", kDiag, {5706, "Oracle user ora;id" + notOwned + kDiag}},
        {"oracle", "/u01/pf/nodiag",
         {5705, "provided diagnostic destination directory /u01/pf/nodiag does not exists"}},
        {"oracle", "pf/diag",
         {5705, "diagnostic destination pf/diag is not an absolute path without \".\" or \"..\" components"}},
        {"oracle", kDiag + "/", {0, ""}},
        {"", kDiag, {5702, "Missing OS User"}},
    };
    for (const auto& c : diag) {
        std::string err;
        EXPECT_EQ(c.expected.rc, service_.ownDiagDestDir(c.user, c.dir, err)) << c.user << " " << c.dir;
        EXPECT_EQ(c.expected.text, err);
    }
}

TEST_F(PreflightRig, RunningAndDroppedDatabases)
{
    std::string err;
    EXPECT_EQ(0, service_.isDatabaseRunning("KEPT", "oracle", kHome, false, err));
    EXPECT_EQ(0, service_.isDatabaseRunning("KEPT", "oracle", kHome, true, err));
    EXPECT_EQ("", err);
    ctl("db start KEPT");
    for (const bool rac : {false, true}) {
        err.clear();
        EXPECT_EQ(5711, service_.isDatabaseRunning("KEPT", "oracle", "", rac, err)) << rac;
        EXPECT_EQ("Database KEPT is running", err);
    }
    err.clear();
    EXPECT_EQ(5705, service_.isDatabaseRunning("KEPT", "oracle", kHome + "/.", false, err));
    EXPECT_EQ("ORACLE_HOME " + kHome + "/. is not an absolute path without \".\" or \"..\" components", err);

    err.clear();
    EXPECT_EQ(0, service_.hasDatabaseDropped("KEPT", "oracle", err));
    EXPECT_EQ("", err);
    ctl("fault add --tool srvctl --match 'config database' --times 1 --exit 1 --stdout " +
        rig::quote("PRCR-1001 : Resource ora.kept.db does not exist\n"));
    EXPECT_EQ(5717, service_.hasDatabaseDropped("KEPT", "oracle", err));
    EXPECT_EQ("Database KEPT might have been dropped, missing resources from srvctl", err);
    ctl("fault clear");
    ctl("db stop KEPT");

    err.clear();
    EXPECT_EQ(5705, service_.isDatabaseRunning("NOSID", "oracle", "", false, err));
    EXPECT_EQ("Failed to get ORACLE_HOME for NOSID from oratab", err);
    err.clear();
    EXPECT_EQ(5705, service_.hasDatabaseDropped("NOSID", "oracle", err));
    EXPECT_EQ("Failed to get ORACLE_HOME for NOSID from oratab", err);
}
