// The archive-log run's side of meeting a database job of the same database: the states
// it leaves in both sessions' records, the copy of the new logs onto the database job's
// staging folder, and the fail flag.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "agentutils/AgentDirs.h"
#include "framework/src/tests/StubJobSession.h"
#include "framework/unix/tests/UnixTestSupport.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/backup/OracleLogVolumeSyncer.h"
#include "qrn/common/utils/KeldoraSingleton.h"

using unix_test::TempDir;
namespace fs = std::filesystem;

namespace {

class Syncer : public OracleLogVolumeSyncer {
public:
    explicit Syncer(std::shared_ptr<OracleBackupPiece> piece)
        : OracleLogVolumeSyncer(nullptr, SyncerVolumeMetadataMap(), "", std::make_shared<OracleInstance>("PROD"),
                                std::make_shared<RmanBackupOptions>(), std::move(piece), nullptr, false, "", false)
    {
    }
    using OracleLogVolumeSyncer::announceLogBackup;
    using OracleLogVolumeSyncer::databaseStartPit;
    using OracleLogVolumeSyncer::endLogBackup;
    using OracleLogVolumeSyncer::setModesBelow;
    using OracleLogVolumeSyncer::timestampFileName;
    using OracleLogVolumeSyncer::writeTimestampFile;
};

void stubSession(StubJobSession& s, const char* type, const char* appId)
{
    s.dbType = type;
    s.jobAppId = appId;
    s.jobAppString = "PROD";
}

void ageFile(const std::string& path, time_t secondsAgo)
{
    const time_t when = ::time(nullptr) - secondsAgo;
    struct timeval tv[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(0, ::utimes(path.c_str(), tv));
}

class Rendezvous : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("KDR_TEST_TIMESCALE", "0.001", 1);
        KeldoraSingleton<AgentDirs>::ref().setTmpDataDir(tmp_.path());
        stubSession(log_, "log", "4711");
        stubSession(db_, "db", "4711");
        stubSession(otherDb_, "db", "99");
        for (StubJobSession* s : {&log_, &db_, &otherDb_}) {
            s->sessionList = &list_;
            list_.add(s);
        }
        piece_ = std::make_shared<OracleBackupPiece>();
        piece_->setArchiveCompletionTime(1700000000123ull);
        syncer_ = std::make_unique<Syncer>(piece_);
        arch_ = tmp_.path() + "/archivelog";
        dbArch_ = tmp_.path() + "/dbstage";
        fs::create_directories(arch_);
        fs::create_directories(dbArch_);
    }

    // The database job publishes where its logs go and when it began.
    void databaseRunning(DBLOG_DBBACKUP state)
    {
        db_.dbLogState.setStagingDBLogLocation(dbArch_);
        db_.dbLogState.setDBStartPit(1699999200);
        db_.dbLogState.setDBBackupState(state);
        log_.dbLogState.setDBBackupState(state);
    }

    TempDir tmp_;
    StubSessionList list_;
    StubJobSession log_{"Job_L"};
    StubJobSession db_{"Job_D"};
    StubJobSession otherDb_{"Job_X"};
    std::shared_ptr<OracleBackupPiece> piece_;
    std::unique_ptr<Syncer> syncer_;
    std::string arch_;
    std::string dbArch_;
};

TEST_F(Rendezvous, AloneTheRunAnnouncesItselfAndSkipsTheCopy)
{
    JobSession::Registration bound(&log_);
    log_.dbLogState.setStagingDBLogLocation("");
    ASSERT_EQ(0, syncer_->announceLogBackup());
    EXPECT_EQ(log_.dbLogState.getCopyState(), LOGCOPY_LOGBACKUPSTARTED);
    EXPECT_EQ(syncer_->databaseStartPit(), 0u);
    EXPECT_EQ(otherDb_.dbLogState.getCopyState(), LOGCOPY_NOTSTARTED);

    ASSERT_EQ(0, syncer_->endLogBackup(arch_, syncer_->timestampFileName()));
    EXPECT_EQ(log_.dbLogState.getCopyState(), LOGCOPY_SKIPPED);
    EXPECT_EQ(log_.dbLogState.getJobCRState(), EXITED);
}

TEST_F(Rendezvous, NewLogsGoToTheRunningDatabaseJobsStagingFolder)
{
    JobSession::Registration bound(&log_);
    databaseRunning(DBBACKUP_LOGSTARTED);
    ASSERT_EQ(0, syncer_->announceLogBackup());
    EXPECT_EQ(db_.dbLogState.getCopyState(), LOGCOPY_LOGBACKUPSTARTED);
    EXPECT_EQ(db_.dbLogState.getParallelJobName(), "Job_L");
    EXPECT_EQ(log_.dbLogState.getStagingDBLogLocation(), dbArch_);
    EXPECT_EQ(syncer_->databaseStartPit(), 1699999200u);

    std::ofstream(arch_ + "/old.bkp") << "before";
    ageFile(arch_ + "/old.bkp", 7200);
    const std::string stamp = syncer_->timestampFileName();
    EXPECT_EQ(stamp, tmp_.path() + "/PROD_4711.tstampfile");
    syncer_->writeTimestampFile(stamp);
    ageFile(stamp, 3600);
    fs::create_directories(arch_ + "/sub");
    std::ofstream(arch_ + "/sub/new.bkp") << "after";
    ::chmod((arch_ + "/sub/new.bkp").c_str(), 0600);

    ASSERT_EQ(0, syncer_->endLogBackup(arch_, stamp));
    EXPECT_TRUE(fs::exists(dbArch_ + "/new.bkp"));
    EXPECT_FALSE(fs::exists(dbArch_ + "/old.bkp"));
    struct stat st;
    ASSERT_EQ(0, ::stat((arch_ + "/sub/new.bkp").c_str(), &st));
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(db_.dbLogState.getCopyState(), LOGCOPY_DONE);
    EXPECT_EQ(db_.dbLogState.getLastCopiedEndPit(), 1700000000u);
    EXPECT_EQ(log_.dbLogState.getCopyState(), LOGCOPY_DONE);
    EXPECT_EQ(log_.dbLogState.getLastCopiedEndPit(), 1700000000u);
    EXPECT_EQ(log_.dbLogState.getJobCRState(), EXITED);
    EXPECT_FALSE(fs::exists(stamp));
    EXPECT_EQ(otherDb_.dbLogState.getCopyState(), LOGCOPY_NOTSTARTED);
}

// A copy that fails is no copy: the database job keeps its from-time and backs the logs up.
TEST_F(Rendezvous, FailedCopyLeavesTheLogsToTheDatabaseJob)
{
    JobSession::Registration bound(&log_);
    databaseRunning(DBBACKUP_LOGSTARTED);
    ASSERT_EQ(0, syncer_->announceLogBackup());
    const std::string stamp = syncer_->timestampFileName();
    syncer_->writeTimestampFile(stamp);
    ageFile(stamp, 3600);
    std::ofstream(arch_ + "/new.bkp") << "after";
    fs::remove_all(dbArch_);  // the database job's staging folder is gone
    ASSERT_EQ(0, syncer_->endLogBackup(arch_, stamp));
    EXPECT_EQ(db_.dbLogState.getCopyState(), LOGCOPY_DONEWITHFAIL);
    EXPECT_EQ(db_.dbLogState.getLastCopiedEndPit(), 0u);
    EXPECT_EQ(log_.dbLogState.getCopyState(), LOGCOPY_DONEWITHFAIL);
    EXPECT_EQ(log_.dbLogState.getJobCRState(), EXITED);
}

TEST_F(Rendezvous, DatabaseJobPastItsLogsGetsNoCopy)
{
    JobSession::Registration bound(&log_);
    databaseRunning(DBBACKUP_FAILED);
    ASSERT_EQ(0, syncer_->announceLogBackup());
    syncer_->writeTimestampFile(syncer_->timestampFileName());
    std::ofstream(arch_ + "/new.bkp") << "after";
    ASSERT_EQ(0, syncer_->endLogBackup(arch_, syncer_->timestampFileName()));
    EXPECT_TRUE(fs::is_empty(dbArch_));
    EXPECT_EQ(db_.dbLogState.getCopyState(), LOGCOPY_SKIPPED);
    EXPECT_EQ(log_.dbLogState.getCopyState(), LOGCOPY_SKIPPED);
}

// The modes go to what lies in the folder itself, never through a link.
TEST_F(Rendezvous, ModesAreNotSetThroughLinks)
{
    const std::string outside = tmp_.path() + "/outside";
    fs::create_directories(outside);
    std::ofstream(outside + "/secret") << "x";
    ::chmod((outside + "/secret").c_str(), 0600);
    ::chmod(outside.c_str(), 0700);
    fs::create_directory_symlink(outside, arch_ + "/dirlink");
    fs::create_symlink(outside + "/secret", arch_ + "/filelink");
    Syncer::setModesBelow(arch_, 0755);
    struct stat st;
    ASSERT_EQ(0, ::stat(outside.c_str(), &st));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(0, ::stat((outside + "/secret").c_str(), &st));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Rendezvous, FailFlagReachesTheDatabaseJob)
{
    {
        JobSession::Registration bound(&log_);
        syncer_->setLogBackupFailFlag();
    }
    EXPECT_EQ(log_.dbLogState.getCopyState(), LOGCOPY_JOBFAILED);
    EXPECT_EQ(db_.dbLogState.getCopyState(), LOGCOPY_JOBFAILED);
    EXPECT_EQ(db_.dbLogState.getParallelJobName(), "Job_L");
    EXPECT_EQ(otherDb_.dbLogState.getCopyState(), LOGCOPY_NOTSTARTED);

    // Without a session nothing changes and nothing waits.
    db_.dbLogState.setCopyState(LOGCOPY_NOTSTARTED);
    syncer_->setLogBackupFailFlag();
    EXPECT_EQ(db_.dbLogState.getCopyState(), LOGCOPY_NOTSTARTED);
}

}  // namespace
