#include "framework/src/volumes/LiveVolume.h"

#include "framework/src/vdsmanager/VdsManager.h"
#include "framework/src/volumes/VolumeXml.h"
#include "qrn/common/config/XmlOperations.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

VolumeDetails LiveVolume::currentDetails()
{
    VolumeDetails d;
    vdsManager().getVolumeDetailsFromMetadata(getCurrentVolMetadata(), d);
    return d;
}

bool LiveVolume::isLogVolume() { return currentDetails().isLogVolume(); }
bool LiveVolume::hasLogVolume() { return currentDetails().hasLogVolume(); }
bool LiveVolume::isUnknownFstype() { return currentDetails().isUnknownFstype(); }
std::string LiveVolume::uniqueId() { return currentDetails().uniqueId(); }
std::string LiveVolume::logvolUuid() { return currentDetails().logvolUuid(); }
bool LiveVolume::isASMVolume() { return strings::iequals(currentDetails().getLvmType(), ORACLE_ASM); }

int LiveVolume::prepareForRestore()
{
    return vdsManager().removeVolumeLv(currentDetails().getVolUuid());
}

RestoreVolumeMetadataMap LiveVolume::fetchRestoreVolumeMetadataMaps()
{
    return restoreMetadataMap();
}

int LiveVolume::doSnapshot(DATA_MOVEMENT_MODE dataMovementMode, const std::string& volsetUuid, bool fastPath,
                           uint32_t snapSpace)
{
    if (volUuid_.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "LiveVolume::doSnapshot volume uuid is not initialized, returning EINVAL");
        return volxml::EINVAL_RESULT;
    }
    if (fsProp_.getDisplayName() == "logdev") {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "LiveVolume::doSnapshot Skipping logdev %s", volUuid_);
        return 0;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "LiveVolume::doSnapshot Snapshotting live volume %s of volumeSet %s",
            volUuid_, volsetUuid);
    std::string snapName;
    std::string snapTag;
    int rc = vdsManager().doSnapshot(volUuid_, volsetUuid, snapName, snapTag, dataMovementMode, fastPath, snapSpace);
    if (rc == 0 && !snapName.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "LiveVolume::doSnapshot Initializing snapshot volume %s, fstype %s", snapName,
                fsProp_.getDisplayName());
        snapVol_ = std::make_shared<MountableVolume>(snapName, fsProp_);
        if (fastPath)
            snapVol_->setSnapTag(snapTag);
    } else if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "LiveVolume::doSnapshot Failed snapshotting live volume %s err %d", volUuid_, rc);
    }
    return rc;
}

int LiveVolume::postFreezeApplicaitonVolume()
{
    if (!snapVol_)
        return volxml::SNAPSHOT_FAILED;
    return vdsManager().verifySnapshot(snapVol_->getVolUuid(), snapVol_->getSnapTag());
}

int LiveVolume::deleteSnapshot()
{
    if (!snapVol_)
        return 0;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "LiveVolume::deleteSnapshot Deleting snapshot volume %s (uuid %s) ",
            volUuid_, snapVol_->getVolUuid());
    const int rc = vdsManager().deleteSnapshot(snapVol_->getVolUuid(), fsProp_);
    // A deleted snapshot is no longer this volume's: the copy reads the live volume, and
    // a later cleanup does not delete it again.
    if (rc == 0)
        snapVol_.reset();
    return rc;
}

int LiveVolume::initialize(const std::string& metadata, bool rescanReqd)
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "LiveVolume::initialize Initializing live volume with metadata %s ",
            metadata);
    XmlCommandPtr root = volxml::parse(metadata);
    if (!root || root->optValue(BACKUP_ELEMENT_LIVEVOL_UUID, "").empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "LiveVolume: Cannot find %s xml element in the metadata %s, returning EINVAL ",
                BACKUP_ELEMENT_LIVEVOL_UUID, metadata);
        return volxml::EINVAL_RESULT;
    }
    setSavedLiveVolUuid(root->optValue(BACKUP_ELEMENT_LIVEVOL_UUID, ""));
    for (XmlCommand* c = root->children; c != nullptr; c = c->next) {
        if (c->name == BACKUP_ELEMENT_LIVEVOL_PROTECTABLE_ENTITIES) {
            for (XmlCommand* e = c->children; e != nullptr; e = e->next)
                addAffectedProtectableEntityXml(volxml::serialize(*e));
        } else if (c->name == volxml::LOGICAL_VOLUME) {
            const std::string text = volxml::serialize(*c);
            setSavedVolMetadata(text);
            setCurrentVolMetadata(text);
        }
    }
    // Without a rescan the volume is known by the metadata just read; a fresh volume
    // has no metadata of its own to take the uuid from.
    if (!rescanReqd)
        setVolUuid(currentDetails().getVolUuid());
    return 0;
}
