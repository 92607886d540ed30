#pragma once
// The staging volumes of a restore or mount job (always RestoreStagingVolume objects),
// rebuilt from the backup's "stagingVolumeGroup" and brought up to date with the
// appliance's LUN maps, restore options, volume maps or NAS share.

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/src/managedservices/DataMovementMode.h"
#include "framework/src/volumes/RestoreStagingVolume.h"
#include "framework/src/volumes/StagingVolumeGroup.h"

class RestoreStagingVolumeGroup : public StagingVolumeGroup {
public:
    using StagingVolumeGroup::scanVolumes;
    using StagingVolumeGroup::unmountVolumes;

    // The base scan of the affected volumes, then (when configured) fresh disk
    // signatures once per group.
    int scanVolumes(std::map<std::string, FILE*> configFiles, bool mounted, bool lvmPvidChanged,
                    bool neverScanWithLunExtents) override;
    int mountVolumes() override { return StagingVolumeGroup::mountVolumes(); }

    virtual int initialize(const std::string& metadata);
    virtual int updateVolumesWithLunMaps(std::vector<DiskMapDetails>& lunmaps,
                                         std::map<std::string, std::string>& lunLocalMaps, DATA_MOVEMENT_MODE mode);
    virtual int updateVolumesWithRestoreOptions(const std::string& restoreOptions,
                                                const NameValueCollection& provisioningOptions, const bool& bWantDL,
                                                bool logVolume);
    virtual int updateVolumesWithVolumeMaps(std::vector<std::string> volmaps, bool usesrcmountpoint);
    virtual int fetchRestoreVolumeMetadataMaps(std::vector<RestoreVolumeMetadataMap>& metaMaps);
    virtual bool isAffectedForRestore();
    virtual int unmountVolumes(bool force);
    virtual bool getRescanReqd() const { return rescanReqd_; }
    virtual bool getRawVolumeGroup() const { return rawVolumeGroup_; }
    virtual void setRawVolumeGroup(bool b) { rawVolumeGroup_ = b; }
    virtual bool getLogVolumeGroup() const { return logVolumeGroup_; }
    virtual void setLogVolumeGroup(bool b) { logVolumeGroup_ = b; }
    virtual bool getMapOnly() const { return mapOnly_; }
    virtual void setMapOnly(bool b) { mapOnly_ = b; }
    // The volume the share stands for becomes a NAS staging volume; always 0.
    virtual int updateVolumesFromNasShare(const NasMountReq* req);
    // Mount-point directories from the volume-map entries.
    virtual void updateMountedVolumeMaps(std::vector<std::string>& volmap);

private:
    std::vector<std::shared_ptr<RestoreStagingVolume>> restoreVolumes() const;

    bool rescanReqd_ = true;
    bool mapOnly_ = false;
    bool rawVolumeGroup_ = false;
    bool logVolumeGroup_ = false;
    bool resetDiskSignatureDone = false;
};
