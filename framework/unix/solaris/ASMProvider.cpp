/*
 * Passes volume-manager calls on to the one shared ASMService and keeps no state of its own. Plain
 * forwarding is left only where the two signatures differ, where a start-up failure is turned into
 * success, and where a device name is tested before ASM is asked about it.
 */
#include "framework/unix/solaris/ASMProvider.h"

#include "framework/unix/solaris/ASMService.h"
#include "qrn/common/utils/KeldoraLogger.h"

int ASMProvider::initialize() {
    // A failure is logged and 0 still returned, so the result does not tell a caller whether ASM
    // could be set up.
    if (ASMService::instance().initialize() != 0)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Ignoring failures in initializing ASM disks during startup",
                "initialize");
    return 0;
}

int ASMProvider::findVMDiskExtents(const std::string& vmDev, std::vector<std::string>& pvList,
                                   std::vector<LunExtent>& lunExtents, std::vector<LunDesc>& virtualDisks) {
    return ASMService::instance().findVMDiskExtents(vmDev, pvList, lunExtents, virtualDisks);
}

int ASMProvider::scanVolumeAndUpdateMetadata(std::string& metadata, std::string& voluuid,
                                             std::map<std::string, FILE*> configFiles, bool& avoidRescan,
                                             const std::vector<SanPortDetails>& zjmSanPorts,
                                             const std::vector<SanPortDetails>& hostSanPorts,
                                             const std::string& restoreOptions,
                                             const std::vector<std::string>& volMap) {
    return ASMService::instance().scanVolumeAndUpdateMetadata(metadata, voluuid, configFiles, avoidRescan, zjmSanPorts,
                                                              hostSanPorts, restoreOptions, volMap);
}

int ASMProvider::getVolMetadata(const std::string& volPath, const std::vector<DiskMapDetails>& diskmap,
                                std::string& catalogString) {
    // With this empty LUN list no extent has its descriptor replaced, so the catalog carries the
    // descriptors that the extent lookup found.
    return ASMService::instance().getVolMetadata(volPath, diskmap, std::vector<LunDesc>(), catalogString);
}

int ASMProvider::exportVolume(const std::string& dev) { return ASMService::instance().exportVolume(dev); }

int ASMProvider::importVolume(const std::string& volMeta) { return ASMService::instance().importVolume(volMeta); }

int ASMProvider::deactivateVolumes(const std::vector<LunDesc>& lunDescList, bool stale, bool permanentUnmap,
                                   bool ignoreDeps) {
    return ASMService::instance().deactivateVolumes(lunDescList, stale, permanentUnmap, ignoreDeps);
}

int ASMProvider::prepareVolumes(const std::map<std::string, LunDesc>& lunDescMap, bool doMount) {
    // The group name the service finds ends in this local; callers of this slot get the result
    // code alone.
    std::string dgName;
    return ASMService::instance().prepareVolumes(lunDescMap, dgName, doMount);
}

int ASMProvider::postDeactivateVolumes(const std::vector<LunDesc>& lunDescList, std::set<std::string>& busyLuns) {
    return ASMService::instance().postDeactivateVolumes(lunDescList, busyLuns);
}

bool ASMProvider::multiDiskVolumeSupported() { return ASMService::instance().multiDiskVolumeSupported(); }

int ASMProvider::fetchStagingVolume(StagingVolumeDetails svd, std::string& stagingVol, bool& makeFs, bool& extendFs,
                                    bool& useWholeDisk, bool unmap) {
    // The flags are cleared before the service is asked, so they are false after a failure too.
    // The service extends a disk group itself, which leaves the caller nothing to make or grow.
    makeFs = false;
    extendFs = false;
    useWholeDisk = false;
    return ASMService::instance().fetchStagingVolume(svd, stagingVol, unmap);
}

bool ASMProvider::claimDevice(const std::string& devPath) {
    // The slash test comes first: /dev/rdsk/c1t0d0s0 is turned down without a query to ASM, while
    // DATA is looked up.
    return devPath.find('/') == std::string::npos && ASMService::instance().isASMDiskgroup(devPath);
}
