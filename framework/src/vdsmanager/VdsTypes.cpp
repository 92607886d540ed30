#include "framework/src/vdsmanager/VdsTypes.h"

#include <strings.h>

#include <algorithm>
#include <cctype>

#include "qrn/common/config/XmlCommand.h"

const char* const FileSystemProp::UNKNOWN_FSTYPE_NAME = "__unknown__";

namespace {

const char* const kNoPage83 = "inquiry_vpd_page_83_not_supported";

bool iequals(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

bool isHctl(LUN_IDENTIFIER_TYPE t) { return t == LUNID_TYPE_HCTL || t == LUNID_TYPE_HCTL_WITH_PAGE83_ABILITY; }

bool hasPage83(LUN_IDENTIFIER_TYPE t)
{
    return t == SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER || t == LUNID_TYPE_HCTL_WITH_PAGE83_ABILITY;
}

std::string upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

}  // namespace

bool LunDesc::operator==(const LunDesc& rhs) const
{
    if (isHctl(lunIdType) && isHctl(rhs.lunIdType) && !scsiAddrs.empty())
        return scsiAddrs == rhs.scsiAddrs;
    if (hasPage83(lunIdType) && hasPage83(rhs.lunIdType))
        return iequals(lunUuid, rhs.lunUuid);
    if (lunIdType == rhs.lunIdType)
        return iequals(lunLocalId, rhs.lunLocalId);
    // The marker names no LUN, in whatever case it was stored (an extent upper-cases it).
    return !lunUuid.empty() && !rhs.lunUuid.empty() && !iequals(lunUuid, kNoPage83) &&
           !iequals(rhs.lunUuid, kNoPage83) && iequals(lunUuid, rhs.lunUuid);
}

LunExtent::LunExtent(const std::string& deviceUuid, uint64_t offset, uint64_t length)
    : startOffset_(offset), length_(length)
{
    lunDesc_.lunUuid = upper(deviceUuid);
    lunDesc_.lunIdType = SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER;
}

LunExtent::LunExtent(const LunDesc& lunDesc, uint64_t offset, uint64_t length)
    : lunDesc_(lunDesc), startOffset_(offset), length_(length)
{
}

bool LunExtent::operator==(const LunExtent& rhs) const
{
    return startOffset_ == rhs.startOffset_ && length_ == rhs.length_ && lunDesc_ == rhs.lunDesc_;
}

int LunExtent::saveAsXml(std::string& out) const
{
    XmlCommand x("LunExtent", 0u);
    x.addAttr("uuid", lunDesc_.lunUuid);
    x.addAttrUint64("startOffset", startOffset_);
    x.addAttrUint64("length", length_);
    out = x.serialize(false);
    return 0;
}

int HBAPort::saveAsXml(std::string& out) const
{
    XmlCommand x("HBAPort", 0u);
    x.addAttr("nodename", wwnNode_);
    x.addAttr("portname", wwnPort_);
    x.addAttr("vendor", vendor_);
    x.addAttr("model", model_);
    x.addAttr("firmware", firmware_);
    x.addAttr("status", status_ == ONLINE ? "online" : "offline");
    out = x.serialize(false);
    return 0;
}

int IscsiAdapter::saveAsXml(std::string& out) const
{
    XmlCommand x("IscsiAdapter", 0u);
    x.addAttr("initiatorname", initiatorName_);
    x.addAttr("portalip", ipaddress_);
    x.addAttrUint32("portalport", port_);
    out = x.serialize(false);
    return 0;
}
