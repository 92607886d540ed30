#pragma once
// Volume-manager providers: one strategy object per volume manager (ZFS pools, SVM
// metadevices, ASM disk groups, or none for a plain slice), made anew for each lookup
// by the device manager, which picks one by type name, by device or by the volume
// metadata written at backup time. Providers keep no state between calls.
//
// int results are 0 or an errno value or error-catalogue code.

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "framework/src/managedservices/DataMovementMode.h"
#include "framework/src/vdsmanager/VdsTypes.h"
#include "framework/src/volumes/StagingVolumeDetails.h"

class SanPortDetails;

extern const char* const KDR_VM_TYPE_LVM;   // "LVM"
extern const char* const KDR_VM_TYPE_ZVOL;  // "Zvol"
extern const char* const KDR_VM_TYPE_ASM;   // "ASM"
extern const char* const KDR_VM_TYPE_NONE;  // "None"

class VMProvider {
public:
    static constexpr int NOT_XML = 5001;
    static constexpr int NOT_LVM_VOLUME = 5189;

    virtual ~VMProvider() = default;

    virtual int initialize() { return 0; }
    virtual std::string getVmType() { return vmType; }
    // "None" for a disk name (c, digits, then t or d) without asking anyone; else the
    // type of the provider that claims the device, "None" when none does. Always 0.
    virtual int discoverVmtype(const std::string& devPath, std::string& vmType);
    // From "isLVM" and "lvmType" of a "logicalVolume" document: 0, 5001 or 5189.
    virtual int discoverVmtypeFromMetadata(const std::string& metadata, std::string& vmType);
    virtual int findVMDiskExtents(const std::string& vmDev, std::vector<std::string>& pvList,
                                  std::vector<LunExtent>& lunExtents, std::vector<LunDesc>& virtualDisks) = 0;
    virtual int scanVolumeAndUpdateMetadata(std::string& metadata, std::string& voluuid,
                                            std::map<std::string, FILE*> configFiles, bool& avoidRescan,
                                            const std::vector<SanPortDetails>& zjmSanPorts,
                                            const std::vector<SanPortDetails>& hostSanPorts,
                                            const std::string& restoreOptions,
                                            const std::vector<std::string>& volMap) = 0;
    virtual int deactivateVolumes(const std::vector<LunDesc>& lunDescList, bool stale, bool permanentUnmap,
                                  bool ignoreDeps) = 0;
    virtual int prepareVolumes(const std::map<std::string, LunDesc>& lunDescMap, bool doMount) = 0;
    virtual int postDeactivateVolumes(const std::vector<LunDesc>& /*lunDescList*/, std::set<std::string>& /*busy*/) {
        return 0;
    }
    virtual int getVolMetadata(const std::string& volPath, const std::vector<DiskMapDetails>& diskmap,
                               std::string& catalogString) = 0;
    virtual int doSnapshot(const std::string& volName, std::string& snapName, DATA_MOVEMENT_MODE dataMovementMode,
                           uint32_t snapSpace) = 0;
    virtual int deleteSnapshot(const std::string& snapName) = 0;
    // The caller owns and closes the files.
    virtual int getVolumeConfigFiles(const std::string& volName, std::multimap<std::string, FILE*>& configFiles) = 0;
    virtual int exportVolume(const std::string& dev) = 0;
    virtual int importVolume(const std::string& volMeta) = 0;
    virtual int fetchStagingVolume(StagingVolumeDetails svd, std::string& stagingVol, bool& makeFs, bool& extendFs,
                                   bool& useWholeDisk, bool unmap) = 0;
    virtual bool multiDiskVolumeSupported() = 0;
    virtual int findMountpoints(const std::string& dev, std::vector<std::string>& mountpoints) = 0;
    virtual bool claimDevice(const std::string& devPath) = 0;

    // A base name made of "c", digits, then "t" or "d".
    static bool isDiskName(const std::string& baseName);

protected:
    explicit VMProvider(const char* type) : vmType(type) {}

    std::string vmType;
};

// A plain disk slice, without a volume manager.
class DummyVMProvider : public VMProvider {
public:
    DummyVMProvider() : VMProvider(KDR_VM_TYPE_NONE) {}

    // The slice's extent from its label.
    int findVMDiskExtents(const std::string& vmDev, std::vector<std::string>& pvList,
                          std::vector<LunExtent>& lunExtents, std::vector<LunDesc>& virtualDisks) override;
    int scanVolumeAndUpdateMetadata(std::string&, std::string&, std::map<std::string, FILE*>, bool&,
                                    const std::vector<SanPortDetails>&, const std::vector<SanPortDetails>&,
                                    const std::string&, const std::vector<std::string>&) override { return 0; }
    int deactivateVolumes(const std::vector<LunDesc>&, bool, bool, bool) override { return 0; }
    int prepareVolumes(const std::map<std::string, LunDesc>&, bool) override { return 0; }
    // "isLVM" "false", "volName", "uniqueId" and the slice's "hostObject" elements.
    int getVolMetadata(const std::string& volPath, const std::vector<DiskMapDetails>& diskmap,
                       std::string& catalogString) override;
    int doSnapshot(const std::string&, std::string&, DATA_MOVEMENT_MODE, uint32_t) override { return 0; }
    int deleteSnapshot(const std::string&) override { return 0; }
    int getVolumeConfigFiles(const std::string&, std::multimap<std::string, FILE*>&) override { return 0; }
    int exportVolume(const std::string&) override { return 0; }
    int importVolume(const std::string&) override { return 0; }
    int fetchStagingVolume(StagingVolumeDetails, std::string&, bool&, bool&, bool&, bool) override { return 0; }
    bool multiDiskVolumeSupported() override { return false; }
    // The device's mount point when it is mounted. Always 0.
    int findMountpoints(const std::string& dev, std::vector<std::string>& mountpoints) override;
    bool claimDevice(const std::string&) override { return true; }
};

