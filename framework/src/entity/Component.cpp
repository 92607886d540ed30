#include "framework/src/entity/Component.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "framework/src/vdsmanager/VdsManager.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/config/XmlOperations.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {

const char* const kLunExtents = "LunExtents";
const char* const kVolumeMetadata = "VolumeMetadata";

// The element of a saved text, or null for an empty or unreadable one.
XmlCommand* parsedElement(const std::string& text)
{
    std::unique_ptr<XmlCommand> x(XmlCommand::deserialize(text));
    if (!x || x->name.empty())
        return nullptr;
    return x.release();
}

void writeIdentity(XmlCommand& x, const Component& c)
{
    x.addAttr(LOGICALCOMPONENT_ATTR_NAME, c.getName());
    x.addAttr(LOGICALCOMPONENT_ATTR_TYPE, c.getType());
    x.addAttr(LOGICALCOMPONENT_ATTR_DESCRIPTION, c.getDescription());
    x.addAttrUint64(LOGICALCOMPONENT_ATTR_TOTALSIZE, c.getTotalSize());
    x.addAttrUint64(LOGICALCOMPONENT_ATTR_FREESPACE, c.getFreeSpace());
}

// Parses `xml` and checks its root; logs and gives null when it is not `element`.
std::unique_ptr<XmlCommand> rootNamed(const std::string& xml, const std::string& element, const char* who)
{
    std::unique_ptr<XmlCommand> root(XmlCommand::deserialize(xml));
    if (!root || root->name != element) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: expected element %s in %s", who, element.c_str(),
                xml.c_str());
        return nullptr;
    }
    return root;
}

// Reads the identity and sizes; the sizes are required, the texts default to empty
// because the writer leaves empty values out.
bool readIdentity(const XmlCommand& root, Component& c, const std::string& xml, const char* who)
{
    for (const std::string* attr : {&LOGICALCOMPONENT_ATTR_FREESPACE, &LOGICALCOMPONENT_ATTR_TOTALSIZE}) {
        if (root.findValue(attr->c_str()) == nullptr) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: attribute %s missing in %s", who, attr->c_str(),
                    xml.c_str());
            return false;
        }
    }
    c.setDescription(root.optValue(LOGICALCOMPONENT_ATTR_DESCRIPTION, ""));
    c.setFreeSpace(std::strtoull(root.findValue(LOGICALCOMPONENT_ATTR_FREESPACE.c_str()), nullptr, 0));
    c.setName(root.optValue(LOGICALCOMPONENT_ATTR_NAME, ""));
    c.setTotalSize(std::strtoull(root.findValue(LOGICALCOMPONENT_ATTR_TOTALSIZE.c_str()), nullptr, 0));
    c.setType(root.optValue(LOGICALCOMPONENT_ATTR_TYPE, ""));
    return true;
}

template <typename LIST, typename PTR>
void removeSame(LIST& list, const PTR& p)
{
    auto it = std::find_if(list.begin(), list.end(), [&](const PTR& e) { return e.get() == p.get(); });
    if (it != list.end())
        list.erase(it);
}

}  // namespace

Component::Component(const std::string& name, const std::string& displayName, const std::string& type,
                     const std::string& description, uint64_t totalSize, uint64_t freeSpace)
    : ProtectableEntity(name, displayName, type, description, true), totalSize_(totalSize), freeSpace_(freeSpace)
{
}

int Component::setTotalSize(const uint64_t& size)
{
    totalSize_ = size;
    return 0;
}

int Component::setFreeSpace(const uint64_t& size)
{
    freeSpace_ = size;
    return 0;
}

// ---- LogicalComponent

int LogicalComponent::addLogicalComponent(std::shared_ptr<LogicalComponent> c)
{
    logicalComponents_.push_back(std::move(c));
    return 0;
}

int LogicalComponent::removeLogicalComponent(std::shared_ptr<LogicalComponent> c)
{
    removeSame(logicalComponents_, c);
    return 0;
}

int LogicalComponent::addPhysicalComponent(std::shared_ptr<PhysicalComponent> c)
{
    physicalComponents_.push_back(std::move(c));
    return 0;
}

int LogicalComponent::removePhysicalComponent(std::shared_ptr<PhysicalComponent> c)
{
    removeSame(physicalComponents_, c);
    return 0;
}

int LogicalComponent::saveAsXml(std::string& savedXml)
{
    XmlCommand x(LOGICALCOMPONENT_ELEMENT, 0u);
    writeIdentity(x, *this);
    if (!logicalComponents_.empty()) {
        XmlCommand* list = new XmlCommand(LOGICALCOMPONENTS_ELEMENT, 0u);
        for (const auto& c : logicalComponents_) {
            std::string text;
            c->saveAsXml(text);
            list->addChild(parsedElement(text));
        }
        x.addChild(list);
    }
    if (!physicalComponents_.empty()) {
        XmlCommand* list = new XmlCommand(PHYSICALCOMPONENTS_ELEMENT, 0u);
        for (const auto& c : physicalComponents_) {
            std::string text;
            c->saveAsXml(text);
            list->addChild(parsedElement(text));
        }
        x.addChild(list);
    }
    savedXml = x.serialize(false);
    return 0;
}

int LogicalComponent::loadFromXml(const std::string& savedXml)
{
    static const char* const who = "LogicalComponent::loadFromXml";
    std::unique_ptr<XmlCommand> root = rootNamed(savedXml, LOGICALCOMPONENT_ELEMENT, who);
    if (!root || !readIdentity(*root, *this, savedXml, who))
        return -EINVAL;
    if (root->children == nullptr) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: no %s in %s", who, PHYSICALCOMPONENTS_ELEMENT.c_str(),
                savedXml.c_str());
        return 0;
    }
    bool loaded = false;
    for (XmlCommand* list = root->children; list != nullptr; list = list->next) {
        if (list->name != PHYSICALCOMPONENTS_ELEMENT)
            continue;
        for (XmlCommand* e = list->children; e != nullptr; e = e->next) {
            if (e->name != PHYSICALCOMPONENT_ELEMENT)
                continue;
            auto pc = std::make_shared<PhysicalComponent>();
            if (pc->loadFromXml(e->serialize(false)) == 0) {
                physicalComponents_.push_back(pc);
                loaded = true;
            }
        }
    }
    return loaded ? 0 : -1;
}

// ---- PhysicalComponent

PhysicalComponent::PhysicalComponent(const std::string& name, const std::string& displayName,
                                     const std::string& type, const std::string& description, uint64_t totalSize,
                                     uint64_t freeSpace, std::shared_ptr<FilesetDesc> filesetDesc, bool forceoob)
    : Component(name, displayName, type, description, totalSize, freeSpace), filesetDesc_(std::move(filesetDesc)),
      forceoob_(forceoob)
{
}

int PhysicalComponent::initialize()
{
    std::vector<LunDesc> virtualDisks;
    return initialize(virtualDisks);
}

int PhysicalComponent::initialize(std::vector<LunDesc>& virtualDisks)
{
    if (initialized_)
        return 0;
    if (!filesetDesc_)
        return -1;
    if (forceoob_)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "PhysicalComponent::initialize forceoob_ %d", static_cast<int>(forceoob_));
    const std::string path = filesetDesc_->getPath();
    VdsManager& vds = vdsManager();
    uint64_t total = getTotalSize(), free = getFreeSpace();
    int rc = vds.findVolumeUuid(path, volumeUuid_, forceoob_);
    if (rc == 0) {
        rc = vds.computeSize(path, &total, &free, forceoob_);
        setTotalSize(total);
        setFreeSpace(free);
    }
    if (rc == 0)
        rc = vds.findLunExtents(path, lunExtents_, virtualDisks, forceoob_);
    if (rc == 0) {
        initialized_ = true;
        return 0;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
            "PhysicalComponent: Failed initializing volume and lun extent properties for volpath %s, err %d",
            path.c_str(), rc);
    return rc == -1 ? VOLUME_DETAILS_UNKNOWN : rc;
}

int PhysicalComponent::init(const std::string& /*volPath*/, std::string lvuuid, uint64_t size)
{
    if (initialized_)
        return 0;
    volumeUuid_ = filesetDesc_ ? filesetDesc_->getPath() : std::string();
    std::vector<LunDesc> none;
    if (vdsManager().findLunExtents(volumeUuid_, lunExtents_, none, forceoob_) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "PhysicalComponent::init failed to find lun extents. Falling back to using a single virtual lun "
                "extent");
        lunExtents_.push_back(LunExtent(lvuuid, 0, size));
    }
    initialized_ = true;
    return 0;
}

int PhysicalComponent::saveAsXml(std::string& savedXml)
{
    XmlCommand x(PHYSICALCOMPONENT_ELEMENT, 0u);
    writeIdentity(x, *this);
    if (filesetDesc_) {
        std::string text;
        filesetDesc_->saveAsXml(text);
        x.addChild(parsedElement(text));
    }
    if (!lunExtents_.empty()) {
        XmlCommand* list = new XmlCommand(kLunExtents, 0u);
        for (const LunExtent& e : lunExtents_) {
            std::string text;
            e.saveAsXml(text);
            list->addChild(parsedElement(text));
        }
        x.addChild(list);
    }
    if (!volumeMetadata_.empty()) {
        XmlCommand* meta = new XmlCommand(kVolumeMetadata, 0u);
        meta->addChild(parsedElement(volumeMetadata_));
        x.addChild(meta);
    }
    savedXml = x.serialize(false);
    return 0;
}

int PhysicalComponent::loadFromXml(const std::string& savedXml)
{
    static const char* const who = "PhysicalComponent::loadFromXml";
    std::unique_ptr<XmlCommand> root = rootNamed(savedXml, PHYSICALCOMPONENT_ELEMENT, who);
    if (!root || !readIdentity(*root, *this, savedXml, who))
        return -EINVAL;
    if (root->children == nullptr) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: no %s in %s", who, FILESETDESC_ELEMENT.c_str(),
                savedXml.c_str());
        return -EINVAL;
    }
    bool loaded = false;
    for (XmlCommand* e = root->children; e != nullptr; e = e->next) {
        if (e->name != FILESETDESC_ELEMENT)
            continue;
        filesetDesc_ = std::make_shared<FilesetDesc>();
        if (filesetDesc_->loadFromXml(e->serialize(false)) == 0)
            loaded = true;
    }
    return loaded ? 0 : -1;
}
