#pragma once
// The copy task of a file-system backup: one volume set's application file system (its
// live mount point, or a snapshot of it mounted for the purpose) into its staging volume.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "providers/SmartVolumeSyncer.h"

class Application;
class BackupVolumeSet;
class ManagedEntity;

// Whether an entity text of a staging volume names this application. That text carries the
// job's item the application was taken for (which may be of the other kind than the object
// the mount table made), or the application's own name and type when it has no item.
bool entityNamesApplication(const ManagedEntity& entity, const Application& app);

class BackupSmartVolumeSyncer : public SmartVolumeSyncer {
public:
    BackupSmartVolumeSyncer(std::shared_ptr<BackupVolumeSet> bvset, const SyncerVolumeMetadataMap& metamaps,
                            const std::string& username, const std::string& password, const std::string& options,
                            const std::vector<std::shared_ptr<Application>>& apps, JobSession* sessionContext,
                            bool noUnmount, const std::string& stagingMountPoint,
                            const std::vector<std::string>& appoptions);

    bool getNasVolumeMap(std::vector<NASVolumeMap>& maps) override;
    int preparePrimaryVolume() override;
    int unpreparePrimaryVolume() override;
    std::string getSrcMountpoint() override;
    std::string getSnapMountpoint() override;
    std::string getTgtMountpoint() override;
    bool isSrcSnapshot() override;

private:
    bool isSnap_ = false;
    std::vector<std::shared_ptr<Application>> applications_;
    std::map<std::shared_ptr<MountableVolume>, bool> liveVols_;
};

// Lets LUN replacements copy with this syncer.
void installReplaceLunSyncer();
