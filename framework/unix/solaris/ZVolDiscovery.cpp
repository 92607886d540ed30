// The ZFS provider's LUN extents, volume metadata and activation from metadata.
#include <algorithm>
#include <cstring>
#include <memory>

#include "framework/unix/UnixUtils.h"
#include "framework/unix/Zfs.h"
#include "framework/unix/Zpool.h"
#include "framework/unix/solaris/HostObjectScan.h"
#include "framework/unix/solaris/OsdepText.h"
#include "framework/unix/solaris/OsdepVdsManager.h"
#include "framework/unix/solaris/ZVolProvider.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/config/ZpoolLabel.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

namespace {

const char* const kZvolDir = "/dev/zvol/";

bool isZvolPath(const std::string& lvName) { return lvName.compare(0, std::strlen(kZvolDir), kZvolDir) == 0; }

// The volume's name in pool `pool`. A zvol device path gets the pool in its pool
// component, as the device manager places it (/dev/zvol/dsk/pool/volume); a pool or
// dataset name gets the pool followed by the part of the old name from its first "/".
std::string nameInPool(const std::string& pool, const std::string& lvName) {
    if (isZvolPath(lvName)) {
        std::string out;
        OsdepVdsManager::current().replacePoolnameinZvol(lvName, pool, out);
        return out.empty() ? lvName : out;
    }
    const size_t slash = lvName.find('/');
    return slash == std::string::npos ? pool : pool + lvName.substr(slash);
}

}  // namespace

bool ZVolProvider::claimDevice(const std::string& devPath) {
    std::string pool;
    return Zfs::instance().isZfsPool(devPath, pool);
}

int ZVolProvider::findVMDiskExtents(const std::string& vmDev, std::vector<std::string>& pvList,
                                    std::vector<LunExtent>& lunExtents, std::vector<LunDesc>& virtualDisks) {
    std::string pool;
    if (!Zfs::instance().isZfsPool(vmDev, pool)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "ZVolProvider::findVMDiskExtents: isZfsPool for %s failed",
                vmDev.c_str());
        return INVALID_DEVICE;
    }
    Zpool& zpool = Zpool::instance();
    const size_t first = pvList.size();
    int rc = zpool.fetchPoolPvList(pool, pvList);
    if (rc != 0) return rc;
    OsdepVdsManager& dm = OsdepVdsManager::current();
    for (size_t i = first; i < pvList.size(); ++i) {
        const std::string name = zpool.fillDeviceName(pvList[i], true);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: devPath %s", "findVMDiskExtents", name.c_str());
        rc = dm.findDevLunExtents(name, lunExtents, virtualDisks);
        if (rc != 0) return rc;
    }
    return 0;
}

int ZVolProvider::getVolMetadata(const std::string& volPath, const std::vector<DiskMapDetails>& diskmap,
                                 std::string& catalogString) {
    return getVolMetadata(volPath, diskmap, std::vector<LunDesc>(), catalogString);
}

int ZVolProvider::getVolMetadata(const std::string& volPath, const std::vector<DiskMapDetails>& diskmap,
                                 const std::vector<LunDesc>& /*lunDescList*/, std::string& catalogString) {
    XmlCommandPtr lv(catalogString.empty() ? new XmlCommand("logicalVolume", 0u)
                                           : XmlCommand::deserialize(catalogString));
    if (!lv || lv->name.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to deserialize XML string", "getVolMetadata");
        return NOT_XML;
    }
    std::string pool;
    if (!Zfs::instance().isZfsPool(volPath, pool)) {
        catalogString = lv->serialize(false);
        return 0;
    }
    lv->addAttr("isLVM", "true");
    lv->addAttr("lvmType", "zfs");
    lv->addAttr("vgName", pool);
    lv->addAttr("volName", volPath);
    std::string extentsXml;
    ZpoolLabel label;
    const int rc = getZpoolLunExtentsMetadata(pool, diskmap, extentsXml, label);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to find LUN extent metadata to get FS metadata for volume %s",
                volPath.c_str());
        return rc;
    }
    XmlCommandPtr objects(XmlCommand::deserialize(extentsXml));
    lv->addAttr("vgUuid", label.getPoolGuid());
    lv->inheritChildren(objects.get());
    lv->addAttr("fsType", "zfs");
    catalogString = lv->serialize(false);
    return 0;
}

int ZVolProvider::getZpoolLunExtentsMetadata(std::string poolName, const std::vector<DiskMapDetails>& diskmap,
                                             std::string& catalogString, ZpoolLabel& retZpoolLabel) {
    const char* const who = "getZpoolLunExtentsMetadata";
    std::vector<std::string> pvList;
    std::vector<LunExtent> extents;
    std::vector<LunDesc> virtualDisks;
    int rc = findVMDiskExtents(poolName, pvList, extents, virtualDisks);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to find LUN extents for %s", who, poolName.c_str());
        return rc;
    }
    XmlCommand objects("hostObjects", 0u);
    // Each disk gives one extent, so the i-th extent is the i-th device's.
    for (size_t i = 0; i < extents.size() && i < pvList.size(); ++i) {
        const LunExtent& e = extents[i];
        std::unique_ptr<XmlCommand> ho(new XmlCommand("hostObject", 0u));
        if (diskmap.empty()) {
            ho->addAttr("uniqueId", e.getUuid());
        } else {
            // The appliance may spell the id with lower-case digits.
            const auto entry = std::find_if(diskmap.begin(), diskmap.end(), [&](const DiskMapDetails& d) {
                return strings::iequals(d.getLunId(), e.getUuid());
            });
            if (entry == diskmap.end()) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to find disk map entry for lun %s",
                        e.getUuid().c_str());
                return NO_MATCHING_EXTENTS;
            }
            ho->addAttr("uniqueId", entry->getCompUuid());
            ho->addAttr("index", entry->getDiskIndex());
        }
        ho->addAttr("volumeStartOffset", e.startOffset());
        ho->addAttr("volumeLength", e.length());
        const std::string raw = "/dev/rdsk/" + osdep_text::baseName(pvList[i]);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "getZpoolLunExtentsMetadata: getZdbZpoolLabel for disk %s",
                raw.c_str());
        std::string slice;
        getPvSliceName(raw, slice);
        ZpoolLabel label;
        rc = Zpool::instance().getZdbZpoolLabel(slice, label);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to get zpool label for %s", who,
                    pvList[i].c_str());
            return rc;
        }
        ho->addAttr("pvName", pvList[i]);
        label.toXmlAttrs(ho.get());
        // zdb may end without a label (it then prints nothing we read): the pool's identity
        // comes from the first label that carries one, never from an empty one.
        if (retZpoolLabel.getPoolGuid() == 0 && label.getPoolGuid() != 0) retZpoolLabel = label;
        objects.addChild(ho.release());
    }
    if (retZpoolLabel.getPoolGuid() == 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: No label of the disks of %s carries the pool's GUID", who,
                poolName.c_str());
        return Zpool::LABEL_FAILED;
    }
    catalogString = objects.serialize(false);
    return 0;
}

int ZVolProvider::getPvSliceName(std::string pvName, std::string& pvSname) {
    pvSname = osdep_text::sliceSuffix(pvName) == std::string::npos ? pvName + "s0" : pvName;
    return 0;
}

int ZVolProvider::scanVolumeAndUpdateMetadata(std::string& metadata, std::string& voluuid,
                                              std::map<std::string, FILE*> /*configFiles*/, bool& avoidRescan,
                                              const std::vector<SanPortDetails>& zjmSanPorts,
                                              const std::vector<SanPortDetails>& hostSanPorts,
                                              const std::string& /*restoreOptions*/,
                                              const std::vector<std::string>& /*volMap*/) {
    const char* const who = "scanVolumeAndUpdateMetadata";
    XmlCommand lv;
    XmlCommand::deserialize(lv, metadata);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "ZVolProvider::scanLvmVolumeAndUpdateMetadata");
    if (lv.name.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to scan ZFS volume : Failed to deserialize XML string");
        return NOT_XML;
    }
    if (lv.name != "logicalVolume") {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to scan ZFS volume : Invalid XML string");
        return NOT_LVM_VOLUME;
    }
    if (lv.optValue("isLVM", "false") == "false") {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to scan ZFS volume from metadata: Not an ZFS volume");
        return NOT_LVM_VOLUME;
    }
    const std::string vgName = lv.optValue("vgName", "");
    const std::string vgUuid = lv.optValue("vgUuid", "");
    const std::string lvName = lv.optValue("volName", "");
    std::string found;
    if (discoverVolume(metadata, lvName, found) == 0 && !found.empty()) {
        voluuid = found;
        lv.addAttr("volName", voluuid);
        metadata = lv.serialize(false);
        return 0;
    }
    HostObjectScan scan;
    const int rc = scan.parseAndScan(lv, avoidRescan, zjmSanPorts, hostSanPorts, who);
    if (rc != 0) return rc;
    // The pool comes up from this volume's own LUNs only.
    const int irc = discoverVolumeManager({}, vgName, nullptr, lvName, voluuid, vgUuid, scan.devices());
    if (irc != 0) return irc;
    lv.addAttr("volName", voluuid);
    metadata = lv.serialize(false);
    return 0;
}

int ZVolProvider::discoverVolume(std::string& metadata, const std::string& lvName, std::string& voluuid) {
    XmlCommand lv;
    XmlCommand::deserialize(lv, metadata);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "discoverLvmVolume: lvName = %s metadata = %s", lvName.c_str(),
            metadata.c_str());
    if (lv.name.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "Failed to discover LVM volume from metadata: Failed to deserialize xml");
        return NOT_XML;
    }
    if (lv.name != "logicalVolume") {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Invalid xml", "discoverVolume");
        return NOT_LVM_VOLUME;
    }
    OsdepVdsManager& dm = OsdepVdsManager::current();
    std::vector<LunExtent> extents;
    for (XmlCommand* ho = lv.children; ho != nullptr; ho = ho->next) {
        if (ho->name != "hostObject") continue;
        const int rc = dm.getLunExtentFromMetadata(ho, extents);
        if (rc != 0) return rc;
    }
    const int rc = findVolumeWithLunExtents(extents, std::string(), lvName, voluuid);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to find LVM volume with lun extents in metadata");
        return rc;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Found volume %s with required extents", "discoverVolume",
            voluuid.c_str());
    return 0;
}

int ZVolProvider::findVolumeWithLunExtents(const std::vector<LunExtent>& lunExtents, std::string /*baseLvname*/,
                                           const std::string& lvName, std::string& voluuid) {
    const char* const who = "findVolumeWithLunExtents";
    std::vector<std::string> pools;
    const int lrc = Zpool::instance().getZpoolList(pools);
    if (lrc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to get pool list %d", who, lrc);
        return lrc;
    }
    OsdepVdsManager& dm = OsdepVdsManager::current();
    for (const std::string& pool : pools) {
        std::vector<std::string> pvs;
        std::vector<LunExtent> extents;
        std::vector<LunDesc> virtualDisks;
        if (findVMDiskExtents(pool, pvs, extents, virtualDisks) != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Failed to get extents for pool %s", who, pool.c_str());
            continue;
        }
        if (!dm.lunExtentsMatch(lunExtents, extents)) continue;
        voluuid = nameInPool(pool, lvName);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: voluuid = %s", who, voluuid.c_str());
        return 0;
    }
    return NO_MATCHING_EXTENTS;
}

int ZVolProvider::discoverVolumeManager(std::map<std::string, std::string> /*lvmMaps*/, std::string vgName,
                                        FILE* /*vgFilePtr*/, std::string lvName, std::string& voluuid,
                                        std::string vgUuid, const std::vector<std::string>& devices) {
    const std::string newName = vgName + "_" + UnixUtils::instance().getUniqStr();
    // A pool that did not import is not there to be named: the mount would only wait
    // for it and then fail for another reason.
    const int rc = Zpool::instance().importPool(devices, vgUuid, newName);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to import pool %s with guid %s as %s, err %d",
                "discoverVolumeManager", vgName.c_str(), vgUuid.c_str(), newName.c_str(), rc);
        return rc;
    }
    if (lvName.empty() || lvName[0] != '/') {
        voluuid = nameInPool(newName, lvName);
        return 0;
    }
    if (!isZvolPath(lvName)) return 0;
    OsdepVdsManager& dm = OsdepVdsManager::current();
    dm.umountFS("/" + newName, false);
    const std::string path = nameInPool(newName, lvName);
    dm.umountFS(path, false);
    // /dev/zvol/dsk/pool/volume: a pool that came up without that volume gets no wait for
    // its device.
    const size_t kind = path.find('/', std::strlen(kZvolDir));
    const std::string dataset = kind == std::string::npos ? std::string() : path.substr(kind + 1);
    ZfsProperty type;
    if (dataset.empty() || Zfs::instance().getProperty("type", dataset, type) != 0 || type.value != "volume") {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Pool %s has no volume %s", "discoverVolumeManager",
                newName.c_str(), dataset.c_str());
        return NO_MATCHING_EXTENTS;
    }
    for (int failed = 1; failed <= 5; ++failed) {
        struct stat st;
        if (UnixUtils::instance().statPath(path, st) == 0) {
            voluuid = path;
            return 0;
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Retry to find the zvol device %s", path.c_str());
        if (failed < 5) Clock::sleepSeconds(10u * static_cast<unsigned int>(failed));
    }
    // The pool came up without this volume: naming it would hand out a device that is
    // not there.
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: The zvol device %s of pool %s did not appear",
            "discoverVolumeManager", path.c_str(), newName.c_str());
    return NO_MATCHING_EXTENTS;
}
