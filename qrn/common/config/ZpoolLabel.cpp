/*
 * Copies a label's fields to and from the attributes of one caller-owned element, one attribute
 * per field. The writer and the reader are tied together by nothing but the attribute names, so a
 * name changed in one has to change in the other, or the field silently reads back as "" or 0.
 */
#include "qrn/common/config/ZpoolLabel.h"

#include "qrn/common/config/XmlCommand.h"

int ZpoolLabel::toXmlAttrs(XmlCommand* element)
{
    // Null is accepted, and the result is 0 just as after a full write, so the return value does
    // not tell the caller which happened.
    if (element == nullptr)
        return 0;
    element->addAttr("poolName", poolName_);
    element->addAttr("timestamp", timestamp_);
    element->addAttrUint64("state", state_);
    element->addAttrUint64("version", version_);
    element->addAttrUint64("txg", txg_);
    element->addAttrUint64("poolGuid", poolGuid_);
    element->addAttrUint64("hostid", hostid_);
    element->addAttr("hostName", hostname_);
    element->addAttrUint64("topGuid", topGuid_);
    // guid_ travels under the name pvUuid, and fromXmlAttrs asks for that same name.
    element->addAttrUint64("pvUuid", guid_);
    element->addAttrUint64("vdevChildren", vdevChildren_);
    element->addAttrUint64("ashift", ashift_);
    element->addAttrUint64("asize", asize_);
    element->addAttrUint64("isLog", islog_);
    element->addAttrUint64("metaslabArray", metaslabArray_);
    element->addAttrUint64("metaslabShift", metaslabShift_);
    return 0;
}

int ZpoolLabel::fromXmlAttrs(XmlCommand* element)
{
    // Without an element the fields keep their earlier values; they are not reset to the defaults.
    if (element == nullptr)
        return 0;
    poolName_ = element->optValue("poolName", "");
    timestamp_ = element->optValue("timestamp", "");
    state_ = element->optValueUInt64("state", 0);
    version_ = element->optValueUInt64("version", 0);
    txg_ = element->optValueUInt64("txg", 0);
    poolGuid_ = element->optValueUInt64("poolGuid", 0);
    hostid_ = element->optValueUInt64("hostid", 0);
    hostname_ = element->optValue("hostName", "");
    topGuid_ = element->optValueUInt64("topGuid", 0);
    guid_ = element->optValueUInt64("pvUuid", 0);
    vdevChildren_ = element->optValueUInt64("vdevChildren", 0);
    ashift_ = element->optValueUInt64("ashift", 0);
    asize_ = element->optValueUInt64("asize", 0);
    islog_ = element->optValueUInt64("isLog", 0);
    metaslabArray_ = element->optValueUInt64("metaslabArray", 0);
    metaslabShift_ = element->optValueUInt64("metaslabShift", 0);
    return 0;
}
