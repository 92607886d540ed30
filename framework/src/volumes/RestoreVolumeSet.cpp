#include "framework/src/volumes/RestoreVolumeSet.h"

#include "framework/src/vdsmanager/VdsManager.h"
#include "framework/src/volumes/VolumeXml.h"
#include "qrn/common/config/XmlOperations.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {
constexpr int kNotAffected = -1;
}

RestoreVolumeSet::RestoreVolumeSet()
    : liveVolGroup_(std::make_shared<RestoreLiveVolumeGroup>()),
      stagingVolGroup_(std::make_shared<RestoreStagingVolumeGroup>())
{
}

template <class StagingStep, class LiveStep>
int RestoreVolumeSet::dispatch(StagingStep staging, LiveStep live)
{
    if (stagingVolGroup_->isAffectedForRestore())
        return staging(*stagingVolGroup_);
    if (liveVolGroup_->isAffectedForRestore())
        return live(*liveVolGroup_);
    return kNotAffected;
}

std::shared_ptr<MountableVolume> RestoreVolumeSet::getStagingVolume(const std::string& voluuid)
{
    return stagingVolGroup_->getVolume(voluuid);
}

std::shared_ptr<MountableVolume> RestoreVolumeSet::getLiveVolume(const std::string& voluuid, bool followSnapshots,
                                                                 bool& isSnapshot)
{
    return liveVolGroup_->getVolume(voluuid, followSnapshots, isSnapshot);
}

int RestoreVolumeSet::getLiveVolumes(std::vector<std::string>& volumes)
{
    return liveVolGroup_->getVolumes(volumes);
}

int RestoreVolumeSet::fetchSyncerVolumeMetadataMaps(std::vector<SyncerVolumeMetadataMap>& metaMaps)
{
    return stagingVolGroup_->fetchSyncerVolumeMetadataMaps(metaMaps);
}

std::vector<std::string> RestoreVolumeSet::getAffectedProtectableEntityXml() const
{
    return stagingVolGroup_->getAffectedProtectableEntityXml();
}

int RestoreVolumeSet::removeMappedVolumes()
{
    return dispatch([](RestoreStagingVolumeGroup& g) { return g.removeVolumes(); },
                    [](RestoreLiveVolumeGroup& g) { return g.removeVolumes(); });
}

void RestoreVolumeSet::setZjmSanPorts(const std::vector<SanPortDetails>& sp)
{
    if (liveVolGroup_)
        liveVolGroup_->setZjmSanPorts(sp);
    if (stagingVolGroup_)
        stagingVolGroup_->setZjmSanPorts(sp);
}

void RestoreVolumeSet::setHostSanPorts(const std::vector<SanPortDetails>& sp)
{
    if (liveVolGroup_)
        liveVolGroup_->setHostSanPorts(sp);
    if (stagingVolGroup_)
        stagingVolGroup_->setHostSanPorts(sp);
}

int RestoreVolumeSet::getLiveMountPoints(std::vector<std::string>& mntpts)
{
    return liveVolGroup_->getMountPoints(mntpts);
}

int RestoreVolumeSet::initialize(const std::string& metadata)
{
    XmlCommandPtr root =
        volxml::parseElement(metadata, BACKUP_ELEMENT_VOLUMESET, "RestoreVolumeSet", &BACKUP_ELEMENT_VOLUMESET_UUID);
    if (!root)
        return volxml::EINVAL_RESULT;
    setUuid(root->optValue(BACKUP_ELEMENT_VOLUMESET_UUID, ""));
    if (root->children == nullptr) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "RestoreVolumeSet: Cannot find %s/%s xml elements in the metadata %s, returning EINVAL ",
                BACKUP_ELEMENT_LIVE_VOLGROUP, BACKUP_ELEMENT_STAGING_VOLGROUP, metadata);
        return volxml::EINVAL_RESULT;
    }
    bool liveOk = false;
    bool stagingOk = false;
    for (XmlCommand* c = root->children; c != nullptr; c = c->next) {
        if (c->name == BACKUP_ELEMENT_LIVE_VOLGROUP) {
            if (liveVolGroup_->initialize(c->serializeWithlibxml()) == 0)
                liveOk = true;
        } else if (c->name == BACKUP_ELEMENT_STAGING_VOLGROUP) {
            if (stagingVolGroup_->initialize(c->serializeWithlibxml()) == 0)
                stagingOk = true;
        }
    }
    return liveOk && stagingOk ? 0 : -1;
}

bool RestoreVolumeSet::getRescanReqd() const
{
    return liveVolGroup_->getRescanReqd() || stagingVolGroup_->getRescanReqd();
}

bool RestoreVolumeSet::getAvoidRescan() const
{
    return liveVolGroup_->getAvoidRescan() && stagingVolGroup_->getAvoidRescan();
}

void RestoreVolumeSet::setAvoidRescan(bool b)
{
    liveVolGroup_->setAvoidRescan(b);
    stagingVolGroup_->setAvoidRescan(b);
}

int RestoreVolumeSet::updateVolumesWithLunMaps(std::vector<DiskMapDetails>& lunmaps,
                                               std::map<std::string, std::string>& lunLocalMaps,
                                               DATA_MOVEMENT_MODE mode, bool liveVolIsNotFromAppliance)
{
    int rc = liveVolGroup_->updateVolumesWithLunMaps(lunmaps, lunLocalMaps, mode);
    if (rc != 0)
        return rc;
    rc = stagingVolGroup_->updateVolumesWithLunMaps(lunmaps, lunLocalMaps, mode);
    if (rc != 0 || !liveVolIsNotFromAppliance)
        return rc;
    for (const auto& sv : getStagingVolumes()) {
        if (!sv->isAffectedForRestore())
            continue;
        SyncerVolumeMetadataMap map = sv->fetchSyncerVolumeMetadataMaps();
        VolumeDetails details;
        std::shared_ptr<LiveVolume> liveVol;
        if (getMatchingLiveVolumeDetails(map, details, liveVol) != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "RestoreVolumeSet: no live volume matched for staging volume %s", sv->getVolUuid());
            return volxml::MIGRATION_PREPARE_FAILED;
        }
        if (liveVol)
            liveVol->setAffectedForRestore(true);
    }
    return 0;
}

int RestoreVolumeSet::getMatchingLiveVolumeDetails(SyncerVolumeMetadataMap& metamap, VolumeDetails& liveVd,
                                                   std::shared_ptr<LiveVolume>& liveVol)
{
    const std::vector<std::string> stagingXml = metamap.getAffectedPeXml();
    if (stagingXml.empty())
        return 0;  // nothing names the staging volume's entity
    ManagedEntity staging;
    staging.loadEntityFromXml(stagingXml.front());
    if (staging.getType() != "FileSystem" && staging.getType() != "LVM Volume")
        return 0;
    VdsManager& vds = vdsManager();
    for (const auto& lv : getLiveVolGroup()->getLiveVolumes()) {
        int rc = vds.getVolumeDetailsFromMetadata(lv->getCurrentVolMetadata(), liveVd);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "%s: unable to get liveVolDetails since getVolumeDetailsFromMetadata failed, ret %d\n",
                    "getMatchingLiveVolumeDetails", rc);
            return rc;
        }
        const std::vector<std::string> liveXml = lv->getAffectedProtectableEntityXml();
        std::string name;
        if (liveXml.empty()) {
            name = liveVd.getMountPoint();
        } else {
            ManagedEntity e;
            e.loadEntityFromXml(liveXml.front());
            name = e.getName();
        }
        if (name == staging.getName()) {
            liveVol = lv;
            return 0;
        }
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "RestoreVolumeSet::getMatchingLiveVolumeDetails(): application %s internal error matching metadata for "
            "volume %s",
            getUuid(), staging.getName());
    return -1;
}

int RestoreVolumeSet::updateVolumesWithRestoreOptions(const std::string& restoreOptions,
                                                      const NameValueCollection& provisioningOptions,
                                                      const bool& bWantDL, bool bLogVolume)
{
    return dispatch(
        [&](RestoreStagingVolumeGroup& g) {
            return g.updateVolumesWithRestoreOptions(restoreOptions, provisioningOptions, bWantDL, bLogVolume);
        },
        [&](RestoreLiveVolumeGroup& g) {
            return g.updateVolumesWithRestoreOptions(restoreOptions, provisioningOptions, bWantDL);
        });
}

int RestoreVolumeSet::updateVolumesWithVolumeMaps(std::vector<std::string> volmap, bool usesrcmountpoint)
{
    return dispatch(
        [&](RestoreStagingVolumeGroup& g) { return g.updateVolumesWithVolumeMaps(volmap, usesrcmountpoint); },
        [&](RestoreLiveVolumeGroup& g) { return g.updateVolumesWithVolumeMaps(volmap, usesrcmountpoint); });
}

int RestoreVolumeSet::updateVolumesFromNasShare(const NasMountReq* req)
{
    if (req == nullptr)
        return 0;
    int rc = volxml::checkNfsReach(*req);
    if (rc != 0)
        return rc;
    rc = liveVolGroup_->updateVolumesFromNasShare(req);
    if (rc != 0)
        return rc;
    return stagingVolGroup_->updateVolumesFromNasShare(req);
}

void RestoreVolumeSet::updateMountedVolsMap(std::vector<std::string> volmap)
{
    stagingVolGroup_->setVolmap(volmap);
}

int RestoreVolumeSet::fetchRestoreVolumeMetadataMaps(std::vector<RestoreVolumeMetadataMap>& metaMaps)
{
    return dispatch([&](RestoreStagingVolumeGroup& g) { return g.fetchRestoreVolumeMetadataMaps(metaMaps); },
                    [&](RestoreLiveVolumeGroup& g) { return g.fetchRestoreVolumeMetadataMaps(metaMaps); });
}

bool RestoreVolumeSet::isAffectedForRestore()
{
    const bool affected = liveVolGroup_->isAffectedForRestore() || stagingVolGroup_->isAffectedForRestore();
    if (affected)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: volumeset %s is affected for restore",
                "isAffectedForRestore", getUuid());
    return affected;
}

std::vector<std::shared_ptr<StagingVolume>> RestoreVolumeSet::getStagingVolumes() const
{
    return stagingVolGroup_->getStagingVolumes();
}

std::vector<std::string> RestoreVolumeSet::getRecoverableEntityXml() const
{
    return stagingVolGroup_->getRecoverableEntityXml();
}

int RestoreVolumeSet::exportLiveVolumes()
{
    return liveVolGroup_->exportVolumes(true);
}

int RestoreVolumeSet::importLiveVolumes()
{
    return liveVolGroup_->importVolumes(true);
}

int RestoreVolumeSet::scanMappedVolumes(std::map<std::string, FILE*> configFiles, bool mounted, bool lvmPvidChanged,
                                        bool neverScanWithLunExtents)
{
    return dispatch(
        [&](RestoreStagingVolumeGroup& g) {
            return g.scanVolumes(configFiles, mounted, lvmPvidChanged, neverScanWithLunExtents);
        },
        [&](RestoreLiveVolumeGroup& g) { return g.scanVolumes(configFiles, mounted, false); });
}

int RestoreVolumeSet::scanLiveVolumes(std::map<std::string, FILE*> configFiles, bool neverScanWithLunExtents)
{
    return liveVolGroup_->scanVolumes(configFiles, true, neverScanWithLunExtents);
}

int RestoreVolumeSet::removeMappedLuns(bool stale, bool do_unmount)
{
    return dispatch([&](RestoreStagingVolumeGroup& g) { return g.removeLuns(stale, do_unmount); },
                    [&](RestoreLiveVolumeGroup& g) { return g.removeLuns(stale, do_unmount); });
}

int RestoreVolumeSet::mountMappedVolumes()
{
    return dispatch([](RestoreStagingVolumeGroup& g) { return g.mountVolumes(); },
                    [](RestoreLiveVolumeGroup& g) { return g.mountVolumes(false); });
}

int RestoreVolumeSet::unmountMappedVolumes(bool force)
{
    return dispatch([&](RestoreStagingVolumeGroup& g) { return g.unmountVolumes(force); },
                    [&](RestoreLiveVolumeGroup& g) { return g.unmountVolumes(false, force); });
}

void RestoreVolumeSet::setRawVolumeSet(bool val)
{
    rawVolumeSet_ = val;
    stagingVolGroup_->setRawVolumeGroup(val);
}

bool RestoreVolumeSet::isMapOnly() const
{
    return stagingVolGroup_->getMapOnly();
}

void RestoreVolumeSet::setMapOnly(bool val)
{
    stagingVolGroup_->setMapOnly(val);
}

int RestoreVolumeSet::getStagingVolumeMountPoints(StagingVolumeGroup::MountPointList& mountpttovol)
{
    return stagingVolGroup_->getMountPoints(mountpttovol);
}

int RestoreVolumeSet::getStagingVolumeClusterMountPoints(StagingVolumeGroup::MountPointList& mountpttovol)
{
    return stagingVolGroup_->getClusterMountPoints(mountpttovol);
}

int RestoreVolumeSet::getLiveVolumeMountPoints(
    bool restore, std::vector<std::pair<std::string, std::shared_ptr<LiveVolume>>>& mountpttovol)
{
    return liveVolGroup_->getMountPoints(restore, mountpttovol);
}

void RestoreVolumeSet::updateMountedVolumeMaps()
{
    std::vector<std::string> volmap = stagingVolGroup_->getVolmap();
    if (!volmap.empty())
        stagingVolGroup_->updateMountedVolumeMaps(volmap);
}

void RestoreVolumeSet::setForceAffectedForRestore(bool value)
{
    liveVolGroup_->setForceAffectedForRestore(value);
}

std::map<std::string, std::string> RestoreVolumeSet::fetchMount2BkpVolumeMappings()
{
    std::map<std::string, std::string> mapping;
    std::vector<RestoreVolumeMetadataMap> maps;
    if (fetchRestoreVolumeMetadataMaps(maps) != 0)
        return mapping;
    for (const RestoreVolumeMetadataMap& m : maps) {
        const std::string mounted = m.getCurrentVolMeta().getMountPoint();
        const std::string backedUp = m.getSavedVolMeta().getMountPoint();
        if (mapping.emplace(mounted, backedUp).second)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "RestoreVolumeSet: fetchMount2BkpVolumeMappings mounted volume  %s, backuped volume %s", mounted,
                    backedUp);
    }
    return mapping;
}

int RestoreVolumeSet::prepareLiveVolumesForRestore()
{
    return liveVolGroup_->prepareLiveVolumesForRestore();
}
