#pragma once

#include <atomic>
// The Oracle provider's restore service, one per restore, mount or unmount job: it loads
// the backup metadata of each affected database, restores databases to their source with
// RMAN (from the staging image copies, or recovered in band), opens them or leaves them
// mounted, and keeps the state that the mount and unmount steps hand to each other.

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "framework/src/managedservices/RestoreService.h"
#include "qrn/common/config/LogSeq.h"

class OracleASMRebalanceService;
class OracleASMSwitchService;
class OracleBackupPiece;
class OracleInstance;
class OracleMigrateService;
class OracleRestoreRunner;
class RmanBackupOptions;
class XmlCommand;
namespace oracle_asm_handoff {
struct SwitchResource;
}
namespace oracle_unmount {
class Actions;
}
namespace appmount {
class Actions;
}

// One database whose backup metadata the job loaded; entry i of restoreEntities_ and
// entry i of applications_ are the same database.
struct RestoreEntity {
    std::string appname;  // SID of the backup metadata
    std::string dbMount;  // where the app-aware mount put the image; empty until then
    std::string mountedSid;  // the SID its clone was started under; empty until then
    std::shared_ptr<RmanBackupOptions> rmanOptions;
    std::shared_ptr<OracleBackupPiece> backupPiece;
    bool mountStarted = false;
};

class OracleRestoreService : public RestoreService {
public:
    OracleRestoreService(ServiceProvider* provider, JobSession* session);
    ~OracleRestoreService() override;

    bool isRemount() const override { return remount_; }
    void setRemount(bool v) override { remount_ = v; }

    int initializeRestoreTargets_Impl(std::shared_ptr<ExecutionResult> result, std::string appMetadata,
                                      std::vector<std::shared_ptr<RestoreVolumeSet>> volumesets,
                                      std::map<std::string, FILE*> configFiles) override;
    int prepareApplicationsForRestore_Impl(std::shared_ptr<ExecutionResult> result) override;
    int processApplicationsPostRestore_Impl(std::shared_ptr<ExecutionResult> result) override;
    int syncLiveVolumesFromStagingVolumes_Impl(std::shared_ptr<ExecutionResult> result) override;
    int restoreApplications_Impl(std::shared_ptr<ExecutionResult> result) override;
    // Mount-side hooks: the base behaviour for an Oracle job, 0 at once for any other.
    int mountMappedVolumes_Impl(std::shared_ptr<ExecutionResult> result) override;
    int mountMappedApplications_Impl(std::shared_ptr<ExecutionResult> result, std::vector<DiskMapDetails> lunMaps,
                                     AppMappings& appMappings, bool mountReplaceRestore) override;
    int unmountMappedApplications_Impl(std::shared_ptr<ExecutionResult> result) override;
    // In band: a refused unmount comes before anything is written to the live volumes,
    // so what the prepare stopped is started again.
    int unmountLiveVolumes_Impl(std::shared_ptr<ExecutionResult> result) override;
    // The in-band side of the unmount's result rc: a failure starts again what the
    // prepare stopped; from a success on, nothing is started again. Returns rc.
    int afterInbandUnmount(int rc);
    void setLiveVolumesHandedOver() override;
    // A database that an in-band restore of an earlier agent process stopped, started
    // again from the values it wrote down: 0 when it started.
    static int startStoppedDatabase(const std::vector<std::string>& values);
    int unmountAppInstance(ManagedEntity& entity, NameValueCollection& options) override;
    int getRestoreConfigFiles_Impl(std::shared_ptr<ExecutionResult> result,
                                   std::multimap<std::string, FILE*>& configFiles) override;
    std::shared_ptr<Application> getMountedAppInstance(std::map<std::string, std::string>& volMappings,
                                                       ManagedEntity& m, NameValueCollection& provisionOptions,
                                                       bool mountReplaceRestore) override;
    std::shared_ptr<Application> getSavedAppInstance(ManagedEntity& m) override;
    bool isApplicationSupported(ManagedEntity& entity) override;
    bool isLogReplaySupported() override { return true; }
    // No caller reaches it yet.
    virtual int prepareApplicationsForMount_Impl(std::shared_ptr<ExecutionResult> result, std::string appMetadata);

    // Loads one RestoreEntity and one OracleInstance per affected database's metadata file.
    int loadOperationOptions(const std::set<std::string>& affectedApps);

    // Request look-ups.
    std::string getMountType() const;
    std::string getOriginalOracleHome(const std::string& dbname) const;
    std::string getSID() const;
    int getSourceTimezoneInfo(std::string& tz, bool& isdst) const;
    void getSidFromFile(const std::string& oldsid, std::string& newsid) const;
    int processUniqueDiskgroups();
    // Refills the restored mount points from the job's volume sets.
    virtual int gatherRestoredMountpoints();

    // Mount-side library operations on this job's state and request.
    void getRestoredMountpoints(const std::string& app, std::vector<std::string>& rmp) const;
    int fetchOldDbName(const std::string& configloc, const std::string& oldsid, std::string& olddbname) const;
    int fetchDestinationPaths(const std::string& configloc, const std::string& oldsid, std::string& controlfiledest,
                              std::string& createfiledest, std::string& recoveryfiledest,
                              const std::string datadg) const;
    int fetchSpfilePath(const std::string& oldsid, const std::string& newsid, std::string& spfilepath) const;
    int createControlFileTrace(const std::string& configloc, const std::string& oldpsid, const std::string& oldsid,
                               const std::string& olddbname, const std::string& newsid,
                               std::string& newcontrolfilepath, std::string& datadg) const;
    void cleanupMountedApplications();
    std::string getDiskgroupNameFromImage() const;
    std::string getPreviouseAppMountName() const;
    int processImageConsistencyTime(std::string& imageBeginTime, int& imageOffset) const;
    static void cleanupMetaData(const std::string& dgname, bool removedir);
    static void deleteDuplicateDatafiles(const std::string& mntpt);

    // The runner that acts on databases, RMAN and ASM (the built-in one unless replaced).
    void setRunner(std::shared_ptr<OracleRestoreRunner> runner);
    OracleRestoreRunner& runner() { return *runner_; }

    // Accessors of the service's own state.
    void setSupportRestore(bool v) { supportRestore_ = v; }
    bool supportRestore() const { return supportRestore_; }
    void addLogSeq(const std::string& name, const LogSeq& seq);
    std::vector<std::shared_ptr<LogSeq>> getLogSeqs(const std::string& name) const;
    // Where an in-band image of name ends: the end of its first log range whose end was
    // recorded, in milliseconds as decimal text; empty when no range has one.
    std::string getImageEndTime(const std::string& name) const;
    void setConsistencyGrp(bool v) { isConsistencyGrp_ = v; }
    bool isConsistencyGrp() const { return isConsistencyGrp_; }
    void setUseASM(bool v) { useASM_ = v; }
    bool useASM() const { return useASM_; }
    void setNasStaging(bool v) { isNasStaging_ = v; }
    bool isNasStaging() const { return isNasStaging_; }
    void setASMNodeList(std::string v) { asmNodeList_ = std::move(v); }
    std::string getASMNodeList() const { return asmNodeList_; }
    void setDiskgroupName(const std::string& v) { dgname_ = v; }
    void setMultiRestoreOpname(const std::string& v) { multiRestoreOpname_ = v; }
    std::string getMultiRestoreOpName() const { return multiRestoreOpname_; }
    void setMultiRestore(bool v) { multiRestore_ = v; }
    bool isMultiRestore() const { return multiRestore_; }
    void setMultiRestoreEnd(bool v) { multiRestoreEnd_ = v; }
    bool isMultiRestoreEnd() const { return multiRestoreEnd_; }
    void setRecoveryTime(const std::string& v) { recoveryTime_ = v; }
    std::string getRecoveryTime() const { return recoveryTime_; }
    void setGrandChild(bool v) { grandchild_ = v; }
    bool isGrandChild() const { return grandchild_; }
    void setSwitch(bool v) { isswitch_ = v; }
    bool iSswitch() const { return isswitch_; }
    void setRebalance(bool v) { isrebalance_ = v; }
    bool isRebalance() const { return isrebalance_; }
    void setMigrate(bool v) { ismigrate_ = v; }
    // The online-migration flag of this service; the base's migrate-type test keeps its
    // own (non-const) slot for the framework.
    bool isMigrate() const { return ismigrate_; }
    std::string getDBTimeZone() const { return instanceTZ_; }
    std::vector<std::string>* getRestoredMountpoints() { return &restoredMountpoints_; }
    std::set<std::string>& getUniqueInbandDiskgroups() { return inbandDiskgroups_; }
    const std::vector<RestoreEntity>& getRestoreEntities() const { return restoreEntities_; }
    std::vector<RestoreEntity>& restoreEntities() { return restoreEntities_; }

    // Unmount, ASM hand-off and completion (OracleAppUnmount, OracleASMHandoff,
    // OracleASMCompletion).
    int initializeASMService(const std::string& type);
    int migrationChecks(const std::string& dgname, const std::string& localtarget, std::string& errMsg);
    std::shared_ptr<OracleASMSwitchService> switchHelper() const { return switchHelper_; }
    // After a switch that succeeded: the spfile made in the staging group, then the
    // database's resource pointed at it and rid of its old disk groups; on any failure the
    // resource is put back as it was.
    void moveSwitchedResource();
    std::shared_ptr<OracleASMRebalanceService> rebalanceHelper() const { return rebalanceHelper_; }
    std::shared_ptr<OracleMigrateService> migrateHelper() const { return migrateHelper_; }
    // The Oracle OS user of a mount: a known account other than root's owning orahome.
    bool validateOracleUser(const std::string& username, const std::string& sid, const std::string& orahome);
    // After the mapped volumes of a database image are mounted: each database's folder
    // prepared and given the image's configuration files.
    void prepareDatabaseFolders();
    // What the unmount does to the host (the built-in actions unless replaced).
    void setUnmountActions(std::shared_ptr<oracle_unmount::Actions> actions);
    // What the application-aware mount does to the host (the built-in actions unless
    // replaced).
    void setMountActions(std::shared_ptr<appmount::Actions> actions);

protected:
    std::vector<std::string> restoredMountpoints_;
    std::map<std::string, std::string> restoredMountmaps_;
    std::map<std::string, std::vector<std::string>> restoredMountpointmaps_;
    bool supportRestore_ = false;
    std::map<std::string, std::vector<std::shared_ptr<LogSeq>>> logSeqs_;
    bool isConsistencyGrp_ = false;
    bool useASM_ = false;
    bool isNasStaging_ = false;
    std::string asmNodeList_;
    std::string dgname_;
    std::string multiRestoreOpname_;
    bool multiRestore_ = false;
    bool multiRestoreEnd_ = false;
    std::string recoveryTime_;
    bool remount_ = false;
    bool grandchild_ = false;
    bool isswitch_ = false;
    bool isrebalance_ = false;
    bool ismigrate_ = false;
    std::shared_ptr<OracleASMSwitchService> switchHelper_;
    std::shared_ptr<oracle_asm_handoff::SwitchResource> switchResource_;
    std::shared_ptr<OracleASMRebalanceService> rebalanceHelper_;
    std::shared_ptr<OracleMigrateService> migrateHelper_;
    std::string instanceTZ_;
    std::vector<RestoreEntity> restoreEntities_;
    std::set<std::string> inbandDiskgroups_;

private:
    int stopDatabasesForInbandRestore();
    // The OS user db's tools run as in this step: the one the request names, else the
    // owner of its Oracle software. False, with the reason in the error text, when neither.
    bool oracleOsUser(const OracleInstance& db, std::string& user);
    // Starts again the disk groups and databases that the in-band prepare stopped, once.
    void restartAfterInbandFailure(const char* why);
    // What the in-band prepare stopped that ran before it: databases, then disk groups.
    std::vector<std::shared_ptr<OracleInstance>> inbandStoppedDbs_;
    std::vector<std::string> inbandStoppedDiskgroups_;
    // The in-band unmount is done, and whether the appliance has heard so (set from the
    // job's thread): until it has, it has written nothing to the volumes.
    bool inbandUnmounted_ = false;
    std::atomic<bool> liveVolumesHandedOver_{false};
    // Where those are written down for a start after a crash; empty when nowhere.
    std::string inbandStoppedFile_;
    void noteInbandStopped();
    static std::vector<std::string> stoppedDatabaseValues(const OracleInstance& db);
    void takeOverRequestOptions(XmlCommand& root);
    int recoverInbandDatabases();
    void removeUnmountMetadata();
    // The working values of one restore to the source, kept across its databases.
    struct SourceRun;
    // ended: the step stops with the code returned (no completion line).
    int restoreDatabasesToSource(const std::shared_ptr<ExecutionResult>& result, bool& ended);
    // 0, else the code that ends the step; a failed open only goes into run.firstFailure.
    int restoreToSource(SourceRun& run, const std::shared_ptr<OracleInstance>& db, RestoreEntity& entity);
    // A failed RMAN run counts as a finished recovery when its log shows RMAN-06054 after
    // the last line equal to banner.
    static bool recoveryExcused(const std::string& rmanLog, const std::string& banner);
    // Adds "<what> failed: <reason>. " to the service's error text, which the job's reply carries.
    void addFailure(const std::string& what, const std::string& reason);

    std::shared_ptr<OracleRestoreRunner> runner_;
    std::shared_ptr<oracle_unmount::Actions> unmountActions_;
    std::shared_ptr<appmount::Actions> mountActions_;
};
