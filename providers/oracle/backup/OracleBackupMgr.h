#pragma once
// The backup phases of one Oracle database application of a backup job: admission,
// options, staging target, prepare, hot-backup mode, cleanup and configuration files.

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "framework/src/managedservices/BackupService.h"
#include "providers/oracle/rman/OracleBackupPiece.h"
#include "providers/oracle/backup/OracleQuorvaneProcessor.h"
#include "providers/oracle/backup/OracleSyncerFactory.h"
#include "providers/oracle/rman/RmanBackupOptions.h"

inline const char* dataMovementModeName(DATA_MOVEMENT_MODE m)
{
    return m == OUTOFBAND ? "OUTOFBAND" : m == INBAND ? "INBAND" : "UNKNOWN";
}

class BackupVolumeSet;
class ExecutionResult;
class JobSession;
class OracleBackupService;
class OracleInstance;
class OracleVolumeSyncer;

class OracleBackupMgr {
public:
    OracleBackupMgr() = default;
    explicit OracleBackupMgr(std::shared_ptr<OracleInstance> instance) : oracleInstance_(std::move(instance)) {}
    OracleBackupMgr(std::shared_ptr<OracleInstance> instance, OracleBackupService* service,
                    std::shared_ptr<OracleQuorvaneProcessor> processor)
        : oracleInstance_(std::move(instance)), oBackupService_(service), quorvaneprocessor_(std::move(processor))
    {
    }
    virtual ~OracleBackupMgr();
    OracleBackupMgr(const OracleBackupMgr&) = delete;
    OracleBackupMgr& operator=(const OracleBackupMgr&) = delete;

    virtual int init(const std::string& appName, const std::string& options);
    virtual int isAppSupported(const std::string& appName, const std::string& appType, const std::string& options);
    virtual int identifyBackupTargets(std::shared_ptr<ExecutionResult> result, std::map<std::string, FILE*> configFiles);
    virtual int prepareApplications(std::shared_ptr<ExecutionResult> result);
    virtual int freezeApplications(std::shared_ptr<ExecutionResult> result);
    // The copy step: one syncer thread per staging volume, watched until all have ended.
    virtual int syncStagingVolumes(std::shared_ptr<ExecutionResult> result, bool& unmap);
    virtual int unfreezeApplications(std::shared_ptr<ExecutionResult> result);
    // Takes an in-band database out of hot backup mode alone, after the job's freeze failed.
    int endHotBackupMode();
    virtual int cleanupPostSnapshot(std::shared_ptr<ExecutionResult> result);
    virtual int getBackupConfigFiles(std::shared_ptr<ExecutionResult> result,
                                     std::multimap<std::string, FILE*>& configFiles);
    virtual bool validateOracle(const std::string& appName, const std::string& username, const std::string& password,
                                const std::string& options);
    virtual std::string getTag() const { return rmanOptions_ ? rmanOptions_->getTag() : std::string(); }
    virtual std::string getRmanlogPath() const { return rmanOptions_ ? rmanOptions_->getRmanLog() : std::string(); }
    virtual int processingOptions(const std::string& appName, const std::string& options);
    virtual int setStagingdiskSize(const std::string& options, const std::string& stagingType);
    virtual int setCustomStagingdiskDetails(const std::string& options) = 0;
    virtual std::string getLocalDrive() const;
    virtual void setStagingdiskSize(uint64_t size) { stagingdiskSize_ = size; }
    virtual std::shared_ptr<OracleInstance> getOracleInstance() const { return oracleInstance_; }
    virtual void setMountpoint(const std::string& v) { mountpoint_ = v; }
    virtual std::string getMountpoint() const { return mountpoint_; }
    virtual std::string getMountpoint(const std::string& name, bool& bIsNetworkShare, std::string& logdev);
    virtual std::shared_ptr<OracleInstance> getOrancleInstance() const { return oracleInstance_; }
    virtual std::shared_ptr<OracleVolumeSyncer> getVolumeSyncer() const { return ovsyncer_; }
    virtual void setVolumeSyncer(std::shared_ptr<OracleVolumeSyncer> syncer) { ovsyncer_ = std::move(syncer); }
    virtual OracleBackupService* getBackupService() const { return oBackupService_; }
    virtual void setBackupService(OracleBackupService* s) { oBackupService_ = s; }
    virtual std::vector<std::shared_ptr<BackupVolumeSet>>& getBackupTargets() { return backupTargets_; }
    virtual uint64_t getStagingdiskSize() const { return stagingdiskSize_; }
    virtual std::shared_ptr<OracleQuorvaneProcessor> getQuorvaneProcessor() const { return quorvaneprocessor_; }
    virtual void setDatamovementMode(DATA_MOVEMENT_MODE m) { datamovemode_ = m; }
    virtual DATA_MOVEMENT_MODE getDatamovementMode() const { return datamovemode_; }
    virtual void setOptions(const std::string& v) { options_ = v; }
    virtual std::string getOptions() const { return options_; }
    virtual void setSingleStagingFlag(bool v) { forSingleStaging_ = v; }
    virtual bool getSingleStagingFlag() const { return forSingleStaging_; }
    virtual void setUseASM(bool v) { useASM_ = v; }
    virtual bool useASM() const { return useASM_; }
    virtual void setArchiveTime(uint64_t t);
    virtual std::shared_ptr<OracleBackupPiece> getBackupPiece() const { return backupPiece_; }
    virtual void setErrorMsg(const std::string& v) { errormsg_ = v; }
    virtual std::string getErrorMsg() const { return errormsg_; }
    virtual bool forceASM() const { return forceASM_; }
    virtual void setForceASM(bool v) { forceASM_ = v; }
    virtual bool getEnforceDiskSize() const { return enforceDiskSize_; }
    virtual void setEnforceDiskSize(bool v) { enforceDiskSize_ = v; }
    virtual bool newDiskUnit() const { return useNewDiskUnit_; }
    virtual void setNewDiskUnit(bool v) { useNewDiskUnit_ = v; }
    virtual void setStagingdiskFsType(std::string v) { stagingdiskFsType_ = std::move(v); }
    virtual std::string getStagingdiskFsType() const { return stagingdiskFsType_; }
    virtual void setAsmCompatibility(std::string v) { asmCompatibility_ = std::move(v); }
    virtual std::string getAsmCompatibility() const { return asmCompatibility_; }
    virtual std::string getOriginalCRSStartDependencyStr() const { return origCRSStartDependencyStr_; }
    virtual void setOriginalCRSStartDependencyStr(const std::string& v) { origCRSStartDependencyStr_ = v; }
    virtual std::string getOriginalCRSStopDependencyStr() const { return origCRSStopDependencyStr_; }
    virtual void setOriginalCRSStopDependencyStr(const std::string& v) { origCRSStopDependencyStr_ = v; }
    virtual void setLogSpaceParams(uint64_t, uint64_t, uint64_t) {}
    virtual int unmountStagingDisks(int) { return 0; }

    int getBackupTag(const std::string& configFileName, std::string& tag);
    static void insertTag2String(const std::string& source, const std::string& tag, std::string& result);

    // The staging disk's allocated size (its desired size) and its size, from the
    // database's maximum and current sizes and the job's requested size, all in bytes.
    struct StagingSizes {
        uint64_t allocated;
        uint64_t size;
    };
    static StagingSizes computeStagingSizes(uint64_t totalMax, uint64_t current, uint64_t requested);

    // Option values that end up in RMAN or SQL text or in a helper record; empty when
    // every one given is acceptable, else the first offending key.
    static std::string firstInvalidOption(const std::string& options);

    bool forceOOB() const { return forceOOB_; }
    // The secret files stay when this manager goes.
    // A dropped duplicate gives up its hold on the shared secret file.
    void leaveSecrets() { removeSecrets(); }
    std::shared_ptr<RmanBackupOptions> getRmanOptions() const { return rmanOptions_; }
    // The manager of a log job: its targets are a log staging disk and get the log copy.
    virtual bool copiesLogsOnly() const { return false; }

protected:
    // Seams of the copy step: the syncer of one staging volume (null: none for it), and
    // stopping the database's RMAN work when the job is cancelled.
    virtual std::shared_ptr<OracleVolumeSyncer> createVolumeSyncer(const OracleSyncerArgs& args, bool logJob,
                                                                   bool bMkfs);
    virtual void cancelRunningRman(const std::string& dbName);
    // The session of the calling thread, else the backup service's.
    virtual JobSession* currentSession() const;
    bool cancelled() const;
    // Credentials, archive-log mode, version and open mode: 1, or the refusal's code with
    // its message stored.
    int checkInstanceSupport(const char* who, int nonArchiveCode);

    std::shared_ptr<RmanBackupOptions> rmanOptions_;
    std::shared_ptr<OracleBackupPiece> backupPiece_;
    std::shared_ptr<OracleInstance> oracleInstance_;
    std::shared_ptr<OracleVolumeSyncer> ovsyncer_;
    OracleBackupService* oBackupService_ = nullptr;
    std::shared_ptr<OracleQuorvaneProcessor> quorvaneprocessor_;
    std::vector<std::shared_ptr<BackupVolumeSet>> backupTargets_;
    bool forceOOB_ = false;
    uint64_t stagingdiskSize_ = 0;
    std::string mountpoint_;
    DATA_MOVEMENT_MODE datamovemode_ = UNKNOWN;
    std::string options_;
    bool forSingleStaging_ = false;
    bool useASM_ = false;
    std::string errormsg_;
    bool forceASM_ = false;
    bool enforceDiskSize_ = false;
    bool useNewDiskUnit_ = false;
    std::string stagingdiskFsType_;
    std::string asmCompatibility_;
    std::string origCRSStartDependencyStr_;
    std::string origCRSStopDependencyStr_;

private:
    int initAfterSecret(const std::string& appName, const std::string& options, const std::string& user,
                        const std::string& password);
    int enterCoordination();
    void recordCrsDependencies(const std::string& dbName);
    // Quits (when failed) and waits for the started syncers, then folds their results in.
    int endSyncers(const std::vector<std::shared_ptr<OracleVolumeSyncer>>& started, int status,
                   const std::string& dbName, const std::string& jobName);
    bool addLogSequences(const std::string& text);
    std::string touchDir() const;
    void laySecrets(const std::string& dbName, const std::string& password);
    void removeSecrets();
    std::shared_ptr<OracleInstance> instance() const { return oracleInstance_; }
    bool secretsLaid_ = false;
    std::string secretDbName_;
};

class OracleDbBackupMgr : public OracleBackupMgr {
public:
    using OracleBackupMgr::OracleBackupMgr;
    int setCustomStagingdiskDetails(const std::string& options) override;
    int unmountStagingDisks(int) override { return 0; }
};

// The one lock of every append to and rewrite of the cluster-dependency track file.
std::mutex& crsDependencyTrackMutex();

// Removes the database's two dependency lines from the cluster-dependency track file,
// under the lock that its writers share; an absent file becomes an empty one.
void clearCrsDependencyTrack(const std::string& dbName, const std::string& trackFile = "/kdr/touch/.crs_dependency_track");
