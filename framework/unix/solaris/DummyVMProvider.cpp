// The provider of a plain disk slice: its one extent and its part of the volume metadata.
#include <memory>

#include "framework/unix/solaris/OsdepVdsManager.h"
#include "framework/unix/solaris/LVMMgr.h"
#include "framework/unix/solaris/VMProvider.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"

namespace {

// The installed device manager, or the process's own one.
OsdepVdsManager& osdep() {
    // A manager of another class makes the cast yield null, and the extent calls below then go to
    // the process's own OsdepVdsManager.
    if (auto* m = dynamic_cast<OsdepVdsManager*>(&vdsManager())) return *m;
    return KeldoraSingleton<OsdepVdsManager>::ref();
}

}  // namespace

int DummyVMProvider::findVMDiskExtents(const std::string& vmDev, std::vector<std::string>& /*pvList*/,
                                       std::vector<LunExtent>& lunExtents, std::vector<LunDesc>& /*virtualDisks*/) {
    // pvList and virtualDisks stay as they came in: a plain slice answers through lunExtents
    // alone.
    return osdep().findScsiDiskExtents(vmDev, lunExtents);
}

int DummyVMProvider::getVolMetadata(const std::string& volPath, const std::vector<DiskMapDetails>& diskmap,
                                    std::string& catalogString) {
    // Empty input starts a new element; otherwise the parsed root is extended and keeps its
    // children. catalogString is written only at the end, so an early return leaves the caller's
    // text unchanged.
    XmlCommandPtr lv(catalogString.empty() ? new XmlCommand("logicalVolume", 0u)
                                           : XmlCommand::deserialize(catalogString));
    if (!lv || lv->name.empty()) return NOT_XML;
    lv->addAttr("isLVM", "false");
    lv->addAttr("volName", volPath);
    OsdepVdsManager& dm = osdep();
    std::vector<LunExtent> extents;
    std::vector<LunDesc> virtualDisks;
    int rc = dm.findLunExtents(volPath, extents, virtualDisks, false);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to find LUN extents to get FS metadata for volume %s",
                volPath);
        return rc;
    }
    std::string leXml;
    rc = dm.getLunExtentMetadata(extents, "", diskmap, leXml, std::vector<std::string>());
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "Failed to find LUN extent metadata to get FS metadata for volume %s", volPath);
        return rc;
    }
    XmlCommandPtr objects(XmlCommand::deserialize(leXml));
    if (objects && objects->children != nullptr) {
        // In front of the children already there, in their own order.
        XmlCommand* moved = objects->children;
        // Detached before relinking, so that the chain hangs from lv alone when objects is
        // destroyed.
        objects->children = nullptr;
        XmlCommand* last = moved;
        while (last->next != nullptr) last = last->next;
        // New children A and B in front of an old C give A, B, C.
        last->next = lv->children;
        lv->children = moved;
    }
    // The id is built from the first extent only: uuid U, start 0 and length 2048 give "U:0:2048".
    // Without extents the attribute is not set.
    if (!extents.empty()) {
        const LunExtent& first = extents.front();
        lv->addAttr("uniqueId",
                    first.getUuid() + ":" + std::to_string(first.startOffset()) + ":" + std::to_string(first.length()));
    }
    catalogString = lv->serialize(false);
    return 0;
}
