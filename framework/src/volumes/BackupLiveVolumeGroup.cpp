/*
 * Runs snapshot, metadata and configuration-file work across the live volumes that the base class
 * holds in liveVolumes_. Calls naming one volume go through find(), while the group calls walk the
 * list in order and differ in how they treat a failure: some stop at once, and the deletion goes
 * on to the end. Both snapshot calls pass on the shared snapSpace_, so setSnapSpace() has to come
 * before them to have an effect.
 */
#include "framework/src/volumes/BackupLiveVolumeGroup.h"

#include "framework/src/vdsmanager/VdsManager.h"
#include "framework/src/volumes/VolumeXml.h"
#include "qrn/common/config/XmlOperations.h"
#include "qrn/common/utils/KeldoraLogger.h"

// Linear search that returns the first volume with this uuid. Null means unknown uuid, so callers
// have to test the result before using it.
std::shared_ptr<LiveVolume> BackupLiveVolumeGroup::find(const std::string& uuid) const
{
    for (const auto& lv : liveVolumes_)
        if (lv->getVolUuid() == uuid)
            return lv;
    return nullptr;
}

int BackupLiveVolumeGroup::getExtents(std::vector<LunExtent>& lunExtents) const
{
    // The copy comes before the test, so on -1 the caller's vector has been emptied too.
    lunExtents = lunExtents_;
    return lunExtents.empty() ? -1 : 0;
}

int BackupLiveVolumeGroup::getMetadata(std::string& catalogString) const
{
    XmlCommand group(BACKUP_ELEMENT_LIVE_VOLGROUP, 0u);
    for (const auto& lv : liveVolumes_) {
        XmlCommand* entities =
            volxml::elementOfTexts(BACKUP_ELEMENT_LIVEVOL_PROTECTABLE_ENTITIES, lv->getAffectedProtectableEntityXml());
        auto* vol = new XmlCommand(BACKUP_ELEMENT_LIVEVOL, 0u);
        vol->addAttr(BACKUP_ELEMENT_LIVEVOL_UUID, lv->getVolUuid());
        vol->addAttr(BACKUP_ELEMENT_LIVEVOL_SPEC, lv->getSpec());
        vol->addAttr(BACKUP_ELEMENT_LIVEVOL_MNTSPEC, lv->getMntSpec());
        vol->addChild(entities);
        // Metadata that does not parse only leaves out this child; the volume is still listed.
        // saveAsLogicalVolumeXml() is stricter and fails in the same case.
        XmlCommandPtr logical = volxml::parse(lv->getCurrentVolMetadata());
        if (logical)
            vol->addChild(logical.release());
        group.addChild(vol);
    }
    catalogString = volxml::serialize(group);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "BackupLiveVolumeGroup: Catalog metadata %s", catalogString);
    return 0;
}

int BackupLiveVolumeGroup::snapshotAllVolumes(DATA_MOVEMENT_MODE dataMovementMode, const std::string& volsetUuid,
                                              bool fastPath)
{
    for (const auto& lv : liveVolumes_) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "BackupLiveVolumeGroup: Snapshotting live volume %s",
                lv->getVolUuid());
        int rc = lv->doSnapshot(dataMovementMode, volsetUuid, fastPath, snapSpace_);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "BackupLiveVolumeGroup: Failed snapshotting live volume %s, deleting all snapshots",
                    lv->getVolUuid());
            // The cleanup covers the whole group, including volumes not reached yet. With three
            // volumes where the second returns 5, the third is never snapshotted, deleteSnapshot()
            // runs on all three, and 5 is returned; the result of the cleanup itself is dropped.
            deleteAllSnapshots();
            return rc;
        }
    }
    return 0;
}

int BackupLiveVolumeGroup::snapshotVolume(const std::string& voluuid, const std::string& volsetUuid,
                                          DATA_MOVEMENT_MODE dataMovementMode)
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "BackupLiveVolumeGroup: snapshot live volume %s", voluuid);
    std::shared_ptr<LiveVolume> lv = find(voluuid);
    if (!lv) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "BackupLiveVolumeGroup: No live volume found with %s, returning EINVAL", voluuid);
        return volxml::EINVAL_RESULT;
    }
    // The fast path is always off for a single volume. A failure here is passed back as it is and
    // leaves the snapshots of the other volumes alone.
    return lv->doSnapshot(dataMovementMode, volsetUuid, false, snapSpace_);
}

int BackupLiveVolumeGroup::deleteAllSnapshots()
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "BackupLiveVolumeGroup: deleting snapshot volumes of all live volumes");
    int last = 0;
    for (const auto& lv : liveVolumes_) {
        int rc = lv->deleteSnapshot();
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "BackupLiveVolumeGroup: Failed deleting snapshot volume for live volume %s", lv->getVolUuid());
            // Only failures are stored, so a later success cannot hide one: results 0, 7, 0 give
            // 7.
            last = rc;
        }
    }
    return last;
}

int BackupLiveVolumeGroup::deleteSnapshot(const std::string& voluuid)
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "BackupLiveVolumeGroup: deleting snapshot volume of live volume %s", voluuid);
    std::shared_ptr<LiveVolume> lv = find(voluuid);
    return lv ? lv->deleteSnapshot() : volxml::EINVAL_RESULT;
}

bool BackupLiveVolumeGroup::hasSnapshot(const std::string& uuid) const
{
    std::shared_ptr<LiveVolume> lv = find(uuid);
    // An unknown uuid gives the same false as a known volume without a snapshot.
    const bool has = lv && lv->hasSnapshot();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "BackupLiveVolumeGroup: live volume %s has %s snapshot", uuid,
            has ? "valid" : "no");
    return has;
}

int BackupLiveVolumeGroup::postFreezeApplicationVolumes()
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "BackupLiveVolumeGroup: post freeze application volumes");
    for (const auto& lv : liveVolumes_) {
        if (lv->postFreezeApplicaitonVolume() != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "BackupLiveVolumeGroup::postFreezeApplicaitonVolumes() - Failed to snapshot application volume %s",
                    lv->getVolUuid());
            // The volume's own error code is replaced by this one. Later volumes are not tried,
            // and no snapshot is deleted here, unlike in snapshotAllVolumes().
            return volxml::SNAPSHOT_FAILED;
        }
    }
    return 0;
}

int BackupLiveVolumeGroup::saveAsLogicalVolumeXml(std::string& savedXml) const
{
    XmlCommand volumes(volxml::LOGICAL_VOLUMES, 0u);
    for (const auto& lv : liveVolumes_) {
        XmlCommandPtr md = volxml::parse(lv->getCurrentVolMetadata());
        if (!md) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "BackupLiveVolumeGroup: empty volmetadata for %s",
                    lv->getVolUuid());
            // savedXml is assigned only after the loop, so the caller's string is unchanged on
            // this return.
            return volxml::METADATA_FAILED;
        }
        // release() hands the parsed element over to the tree; keeping it in the smart pointer as
        // well would free it twice.
        volumes.addChild(md.release());
    }
    savedXml = volxml::serialize(volumes);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "BackupLiveVolumeGroup: logical volume metadata %s", savedXml);
    return 0;
}

int BackupLiveVolumeGroup::getVolumeConfigFiles(std::multimap<std::string, FILE*>& configFiles) const
{
    VdsManager& vds = vdsManager();
    for (const auto& lv : liveVolumes_) {
        int rc = vds.getVolumeConfigFiles(lv->getVolUuid(), configFiles);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "BackupLiveVolumeGroup: failed to fetch configuration files for live volume %s, err %d",
                    lv->getVolUuid(), rc);
            // Whatever earlier volumes put into the caller's map stays there on failure, so the
            // caller still has to deal with those FILE handles.
            return volxml::CONFIG_FILES_FAILED;
        }
    }
    return 0;
}
