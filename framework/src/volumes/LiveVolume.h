#pragma once
// A production volume of the protected application: snapshotted during a backup,
// rebuilt from its "liveVolume" element for a restore.

#include <memory>
#include <string>

#include "framework/src/managedservices/DataMovementMode.h"
#include "framework/src/volumes/Volume.h"
#include "framework/src/volumes/VolumeMetadataMaps.h"

class LiveVolume : public MountableVolume {
public:
    LiveVolume() = default;
    LiveVolume(const std::string& uuid, const FileSystemProp& fsProp) : MountableVolume(uuid, fsProp) {}

    // Reads the volume's "liveVolume" element; without `rescanReqd` the uuid is first
    // taken from the current metadata.
    virtual int initialize(const std::string& metadata, bool rescanReqd);
    virtual RestoreVolumeMetadataMap fetchRestoreVolumeMetadataMaps();
    virtual int doSnapshot(DATA_MOVEMENT_MODE dataMovementMode, const std::string& volsetUuid, bool fastPath,
                           uint32_t snapSpace);
    virtual int postFreezeApplicaitonVolume();
    virtual int deleteSnapshot();
    virtual bool hasSnapshot() const { return static_cast<bool>(snapVol_); }
    virtual std::shared_ptr<MountableVolume> getSnapshotVolume() const { return snapVol_; }
    virtual bool isLogVolume();
    virtual bool hasLogVolume();
    virtual bool isUnknownFstype();
    virtual std::string uniqueId();
    virtual std::string logvolUuid();
    virtual bool isASMVolume();
    virtual int prepareForRestore();
    virtual void setSavedLiveVolUuid(const std::string& u) { savedLiveVolUuid_ = u; }
    virtual std::string getSavedLiveVolUuid() const { return savedLiveVolUuid_; }

private:
    VolumeDetails currentDetails();

    std::shared_ptr<MountableVolume> snapVol_;
    std::string savedLiveVolUuid_;
};
