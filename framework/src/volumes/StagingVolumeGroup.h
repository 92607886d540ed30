#pragma once
// The staging half of a volume set: the staging volumes mapped for one application,
// LUNs or one NAS share, and the operations applied to all of them at once. Volumes
// are visited in the order they were added.

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/src/volumes/StagingVolume.h"

class StagingVolumeGroup {
public:
    using MountPointList = std::vector<std::pair<std::string, std::shared_ptr<StagingVolume>>>;

    StagingVolumeGroup() = default;
    virtual ~StagingVolumeGroup() = default;
    StagingVolumeGroup(const StagingVolumeGroup&) = delete;
    StagingVolumeGroup& operator=(const StagingVolumeGroup&) = delete;

    virtual int fetchSyncerVolumeMetadataMaps(std::vector<SyncerVolumeMetadataMap>& metaMaps);
    virtual std::vector<std::string> getAffectedProtectableEntityXml() const;
    virtual std::vector<std::shared_ptr<ProtectableEntity>> getAffectedProtectableEntity() const;
    virtual std::vector<std::string> getRecoverableEntityXml() const;
    virtual std::shared_ptr<MountableVolume> getVolume(const std::string& voluuid);
    virtual void addVolume(std::shared_ptr<StagingVolume> v) { stagingVolumes_.push_back(std::move(v)); }
    virtual bool getAvoidRescan() const { return avoidRescan_; }
    virtual void setAvoidRescan(bool b) { avoidRescan_ = b; }
    // Affected volumes only; every one is tried and the last failure returned.
    virtual int scanVolumes(std::map<std::string, FILE*> configFiles, bool mounted, bool lvmPvidChanged,
                            bool neverScanWithLunExtents);
    // Every volume; stops at the first failure.
    virtual int scanVolumes(const bool& removeluns, bool& avoidRescan, bool mounted, bool lvmPvidChanged);
    virtual int removeVolumes();
    virtual int removeLuns(bool stale, bool do_unmount);
    // Mounts the affected volumes at fresh mount points; a failure unmounts the group.
    virtual int mountVolumes();
    // Unmounts the affected, mounted volumes and releases their mount points.
    virtual int unmountVolumes(bool bForceDeleteDir, bool force);
    virtual int exportVolumes();
    virtual void setZjmSanPorts(const std::vector<SanPortDetails>& ports);
    virtual void setHostSanPorts(const std::vector<SanPortDetails>& ports);
    virtual int saveAsLogicalVolumeXml(std::string& /*savedXml*/) { return 0; }
    virtual bool isNasStaging() const { return nasStaging_; }
    virtual void setNasStaging(bool b) { nasStaging_ = b; }
    virtual void setVolmap(const std::vector<std::string>& m) { volmap_ = m; }
    virtual std::vector<std::string> getVolmap() const { return volmap_; }
    virtual int getMountPoints(MountPointList& mountpttovol);
    virtual int getClusterMountPoints(MountPointList& mountpttovol);

    std::vector<std::shared_ptr<StagingVolume>> getStagingVolumes() const { return stagingVolumes_; }

protected:
    // The volumes that are of type T, in order.
    template <class T>
    std::vector<std::shared_ptr<T>> volumesOf() const
    {
        std::vector<std::shared_ptr<T>> out;
        for (const auto& v : stagingVolumes_)
            if (auto t = std::dynamic_pointer_cast<T>(v))
                out.push_back(t);
        return out;
    }

    std::vector<std::shared_ptr<StagingVolume>> stagingVolumes_;
    bool avoidRescan_ = false;
    bool nasStaging_ = false;
    std::unique_ptr<NasMountReq> nasMountReq;
    std::vector<std::string> volmap_;

private:
    int handOutMountPoints(MountPointList& mountpttovol, bool cluster);
};
