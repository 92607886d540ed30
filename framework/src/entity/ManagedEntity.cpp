/*
 * Keeps the identity of an entity (name, display name, type, path, description) and moves it to
 * and from XML. Loading stores the source text beside the parsed fields, and getEntityXml later
 * builds on that text. isSame decides whether a name, path and type denote this entity, by rules
 * that depend on the type. The setters store what they are given without checks.
 */
#include "framework/src/entity/ManagedEntity.h"

#include <memory>

#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/config/XmlOperations.h"

namespace {
const char* const kHyperVWriter = "Microsoft Hyper-V VSS Writer";
const char* const kSqlServerWriter = "SqlServerWriter";
}  // namespace

ManagedEntity::ManagedEntity(const std::string& name, const std::string& displayName, const std::string& type,
                             const std::string& desc)
    : name_(name), displayName_(displayName), type_(type), desc_(desc)
{
}

ManagedEntity::ManagedEntity(const std::string& name, const std::string& displayName, const std::string& type,
                             const std::string& desc, const std::string& path)
    : name_(name), displayName_(displayName), type_(type), desc_(desc), path_(path)
{
}

ManagedEntity::ManagedEntity(const std::string& xml)
{
    // The result is dropped, so after a text that cannot be loaded the entity simply has its
    // default fields.
    loadIdentity(xml);
}

// Leaves the path as it was; the overload with a fourth string replaces it too.
int ManagedEntity::setIdentity(const std::string& name, const std::string& displayName, const std::string& type)
{
    name_ = name;
    displayName_ = displayName;
    type_ = type;
    return 0;
}

int ManagedEntity::setIdentity(const std::string& name, const std::string& displayName, const std::string& type,
                               const std::string& path)
{
    name_ = name;
    displayName_ = displayName;
    type_ = type;
    path_ = path;
    return 0;
}

int ManagedEntity::setDiscoveryTime(const ACE_Time_Value& t)
{
    discoveryTime_ = t;
    return 0;
}

int ManagedEntity::setDescription(const std::string& desc)
{
    desc_ = desc;
    return 0;
}

void ManagedEntity::setRecoverable(bool r) { recoverable_ = r; }

int ManagedEntity::setName(const std::string& name)
{
    name_ = name;
    return 0;
}

int ManagedEntity::setType(const std::string& type)
{
    type_ = type;
    return 0;
}

int ManagedEntity::setPath(const std::string& path)
{
    path_ = path;
    return 0;
}

int ManagedEntity::setIndex(const std::string& index)
{
    index_ = index;
    return 0;
}

void ManagedEntity::setDisplayName(const std::string& displayName) { displayName_ = displayName; }

int ManagedEntity::getIdentity(std::string& name, std::string& displayName, std::string& type) const
{
    name = name_;
    displayName = displayName_;
    type = type_;
    return 0;
}

int ManagedEntity::getIdentity(std::string& name, std::string& displayName, std::string& type,
                               std::string& path) const
{
    getIdentity(name, displayName, type);
    path = path_;
    return 0;
}

int ManagedEntity::getDiscoveryTime(ACE_Time_Value& t) const
{
    t = discoveryTime_;
    return 0;
}

std::string ManagedEntity::getEntityXml() const
{
    std::unique_ptr<XmlCommand> root;
    // Starting from the loaded text carries along attributes and children that this class does not
    // know. A bare element is used when nothing was loaded or the text no longer parses.
    if (!savedXml_.empty())
        root.reset(XmlCommand::deserialize(savedXml_));
    if (!root)
        root.reset(new XmlCommand(ENTITY_ELEMENT, 0u));
    root->addAttr(ENTITY_NAME, name_);
    root->addAttr(ENTITY_PATH, path_);
    root->addAttr(ENTITY_TYPE, type_);
    root->addAttr(ENTITY_DISPLAY_NAME, displayName_);
    root->addAttr(ENTITY_DESCRIPTION, desc_);
    root->addAttr(ENTITY_INDEX, index_);
    return root->serialize(false);
}

int ManagedEntity::loadEntityFromXml(const std::string& xml)
{
    return loadIdentity(xml);
}

// Not virtual, so the constructor loads with this class's rules.
int ManagedEntity::loadIdentity(const std::string& xml)
{
    std::unique_ptr<XmlCommand> root(XmlCommand::deserialize(xml));
    if (!root)
        return -1;
    // Values are gathered in locals first, so a missing name or type returns -1 with the entity
    // untouched.
    std::string name, type, displayName, path, desc;
    if (!root->findValue(ENTITY_NAME, name, nullptr) || !root->findValue(ENTITY_TYPE, type, nullptr))
        return -1;
    // Display name and path are optional, and when absent they overwrite the fields with empty
    // strings. An absent description, by contrast, keeps the current one.
    root->findValue(ENTITY_DISPLAY_NAME, displayName, nullptr);
    root->findValue(ENTITY_PATH, path, nullptr);
    // The qualified call bypasses any override in a derived class.
    ManagedEntity::setIdentity(name, displayName, type, path);
    if (root->findValue(ENTITY_DESCRIPTION, desc, nullptr))
        ManagedEntity::setDescription(desc);
    // Saved only after a successful load, so getEntityXml does not build on a rejected text.
    savedXml_ = xml;
    return 0;
}

// The arguments run name, path, type, unlike setIdentity; all are strings, so the compiler will
// not notice a swap.
bool ManagedEntity::isSame(const std::string& name, const std::string& path, const std::string& type) const
{
    if (type != type_)
        return false;
    // For this type the path alone identifies the entity, and a different name still matches.
    if (type_ == kHyperVWriter)
        return path == path_;
    // Here both have to agree: the same name under two paths means two entities. For the remaining
    // types such a pair counts as the same, because only the name is compared.
    if (type_ == kSqlServerWriter)
        return name == name_ && path == path_;
    return name == name_;
}

// Takes no path, so one has to be set afterwards where isSame depends on it.
ProtectableEntity::ProtectableEntity(const std::string& name, const std::string& displayName,
                                     const std::string& type, const std::string& desc, bool protectable)
    : ManagedEntity(name, displayName, type, desc), protectable_(protectable)
{
}

int ProtectableEntity::setBackupCompletionTime(const ACE_Time_Value& t)
{
    backupCompletionTime_ = t;
    return 0;
}

int ProtectableEntity::getBackupCompletionTime(ACE_Time_Value& t) const
{
    t = backupCompletionTime_;
    return 0;
}
