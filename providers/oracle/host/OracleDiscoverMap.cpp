// Database name to instance, pmon process id and Oracle home, answered from the cache
// when it is still current and otherwise from what the host shows.

#include <sys/stat.h>

#include <sstream>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>

#include "framework/unix/UnixUtils.h"
#include "providers/oracle/host/OracleDiscover.h"
#include "providers/oracle/host/OracleInstanceRuns.h"
#include "providers/oracle/host/OracleMgrAccessor.h"
#include "providers/oracle/host/OracleProbeLines.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/host/ShellUtil.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

namespace {

// The instances a tagged srvctl status answer places on this host, one a line.
std::string instancesHere(const std::string& out)
{
    const std::string host = OracleUtil::localHostName();
    std::string answer;
    for (const std::string& line : oracle_probes::taggedLines(out)) {
        std::string instance;
        bool running = false;
        if (OracleUtil::instanceOnThisNode(line, host, instance, running))
            answer += (answer.empty() ? "" : "\n") + instance;
    }
    return answer;
}

bool asmLike(const std::string& dbname)
{
    return boost::algorithm::icontains(dbname, "+ASM") || boost::algorithm::icontains(dbname, "+APX");
}

// Holds the cache lock for one scope.
class CacheLock {
public:
    CacheLock() { OracleDiscover::lockDiscoveryCache(); }
    ~CacheLock() { OracleDiscover::unlockDiscoveryCache(); }
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;
};

#define MAPLOG(...) KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, __VA_ARGS__)

}  // namespace

int OracleDiscover::getDetailsFromDiscoveryCacheAndValidate(const std::string& dbname, std::string& inst,
                                                            std::string& oracleHome, std::string& pid) const
{
    const char* fn = "getDetailsFromDiscoveryCacheAndValidate";
    if (dbname.empty()) {
        MAPLOG("%s: DB name is empty\n", fn);
        return 1;
    }
    {
        CacheLock lock;
        inst = getDBInstanceFromCache(dbname);
        if (!inst.empty()) {
            oracleHome = getInstanceOraclehomeFromCache(inst);
            pid = getInstancePidFromCache(inst);
        }
    }
    if (!inst.empty()) {
        std::string runPid;
        getPidFromRunningInstace(inst, runPid);
        if (!runPid.empty() && !pid.empty() && runPid != pid) {
            MAPLOG("%s: rinning runpid %s did n't match with cache pid %s\n", fn, runPid, pid);
            return 1;
        }
    }
    if (inst.empty() || oracleHome.empty()) {
        MAPLOG("%s: not found detials from cache inst:%s, pid:%s, oracleHome:%s\n", fn, inst, pid, oracleHome);
        return 1;
    }
    return 0;
}

int OracleDiscover::getInstancesMapMatchingDBName(const std::string& dbname,
                                                  std::map<std::string, std::string>& pidInstMap) const
{
    const char* fn = "getInstancesMapMatchingDBName";
    if (!OracleUtil::isValidOracleName(dbname))
        return 0;
    std::string out;
    const int rc = listProcesses("| grep -i " + ShellUtil::quote("pmon_" + EscapeHelper::regexLiteral(dbname)) +
                                     " | grep -vw grep | sort | awk '{print $2,\",\",$NF}'|sed 's/[ ][ ]*//g'",
                                 out);
    if (rc != 0 || out.empty())
        return 0;
    std::istringstream words(out);
    for (std::string word; words >> word;) {
        const std::vector<std::string> f = fieldsOf(word, ",");
        if (f.size() != 2) {
            MAPLOG("%s: not a valid instance entry to parse %s\n", fn, word);
            continue;
        }
        const std::string pid = strings::trim_copy(f[0]), name = strings::trim_copy(f[1]);
        if (name.find("_pmon_") == std::string::npos || name.size() <= 9) {
            MAPLOG("%s: not a valid instance process %s\n", fn, name);
            continue;
        }
        pidInstMap.emplace(pid, name.substr(9));
        MAPLOG("%s found pid (%s) for database %s\n", fn, pid, dbname);
    }
    return 0;
}

std::vector<std::string> OracleDiscover::fieldsOf(const std::string& text, const char* seps)
{
    std::vector<std::string> out;
    boost::algorithm::split(out, text, boost::algorithm::is_any_of(seps));
    return out;
}

std::string OracleDiscover::osLogin(const std::string& db, const std::string& inst, const std::string& home)
{
    return "\"/ as sysdba|" + home + "|" + db + "|" + inst + "|os|\"";
}

int OracleDiscover::getDBNameFromInstance(const std::string& instnm, const std::string& oracleHm,
                                          std::string& dbname, std::string& dbuniqname) const
{
    OracleMgrAccessor accessor;
    std::string result;
    if (accessor.executeSqlQuery(osLogin("dummydbwithhome", instnm, oracleHm),
                                 "select NAME,',',DB_UNIQUE_NAME from v\\\\\\$database", result) != 0 ||
        !oracle_runs::answered("getDBNameFromInstance", 0, result))
        return 0;
    result = strings::trim_copy(result);
    if (result.empty())
        return 0;
    const std::vector<std::string> f = fieldsOf(result, ",");
    if (f.size() == 2) {
        dbname = strings::trim_copy(f[0]);
        dbuniqname = strings::trim_copy(f[1]);
    } else {
        dbname.clear();
        dbuniqname.clear();
    }
    return 0;
}

bool OracleDiscover::confirmedWith(const std::string& inst, const std::string& home, const std::string& dbname) const
{
    std::string name, unique;
    getDBNameFromInstance(inst, home, name, unique);
    return boost::algorithm::iequals(name, dbname) || boost::algorithm::iequals(unique, dbname);
}

void OracleDiscover::applyHintHome(const std::string& hintHome, std::string& home) const
{
    struct stat st;
    if (hintHome.empty() || !(home.empty() || UnixUtils::instance().statPath(hintHome, st) == 0))
        return;
    home = hintHome;
    MAPLOG("%s: using oracle home from the hint file: %s\n", "getAllMapDetailsFromDB", home);
}

void OracleDiscover::recordUnder(const std::string& name, bool unique, const std::string& inst,
                                 const std::string& pid, const std::string& home) const
{
    const char* fn = "getAllMapDetailsFromDB";
    CacheLock lock;
    if (!getDBInstanceFromCache(name).empty())
        return;
    if (unique)
        MAPLOG("%s: updating the discovery cache map for DBU:%s with inst:%s,pid:%s,oraclehome:%s\n", fn, name, inst,
               pid, home);
    else
        MAPLOG("%s: updating the discovery cache map for DB:%s with inst:%s,pid:%s,oraclehome:%s\n", fn, name, inst,
               pid, home);
    MAPLOG("%s: clearing the discovery cache for update\n", fn);
    clearCacheDetailsWithDBInstance(name, inst);
    updateOracleDiscoveryCacheMap(name, inst, pid, home);
}

int OracleDiscover::getAllMapDetailsFromDB(const std::string& dbname, std::string& instName, std::string& orclHome,
                                           std::string& instPid) const
{
    const char* fn = "getAllMapDetailsFromDB";
    instName.clear();
    orclHome.clear();
    instPid.clear();
    std::string inst, home, pid, curPid;

    // 0: the cache, when its answer is current.
    if (getDetailsFromDiscoveryCacheAndValidate(dbname, inst, home, pid) == 0) {
        instName = inst;
        orclHome = home;
        instPid = pid;
        if (!pid.empty() || asmLike(dbname))
            return 0;
    }

    // 1: the cached instance, confirmed again.
    if (!inst.empty()) {
        std::string pid2, hintHome, hintDb;
        bool ok = !home.empty() && confirmedWith(inst, home, dbname);
        if (!ok) {
            getOracleHomeFromRunningInstance(inst, home, pid2);
            ok = !home.empty() && confirmedWith(inst, home, dbname);
        }
        if (!ok && getDetailsFromOratabHintFileInstance(inst, hintHome, hintDb) == 0 && !hintHome.empty() &&
            confirmedWith(inst, hintHome, dbname)) {
            home = hintHome;
            ok = true;
        }
        if (ok) {
            if (pid2.empty())
                getPidFromRunningInstace(inst, pid2);
            MAPLOG("%s: update the discovery cachemap for DB:%s with inst:%s,pid:%s,oraclehome:%s\n", fn, dbname,
                   inst, pid2, home);
            {
                CacheLock lock;
                updateOracleDiscoveryCacheMap(dbname, inst, pid2, home);
            }
            instName = inst;
            orclHome = home;
            instPid = pid2;
            return 0;
        }
        // The cached name is kept, as the answer of last resort.
    }

    // 2: the hint entry of the database.
    std::string hintDbHome, hintInst;
    if (getDetailsFromOratabHintFileDB(dbname, hintDbHome, hintInst) == 0 && !hintInst.empty()) {
        getOracleHomeFromRunningInstance(hintInst, home, curPid);
        applyHintHome(hintDbHome, home);
        if (confirmedWith(hintInst, home, dbname)) {
            inst = hintInst;
        } else if (confirmedWith(hintInst, hintDbHome, dbname) || asmLike(dbname)) {
            inst = hintInst;
            home = hintDbHome;
        }
    }

    // 3: the pmon processes named after the database.
    if (inst.empty()) {
        curPid.clear();
        home.clear();
        std::map<std::string, std::string> pids;
        getInstancesMapMatchingDBName(dbname, pids);
        for (const auto& entry : pids) {
            const std::string& p = entry.first;
            const std::string& i = entry.second;
            curPid = p;
            home.clear();
            std::string hintHome, hintDb;
            getDetailsFromOratabHintFileInstance(i, hintHome, hintDb);
            getOracleHomeFromRunningInstancePid(p, home);
            MAPLOG("%s found ORACLE_HOME (%s) for database %s\n", fn, home, dbname);
            applyHintHome(hintHome, home);
            if (home.empty() || !OracleUtil::isFileExists(home))
                continue;
            if (asmLike(dbname)) {
                inst = i;
                break;
            }
            std::string out;
            // Only srvctl's tagged lines: the owner's login profile may print anything.
            if (executeCommand(home,
                               "srvctl status database -d " + ShellUtil::quote(dbname) + " | " +
                                   oracle_probes::kTagEveryLine,
                               out) == 0 &&
                !(out = instancesHere(out)).empty()) {
                MAPLOG("%s: Found instance %s for database %s by running srvctl successfully using oracle home %s\n",
                       fn, out, dbname, home);
                if (out == i) {
                    MAPLOG("%s: oracle home %s for database %s by matching pid %s of instance\n", fn, home, dbname, i);
                    inst = i;
                    break;
                }
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                        "%s: Failed to match pid %s and instance details for %s using %s while finding oracle home\n",
                        fn, p, dbname, home);
                continue;
            }
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "%s: Failed to run srvctl command using oracle home %s for database %s.\n", fn, home, dbname);
            if (confirmedWith(i, home, dbname)) {
                inst = i;
                MAPLOG(" %s: database %s instance %s\n", fn, dbname, inst);
                break;
            }
        }
    }

    // 4: running instances whose cached entry is current.
    std::vector<std::string> unknown;
    if (inst.empty()) {
        curPid.clear();
        home.clear();
        std::string running;
        if (getRunningInstances(running) == 0 && !running.empty()) {
            std::istringstream names(running);
            for (std::string n; names >> n;) {
                std::string cachedDb, cachedPid, runPid;
                {
                    CacheLock lock;
                    cachedDb = getInstanceDBFromCache(n);
                    cachedPid = getInstancePidFromCache(n);
                }
                home.clear();
                if (!cachedDb.empty() && !cachedPid.empty())
                    getOracleHomeFromRunningInstance(n, home, runPid);
                if (!cachedPid.empty() && cachedPid == runPid && !cachedDb.empty()) {
                    if (boost::algorithm::iequals(cachedDb, dbname)) {
                        inst = n;
                        curPid = cachedPid;
                        std::string hintHome, hintDb;
                        getDetailsFromOratabHintFileInstance(n, hintHome, hintDb);
                        applyHintHome(hintHome, home);
                        break;
                    }
                    continue;
                }
                unknown.push_back(n);
            }
        }
    }

    // 5: the instances the cache does not know, asked for their database.
    if (inst.empty()) {
        for (const std::string& n : unknown) {
            std::string p, hintHome, hintDb;
            home.clear();
            getOracleHomeFromRunningInstance(n, home, p);
            getDetailsFromOratabHintFileInstance(n, hintHome, hintDb);
            applyHintHome(hintHome, home);
            if (home.empty())
                continue;
            std::string name, unique;
            getDBNameFromInstance(n, home, name, unique);
            const bool distinctUnique = !unique.empty() && !boost::algorithm::iequals(unique, name);
            if (boost::algorithm::iequals(name, dbname)) {
                inst = n;
                curPid = p;
                MAPLOG(" %s: database %s instance %s\n", fn, dbname, inst);
                if (distinctUnique)
                    recordUnder(unique, true, n, p, home);
                break;
            }
            if (distinctUnique && boost::algorithm::iequals(unique, dbname)) {
                inst = n;
                curPid = p;
                MAPLOG(" %s: database %s instance %s\n", fn, dbname, inst);
                recordUnder(name, false, n, p, home);
                break;
            }
            if (!name.empty())
                recordUnder(name, false, n, p, home);
            if (distinctUnique)
                recordUnder(unique, true, n, p, home);
        }
    }

    // 6: the hint entry, even for an instance that does not run.
    if (inst.empty() && !hintDbHome.empty()) {
        inst = hintInst;
        home = hintDbHome;
        curPid.clear();
    }

    // 7: the answer, recorded.
    if (inst.empty()) {
        home.clear();
        curPid.clear();
    } else {
        MAPLOG("%s: update the discovery cache map for DB:%s with inst:%s,pid:%s,oraclehome:%s\n", fn, dbname, inst,
               curPid, home);
        CacheLock lock;
        MAPLOG("%s: clearing the discovery cache for update\n", fn);
        clearCacheDetailsWithDBInstance(dbname, inst);
        updateOracleDiscoveryCacheMap(dbname, inst, curPid, home);
    }
    instName = inst;
    orclHome = home;
    instPid = curPid;
    return 0;
}

int OracleDiscover::getInstanceFromDB(const std::string& dbname, std::string& instname) const
{
    std::string home, pid;
    return getAllMapDetailsFromDB(dbname, instname, home, pid);
}

int OracleDiscover::getOracleHome(const std::string& dbname, std::string& oracleHome) const
{
    std::string inst, pid;
    return getAllMapDetailsFromDB(dbname, inst, oracleHome, pid);
}
