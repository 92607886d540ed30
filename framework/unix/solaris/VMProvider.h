#pragma once
// Volume-manager providers: one strategy object per volume manager (ZFS, SVM, ASM, or
// none for a plain slice), chosen per call by the device manager. The ZFS, SVM and ASM
// providers and the wrappers below are their least forms for now: they claim no device,
// act on nothing and succeed.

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

class LVMProvider : public VMProvider {
public:
    const char* type() const override { return KDR_VM_TYPE_LVM; }
};

class ZVolProvider : public VMProvider {
public:
    const char* type() const override { return KDR_VM_TYPE_ZVOL; }
    bool multiDiskVolumeSupported() override { return true; }
    // True when the device is a ZFS pool or dataset (none yet).
    virtual bool claims(const std::string& /*device*/) { return false; }
};

class ASMProvider : public VMProvider {
public:
    const char* type() const override { return KDR_VM_TYPE_ASM; }
    // True when the device is an ASM disk (none yet).
    virtual bool claims(const std::string& /*device*/) { return false; }
};

// The ZFS and SVM wrappers the device manager asks.
class LVMMgr {
public:
    static constexpr int NOT_FOUND = 5445;
    static LVMMgr& instance();
    virtual ~LVMMgr() = default;

    virtual bool isZfsPool(const std::string& /*devPath*/) { return false; }
    // The SVM disk set of a metadevice path: the text between "/dev/md/" and the next
    // "/dsk/"; empty outside any set.
    virtual void fetchLvVg(const std::string& metadevicePath, std::string& setName);
    // The metadevices built on the disk; NOT_FOUND when none.
    virtual int fetchPvDevs(const std::string& /*diskBaseName*/, std::vector<std::string>& /*list*/) {
        return NOT_FOUND;
    }
    // The imported pool whose label lists the disk; NOT_FOUND when none.
    virtual int fetchDevPoolName(const std::string& /*devPath*/, std::string& /*poolName*/) { return NOT_FOUND; }
    virtual int exportPools(const std::vector<std::string>& /*pools*/) { return 0; }
    // No pool, set or label is known yet: each answers NOT_FOUND.
    virtual int getZdbZpoolLabel(const std::string& /*devName*/, ZpoolLabel& /*label*/) { return NOT_FOUND; }
    virtual int fetchLvSize(const std::string& /*lvdevpath*/, std::string& /*size*/) { return NOT_FOUND; }
    virtual int fetchPvVg(const std::string& /*diskBaseName*/, std::string& /*setName*/) { return NOT_FOUND; }
    virtual int fetchZfsPoolName(const std::string& /*name*/, std::string& /*pool*/) { return NOT_FOUND; }
    virtual int fetchPoolPvList(const std::string& /*pool*/, std::vector<std::string>& /*list*/) { return NOT_FOUND; }
    virtual int createVolConfigFile(const std::string& /*lvdevpath*/, uint64_t /*size*/) { return 0; }
};
