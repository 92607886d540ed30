#pragma once
// The Oracle application provider: application type "Oracle"; discovery, backup,
// restore and preflight services per job. Stateless, so one object serves every job.
// The backup, restore and preflight services sit above the host access this provider is
// part of: whoever registers the provider hands in their makers.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <ace/Service_Object.h>

#include "framework/src/ServiceProvider.h"
#include "framework/src/managedservices/BackupService.h"
#include "framework/src/managedservices/RestoreService.h"

// A maker returns a new service of the provider for the job's session (the caller owns
// it); a service without a maker is not offered.
struct OracleServiceMakers {
    BackupService* (*backup)(ServiceProvider* provider, JobSession* session) = nullptr;
    RestoreService* (*restore)(ServiceProvider* provider, JobSession* session) = nullptr;
    PreflightCheckService* (*preflight)(ServiceProvider* provider, JobSession* session) = nullptr;
};

class OracleServiceProvider : public ServiceProvider {
public:
    // With the makers registerOracleProvider was handed (none before it ran).
    OracleServiceProvider();
    explicit OracleServiceProvider(const OracleServiceMakers& makers);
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

private:
    OracleServiceMakers makers_;
};

extern "C" ACE_Service_Object* _make_OracleServiceProvider(ACE_Service_Object_Exterminator* gobbler);
extern "C" void _gobble_OracleServiceProvider(void* object);

// Makes the provider known under "OracleProvider", its services made by makers; the daemon
// calls it before loading the providers.
bool registerOracleProvider(const OracleServiceMakers& makers);
