#include "framework/unix/solaris/ASMProvider.h"

#include "framework/unix/solaris/ASMService.h"
#include "providers/oracle/ASMInstance.h"
#include "qrn/common/utils/KeldoraLogger.h"

int ASMProvider::initialize() { return 0; }

int ASMProvider::deactivateVolumes(const std::vector<LunDesc>& lunDescList, bool stale, bool permanentUnmap,
                                   bool ignoreDeps) {
    return ASMService::instance().deactivateVolumes(lunDescList, stale, permanentUnmap, ignoreDeps);
}

int ASMProvider::prepareVolumes(const std::map<std::string, LunDesc>& lunDescMap, bool doMount) {
    std::string dgName;
    return ASMService::instance().prepareVolumes(lunDescMap, dgName, doMount);
}

int ASMProvider::postDeactivateVolumes(const std::vector<LunDesc>& lunDescList, std::set<std::string>& busyLuns) {
    return ASMService::instance().postDeactivateVolumes(lunDescList, busyLuns);
}

bool ASMProvider::multiDiskVolumeSupported() { return ASMInstance::instance().isASMInstanceRunning(); }

int ASMProvider::fetchStagingVolume(StagingVolumeDetails svd, std::string& stagingVol, bool& makeFs, bool& extendFs,
                                    bool& useWholeDisk, bool unmap) {
    makeFs = false;
    extendFs = false;
    useWholeDisk = false;
    return ASMService::instance().fetchStagingVolume(svd, stagingVol, unmap);
}

bool ASMProvider::claimDevice(const std::string& devPath) {
    return devPath.find('/') == std::string::npos && ASMInstance::instance().isASMDiskgroup(devPath);
}
