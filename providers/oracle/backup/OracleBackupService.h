#pragma once
// The Oracle provider's backup service: one per backup job. It accepts the job's Oracle
// databases, keeps one backup manager per database and forwards every phase to them.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/src/managedservices/BackupService.h"

class OracleBackupMgr;
class OracleInstance;

class OracleBackupService : public BackupService {
public:
    OracleBackupService(ServiceProvider* provider, JobSession* session) : BackupService(provider, session) {}
    ~OracleBackupService() override;

    int isAppSupported_Impl(BackupItem& item) override;
    int addAppForSnapshot_Impl(BackupItem& item, std::vector<LunDesc>& virtualDisks) override;
    int identifyBackupTargets_Impl(std::shared_ptr<ExecutionResult> result,
                                   std::map<std::string, FILE*> configFiles) override;
    int prepareApplications_Impl(std::shared_ptr<ExecutionResult> result) override;
    int freezeApplications_Impl(std::shared_ptr<ExecutionResult> result) override;
    int doSnapshot_Impl(std::shared_ptr<ExecutionResult> result) override;
    int syncStagingVolumes_Impl(std::shared_ptr<ExecutionResult> result) override;
    int exportStagingVolumes_Impl(std::shared_ptr<ExecutionResult> result) override;
    int unfreezeApplications_Impl(std::shared_ptr<ExecutionResult> result) override;
    int cleanupPostSnapshot_Impl(std::shared_ptr<ExecutionResult> result, bool err_path) override;
    int getBackupConfigFiles_Impl(std::shared_ptr<ExecutionResult> result,
                                  std::multimap<std::string, FILE*>& configFiles) override;

    std::shared_ptr<OracleBackupMgr> getOracleBackupMgr(const std::string& key) const;
    bool isInBand() const { return getDataMovementMode() == INBAND; }
    int getBackupTag(const std::string& path, std::string& tag);
    std::shared_ptr<OracleInstance> getOracleInstance(std::shared_ptr<BackupVolumeSet> volumeSet) const;
    std::string getLocalDrive() const;

    // Applies the previous backup's "__rman.conf" metadata files to one database.
    static void readBackPreviousMetadata(const std::shared_ptr<OracleInstance>& instance,
                                  const std::shared_ptr<OracleBackupMgr>& manager,
                                  const std::map<std::string, FILE*>& configFiles);
private:
    // The managers in the order of the applications, with their instances.
    std::vector<std::pair<std::shared_ptr<OracleInstance>, std::shared_ptr<OracleBackupMgr>>> managed() const;

    std::map<const std::string, std::shared_ptr<OracleBackupMgr>> backupMgrMap_;
};
