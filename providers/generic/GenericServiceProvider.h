#pragma once
// The generic provider: applications of type "Generic", whole LUNs the appliance names in
// the application's options ("vuid0", "vuid1", ...). Backup only; nothing is discovered,
// quiesced or copied on the host.

#include <string>
#include <vector>

#include <ace/Service_Object.h>

#include "framework/src/ServiceProvider.h"
#include "framework/src/managedservices/BackupService.h"

extern const char* const genericServiceName;
extern const char* const genericServiceDesc;
extern const int genericServiceVer;
extern const char* const genericInstanceType;

class GenericServiceProvider : public ServiceProvider {
public:
    GenericServiceProvider();

    bool isInstanceSupported(const std::string& type) override { return type == genericInstanceType; }
    bool isServiceSupported(SERVICE_TYPE type) override { return type == BACKUP; }
    // 22: not offered.
    int createDiscoveryService(DiscoveryService** out, JobSession* session) override;
    // -1 without an out pointer; the service belongs to the caller.
    int createBackupService(BackupService** out, JobSession* session) override;
    int createRestoreService(RestoreService** out, JobSession* session) override;
    int createTruncateAppLogsService(TruncateAppLogsService** out, JobSession* session) override;
};

class GenericBackupService : public BackupService {
public:
    GenericBackupService(ServiceProvider* provider, JobSession* session) : BackupService(provider, session) {}

    int isAppSupported_Impl(BackupItem& item) override { return item.getType() == genericInstanceType ? 1 : 0; }
    int addAppForSnapshot_Impl(BackupItem& item, std::vector<LunDesc>& virtualDisks) override;
    // One volume set whose live side is the LUNs named in every added application's
    // options, each LUN once.
    int identifyBackupTargets_Impl(std::shared_ptr<ExecutionResult> result,
                                   std::map<std::string, FILE*> configFiles) override;
    int prepareApplications_Impl(std::shared_ptr<ExecutionResult>) override { return 0; }
    int freezeApplications_Impl(std::shared_ptr<ExecutionResult>) override { return 0; }
    int doSnapshot_Impl(std::shared_ptr<ExecutionResult>) override { return 0; }
    int syncStagingVolumes_Impl(std::shared_ptr<ExecutionResult>) override { return 0; }
    int exportStagingVolumes_Impl(std::shared_ptr<ExecutionResult>) override { return 0; }
    int unfreezeApplications_Impl(std::shared_ptr<ExecutionResult>) override { return 0; }
    int getBackupConfigFiles_Impl(std::shared_ptr<ExecutionResult>, std::multimap<std::string, FILE*>&) override {
        return 0;
    }

private:
    // The options of each added application, in the order added.
    std::vector<std::string> appOptions;
};

extern "C" ACE_Service_Object* _make_GenericServiceProvider(ACE_Service_Object_Exterminator* gobbler);
extern "C" void _gobble_GenericServiceProvider(void* object);

// Makes the provider known under "GenericProvider"; the daemon calls it before loading
// the providers.
bool registerGenericProvider();
