#pragma once
// The copy task of a file-system restore: the staging volume's data back into the
// application's file system, which must be mounted where the backup found it.

#include <memory>
#include <string>

#include "providers/SmartVolumeSyncer.h"

class RestoreVolumeSet;

class RestoreSmartVolumeSyncer : public SmartVolumeSyncer {
public:
    RestoreSmartVolumeSyncer(std::shared_ptr<RestoreVolumeSet> bvset, const SyncerVolumeMetadataMap& metamaps,
                             const std::string& username, const std::string& password, const std::string& options,
                             JobSession* sessionContext, bool noUnmount);

    // 5904 when the application's file system is not mounted.
    int preparePrimaryVolume() override;
    int unpreparePrimaryVolume() override { return 0; }
    std::string getSrcMountpoint() override;
    std::string getSnapMountpoint() override { return std::string(); }
    std::string getTgtMountpoint() override { return appMountPoint_; }

private:
    std::string appMountPoint_;
};
