/*
 * Holds the interface's shared method bodies and the pointer behind vdsManager(). The pointer
 * starts null, which selects the built-in manager; setVdsManager() swaps it, and each later lookup
 * reads it afresh.
 */
#include "framework/src/vdsmanager/VdsManager.h"

#include <atomic>

#include "framework/src/vdsmanager/DefaultVdsManager.h"
#include "qrn/common/utils/KeldoraSingleton.h"

int VdsManager::scanLuns(std::vector<ScanMap>& scanMap, bool& avoidRescan,
                         const std::vector<SanPortDetails>& zjmSanPorts,
                         const std::vector<SanPortDetails>& hostSanPorts, bool bOnline, bool bEnumDiskVolume,
                         int iRescanRetries)
{
    for (ScanMap& entry : scanMap) {
        // avoidRescan is one flag for the whole list, so a change made by one scan reaches the
        // next. Entries already scanned are not undone when a later one fails.
        int rc = scanLun(entry.lunDesc_, entry.device_, avoidRescan, zjmSanPorts, hostSanPorts, entry.partProp_,
                         bOnline, bEnumDiskVolume, iRescanRetries);
        if (rc != 0)
            return rc;
    }
    return 0;
}

int VdsManager::mountDev(const std::string& dev, std::vector<std::string>& vecMountPoints,
                         const std::string& logVolume, const std::string& jobName, bool /*repair_fs*/,
                         const FileSystemProp& fsprop, bool /*fWantDriveLetter*/)
{
    return mountDev(dev, vecMountPoints, logVolume, jobName, fsprop, false);
}

namespace {
std::atomic<VdsManager*> installedManager{nullptr};
}

VdsManager& vdsManager()
{
    // Loaded once, so the null test and the dereference use the same pointer even if
    // setVdsManager() runs in between.
    VdsManager* m = installedManager.load(std::memory_order_acquire);
    return m != nullptr ? *m : KeldoraSingleton<DefaultVdsManager>::ref();
}

void setVdsManager(VdsManager* manager)
{
    installedManager.store(manager, std::memory_order_release);
}
