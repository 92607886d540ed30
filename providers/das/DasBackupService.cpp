#include "providers/das/DasBackupService.h"

#include <memory>
#include <vector>

#include "agentutils/PolicyOptionsParser.h"
#include "framework/src/entity/Application.h"
#include "framework/src/entity/ManagedEntity.h"
#include "framework/src/volumes/BackupVolumeSet.h"
#include "providers/das/BackupSmartVolumeSyncer.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {
const int kErrCanceled = 5140;
const int kErrStagingFull = 5078;
}  // namespace

bool DasBackupService::isAppProtected_Impl(const BackupItem& item) {
    for (const auto& app : applications_) {
        const BackupItem& taken = app->getBackupItem();
        if (taken.getName() == item.getName() && taken.getType() == item.getType()) return true;
    }
    return false;
}

int DasBackupService::syncStagingVolumes_Impl(std::shared_ptr<ExecutionResult> result) {
    if (dataMovementMode_ != OUTOFBAND) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "syncStagingVolumes in INBAND configuration");
        return updateStats();
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "syncStagingVolumes in OUT-OF-BAND configuration");
    int code = 0;
    std::vector<std::unique_ptr<BackupSmartVolumeSyncer>> syncers;

    for (const auto& set : backupTargets_) {
        if (code != 0) break;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Syncing staging volumes of volume set with uuid %s ",
                set->getUuid());
        std::vector<SyncerVolumeMetadataMap> maps;
        code = set->fetchSyncerVolumeMetadataMaps(maps);
        if (code != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed fetching syncer volume metadata maps, err %d ",
                    code);
            break;
        }
        std::string user = authUserName_;
        std::string password = authPassword_;
        PolicyOptionsParser movement(dataMovementOptions_);
        if (movement.findValue("username", user)) movement.findPasswordValue("password", password);

        for (const SyncerVolumeMetadataMap& map : maps) {
            std::vector<std::string> appOptions;
            for (const std::string& xml : map.getAffectedPeXml()) {
                ManagedEntity entity;
                entity.loadEntityFromXml(xml);
                for (const auto& app : applications_) {
                    if (entityNamesApplication(entity, *app)) {
                        appOptions.push_back(app->getBackupItem().getOptions());
                        break;
                    }
                }
            }
            const std::string mountPoint = applications_.size() == 1 ? getStagingdiskMountPoint() : std::string();
            std::unique_ptr<BackupSmartVolumeSyncer> syncer(new BackupSmartVolumeSyncer(
                set, map, user, password, dataMovementOptions_, applications_, sessionContext_, getNoUnMount(),
                mountPoint, appOptions));
            code = syncer->open(nullptr);
            if (code != 0) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Failed syncing volumes, err %d ", code);
                break;
            }
            syncers.push_back(std::move(syncer));
        }
    }

    if (code == 0) {
        bool running = true;
        while (code == 0 && running) {
            Clock::sleepSeconds(1);
            int progress = 0;
            uint64_t bytes = 0;
            double duration = 0;
            running = false;
            for (const auto& syncer : syncers) {
                ExecutionResult current;
                syncer->getExecutionResult(current);
                if (current.isFailed()) {
                    code = current.getErrorCode();
                    setErrorMsg(current.getErrorMsg());
                    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                            "DasBackupService: syncer returned err:%d and triggers quit notification", code);
                    if (getNoUnMap() && syncer->checkIOError()) setUnMapOnFail(true);
                    break;
                }
                if (current.isRunning()) {
                    running = true;
                    progress += current.getProgress();
                } else {
                    progress += 100;
                }
                bytes += current.getDatacopied();
                duration += current.getDuration();
            }
            if (!syncers.empty()) {
                const auto n = syncers.size();
                progress /= static_cast<int>(n);
                bytes /= n;
                duration /= static_cast<double>(n);
            }
            result->setProgress(progress);
            if (bytes != 0) result->setDatacopied(bytes, duration);
            if (sessionContext_ && sessionContext_->isCancelRequested()) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "DasBackupService:%s cancel requested",
                        "syncStagingVolumes_Impl");
                code = kErrCanceled;
                break;
            }
        }
    }
    if (code != 0) {
        for (const auto& syncer : syncers) syncer->notifyQuit();
    }
    for (const auto& syncer : syncers) syncer->wait();
    for (auto& syncer : syncers) {
        setStats(STATCOL_BYTES_COPIED, syncer->getMdlBytesCopied());
        setStats(STATCOL_APPLICATION_SIZE, syncer->getMdlApplicationSize());
        setStats(STATCOL_APPLICATION_RESERVED_SIZE, syncer->getMdlApplicationReservedSpace());
        if (code == kErrStagingFull && !syncer->getRestartJob()) addResizeApp(syncer->getUuid(), 0);
        addHostEvents(syncer->getHostEvents());
        syncer.reset();
    }
    stats[STATCOL_DEVICE_SIZE] = stats[STATCOL_APPLICATION_RESERVED_SIZE];
    stats[STATCOL_ALLOCATED_DEVICE_SIZE] = stats[STATCOL_APPLICATION_RESERVED_SIZE];
    return code;
}

int DasBackupService::exportStagingVolumes_Impl(std::shared_ptr<ExecutionResult>) {
    if (dataMovementMode_ != OUTOFBAND) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "exportStagingVolumes in INBAND configuration");
        return 0;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "exportStagingVolumes in OUT-OF-BAND configuration");
    for (const auto& set : backupTargets_) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Exporting staging volumes of volume set with uuid %s ",
                set->getUuid());
        const int rc = set->exportMappedVolumes();
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "exportStagingVolumes_Impl failed exporting volumes for volumeset %s, err %d", set->getUuid(), rc);
            return rc;
        }
    }
    return 0;
}
