#include "providers/oracle/OracleServiceProvider.h"

#include "providers/oracle/OracleBackupService.h"

#include "framework/src/ServiceProviderManager.h"
#include "framework/src/entity/ManagedEntity.h"
#include "framework/src/volumes/RestoreVolumeSet.h"
#include "providers/oracle/OracleDiscoveryService.h"
#include "providers/oracle/OraclePreflightCheckService.h"
#include "providers/oracle/OracleRestoreService.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {

const int kNotOffered = 22;

}  // namespace

OracleServiceProvider::OracleServiceProvider()
    : ServiceProvider("OracleConnector", "Keldora Oracle Application Connector", 1, 0)
{
}

bool OracleServiceProvider::isServiceSupported(SERVICE_TYPE type)
{
    return type == DISCOVERY || type == BACKUP || type == RESTORE || type == PREFLIGHT;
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
    if (!out)
        return -1;
    *out = new OracleBackupService(this, session);
    return 0;
}

int OracleServiceProvider::createRestoreService(RestoreService** out, JobSession* session)
{
    if (!out)
        return -1;
    *out = new OracleRestoreService(this, session);
    return 0;
}

int OracleServiceProvider::createPreflightCheckService(PreflightCheckService** out, JobSession* session)
{
    if (!out)
        return -1;
    *out = new OraclePreflightCheckService(this, session);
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

bool registerOracleProvider()
{
    return ServiceProviderManager::registerProviderFactory("OracleProvider", _make_OracleServiceProvider);
}
