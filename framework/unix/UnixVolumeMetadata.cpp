// Reading the volume metadata document back: the volume it records, the LUN of each
// "hostObject", the scan that finds the volume again, the rewrite for the LUNs a restore
// presents, and the removal of a volume's LUNs.
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "framework/unix/UnixText.h"
#include "framework/unix/UnixUtils.h"
#include "framework/unix/UnixVdsManager.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/KeldoraLogger.h"

using unix_text::parseDocument;

using unix_text::kNotXml;
using unix_text::kXmlContent;

namespace {

const char* const kLogicalVolume = "logicalVolume";
const char* const kHostObject = "hostObject";
const char* const kNoPage83 = "inquiry_vpd_page_83_not_supported";
const char* const kAsmNodeDir = "/dev/keldora/asm/";
constexpr uint64_t kAbsent = ~0ull;

// One of the agent's ASM nodes ("/dev/keldora/asm/", "/dev/keldora/asm_tmp/"): a path of
// the user's that merely holds both words is not.
bool isAsmNodePath(const std::string& path) {
    static const std::string kNodes = "/dev/keldora/asm";
    return path.compare(0, kNodes.size(), kNodes) == 0 && !unix_text::hasDotComponent(path);
}

// The text after the first "-", or the whole text.
std::string afterFirstDash(const std::string& s) {
    const size_t dash = s.find('-');
    return dash == std::string::npos ? s : s.substr(dash + 1);
}

// A "localId" with its "pci " or "hctl " prefix into the LUN's identifier type.
void applyLocalId(const std::string& localId, LunDesc& ld) {
    ld.lunIdType = SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER;
    ld.lunLocalId.clear();
    if (localId.size() >= 4 && strncasecmp(localId.c_str(), "pci ", 4) == 0) {
        ld.lunIdType = LUNID_TYPE_PCI_HCTL;
        ld.lunLocalId = localId.substr(4);
    } else if (localId.size() >= 5 && strncasecmp(localId.c_str(), "hctl ", 5) == 0) {
        ld.lunIdType = LUNID_TYPE_HCTL;
        ld.lunLocalId = localId.substr(5);
    }
}

// The LUNs of a volume's "hostObject" children, in document order.
std::vector<LunDesc> hostObjectLuns(XmlCommand& root) {
    std::vector<LunDesc> luns;
    for (XmlCommand* c = root.children; c != nullptr; c = c->next) {
        if (c->name != kHostObject) continue;
        LunDesc ld;
        ld.lunUuid = c->optValue("uniqueId", "");
        applyLocalId(c->optValue("localId", ""), ld);
        luns.push_back(ld);
    }
    return luns;
}

// Decimal digits, with a sign for the -1 of an unknown block size.
bool isDecimal(const std::string& s) {
    const size_t first = !s.empty() && s[0] == '-' ? 1 : 0;
    if (s.size() == first) return false;
    for (size_t i = first; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// A volume's document: 0 and its root, or 5001 / 5189 after the caller's warning.
int readVolumeDocument(const std::string& metadata, const char* notXml, const char* notVolume, XmlCommandPtr& root) {
    root = unix_text::parseVolumeDocument(metadata);
    if (!root) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s", notXml);
        return kNotXml;
    }
    if (root->name != kLogicalVolume) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s", notVolume);
        return kXmlContent;
    }
    return 0;
}

// LUN ids and component uuids are hexadecimal: the host reads them in upper case, the
// appliance may spell the same id with lower-case digits.
bool sameId(const std::string& a, const std::string& b) {
    return a.size() == b.size() && ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

// The local id the maps give for a LUN id, in whatever case either spells it.
const std::string* localIdOf(const std::map<std::string, std::string>& lunLocalMaps, const std::string& id) {
    auto it = lunLocalMaps.find(id);
    if (it != lunLocalMaps.end()) return &it->second;
    for (const auto& kv : lunLocalMaps)
        if (sameId(kv.first, id)) return &kv.second;
    return nullptr;
}

// An id of the set, in whatever case.
bool holdsId(const std::set<std::string>& ids, const std::string& id) {
    if (ids.count(id) != 0) return true;
    for (const std::string& i : ids)
        if (sameId(i, id)) return true;
    return false;
}

}  // namespace

int UnixVdsManager::getVolumeDetailsFromMetadata(const std::string& volumeXml, VolumeDetails& details) {
    XmlCommandPtr root;
    const int parsed =
        readVolumeDocument(volumeXml, "Failed to get volume details from metadata : Failed to deserialize XML metadata",
                           "Failed to get volume details from metadata : volume element missing", root);
    if (parsed != 0) return parsed;
    const std::string volName = root->optValue("volName", "");
    if (volName.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "Failed to get volume details from metadata : volume name attribute missing");
        return kXmlContent;
    }
    const std::string blockSize = root->optValue("blockSize", "");
    // A block size that is no number is no document this agent wrote.
    if (!blockSize.empty() && !isDecimal(blockSize)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "Failed to get volume details from metadata : invalid block size %s", blockSize);
        return kXmlContent;
    }
    details.setSourceXml(volumeXml);
    details.setVolUuid(volName);
    details.setMountPoint(root->optValue("mountPoint", ""));
    details.setLogVolume(root->optValueBool("isLogVolume", false));
    details.setLogvolUuid(root->optValue("logVolumeUniqueId", ""));
    details.setUniqueId(root->optValue("uniqueId", ""));
    details.setLvmType(root->optValue("lvmType", ""));
    details.setVgName(root->optValue("vgName", ""));
    details.setVgUuid(root->optValue("vgUuid", ""));
    details.setLvm(root->optValueBool("isLVM", false));
    details.setMountPointDirs(std::vector<std::string>(1, root->optValue("mountDirectories", "")));
    FileSystemProp fs;
    fs.setDisplayName(root->optValue("fsType", ""));
    fs.setMountOptions(root->optValue("mountOptions", ""));
    if (!blockSize.empty()) fs.setBlkSize(static_cast<int32_t>(std::strtol(blockSize.c_str(), nullptr, 10)));
    details.setFsProp(fs);
    return 0;
}

int UnixVdsManager::parseVolume(XmlCommand* hostObject, ScanMap& scanMap) {
    if (hostObject == nullptr || hostObject->name != kHostObject) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to parse volume metadata: Invalid host object XML");
        return kXmlContent;
    }
    const std::string uniqueId = hostObject->optValue("uniqueId", "");
    const std::string localId = hostObject->optValue("localId", "");
    const std::string scsiId = hostObject->optValue("scsiId", "");
    uint64_t start = hostObject->optValueUInt64("volumeStartOffset", kAbsent);
    const uint64_t length = hostObject->optValueUInt64("volumeLength", kAbsent);
    // An offset or length that is not a whole unsigned number ("-5" would wrap to near 2^64)
    // names no extent of the disk.
    if (uniqueId.empty() || start == kAbsent || length == kAbsent ||
        hostObject->malformedUnsigned("volumeStartOffset") || hostObject->malformedUnsigned("volumeLength")) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to scan volume from metadata: Invalid host object XML");
        return kXmlContent;
    }
    convertToCylinders(hostObject, start);
    LunDesc ld;
    ld.lunUuid = uniqueId;
    ld.lunScsiId = scsiId;
    applyLocalId(localId, ld);
    scanMap.lunDesc_ = ld;
    scanMap.partProp_ = new PartitionProp(length, start == 0, start, 1, -1, -1);
    return 0;
}

int UnixVdsManager::scanVolume(XmlCommand* hostObject, std::string& device, bool& avoidRescan,
                               const std::vector<SanPortDetails>& zjmSanPorts,
                               const std::vector<SanPortDetails>& hostSanPorts) {
    ScanMap entry;
    int rc = parseVolume(hostObject, entry);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to parse volume from metadata");
        return rc;
    }
    std::unique_ptr<PartitionProp> partition(entry.partProp_);
    rc = scanLun(entry.lunDesc_, device, avoidRescan, zjmSanPorts, hostSanPorts, partition.get(), true, true, 50);
    if (rc != 0) KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to scan volume from metadata");
    return rc;
}

int UnixVdsManager::findLunExtents(const std::string& filePath, std::vector<LunExtent>& lunExtents,
                                   std::vector<LunDesc>& virtualDisks, bool forceoob) {
    if (forceoob) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "%s: As ForceOOB is set, marking Luns as VPD_NOT_SUPPORTED for %s", "findLunExtents", filePath);
        lunExtents.emplace_back(kNoPage83, 0, 0);
        return 0;
    }
    const size_t given = lunExtents.size();
    struct stat st;
    int rc = -1;
    if (statPath(filePath, st) == 0) {
        rc = S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode) ? findDevLunExtents(filePath, lunExtents, virtualDisks)
                                                        : findVolLunExtents(filePath, lunExtents, virtualDisks);
    } else if (asmDiskgroupMounted(filePath)) {
        rc = findDevLunExtents(filePath, lunExtents, virtualDisks);
    }
    if (rc == 0) return 0;
    if (isAsmNodePath(filePath)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Keldora reference %s to Oracle ASM device",
                "findLunExtents", filePath);
        lunExtents.emplace_back(afterFirstDash(filePath), 0, 0);
        return 0;
    }
    const std::string node = std::string(kAsmNodeDir) + "scsi-" + filePath;
    if (::access(node.c_str(), F_OK) == 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Keldora reference %s to Oracle ASM device, asmdevpath=%s",
                "findLunExtents", filePath, node);
        lunExtents.emplace_back(filePath, 0, 0);
        return 0;
    }
    // A device that is there and cannot be read has a LUN, unknown now: described as a disk
    // without page 0x83, its volume would be recorded on no LUN at all.
    if (rc == DEVICE_OPEN_FAILED || rc == DEVICE_READ_FAILED) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to read the LUN of %s, err %d", "findLunExtents",
                filePath, rc);
        lunExtents.erase(lunExtents.begin() + static_cast<std::ptrdiff_t>(given), lunExtents.end());
        return rc;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Device page 83 for %s does not contain valid SCSI LUNs",
            "findLunExtents", filePath);
    lunExtents.emplace_back(kNoPage83, 0, 0);
    return 0;
}

int UnixVdsManager::findVolLunExtents(const std::string& filePath, std::vector<LunExtent>& lunExtents,
                                      std::vector<LunDesc>& virtualDisks) {
    std::string mntdir, mntdev, fstype, mntopts;
    bool network = false;
    int rc = getMountProp(filePath, mntdir, mntdev, fstype, mntopts, network);
    if (rc == 0) rc = network ? -22 : findDevLunExtents(mntdev, lunExtents, virtualDisks);
    if (rc != 0) KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "No disk extents found for %s ", filePath);
    return rc;
}

bool UnixVdsManager::lunExtentsMatch(const std::vector<LunExtent>& left, const std::vector<LunExtent>& right) {
    if (left.size() != right.size()) return false;
    for (const LunExtent& l : left) {
        bool found = false;
        for (const LunExtent& r : right)
            if (l == r) {
                found = true;
                break;
            }
        if (!found) return false;
    }
    return true;
}

int UnixVdsManager::findVolumeUuid(const std::string& filePath, std::string& uuid, bool /*forceoob*/) {
    int rc = -1;
    if (isAsmNodePath(filePath)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "UnixVdsManager:findVolumeUuid skip statPath for ASM device %s",
                filePath);
    } else {
        struct stat st;
        rc = statPath(filePath, st);
        if (rc == 0) {
            if (S_ISBLK(st.st_mode)) {
                uuid = filePath;
                return 0;
            }
            std::string mntdir, mntdev;
            rc = getMountProp(filePath, mntdir, mntdev);
            if (rc == 0) {
                uuid = mntdev;
                return 0;
            }
        }
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to find volume uuid for %s", filePath);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Retry ASM processing for %s", filePath);
    if (isAsmNodePath(filePath)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Retry ASM Keldora for %s", filePath);
        const std::string dg = asmDeviceDiskgroup(filePath);
        if (!dg.empty()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Found diskgroup %s, for ASM Keldora %s", dg, filePath);
            uuid = dg;
        } else {
            uuid = afterFirstDash(filePath);
        }
        rc = 0;
    } else if (asmDiskgroupMounted(filePath)) {
        uuid = filePath;
        rc = 0;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "ASM device uuid %s", uuid);
    return rc;
}

int UnixVdsManager::scanVolumeAndUpdateMetadata(std::string& metadata, std::string& voluuid, std::string& mountpoint,
                                                std::map<std::string, FILE*> configFiles, bool& avoidRescan,
                                                bool mounted, const std::vector<SanPortDetails>& zjmSanPorts,
                                                const std::vector<SanPortDetails>& hostSanPorts,
                                                const std::string& restoreOptions,
                                                const std::vector<std::string>& volMap,
                                                const bool& neverScanWithLunExtents, bool lvmPvidChanged) {
    if (mounted) return scanMountedVolumeAndUpdateMetadata(metadata, voluuid, mountpoint, neverScanWithLunExtents);
    XmlCommandPtr root;
    const int parsed = readVolumeDocument(metadata, "Failed to scan volume from metadata: Failed to deserialize xml",
                                          "Failed to scan volume from metadata: Invalid xml", root);
    if (parsed != 0) return parsed;
    if (root->optValueBool("nasStaging", false)) return 0;
    std::string fsType = root->optValue("fsType", "");
    if (root->optValueBool("isLVM", false)) {
        const int rc =
            scanLvmVolumeAndUpdateMetadata(metadata, voluuid, mountpoint, configFiles, avoidRescan, mounted,
                                           zjmSanPorts, hostSanPorts, restoreOptions, volMap, lvmPvidChanged);
        if (rc != 0) return rc;
    } else {
        XmlCommand* first = root->children;
        while (first != nullptr && first->name != kHostObject) first = first->next;
        if (first != nullptr) {
            const int rc = scanVolume(first, voluuid, avoidRescan, zjmSanPorts, hostSanPorts);
            if (rc != 0) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to scan volume from metadata, err %d", rc);
                return rc;
            }
            root->addAttr("volName", voluuid);
            metadata = root->serialize(false);
        }
    }
    return changeFSUuid(voluuid, fsType);
}

bool UnixVdsManager::isZjmMountedVolume(const std::string& volpath) {
    return volpath.compare(0, std::strlen(KDR_MNT_BASEDIR), KDR_MNT_BASEDIR) == 0;
}

int UnixVdsManager::updateVolumeWithLunMaps(std::string& metadata, std::vector<DiskMapDetails>& lunmaps,
                                            std::map<std::string, std::string>& lunLocalMaps,
                                            bool& affectedForRestore) {
    const char* const op = "updateVolumeWithLunMaps";
    XmlCommandPtr root = unix_text::parseVolumeDocument(metadata);
    if (!root) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "Failed to update volume metadata with lun maps : Failed to deserialize XML string %s", metadata);
        return 0;
    }
    if (root->name != kLogicalVolume) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "Failed to update volume metadata with lun maps : Invalid XML passed");
        return kXmlContent;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: metadata %s", op, metadata);
    std::string volName = root->optValue("volName", "");
    const std::string fsType = root->optValue("fsType", "");
    affectedForRestore = false;
    if (fsType == "Generic LVM Volume") {
        if (volName.find("/dev/") != std::string::npos) volName = volName.substr(5);
        for (const DiskMapDetails& d : lunmaps) {
            if (d.getCompUuid() != volName) continue;
            affectedForRestore = true;
            metadata = root->serialize(false);
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: volume %s is affected for restore. metadata %s", op,
                    volName, metadata);
            return 0;
        }
    }
    for (XmlCommand* ho = root->children; ho != nullptr; ho = ho->next) {
        if (ho->name != kHostObject) continue;
        affectedForRestore = false;
        const std::string oldId = ho->optValue("uniqueId", "");
        const std::string index = ho->optValue("index", "");
        ho->addAttr("localId", "");
        ho->addAttr("scsiId", "");
        const DiskMapDetails* match = nullptr;
        for (const DiskMapDetails& d : lunmaps)
            if (sameId(d.getCompUuid(), oldId) && !d.isNewDisk() && (index.empty() || d.getDiskIndex() == index)) {
                match = &d;
                break;
            }
        if (match != nullptr) {
            ho->addAttr("uniqueId", match->getLunId());
            ho->addAttr("scsiId", match->getScsiId());
            affectedForRestore = true;
            if (const std::string* local = localIdOf(lunLocalMaps, match->getLunId())) ho->addAttr("localId", *local);
            continue;
        }
        for (const DiskMapDetails& d : lunmaps)
            if (sameId(d.getLunId(), oldId) && (index.empty() || d.getDiskIndex() == index)) {
                match = &d;
                break;
            }
        if (match != nullptr) {
            affectedForRestore = true;
            if (const std::string* local = localIdOf(lunLocalMaps, oldId)) ho->addAttr("localId", *local);
            continue;
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "updateVolumeWithLunMaps: Cannot find mapping for %s", oldId);
        break;
    }
    if (affectedForRestore) {
        metadata = root->serialize(false);
        populateNewDiskObjects(metadata, lunmaps, lunLocalMaps);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: volume %s is affected for restore. metadata %s", op,
                volName, metadata);
    }
    return 0;
}

void UnixVdsManager::populateNewDiskObjects(std::string& metadata, const std::vector<DiskMapDetails>& lunmaps,
                                            const std::map<std::string, std::string>& lunLocalMaps) {
    XmlCommandPtr root = unix_text::parseVolumeDocument(metadata);
    if (!root) return;
    // A new disk joins the volume whose old LUN its record names. When every old LUN of
    // the map is this volume's (an image of one volume), every new disk is.
    std::set<std::string> ownLuns;
    for (XmlCommand* ho = root->children; ho != nullptr; ho = ho->next)
        if (ho->name == kHostObject) ownLuns.insert(ho->optValue("uniqueId", ""));
    std::set<std::string> ownOld = ownLuns;
    bool allOldOurs = true;
    for (const DiskMapDetails& d : lunmaps) {
        if (d.isNewDisk()) continue;
        if (holdsId(ownLuns, d.getLunId()) || holdsId(ownLuns, d.getCompUuid())) {
            ownOld.insert(d.getCompUuid());
            ownOld.insert(d.getLunId());
        } else {
            allOldOurs = false;
        }
    }
    bool added = false;
    for (const DiskMapDetails& d : lunmaps) {
        if (!d.isNewDisk()) continue;
        if (!allOldOurs && !holdsId(ownOld, d.getCompUuid())) continue;
        auto* ho = new XmlCommand(kHostObject, 0u);
        ho->addAttr("uniqueId", d.getLunId());
        ho->addAttr("scsiId", d.getScsiId());
        ho->addAttr("index", d.getDiskIndex());
        ho->addAttrInt64("volumeLength", d.getDiskSize());
        ho->addAttr("volumeStartOffset", "0");
        ho->addAttr("pvUuid", "newpv");
        if (const std::string* local = localIdOf(lunLocalMaps, d.getLunId())) ho->addAttr("localId", *local);
        root->addChild(ho);
        added = true;
    }
    if (added) metadata = root->serialize(false);
}

int UnixVdsManager::removeVolume(const std::string& metadata) {
    XmlCommandPtr root;
    const int parsed =
        readVolumeDocument(metadata, "Failed to remove volume from metadata: Failed to deserialize XML metadata",
                           "Failed to remove volume from metadata: Invalid XML metadata element", root);
    if (parsed != 0) return parsed;
    if (!root->optValueBool("isLVM", false)) return 0;
    return deactivateLvmVgs(hostObjectLuns(*root), false, false, false);
}

int UnixVdsManager::removeLuns(const std::string& metadata, const std::vector<SanPortDetails>& zjmSanPorts, bool stale,
                               bool do_unmount) {
    XmlCommandPtr root;
    const int parsed = readVolumeDocument(metadata, "Failed to remove LUNs from metadata: Failed to deserialize XML",
                                          "Failed to remove LUNs from metadata: Invalid XML element", root);
    if (parsed != 0) return parsed;
    std::vector<LunDesc> luns = hostObjectLuns(*root);
    int rc = lockDeviceManagerShared();
    if (rc != 0) return rc;
    rc = removeLun(luns, zjmSanPorts, stale, do_unmount, false, false, false);
    unlockDeviceManager();
    Clock::sleepSeconds(3);
    if (rc != 0) KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to remove LUN(s) from metadata");
    return rc;
}
