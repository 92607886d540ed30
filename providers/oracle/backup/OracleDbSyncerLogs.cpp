// The database run's log stages: the log switch, on a physical standby the wait for the
// primary's logs, the archive-log backup in step with a log job of the same database,
// and the checks after it.

#include <cstdlib>
#include <list>
#include <map>

#include "agentutils/ConnectorConfig.h"
#include "providers/oracle/backup/OracleDbVolumeSyncerRun.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/rman/RMANProxy.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"

namespace {

ConnectorConfig& config() { return KeldoraSingleton<ConnectorConfig>::ref(); }

}  // namespace

int OracleDbVolumeSyncer::switchLogs(Run& run)
{
    OracleInstance& db = *oracleInstance_;
    backupPiece_->setArchiveCompletionTime(getUTCSystemtime() * 1000 - 60000);
    run.result.clear();
    run.retval = run.rp->archiveLogCurrent(run.result);
    if (db.isPhysicalStandby()) {
        if (run.retval != 0 && rmanOptions_->failOnSwitchlogFailure()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "%s: log switch on primary failed with exit code %d and message: %s\n", "syncFilesets", run.retval,
                    run.result);
            return failRun(run, dbsync::kSwitchLogFailed);
        }
        Clock::sleepSeconds(120);
    } else if (run.retval != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "OracleDbVolumeSyncer: log switch failed with exit code %d \n",
                run.retval);
        return failRun(run, dbsync::kSwitchLogFailed);
    }
    if (!db.isPhysicalStandby())
        return 0;

    const int wto = config().get<int>(ConnectorConfig::DG_LOG_WAIT_TIMEOUT);
    std::string checkTime = OracleUtil::formatTimeString(std::to_string(getUTCSystemtime() * 1000));
    std::map<int, int> plogs;
    std::map<int, int> slogs;
    db.getPrimaryArchivedLogDetails(run.dgprimarybaseline, checkTime, plogs);
    db.getStandbyArchivedLogDetails(run.dgprimarybaseline, checkTime, slogs);
    int wcounter = 0;
    while (!standbyMatchesPrimary(plogs, slogs)) {
        if (wcounter > wto)
            break;
        // The limit is the site's and may be years; a cancel must not wait for it.
        if (const int rc = cancelCheck(run, "%s cancel requested, exit from volumeSyncer waiting for the standby\n"))
            return rc;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "%s, waiting for 3 min for primary and standby archivelog to sync up, has been waiting for %d\n",
                "syncFilesets", wcounter);
        Clock::sleepSeconds(180);
        wcounter += 180;
        checkTime = OracleUtil::formatTimeString(std::to_string(getUTCSystemtime() * 1000));
        slogs.clear();
        db.getStandbyArchivedLogDetails(run.dgprimarybaseline, checkTime, slogs);
    }
    if (wcounter >= wto)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s, has been waiting for log from primary for %d, exceeded timeout value of %d\nproceed with log "
                "backup on standby\n",
                "syncFilesets", wcounter, wto);
    return 0;
}

int OracleDbVolumeSyncer::recordLogSequences(Run& run)
{
    updateLogSequence(run.rp, false);
    oracleInstance_->setLogSequences(backupPiece_->getLogSeqVec());
    return cancelCheck(run, "%s cancel requested, exit from volumeSyncer pre archivelog backup\n");
}

int OracleDbVolumeSyncer::backupArchiveLogs(Run& run)
{
    OracleInstance& db = *oracleInstance_;
    const char* const fn = "syncFilesets";
    run.result.clear();
    marker(run, "_Archivelog_Backup_Start");
    run.failOnArchiveCheck = true;
    run.retval = db.getDBSystemTimeStr(run.archlogbackupstart);
    if (run.retval != 0 || run.archlogbackupstart.find("SP2-") != std::string::npos)
        run.failOnArchiveCheck = false;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "OracleDbVolumeSyncer: synchronizing staging volume, backup log start at %s\n", run.archlogbackupstart);
    publishReadyForLogs(run);
    if (const int rc = holdPoint(run, "READYTOLOGSTART"))
        return rc;
    if (const int rc = waitForCopyingLogJob(run))
        return rc;
    if (const int rc = holdPoint(run, "LOGBACKUPSTARTED"))
        return rc;

    const bool standby = db.isPhysicalStandby();
    // A standby's from-time is the applied-log text, which a log job's end cannot move.
    if (!standby) {
        const uint64_t start = std::strtoull(run.archiveTstart.c_str(), nullptr, 10);
        const uint64_t lastPit = lastCopiedEndPit(run);
        const uint64_t end = lastPit * 1000;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "%s: archiveTstartStr: %s, archiveTStartInt: %lld, logjobLastCopiedEndPit: %lld\n", fn,
                run.archiveTstart, static_cast<long long>(start), static_cast<long long>(end));
        if (lastPit != 0 && start < end) {
            run.archiveTstart = std::to_string(end);
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: new archiveTstart: %s\n", fn, run.archiveTstart);
        }
    }
    const std::string from = standby ? run.archiveTstart : OracleUtil::formatTimeString(run.archiveTstart);
    run.archiveStatus = run.rp->backupArchivelog(from, "", false, run.archlogDir, run.archiveOutput, standby);
    run.result = run.archiveOutput;
    db.getDBSystemTimeStr(run.archlogbackupcomplete);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "OracleDbVolumeSyncer: synchronizing staging volume, backup log completed at %s\n",
            run.archlogbackupcomplete);
    publishDbDone(run);
    if (const int rc = holdPoint(run, "DBBACKUPDONE"))
        return rc;
    marker(run, "_Archivelog_Backup_Complete");
    return 0;
}

int OracleDbVolumeSyncer::afterArchiveLogs(Run& run)
{
    OracleInstance& db = *oracleInstance_;
    const char* const fn = "syncFilesets";
    const bool standby = db.isPhysicalStandby();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "OracleDbVolumeSyncer: synchronizing staging volume, check any datafile dropped during incremental level1 "
            "and archivelog backup\n");
    marker(run, "_Crosscheck_Processing_Obsolete_Start");
    const bool foundDroppedDF = removeObsolete(run, " post archivelog backup");
    if (foundDroppedDF && config().get<bool>(ConnectorConfig::OBSOLETE_PROCESSING_RETRY_INCREMENTAL)) {
        marker(run, "_Retry_Level_1_Backup_Merge_Start");
        std::string out;
        run.rp->level1IncrBackup(out);
        marker(run, "_Retry_Level_1_Backup_Merge_Complete");
    }
    marker(run, "_Crosscheck_Processing_Obsolete_Complete");

    marker(run, "_Archivelog_Catchup_Backup_Start");
    const std::string from = standby ? run.archiveTstart : OracleUtil::formatTimeString(run.archiveTstart);
    std::string out;
    run.rp->archiveLogCurrent(out);
    run.rp->catchupArchivelogBackup(from, run.archlogDir, out, false);
    marker(run, "_Archivelog_Catchup_Backup_Complete");

    std::string thrseqparam;
    for (const auto& seq : backupPiece_->getLogSeqVec())
        thrseqparam += (thrseqparam.empty() ? "(" : ",(") + seq->getThreadNumber() + "," + seq->getEndSequence() + ")";
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s, getting db archived log's first_time for %s\n", fn,
            thrseqparam);
    if (!thrseqparam.empty()) {
        const int rev = db.queryArchivelogNextFTime(thrseqparam);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s, getting archived log's next from time for %s\n", fn,
                db.getArchivelogNextFTime());
        if (rev == 0)
            backupPiece_->setNextFromTime(db.getArchivelogNextFTime());
    }

    // The archive-log backup is judged by its own output, not by the catch-up's.
    run.result = run.archiveOutput;
    if (run.archiveStatus != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "OracleDbVolumeSyncer: synchronizing staging volume, failed to backup archive log files %s \n",
                run.result);
        return failCopy(run, "OracleDbVolumeSyncer: out of space while backing up archivelogs, %s\n",
                        dbsync::kArchivelogFailed);
    }
    uint64_t inputbytes = 0;
    run.retval = db.queryLastArchivelogBackupInputbytes(run.archlogbackupstart, run.archlogbackupcomplete, inputbytes);
    if (run.retval != 0 || inputbytes == 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "OracleDbVolumeSyncer: input bytes for archivelogs backup is 0.\n");
        if (standby) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "%s, no archived log satisfy the time found to backup, they will be backed up in the following "
                    "quorvane log backup.\n",
                    fn);
            run.failOnArchiveCheck = false;
        }
        if (run.failOnArchiveCheck)
            return failRun(run, dbsync::kArchivelogFailed);
    }
    if (evaluateRmanJobStatus(run.rp, "archivelog backup", run.rmanMsg)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "OracleDbVolumeSyncer: synchronizing staging volume: %s \n",
                run.rmanMsg);
        return failRun(run, dbsync::kArchivelogFailed);
    }
    if (checkResultForError(dbsync::kOraErrors, run.result)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "OracleVolumeSyncer: Error while backing up archivelog, %s\n",
                run.result);
        return failRun(run, dbsync::kArchivelogFailed);
    }

    std::list<std::string> duplicates;
    if (db.getImageDuplicateCopyFilePaths(rmanOptions_->getTag(), duplicates) == 0 && !duplicates.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s, cleanup %d duplicated image copies\n", fn,
                static_cast<int>(duplicates.size()));
        run.retval = run.rp->cleanupDuplicateImageCopies(duplicates, run.result);
        if (run.retval != 0)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "%s, cleanup duplicated image copies returned error code %d, with message %s\n", fn, run.retval,
                    run.result);
        else if ((run.retval = run.rp->cleanupStaleImagesFromControlFile(duplicates, run.result)) != 0)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "%s, cleanup duplicated image copies from control file returned error code %d, with message %s\n",
                    fn, run.retval, run.result);
    }
    setHandle(rmanOptions_->getDestination() + OracleUtil::getPathSeparator() + "archivelog");
    return 0;
}
