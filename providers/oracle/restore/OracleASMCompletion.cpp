#include "providers/oracle/restore/OracleASMCompletion.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <sstream>

#include "framework/src/JobSession.h"
#include "framework/unix/UnixUtils.h"
#include "providers/oracle/asm/ASMManager.h"
#include "providers/oracle/asm/OracleASMRebalanceService.h"
#include "providers/oracle/rman/OracleBackupPiece.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/restore/OracleRestoreService.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace oracle_asm_completion {

namespace {

const char* const kOp = "unmountMappedApplications_Impl";

}  // namespace

bool pause(Host& host, unsigned seconds)
{
    for (unsigned i = 0; i < seconds; ++i) {
        if (host.cancelled())
            return false;
        Clock::sleepSeconds(1);
    }
    return !host.cancelled();
}

std::string diskString(const std::list<std::string>& paths)
{
    std::string text;
    for (const std::string& p : paths)
        text += (text.empty() ? "'" : ",'") + p + "'";
    return text;
}

std::list<std::string> holdingPids(const std::string& fuserOutput)
{
    std::list<std::string> pids;
    std::istringstream in(fuserOutput);
    std::string word;
    // The runner's output holds fuser's standard error too: the label, kernel consumers
    // and the letters after each id ("1234o"). An id is the digits a word starts with.
    while (in >> word) {
        const size_t digits = word.find_first_not_of("0123456789");
        if (word.find("keldora") == std::string::npos && digits != 0)
            pids.push_back(word.substr(0, digits));
    }
    return pids;
}

int completeMigrate(Host& host)
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s Online Migrate Operation ....", kOp);
    if (host.initializeASMService("migrate") != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "OracleRestoreService.Migrate failed");
        return kMigrateFailed;
    }
    const int rc = host.startMigrate();
    // After a failed move the database may still run on datafiles of the appliance's group:
    // the lock keeps an unmount or clean-up from dismounting or dropping it under it.
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "OracleRestoreService.Migrate failed; the switch lock of %s stays", host.migrateMountTarget());
        return kMigrateFailed;
    }
    const std::string target = host.migrateMountTarget();
    if (ASMManager::validDiskgroupName(target))
        host.deleteSwitchLock(target);
    host.setCompleted();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleRestoreService.Migrate completed");
    return 0;
}

int completeRebalance(Host& host)
{
    host.initializeASMService("rebalance");
    const std::string dg = host.rebalanceDiskgroup();
    if (!ASMManager::validDiskgroupName(dg)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "OracleRestoreService.ASM.Rebalance failed: no disk group %s",
                dg);
        return kNotMounted;
    }
    // Without the old disks nothing could tell when they have left the disk group.
    std::list<std::string> paths;
    const int disks = host.getASMDisks(dg, paths);
    if (disks != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "OracleRestoreService.ASM.Rebalance failed: disks of %s not found (%d)", dg, disks);
        return disks;
    }
    // Every new device a member already: an earlier unmount (cancelled, or cut short)
    // started this rebalance. Starting it again would add them twice and fail for good;
    // it is waited for, and the old disks are the others.
    const std::list<std::string> fresh = host.newDevices();
    bool resumed = !fresh.empty();
    for (const std::string& device : fresh)
        resumed = resumed && std::find(paths.begin(), paths.end(), device) != paths.end();
    if (resumed) {
        for (const std::string& device : fresh)
            paths.remove(device);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "OracleRestoreService.ASM.Rebalance: %s holds the new devices already, the rebalance under way is "
                "waited for",
                dg);
    }
    // Power 0 halts a rebalance: the new disks would go in and the old ones never leave.
    const std::string power = host.rebalancePower();
    if (!resumed && !power.empty() && power.find_first_not_of('0') == std::string::npos) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "OracleRestoreService.ASM.Rebalance failed: power %s would halt the rebalance of %s", power, dg);
        return kStartFailed;
    }
    const std::string diskstring = diskString(paths);
    const int started = resumed ? 0 : host.startRebalance();
    if (started != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "OracleRestoreService.ASM.Rebalance failed");
        return started;
    }

    int estimate = 0;
    host.refreshEstimate(estimate);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "OracleRestoreService.ASM.Rebalance: initial run of check rebalance, operation on going=%d", estimate);
    if (!pause(host, kFirstPause))
        return kCanceled;
    while (estimate != 0) {
        host.refreshEstimate(estimate);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "OracleRestoreService.ASM.Rebalance: checking rebalance status, %d operation on going", estimate);
        if (estimate != 0 && !pause(host, kCheckInterval))
            return kCanceled;
    }

    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "OracleRestoreService.ASM.Rebalance: checking rebalance status with the following disks, %s", diskstring);
    int status = host.diskStatus(dg, diskstring, true);
    if (status == kDropError || status == kGuardedSuccess) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleRestoreService.ASM.Rebalance: rebalance has NOT completed.");
        for (unsigned waited = 0; waited < kDropWaitLimit;) {
            if (!pause(host, kCheckInterval))
                return kCanceled;
            waited += kCheckInterval;
            status = host.diskStatus(dg, diskstring, false);
            if (status == 0)
                break;
            if (status == kDropError) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                        "OracleRestoreService.ASM.Rebalance: rebalance has disk in DROPPING state, while its "
                        "header_status is not FORMER");
                host.undrop(dg, host.rebalancePower());
            } else if (status == kGuardedSuccess) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                        "OracleRestoreService.ASM.Rebalance: rebalance has NOT completed, running check in %d", waited);
            }
        }
    }

    int rc = 0;
    if (status == 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "OracleRestoreService.ASM.Rebalance: update switch lock file to allow device removal");
        // Not completed while the lock still reads as before the rebalance.
        if (host.unsetUnmapFlag(dg) != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "OracleRestoreService.ASM.Rebalance: the switch lock of %s could not be updated", dg);
            rc = kLockNotUpdated;
        } else {
            host.setCompleted();
        }
    } else if (status == kDropError) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "OracleRestoreService.ASM.Rebalance: rebalance has disk in DROPPING state, while its header_status is "
                "not FORMER");
    } else if (status == kGuardedSuccess) {
        // Disks still in the group after a day: the devices must stay, and the appliance is told.
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "OracleRestoreService.ASM.Rebalance: rebalance has disk not in DROPPED state, while its header_status "
                "is not FORMER");
        rc = kGuardedSuccess;
    } else {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleRestoreService.ASM.Rebalance: unknown state");
        rc = status;
    }
    host.stopHoldingSessions(paths);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleRestoreService.ASM.Rebalance completed");
    return rc;
}

int ServiceHost::initializeASMService(const std::string& type) { return service_.initializeASMService(type); }

int ServiceHost::startMigrate()
{
    std::string output;
    return service_.migrateHelper() ? service_.migrateHelper()->startMigrate(output) : -1;
}

std::string ServiceHost::migrateMountTarget()
{
    return service_.migrateHelper() ? service_.migrateHelper()->getMountTarget() : std::string();
}

std::string ServiceHost::rebalanceDiskgroup()
{
    return service_.rebalanceHelper() ? service_.rebalanceHelper()->getDiskgroupName() : std::string();
}

std::list<std::string> ServiceHost::newDevices()
{
    if (!service_.rebalanceHelper())
        return {};
    const std::vector<std::string>& devices = service_.rebalanceHelper()->getDevices();
    return std::list<std::string>(devices.begin(), devices.end());
}

std::string ServiceHost::rebalancePower()
{
    return service_.rebalanceHelper() ? service_.rebalanceHelper()->getPower() : std::string();
}

int ServiceHost::startRebalance()
{
    std::string output;
    return service_.rebalanceHelper() ? service_.rebalanceHelper()->startASMRebalance(output) : kNotMounted;
}

void ServiceHost::refreshEstimate(int& minutes)
{
    if (!service_.rebalanceHelper())
        return;
    auto status = boost::make_shared<ASMRebalanceStatus>();
    status->setEstminutes(minutes);
    const int rc = service_.rebalanceHelper()->getRebalanceStatus(status);
    minutes = status->getEstminutes();
    if (rc == 0) {
        unreadSeconds_ = 0;
        return;
    }
    // A failed read keeps the last estimate, but not for good: while ASM cannot be asked the
    // wait would never end. After as long as the dropped disks are waited for, the disk
    // checks decide (and fail while ASM still cannot be asked).
    unreadSeconds_ += kCheckInterval;
    if (unreadSeconds_ >= kDropWaitLimit && minutes != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "OracleRestoreService.ASM.Rebalance: the progress of the rebalance could not be read for %u seconds "
                "(%d), no longer waiting for it",
                unreadSeconds_, rc);
        minutes = 0;
    }
}

int ServiceHost::getASMDisks(const std::string& diskgroup, std::list<std::string>& paths)
{
    return ASMManager::instance().getASMDisks(diskgroup, paths, "");
}

int ServiceHost::diskStatus(const std::string& diskgroup, const std::string& disks, bool regenerate)
{
    return ASMManager::instance().checkStatusOfASMDisks(diskgroup, disks, regenerate);
}

void ServiceHost::undrop(const std::string& diskgroup, const std::string& power)
{
    ASMManager::instance().undropWithRebalanceDiskgroup(diskgroup, power);
}

int ServiceHost::unsetUnmapFlag(const std::string& diskgroup) { return ASMManager::instance().unsetUnmapFlag(diskgroup); }

void ServiceHost::deleteSwitchLock(const std::string& name) { ASMManager::instance().deleteSwitchLock(name); }

void ServiceHost::stopHoldingSessions(const std::list<std::string>& paths)
{
    for (const RestoreEntity& entity : service_.getRestoreEntities()) {
        if (!entity.backupPiece)
            continue;
        OracleInstance db(entity.backupPiece->getSid());
        db.setOSAuth(true);
        db.processInstanceName(false);
        for (const std::string& path : paths) {
            const std::string command = "fuser " + EscapeHelper::shellQuote(path);
            int exitcode = 0;
            std::string output;
            const int rc = UnixUtils::instance().runLongRunningCommand(command, exitcode, output);
            if (rc != 0 || exitcode != 0)
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: %s command failed with exitcode: %d and err: %d",
                        kOp, command, exitcode, rc);
            if (rc != 0)
                continue;
            for (const std::string& pid : holdingPids(output)) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: check holding process pid=%s",
                        pid);
                const std::string session = db.getOracleRunningSession(pid);
                if (session.empty())
                    continue;
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: terminate session (%s)",
                        session);
                db.terminateOracleSession(session);
            }
        }
    }
}

bool ServiceHost::cancelled()
{
    JobSession* session = service_.getSessionContext();
    return session && session->isCancelRequested();
}

void ServiceHost::setCompleted() { service_.setRebalanceCompleted(true); }

}  // namespace oracle_asm_completion
