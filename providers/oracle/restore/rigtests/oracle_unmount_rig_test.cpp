// The application-aware unmount on the simulated host with the stand-in Oracle: the
// teardown scripts as root with their environment, and the rebalance and migration
// completions driven through the real ASM manager.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "framework/src/NameValueCollection.h"
#include "framework/src/tests/StubJobSession.h"
#include "oraclesim/tests/RigSupport.h"
#include "providers/oracle/rman/OracleBackupPiece.h"
#include "providers/oracle/restore/OracleRestoreService.h"
#include "providers/oracle/restore/tests/RestoreTestSupport.h"

namespace fs = std::filesystem;
using rig::ctl;
using rig::journal;
using rig::sh;

namespace {

const std::string kHome = "/u01/app/oracle/product/19u";
const std::string kGrid = "/u01/app/19.0.0/grid";
const std::string kRecord = "/srv/unmount-runs";

// A stand-in teardown script: its uid, arguments and the variables the unmount sets.
void recorder(const std::string& path)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "#!/bin/sh\n{ echo \"$(basename \"$0\") uid=$(id -u)\"; for a in \"$@\"; do echo \"arg=$a\"; "
                           "done; for v in tnsadmindir useexistingorapw nooratabupdate standalone; do eval \"echo "
                           "$v=\\${$v-unset}\"; done; } >> "
                        << kRecord << "\n";
    ::chmod(path.c_str(), 0755);
}

class UnmountRig : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!rig::rigAvailable())
            return;
        ctl("home add " + kHome + " --owner oracle --version 19.3.0.0.0");
        ctl("home add " + kGrid + " --owner grid --version 19.3.0.0.0 --grid");
        std::ofstream("/etc/oratab", std::ios::app) << "+ASM1:" << kGrid << ":N\n";
        ctl("asm add --home " + kGrid + " --diskstring '/srv/*'");
        fs::create_directories("/kdr/touch");
        std::ofstream("/kdr/touch/grid.keeper") << "grid\n";
        fs::create_directories(kHome + "/network/admin");
        std::ofstream(kHome + "/network/admin/tnsnames.ora") << "\n";
        recorder("/kdr/kdr_scripts/asmclone/OracleASMDBRewind.sh");
        recorder("/kdr/kdr_scripts/oracleclone/cleanupOratab.sh");
        fs::create_directories("/kdr/kdr_scripts/asmrestore");
        rig::recorder("/kdr/kdr_scripts/asmrestore/OnlineDatafileMove.sh", "OnlineDatafileMove.sh");
        fs::create_directories("/srv/keldora");
        fs::create_directories("/srv/new");
        for (const char* f : {"/srv/keldora/stg1", "/srv/keldora/stg2", "/srv/new/n1", "/srv/src1", "/srv/dst1", "/srv/dst2"})
            std::ofstream(f) << "disk";
    }

    void SetUp() override
    {
        if (!rig::rigAvailable())
            GTEST_FAIL() << "needs scripts/in-simhost.sh --oracle";
        ::setenv("KDR_TEST_TIMESCALE", "0", 1);
        ctl("journal reset");
        ctl("fault clear");
        fs::remove(kRecord);
        service_.setSupportRestore(true);
        service_.setRestoreOptype(RestoreService::UNMOUNT);
        service_.restoreEntities().push_back(restore_test::entityOf("PROD"));
    }
    void TearDown() override { ::unsetenv("KDR_TEST_TIMESCALE"); }

    StubJobSession session_;
    OracleRestoreService service_{nullptr, &session_};
};

}  // namespace

TEST_F(UnmountRig, CloneTeardownRunsBothScriptsAsRoot)
{
    NameValueCollection options;
    options.add("nooratabupdate", "false");
    NameValueCollection db;
    db.add("databasesid", "CLN");
    db.add("username", "oracle");
    db.add("orahome", kHome);
    db.add("standalone", "true");
    options.addSubCollection("PROD", db);
    service_.setProvisionOptions(options);
    service_.setRestoreInitXml("<restore-init opname=\"unmount\"/>");
    fs::create_directories("/kdr/touch/CLN");
    std::ofstream("/kdr/touch/CLN/keeper") << "k";

    EXPECT_EQ(0, service_.unmountMappedApplications_Impl(nullptr));

    EXPECT_EQ("OracleASMDBRewind.sh uid=0\narg=CLN\narg=" + kHome + "\narg=oracle\ntnsadmindir=" + kHome +
                  "/network/admin\nuseexistingorapw=false\nnooratabupdate=false\nstandalone=true\n"
                  "cleanupOratab.sh uid=0\narg=CLN\ntnsadmindir=unset\nuseexistingorapw=unset\nnooratabupdate=unset\n"
                  "standalone=unset\n",
              rig::slurp(kRecord));
    EXPECT_FALSE(fs::exists("/kdr/touch/CLN"));
}

TEST_F(UnmountRig, RebalanceMovesTheGroupOffTheApplianceDisks)
{
    ctl("dg add STG --disk /srv/keldora/stg1=STG_0000 --disk /srv/keldora/stg2=STG_0001 --rebalance 3,1,0");
    std::ofstream("/kdr/touch/.stg_switch.conf") << "DB_SWITCH=YES DB_REBALANCE=NO UNMAP=NO KDR_MANAGED_SWITCH=NO\n";
    service_.setRebalance(true);
    service_.setRestoreInitXml("<restore-init policyoptions=\"quorvanetype#db\" devices=\"/srv/new/n1\" "
                               "powerfactor=\"4\"><applications><app><vol mountedvgname=\"STG\"/></app></applications>"
                               "</restore-init>");

    EXPECT_EQ(0, service_.unmountMappedApplications_Impl(nullptr));

    EXPECT_TRUE(service_.getRebalanceCompleted());
    const std::string lock = rig::slurp("/kdr/touch/.stg_switch.conf");
    EXPECT_NE(std::string::npos, lock.find("UNMAP=YES")) << lock;
    bool started = false;
    for (const auto& line : journal("sqlplus"))
        started = started || line.find(rig::json("add disk  '/srv/new/n1'\n drop disk  STG_0000,STG_0001\n "
                                                 "rebalance power 4 nowait;")) != std::string::npos;
    EXPECT_TRUE(started);
    EXPECT_FALSE(fs::exists(kRecord)) << "a completion tears no clone down";
}

TEST_F(UnmountRig, ARebalanceThatAnEarlierUnmountStartedIsCompletedByTheNext)
{
    for (const char* f : {"/srv/keldora/rs1", "/srv/keldora/rs2", "/srv/new/rn1"})
        std::ofstream(f) << "disk";
    ctl("dg add RSG --disk /srv/keldora/rs1=RSG_0000 --disk /srv/keldora/rs2=RSG_0001 --rebalance 3,2,1,0");
    std::ofstream("/kdr/touch/.rsg_switch.conf") << "DB_SWITCH=YES DB_REBALANCE=NO UNMAP=NO KDR_MANAGED_SWITCH=YES\n";
    const std::string request = "<restore-init policyoptions=\"quorvanetype#db\" devices=\"/srv/new/rn1\">"
                                "<applications><app><vol mountedvgname=\"RSG\"/></app></applications></restore-init>";
    const auto added = [] {
        int n = 0;
        for (const auto& line : journal("sqlplus"))
            n += line.find(rig::json("add disk  '/srv/new/rn1'")) != std::string::npos;
        return n;
    };
    // The first job is cancelled while ASM moves the data: the new disk is in, the old
    // ones are dropping.
    service_.setRebalance(true);
    service_.setRestoreInitXml(request);
    session_.cancelFlag = true;
    EXPECT_EQ(5140, service_.unmountMappedApplications_Impl(nullptr));
    EXPECT_FALSE(service_.getRebalanceCompleted());
    EXPECT_EQ(1, added());

    StubJobSession session;
    OracleRestoreService again(nullptr, &session);
    again.setSupportRestore(true);
    again.setRestoreOptype(RestoreService::UNMOUNT);
    again.restoreEntities() = service_.restoreEntities();
    again.setRebalance(true);
    again.setRestoreInitXml(request);
    EXPECT_EQ(0, again.unmountMappedApplications_Impl(nullptr));
    EXPECT_TRUE(again.getRebalanceCompleted());
    EXPECT_EQ(1, added()) << "the running rebalance is not started twice";
    const std::string lock = rig::slurp("/kdr/touch/.rsg_switch.conf");
    EXPECT_NE(std::string::npos, lock.find("UNMAP=YES")) << lock;
}

TEST_F(UnmountRig, APowerThatWouldHaltTheRebalanceChangesNothing)
{
    for (const char* f : {"/srv/keldora/hp1", "/srv/new/hn1"})
        std::ofstream(f) << "disk";
    ctl("dg add HPG --disk /srv/keldora/hp1=HPG_0000 --rebalance 0");
    std::ofstream("/kdr/touch/.hpg_switch.conf") << "DB_SWITCH=YES DB_REBALANCE=NO UNMAP=NO KDR_MANAGED_SWITCH=YES\n";
    for (const char* power : {"0", "000"}) {
        ctl("journal reset");
        StubJobSession session;
        OracleRestoreService service(nullptr, &session);
        service.setSupportRestore(true);
        service.setRestoreOptype(RestoreService::UNMOUNT);
        service.restoreEntities() = service_.restoreEntities();
        service.setRebalance(true);
        service.setRestoreInitXml("<restore-init policyoptions=\"quorvanetype#db\" devices=\"/srv/new/hn1\" "
                                  "powerfactor=\"" + std::string(power) + "\"><applications><app>"
                                  "<vol mountedvgname=\"HPG\"/></app></applications></restore-init>");

        EXPECT_EQ(5801, service.unmountMappedApplications_Impl(nullptr)) << power;
        EXPECT_FALSE(service.getRebalanceCompleted()) << power;
        for (const auto& line : journal("sqlplus"))
            EXPECT_EQ(std::string::npos, line.find("add disk")) << power << ": " << line;
        EXPECT_NE(std::string::npos, rig::slurp("/kdr/touch/.hpg_switch.conf").find("UNMAP=NO")) << power;
    }
}

TEST_F(UnmountRig, MigrationNeedsRoomForTheUsedSpace)
{
    ctl("dg add SRC --disk /srv/src1=SRC_0000 --mb 400,1000");
    const struct {
        const char* target;
        int rc;
        bool moved;
    } cases[] = {{"locala", 5753, false}, {"localb", 0, true}};
    ctl("dg add LOCALA --disk /srv/dst1=LOCALA_0000 --mb 599,5000");
    ctl("dg add LOCALB --disk /srv/dst2=LOCALB_0000 --mb 600,5000");
    for (const auto& c : cases) {
        ctl("journal reset");
        StubJobSession session;
        OracleRestoreService service(nullptr, &session);
        service.setSupportRestore(true);
        service.setRestoreOptype(RestoreService::UNMOUNT);
        service.setMigrate(true);
        service.setRestoreInitXml("<restore-init policyoptions=\"quorvanetype#db\" localtarget=\"" + std::string(c.target) + "\">"
                                  "<restore-options><restore-option name=\"volgroupname\" value=\"src\"/>"
                                  "</restore-options></restore-init>");
        EXPECT_EQ(c.rc, service.unmountMappedApplications_Impl(nullptr)) << c.target;
        EXPECT_EQ(c.moved, service.getRebalanceCompleted()) << c.target;
        EXPECT_EQ(c.moved ? 1u : 0u, journal("OnlineDatafileMove.sh").size()) << c.target;
        if (!c.moved) {
            EXPECT_NE(std::string::npos, service.getErrorMsg().find("Not enough free space in migration target "
                                                                    "diskgroup LOCALA"))
                << service.getErrorMsg();
        }
    }
}
