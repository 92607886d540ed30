#include "qrn/common/config/SanPortDetails.h"

#include <strings.h>

#include "qrn/common/config/XmlCommand.h"

namespace {

const char kHbaPort[] = "HBAPort";
const char kIscsiAdapter[] = "IscsiAdapter";
const char kWwpn[] = "wwpn";
const char kWwnn[] = "wwnn";
const char kInitiatorName[] = "initiatorName";
const char kPortalIp[] = "portalIP";
const char kStatus[] = "status";
const char kLoginStatus[] = "loginStatus";

} // namespace

std::string SanPortDetails::toXml(const char* elementName, const char* idAttr, const char* ipAttr) const
{
    XmlCommandPtr element(new XmlCommand(elementName, 0u));
    element->addAttr(idAttr, iqnorportwwn);
    element->addAttr(ipAttr, ipornodewwn);
    element->addAttr(kStatus, state == STATE_ONLINE ? "online" : state == STATE_OFFLINE ? "offline" : "");
    element->addAttr(kLoginStatus, loginStatus ? "loggedin" : "loggedoff");
    return element->serialize(false);
}

std::string SanPortDetails::toXmlHbaPort() { return toXml(kHbaPort, kWwpn, kWwnn); }

std::string SanPortDetails::toXmlIscsiAdapter() { return toXml(kIscsiAdapter, kInitiatorName, kPortalIp); }

std::string SanPortDetails::saveAsXml()
{
    if (type == TYPE_FC)
        return toXmlHbaPort();
    if (type == TYPE_ISCSI)
        return toXmlIscsiAdapter();
    return std::string();
}

void SanPortDetails::applyStatus(const XmlCommand* element)
{
    state = STATE_UNKNOWN;
    loginStatus = false;
    const std::string status = element->optValue(kStatus, "");
    if (!status.empty())
        state = strcasecmp(status.c_str(), "online") == 0 ? STATE_ONLINE : STATE_OFFLINE;
    const std::string login = element->optValue(kLoginStatus, "");
    loginStatus = strcasecmp(login.c_str(), "loggedin") == 0;
}

int SanPortDetails::fromXmlHbaPort(XmlCommand* element)
{
    if (element == nullptr || element->name != kHbaPort)
        return 1;
    const std::string wwnn = element->optValue(kWwnn, "");
    const std::string wwpn = element->optValue(kWwpn, "");
    if (wwnn.empty() && wwpn.empty())
        return 1;
    type = TYPE_FC;
    ipornodewwn = wwnn;
    iqnorportwwn = wwpn;
    applyStatus(element);
    return 0;
}

int SanPortDetails::fromXmlIscsiAdapter(XmlCommand* element)
{
    if (element == nullptr || element->name != kIscsiAdapter)
        return 1;
    const std::string initiator = element->optValue(kInitiatorName, "");
    if (initiator.empty())
        return 1;
    type = TYPE_ISCSI;
    ipornodewwn = element->optValue(kPortalIp, "");
    iqnorportwwn = initiator;
    applyStatus(element);
    return 0;
}

int SanPortDetails::fromXml(XmlCommand* element)
{
    if (element == nullptr)
        return 1;
    if (fromXmlHbaPort(element) == 0)
        return 0;
    return fromXmlIscsiAdapter(element) == 0 ? 0 : 1;
}
