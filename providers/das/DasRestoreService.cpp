#include "providers/das/DasRestoreService.h"

#include <memory>
#include <vector>

#include "agentutils/PolicyOptionsParser.h"
#include "framework/src/entity/ManagedEntity.h"
#include "framework/src/volumes/RestoreVolumeSet.h"
#include "providers/FileSystem.h"
#include "providers/das/RestoreSmartVolumeSyncer.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {
const int kErrCanceled = 5140;
}  // namespace

bool DasRestoreService::isApplicationSupported(ManagedEntity& entity) {
    const std::string& type = entity.getType();
    return type == "FileSystem" || type == "NFS" || type == "CIFS";
}

std::shared_ptr<Application> DasRestoreService::getMountedAppInstance(std::map<std::string, std::string>& volumeMap,
                                                                      ManagedEntity& entity, NameValueCollection&,
                                                                      bool) {
    for (const auto& entry : volumeMap) {
        if (entry.second == entity.getName()) return getFsAppInstance(entry.first, "FileSystem");
    }
    return nullptr;
}

int DasRestoreService::syncLiveVolumesFromStagingVolumes_Impl(std::shared_ptr<ExecutionResult>) {
    if (dataMovementType_ != OUTOFBAND) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "syncLiveVolumesFromStagingVolumes_Impl NOOP for INBAND ");
        return 0;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "DasRestoreService: syncLiveVolumesFromStagingVolumes_Impl in OUT-OF-BAND configuration ");
    int code = 0;
    std::vector<std::shared_ptr<RestoreSmartVolumeSyncer>> syncers;
    for (const auto& set : volumeSets_) {
        if (code != 0) break;
        std::string user = authUserName_;
        std::string password = authPassword_;
        PolicyOptionsParser movement(dataMovementOptions_);
        if (movement.findValue("username", user)) movement.findPasswordValue("password", password);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "DasRestoreService: Syncing volumes of volume set with uuid %s ",
                set->getUuid());
        std::vector<SyncerVolumeMetadataMap> maps;
        code = set->fetchSyncerVolumeMetadataMaps(maps);
        if (code != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed fetching syncer volume metadata maps, err %d ",
                    code);
            break;
        }
        if (user.empty()) {
            for (const std::string& xml : set->getAffectedProtectableEntityXml()) {
                if (!user.empty()) break;
                ManagedEntity entity;
                entity.loadEntityFromXml(xml);
                if (entity.getType() != "CIFS") continue;
                for (const auto& app : applications_) {
                    auto share = std::dynamic_pointer_cast<CIFS>(app);
                    if (share && app->getType() == "CIFS" && app->getName() == entity.getName()) {
                        user = share->getUsername();
                        password = share->getPassword();
                        break;
                    }
                }
            }
        }
        for (const SyncerVolumeMetadataMap& map : maps) {
            auto syncer = std::make_shared<RestoreSmartVolumeSyncer>(set, map, user, password, dataMovementOptions_,
                                                                     sessionContext_, false);
            code = syncer->open(nullptr);
            if (code != 0) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                        "DasRestoreService: Failed Syncing volumes of volume set with uuid %s, err %d ", set->getUuid(),
                        code);
                break;
            }
            syncers.push_back(syncer);
        }
    }
    if (code == 0) {
        bool running = true;
        while (code == 0 && running) {
            Clock::sleepSeconds(1);
            running = false;
            for (const auto& syncer : syncers) {
                ExecutionResult current;
                syncer->getExecutionResult(current);
                if (current.isFailed()) {
                    code = current.getErrorCode();
                    break;
                }
                if (current.isRunning()) running = true;
            }
            if (sessionContext_ && sessionContext_->isCancelRequested()) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "DasRestoreService:%s cancel requested",
                        "syncLiveVolumesFromStagingVolumes_Impl");
                code = kErrCanceled;
                break;
            }
        }
    }
    if (code != 0) {
        for (const auto& syncer : syncers) syncer->notifyQuit();
    }
    for (const auto& syncer : syncers) syncer->wait();
    return code;
}
