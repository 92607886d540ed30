#pragma once
// The Oracle part of a discovery job: the databases running here, or the ones the
// request names, each checked and described with its storage and one backup target.

#include <memory>
#include <string>
#include <vector>

#include "framework/src/DiscoveryService.h"

class OracleDiscover;
class OracleInstance;

class OracleDiscoveryService : public DiscoveryService {
public:
    OracleDiscoveryService(ServiceProvider* provider, JobSession* session) : DiscoveryService(provider, session) {}
    ~OracleDiscoveryService() override = default;

    int doDiscovery_Impl(std::shared_ptr<ExecutionResult> result, DISCOVERY_LEVEL level, const char* options) override;
    int doDiscovery_Impl(std::shared_ptr<ExecutionResult> result, DISCOVERY_LEVEL level,
                         const std::vector<std::string>& instanceName, const std::vector<std::string>& instanceType,
                         const std::vector<std::string>& instancePath, const char* options) override;

    // The options as they may be logged: no character of a password, however quoted.
    static std::string maskedOptions(const char* options);

protected:
    // Every running instance whose credentials validate; the map's result (0).
    virtual int discover();
    // Each running instance once with its version; no check, no storage.
    virtual int doSimpleDiscovery();
    // Physical components and the backup target of one instance.
    virtual int discoverTargets(const std::shared_ptr<OracleInstance>& instance);
    std::string getMountpoint(const std::string& appName, bool& isNetworkShare, std::string& logdev);

private:
    OracleDiscover* odisco_ = nullptr;
};
