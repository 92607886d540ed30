// The Oracle instance model on the simulated host with the stand-in Oracle: the records of
// the running instances, start and stop of stand-alone and RAC databases, the parameter
// file written from the spfile, and the broker probe in the global zone.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <list>
#include <string>
#include <vector>

#include "oraclesim/tests/RigSupport.h"
#include "providers/oracle/host/OracleDiscover.h"
#include "providers/oracle/host/OracleInstance.h"
#include "qrn/common/utils/tests/LogCapture.h"

using rig::ctl;
using rig::journal;
using rig::sh;

namespace {

const std::string kHome = "/u01/app/oracle/product/19i";
const std::string kRow = "select NAME,',',DB_UNIQUE_NAME,',',log_mode,',',dbid,',',database_role,',',open_mode from "
                         "v$database";
const std::string kCluster = "select value from v$parameter where name='cluster_database'";

bool running(const std::string& process) { return sh("pgrep -x -f " + rig::quote(process)).exit == 0; }

class InstanceRig : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!rig::rigAvailable())
            return;
        ctl("home add " + kHome + " --owner oracle --version 19.3.0.0.0");
        ctl("db add ORCL --home " + kHome + " --inst orcl --set " +
            rig::quote(kRow + "=ORCL , ORCL , ARCHIVELOG , 42 , PRIMARY , READ WRITE") + " --set spfile=" + kHome +
            "/dbs/spfileorcl.ora --set dmon=1 --set " + rig::quote("pfile=*.db_name='ORCL'"));
        ctl("db add SALES --home " + kHome + " --inst prod1 --set " +
            rig::quote(kRow + "=SALES,SALES,NOARCHIVELOG,7,PRIMARY,READ WRITE") + " --set " +
            rig::quote(kCluster + "=TRUE"));
    }

    void SetUp() override
    {
        if (!rig::rigAvailable())
            GTEST_FAIL() << "needs scripts/in-simhost.sh --oracle";
        ctl("journal reset");
        ctl("db start ORCL");
        ctl("db start SALES");
    }

    void TearDown() override
    {
        if (IsSkipped())
            return;
        ctl("db stop ORCL");
        ctl("db stop SALES");
        sh("hostsim ctl switch global-zone off");
    }

    OracleInstance orcl{"ORCL"};
};

}  // namespace

TEST_F(InstanceRig, RecordsOfTheRunningInstances)
{
    OracleInstance scratch("dummydbwithhome");
    std::vector<OracleInstInfo> list;
    EXPECT_EQ(0, scratch.gatherRunningInstanceDetails(list));
    ASSERT_EQ(2u, list.size());
    const OracleInstInfo& a = list[0].getInstanceName() == "orcl" ? list[0] : list[1];
    const OracleInstInfo& b = list[0].getInstanceName() == "orcl" ? list[1] : list[0];
    EXPECT_EQ("ORCL", a.getInstanceDBName());
    EXPECT_EQ("ORCL", a.getDBUniqueName());
    EXPECT_EQ("ARCHIVELOG", a.getLogMode());
    EXPECT_EQ("42", a.getDBId());
    EXPECT_EQ("READ WRITE", a.getOpenMode());
    EXPECT_EQ(kHome, a.getOracleHome());
    EXPECT_FALSE(a.getPid().empty());
    EXPECT_FALSE(a.getClusteredState());
    EXPECT_EQ("prod1", b.getInstanceName());
    EXPECT_EQ("SALES", b.getInstanceDBName());
    EXPECT_TRUE(b.getClusteredState());
    // The cluster question went to the instance whose names differ only.
    int asked = 0;
    for (const auto& line : journal("sqlplus")) {
        if (line.find("cluster_database") != std::string::npos) {
            ++asked;
            EXPECT_NE(std::string::npos, line.find("\"ORACLE_SID\":\"prod1\"")) << line;
        }
        EXPECT_NE(std::string::npos, line.find("\"uid\":54321")) << line;
    }
    EXPECT_EQ(1, asked);
}

TEST_F(InstanceRig, StandAloneAndRacStartAndStop)
{
    orcl.setOracleHome(kHome);
    orcl.setInstanceName("orcl");
    EXPECT_EQ(0, orcl.stopDatabase());
    EXPECT_FALSE(running("ora_pmon_orcl"));
    EXPECT_EQ(0, orcl.startDatabase());
    EXPECT_TRUE(running("ora_pmon_orcl"));

    // RAC: srvctl of the home, as its owner, with the home's environment.
    ctl("journal reset");
    EXPECT_EQ(0, orcl.stopDatabase("ORCL", true));
    EXPECT_FALSE(running("ora_pmon_orcl"));
    EXPECT_EQ(0, orcl.startDatabase("ORCL", true));
    EXPECT_TRUE(running("ora_pmon_orcl"));
    const auto calls = journal("srvctl");
    ASSERT_EQ(2u, calls.size());
    for (const auto& line : calls) {
        EXPECT_NE(std::string::npos, line.find("\"uid\":54321")) << line;
        EXPECT_NE(std::string::npos, line.find("\"ORACLE_HOME\":\"" + kHome + "\"")) << line;
    }
    EXPECT_NE(std::string::npos, calls[0].find("\"stop\",\"database\",\"-d\",\"ORCL\"")) << calls[0];
    EXPECT_NE(std::string::npos, calls[1].find("\"start\",\"database\",\"-d\",\"ORCL\"")) << calls[1];
    EXPECT_NE(0, orcl.startDatabase("NOSUCH", true));
}

TEST_F(InstanceRig, ParameterFileFromTheSpfileIntoTheTouchFolder)
{
    orcl.setOracleHome(kHome);
    orcl.setInstanceName("orcl");
    orcl.setHasSpfile(true);
    // The folder absent, or made root's first (as an out-of-band job's RMAN lock once did):
    // the Oracle user writes into it either way.
    for (const bool rootsFirst : {false, true}) {
        sh("rm -rf /kdr/touch/ORCL");
        if (rootsFirst) {
            ASSERT_EQ(0, sh("mkdir -p -m 0755 /kdr/touch/ORCL").exit);
        }
        std::string result;
        ASSERT_EQ(0, orcl.createPfile("oracle", "/nowhere", "", "T1", true, false, result)) << result;
        struct stat st;
        ASSERT_EQ(0, ::stat("/kdr/touch/ORCL", &st));
        EXPECT_EQ(54321u, st.st_uid) << rootsFirst;
        ASSERT_EQ(0, ::stat("/kdr/touch/ORCL/T1_backup.ora", &st)) << result;
        EXPECT_EQ(54321u, st.st_uid);
        EXPECT_EQ("*.db_name='ORCL'\n", rig::slurp("/kdr/touch/ORCL/T1_backup.ora"));
    }
}

TEST_F(InstanceRig, BrokerMonitorInTheGlobalZone)
{
    orcl.setInstanceName("orcl");
    ASSERT_EQ(0, sh("hostsim ctl switch global-zone on").exit);
    test_support::LogCapture log(KELDORA_DEBUG);
    EXPECT_TRUE(orcl.hasDGbrokerRunning());
    EXPECT_TRUE(log.has("ps -f  -z0 | grep -i ora_dmon | grep -v grep")) << log.text();
    // Another database's monitor whose name holds this one does not count.
    OracleInstance other("ORC");
    other.setInstanceName("orc");
    EXPECT_FALSE(other.hasDGbrokerRunning());
    ctl("db stop ORCL");
    EXPECT_FALSE(orcl.hasDGbrokerRunning());
}

// A local user's process that names the broker's monitor, in its arguments or as its own
// name, is no broker: a backup that took it for one would leave the broker started on a
// standby where it was off.
TEST_F(InstanceRig, ABrokerMonitorIsTheOwnersOwnProcess)
{
    OracleInstance sales("SALES");
    sales.setInstanceName("prod1");
    sales.setOracleHome(kHome);
    EXPECT_FALSE(sales.hasDGbrokerRunning());
    std::vector<std::string> pids;
    for (const char* argv : {"sleep ora_dmon_prod1", "ora_dmon_prod1"}) {
        const rig::Run r = sh(std::string("oraclesim ctl proc start --user nobody --cwd /tmp ") + argv);
        ASSERT_EQ(0, r.exit) << r.out;
        pids.push_back(r.out.substr(0, r.out.find_first_of(" \n")));
    }
    EXPECT_FALSE(sales.hasDGbrokerRunning());
    ctl("journal reset");
    sales.cancelDataguardRecovery();
    sales.resumeDataguardRecovery();
    EXPECT_FALSE(sales.turnedOffDGbroker());
    for (const auto& line : journal("sqlplus"))
        EXPECT_EQ(std::string::npos, line.find("dg_broker_start")) << line;
    for (const std::string& pid : pids)
        sh("oraclesim ctl proc stop " + pid);
    // The owner's own monitor still counts.
    orcl.setInstanceName("orcl");
    EXPECT_TRUE(orcl.hasDGbrokerRunning());
}

// A log of 10 GiB has more digits than SQL*Plus shows of a bare number.
TEST_F(InstanceRig, ArchivedLogSizesPastTheNumberWidth)
{
    ctl("db add ARCH --home " + kHome + " --inst arch --set " +
        rig::quote("archiveLogDetail.sql=/u01/arch/1_10.arc 2024-01-05_10:00:00 10737418240\n"
                   "/u01/arch/1_11.arc 2024-01-05_10:30:00 512"));
    ctl("db start ARCH");
    OracleInstance arch("ARCH");
    arch.setOracleHome(kHome);
    arch.setInstanceName("arch");
    test_support::LogCapture log;
    EXPECT_EQ(0, arch.queryArchivedLogs()) << log.text();
    EXPECT_TRUE(log.has("Archived log /u01/arch/1_10.arc at 2024-01-05_10:00:00, size 10737418240")) << log.text();
    EXPECT_TRUE(log.has("Archived log /u01/arch/1_11.arc at 2024-01-05_10:30:00, size 512")) << log.text();
    ctl("db stop ARCH");
}

// Rows as SQL*Plus prints them, columns padded to their width: a file name that holds
// blanks comes through whole.
TEST_F(InstanceRig, NamesWithBlanksInPaddedColumns)
{
    ctl("db add BLANK --home " + kHome + " --inst blank --set " +
        rig::quote("archiveLogDetail.sql=/u01/arch/my logs/1_10.arc        2024-01-05_10:00:00 512\n"
                   "/u01/arch/1_11.arc                 2024-01-05_10:30:00 1024") +
        " --set " +
        rig::quote("datafileDeviceASM.sql=DATA_0000   /u02/asm disks/disk 1        FALSE\n"
                   "DATA_0001   /dev/rdsk/c1t0d1s0          FALSE"));
    ctl("db start BLANK");
    OracleInstance db("BLANK");
    db.setOracleHome(kHome);
    db.setInstanceName("blank");
    db.setASMInstance(true);
    test_support::LogCapture log;
    EXPECT_EQ(0, db.queryArchivedLogs()) << log.text();
    EXPECT_TRUE(log.has("Archived log /u01/arch/my logs/1_10.arc at 2024-01-05_10:00:00, size 512")) << log.text();
    EXPECT_EQ(0, db.queryDevices(false)) << log.text();
    EXPECT_EQ((std::list<std::string>{"/u02/asm disks/disk 1", "/dev/rdsk/c1t0d1s0"}), db.getAffectedVolumes());
    ctl("db stop BLANK");
}
