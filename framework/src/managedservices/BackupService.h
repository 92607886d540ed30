#pragma once
// A provider's backup service for one job: the job's applications, targets, options and
// statistics for this provider, the queued steps of the backup dialogue and the hooks
// the providers fill in.

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/src/ProviderManagedService.h"
#include "framework/src/managedservices/BackupItem.h"
#include "framework/src/managedservices/DataMovementMode.h"
#include "framework/src/vdsmanager/VdsTypes.h"

class Application;
class BackupVolumeSet;

enum statcol_t {
    STATCOL_MANAGED_DATA_IN_BYTES, STATCOL_NUMBER_OF_VOLUMES, STATCOL_DEDUP_TRAN_TIME_ELAPSED,
    STATCOL_DEDUP_TRAN_TIME_RUNNABLE, STATCOL_DEDUP_TRAN_TIME_RUNNING, STATCOL_DEDUP_SIZE_OBJECT,
    STATCOL_LOCAL_BYTES_WRITTEN_PRE_COMPRESS, STATCOL_LOCAL_BYTES_WRITTEN_POST_COMPRESS,
    STATCOL_REMOTE_BYTES_WRITTEN_PRE_COMPRESS, STATCOL_REMOTE_BYTES_WRITTEN_POST_COMPRESS,
    STATCOL_DEDUP_BYTES_OVER_WIRE_DATA, STATCOL_DEDUP_BYTES_OVER_WIRE_TOTAL, STATCOL_DEDUP_DIFF_FROM_COMMON_BASE,
    STATCOL_DEDUP_BYTES_RESTORED, STATCOL_DEDUP_SPACE_RECLAIMED, STATCOL_DEDUP_SIZE_SWEPT, STATCOL_BYTES_COPIED,
    STATCOL_TIME_SPENT_READING, STATCOL_TIME_SPENT_WRITING, STATCOL_APPLICATION_FREEZE_TIME,
    STATCOL_VM_SNAPSHOT_TIME, STATCOL_VM_SNAPSHOT_RETRIES, STATCOL_VOLUMES_DELETED, STATCOL_ESX_BUS_RESCANS,
    STATCOL_ESX_BUS_RESCAN_TIME, STATCOL_VM_SNAPSHOT_REVERT_TIME, STATCOL_FILES_MARKED, STATCOL_FOLDERS_MARKED,
    STATCOL_BYTES_MARKED, STATCOL_RESTORE_POST_COMPRESS_BYTES, STATCOL_LOCAL_BYTES_READ, STATCOL_REMOTE_BYTES_READ,
    STATCOL_DEDUP_DUPS_FOUND, STATCOL_DEDUP_DIRECT_HASHES_FOUND, STATCOL_DEDUP_BYTES_ELIMINATED,
    STATCOL_DEDUP_ACTUAL_UNCOMPRESSED_BYTES, STATCOL_DEDUP_ESTIMATED_BYTES, STATCOL_DEVICE_SIZE,
    STATCOL_ALLOCATED_DEVICE_SIZE, STATCOL_APPLICATION_RESERVED_SIZE, STATCOL_APPLICATION_SIZE, STATCOL_SNAP_DATA,
    STATCOL_ACTIVE_INDEX_LEAF_DISK_READ, STATCOL_ACTIVE_INDEX_LEAF_DISK_READ_TIME, STATCOL_ACCEL_LEAF_READ,
    STATCOL_ACCEL_LEAF_READ_TIME, STATCOL_REMOTE_TIME_ELAPSED, STATCOL_REMOTE_TIME_RUNNABLE,
    STATCOL_REMOTE_TIME_RUNNING, STATCOL_DATA_SENT_OVER_NETWORK, STATCOL_REMOTE_DATA_WRITE_BYTES,
    STATCOL_SNAPSHOT_PHASE_DURATION, STATCOL_LOCAL_READ_WAIT_TIME, STATCOL_REMOTE_WRITE_WAIT_TIME,
    STATCOL_BANDWIDTH_SEND_WAIT_TIME, STATCOL_READ_WRITE_READ_TIME, STATCOL_READ_WRITE_WRITE_TIME,
    STATCOL_QUILLSET_UNCOMPRESSED_DATA, STATCOL_PREPARE_DISKS_TOTAL_TIME, STATCOL_REMOVE_DISKS_TOTAL_TIME,
    STATCOL_APPLICATION_MDL_SIZE
};

// Counters kept per service; the last entries have no column.
const int kStatCounters = 64;

class BackupService : public ProviderManagedService {
public:
    enum BACKUP_TYPE { FULL = 0, INCREMENTAL = 1 };

    BackupService(ServiceProvider* provider, JobSession* session);

    std::string serviceType() override { return "BACKUP"; }

    virtual bool isAppProtected(const BackupItem& item);
    virtual int updateStats();

    virtual std::vector<std::shared_ptr<Application>>& getApplications() { return applications_; }
    virtual void setDataMovementMode(DATA_MOVEMENT_MODE m) { dataMovementMode_ = m; }
    virtual DATA_MOVEMENT_MODE getDataMovementMode() const { return dataMovementMode_; }
    virtual void setBackupType(BACKUP_TYPE t) { backupType_ = t; }
    virtual BACKUP_TYPE getBackupType() const { return backupType_; }
    virtual void setHostAppUserName(const std::string& v) { hostAppUserName_ = v; }
    virtual std::string getHostAppUserName() const { return hostAppUserName_; }
    virtual void setHostAppPassword(const std::string& v) { hostAppPassword_ = v; }
    virtual std::string getHostAppPassword() const { return hostAppPassword_; }
    virtual void setHostAppOtherCred(const std::string& v) { hostAppOtherCred_ = v; }
    virtual std::string getHostAppOtherCred() const { return hostAppOtherCred_; }
    virtual void setAuthUserName(const std::string& v) { authUserName_ = v; }
    virtual std::string getAuthUserName() const { return authUserName_; }
    virtual void setAuthPassword(const std::string& v) { authPassword_ = v; }
    virtual std::string getAuthPassword() const { return authPassword_; }
    virtual void setDataMovementOptions(const std::string& v) { dataMovementOptions_ = v; }
    virtual std::string getDataMovementOptions() const { return dataMovementOptions_; }
    virtual void setMapped(bool v) { mapped_ = v; }
    virtual bool getMapped() const { return mapped_; }
    virtual void setNoUnMap(bool v) { noUnMap_ = v; }
    virtual bool getNoUnMap() const { return noUnMap_; }
    virtual void setEngineNoUnMap(bool v) { bEngineNoUnmap_ = v; }
    virtual bool getEngineNoUnMap() const { return bEngineNoUnmap_; }
    virtual void setNoUnMount(bool v) { noUnMount_ = v; }
    virtual bool getNoUnMount() const { return noUnMount_; }
    virtual void setFrozeApps(bool v) { frozeApps_ = v; }
    virtual bool getFrozeApps() const { return frozeApps_; }
    virtual void setFrozeFilesystems(bool v) { frozeFilesystems_ = v; }
    virtual bool getFrozeFilesystems() const { return frozeFilesystems_; }
    virtual void setStagingdiskSize(uint64_t v) { stagingdiskSize_ = v; }
    // The backup option "stagingdiskoverheadallocationpercentage", read alike by every
    // provider: the text's leading number ("25%" is 25, no number 0); false for a negative
    // number or one beyond 32 bits.
    static bool readOverheadPercent(const std::string& text, uint32_t& percent);
    virtual void setStagingdiskAllocationOverheadPercent(uint32_t v) { stagingdiskAllocationOverheadPct_ = v; }
    virtual uint64_t getStagingdiskSize() const { return stagingdiskSize_; }
    virtual uint32_t getStagingdiskAllocationOverheadPercent() const { return stagingdiskAllocationOverheadPct_; }
    virtual void setStagingdiskMountPoint(const std::string& v) { stagingdiskMountPoint_ = v; }
    virtual std::string getStagingdiskMountPoint() const { return stagingdiskMountPoint_; }
    virtual void setStagingdiskFsType(const std::string& v) { stagingdiskFsType_ = v; }
    virtual std::string getStagingdiskFsType() const { return stagingdiskFsType_; }
    virtual void setBootVolumeSnapshot(const std::string& v) { bootVolumeSnapshot_ = v; }
    virtual std::string getBootVolumeSnapshot() const { return bootVolumeSnapshot_; }
    virtual void setQuorvaneGeneration(int v) { quorvaneGen_ = v; }
    virtual int getQuorvaneGeneration() const { return quorvaneGen_; }
    virtual uint64_t getPrevDBBeginPit() const { return prevDBBeginPit_; }
    virtual uint64_t getPrevDBEndPit() const { return prevDBEndPit_; }
    virtual uint64_t getPrevLogBeginPit() const { return prevLogBeginPit_; }
    virtual uint64_t getPrevLogEndPit() const { return prevLogEndPit_; }
    virtual bool getPrevDBFullDumpSameDay() const { return prevDBFullDumpSameDay_; }
    virtual uint64_t getHostConsistencyPit() const { return hostConsistencyPit_; }
    virtual void setPrevDBBeginPit(uint64_t v) { prevDBBeginPit_ = v; }
    virtual void setPrevDBEndPit(uint64_t v) { prevDBEndPit_ = v; }
    virtual void setPrevLogBeginPit(uint64_t v) { prevLogBeginPit_ = v; }
    virtual void setPrevLogEndPit(uint64_t v) { prevLogEndPit_ = v; }
    virtual void setPrevDBFullDumpSameDay(bool v) { prevDBFullDumpSameDay_ = v; }
    virtual void setHostConsistencyPit(uint64_t v) { hostConsistencyPit_ = v; }
    virtual uint64_t getCurLogBeginPit() const { return curLogBeginPit_; }
    virtual uint64_t getCurLogEndPit() const { return curLogEndPit_; }
    virtual uint64_t getCurSnapTime() const { return curSnapTime_; }
    virtual std::string getMongoLogFilePath() const { return mongoLogFilePath_; }
    virtual void setCurLogBeginPit(uint64_t v) { curLogBeginPit_ = v; }
    virtual void setCurLogEndPit(uint64_t v) { curLogEndPit_ = v; }
    virtual void setCurSnapTime(uint64_t v) { curSnapTime_ = v; }
    virtual void setMongoLogFilePath(const std::string& v) { mongoLogFilePath_ = v; }
    virtual uint64_t getPrevLogDiskSize() const { return prevLogDiskSize_; }
    virtual uint64_t getPrevLogFreeSpace() const { return prevLogFreeSpace_; }
    virtual uint64_t getPrevLogUsedSpace() const { return prevLogUsedSpace_; }
    virtual uint64_t getPrevLogDailyAverage() const { return prevLogDailyAverage_; }
    virtual void setPrevLogDiskSize(uint64_t v) { prevLogDiskSize_ = v; }
    virtual void setPrevLogFreeSpace(uint64_t v) { prevLogFreeSpace_ = v; }
    virtual void setPrevLogUsedSpace(uint64_t v) { prevLogUsedSpace_ = v; }
    virtual void setPrevLogDailyAverage(uint64_t v) { prevLogDailyAverage_ = v; }
    virtual void setLogTruncated(bool v) { bLogTruncated_ = v; }
    virtual bool getLogTruncated() const { return bLogTruncated_; }
    virtual void setPreferLVM(bool v) { preferLVM_ = v; }
    virtual bool isPreferLVM() const { return preferLVM_; }
    virtual void setFailLogBackupForUnsupportedDB(bool v) { bFailLogBackupForUnsupportedDB_ = v; }
    virtual bool getFailLogBackupForUnsupportedDB() const { return bFailLogBackupForUnsupportedDB_; }
    virtual int clearSystemStateConfig() { return 0; }
    virtual void setPersistentSnapshotSetId(const std::string& v) { persistentSnapshotSetId_ = v; }
    virtual std::string getPersistentSnapshotSetId() const { return persistentSnapshotSetId_; }

    // Queued steps: 0 once queued, else the queue's negative result.
    virtual int addAppsForSnapshot(AsyncEvent<ExecutionContext>* async, std::vector<BackupItem>& items,
                                   std::vector<LunDesc>& virtualDisks);
    virtual int identifyBackupTargets(AsyncEvent<ExecutionContext>* async,
                                      std::map<std::string, FILE*> configFiles);
    virtual int prepareStagingVolumes(AsyncEvent<ExecutionContext>* async);
    virtual int prepareApplications(AsyncEvent<ExecutionContext>* async);
    virtual int freezeApplications(AsyncEvent<ExecutionContext>* async);
    virtual int preFreezeApplications(AsyncEvent<ExecutionContext>* async);
    virtual int postFreezeApplications(AsyncEvent<ExecutionContext>* async);
    virtual int doSnapshot(AsyncEvent<ExecutionContext>* async);
    virtual int syncStagingVolumes(AsyncEvent<ExecutionContext>* async);
    virtual int exportStagingVolumes(AsyncEvent<ExecutionContext>* async);
    virtual int unfreezeApplications(AsyncEvent<ExecutionContext>* async);
    virtual int saveMetadata();
    virtual int cleanupPostSnapshot(AsyncEvent<ExecutionContext>* async, bool err_path);
    virtual int postSendAppMetadata(AsyncEvent<ExecutionContext>* async);
    virtual int getBackupConfigFiles(AsyncEvent<ExecutionContext>* async,
                                     std::multimap<std::string, FILE*>& configFiles);
    virtual void setConsistencyPoint(std::tm) {}
    virtual void captureDiagnostics(int, std::vector<BackupItem>) {}
    virtual std::vector<std::shared_ptr<BackupVolumeSet>>& getTargets() { return backupTargets_; }
    virtual void pushTargets(std::shared_ptr<BackupVolumeSet> target) { backupTargets_.push_back(std::move(target)); }
    virtual void clearBackupTargets() { backupTargets_.clear(); }

    // Hooks, run on the service thread; 0 or an error code.
    virtual bool isAppProtected_Impl(const BackupItem& item);
    // 1: the provider backs the item up; above 5000: it refuses it; else it ignores it.
    virtual int isAppSupported_Impl(BackupItem& item) = 0;
    virtual int addAppForSnapshot_Impl(BackupItem& item, std::vector<LunDesc>& virtualDisks) = 0;
    virtual int addAppsForSnapshot_Impl(std::shared_ptr<ExecutionResult> result, std::vector<BackupItem>& items,
                                        std::vector<LunDesc>& virtualDisks);
    virtual int identifyBackupTargets_Impl(std::shared_ptr<ExecutionResult> result,
                                           std::map<std::string, FILE*> configFiles) = 0;
    virtual int prepareStagingVolumes_Impl(std::shared_ptr<ExecutionResult> result);
    virtual int prepareApplications_Impl(std::shared_ptr<ExecutionResult> result) = 0;
    virtual int preFreezeApplications_Impl(std::shared_ptr<ExecutionResult> result);
    virtual int freezeApplications_Impl(std::shared_ptr<ExecutionResult> result) = 0;
    virtual int freezeFilesystems_Impl(std::shared_ptr<ExecutionResult> result);
    virtual int postFreezeApplications_Impl(std::shared_ptr<ExecutionResult>) { return 0; }
    virtual int doSnapshot_Impl(std::shared_ptr<ExecutionResult> result) = 0;
    virtual int syncStagingVolumes_Impl(std::shared_ptr<ExecutionResult> result) = 0;
    virtual int exportStagingVolumes_Impl(std::shared_ptr<ExecutionResult> result) = 0;
    virtual int unfreezeApplications_Impl(std::shared_ptr<ExecutionResult> result) = 0;
    virtual int unfreezeFilesystems_Impl(std::shared_ptr<ExecutionResult> result);
    virtual int saveMetadata_Impl();
    virtual int cleanupPostSnapshot_Impl(std::shared_ptr<ExecutionResult> result, bool err_path);
    virtual int postSendAppMetadata_Impl(std::shared_ptr<ExecutionResult>) { return 0; }
    virtual int getBackupConfigFiles_Impl(std::shared_ptr<ExecutionResult> result,
                                          std::multimap<std::string, FILE*>& configFiles) = 0;

    virtual bool supportQuorvane() { return false; }
    virtual int backupComplete_Impl(bool) { return 0; }
    virtual uint64_t* getStats() { return stats; }
    // Adds to the counter.
    virtual void setStats(statcol_t column, uint64_t value);
    virtual std::map<std::string, uint64_t> getResizeApps() const { return resizeApps_; }
    virtual void addResizeApp(const std::string& name, uint64_t size) { resizeApps_[name] = size; }
    virtual void addNewDiskUnit(const std::string& name) { newDiskUnitApps_.push_back(name); }
    virtual bool fixUnalignedPartitions();
    virtual void setUnprotectApp(bool v) { unprotectApp_ = v; }
    virtual void setBackupOrder(const std::string& v) { backupOrder_ = v; }
    virtual std::string getBackupOrder() const { return backupOrder_; }
    virtual void setUnMapOnFail(bool v) { unMapOnFail_ = v; }
    virtual bool getUnMapOnFail() const { return unMapOnFail_; }

    std::vector<std::string>& getNewDiskUnits() { return newDiskUnitApps_; }

    // The freeze time-out of the options: "fsfreezetimeout" in C notation (0x.. hex,
    // 0.. octal); missing, 0 or not a number gives 30.
    uint64_t freezeTimeout() const;

protected:
    bool freezeDisabled() const;
    // Size and free space of the file system at `path` (statvfs); false on failure.
    virtual bool diskSpace(const std::string& path, uint64_t& total, uint64_t& free);

    std::vector<std::shared_ptr<Application>> applications_;
    std::vector<std::shared_ptr<BackupVolumeSet>> backupTargets_;
    DATA_MOVEMENT_MODE dataMovementMode_ = UNKNOWN;
    std::string hostAppUserName_, hostAppPassword_, hostAppOtherCred_;
    std::string authUserName_, authPassword_;
    std::string dataMovementOptions_;
    BACKUP_TYPE backupType_ = INCREMENTAL;
    bool mapped_ = false;
    bool noUnMap_ = false;
    bool bEngineNoUnmap_ = false;
    bool noUnMount_ = false;
    bool frozeApps_ = false;
    bool frozeFilesystems_ = false;
    uint64_t stagingdiskSize_ = 0;
    uint32_t stagingdiskAllocationOverheadPct_ = 20;
    std::string stagingdiskMountPoint_, stagingdiskFsType_;
    uint64_t stats[kStatCounters] = {};
    std::map<std::string, FILE*> configFiles_;
    std::map<std::string, uint64_t> resizeApps_;
    std::vector<std::string> newDiskUnitApps_;
    std::string bootVolumeSnapshot_;
    int quorvaneGen_ = 1;
    uint64_t prevDBBeginPit_ = 0, prevDBEndPit_ = 0, prevLogBeginPit_ = 0, prevLogEndPit_ = 0;
    uint64_t hostConsistencyPit_ = 0;
    uint64_t prevLogDiskSize_ = 0, prevLogFreeSpace_ = 0, prevLogUsedSpace_ = 0, prevLogDailyAverage_ = 0;
    uint64_t curLogBeginPit_ = 0, curLogEndPit_ = 0, curSnapTime_ = 0;
    std::string mongoLogFilePath_;
    bool prevDBFullDumpSameDay_ = false;
    bool bLogTruncated_ = false;
    bool bFailLogBackupForUnsupportedDB_ = false;
    std::string persistentSnapshotSetId_;
    bool preferLVM_ = false;
    bool unprotectApp_ = false;
    std::string backupOrder_;
    bool unMapOnFail_ = false;
};
