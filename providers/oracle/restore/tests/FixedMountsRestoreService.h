#pragma once
// The Oracle restore service with its restored mount points fixed by the test.

#include <map>
#include <string>
#include <vector>

#include "providers/oracle/restore/OracleRestoreService.h"

class FixedMountsRestoreService : public OracleRestoreService {
public:
    FixedMountsRestoreService() : OracleRestoreService(nullptr, nullptr) {}
    using OracleRestoreService::applications_;
    // Application name to its restored mount points, in restore order.
    std::map<std::string, std::vector<std::string>> ownMounts;

    int gatherRestoredMountpoints() override
    {
        restoredMountpoints_.clear();
        restoredMountpointmaps_ = ownMounts;
        for (const auto& app : ownMounts)
            for (const auto& m : app.second)
                restoredMountpoints_.push_back(m);
        return 0;
    }
};
