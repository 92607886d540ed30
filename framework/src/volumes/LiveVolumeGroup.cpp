#include "framework/src/volumes/LiveVolumeGroup.h"

#include <list>

#include "framework/src/entity/Application.h"
#include "framework/src/vdsmanager/VdsManager.h"
#include "framework/src/volumes/VolumeXml.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {

std::vector<std::shared_ptr<PhysicalComponent>> toVector(const std::list<std::shared_ptr<PhysicalComponent>>& l)
{
    return std::vector<std::shared_ptr<PhysicalComponent>>(l.begin(), l.end());
}

}  // namespace

int LiveVolumeGroup::initialize(const std::vector<std::shared_ptr<ProtectableEntity>>& entities)
{
    for (const auto& pe : entities) {
        if (auto app = std::dynamic_pointer_cast<Application>(pe)) {
            if (initialize(toVector(app->getPhysicalComponents())) != 0)
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                        "LiveVolumeGroup: couldn't initialize live volume group from physical components of an "
                        "application %s,  ",
                        app->getName());
        } else if (auto lc = std::dynamic_pointer_cast<LogicalComponent>(pe)) {
            if (initialize(toVector(lc->getPhysicalComponents())) != 0)
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                        "LiveVolumeGroup: couldn't initialize live volume group from from physical components of an "
                        "local component %s",
                        lc->getName());
        } else if (auto pc = std::dynamic_pointer_cast<PhysicalComponent>(pe)) {
            if (initExtents(pc) != 0)
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                        "LiveVolumeGroup: couldn't initialize live volume group from from physical component %s",
                        pc->getName());
        } else if (pe) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "LiveVolumeGroup: found an unknown protectable entity name %s type %s", pe->getName(),
                    pe->getType());
        }
    }
    return initVolumes();
}

int LiveVolumeGroup::initialize(const std::vector<std::shared_ptr<PhysicalComponent>>& components)
{
    for (const auto& pc : components) {
        int rc = initExtents(pc);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "LiveVolumeGroup: Failed initializing live volume group from physical components, err %d", rc);
            return rc;
        }
    }
    return 0;
}

int LiveVolumeGroup::initExtents(const std::shared_ptr<PhysicalComponent>& component)
{
    if (!component || !component->getFilesetDesc() || !component->isInitialized()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "LiveVolumeGroup::initExtents Cannot initialize extents from unintialized physical component, "
                "returning EINVAL ");
        return volxml::EINVAL_RESULT;
    }
    const std::string path = component->getFilesetDesc()->getPath();
    const std::vector<LunExtent>& own = component->getLunExtents();
    if (!own.empty()) {
        lunExtents_.insert(lunExtents_.end(), own.begin(), own.end());
    } else {
        std::vector<LunDesc> scratch;
        int rc = vdsManager().findLunExtents(path, lunExtents_, scratch, false);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "LiveVolumeGroup: Failed initializing extents from physical component %s, err %d", path, rc);
            return volxml::EXTENTS_UNKNOWN;
        }
    }
    volMap_.emplace(component->getVolumeUuid(), component);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "LiveVolumeGroup: initialized extents from physical component %s",
            path);
    return 0;
}

int LiveVolumeGroup::initVolumes()
{
    int rc = 0;
    for (const auto& entry : volMap_) {
        const std::shared_ptr<PhysicalComponent>& pc = entry.second;
        std::shared_ptr<FilesetDesc> fs = pc->getFilesetDesc();
        const std::string path = fs->getPath();
        FileSystemProp fsprop;
        std::string mountPoint;
        rc = vdsManager().getFSProp(path, fsprop, mountPoint, pc->getDescription(), false);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "LiveVolumeGroup: Failed fetching fsprop for filepath %s while initializing live volume %s, err %d",
                    path, entry.first, rc);
            continue;
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "LiveVolumeGroup: initializing live volume %s, fstype %s",
                entry.first, fsprop.getDisplayName());
        auto lv = std::make_shared<LiveVolume>(entry.first, fsprop);
        const std::string& spec = fs->getSpec();
        lv->setSpec(spec.empty() || spec == "*" ? std::string() : spec);
        lv->setMntSpec(fs->getMntSpec());
        lv->setPrimaryMountPoint(mountPoint);
        lv->addAffectedProtectableEntity(pc);
        liveVolumes_.push_back(lv);
    }
    return rc;
}

std::shared_ptr<MountableVolume> LiveVolumeGroup::getVolume(const std::string& uuid, bool followSnapshots,
                                                            bool& isSnapshot)
{
    isSnapshot = false;
    VdsManager& vds = vdsManager();
    for (const auto& lv : liveVolumes_) {
        if (!vds.isEqualVolumeUuid(lv->getVolUuid(), uuid))
            continue;
        if (followSnapshots && lv->hasSnapshot()) {
            isSnapshot = true;
            return lv->getSnapshotVolume();
        }
        return lv;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to find live volume corresponding to uuid %s",
            "getVolume", uuid);
    return nullptr;
}

int LiveVolumeGroup::removeLuns(bool stale, bool do_unmount)
{
    for (const auto& lv : liveVolumes_) {
        int rc = lv->removeLuns(stale, do_unmount);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "LiveVolumeGroup: failed removing luns mapped for live volume %s, err %d", lv->getVolUuid(), rc);
            return rc;
        }
    }
    return 0;
}

int LiveVolumeGroup::getMountPoints(std::vector<std::string>& mntpts)
{
    for (const auto& lv : liveVolumes_)
        if (!lv->isLogVolume() && !lv->isUnknownFstype() && !lv->getPrimaryMountPoint().empty())
            mntpts.push_back(lv->getPrimaryMountPoint());
    return 0;
}

int LiveVolumeGroup::getMountPoints(bool restore,
                                    std::vector<std::pair<std::string, std::shared_ptr<LiveVolume>>>& mountpttovol)
{
    for (const auto& lv : liveVolumes_) {
        if (lv->isLogVolume() || lv->isUnknownFstype() || !lv->isAffectedForRestore())
            continue;
        if (lv->getMountPoints().empty() && !restore) {
            std::string mp;
            if (vdsManager().getNextFreeMountPoint(lv->getMountPointPrefix(), mp) != 0) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Unable to get mountpoint for volume %s\n",
                        lv->getVolUuid());
                return volxml::NO_FREE_MOUNTPOINT;
            }
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "No mountpoint was set for volume %s, so assigned one as %s\n",
                    lv->getVolUuid(), mp);
            lv->addMountPoints(mp);
        }
        for (const std::string& mp : lv->getMountPoints())
            mountpttovol.emplace_back(mp, lv);
    }
    return 0;
}

int LiveVolumeGroup::getVolumes(std::vector<std::string>& volumes)
{
    for (const auto& lv : liveVolumes_)
        if (!lv->getVolUuid().empty())
            volumes.push_back(lv->getVolUuid());
    return 0;
}

void LiveVolumeGroup::setZjmSanPorts(const std::vector<SanPortDetails>& ports)
{
    for (const auto& lv : liveVolumes_)
        lv->setZjmSanPorts(ports);
}

void LiveVolumeGroup::setHostSanPorts(const std::vector<SanPortDetails>& ports)
{
    for (const auto& lv : liveVolumes_)
        lv->setHostSanPorts(ports);
}

int LiveVolumeGroup::findLogVolume(const std::shared_ptr<LiveVolume>& lv, std::string& logvol)
{
    const std::string wanted = lv->logvolUuid();
    for (const auto& v : liveVolumes_) {
        if (v->isLogVolume() && v->uniqueId() == wanted) {
            logvol = v->getVolUuid();
            return 0;
        }
    }
    return volxml::NO_JOURNAL_VOLUME;
}

bool liveVolumeComparatorForMount(std::shared_ptr<LiveVolume> a, std::shared_ptr<LiveVolume> b)
{
    return a->getPrimaryMountPoint().size() < b->getPrimaryMountPoint().size();
}

bool liveVolumeComparatorForUnmount(std::shared_ptr<LiveVolume> a, std::shared_ptr<LiveVolume> b)
{
    return a->getPrimaryMountPoint().size() > b->getPrimaryMountPoint().size();
}
