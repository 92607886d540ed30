#include "providers/das/DasServiceProvider.h"

#include <cassert>

#include "framework/src/ServiceProviderManager.h"
#include "framework/src/entity/Component.h"
#include "framework/src/entity/FilesetDesc.h"
#include "providers/FileSystem.h"
#include "providers/MountTable.h"
#include "providers/das/BackupSmartVolumeSyncer.h"
#include "providers/das/unix/UnixDasBackupService.h"
#include "providers/das/unix/UnixDasDiscoveryService.h"
#include "providers/das/unix/UnixDasRestoreService.h"
#include "qrn/common/utils/KeldoraLogger.h"

const char* const dasServiceName = "DasConnector";
const char* const dasServiceDesc = "Keldora FileSystem Application Connector";
const int dasServiceVer = 1;
const char* const dasInstanceType = "FileSystem";

namespace {
const int kNotOffered = 22;
}  // namespace

DasServiceProvider::DasServiceProvider() : ServiceProvider(dasServiceName, dasServiceDesc, dasServiceVer, 0) {}

bool DasServiceProvider::isServiceSupported(SERVICE_TYPE type) {
    return type == DISCOVERY || type == BACKUP || type == RESTORE || type == PREFLIGHT;
}

int DasServiceProvider::createDiscoveryService(DiscoveryService** out, JobSession* session) {
    if (!out) return -1;
    *out = new UnixDasDiscoveryService(this, session);
    return 0;
}

int DasServiceProvider::createBackupService(BackupService** out, JobSession* session) {
    if (!out) return -1;
    *out = new UnixDasBackupService(this, session);
    return 0;
}

int DasServiceProvider::createRestoreService(RestoreService** out, JobSession* session) {
    if (!out) return -1;
    *out = new UnixDasRestoreService(this, session);
    return 0;
}

int DasServiceProvider::createTruncateAppLogsService(TruncateAppLogsService**, JobSession*) { return kNotOffered; }

int DasServiceProvider::createPreflightCheckService(PreflightCheckService**, JobSession*) { return -1; }

void addMountPointComponent(Application& app, const std::string& mountPoint, const std::string& appName) {
    auto fileset = std::make_shared<FilesetDesc>(mountPoint, "*", true, true);
    auto pc = std::make_shared<PhysicalComponent>(mountPoint, mountPoint, "Mountpoint", "Filesystem Mountpoint", 0, 0,
                                                  fileset, false);
    if (pc->initialize() == 0) {
        app.addPhysicalComponent(pc);
    } else {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "Failed initializing physical component object %s for appname %s, ignoring error", mountPoint, appName);
    }
}

std::vector<std::shared_ptr<Application>> DasServiceProvider::getLiveAppInstances(const char* instanceName,
                                                                                 const char* instanceType) {
    std::vector<std::shared_ptr<Application>> apps;
    std::unique_ptr<FSMntEnt> table = openMountTable();
    std::string mountPoint, device;
    bool network = false;
    while (table->nextMntEnt(mountPoint, device, network)) {
        const std::string name = network ? device : mountPoint;
        if (instanceType && std::string(instanceType) != (network ? "NFS" : "FileSystem")) continue;
        if (instanceName && name != instanceName) continue;
        std::shared_ptr<FileSystem> app;
        if (network) {
            app = std::make_shared<NFS>(device, nullptr, nullptr);
        } else {
            app = std::make_shared<FileSystem>(mountPoint, nullptr, nullptr);
        }
        app->addAffectedVolume(device);
        apps.push_back(app);
        addMountPointComponent(*app, mountPoint, name);
    }
    return apps;
}

extern "C" ACE_Service_Object* _make_DasServiceProvider(ACE_Service_Object_Exterminator* gobbler) {
    if (gobbler) *gobbler = _gobble_DasServiceProvider;
    return new DasServiceProvider();
}

extern "C" void _gobble_DasServiceProvider(void* object) {
    assert(object != nullptr);
    delete static_cast<ACE_Service_Object*>(object);
}

bool registerDasProvider() {
    installReplaceLunSyncer();
    return ServiceProviderManager::registerProviderFactory("DASProvider", _make_DasServiceProvider);
}
