// The database run's copy stages: catalog of the staging copies, removal of obsolete
// copies, the start announcement, the level 0 copy and the level 1 backup merged into the
// copies, both retried while an online datafile move runs.

#include <cstdlib>
#include <list>

#include "providers/oracle/backup/OracleDbVolumeSyncerRun.h"
#include "providers/oracle/rman/OracleImageCopyFiles.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/rman/RMANProxy.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {

const char* boolText(bool b) { return b ? "true" : "false"; }

int leadingInt(const std::string& text)
{
    return static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
}

}  // namespace

int OracleDbVolumeSyncer::catalogStagingCopies(Run& run)
{
    OracleInstance& db = *oracleInstance_;
    RMANProxy& rp = *run.rp;
    const std::string tag = rmanOptions_->getTag();
    std::string rmanmetadata;
    run.hasstagingcopy = rp.queryBackupDatafiles(tag, rmanmetadata) == 0 &&
                         hasImagecopyOnStaging(rp.getDataDestination(), rmanmetadata);
    run.needCatalog = true;
    if (rmanOptions_->donotUncatalog()) {
        std::string icnumber;
        rp.isImageCopyExists(tag, icnumber);
        const int imagecopies = leadingInt(icnumber);
        if (imagecopies != 0) {
            run.needCatalog = !run.hasstagingcopy && run.filesOnStaging > 0;
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "OracleVolumeSyncer: synchronizing staging volume, found imagecompies, skip cataloging. %d\n",
                    imagecopies);
        }
    }
    rp.getSystemDate(run.tmarker);
    run.hostStartMillis = getUTCSystemtime() * 1000;
    run.archiveTstart = std::to_string(run.hostStartMillis);
    if (db.isPhysicalStandby()) {
        std::string applied;
        if (db.queryDGDBLogMaxAppliedTime(applied) != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "OracleDbVolumeSyncer: failed to get Dataguard applied log max completion time for  %s \n",
                    run.dbname);
            return failRun(run, dbsync::kArchivelogFailed);
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "OracleDbVolumeSyncer: Dataguard applied log max completion time for  %s \n", applied);
        run.archiveTstart = applied;
        uint64_t baselineTime = 0;
        if (db.getPrimaryBaselineTime(run.dgprimarybaseline, baselineTime) != 0)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s error getting baseline archivelog time from primary\n",
                    "syncFilesets");
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s primaryBaseline=%s, primaryBaselineTS=%lld\n",
                "syncFilesets", run.dgprimarybaseline, static_cast<long long>(baselineTime));
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "OracleDbVolumeSyncer: synchronizing staging volume: tmarker %s \n",
            run.archiveTstart);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "OracleDbVolumeSyncer: process cataloging: numfiles=%d, hasstagingcopy=%s, needCatalog=%s, "
            "firstIngest=%s \n",
            run.filesOnStaging, boolText(run.hasstagingcopy), boolText(run.needCatalog), boolText(run.firstIngest));

    std::string out;
    if (!(run.needCatalog || run.firstIngest || !run.hasstagingcopy)) {
        rp.crossCheckCleanup("backup", out);
        rp.crossCheckCleanup("copy", out);
        rp.catalogBackupPieces(out);
        return 0;
    }
    marker(run, "_Crosscheck_Backup_Before_Cataloging_Start");
    rp.crossCheckCleanup("backup", out);
    rp.crossCheckCleanup("copy", out);
    marker(run, "_Crosscheck_Backup_Before_Cataloging_Complete");
    marker(run, "_Catalog_Backup_Images_On_Stagingdisk_Start");
    run.result.clear();
    run.retval = rp.catalogBackupPieces(run.result);
    marker(run, "_Catalog_Backup_Images_On_Stagingdisk_Complete");
    if (run.retval != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "OracleDbVolumeSyncer: synchronizing staging volume, unable to catalog image copies. \n");
        return failRun(run, dbsync::kCatalogFailed);
    }
    if (checkResultForError(dbsync::kOraErrors, run.result)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "OracleDbVolumeSyncer: Error while cataloging backup directory, %s\n", run.result);
        return failRun(run, dbsync::kCatalogFailed);
    }
    return 0;
}

bool OracleDbVolumeSyncer::removeObsolete(Run& run, const char* what)
{
    std::list<std::string> obsoletes;
    if (oracleInstance_->getObsoleteImageCopies(rmanOptions_->getTag(), obsoletes) != 0 || obsoletes.empty())
        return false;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s, cleanup %d obsolete image copies%s\n", "syncFilesets",
            static_cast<int>(obsoletes.size()), what);
    run.retval = run.rp->cleanupObsoleteImageCopies(obsoletes, run.result);
    if (run.retval != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s, cleanup obsolete image copies returned errorcode %d, with message %s\n", "syncFilesets",
                run.retval, run.result);
        return true;
    }
    run.retval = run.rp->cleanupStaleImagesFromControlFile(obsoletes, run.result);
    if (run.retval != 0)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s, cleanup obsolete image copies from control file returned error code %d, with message %s\n",
                "syncFilesets", run.retval, run.result);
    return true;
}

int OracleDbVolumeSyncer::removeObsoleteCopies(Run& run)
{
    run.rp->deleteBackup("", run.result);
    removeObsolete(run, "");
    return cancelCheck(run, "%s cancel requested, exit from volumeSyncer post catalog level0\n");
}

int OracleDbVolumeSyncer::announceStart(Run& run)
{
    // A standby's from-time is the applied-log text: the log job is shown the host time.
    publishDbStarted(run, run.hostStartMillis / 1000);
    if (const int rc = holdPoint(run, "DBBACKUPSTARTED"))
        return rc;
    setlogbackupstarttime(getUTCSystemtime());
    return 0;
}

// One copy attempt's failure: whether to retry, or the code that ends the run (0 to go on
// with ignorable errors, set in ignorable).
int OracleDbVolumeSyncer::judgeCopyFailure(Run& run, const CopyTexts& texts, int retrycount, bool& retry,
                                           bool& ignorable)
{
    if (retrycount != 0 && run.rp->hasIgnorableErrorInLog()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Ignoring warnings in RMAN log\n", "syncFilesets");
        ignorable = true;
        return 0;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, static_cast<KELDORA_LOGGER_SEVERITY>(texts.failureSeverity), texts.failureLine);
    if ((checkResultForError(dbsync::kDatafileMissing, run.result) || run.rp->hasRetriableErrorInLog()) &&
        oracleInstance_->dataMigrationRunning()) {
        retry = true;
        return 0;
    }
    return failCopy(run, texts.outOfSpaceLine, texts.failureCode);
}

int OracleDbVolumeSyncer::failCopy(Run& run, const char* outOfSpaceLine, int code)
{
    if (checkResultForError(dbsync::kOutOfSpace, run.result)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, outOfSpaceLine, run.result);
        return failRun(run, dbsync::kOutOfSpaceCode);
    }
    return failRun(run, code);
}

void OracleDbVolumeSyncer::pauseBeforeRetry(const char* level, int retrycount)
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "%s: Waiting for 2 minutes before attempting retry %d of level %s backup\n", "syncFilesets", retrycount,
            level);
    Clock::sleepSeconds(dbsync::kRetryPauseSeconds);
}

int OracleDbVolumeSyncer::levelZero(Run& run)
{
    static const CopyTexts texts = {
        KELDORA_WARN, "OracleDbVolumeSyncer: synchronizing staging volume, failed on updating level 0 image copy. \n",
        "OracleDbVolumeSyncer: out of space while performing level 0 backup, %s\n", dbsync::kLevel0Failed};
    bool ignorable = false;
    bool retry = false;
    int status = 0;
    for (int retrycount = 0;;) {
        if (retry)
            pauseBeforeRetry("0", retrycount);
        run.result.clear();
        retry = false;
        status = 0;
        if (run.firstIngest || run.forceLevelZero) {
            run.levelZeroRan = true;
            marker(run, "_Level_0_Backup_Start");
            status = run.rp->level0IncrBackup(run.result);
            marker(run, "_Level_0_Backup_Complete");
            if (status != 0) {
                if (const int rc = judgeCopyFailure(run, texts, retrycount, retry, ignorable))
                    return rc;
                if (ignorable)
                    break;
            }
        } else if ((run.needCatalog || !run.hasstagingcopy) && oracleInstance_->getMajorVersion() <= 12) {
            marker(run, "_Catalog_ImageCopy_As_Level_0_Start");
            status = run.rp->catalogDatafilesLevel0(run.result);
            marker(run, "_Catalog_ImageCopy_As_Level_0_Complete");
        }
        if (const int rc = cancelCheck(run, "%s cancel requested, exit from volumeSyncer post catalog level0\n"))
            return rc;
        if (!retry || ++retrycount > dbsync::kMaxRetries)
            break;
    }
    run.rmanMsg.clear();
    if (ignorable)
        return 0;
    if (status != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "OracleDbVolumeSyncer: synchronizing staging volume, failed on updating level 0 image copy. \n");
        return failCopy(run, texts.outOfSpaceLine, dbsync::kCatalogFailed);
    }
    if (evaluateRmanJobStatus(run.rp, "level 0 backup", run.rmanMsg)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "OracleDbVolumeSyncer: synchronizing staging volume: %s \n",
                run.rmanMsg);
        return failRun(run, dbsync::kLevel0Failed);
    }
    if (checkResultForError(dbsync::kOraErrors, run.result)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "OracleVolumeSyncer: Error while acquiring level 0 copies, %s\n",
                run.result);
        return failRun(run, dbsync::kLevel0Failed);
    }
    return 0;
}

int OracleDbVolumeSyncer::levelOneMerge(Run& run)
{
    static const CopyTexts texts = {
        KELDORA_INFO,
        "OracleDbVolumeSyncer: synchronizing staging volume, failed on updating level 1 backup and update. \n",
        "OracleDbVolumeSyncer: out of space while performing level 1 backup and merge, %s\n", dbsync::kLevel1Failed};
    if (const int rc = cancelCheck(run, "%s cancel requested, exit from volumeSyncer pre level1 backup&merge\n"))
        return rc;
    OracleInstance& db = *oracleInstance_;
    run.result.clear();
    if (db.getMajorVersion() > 11 && db.getDbCompatibility() > 11 && (run.firstIngest || run.forceLevelZero)) {
        marker(run, "_Catalog_ImageCopy_As_Level_0_Post_MSB_Start");
        run.rp->catalogDatafilesLevel0(run.result);
        marker(run, "_Catalog_ImageCopy_As_Level_0_Post_MSB_Complete");
    }
    if (const int rc = holdPoint(run, "LEVEL1MERGESTART"))
        return rc;
    db.getVersion(run.ver);
    run.tag.clear();
    bool ignorable = false;
    bool retry = false;
    for (int retrycount = 0;;) {
        if (retry)
            pauseBeforeRetry("1", retrycount);
        run.result.clear();
        retry = false;
        marker(run, "_Level_1_Backup_Merge_Start");
        const int status = run.rp->level1IncrBackup(run.result);
        run.tag.clear();
        if (oracle_imagecopy::levelOneNeedsOwnTag(run.ver))
            run.rp->getRmanTag(run.tmarker, run.tag);
        marker(run, "_Level_1_Backup_Merge_Complete");
        if (status != 0) {
            if (const int rc = judgeCopyFailure(run, texts, retrycount, retry, ignorable))
                return rc;
            if (ignorable)
                break;
        }
        if (const int rc = cancelCheck(run, "%s cancel requested, exit from volumeSyncer post catalog level1\n"))
            return rc;
        if (!retry)
            break;
        // Retries that end with a failed attempt fail the stage.
        if (++retrycount > dbsync::kMaxRetries)
            return failCopy(run, texts.outOfSpaceLine, dbsync::kLevel1Failed);
    }
    if (ignorable)
        return 0;
    if (checkResultForError(dbsync::kOraErrors, run.result)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "OracleVolumeSyncer: Error while merging update, %s\n",
                run.result);
        return failRun(run, dbsync::kLevel1Failed);
    }
    if (evaluateRmanJobStatus(run.rp, "level 1 backup and update", run.rmanMsg)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "OracleDbVolumeSyncer: synchronizing staging volume: %s \n",
                run.rmanMsg);
        return failRun(run, dbsync::kLevel1Failed);
    }
    return 0;
}
