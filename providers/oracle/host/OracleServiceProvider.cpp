#include "providers/oracle/host/OracleServiceProvider.h"

#include "framework/src/ServiceProviderManager.h"
#include "framework/src/entity/ManagedEntity.h"
#include "framework/src/volumes/RestoreVolumeSet.h"
#include "providers/oracle/host/OracleDiscoveryService.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {

const int kNotOffered = 22;

// Set once, before the providers are loaded.
OracleServiceMakers& registeredMakers()
{
    static OracleServiceMakers makers;
    return makers;
}

}  // namespace

OracleServiceProvider::OracleServiceProvider() : OracleServiceProvider(registeredMakers()) {}

OracleServiceProvider::OracleServiceProvider(const OracleServiceMakers& makers)
    : ServiceProvider("OracleConnector", "Keldora Oracle Application Connector", 1, 0), makers_(makers)
{
}

bool OracleServiceProvider::isServiceSupported(SERVICE_TYPE type)
{
    return type == DISCOVERY || (type == BACKUP && makers_.backup) || (type == RESTORE && makers_.restore) ||
           (type == PREFLIGHT && makers_.preflight);
}

int OracleServiceProvider::createDiscoveryService(DiscoveryService** out, JobSession* session)
{
    if (!out)
        return -1;
    *out = new OracleDiscoveryService(this, session);
    return 0;
}

int OracleServiceProvider::createBackupService(BackupService** out, JobSession* session)
{
    if (!out || !makers_.backup)
        return -1;
    *out = makers_.backup(this, session);
    return 0;
}

int OracleServiceProvider::createRestoreService(RestoreService** out, JobSession* session)
{
    if (!out || !makers_.restore)
        return -1;
    *out = makers_.restore(this, session);
    return 0;
}

int OracleServiceProvider::createPreflightCheckService(PreflightCheckService** out, JobSession* session)
{
    if (!out || !makers_.preflight)
        return -1;
    *out = makers_.preflight(this, session);
    return 0;
}

int OracleServiceProvider::createTruncateAppLogsService(TruncateAppLogsService**, JobSession*) { return kNotOffered; }

extern "C" ACE_Service_Object* _make_OracleServiceProvider(ACE_Service_Object_Exterminator* gobbler)
{
    if (gobbler)
        *gobbler = _gobble_OracleServiceProvider;
    return new OracleServiceProvider();
}

extern "C" void _gobble_OracleServiceProvider(void* object)
{
    if (!object) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "_gobble_OracleServiceProvider: no object\n");
        return;
    }
    delete static_cast<ACE_Service_Object*>(object);
}

bool registerOracleProvider(const OracleServiceMakers& makers)
{
    registeredMakers() = makers;
    return ServiceProviderManager::registerProviderFactory("OracleProvider", _make_OracleServiceProvider);
}
