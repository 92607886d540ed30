#pragma once
// The database instances running on this host, keyed by database name for discovery,
// each also recorded in the process-wide discovery cache.

#include <map>
#include <string>
#include <vector>

#include "providers/oracle/host/OracleInstInfo.h"

class OracleDiscoveryMapUtil {
public:
    OracleDiscoveryMapUtil() = default;
    virtual ~OracleDiscoveryMapUtil() = default;

    // Always 0. A key found before keeps its first record, also across calls.
    int populateDiscoverableInstancesMap();
    std::map<std::string, OracleInstInfo> getOratabInstanceInfoMap() const { return otabInstInfoMap; }

protected:
    // The running instances, freshly gathered; virtual for tests.
    virtual int gatherInstanceInfo();

    std::vector<OracleInstInfo> orclInstInfoList;
    std::map<std::string, OracleInstInfo> otabInstInfoMap;
};
