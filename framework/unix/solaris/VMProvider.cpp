#include "framework/unix/solaris/VMProvider.h"

#include <cctype>

#include "framework/unix/solaris/ASMProvider.h"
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

namespace {

// A disk by its name, bare or at the end of a device path. A dataset ("p/c1data") or a
// zvol ("/dev/zvol/dsk/p/c1data") may end in such a name too: its pool decides.
bool namesPlainDisk(const std::string& devPath) {
    const size_t slash = devPath.rfind('/');
    if (slash == std::string::npos) return VMProvider::isDiskName(devPath);
    if (devPath[0] != '/' || devPath.compare(0, 10, "/dev/zvol/") == 0) return false;
    return VMProvider::isDiskName(devPath.substr(slash + 1));
}

}  // namespace

int VMProvider::discoverVmtype(const std::string& devPath, std::string& type) {
    if (namesPlainDisk(devPath)) {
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
