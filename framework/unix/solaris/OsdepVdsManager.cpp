/*
 * Answers small device-manager queries mostly by handing them on: ASM questions go to the host's
 * ASM instance, start-up and disk spanning to a volume-manager provider, and mount points to a
 * walk of the mount table. The size limits are constants. None of these methods stores anything in
 * the manager.
 */
#include "framework/unix/solaris/OsdepVdsManager.h"

#include <cerrno>

#include "agentutils/ConnectorConfig.h"
#include "framework/unix/FSMntEnt.h"
#include "providers/oracle/host/ASMInstance.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"

const char* const OsdepVdsManager::MD_TAB = "/etc/lvm/md.tab";
const char* const OsdepVdsManager::KDR_LUN_PREFIX = "6D0C4E2";
const char* const OsdepVdsManager::KDR_ASM_DIR = "/dev/keldora/asm";

OsdepVdsManager& OsdepVdsManager::current() {
    // The pointer form of the cast yields null for another manager type, so control falls through
    // to the singleton, a separate object with its own listed LUN ids.
    if (auto* m = dynamic_cast<OsdepVdsManager*>(&vdsManager())) return *m;
    return KeldoraSingleton<OsdepVdsManager>::ref();
}

bool OsdepVdsManager::asmDiskgroupMounted(const std::string& diskgroup) {
    return ASMInstance::instance().isDiskgroupMounted(diskgroup, "");
}

std::string OsdepVdsManager::asmDeviceDiskgroup(const std::string& devPath) {
    return ASMInstance::instance().getDeviceDiskgroup(devPath);
}

int OsdepVdsManager::initialize() { return getVMProvider(KDR_VM_TYPE_ASM)->initialize(); }

bool OsdepVdsManager::multiDiskVolumeSupported() {
    // With the setting off, no ZFS provider is requested.
    if (!KeldoraSingleton<ConnectorConfig>::ref().isEnabled(ConnectorConfig::MULTI_STAGINGDISK)) return false;
    return getVMProvider(KDR_VM_TYPE_ZVOL)->multiDiskVolumeSupported();
}

bool OsdepVdsManager::multiDiskVolumeSupported(const FileSystemProp& /*fsprop*/) { return multiDiskVolumeSupported(); }

bool OsdepVdsManager::getMaxFSLVMCapabilities(const std::string& /*fsType*/, uint64_t& maxfssize,
                                              uint64_t& maxlvmgrainsize) {
    // The same limits for every file system type: 262144 GiB is 256 TiB, 65536 GiB is 64 TiB.
    maxfssize = MAX_FS_SIZE;
    maxlvmgrainsize = MAX_LVM_SIZE;
    return true;
}

int OsdepVdsManager::findDevMountpoint(const std::string& devPath, std::string& mountPoint) {
    std::unique_ptr<FSMntEnt> table = mountTable();
    std::string mp;
    std::string dev;
    bool network = false;
    while (table->nextMntEnt(mp, dev, network)) {
        if (mp.empty() || dev.empty()) continue;
        // Exact text comparison, so another path to the same device does not match; mountPoint
        // stays untouched unless an entry matches.
        if (dev == devPath) {
            mountPoint = mp;
            return 0;
        }
    }
    return NO_MOUNTPOINT;
}
