#include "framework/unix/solaris/OsdepVdsManager.h"

#include <cerrno>

#include "agentutils/ConnectorConfig.h"
#include "framework/unix/FSMntEnt.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"

const char* const OsdepVdsManager::MD_TAB = "/etc/lvm/md.tab";
const char* const OsdepVdsManager::KDR_LUN_PREFIX = "6D0C4E2";
const char* const OsdepVdsManager::KDR_ASM_DIR = "/dev/keldora/asm";

int OsdepVdsManager::initialize() { return getVMProvider(KDR_VM_TYPE_ASM)->initialize(); }

bool OsdepVdsManager::multiDiskVolumeSupported() {
    if (!KeldoraSingleton<ConnectorConfig>::ref().isEnabled(ConnectorConfig::MULTI_STAGINGDISK)) return false;
    return getVMProvider(KDR_VM_TYPE_ZVOL)->multiDiskVolumeSupported();
}

bool OsdepVdsManager::multiDiskVolumeSupported(const FileSystemProp& /*fsprop*/) { return multiDiskVolumeSupported(); }

bool OsdepVdsManager::getMaxFSLVMCapabilities(const std::string& /*fsType*/, uint64_t& maxfssize,
                                              uint64_t& maxlvmgrainsize) {
    maxfssize = MAX_FS_SIZE;
    maxlvmgrainsize = MAX_LVM_SIZE;
    return true;
}

int OsdepVdsManager::findDevMountpoint(const std::string& devPath, std::string& mountPoint) {
    FSMntEnt table;
    std::string mp;
    std::string dev;
    bool network = false;
    while (table.nextMntEnt(mp, dev, network)) {
        if (dev == devPath) {
            mountPoint = mp;
            return 0;
        }
    }
    return NO_MOUNTPOINT;
}

int OsdepVdsManager::getDeviceSize(const std::string& devPath, uint64_t& /*devSize*/) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "%s: no disk access for %s yet", "getDeviceSize",
            devPath.c_str());
    return ENOTSUP;
}
