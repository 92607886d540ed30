#include "framework/src/volumes/RestoreStagingVolumeGroup.h"

#include <set>

#include "agentutils/ConnectorConfig.h"
#include "framework/src/vdsmanager/VdsManager.h"
#include "framework/src/volumes/VolumeXml.h"
#include "qrn/common/config/XmlOperations.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"

std::vector<std::shared_ptr<RestoreStagingVolume>> RestoreStagingVolumeGroup::restoreVolumes() const
{
    return volumesOf<RestoreStagingVolume>();
}

int RestoreStagingVolumeGroup::initialize(const std::string& metadata)
{
    XmlCommandPtr root =
        volxml::parseElement(metadata, BACKUP_ELEMENT_STAGING_VOLGROUP, "RestoreStagingVolumeGroup");
    if (!root)
        return volxml::EINVAL_RESULT;
    const std::string rescan = root->optValue(volxml::RESCAN_REQD, "");
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreStagingVolumeGroup: rescanReqd %s", rescan);
    if (rescan == "false")
        rescanReqd_ = false;
    for (XmlCommand* c = root->children; c != nullptr; c = c->next) {
        if (c->name != BACKUP_ELEMENT_STAGINGVOL)
            continue;
        const std::string text = volxml::serialize(*c);
        auto v = std::make_shared<RestoreStagingVolume>();
        int rc = v->initialize(text);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "RestoreStagingVolumeGroup: Failed initializing restore staging volume with the metadata %s, err %d ",
                    text, rc);
            return rc;
        }
        addVolume(v);
    }
    return 0;
}

int RestoreStagingVolumeGroup::updateVolumesWithLunMaps(std::vector<DiskMapDetails>& lunmaps,
                                                        std::map<std::string, std::string>& lunLocalMaps,
                                                        DATA_MOVEMENT_MODE mode)
{
    if (isNasStaging()) {
        if (mode == OUTOFBAND)
            for (const auto& v : stagingVolumes_)
                v->setAffectedForRestore(true);
        return 0;
    }
    for (const auto& v : stagingVolumes_) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s::%s: restore stagingvolume %s", "RestoreStagingVolumeGroup",
                "updateVolumesWithLunMaps", v->getVolUuid());
        int rc = v->updateVolumeWithLunMaps(lunmaps, lunLocalMaps);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "%s::%s: Failed updating lunmaps for restore stagingvolume %s, err %d", "RestoreStagingVolumeGroup",
                    "updateVolumesWithLunMaps", v->getVolUuid(), rc);
            return rc;
        }
    }
    return 0;
}

int RestoreStagingVolumeGroup::updateVolumesWithRestoreOptions(const std::string& restoreOptions,
                                                               const NameValueCollection& provisioningOptions,
                                                               const bool& bWantDL, bool logVolume)
{
    for (const auto& v : stagingVolumes_) {
        if (!v->isAffectedForRestore())
            continue;
        int rc = v->updateVolumeWithRestoreOptions(restoreOptions, provisioningOptions, bWantDL, logVolume);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "RestoreStagingVolumeGroup: Failed updating restore options for restore staging volume %s, err %d",
                    v->getVolUuid(), rc);
            return rc;
        }
    }
    return 0;
}

int RestoreStagingVolumeGroup::updateVolumesWithVolumeMaps(std::vector<std::string> volmaps, bool usesrcmountpoint)
{
    for (const auto& v : stagingVolumes_) {
        int rc = v->updateVolumeWithVolumeMaps(volmaps, usesrcmountpoint);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "RestoreStagingVolumeGroup: Failed updating volumemaps for restore staging volume %s , err %d",
                    v->getVolUuid(), rc);
            return rc;
        }
    }
    return 0;
}

int RestoreStagingVolumeGroup::fetchRestoreVolumeMetadataMaps(std::vector<RestoreVolumeMetadataMap>& metaMaps)
{
    for (const auto& v : restoreVolumes())
        if (v->isAffectedForRestore())
            metaMaps.push_back(v->fetchRestoreVolumeMetadataMaps());
    return 0;
}

bool RestoreStagingVolumeGroup::isAffectedForRestore()
{
    for (const auto& v : stagingVolumes_) {
        if (v->isAffectedForRestore()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: restore stagingvolume %s is affected for restore",
                    "isAffectedForRestore", v->getVolUuid());
            return true;
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: restore stagingvolume %s is not affected for restore",
                "isAffectedForRestore", v->getVolUuid());
    }
    return false;
}

void RestoreStagingVolumeGroup::updateMountedVolumeMaps(std::vector<std::string>& volmap)
{
    for (const auto& v : stagingVolumes_) {
        for (const std::string& entry : volmap) {
            XmlCommandPtr e = volxml::parse(entry);
            if (!e)
                continue;
            if (e->optValue("mountedmountpoint", "") == v->getPrimaryMountPoint())
                v->setMountPointDirs(std::vector<std::string>{e->optValue("mountedmountdirs", "")});
        }
    }
}

int RestoreStagingVolumeGroup::unmountVolumes(bool force)
{
    std::vector<std::string> volmap = getVolmap();
    if (!volmap.empty())
        updateMountedVolumeMaps(volmap);
    return StagingVolumeGroup::unmountVolumes(isAffectedForRestore(), force);
}

int RestoreStagingVolumeGroup::scanVolumes(std::map<std::string, FILE*> configFiles, bool mounted, bool lvmPvidChanged,
                                           bool neverScanWithLunExtents)
{
    int rc = StagingVolumeGroup::scanVolumes(configFiles, mounted, lvmPvidChanged, neverScanWithLunExtents);
    if (rc != 0 || mounted || resetDiskSignatureDone ||
        !KeldoraSingleton<ConnectorConfig>::ref().isEnabled(ConnectorConfig::RESET_DISK_SIGNATURE))
        return rc;
    VdsManager& vds = vdsManager();
    std::set<std::string> disks;
    for (const auto& v : stagingVolumes_) {
        if (!v->isAffectedForRestore())
            continue;
        rc = vds.findDisksOfVolume(v->getVolUuid(), disks);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "RestoreStagingVolumeGroup: scanVolumes failed to find disks of volume %s", v->getVolUuid());
            return rc;
        }
    }
    for (const std::string& disk : disks) {
        rc = vds.setUniqueDiskSignature(disk);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "RestoreStagingVolumeGroup: scanVolumes failed to reset signature of disk %s", disk);
            break;
        }
    }
    resetDiskSignatureDone = true;
    return rc;
}

int RestoreStagingVolumeGroup::updateVolumesFromNasShare(const NasMountReq* req)
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreStagingVolumeGroup::updateVolumesFromNasShare");
    if (req == nullptr)
        return 0;
    setNasStaging(true);
    nasMountReq.reset(new NasMountReq(*req));
    const std::string volName = req->getServerName() + ":" + req->getSharePath();
    for (const auto& v : restoreVolumes()) {
        if (v->getSavedVolUuid() != req->getVolumeId())
            continue;
        v->setNasStaging(true);
        v->setNasMountReq(req);
        const std::string text =
            volxml::nasLogicalVolume(*req, volName, volxml::nfsMountOptions(*req), req->getVolumeId());
        v->setVolUuid(volName);
        v->setCurrentVolMetadata(text);
        v->setSavedVolMetadata(text);
    }
    return 0;
}
