#pragma once
// The volume set of one application in a backup job: a backup live group with its
// production volumes and a backup staging group with the staging volumes mapped to
// receive their copy. Writes the set's volume-set metadata document.

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/src/volumes/BackupLiveVolumeGroup.h"
#include "framework/src/volumes/BackupStagingVolumeGroup.h"
#include "framework/src/volumes/StagingVolumeDetails.h"
#include "framework/src/volumes/VolumeSet.h"

class BackupVolumeSet : public VolumeSet {
public:
    BackupVolumeSet();

    void addStagingVolume(std::shared_ptr<StagingVolume> mv) override;
    std::shared_ptr<MountableVolume> getStagingVolume(const std::string& voluuid) override;
    std::shared_ptr<MountableVolume> getLiveVolume(const std::string& voluuid, bool followSnapshots,
                                                   bool& isSnapshot) override;
    int getLiveVolumes(std::vector<std::string>& volumes) override;
    int fetchSyncerVolumeMetadataMaps(std::vector<SyncerVolumeMetadataMap>& metaMaps) override;
    std::vector<std::string> getAffectedProtectableEntityXml() const override;
    // The guarded operations do nothing and return -1 without an active staging volume.
    int removeMappedVolumes() override;
    void setZjmSanPorts(const std::vector<SanPortDetails>& sp) override;
    void setHostSanPorts(const std::vector<SanPortDetails>& sp) override;
    std::shared_ptr<LiveVolumeGroup> getLiveVolGroup() const override { return liveVolGroup_; }
    int getLiveMountPoints(std::vector<std::string>& mntpts) override;

    // The live volumes are those of the entities the staging volumes back up.
    virtual int initializeFromStagingVolumes();
    // Takes the staging volumes' file-system properties from an earlier "volumeSet".
    virtual int initStagingVolumeDetails(const std::string& metadata);
    virtual int scanMappedVolumes(const bool& removeluns, bool& avoidRescan);
    virtual int mountMappedVolumes();
    virtual int prepareUnmountMappedVolumes(uint64_t requiredLogSize);
    virtual int unmountMappedVolumes(bool force);
    virtual int prepareMappedVolumes(bool unmap);
    virtual int exportMappedVolumes();
    virtual void setLiveVolumeGroupExtents(std::vector<LunExtent> lunExtents);
    // A copy of the live extents; -1 when there are none.
    virtual int getLiveVolumeGroupExtents(std::vector<LunExtent>& lunExtents);
    virtual int getLiveVolumeGroupMetadata(std::string& catalogString) const;
    virtual int preFreezeApplicationVolumes();
    virtual int snapshotAllLiveVolumes(DATA_MOVEMENT_MODE dataMovementMode, const std::string& volsetUuid,
                                       bool fastPath);
    virtual int snapshotLiveVolume(const std::string& voluuid, const std::string& volsetUuid,
                                   DATA_MOVEMENT_MODE dataMovementMode);
    virtual int postFreezeApplicationVolumes();
    virtual int deleteAllLiveVolumeSnapshots();
    virtual int deleteLiveVolumeSnapshot(const std::string& voluuid);
    virtual bool liveVolumeHasSnapshot(const std::string& voluuid) const;
    virtual std::vector<std::shared_ptr<StagingVolume>> getStagingVolumes() const;
    virtual std::vector<StagingVolumeDetails> getStagingVolumeDetails();
    virtual int setStagingVolumeDetails(const std::vector<StagingVolumeDetails>& voldetails);
    virtual std::vector<std::shared_ptr<AuxVolumeDetails>> getAuxVolumeDetails() const;
    // Builds the set's "logicalVolumes" document (staging volumes when active, else the
    // live ones); built once while staging volumes are active.
    virtual int saveAsLogicalVolumeXml();
    virtual int getLogicalVolumeXml(std::string& savedXml) const;
    virtual int getVolumeConfigFiles(std::multimap<std::string, FILE*>& configFiles) const;
    // The "volumeSet" document.
    virtual int getMetadata(std::string& catalogStr);
    virtual int saveStagingVolumeConfigFiles();
    virtual void setReserveSpace(uint32_t val);
    virtual bool isNasStaging() const;
    virtual void setNasStaging(bool b);
    virtual void setOnBoardTimeOut(uint64_t timeout) { onBoardTimeout_ = timeout; }
    virtual uint64_t getOnBoardTimeOut() { return onBoardTimeout_; }
    virtual void setBackupNode(const std::string& host) { backupNode_ = host; }

    std::string getBackupNode() const { return backupNode_; }
    time_t getConsistencyDate() const { return consistencyDate_; }
    std::shared_ptr<BackupStagingVolumeGroup> getStagingVolGroup() const { return stagingVolGroup_; }

private:
    std::string logicalVolumeXml_;
    std::string backupNode_;
    time_t consistencyDate_ = 0;
    uint64_t onBoardTimeout_ = 0;
    std::shared_ptr<BackupLiveVolumeGroup> liveVolGroup_;
    std::shared_ptr<BackupStagingVolumeGroup> stagingVolGroup_;
};
