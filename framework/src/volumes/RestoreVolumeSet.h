#pragma once
// The volume set of a restore or mount job, rebuilt from one "volumeSet" document of
// the image. Most steps go to the staging group when the job affects it, else to the
// live group when the job affects that, else fail with -1.

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/src/volumes/RestoreLiveVolumeGroup.h"
#include "framework/src/volumes/RestoreStagingVolumeGroup.h"
#include "framework/src/volumes/VolumeSet.h"

class RestoreVolumeSet : public VolumeSet {
public:
    RestoreVolumeSet();

    // Staging volumes of a restore set come from initialize only.
    void addStagingVolume(std::shared_ptr<StagingVolume> /*mv*/) override {}
    std::shared_ptr<MountableVolume> getStagingVolume(const std::string& voluuid) override;
    std::shared_ptr<MountableVolume> getLiveVolume(const std::string& voluuid, bool followSnapshots,
                                                   bool& isSnapshot) override;
    int getLiveVolumes(std::vector<std::string>& volumes) override;
    int fetchSyncerVolumeMetadataMaps(std::vector<SyncerVolumeMetadataMap>& metaMaps) override;
    std::vector<std::string> getAffectedProtectableEntityXml() const override;
    int removeMappedVolumes() override;
    void setZjmSanPorts(const std::vector<SanPortDetails>& sp) override;
    void setHostSanPorts(const std::vector<SanPortDetails>& sp) override;
    std::shared_ptr<LiveVolumeGroup> getLiveVolGroup() const override { return liveVolGroup_; }
    int getLiveMountPoints(std::vector<std::string>& mntpts) override;

    virtual int initialize(const std::string& metadata);
    virtual bool getRescanReqd() const;
    virtual bool getAvoidRescan() const;
    virtual void setAvoidRescan(bool b);
    // Applies the LUN maps to both groups; with `liveVolIsNotFromAppliance` each
    // affected staging volume also pulls in the production volume it matches.
    virtual int updateVolumesWithLunMaps(std::vector<DiskMapDetails>& lunmaps,
                                         std::map<std::string, std::string>& lunLocalMaps, DATA_MOVEMENT_MODE mode,
                                         bool liveVolIsNotFromAppliance);
    virtual int updateVolumesWithRestoreOptions(const std::string& restoreOptions,
                                                const NameValueCollection& provisioningOptions, const bool& bWantDL,
                                                bool bLogVolume);
    virtual int updateVolumesWithVolumeMaps(std::vector<std::string> volmap, bool usesrcmountpoint);
    // Checks the host's NFS client and the server, then hands the share to both groups.
    virtual int updateVolumesFromNasShare(const NasMountReq* req);
    virtual void updateMountedVolsMap(std::vector<std::string> volmap);
    virtual int fetchRestoreVolumeMetadataMaps(std::vector<RestoreVolumeMetadataMap>& metaMaps);
    virtual bool isAffectedForRestore();
    virtual std::vector<std::shared_ptr<StagingVolume>> getStagingVolumes() const;
    virtual std::vector<std::string> getRecoverableEntityXml() const;
    virtual int exportLiveVolumes();
    virtual int importLiveVolumes();
    virtual int scanMappedVolumes(std::map<std::string, FILE*> configFiles, bool mounted, bool lvmPvidChanged,
                                  bool neverScanWithLunExtents);
    virtual int scanLiveVolumes(std::map<std::string, FILE*> configFiles, bool neverScanWithLunExtents);
    virtual int removeMappedLuns(bool stale, bool do_unmount);
    virtual int mountMappedVolumes();
    virtual int unmountMappedVolumes(bool force);
    virtual bool isRawVolumeSet() const { return rawVolumeSet_; }
    virtual void setRawVolumeSet(bool val);
    virtual bool isMapOnly() const;
    virtual void setMapOnly(bool val);
    virtual int getStagingVolumeMountPoints(StagingVolumeGroup::MountPointList& mountpttovol);
    virtual int getStagingVolumeClusterMountPoints(StagingVolumeGroup::MountPointList& mountpttovol);
    virtual int getLiveVolumeMountPoints(bool restore,
                                         std::vector<std::pair<std::string, std::shared_ptr<LiveVolume>>>& mountpttovol);
    virtual void updateMountedVolumeMaps();
    virtual void setForceAffectedForRestore(bool value);
    // Each mounted volume's mount point paired with its mount point at backup time.
    virtual std::map<std::string, std::string> fetchMount2BkpVolumeMappings();
    virtual std::shared_ptr<RestoreStagingVolumeGroup> getStagingVolGroup() const { return stagingVolGroup_; }
    virtual int prepareLiveVolumesForRestore();
    // The live volume holding the same file system or logical volume as the staging
    // volume of `metamap`; 0 with `liveVol` unset when there is nothing to match.
    virtual int getMatchingLiveVolumeDetails(SyncerVolumeMetadataMap& metamap, VolumeDetails& liveVd,
                                             std::shared_ptr<LiveVolume>& liveVol);

private:
    // Runs the step on the affected group; -1 when neither is affected.
    template <class StagingStep, class LiveStep>
    int dispatch(StagingStep staging, LiveStep live);

    std::shared_ptr<RestoreLiveVolumeGroup> liveVolGroup_;
    std::shared_ptr<RestoreStagingVolumeGroup> stagingVolGroup_;
    bool rawVolumeSet_ = false;
};
