// Checks of ASM and the cluster stack: a clustered ASM instance, ASM and CRS up, a free
// or an existing disk group, room for an online migration, and the candidate disks of a
// rebalance. The ASM manager does the asking; these decide and word the outcome.

#include "framework/src/entity/Component.h"
#include "providers/oracle/host/ASMHelper.h"
#include "providers/oracle/asm/ASMManager.h"
#include "providers/oracle/restore/OracleASMHandoff.h"
#include "providers/oracle/restore/OraclePreflightCheckService.h"
#include "providers/oracle/restore/OraclePreflightReport.h"
#include "providers/oracle/host/OracleUtil.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

using namespace preflight;

int OraclePreflightCheckService::isDiskgroupInUse(const std::string& dgname, std::string& errMsg)
{
    int rc = 0;
    if (!ASMManager::validDiskgroupName(dgname)) {
        errMsg = "Diskgroup name " + dgname + " is invalid";
        rc = BAD_DISKGROUP_NAME;
    }
    const int exists = asmManager().diskgroupExists(dgname);
    if (exists == 1) {
        errMsg = "Diskgroup " + dgname + " already exists";
        rc = DISKGROUP_EXISTS;
    } else if (exists < 0) {
        // Unasked is not free: the name may well be taken.
        errMsg = "Failed to verify whether diskgroup " + dgname + " exists";
        rc = ASM_NOT_RUNNING;
    }
    return resultLine("isDiskgroupInUse", rc, errMsg);
}

int OraclePreflightCheckService::isDiskgroupAvailable(const std::string& dgname, std::string& errMsg)
{
    int rc = 0;
    const int exists = asmManager().diskgroupExists(dgname);
    if (exists == 0) {
        errMsg = "Diskgroup " + dgname + " does not exist";
        rc = TARGET_MISSING;
    } else if (exists < 0) {
        errMsg = "Failed to verify whether diskgroup " + dgname + " exists";
        rc = ASM_NOT_RUNNING;
    }
    return resultLine("isDiskgroupAvailable", rc, errMsg);
}

int OraclePreflightCheckService::checkASMRacNode(std::string& errMsg)
{
    // Only a monitor of the grid home's owner tells how ASM runs here: a process any local
    // user names like one neither fails the check nor passes a stand-alone host.
    std::string sid;
    if (ASMHelper::getASMSid(sid)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "ASM service=asm_pmon_%s", sid);
        // A stand-alone ASM has no node number after its name.
        if (sid == "+ASM") {
            errMsg = "Selected target host is not ASM RAC enabled";
            return RAC_CONFLICT;
        }
    }
    return resultLine("checkASMRacNode", 0, errMsg);
}

int OraclePreflightCheckService::isASMRunning(std::string& errMsg)
{
    int rc = 0;
    // On a Flex ASM node the cluster's ASM runs elsewhere: that counts as running.
    if (asmManager().asmReach() == ASMManager::Reach::None) {
        errMsg = "ASM instance is not running";
        rc = ASM_NOT_RUNNING;
    }
    return resultLine("isASMRunning", rc, errMsg);
}

int OraclePreflightCheckService::isCRSRunning(std::string& errMsg)
{
    return resultLine("isCRSRunning", asmManager().checkCRSStatus(errMsg), errMsg);
}

int OraclePreflightCheckService::migrationChecks(const std::string& dgname, const std::string& localtarget,
                                                 std::string& errMsg)
{
    oracle_asm_handoff::ManagerSpace space(asmManager());
    const int rc = oracle_asm_handoff::migrationChecks(space, dgname, localtarget, errMsg);
    return rc != 0 ? rc : resultLine("migrationChecks", 0, errMsg);
}

int OraclePreflightCheckService::queryASMDisks()
{
    std::list<std::string> paths;
    const int rc = asmManager().getCandidateDisks(paths);
    for (const std::string& path : paths) {
        if (path.empty())
            continue;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s, dpath=%s", "queryASMDisks", path);
        auto disk = std::make_shared<PhysicalComponent>();
        disk->setName(path);
        disk->setTotalSize(getDeviceSize(path));
        disk->setFreeSpace(disk->getTotalSize());
        addDisk(disk);
    }
    return rc;
}

uint64_t OraclePreflightCheckService::getDeviceSize(const std::string& path)
{
    return asmManager().getDeviceOSSizeMB(path) << 20;
}

int OraclePreflightCheckService::validateDevices(const std::string& configfilePath, std::string& errMsg)
{
    if (!OracleUtil::isFileExists(configfilePath)) {
        errMsg = "ASM Device configuration file " + configfilePath + " does not exist";
        return NO_DEVICE_CONFIG;
    }
    std::string text;
    OracleUtil::getConfigFileContent(configfilePath, text);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "OraclePreflightCheckService:validateDevices: config.device.list %s", text);
    std::list<std::string> devices;
    for (const std::string& piece : StringUtils::split(text, ',', 0))
        if (!piece.empty())
            devices.push_back(piece);
    return validateDevices(devices, errMsg);
}

int OraclePreflightCheckService::validateDevices(const std::list<std::string>&, std::string&) { return -1; }
