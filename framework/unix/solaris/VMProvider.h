#pragma once
// Volume-manager providers: one strategy object per volume manager (ZFS, SVM, ASM, or
// none for a plain slice), chosen per call by the device manager. The ZFS provider below
// is its least form for now: it claims no device, acts on nothing and succeeds. The SVM
// and ASM providers are in LVMProvider.h and ASMProvider.h.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "framework/src/vdsmanager/VdsTypes.h"
#include "framework/src/volumes/StagingVolumeDetails.h"

class SanPortDetails;
class ZpoolLabel;

extern const char* const KDR_VM_TYPE_LVM;   // "LVM"
extern const char* const KDR_VM_TYPE_ZVOL;  // "Zvol"
extern const char* const KDR_VM_TYPE_ASM;   // "ASM"
extern const char* const KDR_VM_TYPE_NONE;  // "None"

class VMProvider {
public:
    static constexpr int NOT_XML = 5001;
    static constexpr int NOT_LVM_VOLUME = 5189;

    virtual ~VMProvider() = default;
    virtual const char* type() const = 0;

    virtual int initialize() { return 0; }
    // "None" for a disk name (c, digits, then t or d) without asking anyone; else the
    // type of the provider that claims the device, "None" when none does. Always 0.
    virtual int discoverVmtype(const std::string& device, std::string& type);
    // From "isLVM" and "lvmType" of a "logicalVolume" document: 0, 5001 or 5189.
    virtual int discoverVmtypeFromMetadata(const std::string& metadata, std::string& type);
    virtual int deactivateVolumes(const std::vector<LunDesc>& /*luns*/, bool /*stale*/, bool /*permanentUnmap*/,
                                  bool /*ignoreDependencies*/) { return 0; }
    virtual int prepareVolumes(const std::map<std::string, LunDesc>& /*devices*/, bool /*doMount*/) { return 0; }
    virtual int postDeactivateVolumes(const std::vector<LunDesc>& /*luns*/, std::set<std::string>& /*busy*/) {
        return 0;
    }
    virtual int exportVolume(const std::string& /*volume*/) { return 0; }
    virtual int importVolume(const std::string& /*metadata*/) { return 0; }
    virtual bool multiDiskVolumeSupported() { return false; }
    virtual int findVMDiskExtents(const std::string& /*vmDev*/, std::vector<std::string>& /*pvList*/,
                                  std::vector<LunExtent>& /*lunExtents*/, std::vector<LunDesc>& /*virtualDisks*/) {
        return 0;
    }
    virtual int getVolMetadata(const std::string& /*volPath*/, const std::vector<DiskMapDetails>& /*diskmap*/,
                               std::string& /*catalogString*/) { return 0; }
    virtual int scanVolumeAndUpdateMetadata(std::string& /*metadata*/, std::string& /*voluuid*/,
                                            std::map<std::string, FILE*> /*configFiles*/, bool& /*avoidRescan*/,
                                            const std::vector<SanPortDetails>& /*zjmSanPorts*/,
                                            const std::vector<SanPortDetails>& /*hostSanPorts*/,
                                            const std::string& /*restoreOptions*/,
                                            const std::vector<std::string>& /*volMap*/) { return 0; }
    virtual int getVolumeConfigFiles(const std::string& /*volName*/,
                                     std::multimap<std::string, FILE*>& /*configFiles*/) { return 0; }
    virtual int fetchStagingVolume(StagingVolumeDetails /*svd*/, std::string& /*stagingVol*/, bool& /*makeFs*/,
                                   bool& /*extendFs*/, bool& /*useWholeDisk*/, bool /*unmap*/) { return 0; }

    // A base name made of "c", digits, then "t" or "d".
    static bool isDiskName(const std::string& baseName);
};

class DummyVMProvider : public VMProvider {
public:
    const char* type() const override { return KDR_VM_TYPE_NONE; }
    // The slice's extent from its label.
    int findVMDiskExtents(const std::string& vmDev, std::vector<std::string>& pvList,
                          std::vector<LunExtent>& lunExtents, std::vector<LunDesc>& virtualDisks) override;
    // "isLVM" "false", "volName", "uniqueId" and the slice's "hostObject".
    int getVolMetadata(const std::string& volPath, const std::vector<DiskMapDetails>& diskmap,
                       std::string& catalogString) override;
};

class ZVolProvider : public VMProvider {
public:
    const char* type() const override { return KDR_VM_TYPE_ZVOL; }
    bool multiDiskVolumeSupported() override { return true; }
    // True when the device is a ZFS pool or dataset (none yet).
    virtual bool claims(const std::string& /*device*/) { return false; }
};
