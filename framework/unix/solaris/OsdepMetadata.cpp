// The volume metadata document ("logicalVolume" with a "hostObject" per LUN extent):
// writing it, reading extents back, and finding a mounted volume again by its extents.
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "framework/unix/FSMntEnt.h"
#include "framework/unix/UnixText.h"
#include "framework/unix/UnixUtils.h"
#include "framework/unix/solaris/OsdepText.h"
#include "framework/unix/solaris/LVMMgr.h"
#include "framework/unix/solaris/OsdepVdsManager.h"
#include "framework/unix/solaris/LVMMgr.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

using osdep_text::baseName;
using unix_text::parseDocument;

namespace {

const char* const kLogicalVolume = "logicalVolume";
const char* const kHostObject = "hostObject";
constexpr int kNotXml = 5001;
const char* const kNoLunId = "inquiry_vpd_page_83_not_supported";

// The path of a dataset below its pool ("" for the pool itself).
std::string subsetPath(const std::string& dataset) {
    const size_t slash = dataset.find('/');
    return slash == std::string::npos ? std::string() : dataset.substr(slash + 1);
}

}  // namespace

int OsdepVdsManager::getFsMetadata(const std::string& volPath, const FileSystemProp& fsprop, const std::string& mntpt,
                                   const std::vector<DiskMapDetails>& diskmap, std::string& catalogString) {
    XmlCommand lv(kLogicalVolume, 0u);
    const std::string& display = fsprop.getDisplayName();
    if (display == "logdev") lv.addAttr("isLogVolume", "true");
    lv.addAttr("mountPoint", mntpt);
    lv.addAttr("mountOptions", fsprop.getMountOptions());
    lv.addAttrInt32("blockSize", fsprop.getBlkSize());
    lv.addAttr("fsType", display.compare(0, 3, "nfs") == 0 ? std::string("ufs") : display);
    catalogString = lv.serialize(false);
    const int rc = getVMProviderFromDevice(volPath)->getVolMetadata(volPath, diskmap, catalogString);
    if (rc != 0)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to get volume metadata for volume %s",
                "getFsMetadata", volPath);
    return rc;
}

int OsdepVdsManager::getLunExtentMetadata(const std::vector<LunExtent>& lunExtents, const std::string& pvuuid,
                                          const std::vector<DiskMapDetails>& diskmap, std::string& catalogString,
                                          const std::vector<std::string>& pvList) {
    XmlCommand objects("hostObjects", 0u);
    for (size_t i = 0; i < lunExtents.size(); ++i) {
        const LunExtent& ext = lunExtents[i];
        auto* ho = new XmlCommand(kHostObject, 0u);
        objects.addChild(ho);
        if (diskmap.empty()) {
            ho->addAttr("uniqueId", ext.getUuid());
        } else {
            const DiskMapDetails* map = nullptr;
            for (const DiskMapDetails& d : diskmap)
                // The appliance may spell the id with lower-case digits.
                if (strings::iequals(d.getLunId(), ext.getUuid())) {
                    map = &d;
                    break;
                }
            if (map == nullptr) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to find disk map entry for lun %s",
                        ext.getUuid());
                return DISKMAP_MISSING;
            }
            ho->addAttr("uniqueId", map->getCompUuid());
            ho->addAttr("index", map->getDiskIndex());
        }
        ho->addAttrUint64("volumeStartOffset", ext.startOffset());
        ho->addAttrUint64("volumeLength", ext.length());
        ho->addAttr("pvUuid", pvuuid);
        if (!pvList.empty() && i < pvList.size()) ho->addAttr("pvName", baseName(pvList[i]));
    }
    catalogString = objects.serialize(false);
    return 0;
}

int OsdepVdsManager::getLunExtentMetadata(const std::vector<LunExtent>& lunExtents, const std::string& pvuuid,
                                          const std::vector<DiskMapDetails>& diskmap, std::string& catalogString) {
    return getLunExtentMetadata(lunExtents, pvuuid, diskmap, catalogString, std::vector<std::string>());
}

int OsdepVdsManager::getLunExtentFromMetadata(XmlCommand* hostObject, std::vector<LunExtent>& lunExtents) {
    const XmlCommand::AttrMap& a = hostObject->getAttributes();
    auto id = a.find("uniqueId"), start = a.find("volumeStartOffset"), length = a.find("volumeLength");
    // Offsets and lengths are whole unsigned numbers: "-5" would wrap and a length past
    // 2^63 would be cut by a signed reading.
    if (id == a.end() || start == a.end() || length == a.end() ||
        hostObject->malformedUnsigned("volumeStartOffset") || hostObject->malformedUnsigned("volumeLength")) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s: Failed to scan volume from metadata: Invalid host object XML attributes",
                "getLunExtentFromMetadata");
        return XML_CONTENT;
    }
    lunExtents.emplace_back(id->second, hostObject->optValueUInt64("volumeStartOffset", 0),
                            hostObject->optValueUInt64("volumeLength", 0));
    return 0;
}

int OsdepVdsManager::scanMountedVolumeAndUpdateMetadata(std::string& metadata, std::string& voluuid,
                                                        std::string& mountPoint, bool /*neverScanWithLunExtents*/) {
    // What the reader recovers from a cut text is no record of the volume.
    XmlCommandPtr root = XmlCommand::isWellFormed(metadata) ? parseDocument(metadata) : XmlCommandPtr();
    if (!root) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "Failed to scan mounted volume from metadata: Failed to deserialize xml");
        return kNotXml;
    }
    if (root->name != kLogicalVolume) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to scan mounted volume from metadata: Invalid xml");
        return XML_CONTENT;
    }
    const std::string volName = root->optValue("volName", "");
    const std::string fsType = root->optValue("fsType", "");
    if (fsType == "rawfs") {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Skipping mounted volume metadata scan for ASM.");
        root->addAttr("mountPoint", volName);
        metadata = root->serialize(false);
        return 0;
    }
    if (fsType == "nfs") {
        mountPoint = getDevMountpoint(volName);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Skipping mounted volume metadata scan for NFS");
        root->addAttr("mountPoint", mountPoint);
        metadata = root->serialize(false);
        return 0;
    }
    std::vector<LunExtent> extents;
    for (XmlCommand* c = root->children; c != nullptr; c = c->next) {
        if (c->name != kHostObject) continue;
        const int rc = getLunExtentFromMetadata(c, extents);
        if (rc != 0) return rc;
    }
    const int rc = findDevWithLunExtents(extents, volName, voluuid, mountPoint);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to find mountpoint with lun extents in metadata");
        return rc;
    }
    root->addAttr("mountPoint", mountPoint);
    metadata = root->serializeWithlibxml();
    return 0;
}

int OsdepVdsManager::scanLvmVolumeAndUpdateMetadata(std::string& metadata, std::string& voluuid,
                                                    std::string& /*mountPoint*/,
                                                    std::map<std::string, FILE*> configFiles, bool& avoidRescan,
                                                    bool /*mounted*/, const std::vector<SanPortDetails>& zjmSanPorts,
                                                    const std::vector<SanPortDetails>& hostSanPorts,
                                                    const std::string& restoreOptions,
                                                    const std::vector<std::string>& volMap, bool /*lvmPvidChanged*/) {
    return getVMProviderFromMetadata(metadata)->scanVolumeAndUpdateMetadata(
        metadata, voluuid, configFiles, avoidRescan, zjmSanPorts, hostSanPorts, restoreOptions, volMap);
}

int OsdepVdsManager::getVolumeConfigFiles(const std::string& volName, std::multimap<std::string, FILE*>& configFiles) {
    return getVMProviderFromDevice(volName)->getVolumeConfigFiles(volName, configFiles);
}

int OsdepVdsManager::findDevLunExtents(const std::string& devPath, std::vector<LunExtent>& lunExtents,
                                       std::vector<LunDesc>& virtualDisks) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: devPath is %s", "findDevLunExtents", devPath);
    std::vector<std::string> pvList;
    return getVMProviderFromDevice(devPath)->findVMDiskExtents(devPath, pvList, lunExtents, virtualDisks);
}

int OsdepVdsManager::findLunExtents(const std::string& filePath, std::vector<LunExtent>& lunExtents,
                                    std::vector<LunDesc>& virtualDisks, bool forceoob) {
    std::string mntdir, mntdev, fstype, mntopts;
    bool network = false;
    if (getMountProp(filePath, mntdir, mntdev, fstype, mntopts, network) == 0 && mntdir == mntdev) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "%s: Setting force oob internally to skip the lun extents finding", "findLunExtents");
        forceoob = true;
    }
    return UnixVdsManager::findLunExtents(filePath, lunExtents, virtualDisks, forceoob);
}

int OsdepVdsManager::findPoolDiskExtents(const std::string& name, std::vector<std::string>& disks,
                                         std::vector<LunExtent>& extents) {
    LVMMgr& lvm = LVMMgr::instance();
    std::string pool = name;
    lvm.fetchZfsPoolName(name, pool);
    const int rc = lvm.fetchPoolPvList(pool, disks);
    if (rc != 0) return rc;
    for (const std::string& disk : disks) {
        const std::string raw = "/dev/rdsk/" + baseName(disk);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "findPoolDiskExtents: devPath %s", raw);
        const int erc = findScsiDiskExtents(raw, extents);
        if (erc != 0) return erc;
    }
    return 0;
}

int OsdepVdsManager::findDevWithLunExtents(const std::vector<LunExtent>& extents, const std::string& volName,
                                           std::string& voluuid, std::string& mountPoint) {
    std::unique_ptr<FSMntEnt> table = mountTable();
    std::string mp, dev;
    bool network = false;
    // Judged by this walk alone: the caller passes the volume's recorded device and
    // mount point in, which say nothing about where it is mounted now.
    bool matched = false;
    // Extents without a LUN id are alike for every disk that lacks page 0x83 and for every
    // volume backed up out of band: they cannot pick a volume, only its recorded device can.
    const bool noLunId = !extents.empty() && std::all_of(extents.begin(), extents.end(), [](const LunExtent& e) {
        return ::strcasecmp(e.getUuid().c_str(), kNoLunId) == 0;
    });
    // A mounted device whose LUN extents are the volume's (a pool's or an SVM volume's by its
    // name as well).
    const auto extentsMatch = [&](const std::string& device, const std::string& point) {
        std::vector<LunExtent> found;
        const bool zfs = LVMMgr::instance().isZfsPool(device);
        if (zfs) {
            std::vector<std::string> disks;
            if (findPoolDiskExtents(device, disks, found) != 0) return false;
        } else {
            struct stat st;
            if (statPath(device, st) != 0 || !S_ISBLK(st.st_mode)) return false;
            std::vector<LunDesc> virtualDisks;
            if (findLunExtents(point, found, virtualDisks, false) != 0) return false;
        }
        if (!lunExtentsMatch(extents, found)) return false;
        if (zfs) return subsetPath(device) == subsetPath(volName);
        return !isLvmVolume(device) || baseName(device).find(baseName(volName)) != std::string::npos;
    };
    while (table->nextMntEnt(mp, dev, network)) {
        if (mp.empty() || dev.empty()) continue;
        if (noLunId ? dev != volName : !extentsMatch(dev, mp)) continue;
        voluuid = dev;
        mountPoint = mp;
        matched = true;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "findDevWithLunExtents: volName = %s, mountdev = %s", dev,
                volName);
        break;
    }
    if (!matched) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "findDevWithLunExtents: Failed to find mountpoint corresponding to given lun extents");
        return NO_EXTENT_MATCH;
    }
    return 0;
}
