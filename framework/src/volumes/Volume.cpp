#include "framework/src/volumes/Volume.h"

#include <algorithm>

#include "framework/src/JobSession.h"
#include "framework/src/vdsmanager/VdsManager.h"
#include "framework/src/volumes/VolumeXml.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

namespace {

// Fields of a spec "mountpoint:fstype:options"; runs of ":" count as one separator.
std::vector<std::string> specFields(const std::string& spec)
{
    std::vector<std::string> fields;
    std::string cur;
    for (size_t i = 0; i < spec.size();) {
        if (spec[i] == ':') {
            fields.push_back(cur);
            cur.clear();
            while (i < spec.size() && spec[i] == ':')
                ++i;
        } else {
            cur += spec[i++];
        }
    }
    fields.push_back(cur);
    return fields;
}

bool hasBareSpace(const std::string& s)
{
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] == ' ' && (i == 0 || s[i - 1] != '\\'))
            return true;
    return false;
}

}  // namespace

// ---------------------------------------------------------------- Volume

std::string Volume::getSavedSourceMountPoint() const
{
    XmlCommandPtr e = volxml::parse(savedVolMetadata_);
    if (!e || e->name != volxml::LOGICAL_VOLUME)
        return std::string();
    return e->optValue(volxml::MOUNT_POINT, "");
}

int Volume::updateVolumeWithLunMaps(std::vector<DiskMapDetails>& lunmaps,
                                    std::map<std::string, std::string>& lunLocalMaps)
{
    if (isNasStaging())
        return 0;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "volume %s metadata %s", volUuid_, currentVolMetadata_);
    return vdsManager().updateVolumeWithLunMaps(currentVolMetadata_, lunmaps, lunLocalMaps, affectedForRestore_);
}

int Volume::removeVolume()
{
    if (isNasStaging())
        return 0;
    return vdsManager().removeVolume(currentVolMetadata_);
}

int Volume::removeLuns(bool stale, bool do_unmount)
{
    if (isNasStaging())
        return 0;
    return vdsManager().removeLuns(currentVolMetadata_, getZjmSanPorts(), stale, do_unmount);
}

int Volume::updateVolumeWithRestoreOptions(const std::string& restoreOptions, const bool& /*wantDL*/)
{
    int rc = vdsManager().fetchMigrationOptions(currentVolMetadata_, restoreOptions, migrationTarget_);
    if (rc != 0)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "Volume: Failed to fetch migration options for volume metadata %s, err %d", currentVolMetadata_, rc);
    return rc;
}

void Volume::addAffectedProtectableEntity(std::shared_ptr<ProtectableEntity> pe)
{
    std::string xml = pe ? pe->getEntityXml() : std::string();
    peList_.push_back(std::move(pe));
    addAffectedProtectableEntityXml(xml);
}

void Volume::deleteAffectedProtectableEntityXml(const std::string& xml)
{
    auto it = std::find(peXmlList_.begin(), peXmlList_.end(), xml);
    if (it != peXmlList_.end())
        peXmlList_.erase(it);
}

// ---------------------------------------------------------------- MountableVolume

MountableVolume::~MountableVolume()
{
    if (locked_)
        mountVolume(false);
}

std::string MountableVolume::getCurrentVolMetadata()
{
    if (currentVolMetadata_.empty() && !volUuid_.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "MountableVolume: fetching volume metadata for volume %s",
                volUuid_);
        const int rc = vdsManager().getFsMetadata(volUuid_, fsProp_, primaryMountPoint_,
                                                  std::vector<DiskMapDetails>(), currentVolMetadata_);
        // What a failed description wrote is no description: kept, it would pass for the
        // volume's metadata (no LUN, no volume name) and never be asked for again.
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "MountableVolume: Failed fetching volume metadata for volume %s, err %d", volUuid_, rc);
            currentVolMetadata_.clear();
        }
    }
    return currentVolMetadata_;
}

void MountableVolume::setPrimaryMountPoint(const std::string& mp)
{
    primaryMountPoint_ = mp;
    if (!mp.empty() && std::find(mountPoints_.begin(), mountPoints_.end(), mp) == mountPoints_.end())
        mountPoints_.push_back(mp);
}

void MountableVolume::setNasMountReq(const NasMountReq* req)
{
    nasMountReq_.reset(req != nullptr ? new NasMountReq(*req) : nullptr);
}

RestoreVolumeMetadataMap MountableVolume::restoreMetadataMap()
{
    VdsManager& vds = vdsManager();
    VolumeDetails current;
    VolumeDetails saved;
    vds.getVolumeDetailsFromMetadata(getCurrentVolMetadata(), current);
    vds.getVolumeDetailsFromMetadata(getSavedVolMetadata(), saved);
    RestoreVolumeMetadataMap map;
    map.setCurrentVolMeta(current);
    map.setSavedVolMeta(saved);
    return map;
}

std::string MountableVolume::getMountPointPrefix() const
{
    JobSession* session = JobSession::get();
    return session != nullptr ? session->getJobName() : std::string();
}

std::string MountableVolume::getMountPointFromSpec() const
{
    const std::string& spec = getSpec();
    if (!spec.empty() && spec != "*")
        return specFields(spec).front();
    const std::string& mntspec = getMntSpec();
    if (!mntspec.empty())
        return specFields(mntspec).front();
    return std::string();
}

void MountableVolume::applySpecToMetadata(const std::string& mountPoint, bool unlock, bool replaceorrestore)
{
    const std::string& spec = getSpec();
    if (!spec.empty() && spec != "*") {
        std::vector<std::string> f = specFields(spec);
        XmlCommandPtr md = volxml::parse(currentVolMetadata_);
        // A spec without type and options has nothing to apply.
        if (!md || f.size() < 3 || md->optValue(volxml::FS_TYPE, "") != volxml::GENERIC_LVM_FSTYPE || f[1] == "btrfs")
            return;
        md->addAttr(volxml::FS_TYPE, f[1]);
        md->addAttr(volxml::MOUNT_OPTIONS, f[2]);
        md->addAttr(volxml::MOUNT_POINT, mountPoint);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "Overriding Generic LVM filesystem type with %s fs type from the backup metadata spec. Setting "
                "mount point for volume @ %s",
                f[1], mountPoint);
        currentVolMetadata_ = volxml::serialize(*md);
    } else if (!getMntSpec().empty()) {
        std::vector<std::string> f = specFields(getMntSpec());
        XmlCommandPtr md = volxml::parse(currentVolMetadata_);
        if (!md || f.size() < 3 || f[1] == "btrfs")
            return;
        md->addAttr(volxml::FS_TYPE, f[1]);
        md->addAttr(volxml::MOUNT_OPTIONS, f[2]);
        if (!unlock && !replaceorrestore) {
            md->addAttr(volxml::MOUNT_POINT, mountPoint);
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "Overriding Generic LVM filesystem type with %s fs type from the mntspec in the backup "
                    "metadata. Setting mount point for volume @ %s",
                    f[1], mountPoint);
        }
        currentVolMetadata_ = volxml::serialize(*md);
    }
}

int MountableVolume::mountVolume(const std::string& mountpoint, const std::string& logVolume, bool unlock,
                                 bool replaceorrestore)
{
    if (primaryMountPoint_.empty() && mountpoint.empty() && !unlock) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "MountableVolume::mountVolume Cannot mount volume with empty mountpoint, returning EINVAL");
        return volxml::EINVAL_RESULT;
    }
    const std::string actual = strings::trim_copy(mountpoint.empty() ? primaryMountPoint_ : mountpoint, " \t");
    if (hasBareSpace(actual) && hostMountPoints_.count(actual) == 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "MountableVolume: Failed mounting volume, mount point :%s, contains spaces", actual);
        return volxml::INVALID_MOUNTPOINT;
    }
    if (getMapOnly()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "MountableVolume: not mounting volume %s because it's set 'map only'", volUuid_);
        return 0;
    }
    int rc = prepareForMount(actual);
    if (rc != 0)
        return rc;

    VdsManager& vds = vdsManager();
    int mountRc = 0;
    if (!(actual.empty() && mountPoints_.empty())) {
        if (currentVolMetadata_.empty()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "MountableVolume: mounting volume at mountpoint %s, volume uuid %s, fstype %s", actual, volUuid_,
                    fsProp_.getDisplayName());
            if (!actual.empty())
                mountPoints_.push_back(actual);
            mountRc = vds.mountDev(volUuid_, mountPoints_, logVolume, getMountPointPrefix(), fsProp_, false);
        } else {
            applySpecToMetadata(actual, unlock, replaceorrestore);
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "MountableVolume: mounting volume at mountpoint %s, volume metadata %s", actual,
                    currentVolMetadata_);
            bool wantDL = isAffectedForRestore() && bWantDriveLetter_ && !unlock;
            if (!actual.empty() && std::find(mountPoints_.begin(), mountPoints_.end(), actual) == mountPoints_.end())
                mountPoints_.push_back(actual);
            mountRc = vds.mountDev(currentVolMetadata_, mountPoints_, mountPointDirs_, logVolume,
                                   getMountPointPrefix(), wantDL);
        }
        if (mountRc != 0)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "MountableVolume: failed mounting volume at mountpoint %s, err %d", actual, mountRc);
    }

    int unlockRc = 0;
    if (unlock) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "MountableVolume: unlocking volume %s", volUuid_);
        unlockRc = vds.unlockDev(volUuid_, lockContext_);
        if (unlockRc == 0)
            locked_ = false;
        else
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "MountableVolume: failed unlocking volume %s mountpoint %s, err %d", volUuid_, actual, unlockRc);
    }

    if (mountRc == 0 && unlockRc == 0)
        return 0;
    if (unlock)
        return volxml::REMOUNT_FAILED;
    switch (mountRc) {
    case 5202:
    case 5517:
    case 5569:
    case 5570:
    case 5578:
    case 5296:
        return mountRc;
    default:
        return volxml::MOUNT_FAILED;
    }
}

int MountableVolume::unmountVolume(const std::string& mountpoint, bool lock, bool force)
{
    if (getMapOnly()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "MountableVolume: not unmounting volume %s because it's set 'map only'", volUuid_);
        return 0;
    }
    VdsManager& vds = vdsManager();
    const std::string actual = mountpoint.empty() ? primaryMountPoint_ : mountpoint;
    int rc = 0;
    if (!actual.empty()) {
        rc = vds.unmountMntpt(actual, !lock, force);
        if (rc != 0)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "MountableVolume: unmountMntpt failed for volume at mountpoint %s, err %d", actual, rc);
    } else {
        rc = vds.unmountZFS(currentVolMetadata_);
        if (rc != volxml::NOT_ZFS)
            return rc;
        rc = 0;
    }
    if (lock) {
        if (rc == 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "MountableVolume: locking volume %s", volUuid_);
            rc = vds.lockDev(volUuid_, lockContext_);
            if (rc == 0)
                locked_ = true;
            else
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                        "MountableVolume: Failed locking volume %s at mountpoint %s, err %d", volUuid_, actual, rc);
        } else {
            primaryMountPoint_.clear();
            mountPoints_.clear();
        }
    }
    if (rc == 0)
        return 0;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
            "MountableVolume::unmountVolume Failed unmounting volume at mountpoint %s, err %d", actual, rc);
    return lock ? volxml::PRODUCTION_UNMOUNT_FAILED : volxml::UNMOUNT_FAILED;
}

int MountableVolume::exportVolume()
{
    if (isNasStaging())
        return 0;
    int rc = vdsManager().exportVolume(volUuid_);
    if (rc != 0)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: exportVolume failed for %s, err %d", "exportVolume",
                volUuid_, rc);
    return rc;
}

int MountableVolume::importVolume()
{
    if (isNasStaging())
        return 0;
    int rc = vdsManager().importVolume(currentVolMetadata_);
    if (rc != 0)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: importVolume failed for %s, err %d", "importVolume",
                volUuid_, rc);
    return rc;
}

int MountableVolume::prepareForMount(const std::string& mountpoint)
{
    std::vector<std::string> list = mountpoint.empty() ? mountPoints_ : std::vector<std::string>{mountpoint};
    int rc = vdsManager().prepareForMount(list, mountPointDirs_);
    if (rc != 0)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "MountableVolume: failed to prepare volume %s for mount\n",
                volUuid_);
    return rc;
}

int MountableVolume::updateVolumeWithRestoreOptions(const std::string& restoreOptions,
                                                    const NameValueCollection& provisioningOptions,
                                                    const bool& wantDL, bool logVolume)
{
    bWantDriveLetter_ = wantDL;
    if (restoreOptions.empty())
        return 0;
    setRestoreOptions(restoreOptions);
    const bool mapOnlyPerImage = getSpec() == "*";
    std::string postfix = getMountPointFromSpec();
    if (logVolume && postfix.empty())
        postfix = "_archivelog";
    int rc = vdsManager().fetchMountOptions(currentVolMetadata_, restoreOptions, provisioningOptions,
                                            getMountPointPrefix(), postfix, mapOnlyPerImage, mountPoints_, mapOnly_,
                                            bWantDriveLetter_);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "MountableVolume: Failed to fetch restore options for volume metdata %s, err %d", currentVolMetadata_,
                rc);
        return rc;
    }
    return Volume::updateVolumeWithRestoreOptions(restoreOptions, wantDL);
}

int MountableVolume::updateVolumeWithVolumeMaps(std::vector<std::string> volmap, bool usesrcmountpoint)
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "MountableVolume::updateVolumeWithVolumeMaps: volmap.size %d, usesrcmountpoint %s",
            static_cast<int>(volmap.size()), usesrcmountpoint ? "true" : "false");
    if (volmap.empty() && !usesrcmountpoint)
        return 0;
    setVolmap(volmap);
    int rc = vdsManager().fetchMountOptions(currentVolMetadata_, volmap, getMountPointPrefix(), mountPoints_,
                                            usesrcmountpoint, bWantDriveLetter_);
    if (rc != 0)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "MountableVolume: Failed to fetch mountpoint from volume map %s, err %d", currentVolMetadata_, rc);
    return rc;
}

int MountableVolume::scanVolume(std::map<std::string, FILE*> configFiles, bool& avoidRescan, bool mounted,
                                bool neverScanWithLunExtents, bool lvmPvidChanged)
{
    if (mounted && getMapOnly())
        return 0;
    VdsManager& vds = vdsManager();
    int rc = vds.scanVolumeAndUpdateMetadata(currentVolMetadata_, volUuid_, primaryMountPoint_, configFiles,
                                             avoidRescan, mounted, zjmSanPorts_, hostSanPorts_, getRestoreOptions(),
                                             getVolmap(), neverScanWithLunExtents, lvmPvidChanged);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "MountableVolume:scanVolume: Failed scanning volume, current volume metdata %s, err %d",
                currentVolMetadata_, rc);
        return rc;
    }
    if (!mounted)
        return 0;
    mountPoints_.clear();
    const std::string fsType = volxml::rootAttr(currentVolMetadata_, volxml::FS_TYPE);
    if (!strings::iequals(fsType, "nfs") && !strings::iequals(volUuid_.substr(0, 4), "/dev"))
        volUuid_ = "/dev/" + volUuid_;
    int mrc = vds.getVolumeMountPoints(volUuid_, mountPoints_);
    if (mrc != 0)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "MountableVolume: scanVolume - getVolumeMountPoints failed - %d\n",
                mrc);
    if (!primaryMountPoint_.empty() && mountPoints_.empty())
        mountPoints_.push_back(primaryMountPoint_);
    hostMountPoints_.insert(mountPoints_.begin(), mountPoints_.end());
    if (!primaryMountPoint_.empty())
        hostMountPoints_.insert(primaryMountPoint_);
    return 0;
}

int MountableVolume::scanVolume(const bool& /*removeluns*/, bool& avoidRescan, bool mounted, bool lvmPvidChanged)
{
    return scanVolume(std::map<std::string, FILE*>(), avoidRescan, mounted, false, lvmPvidChanged);
}

bool MountableVolume::findMatchingId(const std::vector<DiskMapDetails>& lunmap)
{
    if (volxml::rootAttr(getCurrentVolMetadata(), volxml::FS_TYPE) == volxml::GENERIC_LVM_FSTYPE)
        return true;
    const std::string uuid = getVolUuid();
    return std::any_of(lunmap.begin(), lunmap.end(),
                       [&](const DiskMapDetails& d) { return d.getCompUuid() == uuid; });
}
