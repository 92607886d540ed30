#pragma once
// The provider of ZFS pools. A staging volume is a whole pool ("kdrvg" + the staging
// volume's sanitized uuid) used through its own root file system: found on the staging
// LUNs (imported when an earlier backup exported it), or made on them, and grown with
// LUNs the appliance added. It also describes a pool's LUN extents in the volume
// metadata, activates an image's pool under a new name, and exports pools before their
// LUNs go away. Foreign pools are never renamed in place or exported to free a name.

#include <map>
#include <string>
#include <vector>

#include "framework/unix/solaris/VMProvider.h"

class ZpoolLabel;

class ZVolProvider : public VMProvider {
public:
    static constexpr int NO_STAGING_VOLUME = 5215;
    static constexpr int NO_STAGING_DISKS = 5216;
    static constexpr int STALE_UNMOUNT_FAILED = 5217;
    static constexpr int POOL_CREATE_FAILED = 5222;
    static constexpr int POOL_NOT_FOUND_AFTER_CREATE = 5223;
    static constexpr int INVALID_POOL = 5230;
    static constexpr int POOL_EXTEND_FAILED = 5231;
    static constexpr int INVALID_POOL_AFTER_EXTEND = 5232;
    static constexpr int CONFIG_OPEN_FAILED = 5313;
    static constexpr int INVALID_DEVICE = 5327;
    static constexpr int NO_MATCHING_EXTENTS = 5328;
    static constexpr const char* STAGING_POOL_PREFIX = "kdrvg";

    ZVolProvider() : VMProvider(KDR_VM_TYPE_ZVOL) {}

    // --- discovery, activation and metadata
    int findVMDiskExtents(const std::string& vmDev, std::vector<std::string>& pvList,
                          std::vector<LunExtent>& lunExtents, std::vector<LunDesc>& virtualDisks) override;
    int scanVolumeAndUpdateMetadata(std::string& metadata, std::string& voluuid,
                                    std::map<std::string, FILE*> configFiles, bool& avoidRescan,
                                    const std::vector<SanPortDetails>& zjmSanPorts,
                                    const std::vector<SanPortDetails>& hostSanPorts, const std::string& restoreOptions,
                                    const std::vector<std::string>& volMap) override;
    int getVolMetadata(const std::string& volPath, const std::vector<DiskMapDetails>& diskmap,
                       std::string& catalogString) override;
    bool claimDevice(const std::string& devPath) override;

    // --- export, import and deactivation
    int deactivateVolumes(const std::vector<LunDesc>& lunDescList, bool stale, bool permanentUnmap,
                          bool ignoreDeps) override;
    int prepareVolumes(const std::map<std::string, LunDesc>&, bool) override { return 0; }
    int doSnapshot(const std::string&, std::string&, DATA_MOVEMENT_MODE, uint32_t) override { return 0; }
    int deleteSnapshot(const std::string&) override { return 0; }
    int getVolumeConfigFiles(const std::string& volName, std::multimap<std::string, FILE*>& configFiles) override;
    int exportVolume(const std::string& dev) override;  // 0, or the failure of the pool's export
    int importVolume(const std::string& volMeta) override;
    bool multiDiskVolumeSupported() override { return true; }
    int findMountpoints(const std::string& dev, std::vector<std::string>& mountpoints) override;

    // --- staging volumes
    int fetchStagingVolume(StagingVolumeDetails svd, std::string& stagingVol, bool& makeFs, bool& extendFs,
                           bool& useWholeDisk, bool unmap) override;

    virtual int getVolMetadata(const std::string& volPath, const std::vector<DiskMapDetails>& diskmap,
                               const std::vector<LunDesc>& lunDescList, std::string& catalogString);
    virtual int getVgConfigFiles(const std::string&, std::map<std::string, FILE*>&) { return 0; }
    virtual int createStagingVolume(StagingVolumeDetails svd, std::string& newVol);
    // 0 and the pool in vgName; 5215 when no pool is found on the LUNs or the one found
    // cannot be brought up (the caller makes a new one unless the LUNs hold data).
    virtual int findStagingVolume(StagingVolumeDetails svd, std::string& vgName, std::string& stagingVol);
    virtual int extendAndReuseStagingVolume(StagingVolumeDetails svd, std::string& newVg, std::string& newVol,
                                            bool& extended);
    // Exports every imported pool that lives on the LUNs alone; the last failure, 5437
    // for a pool that also lives on other disks or on disks that cannot be read.
    virtual int exportPools(const std::vector<LunDesc>& lunDescList);
    virtual int getZpoolLunExtentsMetadata(std::string poolName, const std::vector<DiskMapDetails>& diskmap,
                                           std::string& catalogString, ZpoolLabel& retZpoolLabel);
    // Whether two names address the same LUN. 0 or 5327.
    virtual int isSameDevice(const std::string& ldev, const std::string& rdev, bool& same);
    virtual int discoverVolume(std::string& metadata, const std::string& lvName, std::string& voluuid);
    // Imports the pool from `devices` (the volume's own LUNs) under a new name.
    virtual int discoverVolumeManager(std::map<std::string, std::string> lvmMaps, std::string vgName,
                                      FILE* vgFilePtr, std::string lvName, std::string& voluuid, std::string vgUuid,
                                      const std::vector<std::string>& devices);
    virtual int findVolumeWithLunExtents(const std::vector<LunExtent>& lunExtents, std::string baseLvname,
                                         const std::string& lvName, std::string& voluuid);
    // Fresh EFI labels; always 0.
    // Labels the disks when the host uses none of them (a label of ownPool aside): 0, or
    // 5049 with nothing labelled.
    virtual int labelDisks(const std::vector<std::string>& pvList, const std::string& ownPool);
    virtual int getPvSliceName(std::string pvName, std::string& pvSname);  // always 0

    // "kdrvg" + the uuid kept to letters, digits, "-" and "_".
    static std::string stagingPoolName(const StagingVolumeDetails& svd);
    // The slice-0 path of a disk or slice path (the disk's slice suffix replaced).
    static std::string sliceZero(const std::string& device);

private:
    // Whether a device of the pool reads as one of the LUNs.
    bool onRemovedLun(const std::string& pool, const std::vector<LunDesc>& lunDescList);

    bool useZvol = false;
};
