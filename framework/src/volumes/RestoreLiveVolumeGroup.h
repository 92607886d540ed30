#pragma once
// The production volumes of a restore or mount job, rebuilt from the backup's
// "liveVolumeGroup". The job's steps touch only the volumes it affects; mounting goes
// from the shortest primary mount point to the longest, unmounting the other way.

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/src/managedservices/DataMovementMode.h"
#include "framework/src/volumes/LiveVolumeGroup.h"

class NameValueCollection;

class RestoreLiveVolumeGroup : public LiveVolumeGroup {
public:
    using LiveVolumeGroup::initialize;

    virtual int initialize(const std::string& metadata);
    // Every volume stands for the NAS share afterwards; always 0.
    virtual int updateVolumesFromNasShare(const NasMountReq* req);
    // Decides which volumes the job affects.
    virtual int updateVolumesWithLunMaps(std::vector<DiskMapDetails>& lunmaps,
                                         std::map<std::string, std::string>& lunLocalMaps, DATA_MOVEMENT_MODE mode);
    virtual int updateVolumesWithRestoreOptions(const std::string& restoreOptions,
                                                const NameValueCollection& provisioningOptions, const bool& bWantDL);
    virtual int updateVolumesWithVolumeMaps(std::vector<std::string> volmap, bool usesrcmountpoint);
    virtual int fetchRestoreVolumeMetadataMaps(std::vector<RestoreVolumeMetadataMap>& metaMaps);
    virtual bool isAffectedForRestore();
    virtual void setForceAffectedForRestore(bool value) { forceAffectedForRestore_ = value; }
    virtual int scanVolumes(std::map<std::string, FILE*> configFiles, bool mounted, bool neverScanWithLunExtents);
    virtual int removeVolumes();
    // Without `unlock` at new agent mount points (a failure unmounts what it mounted); with it
    // back at the volumes' own mount points, releasing the device lock.
    virtual int mountVolumes(bool unlock);
    virtual int unmountVolumes(bool lock, bool force);
    virtual int exportVolumes(bool lock);
    virtual int importVolumes(bool lock);
    virtual bool getRescanReqd() const { return rescanReqd_; }
    virtual bool getAvoidRescan() const { return avoidRescan_; }
    virtual void setAvoidRescan(bool b) { avoidRescan_ = b; }
    // 6248 when a volume cannot be prepared.
    virtual int prepareLiveVolumesForRestore();

private:
    // Unmounts the volumes a failed mountVolumes(false) placed at new mount points and
    // releases those mount points, going on past a failure.
    void rollBack(std::vector<std::shared_ptr<LiveVolume>> placed);
    // Turns every volume into the NFS share of nasMountReq (set).
    void describeVolumesAsNasShare();

    bool rescanReqd_ = true;
    bool avoidRescan_ = false;
    bool nasStaging_ = false;
    std::unique_ptr<NasMountReq> nasMountReq;
    bool forceAffectedForRestore_ = false;
};
