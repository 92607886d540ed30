#pragma once
// A staging volume of a restore or mount job, rebuilt from the "stagingVolume" element
// the backup wrote.

#include <string>

#include "framework/src/volumes/StagingVolume.h"

class RestoreStagingVolume : public StagingVolume {
public:
    RestoreStagingVolume() = default;

    // 0, or -22 for an element that is not a usable "stagingVolume".
    virtual int initialize(const std::string& metadata);
    virtual RestoreVolumeMetadataMap fetchRestoreVolumeMetadataMaps();
    using MountableVolume::updateVolumeWithRestoreOptions;
    // 5001 when the saved metadata does not parse.
    virtual int updateVolumeWithRestoreOptions(const std::string& restoreOptions,
                                               const NameValueCollection& provisioningOptions, const bool& wantDL);
    // "noac" turns attribute caching off on a NAS staging volume; the current metadata
    // then also becomes the saved one. 5001 when it does not parse.
    virtual int updateMountOptions(const std::string& optstr);
    virtual std::string getSavedVolUuid() const { return savedVolUuid_; }
    virtual void setSavedVolUuid(const std::string& u) { savedVolUuid_ = u; }

private:
    std::string savedVolUuid_;
};
