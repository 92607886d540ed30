#include "framework/src/volumes/RestoreStagingVolume.h"

#include "framework/src/vdsmanager/VdsManager.h"
#include "framework/src/volumes/VolumeXml.h"
#include "qrn/common/config/XmlOperations.h"
#include "qrn/common/utils/KeldoraLogger.h"

int RestoreStagingVolume::initialize(const std::string& metadata)
{
    XmlCommandPtr root = volxml::parseElement(metadata, BACKUP_ELEMENT_STAGINGVOL, "RestoreStagingVolume",
                                              &BACKUP_ELEMENT_STAGINGVOL_UUID);
    if (!root)
        return volxml::EINVAL_RESULT;
    setSavedVolUuid(root->optValue(BACKUP_ELEMENT_STAGINGVOL_UUID, ""));
    const std::string spec = root->optValue(BACKUP_ELEMENT_LIVEVOL_SPEC, "");
    if (!spec.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreStagingVolume: spec %s", spec);
        setSpec(spec);
    }
    const std::string mntspec = root->optValue(BACKUP_ELEMENT_LIVEVOL_MNTSPEC, "");
    if (!mntspec.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreStagingVolume: mntspec %s", mntspec);
        setMntSpec(mntspec);
    }
    if (root->children == nullptr) {
        volxml::logMissing("RestoreStagingVolume", BACKUP_ELEMENT_STAGINGVOL_PROTECTABLE_ENTITIES, metadata);
        return volxml::EINVAL_RESULT;
    }
    bool haveMetadata = false;
    for (XmlCommand* c = root->children; c != nullptr; c = c->next) {
        if (c->name == BACKUP_ELEMENT_STAGINGVOL_PROTECTABLE_ENTITIES) {
            for (XmlCommand* e = c->children; e != nullptr; e = e->next) {
                if (e->optValue(volxml::FS_TYPE, "") == volxml::GENERIC_LVM_FSTYPE)
                    e->addAttr(volxml::FS_TYPE, "");
                addAffectedProtectableEntityXml(volxml::serialize(*e));
            }
        } else if (c->name == BACKUP_ELEMENT_STAGINGVOL_RECOVERABLE_ENTITIES) {
            for (XmlCommand* e = c->children; e != nullptr; e = e->next)
                addRecoverableEntityXml(volxml::serialize(*e));
        } else if (c->name == volxml::LOGICAL_VOLUME && !haveMetadata) {
            haveMetadata = true;
            const std::string text = volxml::serialize(*c);
            setSavedVolMetadata(text);
            setCurrentVolMetadata(text);
        }
    }
    return 0;
}

RestoreVolumeMetadataMap RestoreStagingVolume::fetchRestoreVolumeMetadataMaps()
{
    RestoreVolumeMetadataMap map = restoreMetadataMap();
    map.setAffectedPeXml(getAffectedProtectableEntityXml());
    return map;
}

int RestoreStagingVolume::updateVolumeWithRestoreOptions(const std::string& restoreOptions,
                                                         const NameValueCollection& provisioningOptions,
                                                         const bool& wantDL)
{
    if (!volxml::parse(getSavedVolMetadata())) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "RestoreStagingVolume::updateVolumeWithRestoreOptions: saved metadata of volume %s does not parse",
                getVolUuid());
        return volxml::NOT_PARSABLE;
    }
    return MountableVolume::updateVolumeWithRestoreOptions(restoreOptions, provisioningOptions, wantDL, false);
}

int RestoreStagingVolume::updateMountOptions(const std::string& optstr)
{
    XmlCommandPtr md = volxml::parse(getCurrentVolMetadata());
    if (!md)
        return volxml::NOT_PARSABLE;
    if (md->name == volxml::LOGICAL_VOLUME && optstr == "noac") {
        const std::string options = md->optValue(volxml::MOUNT_OPTIONS, "");
        if (!options.empty() && md->optValue(volxml::NAS_STAGING, "") == "true") {
            const std::string noac = volxml::withNoac(options);
            md->addAttr(volxml::MOUNT_OPTIONS, noac);
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: noac mount options set for restore %s",
                    "updateMountOptions", noac);
        }
    }
    const std::string text = volxml::serialize(*md);
    setSavedVolMetadata(text);
    setCurrentVolMetadata(text);
    return 0;
}
