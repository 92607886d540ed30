/*
 * Remembers which instance belongs to which database, and the process id and home of an instance.
 * The maps are static, so one set serves every OracleDiscover object and even the const methods
 * change it. Database names are lower-cased both when stored and when looked up, while instance
 * names must match exactly. The update, lookup and clear methods do not take the mutex themselves,
 * so a caller that shares the maps between threads has to hold lockDiscoveryCache around them and
 * end with unlockDiscoveryCache.
 */
#include <boost/algorithm/string/case_conv.hpp>

#include "providers/oracle/host/OracleDiscover.h"

std::map<std::string, std::string> OracleDiscover::oradbinstmap_;
std::map<std::string, std::string> OracleDiscover::orainstdbmap_;
std::map<std::string, std::string> OracleDiscover::orainstpidmap_;
std::map<std::string, std::string> OracleDiscover::orainsthomemap_;
ACE_Thread_Mutex OracleDiscover::oraDiscCacheMtx;

namespace {

// A key that is not cached gives an empty string, the same as one stored with an empty value.
std::string lookup(const std::map<std::string, std::string>& map, const std::string& key)
{
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

}  // namespace

int OracleDiscover::lockDiscoveryCache()
{
    oraDiscCacheMtx.acquire();
    return 0;
}

int OracleDiscover::unlockDiscoveryCache()
{
    oraDiscCacheMtx.release();
    return 0;
}

int OracleDiscover::updateOracleDiscoveryCacheMap(const std::string& db, const std::string& inst,
                                                  const std::string& pid, const std::string& oraHm) const
{
    updateOracleInstacePidMapEntry(inst, pid);
    updateOracleDBInstaceMapEntry(db, inst);
    updateOracleInstaceHomeMapEntry(inst, oraHm);
    return 0;
}

int OracleDiscover::updateOracleDBInstaceMapEntry(const std::string& db, const std::string& inst) const
{
    const std::string d = boost::algorithm::to_lower_copy(db);
    oradbinstmap_[d] = inst;
    orainstdbmap_[inst] = d;
    return 0;
}

int OracleDiscover::updateOracleInstacePidMapEntry(const std::string& inst, const std::string& pid) const
{
    orainstpidmap_[inst] = pid;
    return 0;
}

int OracleDiscover::updateOracleInstaceHomeMapEntry(const std::string& inst, const std::string& oH) const
{
    orainsthomemap_[inst] = oH;
    return 0;
}

std::string OracleDiscover::getDBInstanceFromCache(const std::string& db) const
{
    return lookup(oradbinstmap_, boost::algorithm::to_lower_copy(db));
}

std::string OracleDiscover::getInstanceDBFromCache(const std::string& inst) const { return lookup(orainstdbmap_, inst); }

std::string OracleDiscover::getInstancePidFromCache(const std::string& inst) const
{
    return lookup(orainstpidmap_, inst);
}

std::string OracleDiscover::getInstanceOraclehomeFromCache(const std::string& inst) const
{
    return lookup(orainsthomemap_, inst);
}

int OracleDiscover::clearCacheDetailsWithDBInstance(const std::string& db, const std::string& inst) const
{
    const std::string d = boost::algorithm::to_lower_copy(db);
    // A partner other than the one given is cleared first: with orcl cached under orcl2, clearing
    // orcl and orcl1 first removes the pair orcl and orcl2. An empty inst skips that step. The
    // second lookup comes after it and so sees what is left.
    const std::string otherInst = lookup(oradbinstmap_, d);
    if (!inst.empty() && !otherInst.empty() && otherInst != inst)
        clearCacheDetailsWithDBInstance(d, otherInst);
    const std::string otherDb = lookup(orainstdbmap_, inst);
    if (!d.empty() && !otherDb.empty() && otherDb != d)
        clearCacheDetailsWithDBInstance(otherDb, inst);
    orainstdbmap_.erase(inst);
    orainsthomemap_.erase(inst);
    orainstpidmap_.erase(inst);
    oradbinstmap_.erase(d);
    return 0;
}
