#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agentutils/AgentDirs.h"
#include "agentutils/CurrentJobName.h"
#include "framework/src/tests/StubJobSession.h"
#include "framework/src/volumes/BackupStagingVolume.h"
#include "framework/src/volumes/BackupVolumeSet.h"
#include "framework/unix/tests/UnixTestSupport.h"
#include "providers/oracle/backup/OracleBackupMgr.h"
#include "providers/oracle/backup/OracleHoldPoint.h"
#include "providers/oracle/backup/OracleLogBackupMgr.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/backup/OracleSessionKill.h"
#include "providers/oracle/backup/OracleLogVolumeSyncer.h"
#include "providers/oracle/backup/OracleSyncerFactory.h"
#include "providers/oracle/backup/OracleVolumeSyncer.h"
#include "providers/oracle/host/tests/NoProcesses.h"
#include "qrn/common/config/XmlOperations.h"
#include "qrn/common/framework/ExecutionResult.h"
#include "qrn/common/utils/KeldoraSingleton.h"

// These need root: a private mount namespace, another user or root-owned files.
KDR_ROOT_TESTS("StagingSyncTest.ClusterDependenciesOfAnAsmDatabaseAreTracked");

namespace {

// A copy task that runs until told to end (release) or to quit, then returns its code.
class ScriptedSyncer : public OracleVolumeSyncer {
public:
    explicit ScriptedSyncer(const OracleSyncerArgs& a)
        : OracleVolumeSyncer(a.volumeSet, a.metadataMap, a.options, a.instance, a.rmanOptions, a.backupPiece, a.session,
                             a.noUnmount, a.stagingMountPoint)
    {
    }
    int prepareStagingVolume() override { return 0; }
    int unprepareStagingVolume() override { return 0; }
    int syncFilesets() override
    {
        while (!released && !quitNotified()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return quitNotified() ? quitCode : code;
    }
    int open(void* args) override { return openResult != 0 ? openResult : OracleVolumeSyncer::open(args); }
    bool checkIOError() override { return ioError; }
    // As a log copy that reached its measurement of the disk.
    bool measuredLogStaging() const override { return true; }

    std::atomic<bool> released{false};
    int code = 0;
    int quitCode = 5140;
    int openResult = 0;
    bool ioError = false;
};

class CancelSession : public StubJobSession {
public:
    bool isCancelRequested() const override { return cancel; }
    std::atomic<bool> cancel{false};
};

// A database manager or, with OracleLogBackupMgr, the log manager of a log job.
template <class Base>
class MgrOf : public Base {
public:
    MgrOf() : Base(std::make_shared<OracleInstance>("PROD"), nullptr, std::make_shared<OracleQuorvaneProcessor>(""))
    {
        this->backupPiece_ = std::make_shared<OracleBackupPiece>();
        this->rmanOptions_ = std::make_shared<RmanBackupOptions>(1, "/stage", "PROD_", "/tmp/PROD_rman.log");
        this->setDatamovementMode(OUTOFBAND);
    }
    void addTarget(std::shared_ptr<BackupVolumeSet> set) { this->backupTargets_.push_back(std::move(set)); }
    // The syncers in creation order; each made as scripted by plan (default: ends at once).
    std::vector<std::shared_ptr<ScriptedSyncer>> made;
    std::vector<std::pair<bool, bool>> kinds;
    std::function<void(ScriptedSyncer&)> plan = [](ScriptedSyncer& s) { s.released = true; };
    bool cancelled = false;
    int unmounted = 0;
    CancelSession session;

    int unmountStagingDisks(int code) override
    {
        unmounted = code;
        return 0;
    }

protected:
    std::shared_ptr<OracleVolumeSyncer> createVolumeSyncer(const OracleSyncerArgs& args, bool logJob,
                                                           bool bMkfs) override
    {
        kinds.emplace_back(logJob, bMkfs);
        auto s = std::make_shared<ScriptedSyncer>(args);
        plan(*s);
        made.push_back(s);
        return s;
    }
    void cancelRunningRman(const std::string&) override { cancelled = true; }
    JobSession* currentSession() const override { return const_cast<CancelSession*>(&session); }
};
using Mgr = MgrOf<OracleDbBackupMgr>;
using LogMgr = MgrOf<OracleLogBackupMgr>;

std::shared_ptr<BackupVolumeSet> volumeSet(const std::string& uuid, std::vector<bool> makeFs = {false})
{
    auto set = std::make_shared<BackupVolumeSet>();
    set->setUuid(uuid);
    int i = 0;
    for (bool mk : makeFs) {
        auto v = std::make_shared<BackupStagingVolume>();
        v->setUuid(uuid + "_" + std::to_string(i++));
        v->setMakeFs(mk);
        set->addStagingVolume(v);
    }
    return set;
}

class FailingMapSet : public BackupVolumeSet {
public:
    int fetchSyncerVolumeMetadataMaps(std::vector<SyncerVolumeMetadataMap>&) override { return 5071; }
};

class StagingSyncTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("KDR_TEST_TIMESCALE", "0.001", 1);
        saved_ = KeldoraSingleton<AgentDirs>::ref().installDir();
        KeldoraSingleton<AgentDirs>::ref().setInstallDir(root_.path());
    }
    void TearDown() override
    {
        KeldoraSingleton<AgentDirs>::ref().setInstallDir(saved_);
        ::unsetenv("KDR_TEST_TIMESCALE");
    }
    std::string lockFile() const { return root_.path() + "/touch/.rmanlocks/PROD/Job_7_rman.lock"; }
    bool locked() const
    {
        struct stat st;
        return ::lstat(lockFile().c_str(), &st) == 0;
    }
    template <class M>
    int run(M& mgr, bool& unmap)
    {
        JobSession::Registration bound(&mgr.session);
        CurrentJobName::get()->setJobName("Job_7");
        return mgr.syncStagingVolumes(nullptr, unmap);
    }
    unix_test::TempDir root_;
    std::string saved_;
};

TEST_F(StagingSyncTest, NoTargetsGiveOne)
{
    Mgr mgr;
    bool unmap = false;
    EXPECT_EQ(1, run(mgr, unmap));
    EXPECT_TRUE(mgr.made.empty());
    EXPECT_FALSE(mgr.getVolumeSyncer());
}

TEST_F(StagingSyncTest, SyncerRunsUnderTheJobsLockAndEnds)
{
    Mgr mgr;
    mgr.addTarget(volumeSet("PROD"));
    std::atomic<bool> lockSeen{false};
    mgr.plan = [&](ScriptedSyncer& s) {
        s.released = false;
        std::thread([&s, &lockSeen, this] {
            for (int i = 0; i < 5000 && !locked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            lockSeen = locked();
            s.released = true;
        }).detach();
    };
    bool unmap = false;
    EXPECT_EQ(0, run(mgr, unmap));
    EXPECT_TRUE(lockSeen);
    EXPECT_FALSE(locked()) << "released at the end";
    ASSERT_EQ(1u, mgr.made.size());
    EXPECT_EQ(mgr.made.front(), mgr.getVolumeSyncer());
    EXPECT_EQ(mgr.getQuorvaneProcessor(), mgr.made.front()->getQuorvaneProcessor());
    EXPECT_EQ((std::pair<bool, bool>{false, false}), mgr.kinds.front());
    EXPECT_FALSE(unmap);
}

// The copy is of the kind of the manager that built the targets, whatever type the
// job's policy options give the options processor when it is read again for the copy.
TEST_F(StagingSyncTest, CopyKindFollowsTheManager)
{
    for (const char* policy : {"quorvanetype#log", "quorvanetype#db", "quorvanetype#dblog", ""}) {
        SCOPED_TRACE(policy);
        auto reread = [policy](OracleQuorvaneProcessor& p) {
            p.setOptions(policy);
            p.init();
        };
        Mgr db;
        db.getQuorvaneProcessor()->setQuorvaneEnabled(true);
        reread(*db.getQuorvaneProcessor());
        db.addTarget(volumeSet("PROD"));
        bool unmap = false;
        EXPECT_EQ(0, run(db, unmap));
        ASSERT_EQ(1u, db.kinds.size());
        EXPECT_FALSE(db.kinds.front().first) << "a database manager's targets get the database copy";

        LogMgr log;
        log.getQuorvaneProcessor()->setBackupType(QUORVANE_BACKUP_TYPE_LOG);
        log.getQuorvaneProcessor()->setQuorvaneEnabled(true);
        reread(*log.getQuorvaneProcessor());
        log.addTarget(volumeSet("PROD_archivelog", {true}));
        EXPECT_EQ(0, run(log, unmap));
        ASSERT_EQ(1u, log.kinds.size());
        EXPECT_EQ((std::pair<bool, bool>{true, true}), log.kinds.front()) << "a log manager's disk gets the log copy";
    }
}

TEST_F(StagingSyncTest, FailureQuitsTheOthersAndIsReturned)
{
    struct Case {
        bool ioError;
        bool asm_;
        bool unmap;
    } cases[] = {{true, false, true}, {true, true, false}, {false, false, false}};
    for (const Case& c : cases) {
        Mgr mgr;
        mgr.setUseASM(c.asm_);
        mgr.addTarget(volumeSet("PROD"));
        mgr.addTarget(volumeSet("PROD_2"));
        int n = 0;
        mgr.plan = [&](ScriptedSyncer& s) {
            if (n++ == 0) {
                s.code = 5545;
                s.ioError = c.ioError;
                s.released = true;
            } else {
                s.quitCode = 0;
            }
        };
        bool unmap = false;
        EXPECT_EQ(5545, run(mgr, unmap));
        ASSERT_EQ(2u, mgr.made.size());
        EXPECT_TRUE(mgr.made[1]->quitNotified()) << "the running syncer is told to quit";
        EXPECT_EQ(mgr.made[1], mgr.getVolumeSyncer());
        EXPECT_EQ(c.unmap, unmap);
        EXPECT_FALSE(locked());
    }
}

TEST_F(StagingSyncTest, CancelStopsRmanAndASyncersOwnCodeWins)
{
    for (int quitCode : {5140, 5545}) {
        Mgr mgr;
        mgr.addTarget(volumeSet("PROD"));
        mgr.plan = [&](ScriptedSyncer& s) {
            s.quitCode = quitCode;
            mgr.session.cancel = true;
        };
        bool unmap = false;
        EXPECT_EQ(quitCode, run(mgr, unmap));
        EXPECT_TRUE(mgr.cancelled);
        EXPECT_TRUE(mgr.made.front()->quitNotified());
    }
}

TEST_F(StagingSyncTest, LogStagingFullDecision)
{
    const uint64_t GiB = 1ull << 30;
    struct Case {
        bool enabled;
        int code;
        uint64_t existing, available;
        int result;
    } cases[] = {
        {true, 5547, 100 * GiB, 5 * GiB, 5519},
        {true, 5547, 100 * GiB, 50 * GiB, 5547},
        {true, 5519, 100 * GiB, 90 * GiB, 5519},
        {true, 5140, 100 * GiB, 1 * GiB, 5140},
        {true, 0, 100 * GiB, 1 * GiB, 0},
        {false, 5547, 100 * GiB, 1 * GiB, 5547},
    };
    for (const Case& c : cases) {
        LogMgr mgr;
        mgr.getQuorvaneProcessor()->setBackupType(QUORVANE_BACKUP_TYPE_LOG);
        mgr.getQuorvaneProcessor()->setQuorvaneEnabled(c.enabled);
        mgr.getBackupPiece()->setExistingLogStagingSize(c.existing);
        mgr.getBackupPiece()->setAvailableLogStagingSize(c.available);
        mgr.addTarget(volumeSet("PROD_archivelog", {true, false}));
        mgr.plan = [&](ScriptedSyncer& s) {
            s.code = c.code;
            s.released = true;
        };
        bool unmap = false;
        EXPECT_EQ(c.result, run(mgr, unmap)) << c.code << " " << c.available;
        EXPECT_EQ(c.result == 5519 ? 5519 : 0, mgr.unmounted) << c.code;
        EXPECT_EQ((std::pair<bool, bool>{true, false}), mgr.kinds.front()) << "the last volume decides on mkfs";
    }
}

// A log job whose copy ends before it measured its staging disk (the mount failed) holds
// only the figures the previous backup's metadata carried: they tell nothing of this disk.
TEST_F(StagingSyncTest, LogStagingFiguresOfThePreviousBackupDecideNothing)
{
    const uint64_t GiB = 1ull << 30;
    class RealLogMgr : public LogMgr {
    protected:
        std::shared_ptr<OracleVolumeSyncer> createVolumeSyncer(const OracleSyncerArgs& args, bool logJob,
                                                               bool bMkfs) override
        {
            kinds.emplace_back(logJob, bMkfs);
            return createOracleVolumeSyncer(args, logJob, bMkfs);
        }
    };
    RealLogMgr mgr;
    mgr.getQuorvaneProcessor()->setBackupType(QUORVANE_BACKUP_TYPE_LOG);
    mgr.getQuorvaneProcessor()->setQuorvaneEnabled(true);
    // As read back from the previous backup's metadata: a disk then nearly full.
    mgr.getBackupPiece()->setExistingLogStagingSize(100 * GiB);
    mgr.getBackupPiece()->setFreeLogStagingSize(5 * GiB);
    mgr.getBackupPiece()->setAvailableLogStagingSize(5 * GiB);
    mgr.addTarget(volumeSet("PROD_archivelog", {false}));
    bool unmap = false;
    const int rc = run(mgr, unmap);
    ExecutionResult r;
    ASSERT_TRUE(mgr.getVolumeSyncer());
    mgr.getVolumeSyncer()->getExecutionResult(r);
    ASSERT_EQ(FAILED, r.getStatus());
    EXPECT_NE(5519, r.getErrorCode());
    EXPECT_EQ(r.getErrorCode(), rc) << "the copy's own failure, not a full disk";
    EXPECT_EQ(0, mgr.unmounted) << "no unmount nor resize for a disk never measured";
}

TEST_F(StagingSyncTest, MapFetchFailureEndsTheStartedSyncersFirst)
{
    Mgr mgr;
    mgr.addTarget(volumeSet("PROD"));
    mgr.addTarget(std::make_shared<FailingMapSet>());
    mgr.plan = [](ScriptedSyncer&) {};
    bool unmap = false;
    EXPECT_EQ(5071, run(mgr, unmap));
    ASSERT_EQ(1u, mgr.made.size());
    EXPECT_TRUE(mgr.made.front()->quitNotified());
    ExecutionResult r;
    mgr.made.front()->getExecutionResult(r);
    EXPECT_NE(RUNNING, r.getStatus()) << "its thread has ended";
    EXPECT_FALSE(locked());
}

TEST_F(StagingSyncTest, UnstartedSyncerReleasesItsLock)
{
    Mgr mgr;
    mgr.addTarget(volumeSet("PROD"));
    mgr.plan = [](ScriptedSyncer& s) { s.openResult = -1; };
    bool unmap = false;
    EXPECT_EQ(-1, run(mgr, unmap));
    EXPECT_FALSE(locked());
}

TEST_F(StagingSyncTest, InBandCarriesSizesOnly)
{
    Mgr mgr;
    mgr.setDatamovementMode(INBAND);
    mgr.getOracleInstance()->setTotalCurrentSize(10u << 20);
    mgr.getOracleInstance()->setFreeSize(4u << 20);
    mgr.getOracleInstance()->setTotalMaxSize(32u << 20);
    mgr.addTarget(volumeSet("PROD"));
    mgr.plan = [](ScriptedSyncer&) {};
    bool unmap = false;
    EXPECT_EQ(0, run(mgr, unmap));
    ASSERT_EQ(1u, mgr.made.size());
    EXPECT_EQ(6u << 20, mgr.made.front()->getMdlApplicationSize());
    EXPECT_EQ(32u << 20, mgr.made.front()->getMdlApplicationReservedSpace());
    EXPECT_FALSE(locked());
    ExecutionResult r;
    mgr.made.front()->getExecutionResult(r);
    EXPECT_EQ(RUNNING, r.getStatus()) << "never started";

    Mgr empty;
    empty.setDatamovementMode(INBAND);
    EXPECT_EQ(1, run(empty, unmap));
}

// A cancel while the DBBACKUPDONE hold file holds the job fails the copy step.
TEST_F(StagingSyncTest, InBandCancelAtTheDoneHoldPointFails)
{
    AgentDirs& dirs = KeldoraSingleton<AgentDirs>::ref();
    const std::string savedTmp = dirs.tmpDataDir();
    dirs.setTmpDataDir(root_.path());
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel);
        Mgr mgr;
        mgr.setDatamovementMode(INBAND);
        mgr.session.jobAppId = "4711";
        mgr.addTarget(volumeSet("PROD"));
        mgr.plan = [](ScriptedSyncer&) {};
        const std::string hold = OracleHoldPoint::spinFileName(mgr.session, "DBBACKUPDONE");
        ASSERT_FALSE(hold.empty());
        if (cancel)
            std::ofstream(hold) << "";
        mgr.session.cancel = cancel;
        bool unmap = false;
        EXPECT_EQ(cancel ? 5140 : 0, run(mgr, unmap));
        std::filesystem::remove(hold);
    }
    dirs.setTmpDataDir(savedTmp);
}

TEST_F(StagingSyncTest, InBandEndTellsTheLogJobsOfTheDatabase)
{
    StubSessionList list;
    Mgr mgr;
    mgr.setDatamovementMode(INBAND);
    mgr.session.jobAppId = "4711";
    mgr.session.sessionList = &list;
    StubJobSession logJob("Job_L"), otherDb("Job_X"), otherApp("Job_O");
    logJob.dbType = "log";
    logJob.jobAppId = "4711";
    logJob.dbLogState.setCopyState(LOGCOPY_DONE);
    otherDb.dbType = "db";
    otherDb.jobAppId = "4711";
    otherApp.dbType = "log";
    otherApp.jobAppId = "815";
    for (StubJobSession* s : {static_cast<StubJobSession*>(&mgr.session), &logJob, &otherDb, &otherApp}) {
        s->sessionList = &list;
        list.add(s);
    }
    bool unmap = false;
    EXPECT_EQ(1, run(mgr, unmap));
    EXPECT_EQ(DBBACKUP_DONE, mgr.session.dbLogState.getDBBackupState());
    EXPECT_EQ(LOGCOPY_DONE, mgr.session.dbLogState.getCopyState());
    EXPECT_EQ(DBBACKUP_DONE, logJob.dbLogState.getDBBackupState());
    EXPECT_EQ(DBBACKUP_NOTSTARTED, otherDb.dbLogState.getDBBackupState());
    EXPECT_EQ(DBBACKUP_NOTSTARTED, otherApp.dbLogState.getDBBackupState());
}

TEST_F(StagingSyncTest, ClusterDependenciesOfAnAsmDatabaseAreTracked)
{
    if (::geteuid() != 0) GTEST_SKIP() << "the track file's folder must be root's";
    NoProcesses quiet;
    const std::string track = root_.path() + "/touch/.crs_dependency_track";
    auto runAsm = [this](DATA_MOVEMENT_MODE mode, bool logBackup) {
        Mgr mgr;
        mgr.getOracleInstance()->setASMInstance(true);
        mgr.setDatamovementMode(mode);
        mgr.getRmanOptions()->setLogbackup(logBackup);
        bool unmap = false;
        EXPECT_EQ(1, run(mgr, unmap));
    };
    // Without clusterware the texts are empty and recorded as such.
    const std::string record = "PROD_START_DEPENDENCY=\nPROD_STOP_DEPENDENCY=\n";
    runAsm(OUTOFBAND, false);
    struct stat st;
    ASSERT_EQ(0, ::lstat((root_.path() + "/touch").c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777);
    EXPECT_EQ(record, unix_test::TempDir::read(track)) << "a new folder: no leading empty line";
    runAsm(OUTOFBAND, false);
    EXPECT_EQ(record + "\n" + record, unix_test::TempDir::read(track));
    runAsm(OUTOFBAND, true);
    runAsm(INBAND, false);
    runAsm(UNKNOWN, false);
    EXPECT_EQ(record + "\n" + record, unix_test::TempDir::read(track)) << "log jobs and other modes write nothing";
}

TEST(OracleSyncerFactory, KindsOnThisBuild)
{
    ::setenv("KDR_TEST_TIMESCALE", "0.001", 1);
    OracleSyncerArgs args;
    args.volumeSet = volumeSet("PROD_archivelog");
    args.instance = std::make_shared<OracleInstance>("PROD");
    args.rmanOptions = std::make_shared<RmanBackupOptions>(1, "/stage", "PROD_", "/tmp/PROD_rman.log");
    args.backupPiece = std::make_shared<OracleBackupPiece>();
    std::shared_ptr<OracleVolumeSyncer> log = createOracleVolumeSyncer(args, true, false);
    EXPECT_NE(nullptr, dynamic_cast<OracleLogVolumeSyncer*>(log.get()));
    ::unsetenv("KDR_TEST_TIMESCALE");
}

// Children that stand for processes a session query may name.
pid_t spawn(const char* argv0)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sleep", argv0, "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

bool killedBySignal(pid_t pid)
{
    int status = 0;
    for (int i = 0; i < 500; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

TEST(OracleSessionKill, OnlyTheOwnersOracleProcessesDie)
{
    const pid_t oracle = spawn("oracle_x");
    const pid_t rmanp = spawn("rman_client");
    const pid_t other = spawn("sleeper");
    ASSERT_GT(oracle, 0);
    ASSERT_GT(rmanp, 0);
    ASSERT_GT(other, 0);
    // Let the children reach exec so /proc shows their own names.
    for (pid_t p : {oracle, rmanp, other}) {
        for (int i = 0; i < 500; ++i) {
            std::string word;
            std::ifstream in("/proc/" + std::to_string(p) + "/cmdline");
            std::getline(in, word, '\0');
            if (word != "" && word.find("oracle_staging_sync_test") == std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    const std::vector<std::string> pids = {"1", "0", "-5", "12x", std::to_string(other), std::to_string(oracle),
                                           std::to_string(rmanp)};
    const uid_t someoneElse = ::getuid() + 1;
    EXPECT_EQ(0, oracle_session_kill::killSessionProcesses(pids, someoneElse, "test")) << "another owner's processes stay";
    EXPECT_EQ(2, oracle_session_kill::killSessionProcesses(pids, ::getuid(), "test"));
    EXPECT_TRUE(killedBySignal(oracle));
    EXPECT_TRUE(killedBySignal(rmanp));
    EXPECT_EQ(0, ::kill(other, 0)) << "a process of another program stays";
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);

    uid_t uid = 0;
    EXPECT_TRUE(oracle_session_kill::uidOfUser("root", uid));
    EXPECT_EQ(0u, uid);
    EXPECT_FALSE(oracle_session_kill::uidOfUser("no_such_user_here", uid));
}

}  // namespace
