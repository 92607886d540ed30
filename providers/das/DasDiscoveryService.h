#pragma once
// Discovery of the host's file-system applications for a discovery job: the request's
// filters and logging; the walk itself is the platform's.

#include <string>
#include <vector>

#include "framework/src/DiscoveryService.h"

class DasDiscoveryService : public DiscoveryService {
public:
    DasDiscoveryService(ServiceProvider* provider, JobSession* session) : DiscoveryService(provider, session) {}

    int doDiscovery_Impl(std::shared_ptr<ExecutionResult> result, DISCOVERY_LEVEL level,
                         const char* options) override;
    int doDiscovery_Impl(std::shared_ptr<ExecutionResult> result, DISCOVERY_LEVEL level,
                         const std::vector<std::string>& instanceName, const std::vector<std::string>& instanceType,
                         const std::vector<std::string>& instancePath, const char* options) override;
    virtual int discoverAppInstances(const char* instanceType, const char* instanceName, const char* instancePath,
                                     DISCOVERY_LEVEL level, const char* options) = 0;

    // The options as logged: every password value masked.
    static std::string maskedOptions(const char* options);
};
