// What the volume-manager providers ask of the Solaris device manager: unmounts, the LUN
// extents of a device, and the "hostObject" elements of the volume metadata.
#include <memory>
#include <sstream>

#include "framework/unix/UnixUtils.h"
#include "framework/unix/Zfs.h"
#include "framework/unix/solaris/OsdepText.h"
#include "framework/unix/solaris/OsdepVdsManager.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"

namespace {
constexpr int kBadXml = 5189;
constexpr int kDiskMapMissing = 5187;
}  // namespace

OsdepVdsManager& OsdepVdsManager::current() {
    if (auto* m = dynamic_cast<OsdepVdsManager*>(&vdsManager())) return *m;
    return KeldoraSingleton<OsdepVdsManager>::ref();
}

int OsdepVdsManager::umountFS(const std::string& mntpt, bool force) {
    UnixUtils& u = UnixUtils::instance();
    if (!mntpt.empty() && mntpt[0] != '/') {
        const int rc = Zfs::instance().umountFS(mntpt, force);
        if (rc == 0 && !u.getDevMountpoint(mntpt).empty()) return Zfs::UMOUNT_FAILED;
        return rc;
    }
    int exitcode = 0;
    const int rc = u.runPopenCmd((force ? "umount -f " : "umount ") + EscapeHelper::shellQuote(mntpt), exitcode, true);
    if (rc != 0) return rc;
    return exitcode == 0 ? 0 : Zfs::UMOUNT_FAILED;
}

int OsdepVdsManager::findDevLunExtents(const std::string& devPath, std::vector<LunExtent>& lunExtents,
                                       std::vector<LunDesc>& virtualDisks) {
    std::vector<std::string> pvList;
    return getVMProviderFromDevice(devPath)->findVMDiskExtents(devPath, pvList, lunExtents, virtualDisks);
}

int OsdepVdsManager::findScsiDiskExtents(const std::string& device, std::vector<LunExtent>& extents) {
    const std::string raw = "/dev/rdsk/" + osdep_text::diskOfSlice(osdep_text::baseName(device)) + "s0";
    std::string lunId;
    int rc = fetchScsiLunUuid(raw, lunId);
    if (rc != 0) return rc;
    const std::string cmd =
        "prtvtoc " + EscapeHelper::shellQuote(raw) + " 2>/dev/null |grep -v '^*'|awk '{if($1==0) print $4, $5}'";
    int exitcode = 0;
    std::string out;
    rc = UnixUtils::instance().runPopenCmd(cmd, exitcode, out);
    std::istringstream in(out);
    uint64_t first = 0;
    uint64_t count = 0;
    if (rc != 0 || !(in >> first >> count)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to read the label of %s", "findScsiDiskExtents",
                raw.c_str());
        return rc != 0 ? rc : INVALID_SCSI_DEVICE;
    }
    extents.emplace_back(lunId, first * 512, count * 512);
    return 0;
}

int OsdepVdsManager::getLunExtentMetadata(const std::vector<LunExtent>& lunExtents, const std::string& pvuuid,
                                          const std::vector<DiskMapDetails>& diskmap, std::string& catalogString,
                                          const std::vector<std::string>& /*pvList*/) {
    XmlCommand objects("hostObjects", 0u);
    for (const LunExtent& e : lunExtents) {
        std::unique_ptr<XmlCommand> ho(new XmlCommand("hostObject", 0u));
        const DiskMapDetails* entry = nullptr;
        for (const DiskMapDetails& d : diskmap)
            if (d.getLunId() == e.getUuid()) {
                entry = &d;
                break;
            }
        if (entry == nullptr) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to find disk map entry for lun %s",
                    e.getUuid().c_str());
            return kDiskMapMissing;
        }
        ho->addAttr("uniqueId", entry->getCompUuid());
        ho->addAttr("index", entry->getDiskIndex());
        ho->addAttr("volumeStartOffset", e.startOffset());
        ho->addAttr("volumeLength", e.length());
        ho->addAttr("pvUuid", pvuuid);
        objects.addChildBack(ho.release());
    }
    catalogString = objects.serialize(false);
    return 0;
}

int OsdepVdsManager::getLunExtentFromMetadata(XmlCommand* hostObject, std::vector<LunExtent>& lunExtents) {
    std::string id;
    std::string offset;
    std::string length;
    if (hostObject == nullptr || !hostObject->findValue("uniqueId", id, nullptr) ||
        !hostObject->findValue("volumeStartOffset", offset, nullptr) ||
        !hostObject->findValue("volumeLength", length, nullptr)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s: Failed to scan volume from metadata: Invalid host object XML attributes", "getLunExtentFromMetadata");
        return kBadXml;
    }
    lunExtents.emplace_back(id, std::strtoull(offset.c_str(), nullptr, 10), std::strtoull(length.c_str(), nullptr, 10));
    return 0;
}
