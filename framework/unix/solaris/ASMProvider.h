#pragma once
// The provider of ASM disk groups on the agent's device nodes; every slot it has hands
// the work to ASMService.

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "framework/src/managedservices/DataMovementMode.h"
#include "framework/src/volumes/StagingVolumeDetails.h"
#include "framework/unix/solaris/VMProvider.h"

class ASMProvider : public VMProvider {
public:
    ASMProvider() : VMProvider(KDR_VM_TYPE_ASM) {}

    int findVMDiskExtents(const std::string& vmDev, std::vector<std::string>& pvList,
                          std::vector<LunExtent>& lunExtents, std::vector<LunDesc>& virtualDisks) override;
    int scanVolumeAndUpdateMetadata(std::string& metadata, std::string& voluuid,
                                    std::map<std::string, FILE*> configFiles, bool& avoidRescan,
                                    const std::vector<SanPortDetails>& zjmSanPorts,
                                    const std::vector<SanPortDetails>& hostSanPorts, const std::string& restoreOptions,
                                    const std::vector<std::string>& volMap) override;
    int getVolMetadata(const std::string& volPath, const std::vector<DiskMapDetails>& diskmap,
                       std::string& catalogString) override;

    int initialize() override;
    int deactivateVolumes(const std::vector<LunDesc>& lunDescList, bool stale, bool permanentUnmap,
                          bool ignoreDeps) override;
    int prepareVolumes(const std::map<std::string, LunDesc>& lunDescMap, bool doMount) override;
    int postDeactivateVolumes(const std::vector<LunDesc>& lunDescList, std::set<std::string>& busyLuns) override;
    int exportVolume(const std::string& dev) override;
    int importVolume(const std::string& volMeta) override;
    // True when an ASM instance runs on the host.
    bool multiDiskVolumeSupported() override;

    virtual int doSnapshot(const std::string& /*volName*/, std::string& /*snapName*/, DATA_MOVEMENT_MODE /*mode*/,
                           uint32_t /*snapSpace*/) {
        return 0;
    }
    virtual int deleteSnapshot(const std::string& /*snapName*/) { return 0; }
    virtual int getVolumeConfigFiles(const std::string& /*volName*/, std::multimap<std::string, FILE*>& /*files*/) {
        return 0;
    }
    // The disk group's name as the staging volume; no file system is made on it.
    virtual int fetchStagingVolume(StagingVolumeDetails svd, std::string& stagingVol, bool& makeFs, bool& extendFs,
                                   bool& useWholeDisk, bool unmap);
    virtual int findMountpoints(const std::string& /*dev*/, std::vector<std::string>& /*mountpoints*/) { return 0; }
    // True for the name of an existing disk group; never for a path.
    virtual bool claimDevice(const std::string& devPath);
    virtual int getVolumesFromPv(std::string /*hdiskName*/, std::string& /*vgName*/,
                                 std::vector<std::string>& /*lvList*/) {
        return 0;
    }
};
