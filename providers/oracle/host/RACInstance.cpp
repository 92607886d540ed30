#include "providers/oracle/host/RACInstance.h"

#include "qrn/common/config/XmlCommand.h"

int RACInstance::saveAsXml(std::string& savedXml) const
{
    if (name_.empty())
        return 0;
    XmlCommand element("instance", 0u);
    element.addAttr("name", name_);
    element.addAttrInt32("number", number_);
    element.addAttr("hostname", hostname_);
    element.addAttr("hostip", hostip_);
    savedXml = element.serialize(false);
    return 0;
}
