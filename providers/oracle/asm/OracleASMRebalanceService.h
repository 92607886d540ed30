#pragma once
// Moving a switched database off its staging disk group: an ASM rebalance onto new
// devices, or the online datafile move script.

#include <boost/shared_ptr.hpp>

#include <string>
#include <vector>

#include "providers/oracle/asm/ASMRebalanceStatus.h"

class OracleASMRebalanceService {
public:
    enum { NOT_MOUNTED = 5716, MISSING_DEVICES = 5715 };

    OracleASMRebalanceService() = default;
    OracleASMRebalanceService(const std::string& diskgroupname, const std::string& ouser, const std::string& guser,
                              const std::vector<std::string>& devices, const std::vector<std::string>& olddevices,
                              const std::string& power)
        : diskgroupname_(diskgroupname),
          oracleuser_(ouser),
          griduser_(guser),
          devices_(devices),
          olddevices_(olddevices),
          power_(power)
    {
    }
    virtual ~OracleASMRebalanceService() = default;

    std::string getDiskgroupName() const { return diskgroupname_; }
    std::string getPower() const { return power_; }
    std::vector<std::string>& getDevices() { return devices_; }
    std::vector<std::string>& getOldDevices() { return olddevices_; }

    // Adds the new devices, drops the old ones and rebalances without waiting; 5716 for a
    // disk group that is not mounted, 5715 when either list is empty.
    int startASMRebalance(std::string& result);
    int getRebalanceStatus(const boost::shared_ptr<ASMRebalanceStatus>& rebalstatus);

private:
    std::string diskgroupname_;
    std::string oracleuser_;
    std::string griduser_;
    std::vector<std::string> devices_;
    std::vector<std::string> olddevices_;
    std::string power_;
};

class OracleMigrateService {
public:
    OracleMigrateService() = default;
    OracleMigrateService(const std::string& sid, const std::string& inst, const std::string& orahome,
                         const std::string& mtarget, const std::string& ltarget, const std::string& tcount)
        : sid_(sid), instancename_(inst), oraclehome_(orahome), mounttarget_(mtarget), localtarget_(ltarget),
          threadcount_(tcount)
    {
    }
    virtual ~OracleMigrateService() = default;

    std::string getSid() const { return sid_; }
    std::string getInstanceName() const { return instancename_; }
    std::string getOracleHome() const { return oraclehome_; }
    std::string getMountTarget() const { return mounttarget_; }
    std::string getLocalTarget() const { return localtarget_; }
    std::string getThreadCount() const { return threadcount_; }

    // The command line of the move script, every value one quoted word.
    std::string migrateCommand() const;
    // Runs the move script; 0, or -1 with its output in result.
    int startMigrate(std::string& result);

private:
    std::string sid_;
    std::string instancename_;
    std::string oraclehome_;
    std::string oracleuser_;
    std::string griduser_;
    std::string mounttarget_;
    std::string localtarget_;
    std::string threadcount_;
};
