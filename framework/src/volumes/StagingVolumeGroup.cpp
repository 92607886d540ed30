#include "framework/src/volumes/StagingVolumeGroup.h"

#include "framework/src/vdsmanager/VdsManager.h"
#include "framework/src/volumes/VolumeXml.h"
#include "qrn/common/utils/KeldoraLogger.h"

int StagingVolumeGroup::fetchSyncerVolumeMetadataMaps(std::vector<SyncerVolumeMetadataMap>& metaMaps)
{
    for (const auto& v : stagingVolumes_)
        metaMaps.push_back(v->fetchSyncerVolumeMetadataMaps());
    return 0;
}

std::vector<std::string> StagingVolumeGroup::getAffectedProtectableEntityXml() const
{
    std::vector<std::string> out;
    for (const auto& v : stagingVolumes_) {
        std::vector<std::string> l = v->getAffectedProtectableEntityXml();
        out.insert(out.end(), l.begin(), l.end());
    }
    return out;
}

std::vector<std::shared_ptr<ProtectableEntity>> StagingVolumeGroup::getAffectedProtectableEntity() const
{
    std::vector<std::shared_ptr<ProtectableEntity>> out;
    for (const auto& v : stagingVolumes_) {
        auto l = v->getAffectedProtectableEntities();
        out.insert(out.end(), l.begin(), l.end());
    }
    return out;
}

std::vector<std::string> StagingVolumeGroup::getRecoverableEntityXml() const
{
    std::vector<std::string> out;
    for (const auto& v : stagingVolumes_) {
        std::vector<std::string> l = v->getRecoverableEntityXml();
        out.insert(out.end(), l.begin(), l.end());
    }
    return out;
}

std::shared_ptr<MountableVolume> StagingVolumeGroup::getVolume(const std::string& voluuid)
{
    for (const auto& v : stagingVolumes_)
        if (v->getVolUuid() == voluuid)
            return v;
    return nullptr;
}

int StagingVolumeGroup::scanVolumes(std::map<std::string, FILE*> configFiles, bool mounted, bool lvmPvidChanged,
                                    bool neverScanWithLunExtents)
{
    int last = 0;
    for (const auto& v : stagingVolumes_) {
        if (!v->isAffectedForRestore())
            continue;
        int rc = v->scanVolume(configFiles, avoidRescan_, mounted, neverScanWithLunExtents, lvmPvidChanged);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "StagingVolumeGroup: failed scanning volumes mapped for staging volume %s, err %d",
                    v->getVolUuid(), rc);
            last = rc;
        }
    }
    return last;
}

int StagingVolumeGroup::scanVolumes(const bool& removeluns, bool& avoidRescan, bool mounted, bool lvmPvidChanged)
{
    for (const auto& v : stagingVolumes_) {
        int rc = v->scanVolume(removeluns, avoidRescan, mounted, lvmPvidChanged);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "StagingVolumeGroup: Failed scanning mapped volumes for staging volume %s, err %d",
                    v->getVolUuid(), rc);
            return rc;
        }
    }
    return 0;
}

int StagingVolumeGroup::removeVolumes()
{
    int last = 0;
    for (const auto& v : stagingVolumes_) {
        int rc = v->removeVolume();
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "StagingVolumeGroup: Failed removing volumes mapped for staging volume %s, err %d",
                    v->getVolUuid(), rc);
            last = rc;
        }
    }
    return last;
}

int StagingVolumeGroup::removeLuns(bool stale, bool do_unmount)
{
    int last = 0;
    for (const auto& v : stagingVolumes_) {
        int rc = v->removeLuns(stale, do_unmount);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "StagingVolumeGroup: Failed removing staging luns mapped to staging volume %s, err %d",
                    v->getVolUuid(), rc);
            last = rc;
        }
    }
    return last;
}

int StagingVolumeGroup::exportVolumes()
{
    int last = 0;
    for (const auto& v : stagingVolumes_) {
        int rc = v->exportVolume();
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "StagingVolumeGroup: Failed exporting volumes mapped for staging volume %s, err %d",
                    v->getVolUuid(), rc);
            last = rc;
        }
    }
    return last;
}

void StagingVolumeGroup::setZjmSanPorts(const std::vector<SanPortDetails>& ports)
{
    for (const auto& v : stagingVolumes_)
        v->setZjmSanPorts(ports);
}

void StagingVolumeGroup::setHostSanPorts(const std::vector<SanPortDetails>& ports)
{
    for (const auto& v : stagingVolumes_)
        v->setHostSanPorts(ports);
}

int StagingVolumeGroup::mountVolumes()
{
    VdsManager& vds = vdsManager();
    for (const auto& v : stagingVolumes_) {
        if (!v->isAffectedForRestore())
            continue;
        std::string mp;
        int rc = vds.getNextFreeMountPoint(v->getMountPointPrefix(), mp);
        if (rc != 0) {
            rc = volxml::NO_FREE_MOUNTPOINT;
        } else {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "StagingVolumeGroup: mounting staging volume %s at mountpoint %s",
                    v->getVolUuid(), mp);
            v->setPrimaryMountPoint(mp);
            rc = v->mountVolume(false);
        }
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "StagingVolumeGroup: Failed mounting staging volume %s at mountpoint %s, err %d", v->getVolUuid(),
                    mp, rc);
            unmountVolumes(false, false);
            return rc;
        }
    }
    return 0;
}

int StagingVolumeGroup::unmountVolumes(bool bForceDeleteDir, bool force)
{
    VdsManager& vds = vdsManager();
    int last = 0;
    for (const auto& v : stagingVolumes_) {
        if (!v->isAffectedForRestore() || v->getPrimaryMountPoint().empty())
            continue;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "StagingVolumeGroup: unmounting staging volume %s force: %s",
                v->getVolUuid(), force ? "true" : "false");
        int rc = v->unmountVolume(false, force);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "StagingVolumeGroup: failed unmounting staging volume %s err %d",
                    v->getVolUuid(), rc);
            last = rc;
            continue;
        }
        const std::string primary = v->getPrimaryMountPoint();
        const std::vector<std::string>& dirs = v->getMountPointDirs();
        const std::string dir = dirs.empty() ? std::string() : dirs.front();
        if (v->getMountPoints().empty()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "StagingVolumeGroup: releasing mountpoint %s of unmounted staging volume %s", primary,
                    v->getVolUuid());
            vds.releaseMountPoint(primary, bForceDeleteDir, "", dir);
        } else {
            for (const std::string& mp : v->getMountPoints())
                vds.releaseMountPoint(mp, bForceDeleteDir, "", "");
            v->clearMountPoints();
        }
        v->setPrimaryMountPoint("");
    }
    return last;
}

int StagingVolumeGroup::handOutMountPoints(MountPointList& mountpttovol, bool cluster)
{
    VdsManager& vds = vdsManager();
    for (const auto& v : stagingVolumes_) {
        if (!v->isAffectedForRestore())
            continue;
        if (v->getMountPoints().empty()) {
            std::string mp;
            int rc = cluster ? vds.getNextFreeClusterMountPoint(v->getMountPointPrefix(), v->getSavedSourceMountPoint(), mp)
                             : vds.getNextFreeMountPoint(v->getMountPointPrefix(), mp);
            if (rc != 0) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to get mountpoint for volume %s\n",
                        v->getVolUuid());
                return volxml::NO_FREE_MOUNTPOINT;
            }
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "No mountpoint was set for volume %s, so assigned one as %s\n",
                    v->getVolUuid(), mp);
            v->addMountPoints(mp);
        }
        for (const std::string& mp : v->getMountPoints())
            mountpttovol.emplace_back(mp, v);
    }
    return 0;
}

int StagingVolumeGroup::getMountPoints(MountPointList& mountpttovol)
{
    return handOutMountPoints(mountpttovol, false);
}

int StagingVolumeGroup::getClusterMountPoints(MountPointList& mountpttovol)
{
    return handOutMountPoints(mountpttovol, true);
}
