// The copy step of an Oracle backup: one volume syncer per staging volume, started on its
// own thread, watched until none runs, stopped on cancel and folded into one code.

#include <list>
#include <vector>

#include "framework/src/JobSession.h"
#include "framework/src/volumes/BackupVolumeSet.h"
#include "framework/src/volumes/StagingVolumeDetails.h"
#include "providers/oracle/backup/OracleBackupMgr.h"
#include "providers/oracle/backup/OracleBackupService.h"
#include "providers/oracle/backup/OracleHoldPoint.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/backup/OracleSessionKill.h"
#include "providers/oracle/host/ShellUtil.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/backup/OracleVolumeSyncer.h"
#include "qrn/common/config/XmlOperations.h"
#include "qrn/common/framework/ExecutionResult.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {

const char* const kFn = "syncStagingVolumes";
const int kJobCanceled = 5140;
const int kLogStagingFull = 5519;
const unsigned kPollSeconds = 30;
const unsigned kCancelSettleSeconds = 60;

}  // namespace

std::shared_ptr<OracleVolumeSyncer> OracleBackupMgr::createVolumeSyncer(const OracleSyncerArgs& args, bool logJob,
                                                                        bool bMkfs)
{
    return createOracleVolumeSyncer(args, logJob, bMkfs);
}

JobSession* OracleBackupMgr::currentSession() const
{
    if (JobSession* bound = JobSession::get()) return bound;
    return oBackupService_ ? oBackupService_->getSessionContext() : nullptr;
}

void OracleBackupMgr::cancelRunningRman(const std::string& dbName)
{
    // The job is cancelled: without the shield each query below would be ended as it starts.
    ShellUtil::CancelShield shield;
    std::list<std::string> strings = {"rmanShell", dbName};
    std::list<std::string> pids;
    if (OracleUtil::getPidsWithProcessStrings(strings, pids) == 0 && !pids.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "%s, process rmanShell process Id for termination upon receiving cancel request\n", kFn);
        OracleUtil::getRunningPidsAndKillFromList(pids, strings);
    }
    strings = {"rman", dbName};
    pids.clear();
    if (OracleUtil::getPidsWithProcessStrings(strings, pids) == 0 && !pids.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "%s, process rman client processes for termination upon receiving cancel request\n", kFn);
        OracleUtil::getRunningPidsAndKillFromList(pids, strings);
    }
    oracleInstance_->cancelRmanJobs();
    strings = {";alter system archive log current;", ";" + dbName + ";", ";db;"};
    pids.clear();
    OracleUtil::getPidsWithProcessStrings(strings, pids);
    Clock::sleepSeconds(kCancelSettleSeconds);
    if (!pids.empty()) OracleUtil::getRunningPidsAndKillFromList(pids, strings);
    oracleInstance_->cancelRmanJobs();

    // The session pids come from a query: only the Oracle user's Oracle and RMAN processes die.
    std::vector<std::string> ospids;
    oracleInstance_->getRmanSessionOSPids(ospids);
    if (ospids.empty()) return;
    const std::string osuser = OracleUtil::getOracleOsuser(dbName);
    uid_t owner = 0;
    if (!oracle_session_kill::uidOfUser(osuser, owner) || owner == 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: no Oracle OS user %s, RMAN session processes left\n", kFn,
                osuser);
        return;
    }
    oracle_session_kill::killSessionProcesses(ospids, owner, kFn);
}

int OracleBackupMgr::syncStagingVolumes(std::shared_ptr<ExecutionResult>, bool& unmap)
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleBackupMgr.syncStagingVolumes: synchronizing staging volume start \n");
    int status = 1;
    JobSession* session = currentSession();
    const std::string jobName = OracleUtil::getCurrentJobName();
    const std::string dbName = oracleInstance_->getName();
    const DATA_MOVEMENT_MODE mode = getDatamovementMode();
    const bool inband = mode == INBAND;
    std::shared_ptr<OracleQuorvaneProcessor> processor = getQuorvaneProcessor();
    // The kind chosen when the job was accepted: the processor's type is read again from the
    // policy options since, and the targets were built for the manager's kind.
    const bool logJob = copiesLogsOnly();
    std::vector<std::shared_ptr<OracleVolumeSyncer>> started;

    if (oracleInstance_->isASMInstance() && mode == OUTOFBAND) recordCrsDependencies(dbName);

    for (const std::shared_ptr<BackupVolumeSet>& set : backupTargets_) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "OracleBackupMgr.syncStagingVolumes Syncing staging volumes of volume set with uuid %s \n", set->getUuid());
        std::vector<SyncerVolumeMetadataMap> maps;
        status = set->fetchSyncerVolumeMetadataMaps(maps);
        if (status != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "OracleBackupMgr.syncStagingVolumes synchronizing staging volume, unable to fetch metadata maps. \n");
            // The earlier sets' syncers must not outlive the step still running.
            for (const auto& s : started) s->notifyQuit();
            for (const auto& s : started) {
                s->wait();
                s->releaseRmanLock(dbName, jobName);
            }
            return status;
        }
        for (const SyncerVolumeMetadataMap& map : maps) {
            bool bMkfs = false;
            if (logJob) {
                const std::vector<StagingVolumeDetails> details = set->getStagingVolumeDetails();
                bMkfs = !details.empty() && details.back().isMakeFs();
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleBackupMgr.syncStagingVolumes. OracleLOGVolumeSyncer.\n");
            } else {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleBackupMgr.syncStagingVolumes. OracleDbVolumeSyncer.\n");
            }
            OracleSyncerArgs args;
            args.volumeSet = set;
            args.metadataMap = map;
            args.options = getOptions();
            args.instance = oracleInstance_;
            args.rmanOptions = rmanOptions_;
            args.backupPiece = backupPiece_;
            args.session = session;
            args.noUnmount = false;
            args.stagingMountPoint = getMountpoint();
            std::shared_ptr<OracleVolumeSyncer> created = createVolumeSyncer(args, logJob, bMkfs);
            if (!created) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleBackupMgr.syncStagingVolumes: no copy task for %s\n",
                        dbName);
                continue;
            }
            setVolumeSyncer(created);
            std::shared_ptr<OracleVolumeSyncer> syncer = getVolumeSyncer();
            syncer->setQuorvaneProcessor(processor);
            if (!inband) {
                syncer->addRmanLock(dbName, jobName);
                status = syncer->open(nullptr);
                if (status != 0) {
                    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Failed syncing volumes, retval %d \n", status);
                    syncer->releaseRmanLock(dbName, jobName);
                    break;
                }
                started.push_back(syncer);
            } else {
                syncer->setMdlApplicationSize(oracleInstance_->getUsedSize());
                syncer->setMdlApplicationReservedSpace(oracleInstance_->getTotalMaxSize());
            }
        }
    }

    if (inband) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "OracleBackupMgr.syncStagingVolumes: synchronizing staging volume in INBAND \n");
        JobSession* own = currentSession();
        if (own == nullptr) return status;
        // The log jobs of the database learn that its backup is done; their copy state is ours.
        own->withDBLogStates([](DBLogSyncState& mine, const std::vector<DBLogPeer>& peers) {
            mine.setDBBackupState(DBBACKUP_DONE);
            for (const DBLogPeer& peer : peers) {
                if (peer.dbType != QUORVANE_BACKUP_TYPE_LOG) continue;
                peer.state->setDBBackupState(DBBACKUP_DONE);
                mine.setCopyState(peer.state->getCopyState());
            }
        });
        // A cancel while held fails the copy step, as at every other hold point.
        const int held = OracleHoldPoint::wait(own, "DBBACKUPDONE", kFn);
        return held != 0 ? held : status;
    }

    bool running = true;
    while (status == 0 && running) {
        Clock::sleepSeconds(kPollSeconds);
        running = false;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_TRACE, "%s running syncer %s\n", kFn, dbName);
        for (const auto& s : started) {
            ExecutionResult r;
            s->getExecutionResult(r);
            if (r.getStatus() == FAILED) {
                status = r.getErrorCode();
                if (!useASM() && !forceASM() && s->checkIOError()) unmap = true;
                break;
            }
            if (r.getStatus() == RUNNING) running = true;
        }
        if (session != nullptr && session->isCancelRequested()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s cancel requested\n", kFn);
            status = kJobCanceled;
            cancelRunningRman(dbName);
            break;
        }
    }

    status = endSyncers(started, status, dbName, jobName);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleBackupMgr.syncStagingVolumes: synchronizing staging volume end \n");
    return status;
}

int OracleBackupMgr::endSyncers(const std::vector<std::shared_ptr<OracleVolumeSyncer>>& started, int status,
                                const std::string& dbName, const std::string& jobName)
{
    if (status != 0) {
        for (const auto& s : started) {
            s->notifyQuit();
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s syncer failed %s\n", kFn, dbName);
        }
    }
    for (const auto& s : started) {
        s->wait();
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s syncer wait %s\n", kFn, dbName);
    }
    std::shared_ptr<OracleQuorvaneProcessor> processor = getQuorvaneProcessor();
    const bool logStaging = processor && processor->isQuorvaneEnabled() && copiesLogsOnly();
    for (const auto& s : started) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s ending syncer %s\n", kFn, dbName);
        s->releaseRmanLock(dbName, jobName);
        setLogSpaceParams(backupPiece_->getFreeLogStagingSize(), backupPiece_->getExistingLogStagingSize(), 0);
        ExecutionResult r;
        s->getExecutionResult(r);
        if (r.getStatus() == FAILED) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleBackupMgr.syncStagingVolumes Failed to sync staging volumes %d\n",
                    r.getErrorCode());
            status = r.getErrorCode();
        }
        if (status != kJobCanceled && logStaging) {
            const uint64_t existing = backupPiece_->getExistingLogStagingSize();
            const uint64_t available = backupPiece_->getAvailableLogStagingSize();
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: existingLogStagingSize %llu, availableStagingSize %llu\n", kFn,
                    static_cast<unsigned long long>(existing), static_cast<unsigned long long>(available));
            // Figures the copy did not measure are the previous backup's: they tell nothing of this disk.
            const bool nearlyFull = s->measuredLogStaging() &&
                                    static_cast<double>(existing) * 10.0 / 100.0 > static_cast<double>(available);
            if (status != 0 && (nearlyFull || status == kLogStagingFull)) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Log Staging Disk is Full\n");
                unmountStagingDisks(kLogStagingFull);
                status = kLogStagingFull;
            }
        }
    }
    return status;
}
