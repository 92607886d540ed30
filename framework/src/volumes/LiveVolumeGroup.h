#pragma once
// The live (production) volumes of one protected application, built from its physical
// components: one LiveVolume per distinct volume uuid.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/src/entity/Component.h"
#include "framework/src/volumes/LiveVolume.h"

class LiveVolumeGroup {
public:
    LiveVolumeGroup() = default;
    virtual ~LiveVolumeGroup() = default;
    LiveVolumeGroup(const LiveVolumeGroup&) = delete;
    LiveVolumeGroup& operator=(const LiveVolumeGroup&) = delete;

    // Collects the physical components of applications, logical and physical
    // components, then builds the volumes; single failures are only logged.
    virtual int initialize(const std::vector<std::shared_ptr<ProtectableEntity>>& entities);
    // Each live volume's removeLuns; stops at the first failure.
    virtual int removeLuns(bool stale, bool do_unmount);
    virtual std::shared_ptr<MountableVolume> getVolume(const std::string& uuid, bool followSnapshots,
                                                       bool& isSnapshot);
    // Primary mount points of the volumes that are neither log nor unknown-type volumes.
    virtual int getMountPoints(std::vector<std::string>& mntpts);
    // (mount point, volume) of the affected volumes; without `restore` a volume with no
    // mount point gets a generated one.
    virtual int getMountPoints(bool restore, std::vector<std::pair<std::string, std::shared_ptr<LiveVolume>>>& mountpttovol);
    virtual int getVolumes(std::vector<std::string>& volumes);
    virtual void setZjmSanPorts(const std::vector<SanPortDetails>& ports);
    virtual void setHostSanPorts(const std::vector<SanPortDetails>& ports);
    // The log volume whose unique id is `lv`'s log-volume uuid; 5905 without one.
    virtual int findLogVolume(const std::shared_ptr<LiveVolume>& lv, std::string& logvol);
    virtual int initialize(const std::vector<std::shared_ptr<PhysicalComponent>>& components);
    virtual int initExtents(const std::shared_ptr<PhysicalComponent>& component);
    virtual int initVolumes();

    std::vector<std::shared_ptr<LiveVolume>> getLiveVolumes() const { return liveVolumes_; }

protected:
    std::vector<LunExtent> lunExtents_;
    std::vector<std::shared_ptr<LiveVolume>> liveVolumes_;
    std::map<std::string, std::shared_ptr<PhysicalComponent>> volMap_;
};

// Mounting goes from the shortest primary mount point to the longest, unmounting the
// other way; equal lengths keep their order under a stable sort.
bool liveVolumeComparatorForMount(std::shared_ptr<LiveVolume> a, std::shared_ptr<LiveVolume> b);
bool liveVolumeComparatorForUnmount(std::shared_ptr<LiveVolume> a, std::shared_ptr<LiveVolume> b);
