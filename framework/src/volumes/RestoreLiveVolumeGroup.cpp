#include "framework/src/volumes/RestoreLiveVolumeGroup.h"

#include <algorithm>

#include "framework/src/vdsmanager/VdsManager.h"
#include "framework/src/volumes/VolumeXml.h"
#include "qrn/common/config/XmlOperations.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {
const char* const kRetainLog = "RETAINLOG";
}

int RestoreLiveVolumeGroup::initialize(const std::string& metadata)
{
    XmlCommandPtr root = volxml::parse(metadata);
    if (!root || root->name != BACKUP_ELEMENT_LIVE_VOLGROUP) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "LiveVolumeGroup::initialize  %s xml element not found in the metadata %s, returning EINVAL",
                BACKUP_ELEMENT_LIVE_VOLGROUP, metadata);
        return volxml::EINVAL_RESULT;
    }
    const std::string rescan = root->optValue(volxml::RESCAN_REQD, "");
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "LiveVolumeGroup: rescanReqd %s", rescan);
    if (rescan == "false")
        rescanReqd_ = false;
    for (XmlCommand* c = root->children; c != nullptr; c = c->next) {
        if (c->name != BACKUP_ELEMENT_LIVEVOL || c->children == nullptr)
            continue;
        const std::string text = volxml::serialize(*c);
        auto lv = std::make_shared<LiveVolume>();
        int rc = lv->initialize(text, rescanReqd_);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "LiveVolumeGroup: Failed initializing live volume with metadata %s, err %d ", text, rc);
            return rc;
        }
        const std::string mntspec = c->optValue(BACKUP_ELEMENT_LIVEVOL_MNTSPEC, "");
        if (!mntspec.empty())
            lv->setMntSpec(mntspec);
        const std::string spec = c->optValue(BACKUP_ELEMENT_LIVEVOL_SPEC, "");
        if (!spec.empty())
            lv->setSpec(spec);
        liveVolumes_.push_back(lv);
    }
    return 0;
}

int RestoreLiveVolumeGroup::updateVolumesFromNasShare(const NasMountReq* req)
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreLiveVolumeGroup::updateVolumesFromNasShare");
    if (req == nullptr)
        return 0;
    nasStaging_ = true;
    nasMountReq.reset(new NasMountReq(*req));
    // The volumes become the share only when the LUN-map update gives them to the job in
    // band: out of band a production volume the restore set pulls in by its entity is
    // still the host's own, and is unmounted, locked and mounted again as such.
    return 0;
}

void RestoreLiveVolumeGroup::describeVolumesAsNasShare()
{
    const NasMountReq& req = *nasMountReq;
    const std::string volName = req.getServerName() + ":" + req.getSharePath();
    const std::string options = volxml::nfsMountOptions(req);
    for (const auto& lv : liveVolumes_) {
        const std::string mountPoint = volxml::rootAttr(lv->getCurrentVolMetadata(), volxml::MOUNT_POINT);
        lv->setNasStaging(true);
        lv->setNasMountReq(&req);
        const std::string text = volxml::nasLogicalVolume(req, volName, options, mountPoint);
        lv->setVolUuid(volName);
        lv->setCurrentVolMetadata(text);
        lv->setSavedVolMetadata(text);
    }
}

int RestoreLiveVolumeGroup::updateVolumesWithLunMaps(std::vector<DiskMapDetails>& lunmaps,
                                                     std::map<std::string, std::string>& lunLocalMaps,
                                                     DATA_MOVEMENT_MODE mode)
{
    // A NAS group (in band) and a forced group take every volume, whatever the maps say.
    if (nasStaging_ || forceAffectedForRestore_) {
        if (nasStaging_ && mode == INBAND)
            describeVolumesAsNasShare();
        if (!nasStaging_ || mode == INBAND)
            for (const auto& lv : liveVolumes_)
                lv->setAffectedForRestore(true);
        return 0;
    }
    for (const auto& lv : liveVolumes_) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s::%s: restore livevolume %s", "RestoreLiveVolumeGroup",
                "updateVolumesWithLunMaps", lv->getVolUuid());
        int rc = lv->updateVolumeWithLunMaps(lunmaps, lunLocalMaps);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "%s::%s: Failed updating lunmaps for restore livevolume %s, err %d", "RestoreLiveVolumeGroup",
                    "updateVolumesWithLunMaps", lv->getVolUuid(), rc);
            return rc;
        }
    }
    return 0;
}

int RestoreLiveVolumeGroup::updateVolumesWithRestoreOptions(const std::string& restoreOptions,
                                                            const NameValueCollection& provisioningOptions,
                                                            const bool& bWantDL)
{
    for (const auto& lv : liveVolumes_) {
        if (!lv->isAffectedForRestore() || lv->isLogVolume() || lv->isUnknownFstype())
            continue;
        int rc = lv->updateVolumeWithRestoreOptions(restoreOptions, provisioningOptions, bWantDL, false);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "RestoreLiveVolumeGroup: Failed updating restore options for live volume %s, err %d ",
                    lv->getVolUuid(), rc);
            return rc;
        }
    }
    return 0;
}

int RestoreLiveVolumeGroup::updateVolumesWithVolumeMaps(std::vector<std::string> volmap, bool usesrcmountpoint)
{
    for (const auto& lv : liveVolumes_) {
        if (lv->isLogVolume() || lv->isUnknownFstype())
            continue;
        int rc = lv->updateVolumeWithVolumeMaps(volmap, usesrcmountpoint);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "RestoreLiveVolumeGroup: Failed updating volumemap for live volume %s, err %d ", lv->getVolUuid(),
                    rc);
            return rc;
        }
    }
    return 0;
}

int RestoreLiveVolumeGroup::fetchRestoreVolumeMetadataMaps(std::vector<RestoreVolumeMetadataMap>& metaMaps)
{
    for (const auto& lv : liveVolumes_)
        if (lv->isAffectedForRestore() && !lv->isLogVolume() && !lv->isUnknownFstype())
            metaMaps.push_back(lv->fetchRestoreVolumeMetadataMaps());
    return 0;
}

bool RestoreLiveVolumeGroup::isAffectedForRestore()
{
    for (const auto& lv : liveVolumes_) {
        if (lv->isAffectedForRestore()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: restore livevolume %s is affected for restore",
                    "RestoreLiveVolumeGroup", lv->getVolUuid());
            return true;
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: restore livevolume %s is not affected for restore",
                "RestoreLiveVolumeGroup", lv->getVolUuid());
    }
    return false;
}

int RestoreLiveVolumeGroup::scanVolumes(std::map<std::string, FILE*> configFiles, bool mounted,
                                        bool neverScanWithLunExtents)
{
    for (const auto& lv : liveVolumes_) {
        if (!lv->isAffectedForRestore() || (mounted && (lv->isLogVolume() || lv->isUnknownFstype())))
            continue;
        int rc = lv->scanVolume(configFiles, avoidRescan_, mounted, neverScanWithLunExtents, false);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "RestoreLiveVolumeGroup: failed scanning volumes mapped for live volume %s, err %d",
                    lv->getVolUuid(), rc);
            return rc;
        }
    }
    return 0;
}

int RestoreLiveVolumeGroup::removeVolumes()
{
    for (const auto& lv : liveVolumes_) {
        if (!lv->isAffectedForRestore())
            continue;
        int rc = lv->removeVolume();
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "RestoreLiveVolumeGroup: failed removing volumes mapped for live volume %s, err %d",
                    lv->getVolUuid(), rc);
            return rc;
        }
    }
    return 0;
}

int RestoreLiveVolumeGroup::mountVolumes(bool unlock)
{
    std::stable_sort(liveVolumes_.begin(), liveVolumes_.end(), liveVolumeComparatorForMount);
    // The sort above may be repeated by the rollback; walk a copy.
    const std::vector<std::shared_ptr<LiveVolume>> volumes = liveVolumes_;
    // Only what this call gave a new mount point is undone: the others still stand at
    // their production mount points, which no job of ours owns.
    std::vector<std::shared_ptr<LiveVolume>> placed;
    for (const auto& lv : volumes) {
        if (!lv->isAffectedForRestore() || lv->isLogVolume() || lv->isUnknownFstype())
            continue;
        if (unlock) {
            int rc = lv->mountVolume(lv->hasLogVolume() ? kRetainLog : "", true);
            if (rc != 0) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                        "RestoreLiveVolumeGroup: failed re-mounting live volume %s, err %d", lv->getVolUuid(), rc);
                return rc;
            }
            continue;
        }
        std::string logVolume;
        int rc = 0;
        if (lv->hasLogVolume())
            rc = findLogVolume(lv, logVolume);
        if (rc == 0) {
            std::string mp;
            if (vdsManager().getNextFreeMountPoint(lv->getMountPointPrefix(), mp) != 0) {
                rc = volxml::NO_FREE_MOUNTPOINT;
            } else {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                        "RestoreLiveVolumeGroup: Mounting live volume %s at mountpoint %s ", lv->getVolUuid(), mp);
                lv->setPrimaryMountPoint(mp);
                placed.push_back(lv);
                rc = lv->mountVolume(logVolume, false);
            }
        }
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "RestoreLiveVolumeGroup: failed mounting live volume %s, err %d, unmounting volumes...",
                    lv->getVolUuid(), rc);
            rollBack(placed);
            return rc;
        }
    }
    return 0;
}

void RestoreLiveVolumeGroup::rollBack(std::vector<std::shared_ptr<LiveVolume>> placed)
{
    std::stable_sort(placed.begin(), placed.end(), liveVolumeComparatorForUnmount);
    for (const auto& lv : placed) {
        if (lv->isASMVolume())
            continue;
        int rc = lv->unmountVolume(false, false);
        if (rc != 0)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "RestoreLiveVolumeGroup: failed unmounting live volume %s, err %d",
                    lv->getVolUuid(), rc);
        const std::string mp = lv->getPrimaryMountPoint();
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreLiveVolumeGroup: releasing mountpoint %s for live volume %s",
                mp, lv->getVolUuid());
        vdsManager().releaseMountPoint(mp, isAffectedForRestore(), "", "");
        lv->setPrimaryMountPoint("");
    }
}

int RestoreLiveVolumeGroup::unmountVolumes(bool lock, bool force)
{
    std::stable_sort(liveVolumes_.begin(), liveVolumes_.end(), liveVolumeComparatorForUnmount);
    for (const auto& lv : liveVolumes_) {
        if (!lv->isAffectedForRestore() || lv->isLogVolume() || lv->isUnknownFstype() || lv->isASMVolume())
            continue;
        int rc = lv->unmountVolume(lock, force);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "RestoreLiveVolumeGroup: failed unmounting live volume %s, err %d",
                    lv->getVolUuid(), rc);
            return rc;
        }
        if (!lock) {
            const std::string mp = lv->getPrimaryMountPoint();
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreLiveVolumeGroup: releasing mountpoint %s for live volume %s",
                    mp, lv->getVolUuid());
            vdsManager().releaseMountPoint(mp, isAffectedForRestore(), "", "");
            lv->setPrimaryMountPoint("");
        }
    }
    return 0;
}

int RestoreLiveVolumeGroup::exportVolumes(bool /*lock*/)
{
    std::stable_sort(liveVolumes_.begin(), liveVolumes_.end(), liveVolumeComparatorForUnmount);
    for (const auto& lv : liveVolumes_) {
        if (!lv->isAffectedForRestore() || lv->isLogVolume())
            continue;
        int rc = lv->exportVolume();
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: failed exporting live volume %s, err %d",
                    "exportVolumes", lv->getVolUuid(), rc);
            return rc;
        }
    }
    return 0;
}

int RestoreLiveVolumeGroup::importVolumes(bool /*lock*/)
{
    std::stable_sort(liveVolumes_.begin(), liveVolumes_.end(), liveVolumeComparatorForUnmount);
    for (const auto& lv : liveVolumes_) {
        if (!lv->isAffectedForRestore() || lv->isLogVolume())
            continue;
        int rc = lv->importVolume();
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: failed importing live volume %s, err %d",
                    "importVolumes", lv->getVolUuid(), rc);
            return rc;
        }
    }
    return 0;
}

int RestoreLiveVolumeGroup::prepareLiveVolumesForRestore()
{
    for (const auto& lv : liveVolumes_) {
        if (!lv->isAffectedForRestore())
            continue;
        int rc = lv->prepareForRestore();
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: failed preparing live volume %s for restore, err %d",
                    "prepareLiveVolumesForRestore", lv->getVolUuid(), rc);
            return volxml::MIGRATION_PREPARE_FAILED;
        }
    }
    return 0;
}
