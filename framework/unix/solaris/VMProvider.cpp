#include "framework/unix/solaris/VMProvider.h"

#include <cctype>

#include "framework/unix/solaris/OsdepVdsManager.h"
#include "framework/unix/solaris/ZVolProvider.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/KeldoraLogger.h"

const char* const KDR_VM_TYPE_LVM = "LVM";
const char* const KDR_VM_TYPE_ZVOL = "Zvol";
const char* const KDR_VM_TYPE_ASM = "ASM";
const char* const KDR_VM_TYPE_NONE = "None";

bool VMProvider::isDiskName(const std::string& name) {
    if (name.size() < 3 || name[0] != 'c') return false;
    size_t i = 1;
    while (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i]))) ++i;
    return i > 1 && i < name.size() && (name[i] == 't' || name[i] == 'd');
}

int VMProvider::discoverVmtype(const std::string& devPath, std::string& type) {
    const size_t slash = devPath.rfind('/');
    const std::string base = slash == std::string::npos ? devPath : devPath.substr(slash + 1);
    if (isDiskName(base)) {
        type = KDR_VM_TYPE_NONE;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Vmtype for %s is %s, zvol and asm claim device skipped",
                devPath.c_str(), type.c_str());
        return 0;
    }
    if (ZVolProvider().claimDevice(devPath))
        type = KDR_VM_TYPE_ZVOL;
    else if (ASMProvider().claimDevice(devPath))
        type = KDR_VM_TYPE_ASM;
    else
        type = KDR_VM_TYPE_NONE;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Vmtype for %s is %s", devPath.c_str(), type.c_str());
    return 0;
}

int VMProvider::discoverVmtypeFromMetadata(const std::string& metadata, std::string& type) {
    const char* const who = "discoverVmtypeFromMetadata";
    type = KDR_VM_TYPE_NONE;
    XmlCommand doc;
    XmlCommand::deserialize(doc, metadata);
    if (doc.name.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to scan LVM volume : Failed to deserialize XML string",
                who);
        return NOT_XML;
    }
    if (doc.name != "logicalVolume") {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to scan LVM volume : Invalid XML string", who);
        return NOT_LVM_VOLUME;
    }
    if (doc.optValue("isLVM", "false") == "false") {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to scan LVM volume from metadata: Not an LVM volume",
                who);
        return NOT_LVM_VOLUME;
    }
    const std::string lvmType = doc.optValue("lvmType", "nativeLVM");
    if (lvmType == "zfs")
        type = KDR_VM_TYPE_ZVOL;
    else if (lvmType == "asm")
        type = KDR_VM_TYPE_ASM;
    else if (lvmType == "nativeLVM" || lvmType.empty())
        type = KDR_VM_TYPE_LVM;
    return 0;
}

// --- plain slices

int DummyVMProvider::findVMDiskExtents(const std::string& vmDev, std::vector<std::string>& /*pvList*/,
                                       std::vector<LunExtent>& lunExtents, std::vector<LunDesc>& /*virtualDisks*/) {
    return OsdepVdsManager::current().findScsiDiskExtents(vmDev, lunExtents);
}

int DummyVMProvider::getVolMetadata(const std::string& volPath, const std::vector<DiskMapDetails>& diskmap,
                                    std::string& catalogString) {
    XmlCommandPtr lv(catalogString.empty() ? new XmlCommand("logicalVolume", 0u)
                                           : XmlCommand::deserialize(catalogString));
    if (!lv || lv->name.empty()) return NOT_XML;
    lv->addAttr("isLVM", "false");
    lv->addAttr("volName", volPath);
    OsdepVdsManager& dm = OsdepVdsManager::current();
    std::vector<LunExtent> extents;
    std::vector<LunDesc> virtualDisks;
    int rc = dm.findLunExtents(volPath, extents, virtualDisks, false);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to find LUN extents to get FS metadata for volume %s",
                volPath.c_str());
        return rc;
    }
    std::string leXml;
    rc = dm.getLunExtentMetadata(extents, "", diskmap, leXml, std::vector<std::string>());
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "Failed to find LUN extent metadata to get FS metadata for volume %s", volPath.c_str());
        return rc;
    }
    XmlCommandPtr objects(XmlCommand::deserialize(leXml));
    lv->inheritChildren(objects.get());
    if (!extents.empty())
        lv->addAttr("uniqueId", extents[0].getUuid() + ":" + std::to_string(extents[0].startOffset()) + ":" +
                                    std::to_string(extents[0].length()));
    catalogString = lv->serialize(false);
    return 0;
}

int DummyVMProvider::findMountpoints(const std::string& dev, std::vector<std::string>& mountpoints) {
    std::string mp;
    if (OsdepVdsManager::current().findDevMountpoint(dev, mp) == 0)
        mountpoints.push_back(mp);
    else
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s is not mounted", dev.c_str());
    return 0;
}
