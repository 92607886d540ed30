#include "providers/storagemgmt/StorageMgmtService.h"

#include <cstdlib>

#include "framework/src/vdsmanager/VdsManager.h"
#include "providers/storagemgmt/StorageMgmtOperations.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/framework/ChildProcessLauncher.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {
const int kErrEnqueue = 5042;
const int kErrLunNotVisible = 5062;
const int kErrPrepareVolumes = 5163;
const int kErrRemoveLuns = 5060;
const int kErrStaleCleanup = 5095;
const int kRescanRetries = 50;

int queued(int rc) { return rc == 0 ? 0 : kErrEnqueue; }

std::vector<ScanMap> scanMapsOf(const std::vector<LunDesc>& luns, const char* step) {
    std::vector<ScanMap> maps;
    for (const LunDesc& lun : luns) {
        if (step) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Scanning for device with lunid %s ", step, lun.lunUuid);
        } else {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Scanning for device with lunid %s", lun.lunUuid);
        }
        maps.push_back(ScanMap(lun, nullptr));
    }
    return maps;
}
}  // namespace

StorageMgmtService::StorageMgmtService(ServiceProvider* provider, JobSession* session)
    : ProviderManagedService(provider, session) {}

// ---- queued steps

int StorageMgmtService::replaceLun(AsyncEvent<ExecutionContext>* async, const std::string& srcLun,
                                   const std::string& tgtLun) {
    return queued(enqueueRequest(new ReplaceLun_MO(async, this, srcLun, tgtLun)));
}

int StorageMgmtService::scanLuns(AsyncEvent<ExecutionContext>* async, const std::vector<LunDesc>& luns,
                                 const std::vector<SanPortDetails>& sanports, bool alternateHost) {
    return queued(enqueueRequest(new ScanLuns_MO(async, this, luns, sanports, alternateHost)));
}

int StorageMgmtService::prepareVolumes(AsyncEvent<ExecutionContext>* async, const std::vector<LunDesc>& luns,
                                       bool doMount) {
    return queued(enqueueRequest(new PrepareVolumes_MO(async, this, luns, doMount)));
}

int StorageMgmtService::removeMappedLuns(AsyncEvent<ExecutionContext>* async, const std::vector<LunDesc>& luns,
                                         const std::vector<SanPortDetails>& sanports, bool permanentUnmap,
                                         bool ignoreDeps, const std::string& migrateType) {
    return queued(
        enqueueRequest(new RemoveMappedLuns_MO(async, this, luns, sanports, permanentUnmap, ignoreDeps, migrateType)));
}

int StorageMgmtService::removeUnmappedLuns(AsyncEvent<ExecutionContext>* async, const std::vector<LunDesc>& luns,
                                           const std::vector<SanPortDetails>& sanports, bool permanentUnmap,
                                           bool ignoreDeps) {
    return queued(enqueueRequest(new RemoveUnmappedLuns_MO(async, this, luns, sanports, permanentUnmap, ignoreDeps)));
}

int StorageMgmtService::cleanupStaleDevices(AsyncEvent<ExecutionContext>* async,
                                            const std::vector<LunDesc>& vscsiLuns,
                                            const std::vector<SanPortDetails>& sanports) {
    return queued(enqueueRequest(new CleanupStaleDevices_MO(async, this, vscsiLuns, sanports)));
}

int StorageMgmtService::convert2Vm(AsyncEvent<ExecutionContext>* async, const std::string& mountMap,
                                   const std::string& targetPlatform, const std::string& sourceType,
                                   const std::string& applianceIp, const std::string& reposBaseUrl,
                                   const std::string& opaqueOptions, const std::string& diskMaps) {
    return queued(enqueueRequest(new Convert2Vm_MO(async, this, mountMap, targetPlatform, sourceType, applianceIp,
                                                   reposBaseUrl, opaqueOptions, diskMaps)));
}

int StorageMgmtService::convert2VmCleanup(AsyncEvent<ExecutionContext>* async, const std::string& targetPlatform,
                                          const std::string& sourceType, const std::string& diskMaps) {
    return queued(enqueueRequest(new Convert2VmCleanup_MO(async, this, targetPlatform, sourceType, diskMaps)));
}

int StorageMgmtService::createLayout2Vm(AsyncEvent<ExecutionContext>* async, const std::string& layoutXmlPath,
                                        std::string& diskMaps, bool createallFsLayout) {
    return queued(enqueueRequest(new CreateLayout2Vm_MO(async, this, layoutXmlPath, diskMaps, createallFsLayout)));
}

// ---- LUN steps

int StorageMgmtService::scanLuns_Impl(std::shared_ptr<ExecutionResult>, std::vector<LunDesc>& luns,
                                      std::vector<SanPortDetails>& sanports, bool) {
    VdsManager& vds = vdsManager();
    bool removed = false;
    if (vds.lockDeviceManagerShared() == 0) {
        // The device manager may rewrite the list it gets; the scan needs the request's.
        std::vector<LunDesc> stale = luns;
        removed = vds.removeLun(stale, sanports, true, true, false, false, false) == 0;
        vds.unlockDeviceManager();
    }
    if (!removed) KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Failed to remove stale device for luns");

    std::vector<ScanMap> maps = scanMapsOf(luns, nullptr);
    bool avoidRescan = false;
    if (vds.scanLuns(maps, avoidRescan, {}, {}, true, false, kRescanRetries) != 0) return kErrLunNotVisible;
    for (const ScanMap& map : maps) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Found device %s with lunid %s", map.device_,
                map.lunDesc_.lunUuid);
    }
    return 0;
}

int StorageMgmtService::prepareVolumes_Impl(std::shared_ptr<ExecutionResult>, std::vector<LunDesc>& luns,
                                            bool doMount) {
    static const char* const kStep = "prepareVolumes_Impl";
    VdsManager& vds = vdsManager();
    std::vector<ScanMap> maps = scanMapsOf(luns, kStep);
    bool avoidRescan = true;
    int rc = vds.scanLuns(maps, avoidRescan, {}, {}, true, true, kRescanRetries);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to scan luns, err %d\n", kStep, rc);
        return kErrLunNotVisible;
    }
    std::map<std::string, LunDesc> devices;
    for (const ScanMap& map : maps) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Found device %s with lunid %s ", kStep, map.device_,
                map.lunDesc_.lunUuid);
        std::vector<std::string> partitions;
        if (vds.findDiskPartitions(map.device_, partitions) == 0 && !partitions.empty()) {
            for (const std::string& part : partitions) devices.insert(std::make_pair(part, map.lunDesc_));
        } else {
            devices.insert(std::make_pair(map.device_, map.lunDesc_));  // a path already entered keeps its LUN
        }
    }
    if (vds.prepareVolumes(devices, doMount) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to prepare volumes");
        return kErrPrepareVolumes;
    }
    return 0;
}

int StorageMgmtService::removeMappedLuns_Impl(std::shared_ptr<ExecutionResult>, std::vector<LunDesc>& luns,
                                              std::vector<SanPortDetails>& sanports, bool permanentUnmap,
                                              bool ignoreDeps, const std::string& migrateType) {
    VdsManager& vds = vdsManager();
    if (vds.removeLun(luns, sanports, false, true, permanentUnmap, ignoreDeps, !migrateType.empty()) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to remove mapped luns");
        return kErrRemoveLuns;
    }
    vds.offlineLun(luns);
    return 0;
}

int StorageMgmtService::removeUnmappedLuns_Impl(std::shared_ptr<ExecutionResult>, std::vector<LunDesc>& luns,
                                                std::vector<SanPortDetails>& sanports, bool permanentUnmap,
                                                bool ignoreDeps) {
    VdsManager& vds = vdsManager();
    if (vds.removeLun(luns, sanports, true, true, permanentUnmap, ignoreDeps, false) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to remove unmapped luns");
        return kErrRemoveLuns;
    }
    vds.refreshOSObjects(true, true, true);
    return 0;
}

int StorageMgmtService::cleanupStaleDevices_Impl(std::shared_ptr<ExecutionResult>, std::vector<LunDesc>& vscsiLuns,
                                                 std::vector<SanPortDetails>& sanports) {
    staleLunsPostCleanup_.clear();
    if (vdsManager().cleanupStaleDevices(vscsiLuns, staleLunsPostCleanup_, sanports) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to cleanup stale devices");
        return kErrStaleCleanup;
    }
    return 0;
}

// ---- conversion helpers

int StorageMgmtService::ExecuteCommand(const std::string& command, int seconds, const std::vector<std::string>& args,
                                       std::string& output) {
    std::vector<std::string> argv;
    argv.push_back(command);
    argv.insert(argv.end(), args.begin(), args.end());
    std::string logged = "Launched script with arguments ";
    for (size_t i = 0; i < argv.size(); ++i) logged += "[" + std::to_string(i) + "]=" + argv[i] + " ";
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s", logged);

    DefaultChildProcessIOReceiver out;
    ChildProcessLauncher launcher(argv, "", "", nullptr, &out, nullptr);
    const ChildProcessLauncher::ProcessStatus status = launcher.launchProcessAndWait(seconds);
    output = out.read();
    const int exitCode = launcher.getExitCode();
    if (status == ChildProcessLauncher::exited && exitCode == 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "SystemState conversion Command success script message is %s status %d\n",
                output, exitCode);
        return 0;
    }
    if (status == ChildProcessLauncher::timedout) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR, "SystemState conversion Command Timed out status %d\n",
                static_cast<int>(status));
        return -4;
    }
    if (status == ChildProcessLauncher::notstarted || status == ChildProcessLauncher::forkfailed) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR, "SystemState conversion Command failed while creating process %d\n",
                static_cast<int>(status));
        return -1;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR, "SystemState conversion Command failed with script message with %s status %d\n",
            output, exitCode);
    return -2;
}

int StorageMgmtService::findBootDiskIndex(const std::string& mountMapXml, int& diskIndex) {
    XmlCommandPtr root(XmlCommand::deserialize(mountMapXml));
    if (!root) return -1;
    static const std::string kDrivePrefix = "\\\\.\\PHYSICALDRIVE";
    for (XmlCommand* app = root->findChild("app"); app; app = root->findNext()) {
        for (XmlCommand* vol = app->findChild("vol"); vol; vol = app->findNext()) {
            if (!vol->optValueBool("isBootVolume", false)) continue;
            const std::string volumeId = vol->optValue("mountedvolumeid", "");
            std::set<std::string> disks;
            if (vdsManager().findDisksOfVolume(volumeId, disks) != 0) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "findBootDiskIndex - failed to find disk for volume %s",
                        volumeId);
                continue;
            }
            if (disks.empty()) continue;
            const std::string& disk = *disks.begin();
            if (disk.compare(0, kDrivePrefix.size(), kDrivePrefix) != 0) continue;
            diskIndex = std::atoi(disk.c_str() + kDrivePrefix.size());
            return 0;
        }
    }
    return -1;
}
