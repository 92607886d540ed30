// ASM rebalance off the staging disks and the online datafile move.

#include "providers/oracle/asm/OracleASMRebalanceService.h"

#include <list>

#include "providers/oracle/asm/ASMManager.h"
#include "providers/oracle/asm/OracleASMSwitchService.h"
#include "providers/oracle/host/ShellUtil.h"
#include "qrn/common/utils/KeldoraLogger.h"

// Swaps old devices of a disk group for new ones by an ASM rebalance, and separately runs the
// script that moves datafiles online. The rebalance half passes its stored disk group, power and
// device lists to the shared ASMManager, and a later status query goes by the disk group name
// alone. The move half turns its stored values into one quoted command line and runs it through
// the shell. Both halves report by return code and keep no progress between calls.
int OracleASMRebalanceService::startASMRebalance(std::string& /*result*/)
{
    ASMManager& asmi = ASMManager::instance();
    if (!asmi.isDiskgroupMounted(diskgroupname_, ""))
        return NOT_MOUNTED;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleASMRebalanceService.startASMRebalance: olddevices.size=%d",
            static_cast<int>(olddevices_.size()));
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleASMRebalanceService.startASMRebalance: newdevices.size=%d",
            static_cast<int>(devices_.size()));
    // Both lists have to hold something: two new devices with no old one start nothing and give
    // MISSING_DEVICES. The lists handed over are copies, so the members keep their contents.
    if (!devices_.empty() && !olddevices_.empty())
        return asmi.rebalanceDiskgroup(diskgroupname_, power_, std::list<std::string>(devices_.begin(), devices_.end()),
                                       std::list<std::string>(olddevices_.begin(), olddevices_.end()));
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleASMRebalanceService.startASMRebalance: missing rebalance devices");
    return MISSING_DEVICES;
}

int OracleASMRebalanceService::getRebalanceStatus(const boost::shared_ptr<ASMRebalanceStatus>& rebalstatus)
{
    return ASMManager::instance().checkRebalanceStatus(rebalstatus, diskgroupname_);
}

std::string OracleMigrateService::migrateCommand() const
{
    std::string command = std::string(OracleASMSwitchService::kScriptDir) + "OnlineDatafileMove.sh";
    for (const std::string* value :
         {&oraclehome_, &sid_, &instancename_, &mounttarget_, &localtarget_, &localtarget_, &threadcount_}) {
        // An empty value adds no word at all, not even an empty pair of quotes.
        if (!value->empty())
            command += " " + ShellUtil::quote(*value);
    }
    return command;
}

int OracleMigrateService::startMigrate(std::string& result)
{
    static const char* const fn = "startMigrate";
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "%s: Starting migrate with dbsid %s, instance %s, oracle home %s, mount target %s, local target %s and "
            "thread count %s",
            fn, sid_, instancename_, oraclehome_, mounttarget_, localtarget_, threadcount_);
    // Cleared before the run so that no text of the caller's can pass for output of the script.
    result.clear();
    const int rc = ShellUtil::executeShell(migrateCommand(), result, 0, true);
    if (rc != 0)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s: Failed to perform online migration with error %d, result %s", fn, rc, result);
    return rc;
}
