// The default restore-service bodies that work on volumes: production (live) volumes
// unmounted and remounted around a restore or mounted as an in-band image, and the
// staging volumes mapped from the appliance.

#include <algorithm>

#include "framework/src/MountRecords.h"
#include "framework/src/entity/Application.h"
#include "framework/src/entity/ManagedEntity.h"
#include "framework/src/managedservices/RestoreService.h"
#include "framework/src/vdsmanager/VdsManager.h"
#include "framework/src/volumes/LiveVolume.h"
#include "framework/src/volumes/RestoreStagingVolume.h"
#include "framework/src/volumes/RestoreVolumeSet.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {
const int kErrRemountLive = 5057;
const int kErrUnmountLive = 5059;
const int kErrNoLogVolume = 5905;
const int kErrMountPointAssign = 5202;
const int kErrNoDefaultMount = 5517;
const int kErrNonClusteredMountPoint = 5569;
const int kErrClusteredMountPoint = 5570;

// Mount-point errors that end a mount at once.
bool endsMount(int rc) {
    return rc == kErrMountPointAssign || rc == kErrNoDefaultMount || rc == kErrNonClusteredMountPoint ||
           rc == kErrClusteredMountPoint;
}

// Shortest mount point first, so a parent is mounted before and unmounted after what
// lies below it.
template <class List>
void sortByMountPointLength(List& list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const typename List::value_type& a, const typename List::value_type& b) {
                         return a.first.size() < b.first.size();
                     });
}

void forgetMountPoints(MountableVolume& volume) {
    volume.setPrimaryMountPoint("");
    volume.clearMountPoints();
}
}  // namespace

bool RestoreService::outOfBandLeavesAlone(const RestoreVolumeSet& set) {
    return getDataMovementType() == OUTOFBAND && !set.isRawVolumeSet() && !isRestoreMount();
}

bool RestoreService::outOfBandLeavesJobAlone() {
    for (const auto& set : volumeSets_) {
        if (outOfBandLeavesAlone(*set)) return true;
    }
    return false;
}

bool RestoreService::isRawRestore(const RestoreVolumeSet& set) const {
    return getRestoreOptype() == RESTORE && set.isRawVolumeSet();
}

// ---- live volumes

// A volume set that cannot list all its volumes (no mount point to be had) still lists
// the ones it can; the first such failure is the result, for a mount must not go on as
// if the list were whole, while an unmount still undoes what the list holds.
int RestoreService::getLiveVolumeMountPoints(bool restore, LiveMountPointList& list) {
    int first = 0;
    for (const auto& set : volumeSets_) {
        if (!set->isAffectedForRestore()) continue;
        int rc = set->getLiveVolumeMountPoints(restore, list);
        if (rc != 0 && first == 0) first = rc;
    }
    sortByMountPointLength(list);
    return first;
}

int RestoreService::unmountLiveVolumesHelper(LiveMountPointList& list, bool lock, LiveMountPointList& done) {
    VdsManager& vds = vdsManager();
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        const std::shared_ptr<LiveVolume>& volume = it->second;
        if (volume->isLogVolume() || volume->isUnknownFstype() || volume->isASMVolume()) continue;
        if (!volume->isAffectedForRestore()) continue;
        // Mounted again by this job; by the next start should the agent go before that.
        if (lock) mount_records::noteLiveUnmount(volume->getCurrentVolMetadata(), it->first);
        if (volume->unmountVolume(it->first, lock, false) != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR, "unmountLiveVolumesHelper: failed to unmount volume %s\n",
                    volume->getVolUuid());
            return kErrUnmountLive;
        }
        if (!lock) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "unmountLiveVolumesHelper: releasing mountpoint %s for live volume %s", it->first,
                    volume->getVolUuid());
            vds.releaseMountPoint(it->first, true, "", "");
            forgetMountPoints(*volume);
        }
        done.push_back(*it);
    }
    return 0;
}

int RestoreService::processUnmountLiveVolumes(bool lock) {
    if (outOfBandLeavesJobAlone()) return 0;
    LiveMountPointList list;
    const int listed = getLiveVolumeMountPoints(lock, list);
    if (listed != 0 && lock) return listed;
    LiveMountPointList done;
    int rc = unmountLiveVolumesHelper(list, lock, done);
    if (!lock) return rc != 0 ? rc : listed;
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR, "%s: unmount of production volumes failed, so remounting volumes",
                "processUnmountLiveVolumes");
        // Reverse of the unmount order: a mount point before what lies below it.
        LiveMountPointList remount(done.rbegin(), done.rend());
        LiveMountPointList scratch;
        mountLiveVolumesHelper(remount, true, scratch);
        return rc;
    }
    std::vector<std::string> mountPoints;
    for (const auto& entry : done) mountPoints.push_back(entry.first);
    std::vector<std::string> fstab;
    std::vector<std::string> automounts;
    vdsManager().disablePersistentMountEntries(mountPoints, fstab, automounts);
    if (!fstab.empty()) setFstabMounts(fstab);
    if (!automounts.empty()) setSystemdMounts(automounts);
    return 0;
}

int RestoreService::unmountLiveVolumes_Impl(std::shared_ptr<ExecutionResult>) {
    const DATA_MOVEMENT_MODE mode = getDataMovementType();
    if (mode == INBAND && getRestoreOptype() == RESTORE) {
        vdsManager().refreshOSObjects(true, true, true);
        // A volume an earlier restore left to the appliance is found, and unmounted, only
        // where it is mounted.
        std::vector<std::string> mountPoints;
        for (const auto& set : volumeSets_) {
            if (!set->isAffectedForRestore() || !set->getLiveVolGroup()) continue;
            for (const auto& volume : set->getLiveVolGroup()->getLiveVolumes()) {
                const std::string mp = volume->getSavedSourceMountPoint();
                if (volume->isAffectedForRestore() && !mp.empty()) mountPoints.push_back(mp);
            }
        }
        if (!mountPoints.empty()) mount_records::takeBackHandedOver(mountPoints);
    }
    for (const auto& set : volumeSets_) {
        if (outOfBandLeavesAlone(*set)) continue;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Scanning mounted live volumes of volumeset with uuid %s ",
                set->getUuid());
        int rc = set->scanLiveVolumes(configFiles_, mode == OUTOFBAND);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "RestoreService::unmountLiveVolumes_Impl scanLiveVolumes failed for %s", set->getUuid());
            return rc;
        }
    }
    return processUnmountLiveVolumes(true);
}

int RestoreService::exportLiveVolumes_Impl(std::shared_ptr<ExecutionResult>) {
    for (const auto& set : volumeSets_) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Exporting live volumes of volumeset with uuid %s ",
                set->getUuid());
        int rc = set->exportLiveVolumes();
        if (rc != 0) return rc;
    }
    return 0;
}

int RestoreService::importLiveVolumes_Impl(std::shared_ptr<ExecutionResult>) {
    for (const auto& set : volumeSets_) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Importing live volumes of volumeset with uuid %s ",
                set->getUuid());
        int rc = set->importLiveVolumes();
        if (rc != 0) return rc;
    }
    return 0;
}

int RestoreService::findLogVolume(const std::shared_ptr<LiveVolume>& volume, std::string& logVolumeId) {
    const std::string wanted = volume->logvolUuid();
    for (const auto& set : volumeSets_) {
        std::shared_ptr<LiveVolumeGroup> group = set->getLiveVolGroup();
        if (!group) continue;
        for (const auto& candidate : group->getLiveVolumes()) {
            if (candidate->isLogVolume() && candidate->uniqueId() == wanted) {
                logVolumeId = candidate->getVolUuid();
                return 0;
            }
        }
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR, "findLogVolume: unable to find log volume for liveVolume %s\n",
            volume->getVolUuid());
    return kErrNoLogVolume;
}

int RestoreService::mountLiveVolumesHelper(LiveMountPointList& list, bool unlock, LiveMountPointList& done) {
    const bool replaceOrRestore = isRebootRemount() || isMountReplaceRestore();
    for (auto& entry : list) {
        const std::shared_ptr<LiveVolume>& volume = entry.second;
        if (unlock) {
            const std::string logOption = volume->hasLogVolume() ? "RETAINLOG" : "";
            int rc = volume->mountVolume(entry.first, logOption, true, replaceOrRestore);
            if (rc != 0) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR,
                        "mountLiveVolumesHelper: failed re-mounting live volume %s, err %d", volume->getVolUuid(), rc);
                return kErrRemountLive;
            }
            continue;
        }
        std::string logOption;
        if (volume->hasLogVolume()) findLogVolume(volume, logOption);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "mountLiveVolumesHelper: Mounting live volume %s at mountpoint %s ",
                volume->getVolUuid(), entry.first);
        int rc = volume->mountVolume(entry.first, logOption, false, replaceOrRestore);
        if (rc != 0) return rc;
        done.push_back(entry);
    }
    return 0;
}

int RestoreService::processMountLiveVolumes(bool unlock) {
    if (outOfBandLeavesJobAlone()) return 0;
    LiveMountPointList list;
    int rc = getLiveVolumeMountPoints(unlock, list);
    if (rc != 0) return rc;
    if (unlock && (!getFstabMounts().empty() || !getSystemdMounts().empty()))
        vdsManager().enablePersistentMountEntries(getFstabMounts(), getSystemdMounts());
    LiveMountPointList done;
    rc = mountLiveVolumesHelper(list, unlock, done);
    if (rc != 0 && !unlock) {
        LiveMountPointList scratch;
        unmountLiveVolumesHelper(done, false, scratch);
    }
    return rc;
}

int RestoreService::mountLiveVolumes_Impl(std::shared_ptr<ExecutionResult>) { return processMountLiveVolumes(true); }

// ---- mapped staging volumes

int RestoreService::scanMappedVolumes_Impl(std::shared_ptr<ExecutionResult>) {
    static const char* const kStep = "scanMappedVolumes_Impl";
    const RESTORE_OPTYPE op = getRestoreOptype();
    for (const auto& set : volumeSets_) {
        if (!set->getRescanReqd()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: volumeset %s needs no rescan, keeping its luns", kStep,
                    set->getUuid());
        } else if (isRebootRemount()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: reboot remount, keeping the luns of volumeset %s",
                    kStep, set->getUuid());
        } else if (set->getAvoidRescan()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: volumeset %s avoids rescans, keeping its luns", kStep,
                    set->getUuid());
        } else if (op == FILEBROWSE) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: file browse, keeping the luns", kStep);
        } else {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Removing luns of volumeset with uuid %s ", set->getUuid());
            set->removeMappedLuns(true, true);
        }
    }
    for (const auto& set : volumeSets_) {
        if (!set->getRescanReqd() || op == FILEBROWSE) continue;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Scanning mapped volumes of volumeset with uuid %s ",
                set->getUuid());
        int rc = set->scanMappedVolumes(configFiles_, false, isLvmPvidChanged(), false);
        if (rc != 0) return rc;
    }
    return 0;
}

// As for the live volumes: the first set's failure, with what could be listed.
int RestoreService::getStagingVolumeMountPoints(StagingMountPointList& list) {
    int first = 0;
    for (const auto& set : volumeSets_) {
        if (!set->isAffectedForRestore()) continue;
        int rc = set->getStagingVolumeMountPoints(list);
        if (rc != 0 && first == 0) first = rc;
    }
    sortByMountPointLength(list);
    return first;
}

int RestoreService::getStagingVolumeClusterMountPoints(StagingMountPointList& list) {
    int first = 0;
    for (const auto& set : volumeSets_) {
        if (!set->isAffectedForRestore()) continue;
        int rc = set->getStagingVolumeClusterMountPoints(list);
        if (rc != 0 && first == 0) first = rc;
    }
    sortByMountPointLength(list);
    return first;
}

int RestoreService::mountMappedVolumesHelper(StagingMountPointList& list, StagingMountPointList& done) {
    const bool replaceOrRestore = isRebootRemount() || isMountReplaceRestore();
    int result = 0;
    for (auto& entry : list) {
        const std::shared_ptr<StagingVolume>& volume = entry.second;
        if (!volume->isAffectedForRestore()) continue;
        if (getNOACMountOption()) {
            if (auto restoreVolume = std::dynamic_pointer_cast<RestoreStagingVolume>(volume))
                restoreVolume->updateMountOptions("noac");
        }
        int rc = volume->mountVolume(entry.first, "", false, replaceOrRestore);
        if (rc == 0) {
            done.push_back(entry);
            continue;
        }
        result = rc;
        if (endsMount(rc)) return rc;
    }
    return result;
}

int RestoreService::processMountMappedVolumes() {
    StagingMountPointList list;
    int rc = getStagingVolumeMountPoints(list);
    if (rc != 0) return rc;
    StagingMountPointList done;
    rc = mountMappedVolumesHelper(list, done);
    if (rc == 0) return 0;
    if (rc == kErrNoDefaultMount) {
        unmountMappedVolumesHelper(list, false);
        list.clear();
        if (getRestoreOptype() != RESTORE) return kErrNoDefaultMount;
        // Everything of the first attempt is unmounted now; only the retry's mounts
        // are left to undo.
        done.clear();
        rc = getStagingVolumeClusterMountPoints(list);
        if (rc != 0) return rc;
        rc = mountMappedVolumesHelper(list, done);
    }
    if (rc != 0) unmountMappedVolumesHelper(done, false);
    return rc;
}

int RestoreService::mountMappedVolumes_Impl(std::shared_ptr<ExecutionResult>) {
    for (const auto& set : volumeSets_) {
        if (isRawRestore(*set)) return 0;
    }
    int rc = getDataMovementType() == INBAND ? processMountLiveVolumes(false) : processMountMappedVolumes();
    if (rc != 0) return rc;
    if (isCloneMount()) return 0;
    int failed = 0;
    for (const auto& set : volumeSets_) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Scanning mapped volumes of volumeset with uuid %s ",
                set->getUuid());
        int scan = set->scanMappedVolumes(configFiles_, true, false, false);
        if (scan != 0) {
            failed = scan;
            if (endsMount(scan)) break;
        }
    }
    if (failed != 0) {
        if (getDataMovementType() == INBAND) {
            // In band the image's volumes are the live ones: what this job mounted of them
            // goes again, and nothing it did not mount.
            LiveMountPointList list;
            getLiveVolumeMountPoints(true, list);
            LiveMountPointList mine;
            for (const auto& entry : list)
                if (mount_records::jobMounted(entry.first) != 0) mine.push_back(entry);
            LiveMountPointList scratch;
            unmountLiveVolumesHelper(mine, false, scratch);
        } else {
            // Whatever could be listed was mounted by this call, listed whole or not.
            StagingMountPointList list;
            getStagingVolumeMountPoints(list);
            unmountMappedVolumesHelper(list, false);
        }
    }
    return failed;
}

int RestoreService::unmountMappedVolumesHelper(StagingMountPointList& list, bool force, bool cleanup) {
    VdsManager& vds = vdsManager();
    int result = 0;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        const std::shared_ptr<StagingVolume>& volume = it->second;
        if (!volume->isAffectedForRestore()) continue;
        if (cleanup && mount_records::jobMounted(it->first) == 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "The staging volume %s at %s was not mounted by this job: it stays mounted", volume->getVolUuid(),
                    it->first);
            continue;
        }
        int rc = volume->unmountVolume(it->first, false, force);
        if (rc != 0) {
            result = rc;
            continue;
        }
        const std::vector<std::string>& dirs = volume->getMountPointDirs();
        const std::string dir = dirs.empty() ? std::string() : dirs.front();
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "releasing mountpoint %s of unmounted staging volume %s",
                it->first, volume->getVolUuid());
        vds.releaseMountPoint(it->first, true, "", dir);
        forgetMountPoints(*volume);
    }
    return result;
}

int RestoreService::processUnmountMappedVolumes(bool cleanup) {
    for (const auto& set : volumeSets_) {
        if (isRawRestore(*set)) return 0;
        set->updateMountedVolumeMaps();
    }
    StagingMountPointList list;
    const int listed = getStagingVolumeMountPoints(list);
    const int rc = unmountMappedVolumesHelper(list, getForceUnmount(), cleanup);
    return rc != 0 ? rc : listed;
}

int RestoreService::unmountMappedVolumes_Impl(std::shared_ptr<ExecutionResult>, bool isfail) {
    if (isMigrate()) return 0;
    for (const auto& set : volumeSets_) {
        if (isRawRestore(*set)) continue;
        set->scanMappedVolumes(configFiles_, true, isLvmPvidChanged(), isMigrateCancel());
    }
    return getDataMovementType() == INBAND ? processUnmountLiveVolumes(false) : processUnmountMappedVolumes(isfail);
}

int RestoreService::mountMappedApplications_Impl(std::shared_ptr<ExecutionResult>, std::vector<DiskMapDetails>,
                                                 AppMappings& appMappings, bool mountReplaceRestore) {
    for (const auto& set : volumeSets_) {
        std::map<std::string, std::string> volumeMap = set->fetchMount2BkpVolumeMappings();
        for (const std::string& xml : set->getAffectedProtectableEntityXml()) {
            ManagedEntity entity(xml);
            if (!isApplicationSupported(entity)) continue;
            std::shared_ptr<Application> mounted =
                getMountedAppInstance(volumeMap, entity, provisionOptions_, mountReplaceRestore);
            std::shared_ptr<Application> saved = getSavedAppInstance(entity);
            if (mounted && saved) appMappings.insert(std::make_pair(mounted, saved));
        }
    }
    return 0;
}

int RestoreService::unmountMappedApplications_Impl(std::shared_ptr<ExecutionResult>) {
    for (const std::string& xml : mountedapps_) {
        ManagedEntity entity(xml);
        if (!isApplicationSupported(entity)) continue;
        if (unmountAppInstance(entity, provisionOptions_) != 0) break;
    }
    return 0;
}
