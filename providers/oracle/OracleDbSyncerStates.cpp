// What the database run shows a log job of the same database through the sessions, and
// the failure flag.

#include "framework/src/JobSession.h"
#include "providers/oracle/OracleDbVolumeSyncerRun.h"
#include "providers/oracle/OracleHoldPoint.h"

void OracleDbVolumeSyncer::publishDbStarted(Run&, uint64_t) {}

void OracleDbVolumeSyncer::publishReadyForLogs(Run&) {}

void OracleDbVolumeSyncer::waitForCopyingLogJob(Run&) {}

uint64_t OracleDbVolumeSyncer::lastCopiedEndPit(Run&) { return 0; }

void OracleDbVolumeSyncer::publishDbDone(Run&) {}

void OracleDbVolumeSyncer::setDBBackupFailFlag()
{
    JobSession* session = JobSession::get();
    if (session == nullptr)
        return;
    OracleHoldPoint::wait(session, "DBBACKUPFAILED", "setDBBackupFailFlag");
}
