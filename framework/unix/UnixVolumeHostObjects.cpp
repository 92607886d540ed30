// The providers' reading of "hostObject" elements and of extent lists.
#include <cstdint>
#include <limits>
#include <strings.h>

#include "framework/unix/UnixVdsManager.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {
constexpr int kBadXml = 5189;
}

int UnixVdsManager::parseVolume(XmlCommand* hostObject, ScanMap& scanMap) {
    if (hostObject == nullptr || hostObject->name != "hostObject") {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to parse volume metadata: Invalid host object XML");
        return kBadXml;
    }
    const uint64_t none = std::numeric_limits<uint64_t>::max();
    const std::string uniqueId = hostObject->optValue("uniqueId", "");
    const std::string localId = hostObject->optValue("localId", "");
    uint64_t offset = hostObject->optValueUInt64("volumeStartOffset", none);
    const uint64_t length = hostObject->optValueUInt64("volumeLength", none);
    if (uniqueId.empty() || offset == none || length == none) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to scan volume from metadata: Invalid host object XML");
        return kBadXml;
    }
    convertToCylinders(hostObject, offset);
    LunDesc lun;
    lun.lunUuid = uniqueId;
    lun.lunScsiId = hostObject->optValue("scsiId", "");
    if (localId.size() >= 4 && ::strncasecmp(localId.c_str(), "pci ", 4) == 0) {
        lun.lunIdType = LUNID_TYPE_PCI_HCTL;
        lun.lunLocalId = localId.substr(4);
    } else if (localId.size() >= 5 && ::strncasecmp(localId.c_str(), "hctl ", 5) == 0) {
        lun.lunIdType = LUNID_TYPE_HCTL;
        lun.lunLocalId = localId.substr(5);
    }
    scanMap.lunDesc_ = lun;
    scanMap.partProp_ = new PartitionProp(length, offset == 0, offset, 1, -1, -1);
    return 0;
}

bool UnixVdsManager::lunExtentsMatch(const std::vector<LunExtent>& left, const std::vector<LunExtent>& right) {
    if (left.size() != right.size()) return false;
    for (const LunExtent& l : left) {
        bool found = false;
        for (const LunExtent& r : right) found = found || l == r;
        if (!found) return false;
    }
    return true;
}
