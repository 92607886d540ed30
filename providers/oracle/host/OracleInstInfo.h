/*
 * Carries the facts about one instance as plain values, filled in by the code that gathers them
 * and read by the code that applies them to an OracleInstance. Setters take their string by value
 * and move it in, getters hand out copies, and nothing is checked or converted on the way. A field
 * that was never set reads as an empty string, or as false for the cluster flag.
 */
#pragma once
// What discovery learns of one Oracle instance running on this host.

#include <string>

class OracleInstInfo {
public:
    OracleInstInfo() = default;
    // Declaring the copy operations and the destructor leaves the class without implicit moves, so
    // moving a record, as when a vector grows, copies its strings.
    OracleInstInfo(const OracleInstInfo&) = default;
    OracleInstInfo& operator=(const OracleInstInfo&) = default;
    virtual ~OracleInstInfo() = default;

    void setOracleHome(std::string v) { oraHome = std::move(v); }
    std::string getOracleHome() const { return oraHome; }
    void setInstanceDBName(std::string v) { instDbName = std::move(v); }
    std::string getInstanceDBName() const { return instDbName; }
    void setInstanceName(std::string v) { instName = std::move(v); }
    std::string getInstanceName() const { return instName; }
    void setDBUniqueName(std::string v) { dbUniqName = std::move(v); }
    std::string getDBUniqueName() const { return dbUniqName; }
    void setLogMode(std::string v) { logMode = std::move(v); }
    std::string getLogMode() const { return logMode; }
    void setDBId(std::string v) { dbId = std::move(v); }
    std::string getDBId() const { return dbId; }
    void setDBRole(std::string v) { dbRole = std::move(v); }
    std::string getDBRole() const { return dbRole; }
    void setOpenMode(std::string v) { openMode = std::move(v); }
    std::string getOpenMode() const { return openMode; }
    void setPid(std::string v) { instPid = std::move(v); }
    std::string getPid() const { return instPid; }
    void setClusteredState(bool v) { isClustered = v; }
    bool getClusteredState() const { return isClustered; }

private:
    std::string oraHome;
    std::string instDbName;
    std::string instName;
    std::string dbUniqName;
    std::string logMode;
    std::string dbId;
    std::string dbRole;
    std::string openMode;
    std::string instPid;
    bool isClustered = false;
};
