/*
 * Takes a staging volume through a backup: sizing it from the source, finding its LUNs, preparing
 * a file system on it, describing it as XML and removing it again. State is shared through
 * volDetails_, volUuid_, lunDescList and the cached currentVolMetadata_. initialize() fills in
 * size and file system properties, scanVolume() then records the disk names and LUN descriptions,
 * and prepareVolume() sets volUuid_, which export and metadata depend on. NAS-backed volumes skip
 * the LUN scan and the partitioning and take their device from the mount request.
 */
#include "framework/src/volumes/BackupStagingVolume.h"

#include <cstdint>
#include <list>

#include "framework/src/entity/Application.h"
#include "framework/src/vdsmanager/VdsManager.h"
#include "framework/src/volumes/VolumeXml.h"
#include "qrn/common/config/XmlOperations.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

namespace {

const char* const kKvmFsType = "KVM based Virtual Machine";
const char* const kFileSystemApp = "FileSystem";
constexpr int kRescanRetries = 50;

// The LUN of a staging disk as the storage manager takes it. A local id "pci <addr>"
// or "hctl <addr>" is carried with its type; any other local id is dropped.
LunDesc lunDescOf(const StagingDiskDetails& d, bool withScsiId)
{
    LunDesc l;
    l.lunUuid = d.getLunid();
    // The disk's own id type is only the default; a recognised local id below replaces it.
    l.lunIdType = d.getLunIdType();
    if (withScsiId)
        l.lunScsiId = d.getLunScsiId();
    l.pciSlotNumber = d.getLunPciSlotNum();
    const std::string local = d.getLunLocalId();
    if (strings::starts_with(local, "pci ")) {
        // Drops the four characters of the prefix: "pci 0000:00:05.0" becomes "0000:00:05.0".
        l.lunLocalId = local.substr(4);
        l.lunIdType = LUNID_TYPE_PCI_HCTL;
    }
    if (local.compare(0, 4, "hctl") == 0) {
        // The test above compares just four characters, so a bare "hctl" gets here too. The length
        // check keeps substr(5) from throwing on it and gives an empty address; "hctl 2:0:0:1"
        // gives "2:0:0:1".
        l.lunLocalId = local.size() > 5 ? local.substr(5) : std::string();
        l.lunIdType = LUNID_TYPE_HCTL;
    }
    return l;
}

std::string appName(const Application& app)
{
    // The display name wins; the plain name is the fallback and may itself be empty.
    return app.getDisplayName().empty() ? app.getName() : app.getDisplayName();
}

}  // namespace

std::vector<DiskMapDetails> stagingDiskMaps(const StagingVolumeDetails& details)
{
    // One entry per staging disk, in the same order. getCurrentVolMetadata() passes the list on
    // when it has the file system metadata built.
    std::vector<DiskMapDetails> maps;
    for (const StagingDiskDetails& d : details.getStagingDisks()) {
        DiskMapDetails m;
        m.setCompUuid(d.getUuid());
        m.setLunId(d.getLunid());
        m.setDiskIndex(d.getDiskIndex());
        m.setLunLocalId(d.getLunLocalId());
        maps.push_back(m);
    }
    return maps;
}

// ---------------------------------------------------------------- details and sizing

int BackupStagingVolume::initUuid(std::shared_ptr<ProtectableEntity> pe)
{
    if (!pe)
        return volxml::EINVAL_RESULT;
    // An entity without a name is no error: the uuid stays as it was and 0 is returned, so the
    // caller can try the next entity.
    if (!pe->getName().empty()) {
        volDetails_.setUuid(pe->getName());
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "BackupStagingVolume: staging volume uuid %s", pe->getName());
    }
    return 0;
}

int BackupStagingVolume::initialize(uint64_t sizeOverride)
{
    std::vector<std::shared_ptr<PhysicalComponent>> pcs;
    for (const auto& pe : peList_) {
        // The first entity with a name supplies the uuid; once it is set, or if it was set
        // beforehand, later entities do not change it.
        if (volDetails_.getUuid().empty())
            initUuid(pe);
        // Applications and logical components are flattened into their physical components. An
        // entity of none of the three types adds nothing, which can leave the list empty and make
        // the call below fail.
        if (auto app = std::dynamic_pointer_cast<Application>(pe)) {
            pcs.insert(pcs.end(), app->getPhysicalComponents().begin(), app->getPhysicalComponents().end());
        } else if (auto lc = std::dynamic_pointer_cast<LogicalComponent>(pe)) {
            pcs.insert(pcs.end(), lc->getPhysicalComponents().begin(), lc->getPhysicalComponents().end());
        } else if (auto pc = std::dynamic_pointer_cast<PhysicalComponent>(pe)) {
            pcs.push_back(pc);
        }
    }
    // Zero makes computeSize() measure the source. Any other value is used for both sizes as it
    // stands, so an override of 10 GiB gives a desired size of 10 GiB with no margin added.
    volDetails_.setSize(sizeOverride);
    volDetails_.setDesiredSize(sizeOverride);
    return initialize(pcs);
}

int BackupStagingVolume::initialize(const std::vector<std::shared_ptr<PhysicalComponent>>& pcs)
{
    if (pcs.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR,
                "BackupStagingVolume::initialize No physical components to back up for staging volume %s",
                volDetails_.getUuid());
        // This is the one specific code that callers get from here; failures of the later steps
        // are folded into 1.
        return volxml::NOTHING_TO_BACKUP;
    }
    int rc = computeSize(pcs);
    // The first component alone decides the file system properties of the whole staging volume.
    if (rc == 0)
        rc = initFSProp(pcs.front());
    // Callers see just 0 or 1; the reason for a failure is found in the log lines of computeSize()
    // and initFSProp().
    const int result = rc == 0 ? 0 : 1;
    // Fallback for when no uuid has been set so far, for instance when this overload is called
    // directly with components.
    if (result == 0 && volDetails_.getUuid().empty())
        initUuid(pcs.front());
    return result;
}

int BackupStagingVolume::computeSize(const std::vector<std::shared_ptr<PhysicalComponent>>& pcs)
{
    // Both sizes being set means an override or an earlier run. Returning here also skips the page
    // file space, the margin and the volume configuration file.
    if (volDetails_.getSize() != 0 && volDetails_.getDesiredSize() != 0)
        return 0;
    VdsManager& vds = vdsManager();
    uint64_t total = 0;
    std::string path;
    int rc = 0;
    for (const auto& pc : pcs) {
        // A component without a fileset description is measured with an empty path.
        path = pc->getFilesetDesc() ? pc->getFilesetDesc()->getPath() : std::string();
        uint64_t capacity = 0;
        uint64_t freeSpace = 0;
        rc = vds.computeSize(path, &capacity, &freeSpace, pc->getForceOOB());
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "BackupStagingVolume::computeSize Failed to compute size for the volpath %s, err %d", path, rc);
            // One unmeasurable path fails the whole sizing. The details are written only after the
            // loop, so no partial total is left behind.
            return volxml::SIZE_UNKNOWN;
        }
        total += capacity;
    }
    // The page file space is added before the margin is worked out, so the margin covers it as
    // well. If it cannot be read, the total goes on without it.
    if (isBootableVolume()) {
        uint64_t pageFile = 0;
        if (vds.getAdditionalPageFileSpace(pageFile) == 0)
            total += pageFile;
    }
    // Taken in 128 bits: a large margin percentage must not wrap the desired size; one
    // beyond 64 bits asks for the largest size there is.
    const unsigned __int128 product = static_cast<unsigned __int128>(total) * desiredSizePct_;
    // The margin is rounded down to whole 512-byte blocks by clearing its low nine bits; the total
    // itself is not rounded. With a total of 1000000 and 20 percent, the margin of 200000 becomes
    // 199680 and the desired size 1199680.
    const unsigned __int128 desired = total + ((product / 100) & ~static_cast<unsigned __int128>(511));
    volDetails_.setSize(total);
    volDetails_.setDesiredSize(desired > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(desired));
    // path is declared outside the loop for this call and holds the path of the last component
    // here.
    vds.createVolConfigFile(path, total);
    return rc;
}

int BackupStagingVolume::initFSProp(const std::shared_ptr<PhysicalComponent>& pc)
{
    VdsManager& vds = vdsManager();
    const std::string path = pc->getFilesetDesc() ? pc->getFilesetDesc()->getPath() : std::string();
    FileSystemProp fsprop;
    std::string mountPoint;
    int rc = vds.getFSProp(path, fsprop, mountPoint, pc->getDescription(), true);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "BackupStagingVolume::initFSProp failed initializing the file system properties, err %d", rc);
        return volxml::FSPROP_UNKNOWN;
    }
    setFsProp(fsprop);
    // These flags are only raised, never cleared, so a value set earlier survives a file system
    // that lacks the feature.
    if (vds.isExpandable(fsprop))
        volDetails_.setExpandable(true);
    if (vds.multiDiskVolumeSupported(fsprop))
        volDetails_.setMultiDiskSupport(true);
    // "mmfs" is the type name under which GPFS file systems are mounted.
    if (fsprop.getDisplayName() == "mmfs")
        volDetails_.setGPFSSrc(true);
    std::string uuid;
    // Not finding a volume uuid is accepted: the device name is left as it was and the call still
    // succeeds.
    if (vds.findVolumeUuid(path, uuid, false) == 0)
        volDetails_.setDevname(uuid);
    return 0;
}

int BackupStagingVolume::initStagingVolumeDetails(const std::string& metadata)
{
    XmlCommandPtr root =
        volxml::parseElement(metadata, BACKUP_ELEMENT_STAGINGVOL, "BackupStagingVolume", &BACKUP_ELEMENT_STAGINGVOL_UUID);
    if (!root)
        return volxml::EINVAL_RESULT;
    // Metadata of another staging volume must not overwrite this one's file system properties, so
    // the uuid has to match before anything is taken over.
    if (root->optValue(BACKUP_ELEMENT_STAGINGVOL_UUID, "") != getUuid()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "BackupStagingVolume: Received metadata for a different staging volume");
        return volxml::EINVAL_RESULT;
    }
    VdsManager& vds = vdsManager();
    // findNext() carries on the search that findChild() began on root, so the loop body must not
    // start another search on root.
    for (XmlCommand* lv = root->findChild(volxml::LOGICAL_VOLUME); lv != nullptr; lv = root->findNext()) {
        VolumeDetails details;
        // Unread details carry no file system; taking them would wipe what the source told.
        const int rc = vds.getVolumeDetailsFromMetadata(volxml::serialize(*lv), details);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "BackupStagingVolume: unreadable logicalVolume for staging volume %s skipped, err %d", getUuid(),
                    rc);
            continue;
        }
        // With several readable logicalVolume elements the last one wins. The properties are set
        // first and the cached XML second, so that both describe the same file system.
        setFsProp(details.getFsProp());
        updateCurrentVolMetadata(details.getFsProp());
        if (vds.isExpandable(getFSProp()))
            volDetails_.setExpandable(true);
    }
    return 0;
}

int BackupStagingVolume::updateCurrentVolMetadata(FileSystemProp fs)
{
    XmlCommandPtr md = volxml::parse(currentVolMetadata_);
    // Without cached metadata there is nothing to patch, and that counts as success:
    // getCurrentVolMetadata() later builds the XML from the file system properties. This is why
    // callers in this class use setFsProp() first.
    if (!md)
        return 0;
    md->addAttr(volxml::FS_TYPE, fs.getDisplayName());
    md->addAttr(volxml::MOUNT_OPTIONS, fs.getMountOptions());
    md->addAttrInt32(volxml::BLOCK_SIZE, fs.getBlkSize());
    // Only these three attributes are replaced; the rest of the cached document is kept.
    currentVolMetadata_ = md->serialize(true);
    return 0;
}

std::string BackupStagingVolume::getCurrentVolMetadata()
{
    // Built once, on first need, and only when the volume has a device. Later changes to the file
    // system therefore have to go through updateCurrentVolMetadata(), or the cached text would be
    // out of date.
    if (currentVolMetadata_.empty() && !volUuid_.empty()) {
        // A local copy, so the "nas" name and the "rw" option below reach the metadata without
        // changing the volume's own properties.
        FileSystemProp fs = getFSProp();
        if (volDetails_.getNasApp()) {
            fs.setDisplayName("nas");
            fs.setMountOptions("rw");
        }
        // lunDescList is filled by scanVolume(). Metadata built before a scan carries no LUN
        // descriptions from it and then stays cached that way.
        vdsManager().getFsMetadata(volUuid_, fs, volDetails_.getUuid(), stagingDiskMaps(volDetails_), lunDescList,
                                   currentVolMetadata_);
    }
    XmlCommandPtr md = volxml::parse(currentVolMetadata_);
    // An empty or absent mount point is left alone, so the uuid is never written for a volume that
    // was not mounted. Repeating the replacement on a later call changes nothing.
    if (md && !md->optValue(volxml::MOUNT_POINT, "").empty()) {
        // The appliance knows the staging volume by its uuid, not by where it was mounted.
        md->addAttr(volxml::MOUNT_POINT, volDetails_.getUuid());
        currentVolMetadata_ = volxml::serialize(*md);
    }
    return currentVolMetadata_;
}

int BackupStagingVolume::exportVolume()
{
    if (!isNasStaging() && volUuid_.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "BackupStagingVolume::exportVolume LUN uuid of staging volume %s is not initialized",
                volDetails_.getUuid());
        // Having no device counts as nothing to export, not as a failure. NAS staging passes the
        // test above even with an empty volUuid_.
        return 0;
    }
    return MountableVolume::exportVolume();
}

SyncerVolumeMetadataMap BackupStagingVolume::fetchSyncerVolumeMetadataMaps()
{
    SyncerVolumeMetadataMap map = StagingVolume::fetchSyncerVolumeMetadataMaps();
    VolumeDetails details = map.getVolDetails();
    // The base class map lacks this volume's change id, so the details are taken out, completed
    // and put back.
    details.setChangeId(volDetails_.getChangeId());
    map.setVolDetails(details);
    return map;
}

// ---------------------------------------------------------------- scan and removal

int BackupStagingVolume::scanVolume(const bool& removeluns, bool& avoidRescan, bool /*mounted*/,
                                    bool /*lvmPvidChanged*/)
{
    VdsManager& vds = vdsManager();
    // A reference on purpose: the disk names found at the end have to land in volDetails_, where
    // prepareVolume() reads them.
    std::vector<StagingDiskDetails>& disks = volDetails_.getStagingDisks();
    std::vector<LunDesc> toUnmount;
    std::vector<LunDesc> toRemove;
    // Cleared before the early return below, so descriptions from an earlier scan never outlive a
    // volume that has lost its disks.
    lunDescList.clear();
    if (disks.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "BackupStagingVolume::scanVolume No staging disks in staging volume %s, nothing to scan",
                volDetails_.getUuid());
        return 0;
    }
    for (const StagingDiskDetails& d : disks) {
        // A disk with a NAS mount point has no LUN to look for, so it is left out of the clean-up
        // and of the scan.
        if (!d.getNasMountPoint().empty()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Using NAS mountpoint %s for %s", d.getNasMountPoint(),
                    d.getUuid());
            continue;
        }
        if (d.getLunid().empty()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "BackupStagingVolume::scanVolume Skipping scanning empty lun for staging disk with uuid %s",
                    d.getUuid());
            continue;
        }
        LunDesc ld = lunDescOf(d, true);
        // The flag holds for the whole call, so just one of the two lists is ever filled: stale
        // devices are either removed or merely unmounted.
        if (removeluns) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "BackupStagingVolume::scanVolume removing stale devices for the staging lun %s", ld.lunUuid);
            toRemove.push_back(ld);
        } else {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "BackupStagingVolume::Avoid removing stale devices for the staging lun %s, as mapped flags are set",
                    ld.lunUuid);
            toUnmount.push_back(ld);
        }
        lunDescList.push_back(ld);
    }
    // Old devices are dealt with before the scan, so that the scan does not meet mounts or stale
    // entries of the same LUNs.
    if (!toUnmount.empty()) {
        std::vector<std::string> devices;
        vds.unmountLun(toUnmount, devices);
    }
    if (!toRemove.empty()) {
        // Shared, and only around the removal: the scan below takes the lock exclusively.
        if (vds.lockDeviceManagerShared() == 0) {
            vds.removeLun(toRemove, getZjmSanPorts(), true, true, false, false, false);
            vds.unlockDeviceManager();
        } else {
            // A failed lock is not fatal: the removal is skipped and the scan still runs.
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "%s: Skip removing stale devices due to failures in locking device manager", "scanVolume");
        }
    }
    vds.removeUnmountedEmptyDirectories();

    std::vector<ScanMap> scanMap;
    for (const LunDesc& ld : lunDescList) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "BackupStagingVolume::scanVolume scanning staging lun %s",
                ld.lunUuid);
        // The entry starts without a device; after the scan its device_ is read as the disk name.
        scanMap.emplace_back(ld, nullptr);
    }
    // Reached with an empty list when every disk is on NAS or has no LUN id. That is a success
    // without any scan.
    if (lunDescList.empty())
        return 0;
    int rc = vds.scanLuns(scanMap, avoidRescan, getZjmSanPorts(), std::vector<SanPortDetails>(), true, true,
                          kRescanRetries);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "BackupStagingVolume::scanVolume Failed discovering the staging luns, err %d", rc);
        // The scan's own error code goes to the log only; callers get this one code.
        return volxml::STAGING_DISK_NOT_VISIBLE;
    }
    for (StagingDiskDetails& d : disks) {
        // The same two kinds of disk that were left out of the scan are passed over here, since
        // scanMap has no entry for them.
        if (!d.getNasMountPoint().empty() || d.getLunid().empty())
            continue;
        for (const ScanMap& entry : scanMap) {
            // Matched by LUN uuid, not by position, because skipped disks make the two lists
            // differ in length. A disk without a match keeps its earlier name.
            if (entry.lunDesc_.lunUuid == d.getLunid()) {
                d.setDiskName(entry.device_);
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "BackupStagingVolume::scanVolume Found staging lun %s, disk %s",
                        d.getLunid(), entry.device_);
                break;
            }
        }
    }
    return 0;
}

int BackupStagingVolume::removeVolume()
{
    VdsManager& vds = vdsManager();
    const std::vector<StagingDiskDetails> disks = volDetails_.getStagingDisks();
    // The volume goes before its LUNs: taking the devices away first would leave the volume
    // without its storage while it is being removed. A failure is remembered, and the LUNs are
    // still attempted.
    int result = vds.removeVolume(getCurrentVolMetadata());
    if (result != 0)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "BackupStagingVolume::removeVolume Failed removing staging volume with uuid %s", volDetails_.getUuid());
    if (disks.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "BackupStagingVolume::removeVolume No staging disks in staging volume %s, no luns to remove",
                volDetails_.getUuid());
        return 0;
    }
    std::vector<LunDesc> luns;
    for (const StagingDiskDetails& d : disks) {
        if (d.getLunid().empty()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "BackupStagingVolume::removeVolume Skipping empty lun of staging disk %s", d.getUuid());
            continue;
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "BackupStagingVolume::removeVolume removing stale devices for the staging lun %s", d.getLunid());
        // The SCSI id is left out for the removal; scanVolume() is the caller that includes it.
        luns.push_back(lunDescOf(d, false));
    }
    // The shared lock is held just for the LUN removal and released whatever that returns. A lock
    // that cannot be taken counts as a failed removal, while scanVolume() merely logs it.
    int lunRc = vds.lockDeviceManagerShared();
    if (lunRc == 0) {
        lunRc = vds.removeLun(luns, getZjmSanPorts(), true, true, false, false, false);
        vds.unlockDeviceManager();
    }
    if (result == 0)
        result = lunRc;
    // A failed volume removal, a failed lock and a failed LUN removal all end in the same code;
    // the log tells them apart.
    return result != 0 ? volxml::STAGING_LUN_NOT_REMOVED : 0;
}

// ---------------------------------------------------------------- preparation

std::string BackupStagingVolume::sourceNameForExtend() const
{
    std::string name;
    for (size_t i = 0; i < peList_.size(); ++i) {
        auto app = std::dynamic_pointer_cast<Application>(peList_[i]);
        if (!app)
            continue;
        const bool fileSystem = app->getType() == kFileSystemApp;
        // The first entity gives a provisional name if it is an application, and the first
        // "FileSystem" application replaces it and ends the search. With "orders" of another type
        // first and "data" of type "FileSystem" third, the result is "data"; an application of
        // another type in second place is ignored.
        if (i == 0 || fileSystem) {
            const std::string n = appName(*app);
            // A nameless "FileSystem" application keeps the provisional name but still ends the
            // loop.
            if (!n.empty())
                name = n;
        }
        if (fileSystem)
            break;
    }
    return name;
}

std::string BackupStagingVolume::sourceNameForMakeFs() const
{
    // Unlike sourceNameForExtend(), this takes the first application of whatever type, even if its
    // name turns out empty.
    for (const auto& pe : peList_)
        if (auto app = std::dynamic_pointer_cast<Application>(pe))
            return appName(*app);
    return std::string();
}

int BackupStagingVolume::prepareNasVolume()
{
    // front() needs at least one staging disk; prepareVolume() checks that before calling. Only
    // the first disk's mount request is used.
    const StagingDiskDetails& first = volDetails_.getStagingDisks().front();
    const NasMountReq* req = first.getNasMountReq();
    if (req == nullptr) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "BackupStagingVolume::prepareVolume NAS staging volume %s has no NAS mount request",
                volDetails_.getUuid());
        return volxml::XML_CONTENT_MISSING;
    }
    // For NAS the device of the mount request takes the place that a partition or pool has for a
    // LUN-backed volume.
    volUuid_ = req->getUnixDev();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "BackupStagingVolume::prepareVolume Using NAS mountpoint %s for %s, volUuid_ %s", first.getNasMountPoint(),
            volDetails_.getUuid(), volUuid_);
    setNasStaging(true);
    setNasMountReq(req);
    int rc = volxml::checkNfsReach(*req);
    if (rc != 0)
        return rc;
    std::string options = volxml::nfsMountOptions(*req);
    // The NFS option noac turns off attribute caching on the client; it is applied when the source
    // is ASM.
    if (volDetails_.isAsmSrc())
        options = volxml::withNoac(options);
    // Storing the XML here means getCurrentVolMetadata() finds it ready and does not have it built
    // from LUNs that a NAS volume does not have.
    setCurrentVolMetadata(volxml::nasLogicalVolume(*req, req->getUnixDev(), options, ""));
    return 0;
}

int BackupStagingVolume::prepareVolume(bool unmap)
{
    if (volDetails_.getStagingDisks().empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "BackupStagingVolume::prepareVolume No staging disks in staging volume %s, nothing to prepare",
                volDetails_.getUuid());
        return 0;
    }
    if (volDetails_.isNASTgt())
        return prepareNasVolume();

    VdsManager& vds = vdsManager();
    const size_t diskCount = volDetails_.getStagingDisks().size();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "BackupStagingVolume::prepareVolume staging volume %s, size %llu",
            volDetails_.getUuid(), static_cast<unsigned long long>(volDetails_.getSize()));
    bool makeFs = false;
    bool extendFs = false;
    bool fixUnalignedPartitions = false;
    bool convertFs = false;
    int err = 0;
    // A working copy: the steps below change its name to steer the extend and make calls, and the
    // volume's own properties follow only through setFsProp().
    FileSystemProp fsprop = getFSProp();

    // Set before the partition step, because that step receives volDetails_ and has to see the
    // flag.
    if (diskCount == 1 && fsprop.getDisplayName() == "zfs")
        volDetails_.setZpool(true);

    if (fsprop.getDisplayName() == kKvmFsType) {
        if (diskCount != 1) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "BackupStagingVolume::prepareVolume: Found %u disks in staging volume while expecting 1 disk",
                    static_cast<unsigned>(diskCount));
            return volxml::MULTIDISK_UNSUPPORTED;
        }
        // The whole disk serves as the volume, with no partition and no file system step. The name
        // comes from scanVolume(), so the scan has to run first.
        volUuid_ = volDetails_.getStagingDisks().front().getDiskName();
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "BackupStagingVolume::prepareVolume: volume %s is a KVM volume",
                volUuid_);
        return 0;
    }

    const PartitionProp partition(volDetails_.getSize(), false, 0, 1, -1, -1);
    // The step may name a device it refused (a pool of the host on the disk); the volume
    // takes the device only when the step succeeds, so no later export or unmount acts on it.
    std::string device = volUuid_;
    // Both calls decide through their output flags whether a file system must be made or extended.
    // The bootable one also fills auxVolumes_.
    if (isBootableVolume())
        err = vds.fetchPartitionBootableVolume(volDetails_, partition, device, auxVolumes_, fixUnalignedPartitions,
                                               makeFs, extendFs, convertFs, unmap, getMountPointPrefix());
    else
        err = vds.fetchPartition(volDetails_, partition, device, fixUnalignedPartitions, makeFs, extendFs,
                                 convertFs, unmap, getMountPointPrefix());
    if (err == 0)
        volUuid_ = device;
    if (err != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "BackupStagingVolume::prepareVolume: Failed to fetch partition for staging volume %s",
                volDetails_.getUuid());
    } else {
        // A device without a leading "/" is a ZFS pool: the volume now holds "zfs".
        const bool pool = !volDetails_.isAsmTgt() && !volUuid_.empty() && volUuid_.front() != '/';
        if (pool) {
            fsprop.setDisplayName("zfs");
            setFsProp(fsprop);
            updateCurrentVolMetadata(fsprop);
        }

        // Changes the working copy only. An ASM source reported as "rawfs" is given an empty name,
        // so no file system type is carried over from it.
        if (volDetails_.getNasApp())
            fsprop.setDisplayName("nas");
        else if (volDetails_.isAsmSrc() && !volDetails_.isAsmTgt() && fsprop.getDisplayName() == "rawfs")
            fsprop.setDisplayName("");

        const std::string desired = getDesiredFsType();
        if (pool && !desired.empty() && desired != "zfs") {
            // A pool is no device: another file system would be made on the pool's name.
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "BackupStagingVolume::prepareVolume: staging volume %s is the ZFS pool %s, the file system %s "
                    "asked for is not made on it",
                    volDetails_.getUuid(), volUuid_, desired);
        } else if (!desired.empty() && !volDetails_.isAsmTgt() && !volDetails_.getNasApp() &&
                   desired != fsprop.getDisplayName()) {
            // A different type can only be had by making it anew: "ext4" found and "xfs" desired
            // sets makeFs, while "ext4" desired leaves the flag as the partition step set it. ASM
            // targets and NAS applications are exempt.
            makeFs = true;
            fsprop.setDisplayName(desired);
        }

        // Extending is skipped when a new file system is to be made, since that would replace the
        // extended one anyway.
        if (extendFs && !makeFs) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "BackupStagingVolume::prepareVolume: extending filesystem %s on device %s",
                    fsprop.getDisplayName(), volUuid_);
            // An extension that reports nothing back leaves the file system as it was.
            FileSystemProp newfs = fsprop;
            int rc = vds.extendFS(volUuid_, sourceNameForExtend(), fsprop, newfs);
            if (rc == 0) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                        "BackupStagingVolume::prepareVolume: Successfully extended filesystem %s for volume uuid %s",
                        newfs.getDisplayName(), volUuid_);
                // Properties and cached metadata are updated together, as the extension may have
                // changed what the source reported.
                setFsProp(newfs);
                updateCurrentVolMetadata(newfs);
            } else {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                        "BackupStagingVolume::prepareVolume: Failed to extend filesystem on staging volume %s, err %d",
                        volUuid_, rc);
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                        "BackupStagingVolume::prepareVolume: Continuing with mkfs on the the extended volume");
                // A failed extension does not fail the preparation. It turns into making a new
                // file system, subject to the pool and raw device checks that follow.
                makeFs = true;
            }
        }

        if (makeFs && pool) {
            // The pool is the staging file system; a new one on the pool's name is never made.
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "BackupStagingVolume::prepareVolume: staging volume %s is the ZFS pool %s, no file system is made "
                    "on it",
                    volDetails_.getUuid(), volUuid_);
        } else if (makeFs && !volDetails_.useRawBlockDevice()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "BackupStagingVolume::prepareVolume: creating filesystem %s on device %s, block size %d",
                    fsprop.getDisplayName(), volUuid_, fsprop.getBlkSize());
            FileSystemProp newfs;
            // The last argument is true when no particular file system type was asked for, which
            // means the name in fsprop comes from the source and not from a request.
            int rc = vds.makeFS(volUuid_, sourceNameForMakeFs(), fsprop, newfs, desired.empty());
            if (rc == 0) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                        "BackupStagingVolume::prepareVolume: Successfully Created filesystem %s for volume uuid %s",
                        newfs.getDisplayName(), volUuid_);
                setFsProp(newfs);
                updateCurrentVolMetadata(newfs);
            } else {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                        "BackupStagingVolume::prepareVolume: Failed make %s filesystem on staging volume %s, err %d",
                        fsprop.getDisplayName(), volUuid_, rc);
                // Of the file system steps, this is the one whose failure ends the preparation
                // with an error. The old properties and metadata are kept.
                err = volxml::STAGING_NOT_FORMATTED;
            }
        }
        if (volDetails_.useRawBlockDevice())
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "BackupStagingVolume::prepareVolume: Skipping FS creation, because use of raw block device is "
                    "specified in staging volume details for volume %s",
                    volUuid_);
    }

    if (err != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "BackupStagingVolume::prepareVolume: Failed preparing staging volume %s, err %d",
                volDetails_.getUuid(), err);
        return err;
    }
    // Recorded only once everything has succeeded, so a failed preparation leaves the earlier
    // values. getMetadata() writes the first two as attributes.
    volDetails_.setMakeFs(makeFs);
    volDetails_.setExtendFs(extendFs);
    volDetails_.setFixUnalignedPartitions(fixUnalignedPartitions);
    return 0;
}

// ---------------------------------------------------------------- metadata

std::string BackupStagingVolume::getMetadata()
{
    XmlCommand* protectable =
        volxml::elementOfTexts(BACKUP_ELEMENT_STAGINGVOL_PROTECTABLE_ENTITIES, getAffectedProtectableEntityXml());
    XmlCommand* recoverable =
        volxml::elementOfTexts(BACKUP_ELEMENT_STAGINGVOL_RECOVERABLE_ENTITIES, getRecoverableEntityXml());
    // May build the metadata on first use, so this method should run after the volume has its
    // device. Text that does not parse gives null, and the element is then left out.
    XmlCommandPtr logical = volxml::parse(getCurrentVolMetadata());

    XmlCommand sv(BACKUP_ELEMENT_STAGINGVOL, 0u);
    sv.addAttr(BACKUP_ELEMENT_STAGINGVOL_UUID, volDetails_.getUuid());
    sv.addAttrBool(BACKUP_ELEMENT_STAGINGVOL_MKFS, volDetails_.isMakeFs());
    sv.addAttrBool(BACKUP_ELEMENT_STAGINGVOL_EXTENDFS, volDetails_.isExtendFs());
    sv.addAttrUint64(BACKUP_ELEMENT_STAGINGVOL_FREESPACE, volDetails_.getFreeSpace());
    sv.addAttrUint64(BACKUP_ELEMENT_STAGINGVOL_USEDSPACE, volDetails_.getUsedSpace());
    sv.addAttrUint64(BACKUP_ELEMENT_STAGINGVOL_DAILYAVERAGE, volDetails_.getDailyAverage());
    sv.addAttr(BACKUP_ELEMENT_STAGINGVOL_CHANGEID, volDetails_.getChangeId());
    const std::string uuid = volDetails_.getUuid();
    // Log volumes are recognised by the end of their uuid, as in "db1_archivelog", and only they
    // carry the two size attributes. Disks of 100 GiB and 50 GiB are reported as a disk size of
    // 150 GiB, next to the volume's own size.
    if (volxml::iendsWith(uuid, "TransactionLog") || volxml::iendsWith(uuid, "_archivelog")) {
        uint64_t diskSize = 0;
        for (const StagingDiskDetails& d : volDetails_.getStagingDisks())
            diskSize += d.getSize();
        sv.addAttrUint64(BACKUP_ELEMENT_STAGINGVOL_DISKSIZE, diskSize);
        sv.addAttrUint64(BACKUP_ELEMENT_STAGINGVOL_VOLUMESIZE, volDetails_.getSize());
    }
    sv.addAttr(BACKUP_ELEMENT_LIVEVOL_SPEC, getSpec());
    sv.addAttr(BACKUP_ELEMENT_LIVEVOL_MNTSPEC, getMntSpec());
    // Children go in front, so the last added comes first.
    if (logical)
        sv.addChild(logical.release());
    // With children going in front, the output order is protectable entities, recoverable
    // entities, then the logical volume.
    sv.addChild(recoverable);
    sv.addChild(protectable);
    return volxml::serialize(sv);
}
