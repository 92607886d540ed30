#pragma once
// The Oracle provider's preflight checks: before an application-aware mount, an ASM
// switch or an ASM rebalance, a fixed sequence of host, user, home, version, memory,
// ASM and disk-group checks, each reported as one "label,OK|Failed,text;" entry.
//
// Every check returns 0 when it passes, else an error-catalogue code with its text in
// errMsg. Prechecks run only on the service thread, one request at a time.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "framework/src/PreflightCheckService.h"

class ASMManager;

// One database an application-aware mount is to provision.
struct ProvisionEntity {
    std::string sid;
    std::string orahome;
    std::string osuser;
    std::string tnsdir;
    std::string diagdest;
    std::string totalmemory;
    std::string sgapct;
    std::string sharepoolsize;
    std::string dbcachesize;
    std::string rosdbname;  // the restorable object's name, or "globalentry"
    std::string pdbprefix;
    std::string rachostnames;
    uint64_t sourceVersion = 0;
    bool isstandalone = false;
    bool israc = false;
    bool isasm = false;
};

// What an application-aware mount request says, read before any check runs.
struct AppawareRequest {
    std::string type;
    int64_t nodenum = 0;
    std::string olddatabasesid;
    bool isasm = false;
    std::string sVersion;
    bool isdbnkcacheset = false;
    std::string diskgroup;
    std::string asmracnodelist;
    bool isstandalone = false;
    bool israc = true;
    bool isCG = false;
    uint64_t oracleMajorVersion = 0;
    std::string srcOraVersion;  // the last four-part version found in sVersion
    std::map<std::string, ProvisionEntity> provisionEntitiesMap;  // by rosdbname
    std::map<std::string, uint64_t> peVersionMap;                 // rosdbname -> major version
    std::map<std::string, std::string> peSourceVersionMap;        // rosdbname -> its first version found
};

class OraclePreflightCheckService : public PreflightCheckService {
public:
    OraclePreflightCheckService(ServiceProvider* provider, JobSession* session);
    ~OraclePreflightCheckService() override = default;

    int preCheck_Impl(std::shared_ptr<ExecutionResult> result, OPERATION_TYPE type, const char* options) override;

    virtual int isDiskgroupInUse(const std::string& dgname, std::string& errMsg);
    virtual int isDiskgroupAvailable(const std::string& dgname, std::string& errMsg);
    virtual int isDatabaseRunning(const std::string& sid, const std::string& oracleuser, const std::string& orahome,
                                  bool israc, std::string& errMsg);
    virtual int hasDatabaseDropped(const std::string& sid, const std::string& oracleuser, std::string& errMsg);
    virtual int switchPrecheck(std::shared_ptr<ExecutionResult> result, const char* options);
    virtual int rebalancePrecheck(std::shared_ptr<ExecutionResult> result, const char* options);
    virtual int appawarePrecheck(std::shared_ptr<ExecutionResult> result, const char* options);
    virtual int verifyUser(const std::string& ouser, std::string& errMsg);
    virtual int suOk(const std::string& ouser, std::string& errMsg);
    virtual int ownOracleHome(const std::string& ouser, const std::string& sid, const std::string& orahome,
                              std::string& errMsg);
    virtual int checkVersionCompatibility(const std::string& sVersion, const std::string& tarVersion,
                                          std::string& errMsg);
    virtual int isExistsTNSNamesOra(const std::string& ouser, const std::string& tnsdir, const std::string& orahome,
                                    std::string& errMsg);
    virtual int ownDiagDestDir(const std::string& ouser, const std::string& diagdest, std::string& errMsg);
    virtual int checkOracleMemory(const std::string& sgapct, const std::string& totaldbmemory,
                                  const std::string& dbcachesz, const std::string& sharedpoolsz, bool isdbnkcacheset,
                                  std::string& errMsg);
    virtual int checkSystemMemory(uint64_t totaldbmemory, std::string& errMsg);
    virtual int checkASMRacNode(std::string& errMsg);
    virtual int isASMRunning(std::string& errMsg);
    virtual int isCRSRunning(std::string& errMsg);
    virtual int queryASMDisks();
    virtual int validateDevices(const std::string& configfilePath, std::string& errMsg);
    virtual int validateDevices(const std::list<std::string>& devices, std::string& errMsg);
    // Appends msg and ";": the one way an entry is closed.
    virtual void appendMessage(const std::string& msg, std::string& msgbus);
    virtual uint64_t getDeviceSize(const std::string& path);
    virtual int migrationChecks(const std::string& dgname, const std::string& localtarget, std::string& errMsg);

    // The first phase of the application-aware precheck; false (nothing to check) when
    // the text does not parse or is not a "preflight" request.
    static bool readAppawareRequest(const char* options, AppawareRequest& request);

protected:
    // The ASM manager the checks ask; tests put their own in its place.
    virtual ASMManager& asmManager();
    // The release of the SQL*Plus the record's home holds ("" when unknown).
    virtual std::string targetVersion(const ProvisionEntity& record);
};
