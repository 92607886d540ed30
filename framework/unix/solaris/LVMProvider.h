#pragma once
// The provider of SVM metadevices, in the local set or a named disk set: describes a
// metadevice in the volume metadata and finds it again from there, clears the
// metadevices on LUNs about to be removed, hands out a disk set's map export and lists
// the mount points of a set's volumes. It makes no staging volumes and takes no
// snapshots.

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "framework/src/managedservices/DataMovementMode.h"
#include "framework/src/volumes/StagingVolumeDetails.h"
#include "framework/unix/solaris/VMProvider.h"

class LVMProvider : public VMProvider {
public:
    static constexpr int CONFIG_WRITE_FAILED = 5192;
    static constexpr int CONFIG_OPEN_FAILED = 5313;
    static constexpr int VG_DESTROY_FAILED = 5357;
    static constexpr int VG_EXPORT_FAILED = 5359;
    static constexpr int REMOVE_DEVICES_FAILED = 5379;
    static constexpr int INVALID_SCSI_DEVICE = 5387;

    LVMProvider() : VMProvider(KDR_VM_TYPE_LVM) {}

    // Whether every slice metadevice `unit` (of disk set `set`, "" the local set) is built
    // from lies on a disk (a name such as c2t1d0) that `ours` accepts; false too when its
    // parts cannot be listed or one is named otherwise (a pseudo or cluster device).
    static bool unitWithin(const std::string& unit, const std::function<bool(const std::string&)>& ours,
                           const std::string& set = std::string());
    static bool unitWithin(const std::string& unit, const std::set<std::string>& disks,
                           const std::string& set = std::string()) {
        return unitWithin(unit, [&](const std::string& d) { return disks.count(d) != 0; }, set);
    }
    // Adds the names in `unit`'s "metastat -p" lines (its parts) to parts.
    static void hostParts(const std::string& unit, std::set<std::string>& parts);

    static constexpr int NO_CONFIG_FILE = -1;
    static constexpr int NOT_XML = 5001;
    static constexpr int NO_LOGICAL_VOLUMES = 5061;
    static constexpr int XML_CONTENT_MISSING = 5189;

    // Finds the metadevice the metadata describes (scanning its LUNs when it is not
    // visible yet) and writes its path into "volName". 5001, 5189, -1 (no configuration
    // file for the disk set), 5061, or a step's failure; the text changes only on success.
    int scanVolumeAndUpdateMetadata(std::string& metadata, std::string& voluuid,
                                    std::map<std::string, FILE*> configFiles, bool& avoidRescan,
                                    const std::vector<SanPortDetails>& zjmSanPorts,
                                    const std::vector<SanPortDetails>& hostSanPorts, const std::string& restoreOptions,
                                    const std::vector<std::string>& volMap) override;
    int prepareVolumes(const std::map<std::string, LunDesc>&, bool) override { return 0; }
    // The SVM attributes and the disk set's LUN extents on the "logicalVolume" element.
    int getVolMetadata(const std::string& volPath, const std::vector<DiskMapDetails>& diskmap,
                       std::string& catalogString) override;
    int exportVolume(const std::string&) override { return 0; }
    int importVolume(const std::string&) override { return 0; }

    int deactivateVolumes(const std::vector<LunDesc>& lunDescList, bool stale, bool permanentUnmap,
                          bool ignoreDeps) override;
    bool multiDiskVolumeSupported() override { return true; }

    virtual int findVMDiskExtents(const std::string& /*mntdev*/, std::vector<std::string>& /*pvList*/,
                                  std::vector<LunExtent>& /*lunExtents*/, std::vector<LunDesc>& /*virtualDisks*/) {
        return 0;
    }
    virtual int doSnapshot(const std::string& volName, std::string& snapName, DATA_MOVEMENT_MODE dataMovementMode,
                           uint32_t snapSpace);
    virtual int deleteSnapshot(const std::string& snapName);
    // A named disk set's map export as one open temporary file keyed by the set's last
    // component; nothing for the local set. The caller closes the files.
    virtual int getVolumeConfigFiles(const std::string& volName, std::multimap<std::string, FILE*>& configFiles);
    virtual int findMountpoints(const std::string& dev, std::vector<std::string>& mountpoints);
    // False for a plain disk path; true for anything else.
    virtual bool claimDevice(const std::string& devPath);

    // No staging volumes on SVM: the staging slots do nothing.
    virtual int fetchStagingVolume(StagingVolumeDetails /*svd*/, std::string& /*stagingVol*/, bool& /*makeFs*/,
                                   bool& /*extendFs*/, bool& /*useWholeDisk*/, bool /*unmap*/) {
        return 0;
    }
    virtual int cleanupStagingVolume(const std::string& /*vgName*/) { return 0; }
    virtual int createStagingVolume(StagingVolumeDetails /*svd*/, std::string& /*newVol*/) { return 0; }
    virtual int findStagingVolume(StagingVolumeDetails /*svd*/, std::string& /*vgName*/, std::string& /*stagingVol*/) {
        return 0;
    }
    virtual int extendAndReuseStagingVolume(StagingVolumeDetails /*svd*/, std::string& /*newVg*/,
                                            std::string& /*newVol*/, bool& /*extended*/) {
        return 0;
    }
    virtual int discoverVolumeManager(std::vector<std::string> /*pvList*/, std::string /*vgName*/,
                                      FILE* /*volFilePtr*/) {
        return 0;
    }
    // An existing metadevice whose LUN extents are those the metadata records; 0 with
    // voluuid untouched when none matches. 5001, 5189 or the extents' failure.
    virtual int discoverVolume(const std::string& metadata, std::string& voluuid);
    // The first metadevice of a disk set named like lvNamePath whose extents match.
    virtual int findVolumeWithLunExtents(const std::vector<LunExtent>& lunExtents, std::string lvNamePath,
                                         std::string& voluuid);
    virtual int findVgDiskExtents(std::string /*vgName*/, std::vector<LunExtent>& /*lunExtents*/) { return 0; }
    // 0 and lvname = lvdevpath for a block device, else 5387.
    virtual int fetchLvname(std::string lvdevpath, std::string& lvname);
    // Takes the disk out of the group, or removes the group when it was its last disk.
    virtual int removeVGPV(std::string diskName, std::string vgName);
};
