#include "framework/src/volumes/BackupStagingVolumeGroup.h"

#include "framework/src/vdsmanager/VdsManager.h"
#include "framework/src/volumes/VolumeXml.h"
#include "qrn/common/config/XmlOperations.h"
#include "qrn/common/utils/KeldoraLogger.h"

BackupStagingVolumeGroup::~BackupStagingVolumeGroup()
{
    for (auto& f : configFiles_)
        if (f.second != nullptr)
            fclose(f.second);
}

std::vector<std::shared_ptr<BackupStagingVolume>> BackupStagingVolumeGroup::backupVolumes() const
{
    return volumesOf<BackupStagingVolume>();
}

int BackupStagingVolumeGroup::initStagingVolumeDetails(const std::string& metadata)
{
    XmlCommandPtr root = volxml::parseElement(metadata, BACKUP_ELEMENT_STAGING_VOLGROUP, "BackupStagingVolumeGroup");
    if (!root)
        return volxml::EINVAL_RESULT;
    const auto volumes = backupVolumes();
    for (XmlCommand* sv = root->children; sv != nullptr; sv = sv->next) {
        if (sv->name != BACKUP_ELEMENT_STAGINGVOL || sv->attributes.count(BACKUP_ELEMENT_STAGINGVOL_UUID) == 0)
            continue;
        const std::string uuid = sv->optValue(BACKUP_ELEMENT_STAGINGVOL_UUID, "");
        for (const auto& v : volumes) {
            if (v->getUuid() == uuid) {
                v->initStagingVolumeDetails(volxml::serialize(*sv));
                break;
            }
        }
    }
    return 0;
}

int BackupStagingVolumeGroup::prepareVolumes(bool unmap)
{
    for (const auto& v : backupVolumes()) {
        int rc = v->prepareVolume(unmap);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "BackupStagingVolumeGroup::prepareVolumes Failed preparing staging volume %s, err %d\n",
                    v->getUuid(), rc);
            return rc;
        }
    }
    return 0;
}

int BackupStagingVolumeGroup::prepareUnmountVolumes(uint64_t requiredLogSize)
{
    for (const auto& v : backupVolumes()) {
        int rc = v->prepareUnmountVolume(requiredLogSize);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "BackupStagingVolumeGroup::prepareUnmountVolumes Failed for staging volume %s, err %d\n",
                    v->getUuid(), rc);
            return rc;
        }
    }
    return 0;
}

int BackupStagingVolumeGroup::exportVolumes()
{
    for (const auto& v : backupVolumes()) {
        int rc = v->exportVolume();
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "BackupStagingVolumeGroup::exportVolumes Failed exporting staging volume %s, err %d\n",
                    v->getUuid(), rc);
            return rc;
        }
    }
    return 0;
}

std::vector<StagingVolumeDetails> BackupStagingVolumeGroup::getVolumeDetails() const
{
    std::vector<StagingVolumeDetails> out;
    for (const auto& v : backupVolumes())
        out.push_back(v->getVolumeDetails());
    return out;
}

int BackupStagingVolumeGroup::setVolumeDetails(const std::vector<StagingVolumeDetails>& voldetails)
{
    const auto volumes = backupVolumes();
    for (const StagingVolumeDetails& d : voldetails) {
        for (const auto& v : volumes) {
            if (v->getVolumeDetails().getUuid() == d.getUuid()) {
                v->setVolumeDetails(d);
                break;
            }
        }
    }
    return 0;
}

std::vector<std::shared_ptr<AuxVolumeDetails>> BackupStagingVolumeGroup::getAuxVolumeDetails() const
{
    std::vector<std::shared_ptr<AuxVolumeDetails>> out;
    for (const auto& v : stagingVolumes_) {
        auto l = v->getAuxVolumeDetails();
        out.insert(out.end(), l.begin(), l.end());
    }
    return out;
}

bool BackupStagingVolumeGroup::hasActiveStagingVolumes()
{
    for (const auto& v : backupVolumes())
        if (v->isActive())
            return true;
    return false;
}

int BackupStagingVolumeGroup::getMetadata(std::string& catalogString) const
{
    XmlCommand group(BACKUP_ELEMENT_STAGING_VOLGROUP, 0u);
    for (const auto& v : backupVolumes()) {
        XmlCommandPtr sv = volxml::parse(v->getMetadata());
        if (sv)
            group.addChild(sv.release());
    }
    catalogString = volxml::serialize(group);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "BackupStagingVolumeGroup: volume set catalog metadata %s\n",
            catalogString);
    return 0;
}

int BackupStagingVolumeGroup::saveAsLogicalVolumeXml(std::string& savedXml)
{
    VdsManager& vds = vdsManager();
    XmlCommand volumes(volxml::LOGICAL_VOLUMES, 0u);
    for (const auto& v : backupVolumes()) {
        const StagingVolumeDetails details = v->getVolumeDetails();
        if (!isNasStaging()) {
            std::string text;
            int rc = vds.getFsMetadata(v->getVolUuid(), v->getFSProp(), details.getUuid(), stagingDiskMaps(details),
                                       text);
            if (rc != 0) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                        "BackupStagingVolumeGroup: Failed fetching logical volume metadata for staging volume uuid:%s "
                        "volume:%s err %d\n",
                        details.getUuid(), v->getVolUuid(), rc);
                return volxml::METADATA_FAILED;
            }
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "Logical volume metadata for staging volume uuid:%s volume:%s is %s\n", details.getUuid(),
                    v->getVolUuid(), text);
            XmlCommandPtr md = volxml::parse(text);
            if (md)
                volumes.addChild(md.release());
        } else if (!details.getStagingDisks().empty()) {
            // A NAS volume without a disk has no mount point to report and is left out.
            auto* lv = new XmlCommand(volxml::LOGICAL_VOLUME, 0u);
            lv->addAttr(volxml::NAS_MOUNTPOINT, details.getStagingDisks().front().getNasMountPoint());
            volumes.addChild(lv);
        }
    }
    savedXml = volxml::serialize(volumes);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "BackupStagingVolumeGroup: Logical volume metadata %s\n", savedXml);
    return 0;
}

int BackupStagingVolumeGroup::saveVolumeConfigFiles()
{
    if (isNasStaging()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "NAS staging, no config files reqd");
        return 0;
    }
    VdsManager& vds = vdsManager();
    for (const auto& v : stagingVolumes_) {
        int rc = vds.getVolumeConfigFiles(v->getVolUuid(), configFiles_);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "BackupStagingVolumeGroup: failed to fetch configuration files for staging volume %s, err %d\n",
                    v->getVolUuid(), rc);
            return volxml::CONFIG_FILES_FAILED;
        }
    }
    return 0;
}

int BackupStagingVolumeGroup::getVolumeConfigFiles(std::multimap<std::string, FILE*>& configFiles)
{
    configFiles.insert(configFiles_.begin(), configFiles_.end());
    configFiles_.clear();
    return 0;
}
