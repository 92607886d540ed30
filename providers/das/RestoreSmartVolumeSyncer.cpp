#include "providers/das/RestoreSmartVolumeSyncer.h"

#include "framework/src/entity/ManagedEntity.h"
#include "framework/src/volumes/RestoreVolumeSet.h"
#include "providers/MountTable.h"
#include "qrn/common/framework/EngineLog.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {
const int kErrNotMounted = 5904;
}  // namespace

RestoreSmartVolumeSyncer::RestoreSmartVolumeSyncer(std::shared_ptr<RestoreVolumeSet> bvset,
                                                   const SyncerVolumeMetadataMap& metamaps,
                                                   const std::string& username, const std::string& password,
                                                   const std::string& options, JobSession* sessionContext,
                                                   bool noUnmount)
    : SmartVolumeSyncer(std::move(bvset), metamaps, username, password, options, sessionContext, noUnmount, "", {},
                        false) {
    reverseDataDir_ = true;
}

int RestoreSmartVolumeSyncer::preparePrimaryVolume() {
    const std::vector<std::string> peXml = metadataMap_.getAffectedPeXml();
    ManagedEntity entity;
    if (!peXml.empty()) {
        entity.loadEntityFromXml(peXml.front());
        if (entity.getType() == "SystemState") {
            if (peXml.size() > 1) {
                entity = ManagedEntity();
                entity.loadEntityFromXml(peXml[1]);
            } else {
                ENGINE_LOG(QRNLOG_WARN, "affectedPes.size is only 1");
            }
        }
    }
    const std::string name = entity.getName();
    std::unique_ptr<FSMntEnt> table = openMountTable();
    std::string mountPoint, device;
    bool network = false;
    while (!name.empty() && table->nextMntEnt(mountPoint, device, network)) {
        const std::string candidate = network ? device : mountPoint;
        if (name == candidate || (network && samePathElements(name, candidate))) {
            appMountPoint_ = mountPoint;
            return 0;
        }
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "RestoreSmartVolumeSyncer::preparePrimaryVolume(): Filesystem application %s is currently not mounted. "
            "Restore not allowed",
            name);
    return kErrNotMounted;
}

std::string RestoreSmartVolumeSyncer::getSrcMountpoint() {
    return stagingVolume_ ? stagingVolume_->getPrimaryMountPoint() : std::string();
}
