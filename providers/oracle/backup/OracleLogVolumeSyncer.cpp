#include "providers/oracle/backup/OracleLogVolumeSyncer.h"

#include <functional>
#include <utility>
#include <vector>

#include "framework/src/JobSession.h"
#include "framework/src/volumes/BackupVolumeSet.h"
#include "providers/oracle/rman/OracleImageCopyFiles.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/backup/OracleLogFromTime.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/rman/RMANProxy.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {

const int kJobCanceled = 5140;
const int kSwitchLogFailed = 5546;
const int kArchivelogFailed = 5547;
const int kArchivelogMissing = 5548;
const int kControlfileFailed = 5550;

const char* const kFn = "syncFilesets";

// Runs the uncatalog at every end of the run, whichever return it takes.
class UncatalogAtEnd {
public:
    explicit UncatalogAtEnd(std::function<void()> run) : run_(std::move(run)) {}
    ~UncatalogAtEnd() { run_(); }
    UncatalogAtEnd(const UncatalogAtEnd&) = delete;
    UncatalogAtEnd& operator=(const UncatalogAtEnd&) = delete;

private:
    std::function<void()> run_;
};

// The staging folder and the database as the from time asks them.
class StagingBackups : public oracle_logtime::StagingLogBackups {
public:
    StagingBackups(OracleLogVolumeSyncer& syncer, OracleInstance& db, const std::string& archlogDir)
        : syncer_(syncer), db_(db), archlogDir_(archlogDir)
    {
    }
    int fileCount() override { return syncer_.getFileCount(archlogDir_, false); }
    int latestBackupTime(const std::string& tag, std::string& time) override
    {
        const int rc = db_.getArchivelogBackupTimeOnStaging(tag, time);
        // The helper's answer when the query found no backup.
        if (time.find("no output") != std::string::npos)
            time.clear();
        return rc;
    }
    int firstUnbackedTime(const std::string& from, const std::string& backedUp, std::string& first) override
    {
        return db_.getArchivedlogFirstTime(from, backedUp, first);
    }

private:
    OracleLogVolumeSyncer& syncer_;
    OracleInstance& db_;
    std::string archlogDir_;
};

std::string threadList(const std::vector<std::shared_ptr<LogSeq>>& seqs)
{
    std::string list;
    for (const auto& s : seqs)
        list += (list.empty() ? "(" : ",(") + s->getThreadNumber() + "," + s->getEndSequence() + ")";
    return list;
}

}  // namespace

OracleLogVolumeSyncer::OracleLogVolumeSyncer(std::shared_ptr<BackupVolumeSet> bvset,
                                             const SyncerVolumeMetadataMap& metamaps, const std::string& options,
                                             std::shared_ptr<OracleInstance> oi,
                                             std::shared_ptr<RmanBackupOptions> rbo,
                                             std::shared_ptr<OracleBackupPiece> obp, JobSession* sessionContext,
                                             bool noUnmount, const std::string& stagingMountPoint, bool bMkfs)
    : OracleVolumeSyncer(std::move(bvset), metamaps, options, std::move(oi), std::move(rbo), std::move(obp),
                         sessionContext, noUnmount, stagingMountPoint),
      bMkfs_(bMkfs)
{
}

// The thread calls this class's operations: it ends before they go.
OracleLogVolumeSyncer::~OracleLogVolumeSyncer() { wait(); }

int OracleLogVolumeSyncer::fail(int code)
{
    setLogBackupFailFlag();
    return code;
}

int OracleLogVolumeSyncer::syncFilesets()
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleLogVolumeSyncer: synchronizing staging volume filesets \n");
    std::vector<SyncerVolumeMetadataMap> maps;
    int retval = volumeSet_ ? volumeSet_->fetchSyncerVolumeMetadataMaps(maps) : 0;
    if (retval != 0)
        return fail(retval);

    std::string ouser;
    const std::string archlogDir = getTgtMountpoint() + "/" + "archivelog";
    retval = prepareStagingFolders(archlogDir, ouser);
    if (retval != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "OracleLogVolumeSyncer: synchronizing staging volume, failed to change permission on %s\n",
                getTgtMountpoint());
        return fail(retval);
    }
    rmanOptions_->setDestination(getTgtMountpoint());
    // Pieces on the staging that production's control file records count there as the
    // database's own disk backups: its deletion policy and recovery area would let logs go
    // before the DBA's own backups take them. None stays after the run.
    const UncatalogAtEnd uncatalog([this] { uncatalogStaging(); });
    if ((retval = announceLogBackup()) != 0)
        return fail(retval);

    if (!OracleUtil::isFileExists(archlogDir))
        OracleUtil::prepareDirectory(archlogDir);
    OracleUtil::changeOwnership(archlogDir, ouser);
    cleanFirstGeneration(archlogDir);

    const std::string rmanLog = rmanOptions_->getRmanLog();
    if (!rmanLog.empty()) {
        // RMAN and its "host 'date >> log'" lines append to it as the database's owner.
        if (!oracle_imagecopy::prepareRmanLog(rmanLog, ouser))
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: RMAN log %s is not a plain file that %s can write\n",
                    "OracleLogVolumeSyncer", rmanLog, ouser);
        rotateRmanLog(rmanLog, rmanLogNumber(), rmanLogRotateSize());
    }
    const std::string dbName = oracleInstance_->getName();
    if (rmanOptions_->getTag().empty())
        rmanOptions_->setTag(OracleUtil::generateTag(dbName));
    rmanOptions_->setArchiveLogDestination(archlogDir);
    uint64_t logretentionday = lsprocessor_->getLogBackupRetention();
    if (logretentionday == 0)
        logretentionday = 7;
    deleteAgedChildFiles(archlogDir, logretentionday);

    setCrosscheckDaily();
    rmanOptions_->setLogBackupRetention(logretentionday);
    rmanOptions_->setPrevDbEndPit(lsprocessor_->getPrevDBEndPit());
    rmanOptions_->setPrevLogEndPit(lsprocessor_->getPrevLogEndPit());
    limitCrosscheck();
    setlogbackupstarttime(getUTCSystemtime());

    auto rp = std::make_shared<RMANProxy>(oracleInstance_, rmanOptions_);
    const std::string jobname = OracleUtil::getCurrentJobName();
    const std::string stars(42, '*');
    rp->logOperationName(stars + jobname + stars, rmanLog);
    if ((retval = waitBeforeRman()) != 0)
        return fail(retval);

    // Production's RMAN configuration stays as the DBA set it: a job killed midway must not
    // leave control-file autobackups off, nor do the DBA's own backups lose them meanwhile.
    rp->logOperationName(jobname + "_Quorvane_Archivelog_Backup_Start", rmanLog);
    const uint64_t archivetime = getUTCSystemtime() * 1000 - 60000;
    std::string tmarker;
    rp->getSystemDate(tmarker);
    backupPiece_->setArchiveCompletionTime(archivetime);

    std::string child;
    OracleUtil::findValue(options_, "oraclechildbackup", child);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "OracleLogVolumeSyncer: synchronizing staging volume is childbackup  %s\n", child);
    std::string result;
    // The redo since each thread's last switch is in no archived log: every enabled thread
    // is switched (on a standby, its primary) before the sequences are read, or the points
    // since then could never be reached. The end recorded below is what was copied, so a
    // failed switch costs only those points unless the options want it to fail the job.
    retval = rp->archiveLogCurrent(result);
    if (retval != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "OracleLogVolumeSyncer: synchronizing log staging volume, failed to switch archivelog on primary "
                "node %s\n",
                result);
        if (rmanOptions_->failOnSwitchlogFailure())
            return fail(kSwitchLogFailed);
    }

    const uint64_t origEndPit = lsprocessor_->getPrevLogEndPit();
    updateLogSequence(rp, bMkfs_);
    oracleInstance_->setLogSequences(backupPiece_->getLogSeqVec());
    catalogStaging(*rp, archlogDir);
    purgeByRetention(*rp);

    oracle_logtime::FromTimeInputs in;
    in.archivetime = archivetime;
    in.logretentionday = logretentionday;
    in.prevDBBeginPit = lsprocessor_->getPrevDBBeginPit();
    in.lastArchiveTime = oracleInstance_->getArchiveTime();
    in.nextFromTime = backupPiece_->getNextFromTime();
    in.nowSeconds = OracleUtil::getUTCSystemtime();
    in.dbName = dbName;
    StagingBackups staging(*this, *oracleInstance_, archlogDir);
    oracle_logtime::FromTime from = oracle_logtime::computeFromTime(in, staging);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "OracleLogVolumeSyncer: synchronizing staging volume, backup log using from time %s\n", from.fromtime);
    std::string archlogbackupstart;
    oracleInstance_->getDBSystemTimeStr(archlogbackupstart);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "OracleLogVolumeSyncer: synchronizing staging volume, backup log start at %s\n", archlogbackupstart);
    const std::string brktime =
        oracle_logtime::computeBreakTime(from, databaseStartPit(), [this](const std::string& hostText) {
            return OracleUtil::convertTime(hostText, oracleInstance_);
        });

    // A split backup whose first part fails does not run the second: both count alike.
    std::string nextFrom = from.fromtime;
    retval = 0;
    if (!brktime.empty()) {
        retval = rp->backupArchivelog(from.fromtime, brktime, true, archlogDir, result, from.skipTzConvert);
        nextFrom = brktime;
        Clock::sleepSeconds(5);
    }
    const std::string tstampdbcopyfile = timestampFileName();
    if (retval == 0) {
        writeTimestampFile(tstampdbcopyfile);
        retval = rp->backupArchivelog(nextFrom, "", false, archlogDir, result, from.skipTzConvert);
    }
    rp->logOperationName(jobname + "_Quorvane_Archivelog_Backup_Complete", rmanLog);

    const std::string threads = threadList(backupPiece_->getLogSeqVec());
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s, getting db archived log's first_time for %s\n", kFn, threads);
    bool endUnknown = false;
    if (!threads.empty()) {
        const int rev = oracleInstance_->queryArchivelogNextFTime(threads);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s, getting archived log's next from time for %s\n", kFn,
                oracleInstance_->getArchivelogNextFTime());
        if (rev == 0) {
            backupPiece_->setNextFromTime(oracleInstance_->getArchivelogNextFTime());
            // The range reaches only as far as the copied redo: the earliest, over the
            // threads, of where each thread's last copied log ends.
            std::string dbNow;
            uint64_t copiedEnd = 0;
            if (oracleInstance_->getDBSystemTimeStr(dbNow) == 0 &&
                oracle_logtime::dbClockToUtc(oracleInstance_->getArchivelogNextFTime(), dbNow,
                                             OracleUtil::getUTCSystemtime(), copiedEnd)) {
                capEndTime(copiedEnd);
            } else {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s, end of the copied redo %s not read against %s\n",
                        kFn, oracleInstance_->getArchivelogNextFTime(), dbNow);
                endUnknown = true;
            }
        } else {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s, no next time for the last logs %s\n", kFn, threads);
            endUnknown = true;
        }
    }
    recordStagingSpace();
    if (retval != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "OracleLogVolumeSyncer: synchronizing staging volume, failed to backup archivelog %s\n", result);
        return fail(kArchivelogFailed);
    }
    rp->crosscheckArchiveBackup(result, false);
    std::string archlogbackupcomplete;
    oracleInstance_->getDBSystemTimeStr(archlogbackupcomplete);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "OracleLogVolumeSyncer: synchronizing staging volume, backup log completed at %s\n", archlogbackupcomplete);

    // Nothing new backed up: the chain keeps the end of what it had.
    uint64_t inputs = 0;
    if (oracleInstance_->queryLastArchivelogBackupInputbytes(archlogbackupstart, archlogbackupcomplete, inputs) != 0 ||
        inputs == 0) {
        if (origEndPit != 0) {
            updateEndtime(origEndPit);
            backupPiece_->setArchiveCompletionTime(origEndPit * 1000);
        } else {
            backupPiece_->setArchiveCompletionTime(from.predbtime < archivetime ? from.predbtime : archivetime);
        }
    }
    std::string rmanMsg;
    if (evaluateRmanJobStatus(rp, "archivelog backup", rmanMsg)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "OracleLogVolumeSyncer: Quorvane archivelog backup: %s \n",
                rmanMsg);
        return fail(kArchivelogFailed);
    }
    JobSession* ctx = JobSession::get();
    if (ctx != nullptr && ctx->isCancelRequested()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s cancel requested, exit from volumeSyncer post archivelog backup\n", kFn);
        return fail(kJobCanceled);
    }
    setHandle(rmanOptions_->getDestination() + "/" + "archivelog");
    if (!chainIsWhole(*rp)) return fail(kArchivelogMissing);
    // A range whose end cannot be told would offer points no copied log reaches.
    if (endUnknown || !validateLogBackups(rp)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "OracleLogVolumeSyncer: synchronizing staging volume, backed up archivelog may have gaps\n");
        return fail(kArchivelogMissing);
    }

    rp->logOperationName(jobname + "_Quorvane_Controlfile_Backup_Start", rmanLog);
    result.clear();
    retval = rp->backupControlfile(result);
    rp->logOperationName(jobname + "_Quorvane_Controlfile_Backup_Complete", rmanLog);
    if (retval != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "OracleLogVolumeSyncer: synchronizing staging volume, failed to backup controlfile with archivelog "
                "backup %s\n",
                result);
        return fail(kControlfileFailed);
    }
    if (evaluateRmanJobStatus(rp, "controlfile backup", rmanMsg)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "OracleLogVolumeSyncer: synchronizing staging volume: %s \n",
                rmanMsg);
        return fail(kControlfileFailed);
    }
    oracleInstance_->createPfile(ouser, rmanOptions_->getDestination(), rmanOptions_->getParameterDestination(),
                                 rmanOptions_->getTag(), false, false, result);

    if ((retval = endLogBackup(archlogDir, tstampdbcopyfile)) != 0)
        return fail(retval);

    uint64_t bytes = 0;
    if (rp->getRmanOutputBytes(tmarker, bytes))
        setMdlBytesCopied(bytes);
    setMdlApplicationSize(0);
    setMdlApplicationReservedSpace(backupPiece_->getStagingVDiskSize());
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "OracleLogVolumeSyncer: synchronizing staging volume filesets completed\n");
    return 0;
}
