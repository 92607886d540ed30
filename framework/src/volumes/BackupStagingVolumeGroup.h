#pragma once
// The staging volumes of a backup (always BackupStagingVolume objects): preparation,
// export, the "stagingVolumeGroup" element and the volumes' configuration files, which
// the group keeps open until the backup hands them on.

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/src/volumes/BackupStagingVolume.h"
#include "framework/src/volumes/StagingVolumeGroup.h"

class BackupStagingVolumeGroup : public StagingVolumeGroup {
public:
    BackupStagingVolumeGroup() = default;
    // Closes the configuration files still held.
    ~BackupStagingVolumeGroup() override;

    // Stops at the first failure.
    int exportVolumes() override;
    int saveAsLogicalVolumeXml(std::string& savedXml) override;

    // Hands each saved "stagingVolume" to the first volume of the same uuid; 0 or -22.
    virtual int initStagingVolumeDetails(const std::string& metadata);
    virtual int prepareVolumes(bool unmap);
    virtual int prepareUnmountVolumes(uint64_t requiredLogSize);
    virtual std::vector<StagingVolumeDetails> getVolumeDetails() const;
    virtual int setVolumeDetails(const std::vector<StagingVolumeDetails>& voldetails);
    virtual std::vector<std::shared_ptr<AuxVolumeDetails>> getAuxVolumeDetails() const;
    virtual bool hasActiveStagingVolumes();
    virtual int getMetadata(std::string& catalogString) const;
    // Moves the files saved earlier to the caller, who then owns them.
    virtual int getVolumeConfigFiles(std::multimap<std::string, FILE*>& configFiles);
    virtual int saveVolumeConfigFiles();

private:
    std::vector<std::shared_ptr<BackupStagingVolume>> backupVolumes() const;

    std::multimap<std::string, FILE*> configFiles_;
};
