/*
 * Offers a backup service only; the other services are answered with 22. During a backup, each
 * added application leaves its options text in appOptions, and identifyBackupTargets_Impl later
 * parses those texts into one volume set of LUN extents. Applications must therefore be added
 * before the targets are identified. The provider itself is created and destroyed through the two
 * C functions registered with the provider manager.
 */
#include "providers/generic/GenericServiceProvider.h"

#include <cassert>
#include <set>

#include "agentutils/PolicyOptionsParser.h"
#include "framework/src/ServiceProviderManager.h"
#include "framework/src/entity/Application.h"
#include "framework/src/volumes/BackupVolumeSet.h"
#include "qrn/common/utils/KeldoraLogger.h"

const char* const genericServiceName = "GenericConnector";
const char* const genericServiceDesc = "Keldora Generic Application Connector";
const int genericServiceVer = 1;
const char* const genericInstanceType = "Generic";

namespace {
const int kNotOffered = 22;
// The extent of a generic LUN does not describe it: the appliance knows the LUN whole.
const uint64_t kExtentOffset = 100;
const uint64_t kExtentLength = 100;
}  // namespace

GenericServiceProvider::GenericServiceProvider()
    : ServiceProvider(genericServiceName, genericServiceDesc, genericServiceVer, 0) {}

int GenericServiceProvider::createDiscoveryService(DiscoveryService**, JobSession*) { return kNotOffered; }

int GenericServiceProvider::createBackupService(BackupService** out, JobSession* session) {
    if (!out) return -1;
    *out = new GenericBackupService(this, session);
    return 0;
}

int GenericServiceProvider::createRestoreService(RestoreService**, JobSession*) { return kNotOffered; }

int GenericServiceProvider::createTruncateAppLogsService(TruncateAppLogsService**, JobSession*) {
    return kNotOffered;
}

// The options are kept as raw text here and parsed only when the targets are identified.
int GenericBackupService::addAppForSnapshot_Impl(BackupItem& item, std::vector<LunDesc>&) {
    applications_.push_back(std::make_shared<Application>(item.getName(), "", item.getType(), item.getType(), ""));
    appOptions.push_back(item.getOptions());
    return 0;
}

// One set is appended even when no options name a LUN; its extent list is then empty and the
// result is still 0.
int GenericBackupService::identifyBackupTargets_Impl(std::shared_ptr<ExecutionResult>, std::map<std::string, FILE*>) {
    auto set = std::make_shared<BackupVolumeSet>();
    std::vector<LunExtent> extents;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "GenericBackupService: Populating LunExtents for BackupTargets\n");
    // A job may hold several generic applications: the appliance copies the LUNs this
    // set names, so each application's LUNs count, not only the last one's.
    std::set<std::string> taken;
    for (const std::string& text : appOptions) {
        PolicyOptionsParser options(text);
        std::string name = "vuid0";
        int counter = 1;
        std::string value;
        // Numbering starts at vuid0 for each application and must have no gaps: with vuid0, vuid1
        // and vuid3 present, the search ends at the missing vuid2 and vuid3 is not read. An empty
        // value ends it too.
        while (options.findValue(name, value) && !value.empty()) {
            const std::string::size_type colon = value.find(':');
            // Only text after the first colon is the LUN id: "a:12" gives "12", and a value
            // without a colon is used whole.
            const std::string lunId = colon == std::string::npos ? value : value.substr(colon + 1);
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "GenericBackupService:vuid: %s", lunId);
            LunExtent extent(lunId, kExtentOffset, kExtentLength);
            // Duplicates are judged by the extent's uuid, across all applications, and the first
            // occurrence keeps its place in the order.
            if (taken.insert(extent.getUuid()).second) extents.push_back(extent);
            name = "vuid" + std::to_string(counter++);
            value.clear();
        }
    }
    set->setLiveVolumeGroupExtents(extents);
    backupTargets_.push_back(set);
    return 0;
}

extern "C" ACE_Service_Object* _make_GenericServiceProvider(ACE_Service_Object_Exterminator* gobbler) {
    // Hands the caller the matching destroy function, so that the object is deleted by the same
    // module that allocated it.
    if (gobbler) *gobbler = _gobble_GenericServiceProvider;
    return new GenericServiceProvider();
}

extern "C" void _gobble_GenericServiceProvider(void* object) {
    assert(object != nullptr);
    // The cast goes back to ACE_Service_Object, the type the factory returned, and the derived
    // provider is destroyed through that base.
    delete static_cast<ACE_Service_Object*>(object);
}

bool registerGenericProvider() {
    return ServiceProviderManager::registerProviderFactory("GenericProvider", _make_GenericServiceProvider);
}
