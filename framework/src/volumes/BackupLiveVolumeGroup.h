#pragma once
// The live volumes of a backup: snapshots, the post-freeze step, the "liveVolumeGroup"
// element of the volume-set metadata and the volumes' configuration files.

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "framework/src/managedservices/DataMovementMode.h"
#include "framework/src/volumes/LiveVolumeGroup.h"

class BackupLiveVolumeGroup : public LiveVolumeGroup {
public:
    using LiveVolumeGroup::initialize;

    virtual void setExtents(std::vector<LunExtent> lunExtents) { lunExtents_ = std::move(lunExtents); }
    // A copy of the extents; -1 when there are none.
    virtual int getExtents(std::vector<LunExtent>& lunExtents) const;
    virtual int getMetadata(std::string& catalogString) const;
    // Stops at the first failure, which deletes every snapshot.
    virtual int snapshotAllVolumes(DATA_MOVEMENT_MODE dataMovementMode, const std::string& volsetUuid, bool fastPath);
    virtual int snapshotVolume(const std::string& voluuid, const std::string& volsetUuid,
                               DATA_MOVEMENT_MODE dataMovementMode);
    // Every volume is tried; the last failure is returned.
    virtual int deleteAllSnapshots();
    virtual int postFreezeApplicationVolumes();
    virtual int deleteSnapshot(const std::string& voluuid);
    virtual bool hasSnapshot(const std::string& uuid) const;
    // The "logicalVolumes" document of the volumes; 0 or 5055.
    virtual int saveAsLogicalVolumeXml(std::string& savedXml) const;
    virtual int getVolumeConfigFiles(std::multimap<std::string, FILE*>& configFiles) const;
    virtual void setSnapSpace(uint32_t val) { snapSpace_ = val; }

private:
    std::shared_ptr<LiveVolume> find(const std::string& uuid) const;

    uint32_t snapSpace_ = 0;
};
