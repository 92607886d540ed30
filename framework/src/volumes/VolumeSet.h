#pragma once
// What one protected application is on the host in volume terms: its live volumes
// paired with the staging volumes the appliance mapped for it, under one uuid. The
// backup and restore sets implement it.

#include <memory>
#include <string>
#include <vector>

#include "framework/src/volumes/LiveVolumeGroup.h"
#include "framework/src/volumes/StagingVolume.h"

class VolumeSet {
public:
    VolumeSet() = default;
    virtual ~VolumeSet() = default;
    VolumeSet(const VolumeSet&) = default;
    VolumeSet& operator=(const VolumeSet&) = default;

    virtual void setUuid(const std::string& uuid) { uuid_ = uuid; }
    // The entity's name becomes the set's uuid.
    virtual void initUuid(std::shared_ptr<ProtectableEntity> pe)
    {
        if (pe)
            uuid_ = pe->getName();
    }
    virtual std::string getUuid() const { return uuid_; }
    virtual void addStagingVolume(std::shared_ptr<StagingVolume> mv) = 0;
    virtual std::shared_ptr<MountableVolume> getStagingVolume(const std::string& voluuid) = 0;
    virtual std::shared_ptr<MountableVolume> getLiveVolume(const std::string& voluuid, bool followSnapshots,
                                                           bool& isSnapshot) = 0;
    virtual int getLiveVolumes(std::vector<std::string>& volumes) = 0;
    virtual int fetchSyncerVolumeMetadataMaps(std::vector<SyncerVolumeMetadataMap>& metaMaps) = 0;
    virtual std::vector<std::string> getAffectedProtectableEntityXml() const = 0;
    virtual int removeMappedVolumes() { return 0; }
    virtual void setZjmSanPorts(const std::vector<SanPortDetails>& sp) = 0;
    virtual void setHostSanPorts(const std::vector<SanPortDetails>& sp) = 0;
    virtual std::shared_ptr<LiveVolumeGroup> getLiveVolGroup() const = 0;
    virtual int getLiveMountPoints(std::vector<std::string>& mntpts) = 0;

private:
    std::string uuid_;
};
