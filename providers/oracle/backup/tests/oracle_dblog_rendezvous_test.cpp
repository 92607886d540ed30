#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "agentutils/AgentDirs.h"
#include "framework/src/tests/StubJobSession.h"
#include "providers/oracle/backup/OracleDBLogRendezvous.h"
#include "qrn/common/utils/KeldoraSingleton.h"

namespace {

using namespace std::chrono_literals;

// Jobs of one or two databases on a shared stand-in session list, hold files in a
// private folder, the 5-second polls shortened to 5 ms.
class Rendezvous : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("KDR_TEST_TIMESCALE", "0.001", 1);
        char tmpl[] = "/tmp/oradblogXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        saved_ = KeldoraSingleton<AgentDirs>::ref().tmpDataDir();
        KeldoraSingleton<AgentDirs>::ref().setTmpDataDir(dir_);
    }
    void TearDown() override
    {
        reset();
        KeldoraSingleton<AgentDirs>::ref().setTmpDataDir(saved_);
        std::system(("rm -rf " + dir_).c_str());
        ::unsetenv("KDR_TEST_TIMESCALE");
    }

    // The sessions end: none is left in the list.
    void reset()
    {
        for (auto& s : sessions_) list_.remove(s.get());
        sessions_.clear();
    }

    // A database job inside and a log job waiting for its location.
    std::future<int> logWaitingForDb(StubJobSession& db, StubJobSession& log)
    {
        EXPECT_EQ(0, OracleDBLogRendezvous::enter(&db));
        auto entered = enterAsync(log);
        // The scan names the database job; the log job then waits.
        EXPECT_TRUE(eventually([&] { return state(log).getParallelJobName() == db.getJobName(); }));
        EXPECT_TRUE(stillWaiting(entered));
        EXPECT_EQ(READY_TOENTER, state(log).getJobCRState());
        return entered;
    }

    StubJobSession& job(const std::string& name, const std::string& type, const std::string& appId = "4711")
    {
        sessions_.push_back(std::make_unique<StubJobSession>(name));
        StubJobSession& s = *sessions_.back();
        s.dbType = type;
        s.jobAppId = appId;
        s.jobAppString = "PROD";
        s.sessionList = &list_;
        list_.add(&s);
        return s;
    }

    // What another job's copy step does: changes records under the list lock.
    static void asPeer(StubJobSession& s, const std::function<void(DBLogSyncState&, const std::vector<DBLogPeer>&)>& fn)
    {
        s.withDBLogStates(fn);
    }
    static DBLogSyncState state(StubJobSession& s)
    {
        DBLogSyncState copy;
        s.withOwnDBLogState([&](DBLogSyncState& own) { copy = own; });
        return copy;
    }
    static bool stillWaiting(std::future<int>& f) { return f.wait_for(60ms) == std::future_status::timeout; }
    // Polls what another thread is to bring about; false after 10 s.
    template <class Pred>
    static bool eventually(Pred p)
    {
        for (int i = 0; i < 1000; ++i) {
            if (p()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return p();
    }
    static std::future<int> enterAsync(StubJobSession& s)
    {
        return std::async(std::launch::async, [&s]() { return OracleDBLogRendezvous::enter(&s); });
    }

    std::string dir_;
    std::string saved_;
    StubSessionList list_;
    std::vector<std::unique_ptr<StubJobSession>> sessions_;
};

// Entry decided by the scan alone: the records the job leaves in its own and the other's
// session.
TEST_F(Rendezvous, EntryDecidedAtTheScan)
{
    struct Case {
        const char* what;
        const char* ownType;
        const char* peerType;  // "" for no peer
        const char* peerApp;
        DBLOG_CRSTATE peerCR;
        DBLOG_DBBACKUP peerDB;
        const char* peerLoc;
        // expected of the own record
        DBLOG_CRSTATE cr;
        DBLOG_COPY copy;
        const char* loc;
        const char* parallel;
        // expected of the peer's record
        DBLOG_COPY peerCopy;
        const char* peerParallel;
    } cases[] = {
        {"log alone", "log", "", "", NOT_ENTERED, DBBACKUP_NOTSTARTED, "", ENTERED, LOGCOPY_ENTERED, "", "", LOGCOPY_NOTSTARTED, ""},
        {"db alone", "db", "", "", NOT_ENTERED, DBBACKUP_NOTSTARTED, "", ENTERED, LOGCOPY_NOTSTARTED, "", "", LOGCOPY_NOTSTARTED, ""},
        {"another database's job is no partner", "log", "db", "815", ENTERED, DBBACKUP_DBSTARTED, "/stage/arch", ENTERED,
         LOGCOPY_ENTERED, "", "", LOGCOPY_NOTSTARTED, ""},
        {"log finds the db copy running", "log", "db", "4711", ENTERED, DBBACKUP_DBSTARTED, "/stage/arch", ENTERED,
         LOGCOPY_ENTERED, "/stage/arch", "Job_peer", LOGCOPY_ENTERED, "Job_own"},
        {"log finds the db job failed", "log", "db", "4711", ENTERED, DBBACKUP_FAILED, "", ENTERED, LOGCOPY_ENTERED, "",
         "Job_peer", LOGCOPY_NOTSTARTED, ""},
        {"db finds the log job not inside", "db", "log", "4711", READY_TOENTER, DBBACKUP_NOTSTARTED, "", ENTERED,
         LOGCOPY_NOTSTARTED, "", "Job_peer", LOGCOPY_NOTSTARTED, ""},
        {"a second log job", "log", "log", "4711", ENTERED, DBBACKUP_NOTSTARTED, "", ENTERED, LOGCOPY_ENTERED, "", "",
         LOGCOPY_NOTSTARTED, ""},
        {"a second db job", "db", "db", "4711", ENTERED, DBBACKUP_DBSTARTED, "/stage/arch", ENTERED, LOGCOPY_NOTSTARTED, "", "",
         LOGCOPY_NOTSTARTED, ""},
        {"a dblog job takes no part", "db", "dblog", "4711", ENTERED, DBBACKUP_NOTSTARTED, "", ENTERED, LOGCOPY_NOTSTARTED, "", "",
         LOGCOPY_NOTSTARTED, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StubJobSession& own = job("Job_own", c.ownType);
        StubJobSession* peer = nullptr;
        if (*c.peerType) {
            peer = &job("Job_peer", c.peerType, c.peerApp);
            peer->dbLogState.setJobCRState(c.peerCR);
            peer->dbLogState.setDBBackupState(c.peerDB);
            peer->dbLogState.setStagingDBLogLocation(c.peerLoc);
            peer->dbLogState.setDBStartPit(1700000000);
        }
        EXPECT_EQ(0, OracleDBLogRendezvous::enter(&own));
        const DBLogSyncState o = state(own);
        EXPECT_EQ(c.cr, o.getJobCRState());
        EXPECT_EQ(c.copy, o.getCopyState());
        EXPECT_EQ(c.loc, o.getStagingDBLogLocation());
        EXPECT_EQ(c.parallel, o.getParallelJobName());
        if (*c.loc) {
            EXPECT_EQ(1700000000u, o.getDBStartPit());
        }
        if (peer) {
            EXPECT_EQ(c.peerCopy, peer->dbLogState.getCopyState());
            EXPECT_EQ(c.peerParallel, peer->dbLogState.getParallelJobName());
            EXPECT_EQ(c.peerCR, peer->dbLogState.getJobCRState());
        }
        reset();
    }
}

TEST_F(Rendezvous, JobsOfNoCoordinatedTypeTakeNoPart)
{
    for (const char* type : {"dblog", "", "LOG"}) {
        StubJobSession& s = job("Job_x", type);
        EXPECT_EQ(0, OracleDBLogRendezvous::enter(&s)) << type;
        EXPECT_EQ(NOT_ENTERED, s.dbLogState.getJobCRState()) << type;
    }
    EXPECT_EQ(0, OracleDBLogRendezvous::enter(nullptr));
}

// The log job waits until the database job's copy step has published its staging log
// location with DBBACKUP_DBSTARTED, and enters with it.
TEST_F(Rendezvous, LogJobWaitsForTheDatabaseJobsLocation)
{
    StubJobSession& db = job("Job_db", "db");
    StubJobSession& log = job("Job_log", "log");
    auto entered = logWaitingForDb(db, log);
    EXPECT_EQ("Job_db", state(log).getParallelJobName());
    asPeer(db, [](DBLogSyncState& own, const std::vector<DBLogPeer>& peers) {
        own.setStagingDBLogLocation("/stage/PROD/arch");
        own.setDBBackupState(DBBACKUP_DBSTARTED);
        for (const DBLogPeer& p : peers) {
            p.state->setStagingDBLogLocation("/stage/PROD/arch");
            p.state->setDBStartPit(1700000000);
            p.state->setDBBackupState(DBBACKUP_DBSTARTED);
        }
    });
    ASSERT_EQ(0, entered.get());
    const DBLogSyncState l = state(log);
    EXPECT_EQ(ENTERED, l.getJobCRState());
    EXPECT_EQ(LOGCOPY_ENTERED, l.getCopyState());
    EXPECT_EQ("/stage/PROD/arch", l.getStagingDBLogLocation());
    EXPECT_EQ(1700000000u, l.getDBStartPit());
}

// The database job waits while a log job is inside and its copy runs; a copy that has
// ended is not enough while the log job is still inside.
TEST_F(Rendezvous, DatabaseJobWaitsForTheLogJobToLeave)
{
    struct Case {
        const char* what;
        DBLOG_COPY end;
        bool exits;  // the log job leaves its region; else its session ends
    } cases[] = {
        {"copy done", LOGCOPY_DONE, true},
        {"copy skipped", LOGCOPY_SKIPPED, true},
        {"log job failed and stays inside until its session ends", LOGCOPY_JOBFAILED, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StubJobSession& log = job("Job_log", "log");
        StubJobSession& db = job("Job_db", "db");
        ASSERT_EQ(0, OracleDBLogRendezvous::enter(&log));
        asPeer(log, [](DBLogSyncState& own, const std::vector<DBLogPeer>&) { own.setCopyState(LOGCOPY_LOGBACKUPSTARTED); });
        auto entered = enterAsync(db);
        // The scan takes the log job's copy state over.
        ASSERT_TRUE(eventually([&] { return state(db).getCopyState() == LOGCOPY_LOGBACKUPSTARTED; }));
        ASSERT_TRUE(stillWaiting(entered));
        asPeer(log, [&c](DBLogSyncState& own, const std::vector<DBLogPeer>& peers) {
            own.setCopyState(c.end);
            for (const DBLogPeer& p : peers) p.state->setCopyState(c.end);
        });
        ASSERT_TRUE(stillWaiting(entered)) << "entered while the log job is inside";
        if (c.exits)
            asPeer(log, [](DBLogSyncState& own, const std::vector<DBLogPeer>&) { own.setJobCRState(EXITED); });
        else
            list_.remove(&log);
        ASSERT_EQ(0, entered.get());
        EXPECT_EQ(ENTERED, state(db).getJobCRState());
        EXPECT_EQ(c.end, state(db).getCopyState());
        reset();
    }
}

TEST_F(Rendezvous, CancelEndsEitherWaitWith5140)
{
    {
        StubJobSession& db = job("Job_db", "db");
        StubJobSession& log = job("Job_log", "log");
        auto entered = logWaitingForDb(db, log);
        log.cancelFlag = true;
        EXPECT_EQ(5140, entered.get());
        EXPECT_EQ(READY_TOENTER, state(log).getJobCRState());
    }
    reset();
    {
        StubJobSession& log = job("Job_log", "log");
        StubJobSession& db = job("Job_db", "db");
        ASSERT_EQ(0, OracleDBLogRendezvous::enter(&log));
        auto entered = enterAsync(db);
        ASSERT_TRUE(stillWaiting(entered));
        db.cancelFlag = true;
        EXPECT_EQ(5140, entered.get());
    }
}

// A database job that never publishes its location: the log job gives up after the
// last poll.
TEST_F(Rendezvous, LogJobGivesUpAfterTheLastPoll)
{
    ::setenv("KDR_TEST_TIMESCALE", "0", 1);
    StubJobSession& db = job("Job_db", "db");
    StubJobSession& log = job("Job_log", "log");
    ASSERT_EQ(0, OracleDBLogRendezvous::enter(&db));
    EXPECT_EQ(-1, OracleDBLogRendezvous::enter(&log));
    EXPECT_EQ(READY_TOENTER, state(log).getJobCRState());
}

// A job that fails before its copy step publishes nothing and ends; the other job of the
// database, waiting for what it would have published, enters then instead of waiting out
// every poll (and, for a log job, being dropped).
TEST_F(Rendezvous, WaitEndsWhenThePartnerJobHasEnded)
{
    {
        SCOPED_TRACE("log job waiting for the database job's location");
        StubJobSession& db = job("Job_db", "db");
        StubJobSession& log = job("Job_log", "log");
        auto entered = logWaitingForDb(db, log);
        list_.remove(&db);
        ASSERT_EQ(std::future_status::ready, entered.wait_for(2s)) << "still waiting for a job that has ended";
        EXPECT_EQ(0, entered.get());
        const DBLogSyncState l = state(log);
        EXPECT_EQ(ENTERED, l.getJobCRState());
        EXPECT_EQ(LOGCOPY_ENTERED, l.getCopyState());
        EXPECT_EQ("", l.getStagingDBLogLocation());
        reset();
    }
    {
        SCOPED_TRACE("database job waiting for the log job's copy");
        StubJobSession& log = job("Job_log", "log");
        StubJobSession& db = job("Job_db", "db");
        ASSERT_EQ(0, OracleDBLogRendezvous::enter(&log));
        auto entered = enterAsync(db);
        ASSERT_TRUE(eventually([&] { return state(db).getCopyState() == LOGCOPY_ENTERED; }));
        ASSERT_TRUE(stillWaiting(entered));
        list_.remove(&log);
        ASSERT_EQ(std::future_status::ready, entered.wait_for(2s)) << "still waiting for a job that has ended";
        EXPECT_EQ(0, entered.get());
        EXPECT_EQ(ENTERED, state(db).getJobCRState());
    }
}

TEST_F(Rendezvous, HoldFilesHoldTheEntry)
{
    for (const char* marker : {"READY_TOENTER", "ENTERED"}) {
        SCOPED_TRACE(marker);
        StubJobSession& db = job("Job_db", "db");
        const std::string hold = dir_ + "/PROD_db_4711." + marker;
        std::ofstream(hold).put('x');
        auto entered = enterAsync(db);
        const DBLOG_CRSTATE held = std::string(marker) == "ENTERED" ? ENTERED : READY_TOENTER;
        ASSERT_TRUE(eventually([&] { return state(db).getJobCRState() == held; }));
        ASSERT_TRUE(stillWaiting(entered));
        ::unlink(hold.c_str());
        EXPECT_EQ(0, entered.get());
        reset();
    }
}

}  // namespace
