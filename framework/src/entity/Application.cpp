#include "framework/src/entity/Application.h"

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "framework/src/volumes/BackupVolumeSet.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/config/XmlOperations.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {

const char* const kApplication = "application";
const char* const kName = "name";
const char* const kType = "type";
const char* const kFriendlyType = "friendlytype";
const char* const kIsProtectable = "isprotectable";
const char* const kIsCustomApp = "iscustomapp";
const char* const kIsBootVolume = "isbootvolume";
const char* const kPathName = "pathname";
const char* const kFullPath = "fullpath";
const char* const kDisks = "disks";
const char* const kDisk = "disk";
const char* const kUid = "uid";
const char* const kFileSystemType = "FileSystem";
const char* const kHyperVWriter = "Microsoft Hyper-V VSS Writer";

XmlCommand* parsedElement(const std::string& text)
{
    std::unique_ptr<XmlCommand> x(XmlCommand::deserialize(text));
    if (!x || x->name.empty())
        return nullptr;
    return x.release();
}

template <typename LIST, typename PTR>
void removeSame(LIST& list, const PTR& p)
{
    auto it = std::find_if(list.begin(), list.end(), [&](const PTR& e) { return e.get() == p.get(); });
    if (it != list.end())
        list.erase(it);
}

template <typename LIST>
XmlCommand* componentList(const std::string& elementName, LIST& components)
{
    XmlCommand* list = new XmlCommand(elementName, 0u);
    for (const auto& c : components) {
        std::string text;
        c->saveAsXml(text);
        list->addChild(parsedElement(text));
    }
    return list;
}

}  // namespace

Application::Application(const std::string& name, const std::string& displayName, const std::string& type,
                         const std::string& displayType, const std::string& desc)
    : ProtectableEntity(name, displayName, type, desc, true), displayType_(displayType)
{
}

int Application::setDisplayType(const std::string& displayType)
{
    displayType_ = displayType;
    return 0;
}

int Application::getCapabilities(uint32_t& caps) const
{
    caps = capabilities_;
    return 0;
}

int Application::setCapabilities(const uint32_t& caps)
{
    capabilities_ = caps;
    return 0;
}

int Application::addLogicalComponent(std::shared_ptr<LogicalComponent> c)
{
    logicalComponents_.push_back(std::move(c));
    return 0;
}

int Application::removeLogicalComponent(std::shared_ptr<LogicalComponent> c)
{
    removeSame(logicalComponents_, c);
    return 0;
}

int Application::addPhysicalComponent(std::shared_ptr<PhysicalComponent> c)
{
    physicalComponents_.push_back(std::move(c));
    return 0;
}

int Application::removePhysicalComponent(std::shared_ptr<PhysicalComponent> c)
{
    removeSame(physicalComponents_, c);
    return 0;
}

int Application::addMemberApplication(std::shared_ptr<Application> a)
{
    memberApplications_.push_back(std::move(a));
    return 0;
}

int Application::removeMemberApplication(std::shared_ptr<Application> a)
{
    removeSame(memberApplications_, a);
    return 0;
}

int Application::loadFromXml(const std::string&)
{
    return 0;
}

void Application::addAffectedVolume(const std::string& volume)
{
    if (volume.empty() || std::find(volumes_.begin(), volumes_.end(), volume) != volumes_.end())
        return;
    volumes_.push_back(volume);
}

void Application::setClusterDetails(std::shared_ptr<Cluster> c, std::shared_ptr<Cluster::HostedApplication> app)
{
    clusterDetails_ = std::move(c);
    clusterApp_ = std::move(app);
}

void Application::addChldComp(const std::string& comp)
{
    if (std::find(chldcomp_.begin(), chldcomp_.end(), comp) == chldcomp_.end())
        chldcomp_.push_back(comp);
}

std::string Application::getScript(const std::string& phase) const
{
    auto it = mapScripts_.find(phase);
    return it != mapScripts_.end() ? it->second : std::string();
}

int32_t Application::getScriptTimeout(const std::string& phase) const
{
    auto it = mapScriptTimeout_.find(phase);
    return it != mapScriptTimeout_.end() ? it->second : -1;
}

int Application::generateDeviceBlob(FILE* /*file*/)
{
    if (getType() != kHyperVWriter)
        return 0;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: getVMDetails returned nullptr", "generateDeviceBlob");
    return -1;
}

std::string Application::getEntityXml() const
{
    if (bitem.getName().empty())
        return ManagedEntity::getEntityXml();
    XmlCommand x(ENTITY_ELEMENT, 0u);
    x.addAttr(ENTITY_NAME, bitem.getName());
    x.addAttr(ENTITY_PATH, bitem.getPath());
    x.addAttr(ENTITY_TYPE, bitem.getType());
    x.addAttr(ENTITY_DISPLAY_NAME, getDisplayName());
    x.addAttr(ENTITY_DESCRIPTION, getDescription());
    return x.serialize(false);
}

int Application::saveAsXml(std::string& out)
{
    XmlCommand root(kApplication, 0u);
    root.addAttr(kName, getName());
    root.addAttr(kType, getType());
    root.addAttr(kFriendlyType, displayType_);
    root.addAttrBool(kIsProtectable, isProtectable());
    root.addAttrBool(kIsCustomApp, isCustomApp());
    if (getType() == kFileSystemType && isBootVolume())
        root.addAttrBool(kIsBootVolume, true);
    if (!getPath().empty())
        root.addAttr(kPathName, getPath());
    if (!fullpath_.empty())
        root.addAttr(kFullPath, fullpath_);

    if (!backupTargets_.empty()) {
        std::set<std::string> uids;
        for (const auto& target : backupTargets_) {
            std::vector<LunExtent> extents;
            target->getLiveVolumeGroupExtents(extents);
            for (const LunExtent& e : extents)
                uids.insert(e.getUuid());
        }
        XmlCommand* disks = new XmlCommand(kDisks, 0u);
        for (const std::string& uid : uids) {
            XmlCommand* disk = new XmlCommand(kDisk, 0u);
            disk->addAttr(kUid, uid);
            disks->addChild(disk);
        }
        root.addChild(disks);
    }
    if (!logicalComponents_.empty())
        root.addChild(componentList(LOGICALCOMPONENTS_ELEMENT, logicalComponents_));
    if (!physicalComponents_.empty())
        root.addChild(componentList(PHYSICALCOMPONENTS_ELEMENT, physicalComponents_));
    if (!backupTargets_.empty()) {
        XmlCommand* comps = new XmlCommand(BACKUP_ELEMENT_APPCOMPONENTS, 0u);
        for (const auto& target : backupTargets_) {
            for (const StagingVolumeDetails& svd : target->getStagingVolumeDetails()) {
                XmlCommand* c = new XmlCommand(BACKUP_ELEMENT_APPCOMPONENT, 0u);
                c->addAttr(BACKUP_ATTR_APPCOMPONENT_UUID, svd.getUuid());
                c->addAttr(BACKUP_ATTR_APPCOMPONENT_DEVNAME, svd.getDevname());
                c->addAttrUint64(BACKUP_ATTR_APPCOMPONENT_SIZE, svd.getSize());
                c->addAttrUint64(BACKUP_ATTR_APPCOMPONENT_DESIREDSIZE, svd.getDesiredSize());
                if (svd.multiDiskSupport())
                    c->addAttr(BACKUP_ATTR_SUPPORTS_MULTIPLE_DISKS, BACKUP_ATTR_SUPPORTS_MULTIPLE_DISKS_YES);
                if (!svd.getNASFclFile().empty())
                    c->addAttr(BACKUP_ATTR_APPCOMPONENT_NASFILECHANGELOG, svd.getNASFclFile());
                if (!svd.getIndexFile().empty())
                    c->addAttr(BACKUP_ATTR_APPCOMPONENT_INDEXFILELIST, svd.getIndexFile());
                comps->addChild(c);
            }
        }
        root.addChild(comps);
    }
    if (originalApp_) {
        std::string text;
        originalApp_->saveAsXml(text);
        XmlCommand* orig = new XmlCommand(ORIG_APPLICATION_ELEMENT, 0u);
        orig->addChild(parsedElement(text));
        root.addChild(orig);
    }
    out = root.serialize(false);
    return 0;
}
