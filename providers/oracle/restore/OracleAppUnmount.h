#pragma once
// The application-aware unmount: a cloned database torn down with the rewind and oratab
// scripts, an ASM switch undone, or a restore's ASM rebalance or migration completed.

#include <mutex>
#include <string>

class NameValueCollection;
class OracleRestoreService;

namespace oracle_unmount {

// The process-wide lock around one database's clone or teardown, across all jobs.
std::mutex& mountLock();

// What the unmount does to the host; tests replace it.
class Actions {
public:
    virtual ~Actions() = default;
    // A root-run line through /bin/sh; 0 or -1.
    virtual int runAsRoot(const std::string& line);
    virtual bool isundoSwitch(const std::string& diskgroup);
    virtual void deleteSwitchLock(const std::string& diskgroup);
    virtual void stopDatabase(const std::string& dbname);
    virtual int completeMigrate(OracleRestoreService& service);
    virtual int completeRebalance(OracleRestoreService& service);
};

// One database's teardown settings, read from its option set and the job's.
struct Teardown {
    std::string sid, user, home, tnsdir, standalone, opname;
    bool notnsupdate = false, addlistenerentry = false, useexistingorapw = false, nooratabupdate = false;
    bool isrestore = false;
};

// The rewind line and the oratab line, Bourne form, every value one quoted word.
std::string rewindLine(const Teardown& t);
std::string oratabLine(const Teardown& t);

// Reads and checks one database's settings: 0, or 5309, 5307, 5310, 5311; a missing TNS
// folder (5538) or tnsnames.ora (5539) is given in tnsError and does not stop it.
int readTeardown(const NameValueCollection& dbOptions, const NameValueCollection& jobOptions,
                 const std::string& sid, Teardown& t, int& tnsError);

// Deletes the keeper files of a cloned database in touchDir and runs the scripts; the
// caller holds mountLock.
void tearDown(const Teardown& t, bool switchOrRebalance, const std::string& touchDir, Actions& actions);

}  // namespace oracle_unmount
