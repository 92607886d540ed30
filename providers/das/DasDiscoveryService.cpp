#include "providers/das/DasDiscoveryService.h"

#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"

std::string DasDiscoveryService::maskedOptions(const char* options) {
    if (!options) return "null";
    return EscapeHelper::maskSecrets(options);
}

int DasDiscoveryService::doDiscovery_Impl(std::shared_ptr<ExecutionResult>, DISCOVERY_LEVEL level,
                                          const char* options) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "DasDiscoveryService::doDiscovery_Impl: Begin processing: deepDiscovery %d options %s\n",
            level == DEEP ? 1 : 0, maskedOptions(options));
    const int rc = discoverAppInstances(nullptr, nullptr, nullptr, level, options);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "DasDiscoveryService::doDiscovery_Impl: End processing\n");
    return rc;
}

int DasDiscoveryService::doDiscovery_Impl(std::shared_ptr<ExecutionResult>, DISCOVERY_LEVEL level,
                                          const std::vector<std::string>& instanceName,
                                          const std::vector<std::string>& instanceType,
                                          const std::vector<std::string>& instancePath, const char* options) {
    const std::string name = instanceName.empty() ? std::string() : instanceName.front();
    const std::string type = instanceType.empty() ? std::string() : instanceType.front();
    const std::string path = instancePath.empty() ? std::string() : instancePath.front();
    // Another provider's request (its login included) is none of this service's business.
    if (type != "FileSystem" && type != "CIFS" && type != "NFS") return 0;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "DasDiscoveryService::doDiscovery_Impl: Begin processing: deepDiscovery %d instanceName %s instanceType "
            "%s instancePath '%s' options %s\n",
            level == DEEP ? 1 : 0, name, type, path, maskedOptions(options));
    int rc;
    if (instanceName.size() > 1) {
        rc = discoverAppInstances(nullptr, nullptr, nullptr, level, options);
    } else {
        rc = discoverAppInstances(type.c_str(), name.c_str(), path.c_str(), level, options);
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "DasDiscoveryService::doDiscovery_Impl: End processing\n");
    return rc;
}
