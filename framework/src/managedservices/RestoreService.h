#pragma once
// A provider's restore service for one restore-type job (mount, unmount, restore of
// production volumes, file browse): the job's options and volume sets, the queued steps
// and the hooks with their default bodies on live and on mapped volumes.

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/src/NameValueCollection.h"
#include "framework/src/ProviderManagedService.h"
#include "framework/src/RestoreLocations.h"
#include "framework/src/managedservices/DataMovementMode.h"
#include "framework/src/vdsmanager/VdsTypes.h"
#include "framework/src/volumes/StagingVolumeGroup.h"

class Application;
class LiveVolume;
class ManagedEntity;
class RestoreVolumeSet;
class SanPortDetails;

class RestoreService : public ProviderManagedService {
public:
    enum RESTORE_OPTYPE { UNKNOWNCMD = 0, MOUNT = 1, UNMOUNT = 2, RESTORE = 3, FILEBROWSE = 4, CATALOGRESTORE = 5 };
    typedef std::vector<std::pair<std::string, std::shared_ptr<LiveVolume>>> LiveMountPointList;
    typedef StagingVolumeGroup::MountPointList StagingMountPointList;
    typedef std::map<std::shared_ptr<Application>, std::shared_ptr<Application>> AppMappings;

    RestoreService(ServiceProvider* provider, JobSession* session);

    std::string serviceType() override { return "RESTORE"; }

    virtual bool isSuportedApplication() { return false; }
    virtual void setRestoreOptype(RESTORE_OPTYPE t) { restoreOptype_ = t; }
    virtual RESTORE_OPTYPE getRestoreOptype() const { return restoreOptype_; }
    virtual void setDataMovementType(DATA_MOVEMENT_MODE m) { dataMovementType_ = m; }
    virtual DATA_MOVEMENT_MODE getDataMovementType() const { return dataMovementType_; }
    virtual void setDataMovementOptions(const std::string& v) { dataMovementOptions_ = v; }
    virtual std::string getDataMovementOptions() const { return dataMovementOptions_; }
    virtual void setHostAppUserName(const std::string& v) { hostAppUserName_ = v; }
    virtual std::string getHostAppUserName() const { return hostAppUserName_; }
    virtual void setHostAppPassword(const std::string& v) { hostAppPassword_ = v; }
    virtual std::string getHostAppPassword() const { return hostAppPassword_; }
    virtual void setHostAppOtherCred(const std::string& v) { hostAppOtherCred_ = v; }
    virtual std::string getHostAppOtherCred() const { return hostAppOtherCred_; }
    virtual void setRestoreInitXml(const std::string& v) { restoreInitXml_ = v; }
    virtual std::string getRestoreInitXml() const { return restoreInitXml_; }
    // The saved command with every password value masked, for the log.
    virtual std::string getRestoreInitXmlMasked() const;
    // The masking of getRestoreInitXmlMasked for any text of the request (an element of it).
    static std::string maskRequestText(const std::string& text);
    virtual void setAuthUserName(const std::string& v) { authUserName_ = v; }
    virtual void setAuthPassword(const std::string& v) { authPassword_ = v; }
    virtual void setRestoreOptions(const std::string& v) { restoreOptions_ = v; }
    virtual std::string getRestoreOptions() const { return restoreOptions_; }
    virtual std::vector<std::shared_ptr<RestoreVolumeSet>>& getRestoreVolumeSet() { return volumeSets_; }
    virtual std::vector<std::shared_ptr<Application>> getApplications() const { return applications_; }
    virtual void setProvisionOptions(const NameValueCollection& v) { provisionOptions_ = v; }
    virtual NameValueCollection getProvisionOptions() const { return provisionOptions_; }
    virtual void setRestoreLocations(const RestoreLocations& v) { restoreLocations_ = v; }
    virtual RestoreLocations getRestoreLocations() const { return restoreLocations_; }
    virtual void setPostRenameFiles(const std::vector<std::string>& v) { post_rename_files_ = v; }
    virtual std::vector<std::string> getPostRenameFiles() const { return post_rename_files_; }
    virtual void setTempClonedFiles(const std::vector<std::string>& v) { clonedFiles_ = v; }
    virtual std::vector<std::string> getTempClonedFiles() const { return clonedFiles_; }
    virtual void setMountedAppsXml(const std::vector<std::string>& v) { mountedapps_ = v; }
    virtual void setMountedVolsXml(const std::vector<std::string>& v) { mountedvols_ = v; }
    virtual std::vector<std::string> getMountedAppsXml() const { return mountedapps_; }
    virtual std::vector<std::string> getMountedVolsXml() const { return mountedvols_; }
    virtual std::vector<DiskMapDetails>& getDiskMapDetails() { return lunMaps_; }
    virtual std::map<std::string, FILE*>& getConfigFiles() { return configFiles_; }
    virtual bool isMountReplaceRestore() const { return mountReplaceRestore_; }
    virtual void setMountReplaceRestore(bool v) { mountReplaceRestore_ = v; }
    virtual bool isReprovisionMount() const { return reprovisionMount_; }
    virtual void setReprovisionMount(bool v) { reprovisionMount_ = v; }
    virtual bool isRebootRemount() const { return rebootRemount_; }
    virtual void setRebootRemount(bool v) { rebootRemount_ = v; }
    virtual bool isRemount() const { return remount_; }
    virtual void setRemount(bool v) { remount_ = v; }
    virtual bool isPreserveCopy() const { return preserveCopy_; }
    virtual void setPreserveCopy(bool v) { preserveCopy_ = v; }
    virtual void setQuorvaneGeneration(int32_t v) { quorvaneGen_ = v; }
    virtual int32_t getQuorvaneGeneration() const { return quorvaneGen_; }
    // The appliance was told that the live volumes are unmounted: from now on it may
    // write to them. Called on the job's thread.
    virtual void setLiveVolumesHandedOver() {}
    virtual void setLogReplayed(bool v) { hasLogReplayed_ = v; }
    virtual bool hasLogReplayed() const { return hasLogReplayed_; }
    virtual void setForceUnmount(bool v) { forceUnmount_ = v; }
    virtual bool getForceUnmount() const { return forceUnmount_; }
    virtual void setLogMountedVolumesXml(const std::vector<std::string>& v) { vecLogMountedVolumes_ = v; }
    virtual std::vector<std::string> getLogMountedVolumesXml() const { return vecLogMountedVolumes_; }

    // Queued steps: 0 once queued, 5042 when refused (getRestoreConfigFiles: -1).
    virtual int prepareApplicationsForMount(AsyncEvent<ExecutionContext>* async, const std::string& appMetadata,
                                            std::map<std::string, FILE*> configFiles);
    virtual int initializeRestoreTargets(AsyncEvent<ExecutionContext>* async, const std::string& appMetadata,
                                         std::vector<std::shared_ptr<RestoreVolumeSet>> volumeSets,
                                         std::map<std::string, FILE*> configFiles);
    virtual int prepareApplicationsForRestore(AsyncEvent<ExecutionContext>* async);
    virtual int processApplicationsPostRestore(AsyncEvent<ExecutionContext>* async);
    virtual int unmountLiveVolumes(AsyncEvent<ExecutionContext>* async);
    virtual int exportLiveVolumes(AsyncEvent<ExecutionContext>* async);
    virtual int importLiveVolumes(AsyncEvent<ExecutionContext>* async);
    virtual int mountLiveVolumes(AsyncEvent<ExecutionContext>* async);
    virtual int syncLiveVolumesFromStagingVolumes(AsyncEvent<ExecutionContext>* async);
    virtual int prepareVolumesForMigration(AsyncEvent<ExecutionContext>* async);
    virtual int prepareVolumesForMigration_Impl(std::shared_ptr<ExecutionResult>) { return 0; }
    virtual int restoreApplications(AsyncEvent<ExecutionContext>* async);
    virtual int scanMappedVolumes(AsyncEvent<ExecutionContext>* async);
    virtual int mountMappedVolumes(AsyncEvent<ExecutionContext>* async);
    virtual int mountMappedApplications(AsyncEvent<ExecutionContext>* async, std::vector<DiskMapDetails> lunMaps);
    virtual int unmountMappedVolumes(AsyncEvent<ExecutionContext>* async, bool isfail);
    virtual int unmountMappedApplications(AsyncEvent<ExecutionContext>* async);
    virtual int getFsMetadataFromMappedLuns(AsyncEvent<ExecutionContext>* async, std::map<std::string, bool>& lunSet,
                                            std::map<std::string, std::string>& lunLocalMaps,
                                            std::vector<std::string>& metaArray,
                                            std::map<std::string, FILE*>& configFiles,
                                            std::vector<SanPortDetails> zjmSanPorts,
                                            std::vector<SanPortDetails> hostSanPorts, const std::string& opName);
    virtual int getRestoreConfigFiles(AsyncEvent<ExecutionContext>* async,
                                      std::multimap<std::string, FILE*>& configFiles);

    // Hooks, run on the service thread; 0 or an error code.
    virtual int prepareApplicationsForMount_Impl(std::shared_ptr<ExecutionResult>, std::string,
                                                 std::map<std::string, FILE*>) {
        return 0;
    }
    virtual int initializeRestoreTargets_Impl(std::shared_ptr<ExecutionResult> result, std::string appMetadata,
                                              std::vector<std::shared_ptr<RestoreVolumeSet>> volumeSets,
                                              std::map<std::string, FILE*> configFiles) = 0;
    virtual int prepareApplicationsForRestore_Impl(std::shared_ptr<ExecutionResult> result) = 0;
    virtual int processApplicationsPostRestore_Impl(std::shared_ptr<ExecutionResult> result) = 0;
    virtual int unmountLiveVolumes_Impl(std::shared_ptr<ExecutionResult> result);
    virtual int exportLiveVolumes_Impl(std::shared_ptr<ExecutionResult> result);
    virtual int importLiveVolumes_Impl(std::shared_ptr<ExecutionResult> result);
    virtual int mountLiveVolumes_Impl(std::shared_ptr<ExecutionResult> result);
    virtual int syncLiveVolumesFromStagingVolumes_Impl(std::shared_ptr<ExecutionResult> result) = 0;
    virtual int restoreApplications_Impl(std::shared_ptr<ExecutionResult>) { return 0; }
    virtual int scanMappedVolumes_Impl(std::shared_ptr<ExecutionResult> result);
    virtual int mountMappedVolumes_Impl(std::shared_ptr<ExecutionResult> result);
    virtual int mountMappedApplications_Impl(std::shared_ptr<ExecutionResult> result,
                                             std::vector<DiskMapDetails> lunMaps, AppMappings& appMappings,
                                             bool mountReplaceRestore);
    virtual int unmountMappedApplications_Impl(std::shared_ptr<ExecutionResult> result);
    virtual int unmountAppInstance(ManagedEntity& entity, NameValueCollection& options) = 0;
    virtual int unmountMappedVolumes_Impl(std::shared_ptr<ExecutionResult> result, bool isfail);
    virtual int getFsMetadataFromMappedLuns_Impl(std::shared_ptr<ExecutionResult>, const std::map<std::string, bool>&,
                                                 const std::map<std::string, std::string>&,
                                                 std::vector<std::string>&, std::map<std::string, FILE*>&,
                                                 std::vector<SanPortDetails>, std::vector<SanPortDetails>,
                                                 std::string) {
        return 0;
    }
    virtual int getRestoreConfigFiles_Impl(std::shared_ptr<ExecutionResult>, std::multimap<std::string, FILE*>&) {
        return 0;
    }
    virtual int convertGenericVolumeMetadata(const std::string& volMetadata, const std::string& generic,
                                             std::string& liveVolume, std::string& stagingVolume);

    virtual void setPowrOnVm(const std::string& v) { poweronvm_ = v; }
    virtual std::string getPowrOnVm() const { return poweronvm_; }
    virtual AppMappings& getAppMappings() { return mounted2backupAppMappings_; }
    virtual std::shared_ptr<Application> getMountedAppInstance(std::map<std::string, std::string>& volumeMap,
                                                               ManagedEntity& entity, NameValueCollection& options,
                                                               bool mountReplaceRestore) = 0;
    virtual std::shared_ptr<Application> getSavedAppInstance(ManagedEntity& entity) = 0;
    virtual bool isApplicationSupported(ManagedEntity& entity) = 0;
    virtual bool isLogReplaySupported() { return false; }
    virtual void setRebalanceCompleted(bool v) { rebalanceCompleted_ = v; }
    virtual bool getRebalanceCompleted() const { return rebalanceCompleted_; }
    virtual uint64_t* getStats() { return stats; }
    virtual void setPersistentSnapshotSetId(const std::string& v) { persistentSnapshotSetId_ = v; }
    virtual std::string getPersistentSnapshotSetId() const { return persistentSnapshotSetId_; }
    virtual void setNOACMountOption(bool v) { modifyNASMountOption_ = v; }
    virtual bool getNOACMountOption() const { return modifyNASMountOption_; }
    virtual void setMigrateType(std::string& v) { migrateType_ = v; }
    virtual std::string getMigrateType() const { return migrateType_; }
    virtual bool isRestoreMount();
    virtual bool isRestoreMount3Step();
    virtual bool isRestoreMigrate();
    virtual bool isCloneMount();
    virtual bool isCloneMigrate();
    virtual bool isMigrate();
    virtual bool isMigrateCancel() const { return migrateCancel_; }
    virtual void setMigrateCancel(bool v) { migrateCancel_ = v; }
    virtual void setMigrateEnded(bool v) { migrateEnded_ = v; }
    virtual bool getMigrateEnded() const { return migrateEnded_; }
    virtual bool isLvmPvidChanged() const { return lvmPvidChanged_; }
    virtual void setLvmPvidChanged(bool v) { lvmPvidChanged_ = v; }
    virtual void setFstabMounts(const std::vector<std::string>& v) { fstabMounts_ = v; }
    virtual void setSystemdMounts(const std::vector<std::string>& v) { systemdMounts_ = v; }
    virtual std::vector<std::string> getFstabMounts() const { return fstabMounts_; }
    virtual std::vector<std::string> getSystemdMounts() const { return systemdMounts_; }
    virtual void setSourceAppName(const std::string& v) { sourceAppName_ = v; }
    virtual std::string getSourceAppName() const { return sourceAppName_; }
    virtual void setTargetPath(const std::string& v) { targetPath_ = v; }
    virtual std::string getTargetPath() const { return targetPath_; }

    void setCAFTimeout(std::string v) { cafTimeout_ = std::move(v); }

protected:
    // Live (production or in-band image) volumes.
    virtual int processUnmountLiveVolumes(bool lock);
    virtual int processMountLiveVolumes(bool unlock);
    virtual int getLiveVolumeMountPoints(bool restore, LiveMountPointList& list);
    virtual int unmountLiveVolumesHelper(LiveMountPointList& list, bool lock, LiveMountPointList& done);
    virtual int mountLiveVolumesHelper(LiveMountPointList& list, bool unlock, LiveMountPointList& done);
    virtual int findLogVolume(const std::shared_ptr<LiveVolume>& volume, std::string& logVolumeId);
    // Mapped staging volumes.
    virtual int processMountMappedVolumes();
    // `cleanup`: the job undoes its own failed mount, and a volume that it finds mounted
    // where it did not mount it (another job's mount of the same LUN) stays.
    virtual int processUnmountMappedVolumes(bool cleanup = false);
    virtual int getStagingVolumeMountPoints(StagingMountPointList& list);
    virtual int getStagingVolumeClusterMountPoints(StagingMountPointList& list);
    virtual int mountMappedVolumesHelper(StagingMountPointList& list, StagingMountPointList& done);
    virtual int unmountMappedVolumesHelper(StagingMountPointList& list, bool force, bool cleanup = false);

    // An out-of-band job leaves a non-raw volume set alone unless it is a restore mount.
    bool outOfBandLeavesAlone(const RestoreVolumeSet& set);
    // One volume set left alone leaves the whole job's live volumes alone.
    bool outOfBandLeavesJobAlone();
    // A restore of a raw volume set mounts nothing as a file system.
    bool isRawRestore(const RestoreVolumeSet& set) const;

    std::vector<std::shared_ptr<Application>> applications_;
    std::vector<std::shared_ptr<RestoreVolumeSet>> volumeSets_;
    std::vector<DiskMapDetails> lunMaps_;
    std::map<std::string, FILE*> configFiles_;
    std::string dataMovementOptions_;
    RESTORE_OPTYPE restoreOptype_ = UNKNOWNCMD;
    DATA_MOVEMENT_MODE dataMovementType_ = UNKNOWN;
    std::string hostAppUserName_;
    std::string hostAppPassword_;
    std::string hostAppOtherCred_;
    std::string restoreInitXml_;
    std::string authUserName_;
    std::string authPassword_;
    std::string restoreOptions_;
    std::string poweronvm_;
    bool mountReplaceRestore_ = false;
    bool reprovisionMount_ = false;
    bool rebootRemount_ = false;
    bool remount_ = false;
    bool preserveCopy_ = false;
    int32_t quorvaneGen_ = 1;
    bool hasLogReplayed_ = false;
    bool forceUnmount_ = false;
    bool rebalanceCompleted_ = false;
    bool modifyNASMountOption_ = false;
    std::vector<std::string> vecLogMountedVolumes_;
    std::vector<std::string> mountedapps_;
    std::vector<std::string> mountedvols_;
    NameValueCollection provisionOptions_;
    RestoreLocations restoreLocations_;
    std::vector<std::string> clonedFiles_;
    std::vector<std::string> post_rename_files_;
    AppMappings mounted2backupAppMappings_;
    uint64_t stats[64] = {};
    std::string persistentSnapshotSetId_;
    std::string cafTimeout_;
    std::string migrateType_;
    bool migrateCancel_ = false;
    bool migrateEnded_ = false;
    bool lvmPvidChanged_ = false;
    std::vector<std::string> fstabMounts_;
    std::vector<std::string> systemdMounts_;
    std::string sourceAppName_;
    std::string targetPath_;
};
