#include "framework/src/volumes/BackupVolumeSet.h"

#include "framework/src/volumes/VolumeXml.h"
#include "qrn/common/config/XmlOperations.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {
constexpr int kNoActiveStaging = -1;
}

BackupVolumeSet::BackupVolumeSet()
    : liveVolGroup_(std::make_shared<BackupLiveVolumeGroup>()),
      stagingVolGroup_(std::make_shared<BackupStagingVolumeGroup>())
{
}

void BackupVolumeSet::addStagingVolume(std::shared_ptr<StagingVolume> mv)
{
    stagingVolGroup_->addVolume(std::move(mv));
}

std::shared_ptr<MountableVolume> BackupVolumeSet::getStagingVolume(const std::string& voluuid)
{
    return stagingVolGroup_->getVolume(voluuid);
}

std::shared_ptr<MountableVolume> BackupVolumeSet::getLiveVolume(const std::string& voluuid, bool followSnapshots,
                                                                bool& isSnapshot)
{
    return liveVolGroup_->getVolume(voluuid, followSnapshots, isSnapshot);
}

int BackupVolumeSet::getLiveVolumes(std::vector<std::string>& volumes)
{
    return liveVolGroup_->getVolumes(volumes);
}

int BackupVolumeSet::fetchSyncerVolumeMetadataMaps(std::vector<SyncerVolumeMetadataMap>& metaMaps)
{
    return stagingVolGroup_->fetchSyncerVolumeMetadataMaps(metaMaps);
}

std::vector<std::string> BackupVolumeSet::getAffectedProtectableEntityXml() const
{
    return stagingVolGroup_->getAffectedProtectableEntityXml();
}

int BackupVolumeSet::removeMappedVolumes()
{
    return stagingVolGroup_->hasActiveStagingVolumes() ? stagingVolGroup_->removeVolumes() : kNoActiveStaging;
}

void BackupVolumeSet::setZjmSanPorts(const std::vector<SanPortDetails>& sp)
{
    if (liveVolGroup_)
        liveVolGroup_->setZjmSanPorts(sp);
    if (stagingVolGroup_)
        stagingVolGroup_->setZjmSanPorts(sp);
}

void BackupVolumeSet::setHostSanPorts(const std::vector<SanPortDetails>& sp)
{
    if (liveVolGroup_)
        liveVolGroup_->setHostSanPorts(sp);
    if (stagingVolGroup_)
        stagingVolGroup_->setHostSanPorts(sp);
}

int BackupVolumeSet::getLiveMountPoints(std::vector<std::string>& mntpts)
{
    return liveVolGroup_->getMountPoints(mntpts);
}

int BackupVolumeSet::initializeFromStagingVolumes()
{
    return liveVolGroup_->initialize(stagingVolGroup_->getAffectedProtectableEntity());
}

int BackupVolumeSet::initStagingVolumeDetails(const std::string& metadata)
{
    XmlCommandPtr root = volxml::parseElement(metadata, BACKUP_ELEMENT_VOLUMESET, "BackupeVolumeSet");
    if (!root)
        return volxml::EINVAL_RESULT;
    if (root->optValue(BACKUP_ELEMENT_VOLUMESET_UUID, "").empty()) {
        volxml::logMissing("BackupVolumeSet", BACKUP_ELEMENT_VOLUMESET_UUID, metadata);
        return volxml::EINVAL_RESULT;
    }
    if (root->children == nullptr) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "BackupVolumeSet: Cannot find %s/%s xml elements in the metadata %s, returning EINVAL ",
                BACKUP_ELEMENT_LIVE_VOLGROUP, BACKUP_ELEMENT_STAGING_VOLGROUP, metadata);
        return volxml::EINVAL_RESULT;
    }
    bool accepted = false;
    for (XmlCommand* c = root->children; c != nullptr; c = c->next)
        if (c->name == BACKUP_ELEMENT_STAGING_VOLGROUP &&
            stagingVolGroup_->initStagingVolumeDetails(volxml::serialize(*c)) == 0)
            accepted = true;
    return accepted ? 0 : -1;
}

int BackupVolumeSet::scanMappedVolumes(const bool& removeluns, bool& avoidRescan)
{
    if (!stagingVolGroup_->hasActiveStagingVolumes())
        return kNoActiveStaging;
    return stagingVolGroup_->scanVolumes(removeluns, avoidRescan, false, false);
}

int BackupVolumeSet::mountMappedVolumes()
{
    return stagingVolGroup_->hasActiveStagingVolumes() ? stagingVolGroup_->mountVolumes() : kNoActiveStaging;
}

int BackupVolumeSet::prepareUnmountMappedVolumes(uint64_t requiredLogSize)
{
    return stagingVolGroup_->hasActiveStagingVolumes() ? stagingVolGroup_->prepareUnmountVolumes(requiredLogSize)
                                                       : kNoActiveStaging;
}

int BackupVolumeSet::unmountMappedVolumes(bool force)
{
    return stagingVolGroup_->hasActiveStagingVolumes() ? stagingVolGroup_->unmountVolumes(false, force)
                                                       : kNoActiveStaging;
}

int BackupVolumeSet::prepareMappedVolumes(bool unmap)
{
    return stagingVolGroup_->hasActiveStagingVolumes() ? stagingVolGroup_->prepareVolumes(unmap) : kNoActiveStaging;
}

int BackupVolumeSet::exportMappedVolumes()
{
    return stagingVolGroup_->hasActiveStagingVolumes() ? stagingVolGroup_->exportVolumes() : kNoActiveStaging;
}

void BackupVolumeSet::setLiveVolumeGroupExtents(std::vector<LunExtent> lunExtents)
{
    liveVolGroup_->setExtents(std::move(lunExtents));
}

int BackupVolumeSet::getLiveVolumeGroupExtents(std::vector<LunExtent>& lunExtents)
{
    return liveVolGroup_->getExtents(lunExtents);
}

int BackupVolumeSet::getLiveVolumeGroupMetadata(std::string& catalogString) const
{
    return liveVolGroup_->getMetadata(catalogString);
}

int BackupVolumeSet::preFreezeApplicationVolumes()
{
    return deleteAllLiveVolumeSnapshots();
}

int BackupVolumeSet::snapshotAllLiveVolumes(DATA_MOVEMENT_MODE dataMovementMode, const std::string& volsetUuid,
                                            bool fastPath)
{
    return liveVolGroup_->snapshotAllVolumes(dataMovementMode, volsetUuid, fastPath);
}

int BackupVolumeSet::snapshotLiveVolume(const std::string& voluuid, const std::string& volsetUuid,
                                        DATA_MOVEMENT_MODE dataMovementMode)
{
    return liveVolGroup_->snapshotVolume(voluuid, volsetUuid, dataMovementMode);
}

int BackupVolumeSet::postFreezeApplicationVolumes()
{
    return liveVolGroup_->postFreezeApplicationVolumes();
}

int BackupVolumeSet::deleteAllLiveVolumeSnapshots()
{
    return liveVolGroup_->deleteAllSnapshots();
}

int BackupVolumeSet::deleteLiveVolumeSnapshot(const std::string& voluuid)
{
    return liveVolGroup_->deleteSnapshot(voluuid);
}

bool BackupVolumeSet::liveVolumeHasSnapshot(const std::string& voluuid) const
{
    return liveVolGroup_->hasSnapshot(voluuid);
}

std::vector<std::shared_ptr<StagingVolume>> BackupVolumeSet::getStagingVolumes() const
{
    return stagingVolGroup_->getStagingVolumes();
}

std::vector<StagingVolumeDetails> BackupVolumeSet::getStagingVolumeDetails()
{
    return stagingVolGroup_->getVolumeDetails();
}

int BackupVolumeSet::setStagingVolumeDetails(const std::vector<StagingVolumeDetails>& voldetails)
{
    return stagingVolGroup_->setVolumeDetails(voldetails);
}

std::vector<std::shared_ptr<AuxVolumeDetails>> BackupVolumeSet::getAuxVolumeDetails() const
{
    return stagingVolGroup_->getAuxVolumeDetails();
}

int BackupVolumeSet::saveAsLogicalVolumeXml()
{
    if (liveVolGroup_) {
        std::string scratch;
        liveVolGroup_->getMetadata(scratch);  // makes every live volume fetch its metadata
        // A production volume left undescribed leaves the set without what a restore
        // needs of it: a failure (5055), never a catalogue of the staging volumes alone.
        const int rc = liveVolGroup_->saveAsLogicalVolumeXml(scratch);
        if (rc != 0)
            return rc;
    }
    if (!stagingVolGroup_->hasActiveStagingVolumes())
        return liveVolGroup_->saveAsLogicalVolumeXml(logicalVolumeXml_);
    if (!logicalVolumeXml_.empty())
        return 0;
    return stagingVolGroup_->saveAsLogicalVolumeXml(logicalVolumeXml_);
}

int BackupVolumeSet::getLogicalVolumeXml(std::string& savedXml) const
{
    savedXml = logicalVolumeXml_;
    return 0;
}

int BackupVolumeSet::getVolumeConfigFiles(std::multimap<std::string, FILE*>& configFiles) const
{
    int rc = liveVolGroup_->getVolumeConfigFiles(configFiles);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "BackupVolumeSet:getVolumeConfigFiles Failed fetching live volume group config files, err %d\n", rc);
        return rc;
    }
    return stagingVolGroup_->getVolumeConfigFiles(configFiles);
}

int BackupVolumeSet::getMetadata(std::string& catalogStr)
{
    std::string live;
    int rc = liveVolGroup_->getMetadata(live);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s::%s: Failed fetching live volume group metadata, err %d",
                "BackupVolumeSet", "getMetadata", rc);
        return rc;
    }
    std::string staging;
    rc = stagingVolGroup_->getMetadata(staging);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s::%s: Failed fetching staging volume group metadata, err %d", "BackupVolumeSet", "getMetadata", rc);
        return rc;
    }
    XmlCommandPtr liveElem = volxml::parse(live);
    XmlCommandPtr stagingElem = volxml::parse(staging);
    XmlCommand set(BACKUP_ELEMENT_VOLUMESET, 0u);
    if (!backupNode_.empty())
        set.addAttr(volxml::HOST_NAME, backupNode_);
    set.addAttr(BACKUP_ELEMENT_VOLUMESET_UUID, getUuid());
    if (liveElem)
        set.addChild(liveElem.release());
    if (stagingElem)
        set.addChild(stagingElem.release());
    catalogStr = volxml::serialize(set);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s::%s: Catalog metadata %s", "BackupVolumeSet", "getMetadata",
            catalogStr);
    return 0;
}

int BackupVolumeSet::saveStagingVolumeConfigFiles()
{
    return stagingVolGroup_->saveVolumeConfigFiles();
}

void BackupVolumeSet::setReserveSpace(uint32_t val)
{
    liveVolGroup_->setSnapSpace(val);
}

bool BackupVolumeSet::isNasStaging() const
{
    return stagingVolGroup_->isNasStaging();
}

void BackupVolumeSet::setNasStaging(bool b)
{
    stagingVolGroup_->setNasStaging(b);
}
