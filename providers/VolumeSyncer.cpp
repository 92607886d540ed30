#include "providers/VolumeSyncer.h"

#include "agentutils/PolicyOptionsParser.h"
#include "framework/src/JobSession.h"
#include "framework/src/vdsmanager/VdsManager.h"
#include "framework/src/volumes/VolumeSet.h"
#include "qrn/common/framework/ChildProcessLauncher.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {
const int kErrNoStagingVolume = 5220;
const int kErrNoMountPoint = 5054;

std::string lookup(const std::string& options, const std::string& name) {
    std::string value;
    if (!name.empty()) PolicyOptionsParser(options).findValue(name, value);
    return value;
}

std::vector<std::string> lookupList(const std::string& options, const std::string& name) {
    std::vector<std::string> values;
    if (!name.empty()) PolicyOptionsParser(options).findValue(name, values);
    return values;
}
}  // namespace

VolumeSyncer::VolumeSyncer(std::shared_ptr<VolumeSet> volumeSet, const SyncerVolumeMetadataMap& metadataMap,
                           const std::string& username, const std::string& password, const std::string& options,
                           JobSession* session, bool noUnmount, const std::string& stagingMountPoint,
                           const std::vector<std::string>& appoptions)
    : volumeSet_(std::move(volumeSet)), metadataMap_(metadataMap), username_(username), password_(password),
      options_(options), appoptions_(appoptions), result(RUNNING, 0), sessionContext_(session),
      noUnmount_(noUnmount), stagingMountPoint_(stagingMountPoint) {}

VolumeSyncer::~VolumeSyncer() { wait(); }

int VolumeSyncer::open(void*) { return activate(THR_NEW_LWP | THR_JOINABLE, 1, 0, ACE_DEFAULT_THREAD_PRIORITY); }

int VolumeSyncer::close(u_long) { return 0; }

int VolumeSyncer::svc() {
    JobSession::Registration registration(sessionContext_);
    int rc = preparePrimaryVolume();
    if (rc == 0) {
        rc = prepareStagingVolume();
        if (rc != 0) {
            unpreparePrimaryVolume();
        } else {
            rc = syncFilesets();
            if (rc != 0) {
                unprepareStagingVolume();
                unpreparePrimaryVolume();
            } else {
                rc = unprepareStagingVolume();
                if (rc != 0) {
                    unpreparePrimaryVolume();
                } else {
                    rc = unpreparePrimaryVolume();
                }
            }
        }
    }
    std::lock_guard<std::mutex> lock(resultMutex_);
    if (rc == 0) {
        result = ExecutionResult(COMPLETED, 0);
    } else {
        result.setErrorCode(rc);
        if (!errorMsg_.empty()) result.setErrorMsg(errorMsg_);
    }
    return rc;
}

void VolumeSyncer::getExecutionResult(ExecutionResult& out) {
    std::lock_guard<std::mutex> lock(resultMutex_);
    out = result;
}

void VolumeSyncer::notifyQuit() {
    notifyQuit_ = true;
    std::lock_guard<std::mutex> lock(launcherMutex_);
    if (activeLauncher_) activeLauncher_->quitProcess();
}

void VolumeSyncer::setActiveLauncher(ChildProcessLauncher* launcher) {
    std::lock_guard<std::mutex> lock(launcherMutex_);
    activeLauncher_ = launcher;
    // A quit that came before the child existed still ends it.
    if (activeLauncher_ && notifyQuit_) activeLauncher_->quitProcess();
}

std::string VolumeSyncer::boundJobName() {
    JobSession* session = JobSession::get();
    return session ? session->getJobName() : std::string();
}

void VolumeSyncer::setRct(const std::string& rct) {
    rct_ = rct;
    bRctEnabled_ = true;
}

std::string VolumeSyncer::getUuid() const { return volumeSet_ ? volumeSet_->getUuid() : std::string(); }

bool VolumeSyncer::checkIOError() {
    if (!stagingVolume_) return false;
    return vdsManager().IOErrorTest(stagingVolume_->getVolUuid());
}

int VolumeSyncer::prepareStagingVolume() {
    setGPFSStagingDisk(false);
    const std::string uuid = metadataMap_.getVolDetails().getVolUuid();
    stagingVolume_ = volumeSet_ ? volumeSet_->getStagingVolume(uuid) : nullptr;
    if (!stagingVolume_) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to find staging volume with uuid %s", uuid);
        return kErrNoStagingVolume;
    }
    if (!stagingVolume_->getPrimaryMountPoint().empty()) {
        stagingVolCleanup_ = false;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Staging volume %s already mounted at %s", uuid,
                stagingVolume_->getPrimaryMountPoint());
        return 0;
    }
    VdsManager& vds = vdsManager();
    const std::string appId = sessionContext_ ? sessionContext_->getJobAppId() : std::string();
    const std::string prefix = boundJobName();
    std::string mountPoint;
    std::vector<std::string> dirs;
    int rc = vds.getBackupStagingMountPoint(stagingMountPoint_, appId, prefix, mountPoint, uuid, dirs);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to find mountpoint for staging volume with uuid %s",
                uuid);
        return rc;
    }
    const bool freeMountPoint = mountPoint.empty();
    if (freeMountPoint) {
        if (vds.getNextFreeMountPoint(prefix, mountPoint) != 0 || mountPoint.empty()) return kErrNoMountPoint;
    }
    stagingVolume_->setPrimaryMountPoint(mountPoint);
    stagingVolume_->setMountPointDirs(dirs);
    rc = stagingVolume_->mountVolume(false);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to mount staging volume with uuid %s", uuid);
        return rc;
    }
    // A free mount point is recorded nowhere else: without this a discovery meanwhile
    // would take the job's own staging volume for an application of the host.
    if (freeMountPoint) vds.addBackupStagingMountPoint(prefix, mountPoint);
    return 0;
}

int VolumeSyncer::unprepareStagingVolume() {
    if (noUnmount_) {
        if (stagingVolume_) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "Flushing staging volume %s explicitly after data movement as nounmount flags are set",
                    stagingVolume_->getPrimaryMountPoint());
            vdsManager().syncMountPoint(stagingVolume_->getPrimaryMountPoint());
        }
        return 0;
    }
    if (!stagingVolCleanup_) return 0;
    if (!stagingVolume_) return -1;
    const std::string mountPoint = stagingVolume_->getPrimaryMountPoint();
    int rc = stagingVolume_->unmountVolume(false, false);
    if (rc == 0) {
        const std::vector<std::string>& dirs = stagingVolume_->getMountPointDirs();
        vdsManager().releaseMountPoint(mountPoint, true, boundJobName(), dirs.empty() ? std::string() : dirs.front());
    }
    return rc;
}

std::string VolumeSyncer::getOptionValue(const std::string& name) const {
    if (options_.empty()) return std::string();
    return lookup(options_, name);
}

std::string VolumeSyncer::getAppOptionValue(const std::string& name) const {
    for (const std::string& app : appoptions_) {
        std::string v = lookup(app, name);
        if (!v.empty()) return v;
    }
    return lookup(options_, name);
}

std::vector<std::string> VolumeSyncer::getOptionValues(const std::string& name) const {
    if (options_.empty()) return std::vector<std::string>();
    return lookupList(options_, name);
}

std::vector<std::string> VolumeSyncer::getAppOptionValues(const std::string& name) const {
    std::vector<std::string> values;
    for (const std::string& app : appoptions_) {
        std::vector<std::string> v = lookupList(app, name);
        values.insert(values.end(), v.begin(), v.end());
    }
    if (values.empty() && !options_.empty()) values = lookupList(options_, name);
    return values;
}
