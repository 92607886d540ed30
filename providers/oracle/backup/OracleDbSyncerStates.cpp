// What the database run shows a log job of the same database through the session list,
// the wait for a log job that copies its logs, and the failure flag. Every record is read
// and written only inside withDBLogStates (the session-list lock); nothing sleeps there.

#include "framework/src/JobSession.h"
#include "providers/oracle/backup/OracleDbVolumeSyncerRun.h"
#include "providers/oracle/backup/OracleHoldPoint.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {

const char* const kLogType = "log";
const char* const kDbType = "db";
// 5-second polls of a copying log job: just over two hours per wait.
const int kCopyPolls = 1440;
const unsigned kCopyPollSeconds = 5;

bool isLog(const DBLogPeer& peer) { return peer.dbType == kLogType; }

bool logJobCopying(DBLOG_COPY c) { return c == LOGCOPY_ENTERED || c == LOGCOPY_LOGBACKUPSTARTED || c == LOGCOPY_STARTED; }

// Sets the database-backup state on the own record and on every log job's; the own copy
// state follows the log job's.
void publish(JobSession* ctx, DBLOG_DBBACKUP state)
{
    if (ctx == nullptr)
        return;
    ctx->withDBLogStates([state](DBLogSyncState& own, const std::vector<DBLogPeer>& peers) {
        own.setDBBackupState(state);
        for (const DBLogPeer& peer : peers)
            if (isLog(peer)) {
                own.setCopyState(peer.state->getCopyState());
                peer.state->setDBBackupState(state);
            }
    });
}

}  // namespace

void OracleDbVolumeSyncer::publishDbStarted(Run& run, uint64_t startPitSeconds)
{
    if (run.ctx == nullptr)
        return;
    const bool dbJob = run.ctx->getDbType() == kDbType;
    const std::string location = run.archlogDir;
    run.ctx->withDBLogStates([&](DBLogSyncState& own, const std::vector<DBLogPeer>& peers) {
        own.setStagingDBLogLocation(location);
        own.setDBStartPit(startPitSeconds);
        own.setDBBackupState(DBBACKUP_DBSTARTED);
        if (!dbJob)
            return;
        for (const DBLogPeer& peer : peers)
            if (isLog(peer)) {
                peer.state->setStagingDBLogLocation(location);
                peer.state->setDBStartPit(own.getDBStartPit());
                peer.state->setDBBackupState(DBBACKUP_DBSTARTED);
            }
    });
}

void OracleDbVolumeSyncer::publishReadyForLogs(Run& run) { publish(run.ctx, DBBACKUP_READYLOGSTART); }

int OracleDbVolumeSyncer::waitForCopyingLogJob(Run& run)
{
    const char* const fn = "syncFilesets";
    JobSession* ctx = run.ctx;
    if (ctx == nullptr)
        return 0;
    auto ownCopyState = [ctx] {
        DBLOG_COPY c = LOGCOPY_NOTSTARTED;
        ctx->withOwnDBLogState([&c](DBLogSyncState& own) { c = own.getCopyState(); });
        return c;
    };
    if (!logJobCopying(ownCopyState()))
        return 0;
    std::string parallel;
    ctx->withOwnDBLogState([&parallel](DBLogSyncState& own) { parallel = own.getParallelJobName(); });
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "%s: DB archive log backup is waiting for running log job %s backup/copy completion\n", fn, parallel);
    // A log job can keep copying for hours, or stay inside after it failed until its job
    // ends: a cancel of this job must not wait for that.
    const char* const cancelled = "%s cancel requested, exit from volumeSyncer waiting for the log job\n";
    for (bool again = true; again;) {
        for (int count = 0; logJobCopying(ownCopyState());) {
            if (const int rc = cancelCheck(run, cancelled))
                return rc;
            Clock::sleepSeconds(kCopyPollSeconds);
            if (++count > kCopyPolls) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Log backup is not completed and timedout\n", fn);
                break;
            }
        }
        again = false;
        ctx->withDBLogStates([&again](DBLogSyncState& own, const std::vector<DBLogPeer>& peers) {
            DBLogSyncState* last = nullptr;
            for (const DBLogPeer& peer : peers) {
                if (!isLog(peer))
                    continue;
                last = peer.state;
                own.setCopyState(peer.state->getCopyState());
                if (peer.state->getJobCRState() == ENTERED) {
                    again = true;
                    return;
                }
            }
            own.setDBBackupState(DBBACKUP_LOGSTARTED);
            if (last != nullptr)
                last->setDBBackupState(DBBACKUP_LOGSTARTED);
        });
        // A log job still in the race is looked at again after a pause, never in a busy loop.
        if (!again)
            break;
        if (const int rc = cancelCheck(run, cancelled))
            return rc;
        Clock::sleepSeconds(kCopyPollSeconds);
    }
    return 0;
}

uint64_t OracleDbVolumeSyncer::lastCopiedEndPit(Run& run)
{
    uint64_t pit = 0;
    if (run.ctx != nullptr)
        run.ctx->withOwnDBLogState([&pit](DBLogSyncState& own) { pit = own.getLastCopiedEndPit(); });
    return pit;
}

void OracleDbVolumeSyncer::publishDbDone(Run& run) { publish(run.ctx, DBBACKUP_DONE); }

void OracleDbVolumeSyncer::setDBBackupFailFlag()
{
    JobSession* session = JobSession::get();
    if (session == nullptr)
        return;
    const bool dbJob = session->getDbType() == kDbType;
    session->withDBLogStates([dbJob](DBLogSyncState& own, const std::vector<DBLogPeer>& peers) {
        own.setDBBackupState(DBBACKUP_FAILED);
        if (!dbJob)
            return;
        for (const DBLogPeer& peer : peers)
            if (isLog(peer))
                peer.state->setDBBackupState(DBBACKUP_FAILED);
    });
    OracleHoldPoint::wait(session, "DBBACKUPFAILED", "setDBBackupFailFlag");
}
