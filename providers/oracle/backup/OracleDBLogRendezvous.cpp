#include "providers/oracle/backup/OracleDBLogRendezvous.h"

#include <string>
#include <vector>

#include "framework/src/JobSession.h"
#include "providers/oracle/backup/OracleHoldPoint.h"
#include "qrn/common/config/XmlOperations.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {

const int kJobCanceled = 5140;
const char* const kOp = "init";

struct ScanResult {
    bool dbEntered = false;
    bool logEntered = false;
};

// One look at the other jobs of the database; decides at once where it can.
ScanResult scan(JobSession& session, DBLogSyncState& own, const std::vector<DBLogPeer>& peers)
{
    const std::string type = session.getDbType();
    const std::string name = session.getJobName();
    const bool isLog = type == QUORVANE_BACKUP_TYPE_LOG;
    ScanResult r;
    for (const DBLogPeer& peer : peers) {
        DBLogSyncState& its = *peer.state;
        if (isLog && peer.dbType == QUORVANE_BACKUP_TYPE_DB && its.getJobCRState() == ENTERED) {
            r.dbEntered = true;
            own.setDBBackupState(its.getDBBackupState());
            own.setParallelJobName(peer.jobName);
            own.setStagingDBLogLocation("");
            if (!its.getStagingDBLogLocation().empty() && its.getDBBackupState() == DBBACKUP_DBSTARTED) {
                own.setJobCRState(ENTERED);
                own.setStagingDBLogLocation(its.getStagingDBLogLocation());
                own.setDBStartPit(its.getDBStartPit());
                own.setCopyState(LOGCOPY_ENTERED);
                its.setCopyState(LOGCOPY_ENTERED);
                its.setParallelJobName(name);
                own.setParallelJobName(peer.jobName);
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s Log Entering as DB is in running state\n", kOp);
            }
        } else if (type == QUORVANE_BACKUP_TYPE_DB && peer.dbType == QUORVANE_BACKUP_TYPE_LOG) {
            if (its.getJobCRState() == ENTERED) {
                r.logEntered = true;
                own.setCopyState(its.getCopyState());
            } else {
                own.setJobCRState(ENTERED);
                own.setParallelJobName(peer.jobName);
            }
        } else if (isLog && peer.dbType == QUORVANE_BACKUP_TYPE_LOG) {
            own.setJobCRState(ENTERED);
            own.setCopyState(LOGCOPY_ENTERED);
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: dual job type %s entering\n", kOp, type);
        } else if (peer.dbType == "dblog") {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s:Parallel db log not supported for this type %s\n", kOp,
                    peer.dbType);
        } else if (name != peer.jobName) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: job %s of the type %s, %s of the type %s exits\n", kOp, name,
                    type, peer.jobName, peer.dbType);
        }
    }
    if (peers.empty()) {
        own.setJobCRState(ENTERED);
        if (isLog) own.setCopyState(LOGCOPY_ENTERED);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Single job type %s entering\n", kOp, type);
    }
    return r;
}

// Polls the records every few seconds while `waiting` says so. 0 when it stopped
// waiting, 1 after the last poll, 5140 on a cancel.
template <class Pred>
int pollStates(JobSession& session, Pred waiting)
{
    for (int polls = 0;; ++polls) {
        bool more = false;
        session.withDBLogStates(
            [&](DBLogSyncState& own, const std::vector<DBLogPeer>& peers) { more = waiting(own, peers); });
        if (!more) return 0;
        if (polls == OracleDBLogRendezvous::kMaxPolls) return 1;
        if (session.isCancelRequested()) return kJobCanceled;
        Clock::sleepSeconds(OracleDBLogRendezvous::kPollSeconds);
    }
}

// Whether a job of that type of the database is inside its copy region.
bool entered(const std::vector<DBLogPeer>& peers, const std::string& type)
{
    for (const DBLogPeer& p : peers)
        if (p.dbType == type && p.state->getJobCRState() == ENTERED) return true;
    return false;
}

int logJobWaits(JobSession& session, bool dbEntered)
{
    if (dbEntered) {
        // The database job publishes its staging log location with DBBACKUP_DBSTARTED,
        // or moves past its own archive-log phase, or fails.
        // A database job that ended without either (it failed before its copy) is not waited for.
        const int rc = pollStates(session, [](DBLogSyncState& own, const std::vector<DBLogPeer>& peers) {
            const DBLOG_DBBACKUP st = own.getDBBackupState();
            return entered(peers, QUORVANE_BACKUP_TYPE_DB) && st <= DBBACKUP_LOGSTARTED &&
                   (own.getStagingDBLogLocation().empty() || st == DBBACKUP_READYLOGSTART || st == DBBACKUP_LOGSTARTED);
        });
        if (rc == kJobCanceled) return rc;
        if (rc == 1) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: DB Log Staging disk location is not set with in the timeout\n",
                    kOp);
            return -1;
        }
    }
    session.withOwnDBLogState([&](DBLogSyncState& own) {
        own.setJobCRState(ENTERED);
        own.setCopyState(LOGCOPY_ENTERED);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Log Entered the race with the DB Log location %s\n", kOp,
                own.getStagingDBLogLocation());
    });
    return 0;
}

int dbJobWaits(JobSession& session, bool logEntered)
{
    for (;;) {
        if (logEntered) {
            // A log job that ended before its copy did is not waited for.
            const int rc = pollStates(session, [](DBLogSyncState& own, const std::vector<DBLogPeer>& peers) {
                const DBLOG_COPY c = own.getCopyState();
                return c != LOGCOPY_SKIPPED && c <= LOGCOPY_STARTED && entered(peers, QUORVANE_BACKUP_TYPE_LOG);
            });
            if (rc == kJobCanceled) return rc;
            if (rc == 1)
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Log backup is not completed and timedout\n", kOp);
        }
        bool logInside = false;
        session.withDBLogStates([&](DBLogSyncState& own, const std::vector<DBLogPeer>& peers) {
            logInside = entered(peers, QUORVANE_BACKUP_TYPE_LOG);
            if (!logInside) own.setJobCRState(ENTERED);
        });
        if (!logInside) return 0;
        // A log job whose copy has ended but that stays inside (a failed one) is looked
        // at again after a pause, not in a busy loop.
        if (session.isCancelRequested()) return kJobCanceled;
        Clock::sleepSeconds(OracleDBLogRendezvous::kPollSeconds);
    }
}

}  // namespace

int OracleDBLogRendezvous::enter(JobSession* session)
{
    if (session == nullptr) return 0;
    const std::string type = session->getDbType();
    if (type != QUORVANE_BACKUP_TYPE_DB && type != QUORVANE_BACKUP_TYPE_LOG) return 0;
    const bool listed = session->withOwnDBLogState([](DBLogSyncState& own) { own.setJobCRState(READY_TOENTER); });
    int rc = OracleHoldPoint::wait(session, "READY_TOENTER", kOp);
    if (rc != 0) return rc;
    // A session that sees no session list still passes its hold points.
    if (!listed) return OracleHoldPoint::wait(session, "ENTERED", kOp);
    ScanResult seen;
    bool waiting = false;
    session->withDBLogStates([&](DBLogSyncState& own, const std::vector<DBLogPeer>& peers) {
        seen = scan(*session, own, peers);
        waiting = own.getJobCRState() == READY_TOENTER;
    });
    if (waiting) {
        rc = type == QUORVANE_BACKUP_TYPE_LOG ? logJobWaits(*session, seen.dbEntered) : dbJobWaits(*session, seen.logEntered);
        if (rc != 0) return rc;
    }
    return OracleHoldPoint::wait(session, "ENTERED", kOp);
}
