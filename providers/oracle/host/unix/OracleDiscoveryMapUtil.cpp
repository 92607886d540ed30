#include "providers/oracle/host/unix/OracleDiscoveryMapUtil.h"

#include "providers/oracle/host/OracleDiscover.h"
#include "providers/oracle/host/OracleInstance.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

int OracleDiscoveryMapUtil::gatherInstanceInfo()
{
    orclInstInfoList.clear();
    OracleInstance scratch("dummydbwithhome");
    scratch.gatherRunningInstanceDetails(orclInstInfoList);
    return 0;
}

namespace {

// The hint entry looked up by the database name is the entry of the instance of that name:
// when that instance runs here for another database of the same name (a primary beside
// its standby), the entry is that one's, and its spelling must not merge the two.
bool hintIsOfAnother(const std::vector<OracleInstInfo>& found, const OracleInstInfo& info)
{
    const std::string hinted = info.getInstanceDBName();
    if (info.getInstanceName() == hinted)
        return false;
    auto unique = [](const OracleInstInfo& i) {
        return i.getDBUniqueName().empty() ? i.getInstanceDBName() : i.getDBUniqueName();
    };
    for (const OracleInstInfo& other : found)
        if (other.getInstanceName() == hinted && !strings::iequals(unique(other), unique(info)))
            return true;
    return false;
}

}  // namespace

int OracleDiscoveryMapUtil::populateDiscoverableInstancesMap()
{
    gatherInstanceInfo();
    OracleDiscover discover;
    for (const OracleInstInfo& info : orclInstInfoList) {
        const std::string dbname = info.getInstanceDBName();
        const std::string unique = info.getDBUniqueName();
        if (dbname.empty() && unique.empty())
            continue;
        std::string key = dbname;
        if (!unique.empty() && !strings::iequals(unique, dbname))
            key = unique;
        std::string hintHome, hintName;
        if (!hintIsOfAnother(orclInstInfoList, info) &&
            discover.getDetailsFromOratabHintFileInstance(dbname, hintHome, hintName) == 0 && !hintName.empty() &&
            (strings::iequals(hintName, dbname) || strings::iequals(hintName, unique)))
            key = hintName;
        otabInstInfoMap.insert(std::make_pair(key, info));
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "%s: update the discovery cache map for DB:%s with inst:%s,pid:%s,oraclehome:%s\n",
                "populateDiscoverableInstancesMap", key, info.getInstanceName(), info.getPid(), info.getOracleHome());
        OracleDiscover::lockDiscoveryCache();
        discover.updateOracleDiscoveryCacheMap(key, info.getInstanceName(), info.getPid(), info.getOracleHome());
        OracleDiscover::unlockDiscoveryCache();
    }
    return 0;
}
