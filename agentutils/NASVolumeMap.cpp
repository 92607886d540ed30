#include "agentutils/NASVolumeMap.h"

#include "qrn/common/config/XmlCommand.h"

namespace {
const char* const kVolume = "volume";
const char* const kName = "name";
const char* const kUuid = "uuid";
const char* const kMountpoint = "mountpoint";
const char* const kJunctionPath = "junctionPath";
const char* const kParentVolume = "parentVolume";
const char* const kRelativePath = "relativePath";
const char* const kExportPath = "exportPath";
const char* const kJunctionChild = "junction-path";
const char* const kParentChild = "parent-volume";

XmlCommand* textChild(const char* name, const std::string& text) {
    auto* child = new XmlCommand(name, 0u);
    child->value = text;
    return child;
}

// The first child of that name sets the field; "null" stands for no value.
void readChild(XmlCommand* node, const char* name, std::string& field) {
    if (XmlCommand* child = node->findChild(name)) field = child->value == "null" ? std::string() : child->value;
}
}  // namespace

XmlCommand* NASVolumeMap::toConnectorXmlNode() const {
    auto* node = new XmlCommand(kVolume, 0u);
    node->addAttr(kName, volName_);
    node->addAttr(kUuid, volUuid_);
    node->addAttr(kMountpoint, mntpt_);
    node->addAttr(kJunctionPath, junctionPath_);
    node->addAttr(kParentVolume, parentVolume_);
    node->addAttr(kRelativePath, relativePath_);
    node->addAttr(kExportPath, exportPath_);
    return node;
}

int NASVolumeMap::fromConnectorXmlNode(XmlCommand* node) {
    if (node->name != kVolume) return 1;
    volName_ = node->optValue(kName, "");
    volUuid_ = node->optValue(kUuid, "");
    parentVolume_ = node->optValue(kParentVolume, "");
    junctionPath_ = node->optValue(kJunctionPath, "");
    relativePath_ = node->optValue(kRelativePath, "");
    mntpt_ = node->optValue(kMountpoint, "");
    exportPath_ = node->optValue(kExportPath, "");
    return 0;
}

XmlCommand* NASVolumeMap::toXmlNode() const {
    auto* node = new XmlCommand(kVolume, 0u);
    node->addAttr(kName, volName_);
    node->addAttr(kUuid, volUuid_);
    node->addChild(textChild(kJunctionChild, junctionPath_));
    node->addChild(textChild(kParentChild, parentVolume_));
    return node;
}

int NASVolumeMap::fromXmlNode(XmlCommand* node) {
    if (node->name != kVolume) return 1;
    volName_ = node->optValue(kName, "");
    volUuid_ = node->optValue(kUuid, "");
    readChild(node, kJunctionChild, junctionPath_);
    readChild(node, kParentChild, parentVolume_);
    relativePath_ = node->optValue(kRelativePath, "");
    mntpt_ = node->optValue(kMountpoint, "");
    return 0;
}
