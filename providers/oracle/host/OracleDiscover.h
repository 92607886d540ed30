#pragma once
// What the agent has learnt of the host's Oracle databases: the process-wide discovery
// cache of database, instance, pmon process id and Oracle home. Empty at every start,
// never written to disk.
//
// Database names are keys in lower case; instance names are kept as written. The
// primitives below never lock: callers hold the cache lock around them.

#include <ace/Thread_Mutex.h>
#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

class OracleDiscover {
public:
    // Host facts: oratab, hint file, pmon processes, homes, clusterware. Every command
    // runs without a time limit; names and paths go in as quoted words, and a name that
    // is not a plain Oracle name runs nothing (status -1).

    // cmds with the environment of home, run as the home's owner; 1 for an empty home,
    // -1 for a home that fails isTrustedHome.
    int executeCommand(const std::string& crshome, const std::string& cmds, std::string& result) const;
    bool isFileExists(const std::string& name) const;
    int getOratab(std::string& oratab) const;
    int getOratabHintFile(std::string& oratabHint) const;
    int getRunningInstances(std::string& instances) const;
    int getPidFromRunningInstace(const std::string& instance, std::string& pid) const;
    // 0 only for a home that exists and is trusted for the process; otherwise 1 and an
    // empty home.
    int getOracleHomeFromRunningInstancePid(const std::string& pid, std::string& oracleHm) const;
    int getOracleHomeFromRunningInstance(const std::string& instance, std::string& oracleHm, std::string& pid) const;
    int getDetailsFromOratabHintFileInstance(const std::string& instname, std::string& oraHome,
                                             std::string& dbname) const;
    int getDetailsFromOratabHintFileDB(const std::string& dbname, std::string& oraHome, std::string& instname) const;
    int getListenerOracleHomes(std::set<std::string>& listenerHomes) const;
    int getCRSHome(std::string& crshome) const;
    bool isCRSExists(const std::string& crshome) const;
    int getASMOracleHome(std::string& asmHome) const;
    std::string getOracleUser(const std::string& dbname) const;
    int getSqlplusVersion(const std::string& sid, const std::string& oraHome, std::string& version) const;
    int getInstanceName(const std::string& crshome, const std::string& dbname, std::string& instname) const;
    int getDBUniqueName(const std::string& crshome, const std::string& dbname, std::string& dbuniqname) const;
    int getSpfilePath(const std::string& crshome, const std::string& dbname, std::string& spfilepath) const;
    int getDBType(const std::string& crshome, const std::string& dbname, std::string& dbtype) const;
    int getInstances(const std::string& crshome, const std::string& dbname, std::vector<std::string>& instances) const;
    int getDiskgroups(const std::string& crshome, const std::string& dbname, std::vector<std::string>& dgs) const;
    int discover(std::string& result) const;
    int discover(std::vector<std::string>& databases) const;
    int discoverAllOracleHomes(std::vector<std::string>& oraHomesList) const;
    int updateKdrOratab(const std::string& dbname, const std::string& orahome) const;
    // The home of a database whose instance need not run: the oratab entry of instname
    // (or of dbname when instname is empty or has none), else recorded, the home the
    // backup recorded. Only a trusted home counts; empty when none does.
    std::string getHomeOfStoppedDatabase(const std::string& dbname, const std::string& instname,
                                         const std::string& recorded) const;

    // A home the agent may run tools from: absolute and canonical, neither it nor bin/
    // writable by group or others, and either owned by an account other than root that
    // also owns bin/ and bin/oracle, or (a Grid home) root's like every folder above it,
    // with bin/oracle another account's; with pid, that process belongs to the account
    // owning bin/oracle.
    static bool isTrustedHome(const std::string& home, const std::string& pid = std::string());
    // As isTrustedHome; owner is the account its tools run as (bin/oracle's).
    static bool trustedHomeOwner(const std::string& home, uid_t& owner);
    // Where the host's oratab is looked for, in order (tests point it elsewhere).
    static void setOratabCandidates(const std::vector<std::string>& paths);

    // Database to instance, pmon process id and home, through the cache, the hint file,
    // the pmon processes, the clusterware and the databases themselves. Always 0; empty
    // outputs when nothing was found.
    int getAllMapDetailsFromDB(const std::string& dbname, std::string& instName, std::string& orclHome,
                               std::string& instPid) const;
    int getInstanceFromDB(const std::string& dbname, std::string& instname) const;
    int getOracleHome(const std::string& dbname, std::string& oracleHome) const;
    // pmon process id to instance for every process whose name holds pmon_<dbname>.
    int getInstancesMapMatchingDBName(const std::string& dbname, std::map<std::string, std::string>& pidInstMap) const;
    // NAME and DB_UNIQUE_NAME as the instance answers them; unchanged when it does not.
    int getDBNameFromInstance(const std::string& instnm, const std::string& oracleHm, std::string& dbname,
                              std::string& dbuniqname) const;
    // 0 when the cache holds instance and home of dbname and the instance, if it runs,
    // runs under the cached pid; else 1.
    int getDetailsFromDiscoveryCacheAndValidate(const std::string& dbname, std::string& inst,
                                                std::string& oracleHome, std::string& pid) const;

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
    // The process listing: "ps -f", the zone option, then filter.
    int listProcesses(const std::string& filter, std::string& result) const;
    int hintEntry(const std::string& grep, int wanted, std::string& oraHome, std::string& other) const;
    int srvctlValue(const std::string& crshome, const std::string& dbname, const std::string& cmd,
                    std::string& value) const;
    // The comma-separated names of one configuration field, appended.
    int srvctlList(const std::string& crshome, const std::string& dbname, const char* field, bool instances,
                   std::vector<std::string>& names) const;
    bool confirmedWith(const std::string& inst, const std::string& home, const std::string& dbname) const;
    void applyHintHome(const std::string& hintHome, std::string& home) const;
    // Fields at any of seps, empty ones kept.
    static std::vector<std::string> fieldsOf(const std::string& text, const char* seps);
    // The login record of operating-system authentication as sysdba.
    static std::string osLogin(const std::string& db, const std::string& inst, const std::string& home);
    void recordUnder(const std::string& name, bool unique, const std::string& inst, const std::string& pid,
                     const std::string& home) const;

    static std::map<std::string, std::string> oradbinstmap_;
    static std::map<std::string, std::string> orainstdbmap_;
    static std::map<std::string, std::string> orainstpidmap_;
    static std::map<std::string, std::string> orainsthomemap_;
    static ACE_Thread_Mutex oraDiscCacheMtx;
};
