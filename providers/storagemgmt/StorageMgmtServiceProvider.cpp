#include "providers/storagemgmt/StorageMgmtServiceProvider.h"

#include "framework/src/ServiceProviderManager.h"
#include "providers/storagemgmt/StorageMgmtService.h"

namespace {
const int kNotOffered = 22;

void destroyProvider(void* object) { delete static_cast<ACE_Service_Object*>(object); }
}  // namespace

StorageMgmtServiceProvider::StorageMgmtServiceProvider()
    : ServiceProvider("StorageMgmtConnector", "Keldora StorageMgmt Connector", 1, 0) {}

int StorageMgmtServiceProvider::createDiscoveryService(DiscoveryService**, JobSession*) { return kNotOffered; }
int StorageMgmtServiceProvider::createBackupService(BackupService**, JobSession*) { return kNotOffered; }
int StorageMgmtServiceProvider::createRestoreService(RestoreService**, JobSession*) { return kNotOffered; }
int StorageMgmtServiceProvider::createTruncateAppLogsService(TruncateAppLogsService**, JobSession*) {
    return kNotOffered;
}

int StorageMgmtServiceProvider::createStorageMgmtService(StorageMgmtService** out, JobSession* session) {
    if (!out) return -1;
    *out = new StorageMgmtService(this, session);
    return 0;
}

extern "C" ACE_Service_Object* _make_StorageMgmtServiceProvider(ACE_Service_Object_Exterminator* gobbler) {
    if (gobbler) *gobbler = destroyProvider;
    return new StorageMgmtServiceProvider();
}

bool registerStorageMgmtProvider() {
    return ServiceProviderManager::registerProviderFactory("StorageMgmtProvider", _make_StorageMgmtServiceProvider);
}
