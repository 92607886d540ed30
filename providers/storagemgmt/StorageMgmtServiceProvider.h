#pragma once
// The storage-management provider: serves the "StorageMgmt" instance type with one
// storage-management service per job.

#include <ace/Service_Object.h>

#include "framework/src/ServiceProvider.h"

class StorageMgmtServiceProvider : public ServiceProvider {
public:
    StorageMgmtServiceProvider();

    bool isInstanceSupported(const std::string& type) override { return type == "StorageMgmt"; }
    bool isServiceSupported(SERVICE_TYPE type) override { return type == STORAGEMGMT; }
    // The other kinds are not offered: 22.
    int createDiscoveryService(DiscoveryService** out, JobSession* session) override;
    int createBackupService(BackupService** out, JobSession* session) override;
    int createRestoreService(RestoreService** out, JobSession* session) override;
    int createTruncateAppLogsService(TruncateAppLogsService** out, JobSession* session) override;
    // -1 without an out pointer; the service belongs to the caller.
    int createStorageMgmtService(StorageMgmtService** out, JobSession* session) override;
};

// The configurator's factory of the static service "StorageMgmtProvider".
extern "C" ACE_Service_Object* _make_StorageMgmtServiceProvider(ACE_Service_Object_Exterminator* gobbler);

// Makes the provider known to the provider manager under "StorageMgmtProvider"; the
// daemon calls it before loading the providers.
bool registerStorageMgmtProvider();
