#pragma once
// The file-system application provider: mounted local file systems ("FileSystem") and
// mounted NFS shares ("NFS"); discovery, backup and restore services per job, and the
// lookup of the host's live file-system applications.

#include <memory>
#include <string>
#include <vector>

#include <ace/Service_Object.h>

#include "framework/src/ServiceProvider.h"

class Application;

extern const char* const dasServiceName;
extern const char* const dasServiceDesc;
extern const int dasServiceVer;
extern const char* const dasInstanceType;

class DasServiceProvider : public ServiceProvider {
public:
    DasServiceProvider();
    ~DasServiceProvider() override = default;

    bool isInstanceSupported(const std::string& type) override { return type == dasInstanceType; }
    bool isServiceSupported(SERVICE_TYPE type) override;
    // -1 without an out pointer; the service belongs to the caller.
    int createDiscoveryService(DiscoveryService** out, JobSession* session) override;
    int createBackupService(BackupService** out, JobSession* session) override;
    int createRestoreService(RestoreService** out, JobSession* session) override;
    // 22: no such service.
    int createTruncateAppLogsService(TruncateAppLogsService** out, JobSession* session) override;
    // -1 and nothing created: the preflight job goes on without this provider.
    int createPreflightCheckService(PreflightCheckService** out, JobSession* session) override;

    // The mounted file systems and NFS shares matching the filters (null: any), in table
    // order, each with its mount-point component when that resolves.
    std::vector<std::shared_ptr<Application>> getLiveAppInstances(const char* instanceName, const char* instanceType);
};

// The mount-point component of a file-system application (type "Mountpoint"), resolved
// and added to it; a component that does not resolve is logged and left out.
void addMountPointComponent(Application& app, const std::string& mountPoint, const std::string& appName);

extern "C" ACE_Service_Object* _make_DasServiceProvider(ACE_Service_Object_Exterminator* gobbler);
extern "C" void _gobble_DasServiceProvider(void* object);

// Makes the provider known under "DASProvider" and lets LUN replacements copy with the
// backup volume syncer; the daemon calls it before loading the providers.
bool registerDasProvider();
