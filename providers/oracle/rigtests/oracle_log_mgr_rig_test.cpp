// The archive-log job's manager on the simulated host with the stand-in Oracle: admission,
// the log staging target and its size, the log sequences at prepare and the copy step.

#include <gtest/gtest.h>

#include <filesystem>

#include "framework/src/managedservices/BackupItem.h"
#include "framework/src/tests/StubJobSession.h"
#include "framework/src/vdsmanager/VdsManager.h"
#include "framework/src/volumes/BackupVolumeSet.h"
#include "framework/unix/solaris/OsdepVdsManager.h"
#include "oraclesim/tests/RigSupport.h"
#include "providers/oracle/OracleBackupMgr.h"
#include "providers/oracle/OracleBackupService.h"
#include "providers/oracle/OracleServiceProvider.h"

namespace fs = std::filesystem;
using rig::ctl;
using rig::sh;

namespace {

const char* const kCommon = KDR_SOURCE_DIR "/oraclesim/scenarios/common.sh";
const char* const kLogOptions = "quorvane#true|quorvanetype#log|logstagingdisksize#20";

void addDb(const std::string& name, const std::string& logMode, const std::string& extra)
{
    const rig::Run r = sh(std::string("bash -c ") +
                          rig::quote(std::string(". ") + kCommon + "; mapfile -t answers < <(db_answers " + name + " " +
                                     name + " " + logMode + " PRIMARY " + rig::quote("READ WRITE") +
                                     "); oraclesim ctl db add " + name + " --home \"$HOME19\" \"${answers[@]}\" " +
                                     "--set checkASMInstance.sql=0 --set datafileDeviceFS.sql=/u01/oradata " + extra));
    ASSERT_EQ(0, r.exit) << r.out;
}

class LogBackupRig : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!rig::rigAvailable()) return;
        fs::create_directories("/var/kdr/log");
        const rig::Run r = sh(std::string("bash -c ") +
                              rig::quote(std::string(". ") + kCommon +
                                         "; home19; ufs_lun /u01/oradata 6D0C4E20000000000000000000000021 c1t0d2; listener"));
        ASSERT_EQ(0, r.exit) << r.out;
        addDb("PROD", "ARCHIVELOG", "--set " + rig::quote("getLogSequences.sql=1 4711 2 815"));
        addDb("NOARCH", "NOARCHIVELOG", "");
        for (const char* db : {"PROD", "NOARCH"}) ctl(std::string("db start ") + db);
    }

    void SetUp() override
    {
        if (!rig::rigAvailable()) GTEST_SKIP() << "needs scripts/in-simhost.sh --oracle";
        previous_ = &vdsManager();
        setVdsManager(&dm_);
    }

    void TearDown() override
    {
        if (previous_ != nullptr) setVdsManager(previous_);
    }

    int admit(OracleBackupService& service, const std::string& name, const std::string& options)
    {
        item_.setType("Oracle");
        item_.setName(name);
        item_.setOptions(options);
        return service.isAppSupported_Impl(item_);
    }

    OsdepVdsManager dm_;
    VdsManager* previous_ = nullptr;
    OracleServiceProvider provider_;
    StubJobSession session_{"Job_L"};
    BackupItem item_;
};

TEST_F(LogBackupRig, LogStagingTargetOfTheAskedSize)
{
    OracleBackupService service(&provider_, &session_);
    ASSERT_EQ(1, admit(service, "PROD", kLogOptions)) << service.getErrorMsg();
    std::vector<LunDesc> disks;
    ASSERT_EQ(0, service.addAppForSnapshot_Impl(item_, disks));
    service.setDataMovementMode(OUTOFBAND);
    ASSERT_EQ(0, service.identifyBackupTargets_Impl(nullptr, {}));
    ASSERT_EQ(1u, service.getTargets().size());
    const std::vector<StagingVolumeDetails> details = service.getTargets().front()->getStagingVolumeDetails();
    ASSERT_EQ(1u, details.size());
    EXPECT_EQ("PROD_archivelog", details.front().getUuid());
    EXPECT_EQ(21474836480ull, details.front().getSize());
    const auto mgr = service.getOracleBackupMgr("PROD");
    EXPECT_FALSE(mgr->getRmanOptions()->useASM());

    ASSERT_EQ(0, service.prepareApplications_Impl(nullptr));
    const auto& seqs = mgr->getBackupPiece()->getLogSeqVec();
    ASSERT_EQ(2u, seqs.size());
    EXPECT_EQ("1", seqs[0]->getThreadNumber());
    EXPECT_EQ("4711", seqs[0]->getStartSequence());
    EXPECT_EQ("0", seqs[0]->getEndSequence());
    EXPECT_EQ("815", seqs[1]->getStartSequence());
}

TEST_F(LogBackupRig, NoArchiveLogModeIsRefused)
{
    OracleBackupService service(&provider_, &session_);
    EXPECT_EQ(5557, admit(service, "NOARCH", kLogOptions));
    EXPECT_EQ("Oracle is running in nonarchivelog mode", service.getErrorMsg());
}

}  // namespace
