#pragma once
// The file-system discovery of this platform: every protectable mount of the host, less
// the agent's own staging and image mounts, each with one proposed backup target.

#include "providers/das/DasDiscoveryService.h"

class UnixDasDiscoveryService : public DasDiscoveryService {
public:
    UnixDasDiscoveryService(ServiceProvider* provider, JobSession* session) : DasDiscoveryService(provider, session) {}

    int discoverAppInstances(const char* instanceType, const char* instanceName, const char* instancePath,
                             DISCOVERY_LEVEL level, const char* options) override;
    virtual void discoverBackupTargets();
};
