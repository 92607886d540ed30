#include "framework/src/managedservices/BackupService.h"

#include <cstdint>
#include <cstdlib>

#include <boost/algorithm/string/predicate.hpp>

#include "agentutils/PolicyOptionsParser.h"
#include "framework/src/entity/Application.h"
#include "framework/src/managedservices/BackupOperations.h"
#include "framework/src/vdsmanager/VdsManager.h"
#include "framework/src/volumes/BackupVolumeSet.h"
#include "framework/src/volumes/LiveVolume.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/FileUtils.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/LastError.h"
#include "qrn/common/utils/StringUtils.h"

namespace {
const int kErrNoActiveStaging = 5576;
const int kErrPrepareStaging = 5577;
const int kErrNoStagingMetadata = 5578;
const int kErrFreeze = 5118;
const int kErrThaw = 5119;
const uint64_t kDefaultFreezeTimeout = 30;

std::vector<std::shared_ptr<LiveVolume>> liveVolumesOf(const std::shared_ptr<BackupVolumeSet>& target) {
    if (!target) return {};
    std::shared_ptr<LiveVolumeGroup> group = target->getLiveVolGroup();
    return group ? group->getLiveVolumes() : std::vector<std::shared_ptr<LiveVolume>>();
}
}  // namespace

BackupService::BackupService(ServiceProvider* provider, JobSession* session)
    : ProviderManagedService(provider, session) {}

// ---- synchronous operations

bool BackupService::readOverheadPercent(const std::string& text, uint32_t& percent) {
    int64_t n = 0;
    if (!strings::leadingInteger(text, n)) {
        // No number at all reads as 0, as it always has; an oversized one is refused.
        const std::string t = strings::trim_left_copy(text, " \t");
        if (!t.empty() && (t[0] >= '0' && t[0] <= '9')) return false;
        if (t.size() > 1 && (t[0] == '+' || t[0] == '-') && t[1] >= '0' && t[1] <= '9') return false;
        n = 0;
    }
    if (n < 0 || n > static_cast<int64_t>(INT32_MAX)) return false;
    percent = static_cast<uint32_t>(n);
    return true;
}

bool BackupService::isAppProtected(const BackupItem& item) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_TRACE, "isAppProtected: appname %s apptype %s", item.getName(),
            item.getType());
    return isAppProtected_Impl(item);
}

bool BackupService::isAppProtected_Impl(const BackupItem& item) {
    for (const auto& app : applications_) {
        if (app && boost::iequals(app->getName(), item.getName()) && boost::iequals(app->getType(), item.getType()))
            return true;
    }
    return false;
}

void BackupService::setStats(statcol_t column, uint64_t value) {
    if (column >= 0 && column < kStatCounters) stats[column] += value;
}

bool BackupService::fixUnalignedPartitions() {
    std::string value;
    return PolicyOptionsParser(dataMovementOptions_).findValue("connectoroptions", value) &&
           value.find("--fix-unaligned-partitions") != std::string::npos;
}

bool BackupService::freezeDisabled() const {
    std::string value;
    return PolicyOptionsParser(dataMovementOptions_).findValue("fsfreeze", value) && value == "disable";
}

uint64_t BackupService::freezeTimeout() const {
    std::string value;
    uint64_t timeout = 0;
    if (PolicyOptionsParser(dataMovementOptions_).findValue("fsfreezetimeout", value))
        timeout = std::strtoull(value.c_str(), nullptr, 0);
    return timeout == 0 ? kDefaultFreezeTimeout : timeout;
}

bool BackupService::diskSpace(const std::string& path, uint64_t& total, uint64_t& free) {
    return GetDiskSpace(path, total, free);
}

int BackupService::updateStats() {
    for (const auto& target : backupTargets_) {
        std::vector<std::string> mountPoints;
        target->getLiveMountPoints(mountPoints);
        for (size_t i = 0; i < mountPoints.size(); ++i) {
            const std::string& mp = mountPoints[i];
            if (mp.empty()) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "updateStats: Empty mountpoint at %d\n",
                        static_cast<int>(i));
                return 1;
            }
            uint64_t total = 0;
            uint64_t free = 0;
            if (!diskSpace(mp, total, free)) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "updateStats: Failed to get disk space for %s: %s\n",
                        mp, LastError().str());
                return 1;
            }
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "updateStats: mntPoint %s total_space %Q free_space %Q\n",
                    mp, total, free);
            stats[STATCOL_APPLICATION_SIZE] += total - free;
            stats[STATCOL_APPLICATION_RESERVED_SIZE] += total;
        }
    }
    stats[STATCOL_DEVICE_SIZE] = stats[STATCOL_APPLICATION_RESERVED_SIZE];
    stats[STATCOL_ALLOCATED_DEVICE_SIZE] = stats[STATCOL_APPLICATION_RESERVED_SIZE];
    return 0;
}

int BackupService::saveMetadata() { return saveMetadata_Impl(); }

int BackupService::saveMetadata_Impl() {
    for (const auto& target : backupTargets_) {
        int rc = target->saveAsLogicalVolumeXml();
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "Failed saving logical volume metadata for volume set with uuid %s, err %d\n", target->getUuid(),
                    rc);
            return rc;
        }
    }
    return 0;
}

// ---- queued steps

int BackupService::addAppsForSnapshot(AsyncEvent<ExecutionContext>* async, std::vector<BackupItem>& items,
                                      std::vector<LunDesc>& virtualDisks) {
    for (const BackupItem& item : items) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: appname %s apptype %s options %s\n",
                "addAppsForSnapshot", item.getName(), item.getType(),
                EscapeHelper::maskSecrets(item.getOptions()));
    }
    return enqueueRequest(new AddAppsForSnapshot_MO(async, this, items, virtualDisks));
}

int BackupService::identifyBackupTargets(AsyncEvent<ExecutionContext>* async,
                                         std::map<std::string, FILE*> configFiles) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Queuing async request\n", "identifyBackupTargets");
    return enqueueRequest(new IdentifyBackupTargets_MO(async, this, std::move(configFiles)));
}

int BackupService::prepareStagingVolumes(AsyncEvent<ExecutionContext>* async) {
    return enqueueRequest(new PrepareStagingVolumes_MO(async, this));
}

int BackupService::prepareApplications(AsyncEvent<ExecutionContext>* async) {
    return enqueueRequest(new PrepareApplications_MO(async, this));
}

int BackupService::freezeApplications(AsyncEvent<ExecutionContext>* async) {
    return enqueueRequest(new FreezeApplications_MO(async, this));
}

int BackupService::preFreezeApplications(AsyncEvent<ExecutionContext>* async) {
    return enqueueRequest(new PreFreezeApplications_MO(async, this));
}

int BackupService::postFreezeApplications(AsyncEvent<ExecutionContext>* async) {
    return enqueueRequest(new PostFreezeApplications_MO(async, this));
}

int BackupService::doSnapshot(AsyncEvent<ExecutionContext>* async) {
    return enqueueRequest(new DoSnapshot_MO(async, this));
}

int BackupService::syncStagingVolumes(AsyncEvent<ExecutionContext>* async) {
    return enqueueRequest(new SyncStagingVolumes_MO(async, this));
}

int BackupService::exportStagingVolumes(AsyncEvent<ExecutionContext>* async) {
    if (dataMovementMode_ == OUTOFBAND) {
        for (const auto& target : backupTargets_) {
            int rc = target->saveStagingVolumeConfigFiles();
            if (rc != 0) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                        "Failed saving config files for volume set with uuid %s, ignoring the error %d",
                        target->getUuid(), rc);
            }
        }
    }
    return enqueueRequest(new ExportStagingVolumes_MO(async, this));
}

int BackupService::unfreezeApplications(AsyncEvent<ExecutionContext>* async) {
    return enqueueRequest(new UnfreezeApplications_MO(async, this));
}

int BackupService::cleanupPostSnapshot(AsyncEvent<ExecutionContext>* async, bool err_path) {
    return enqueueRequest(new CleanupPostSnapshot_MO(async, this, err_path));
}

int BackupService::postSendAppMetadata(AsyncEvent<ExecutionContext>* async) {
    return enqueueRequest(new PostSendAppMetadata_MO(async, this));
}

int BackupService::getBackupConfigFiles(AsyncEvent<ExecutionContext>* async,
                                        std::multimap<std::string, FILE*>& configFiles) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Queuing async request\n", "getBackupConfigFiles");
    return enqueueRequest(new GetBackupConfigFiles_MO(async, this, configFiles));
}

// ---- default hook bodies

int BackupService::addAppsForSnapshot_Impl(std::shared_ptr<ExecutionResult>, std::vector<BackupItem>& items,
                                           std::vector<LunDesc>& virtualDisks) {
    int code = 0;
    for (BackupItem& item : items) {
        int supported = isAppSupported_Impl(item);
        if (supported == 1) {
            int rc = addAppForSnapshot_Impl(item, virtualDisks);
            if (code == 0) code = rc;
        } else if (supported > 5000) {
            code = supported;
        }
    }
    return code;
}

int BackupService::prepareStagingVolumes_Impl(std::shared_ptr<ExecutionResult>) {
    static const char* const kStep = "prepareStagingVolumes_Impl";
    if (dataMovementMode_ != OUTOFBAND) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: NOOP for INBAND", kStep);
        return 0;
    }
    const bool removeLuns = !mapped_;
    bool avoidRescan = mapped_;
    for (const auto& target : backupTargets_) {
        int rc = target->scanMappedVolumes(removeLuns, avoidRescan);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "%s: Failed scanning mapped volumes for volumeset %s, err %d", kStep, target->getUuid(), rc);
            return rc == -1 ? kErrNoActiveStaging : rc;
        }
        if (!noUnMount_) target->unmountMappedVolumes(false);
        rc = target->prepareMappedVolumes(!noUnMap_);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "%s: Failed preparing mapped volumes for volumeset %s, err %d", kStep, target->getUuid(), rc);
            if (rc == kErrNoStagingMetadata) {
                setErrorMsg("Failed to find the volume group or filesystem metadata information on backup staging "
                            "mapped volumes");
            }
            return rc == -1 ? kErrPrepareStaging : rc;
        }
        // Only the first set may trigger a rescan.
        avoidRescan = true;
    }
    return 0;
}

int BackupService::preFreezeApplications_Impl(std::shared_ptr<ExecutionResult>) {
    for (const auto& target : backupTargets_) {
        for (const auto& volume : liveVolumesOf(target)) volume->getCurrentVolMetadata();
    }
    return 0;
}

int BackupService::freezeFilesystems_Impl(std::shared_ptr<ExecutionResult> result) {
    static const char* const kStep = "freezeFilesystems_Impl";
    if (dataMovementMode_ == OUTOFBAND) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Freeze NOOP for oob", kStep);
        return 0;
    }
    if (freezeDisabled()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: App/policy option disables freeze", kStep);
        return 0;
    }
    const uint64_t timeout = freezeTimeout();
    preFreezeApplications_Impl(result);

    VdsManager& vds = vdsManager();
    bool failed = false;
    bool anyFrozen = false;
    for (const auto& target : backupTargets_) {
        for (const auto& volume : liveVolumesOf(target)) {
            if (volume->isLogVolume()) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Skipping freeze for log Volume %s", kStep,
                        volume->getVolUuid());
                continue;
            }
            const FileSystemProp fsprop = volume->getFSProp();
            const std::string mountPoint = volume->getPrimaryMountPoint();
            const std::string typeName = fsprop.getDisplayName();
            if (typeName == "nfs") vds.syncMountPoint(mountPoint);
            if (!vds.isFreezeSuppored(fsprop, mountPoint)) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Freeze not supported on %s of type %s, skipping",
                        mountPoint, typeName);
                continue;
            }
            int rc = vds.freezeFS(fsprop, mountPoint, timeout);
            if (rc != 0) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to freeze %s err %d", kStep, mountPoint,
                        rc);
                failed = true;
                break;  // the rest of this target stays unfrozen; the next target goes on
            }
            anyFrozen = true;
        }
    }
    if (failed) {
        // What did freeze must still be thawed by the cleanup.
        if (anyFrozen) setFrozeFilesystems(true);
        return kErrFreeze;
    }
    return 0;
}

int BackupService::unfreezeFilesystems_Impl(std::shared_ptr<ExecutionResult>) {
    static const char* const kStep = "unfreezeFilesystems_Impl";
    if (dataMovementMode_ == OUTOFBAND) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Unfreeze NOOP for oob", kStep);
        return 0;
    }
    if (freezeDisabled()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: App/policy option disables freeze", kStep);
        return 0;
    }
    VdsManager& vds = vdsManager();
    bool failed = false;
    for (const auto& target : backupTargets_) {
        for (const auto& volume : liveVolumesOf(target)) {
            if (volume->isLogVolume()) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Skipping unfreeze for log Volume %s", kStep,
                        volume->getVolUuid());
                continue;
            }
            const FileSystemProp fsprop = volume->getFSProp();
            const std::string mountPoint = volume->getPrimaryMountPoint();
            if (!vds.isFreezeSuppored(fsprop, mountPoint)) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Unfreeze not supported on %s of type %s, skipping",
                        mountPoint, fsprop.getDisplayName());
                continue;
            }
            int rc = vds.unfreezeFS(fsprop, mountPoint);
            if (rc != 0) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to unfreeze %s err %d", kStep,
                        mountPoint, rc);
                failed = true;
            }
        }
    }
    return failed ? kErrThaw : 0;
}

int BackupService::cleanupPostSnapshot_Impl(std::shared_ptr<ExecutionResult>, bool) {
    if (dataMovementMode_ != OUTOFBAND || !noUnMap_) return 0;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Skip removing mapped volumes as no-unmap flags are set\n");
    for (const auto& target : backupTargets_) {
        int rc = target->unmountMappedVolumes(false);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "Failed unmounting mapped mapped volumes for volume set with uuid %s, ignoring the error %d\n",
                    target->getUuid(), rc);
            continue;
        }
        rc = target->exportMappedVolumes();
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "Failed exporting mapped mapped volumes for volume set with uuid %s, ignoring the error %d\n",
                    target->getUuid(), rc);
        }
    }
    return 0;
}

// ---- operations that do more than run one hook

int FreezeApplications_MO::runHook(std::shared_ptr<ExecutionResult> result) {
    int rc = service_->freezeApplications_Impl(result);
    if (rc != 0) return rc;
    service_->setFrozeApps(true);
    rc = service_->freezeFilesystems_Impl(result);
    if (rc != 0) return rc;
    service_->setFrozeFilesystems(true);
    return 0;
}

int UnfreezeApplications_MO::runHook(std::shared_ptr<ExecutionResult> result) {
    int rc = service_->unfreezeFilesystems_Impl(result);
    if (rc != 0) return rc;
    service_->setFrozeFilesystems(false);
    rc = service_->unfreezeApplications_Impl(result);
    if (rc != 0) return rc;
    service_->setFrozeApps(false);
    return 0;
}

int CleanupPostSnapshot_MO::runHook(std::shared_ptr<ExecutionResult> result) {
    if (service_->getFrozeFilesystems()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "CleanupPostSnapshot_MO::call unfreezing filesystems");
        service_->unfreezeFilesystems_Impl(result);
        service_->setFrozeFilesystems(false);
    }
    if (service_->getFrozeApps()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "CleanupPostSnapshot_MO::call unfreezing apps");
        service_->unfreezeApplications_Impl(result);
        service_->setFrozeApps(false);
    }
    return service_->cleanupPostSnapshot_Impl(result, err_path_);
}
