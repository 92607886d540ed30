#pragma once
// What the agent has learnt of the host's Oracle databases: the process-wide discovery
// cache of database, instance, pmon process id and Oracle home. Empty at every start,
// never written to disk.
//
// Database names are keys in lower case; instance names are kept as written. The
// primitives below never lock: callers hold the cache lock around them.

#include <ace/Thread_Mutex.h>

#include <map>
#include <string>

class OracleDiscover {
public:
    static int lockDiscoveryCache();
    static int unlockDiscoveryCache();

    // The pid entry, the database/instance pair, then the home entry.
    int updateOracleDiscoveryCacheMap(const std::string& db, const std::string& inst, const std::string& pid,
                                      const std::string& oraHm) const;
    int updateOracleDBInstaceMapEntry(const std::string& db, const std::string& inst) const;
    int updateOracleInstacePidMapEntry(const std::string& inst, const std::string& pid) const;
    int updateOracleInstaceHomeMapEntry(const std::string& inst, const std::string& oH) const;

    // Empty when absent; a lookup inserts nothing.
    std::string getDBInstanceFromCache(const std::string& db) const;
    std::string getInstanceDBFromCache(const std::string& inst) const;
    std::string getInstancePidFromCache(const std::string& inst) const;
    std::string getInstanceOraclehomeFromCache(const std::string& inst) const;

    // Removes the pair and, first, the pairs it displaced: the database's other instance
    // and the instance's other database.
    int clearCacheDetailsWithDBInstance(const std::string& db, const std::string& inst) const;

private:
    static std::map<std::string, std::string> oradbinstmap_;
    static std::map<std::string, std::string> orainstdbmap_;
    static std::map<std::string, std::string> orainstpidmap_;
    static std::map<std::string, std::string> orainsthomemap_;
    static ACE_Thread_Mutex oraDiscCacheMtx;
};
