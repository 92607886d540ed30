#include "providers/das/BackupSmartVolumeSyncer.h"

#include "framework/src/JobSession.h"
#include "framework/src/entity/Application.h"
#include "framework/src/entity/Component.h"
#include "framework/src/vdsmanager/VdsManager.h"
#include "framework/src/volumes/BackupVolumeSet.h"
#include "providers/MountTable.h"
#include "providers/storagemgmt/ReplaceLunSyncer.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {
const int kErrNoMountPoint = 5054;
const int kErrLiveNotMounted = 5563;

// Whether a file system is mounted on this folder now.
bool liveFsMountedAt(const std::string& mountPoint) {
    std::unique_ptr<FSMntEnt> table = openMountTable();
    std::string mp, device;
    bool network = false;
    while (table->nextMntEnt(mp, device, network)) {
        if (mp == mountPoint) return true;
    }
    return false;
}
}  // namespace

bool entityNamesApplication(const ManagedEntity& entity, const Application& app) {
    const BackupItem& item = app.getBackupItem();
    if (!item.getName().empty()) return item.getName() == entity.getName() && item.getType() == entity.getType();
    return app.getName() == entity.getName() && app.getType() == entity.getType();
}

BackupSmartVolumeSyncer::BackupSmartVolumeSyncer(std::shared_ptr<BackupVolumeSet> bvset,
                                                 const SyncerVolumeMetadataMap& metamaps, const std::string& username,
                                                 const std::string& password, const std::string& options,
                                                 const std::vector<std::shared_ptr<Application>>& apps,
                                                 JobSession* sessionContext, bool noUnmount,
                                                 const std::string& stagingMountPoint,
                                                 const std::vector<std::string>& appoptions)
    : SmartVolumeSyncer(std::move(bvset), metamaps, username, password, options, sessionContext, noUnmount,
                        stagingMountPoint, appoptions, false),
      applications_(apps) {}

bool BackupSmartVolumeSyncer::getNasVolumeMap(std::vector<NASVolumeMap>& maps) {
    maps.clear();
    for (const auto& app : applications_) {
        const std::vector<NASVolumeMap>& m = app->getBackupItem().getNasVolumeMaps();
        maps.insert(maps.end(), m.begin(), m.end());
    }
    return !maps.empty();
}

int BackupSmartVolumeSyncer::preparePrimaryVolume() {
    const std::vector<std::string> peXml = metadataMap_.getAffectedPeXml();
    std::shared_ptr<Application> matched;
    for (const auto& app : applications_) {
        for (const std::string& xml : peXml)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "DAS application affected PET volume set: %s", xml);
        if (peXml.empty()) continue;
        ManagedEntity entity;
        entity.loadEntityFromXml(peXml.front());
        if (entityNamesApplication(entity, *app)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "AppName : %s %s application affected PET volume set %s",
                    app->getName(), app->getType(), peXml.front());
            matched = app;
            break;
        }
    }
    if (!matched || matched->getPhysicalComponents().empty()) return -1;

    VdsManager& vds = vdsManager();
    for (const auto& pc : matched->getPhysicalComponents()) {
        const std::string uuid = pc->getVolumeUuid();
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Affected PET physical component's volUuid %s", uuid);
        std::shared_ptr<MountableVolume> vol = volumeSet_->getLiveVolume(uuid, true, isSnap_);
        if (!vol) return -1;
        // Unmounted since the intake, the folder is the parent file system's: a copy of it
        // would be an empty image reported as a backup.
        if (!isSnap_ && !vol->getPrimaryMountPoint().empty() && !liveFsMountedAt(vol->getPrimaryMountPoint())) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "The live volume %s is no longer mounted at %s",
                    uuid, vol->getPrimaryMountPoint());
            return kErrLiveNotMounted;
        }
        if (isSnap_) {
            const std::string fsType = vol->getFSProp().getDisplayName();
            if (fsType == "mmfs" || fsType == "btrfs") {
                vol->setPrimaryMountPoint(vol->getVolUuid());
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Setting Snapshot mountpoint to: %s",
                        vol->getVolUuid());
            } else {
                const std::string prefix = boundJobName();
                std::string mountPoint;
                if (vds.getNextFreeMountPoint(prefix, mountPoint) != 0 || mountPoint.empty()) return kErrNoMountPoint;
                vol->setPrimaryMountPoint(mountPoint);
                const bool jfs2 = fsType == "jfs2";
                const FileSystemProp before = vol->getFSProp();
                if (jfs2) {
                    FileSystemProp snapshotProp = before;
                    snapshotProp.setMountOptions(before.getMountOptions() + ",snapshot");
                    vol->setFsProp(snapshotProp);
                }
                const int rc = vol->mountVolume(false);
                if (jfs2) vol->setFsProp(before);
                if (rc != 0) return rc;
                vds.addBackupStagingMountPoint(prefix, mountPoint);
            }
        }
        liveVols_.emplace(vol, isSnap_);
    }
    return 0;
}

int BackupSmartVolumeSyncer::unpreparePrimaryVolume() {
    int last = 0;
    for (const auto& entry : liveVols_) {
        if (!entry.second) continue;
        const std::string mountPoint = entry.first->getPrimaryMountPoint();
        const int rc = entry.first->unmountVolume(false, false);
        if (rc == 0) {
            vdsManager().releaseMountPoint(mountPoint, false, "", "");
        } else {
            last = rc;
        }
    }
    return last;
}

std::string BackupSmartVolumeSyncer::getSrcMountpoint() {
    std::vector<std::string> mountPoints;
    volumeSet_->getLiveMountPoints(mountPoints);
    if (mountPoints.size() == 1) return mountPoints.front();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR,
            "Internal error: Failed to get mountpoint of the primary live volume of volume set %s. Found %u while "
            "expecting 1 mountpoint",
            getUuid(), static_cast<unsigned>(mountPoints.size()));
    return std::string();
}

std::string BackupSmartVolumeSyncer::getSnapMountpoint() {
    if (liveVols_.empty()) return std::string();
    for (const auto& entry : liveVols_) {
        if (entry.second) return entry.first->getPrimaryMountPoint();
    }
    return liveVols_.begin()->first->getPrimaryMountPoint();
}

std::string BackupSmartVolumeSyncer::getTgtMountpoint() {
    return stagingVolume_ ? stagingVolume_->getPrimaryMountPoint() : std::string();
}

bool BackupSmartVolumeSyncer::isSrcSnapshot() {
    for (const auto& entry : liveVols_) {
        if (entry.second) return true;
    }
    return false;
}

// ---- the LUN replacement's copy

namespace {
class ReplaceLunBackupSyncer : public ReplaceLunSyncer {
public:
    explicit ReplaceLunBackupSyncer(const ReplaceLunSyncerRequest& r)
        : syncer_(r.volumeSet, r.metadataMap, "", "", "", r.applications, r.session, false, "", {}) {}
    int open() override { return syncer_.open(nullptr); }
    void getExecutionResult(ExecutionResult& out) override { syncer_.getExecutionResult(out); }
    void stop() override {
        syncer_.notifyQuit();
        syncer_.wait();
    }

private:
    BackupSmartVolumeSyncer syncer_;
};
}  // namespace

void installReplaceLunSyncer() {
    setReplaceLunSyncerFactory([](const ReplaceLunSyncerRequest& r) -> std::unique_ptr<ReplaceLunSyncer> {
        return std::unique_ptr<ReplaceLunSyncer>(new ReplaceLunBackupSyncer(r));
    });
}
