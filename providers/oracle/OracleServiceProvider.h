#pragma once
// The Oracle application provider: application type "Oracle"; discovery, backup,
// restore and preflight services per job. Stateless, so one object serves every job.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <ace/Service_Object.h>

#include "framework/src/ServiceProvider.h"
#include "framework/src/managedservices/BackupService.h"
#include "framework/src/managedservices/RestoreService.h"

class OracleServiceProvider : public ServiceProvider {
public:
    OracleServiceProvider();
    ~OracleServiceProvider() override = default;

    bool isInstanceSupported(const std::string& type) override { return type == "Oracle"; }
    bool isServiceSupported(SERVICE_TYPE type) override;
    // -1 without an out pointer; the service belongs to the caller.
    int createDiscoveryService(DiscoveryService** out, JobSession* session) override;
    int createBackupService(BackupService** out, JobSession* session) override;
    int createRestoreService(RestoreService** out, JobSession* session) override;
    int createPreflightCheckService(PreflightCheckService** out, JobSession* session) override;
    // 22: no such service.
    int createTruncateAppLogsService(TruncateAppLogsService** out, JobSession* session) override;
};

// Until the Oracle backup arrives: an Oracle application is refused with 6403, any other
// is left to its own provider.
class OracleBackupService : public BackupService {
public:
    OracleBackupService(ServiceProvider* provider, JobSession* session) : BackupService(provider, session) {}

    int isAppSupported_Impl(BackupItem& item) override;
    int addAppForSnapshot_Impl(BackupItem&, std::vector<LunDesc>&) override { return 0; }
    int identifyBackupTargets_Impl(std::shared_ptr<ExecutionResult>, std::map<std::string, FILE*>) override { return 0; }
    int prepareApplications_Impl(std::shared_ptr<ExecutionResult>) override { return 0; }
    int freezeApplications_Impl(std::shared_ptr<ExecutionResult>) override { return 0; }
    int doSnapshot_Impl(std::shared_ptr<ExecutionResult>) override { return 0; }
    int syncStagingVolumes_Impl(std::shared_ptr<ExecutionResult>) override { return 0; }
    int exportStagingVolumes_Impl(std::shared_ptr<ExecutionResult>) override { return 0; }
    int unfreezeApplications_Impl(std::shared_ptr<ExecutionResult>) override { return 0; }
    int getBackupConfigFiles_Impl(std::shared_ptr<ExecutionResult>, std::multimap<std::string, FILE*>&) override
    {
        return 0;
    }
};

// Until the Oracle restore arrives: a volume set of an Oracle database fails with 6403;
// the sets of other applications are left to their providers.
class OracleRestoreService : public RestoreService {
public:
    OracleRestoreService(ServiceProvider* provider, JobSession* session) : RestoreService(provider, session) {}

    int initializeRestoreTargets_Impl(std::shared_ptr<ExecutionResult>, std::string,
                                      std::vector<std::shared_ptr<RestoreVolumeSet>> volumeSets,
                                      std::map<std::string, FILE*>) override;
    int prepareApplicationsForRestore_Impl(std::shared_ptr<ExecutionResult>) override { return 0; }
    int processApplicationsPostRestore_Impl(std::shared_ptr<ExecutionResult>) override { return 0; }
    int syncLiveVolumesFromStagingVolumes_Impl(std::shared_ptr<ExecutionResult>) override { return 0; }
    int unmountAppInstance(ManagedEntity& entity, NameValueCollection& options) override;
    std::shared_ptr<Application> getMountedAppInstance(std::map<std::string, std::string>&, ManagedEntity&,
                                                       NameValueCollection&, bool) override
    {
        return nullptr;
    }
    std::shared_ptr<Application> getSavedAppInstance(ManagedEntity&) override { return nullptr; }
    bool isApplicationSupported(ManagedEntity&) override { return false; }
};

extern "C" ACE_Service_Object* _make_OracleServiceProvider(ACE_Service_Object_Exterminator* gobbler);
extern "C" void _gobble_OracleServiceProvider(void* object);

// Makes the provider known under "OracleProvider"; the daemon calls it before loading the
// providers.
bool registerOracleProvider();
