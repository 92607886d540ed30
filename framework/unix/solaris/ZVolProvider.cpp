// The ZFS provider's staging pools, and the export, import and deactivation of pools.
#include "framework/unix/solaris/ZVolProvider.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "framework/unix/UnixUtils.h"
#include "framework/unix/Zfs.h"
#include "framework/unix/Zpool.h"
#include "framework/unix/solaris/HostObjectScan.h"
#include "framework/unix/solaris/LVMMgr.h"
#include "framework/unix/solaris/OsdepText.h"
#include "framework/unix/solaris/OsdepVdsManager.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/config/ZpoolLabel.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {

// Waited in findStagingVolume between bringing a stale pool online and the import that follows,
// whether or not the export in between succeeded.
constexpr unsigned int kAfterOnlineSeconds = 3;
// Waited once per labelDisks call, after the last label and not after each disk: five disks cost
// 10 seconds, not 50.
constexpr unsigned int kAfterLabelsSeconds = 10;

// Compares only the leading characters. A name shorter than the prefix is compared as far as it
// goes and does not match: "kdrvg12" is a staging pool, "kdr" and "rpool" are not.
bool isStagingPoolName(const std::string& name) {
    return name.compare(0, std::strlen(ZVolProvider::STAGING_POOL_PREFIX), ZVolProvider::STAGING_POOL_PREFIX) == 0;
}

// Keeps the order of the staging disks, so the first name, and the first slice made from it,
// belongs to the first disk in the details.
std::vector<std::string> diskNames(const StagingVolumeDetails& svd) {
    std::vector<std::string> names;
    for (const StagingDiskDetails& d : svd.getStagingDisks()) names.push_back(d.getDiskName());
    return names;
}

}  // namespace

// The name depends on the uuid alone, so a later run for the same staging volume gets the same
// name. That is how createStagingVolume recognises a pool left by an earlier run.
std::string ZVolProvider::stagingPoolName(const StagingVolumeDetails& svd) {
    return STAGING_POOL_PREFIX + UnixUtils::instance().sanitizeVgName(svd.getUuid());
}

// "/dev/rdsk/c1t0d0s2" gives "/dev/rdsk/c1t0d0s0". An empty path comes back empty instead of
// turning into a bare "s0".
std::string ZVolProvider::sliceZero(const std::string& device) {
    if (device.empty()) return device;
    const size_t slash = device.rfind('/');
    // Without a slash the directory part is empty, so a bare disk name yields a bare slice name.
    const std::string dir = slash == std::string::npos ? std::string() : device.substr(0, slash + 1);
    return dir + osdep_text::diskOfSlice(osdep_text::baseName(device)) + "s0";
}

// Looks for a pool on the LUNs first, creates one when there is none, and otherwise unmounts and
// perhaps extends the one found. At most one of makeFs and extendFs ends up true, and only after
// disks were added; a newly created pool leaves both false.
int ZVolProvider::fetchStagingVolume(StagingVolumeDetails svd, std::string& stagingVol, bool& makeFs,
                                     bool& extendFs, bool& useWholeDisk, bool /*unmap*/) {
    const char* const who = "fetchStagingVolume";
    makeFs = false;
    extendFs = false;
    useWholeDisk = false;
    const std::vector<StagingDiskDetails>& disks = svd.getStagingDisks();
    size_t preformatted = 0;
    for (const StagingDiskDetails& d : disks)
        if (d.getDiskState() == StagingDiskDetails::PREFORMATTED) ++preformatted;
    std::string vgName;
    const int found = findStagingVolume(svd, vgName, stagingVol);
    // With three disks, all preformatted, a failed search ends here with 5215, because creating a
    // pool would overwrite their data. With two of the three preformatted it only warns and goes
    // on.
    if (found != 0 && preformatted > 0) {
        if (preformatted == disks.size() || disks.size() == 1) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: failed to find staging zfs vol on preformatted disk %s",
                    who, disks[0].getDiskName().c_str());
            return NO_STAGING_VOLUME;
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to find volume group on staging volumes", who);
    }
    // findStagingVolume fills vgName as its last step, so an empty name means that no usable pool
    // was found, whatever stagingVol holds by now. This relies on vgName starting out empty.
    if (vgName.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Creating new staging volume", who);
        std::string newVol;
        const int rc = createStagingVolume(svd, newVol);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to create staging volume", who);
            return rc;
        }
        stagingVol = newVol;
        return 0;
    }
    OsdepVdsManager& dm = OsdepVdsManager::current();
    std::string mntpt;
    // A mount left from earlier use must go before the pool is changed. If the unmount fails, the
    // method returns without labelling or adding a disk, and the mount point is released only once
    // nothing is mounted on it.
    if (dm.findDevMountpoint(stagingVol, mntpt) == 0) {
        if (dm.unmountMntpt(mntpt, true, true) != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to unmount stale staging mountpoint %s",
                    mntpt.c_str());
            return STALE_UNMOUNT_FAILED;
        }
        dm.releaseMountPoint(mntpt, false, "", "");
    }
    bool extended = false;
    const int rc = extendAndReuseStagingVolume(svd, vgName, stagingVol, extended);
    if (rc != 0) return rc;
    // The flag tells the caller what to do with the file system after growth: an expandable volume
    // keeps its file system and has it extended, another one gets a new one.
    if (extended) {
        if (svd.isExpandable())
            extendFs = true;
        else
            makeFs = true;
    }
    // The pool's root file system carries the pool's name, so the volume handed back is the pool
    // name itself.
    stagingVol = vgName;
    return 0;
}

// Takes the pool name from the disks, imports the pool if it is known only by its label, then
// checks that the name really is a pool. Both outputs must be ignored unless the result is 0,
// since stagingVol is set before the last checks.
int ZVolProvider::findStagingVolume(StagingVolumeDetails svd, std::string& vgName, std::string& stagingVol) {
    const char* const who = "findStagingVolume";
    const std::vector<StagingDiskDetails>& disks = svd.getStagingDisks();
    if (disks.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "findStagingZvol: Failed to find staging disks in staging volume details");
        return NO_STAGING_DISKS;
    }
    std::string disk;
    std::string pool;
    // Keeps the result code that came with the name. A name with code 0 is used as it stands; a
    // name with another code leads to the label and import steps below.
    int labelled = -1;
    // The first disk that yields a name decides, and later disks are not asked. The name is tested
    // and not the code, because a name can arrive with a failure code.
    for (const StagingDiskDetails& d : disks) {
        std::string name;
        const int rc = LVMMgr::instance().fetchDevPoolName(d.getDiskName(), name);
        if (!name.empty()) {
            disk = d.getDiskName();
            pool = name;
            labelled = rc;
            break;
        }
    }
    if (pool.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "findStagingZvol: Failed to find partitioned disk");
        return NO_STAGING_VOLUME;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "findStagingZvol: finding devPoolName for disk %s", disk.c_str());
    if (labelled != 0) {
        Zpool& zpool = Zpool::instance();
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "findStagingZvol: getZdbZpoolLabel for disk %s", disk.c_str());
        ZpoolLabel label;
        if (zpool.getZdbZpoolLabel(disk, label) != 0) {
            // The label named a pool a moment ago: an unread label is no sign that there
            // is none, so LUNs marked as holding data are not given a new pool over it.
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to get zpool label for %s", who, disk.c_str());
            return NO_STAGING_VOLUME;
        }
        // The name to import under. Label "kdrvgA", not listed: "kdrvgA" is kept. Label "rpool",
        // not listed: this volume's own staging name plus "_" and a unique string. Label "kdrvgA",
        // listed and ONLINE: again the staging name with a unique string.
        std::string target = stagingPoolName(svd);
        // The import selects the pool by GUID and not by name, since two pools may share a name,
        // and the target may differ from the name in the label.
        const std::string poolGuid = std::to_string(label.getPoolGuid());
        const std::string labelName = label.getPoolName();
        std::map<std::string, std::string> states;
        const int lrc = zpool.getZpoolList(states);
        if (lrc != 0) KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to get pool list %d", who, lrc);
        const auto same = states.find(labelName);
        if (same != states.end()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Found zpool with the same name %s", labelName.c_str());
            // Becomes true only when the stale pool was both brought online and exported. In the
            // other cases the name is still taken, so the import needs a unique one.
            bool freed = false;
            // Only one of our own stale pools is cleared out of the way; a foreign pool
            // of that name stays as it is.
            if (same->second != "ONLINE" && isStagingPoolName(labelName) && zpool.bringPoolOnline(labelName) == 0) {
                if (zpool.exportPool(labelName) == 0) {
                    target = labelName;
                    freed = true;
                }
                Clock::sleepSeconds(kAfterOnlineSeconds);
            }
            if (!freed) target += "_" + UnixUtils::instance().getUniqStr();
        } else {
            if (isStagingPoolName(labelName))
                target = labelName;
            else
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "pool name exception %s", labelName.c_str());
            // A kept label name equals the target and gets no suffix. Only the name built from the
            // uuid is made unique here.
            if (target != labelName) target += "_" + UnixUtils::instance().getUniqStr();
        }
        // From this job's staging disks only: a mapped image's LUN carries the same GUID.
        if (zpool.importPool(diskNames(svd), poolGuid, target) != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to import zpool %s for %s", who, target.c_str(),
                    disk.c_str());
            return NO_STAGING_VOLUME;
        }
        // From here on the pool is known by the name it was imported under, which can differ from
        // the name first read from the disk.
        pool = target;
    }
    stagingVol = pool;
    std::string owner;
    if (!Zfs::instance().isZfsPool(stagingVol, owner)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: stagingZVol %s does not belong to zpool %s", who,
                stagingVol.c_str(), pool.c_str());
        return NO_STAGING_VOLUME;
    }
    // As volume and pool share one name, the owner must be that same name. Any other owner means
    // that the name leads into a different pool, which must not be reused for staging.
    if (owner != pool) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s: stagingZVol %s does not belong to zpool %s, but belongs to zpool %s", who, stagingVol.c_str(),
                pool.c_str(), owner.c_str());
        return NO_STAGING_VOLUME;
    }
    Zfs::instance().umountFS(stagingVol, true);
    // Set last on purpose: each earlier return leaves vgName untouched, and fetchStagingVolume
    // reads an empty name as nothing found.
    vgName = pool;
    return 0;
}

// Frees the name, labels the disks, creates the pool on their first slices and reads the label
// back. newVol is written only after the label has confirmed the name.
int ZVolProvider::createStagingVolume(StagingVolumeDetails svd, std::string& newVol) {
    if (svd.getStagingDisks().empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "createStagingPool: Failed to find staging disks in staging volume details");
        return NO_STAGING_DISKS;
    }
    std::string poolName = stagingPoolName(svd);
    const std::vector<std::string> pvList = diskNames(svd);
    Zpool& zpool = Zpool::instance();
    std::map<std::string, std::string> states;
    if (zpool.getZpoolList(states) != 0)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Failed to get zpool list", "createStagingVolume");
    const auto same = states.find(poolName);
    // A listed pool of this name comes from the same uuid. It is brought online before the export
    // if its state is anything but "ONLINE", and it has to let go of the disks before they are
    // labelled.
    if (same != states.end()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Found zpool with the name %s", poolName.c_str());
        if (same->second != "ONLINE") zpool.bringPoolOnline(poolName);
        if (zpool.exportPool(poolName) != 0)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to export Zpool %s", poolName.c_str());
    }
    // The same-named pool of an earlier run of this volume is the only use allowed.
    const int busy = labelDisks(pvList, poolName);
    // Returns before any label is written, so disks in use by the host keep their contents and no
    // pool is created.
    if (busy != 0) return busy;
    // An unlabelled disk's scanned slice is gone under the new EFI label: slice 0 holds
    // the data now.
    std::vector<std::string> slices;
    for (const std::string& pv : pvList) slices.push_back(sliceZero(pv));
    if (zpool.createZpool(poolName, slices) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "createStagingPool: Failed to create ZPOOL %s in staging volume",
                poolName.c_str());
        return POOL_CREATE_FAILED;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "createStagingPool: getZdbZpoolLabel for disk %s",
            slices[0].c_str());
    ZpoolLabel label;
    // Reads the first slice only, as the check that the pool reached the disks. slices[0] exists
    // because an empty disk list was turned away at the start.
    if (zpool.getZdbZpoolLabel(slices[0], label) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "createStagingPool: Failed to fetch zpool from staging disk after creating %s", poolName.c_str());
        return POOL_NOT_FOUND_AFTER_CREATE;
    }
    // A different name here means that the slice carries another pool's label, so the new pool
    // cannot be reported as the staging volume.
    if (label.getPoolName() != poolName) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "createStagingPool: Found ZPOOL %s in staging disk while expecting ZPOOL %s",
                label.getPoolName().c_str(), poolName.c_str());
        return POOL_NOT_FOUND_AFTER_CREATE;
    }
    newVol = poolName;
    return 0;
}

// Adds to pool newVg those staging disks that it lacks. A result of 0 with extended left false
// means that nothing was changed; the caller must set extended to false beforehand, as it is only
// ever set to true here.
int ZVolProvider::extendAndReuseStagingVolume(StagingVolumeDetails svd, std::string& newVg, std::string& newVol,
                                              bool& extended) {
    const char* const who = "extendAndReuseStagingVolume";
    if (svd.getStagingDisks().empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to find staging disks in staging volume details",
                who);
        return NO_STAGING_DISKS;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Found staging volume %s", who, newVol.c_str());
    Zpool& zpool = Zpool::instance();
    std::vector<std::string> poolDevs;
    // Without the pool's device list there is no telling which disks are new, so none is added and
    // the pool is reused at its present size.
    if (zpool.fetchPoolPvList(newVg, poolDevs) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed fetching pvlist for %s, assuming exported pool",
                who, newVg.c_str());
        return 0;
    }
    // Each staging disk is compared with the pool's devices by LUN id, as one LUN can appear under
    // several paths. With disks A, B, C and a pool on A and B, only C is collected.
    std::vector<std::string> added;
    for (const std::string& disk : diskNames(svd)) {
        bool inPool = false;
        for (const std::string& dev : poolDevs) {
            bool same = false;
            // An id that cannot be read ends the whole extension. Treating the disk as not in the
            // pool would send a member that holds data to labelDisks.
            if (isSameDevice(disk, dev, same) != 0) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                        "%s: Found invalid device while comparing disk list with physical volume in Zpool %s", who,
                        newVg.c_str());
                return INVALID_POOL;
            }
            if (same) {
                inPool = true;
                break;
            }
        }
        if (!inPool) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Adding disk %s for extending VG", disk.c_str());
            added.push_back(disk);
        }
    }
    if (added.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Not extending staging VG %s", newVg.c_str());
        return 0;
    }
    // Set before the work is done, so it has meaning only together with a result of 0.
    // fetchStagingVolume returns on a failure before it looks at the flag.
    extended = true;
    // Passes only the added disks. The present members hold the pool's data and must not get a new
    // label.
    const int busy = labelDisks(added, newVg);
    if (busy != 0) return busy;
    std::vector<std::string> slices;
    for (const std::string& d : added) slices.push_back(sliceZero(d));
    if (zpool.extendZpool(newVg, slices) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to add disks to ZPOOL %s", who, newVg.c_str());
        return POOL_EXTEND_FAILED;
    }
    // Checks all staging disks and not just the added ones, each at slice 0: after the extension
    // they must all name this same pool.
    for (const std::string& disk : diskNames(svd)) {
        const std::string slice = sliceZero(disk);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: fetchDevPoolName for disk %s", who, slice.c_str());
        std::string pool;
        if (LVMMgr::instance().fetchDevPoolName(slice, pool) != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: failed to find poolname for disk %s", who,
                    slice.c_str());
            return INVALID_POOL_AFTER_EXTEND;
        }
        if (pool != newVg) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "%s: poolname %s corresponding to disk %s did not match with poolname %s", who, pool.c_str(),
                    slice.c_str(), newVg.c_str());
            return INVALID_POOL_AFTER_EXTEND;
        }
    }
    OsdepVdsManager& dm = OsdepVdsManager::current();
    std::string mntpt;
    if (dm.findDevMountpoint(newVol, mntpt) == 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "unmounting = %s", newVol.c_str());
        dm.umountFS(mntpt, true);
    }
    return 0;
}

// Checks the whole list before it writes the first label. If the third of three disks is in use,
// its code is returned and the first two are still unlabelled. ownPool names the one pool whose
// traces on a disk do not count as use.
int ZVolProvider::labelDisks(const std::vector<std::string>& pvList, const std::string& ownPool) {
    OsdepVdsManager& dm = OsdepVdsManager::current();
    // None is labelled unless none is in use by the host.
    for (const std::string& pv : pvList) {
        const int rc = dm.checkDiskNotInUse(pv, ownPool);
        if (rc != 0) return rc;
    }
    for (const std::string& pv : pvList) dm.labelDisk(pv);
    Clock::sleepSeconds(kAfterLabelsSeconds);
    return 0;
}

// Two paths are the same device when their LUN ids match, whatever the paths look like. Both are
// first brought to the form "/dev/rdsk/" plus base name, so the id is read through the raw device.
int ZVolProvider::isSameDevice(const std::string& ldev, const std::string& rdev, bool& same) {
    OsdepVdsManager& dm = OsdepVdsManager::current();
    Zpool& zpool = Zpool::instance();
    const std::string left = "/dev/rdsk/" + osdep_text::baseName(zpool.fillDeviceName(ldev, false));
    const std::string right = "/dev/rdsk/" + osdep_text::baseName(zpool.fillDeviceName(rdev, false));
    std::string leftId;
    std::string rightId;
    if (dm.fetchScsiLunUuid(left, leftId) != 0 || dm.fetchScsiLunUuid(right, rightId) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "fetchScsiLunUuid: failed to check the same device or not\n");
        // False here means unknown, not different, so callers have to test the result before they
        // use same.
        same = false;
        return INVALID_DEVICE;
    }
    same = leftId == rightId;
    return 0;
}

// --- export, import and deactivation

int ZVolProvider::exportVolume(const std::string& dev) {
    const char* const who = "exportVolume";
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: exportVolume %s", who, dev.c_str());
    // A device without a pool has nothing to export, which counts as success.
    const std::string pool = Zfs::instance().calcPoolName(dev);
    if (pool.empty()) return 0;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: exportVolume pool is %s", who, pool.c_str());
    OsdepVdsManager& dm = OsdepVdsManager::current();
    std::string mountPoint;
    // The device's own mount goes first and the pool's root file system later, since a pool with a
    // file system in use cannot normally be exported.
    if (dm.findDevMountpoint(dev, mountPoint) == 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "unmounting = %s", dev.c_str());
        dm.umountFS(mountPoint, true);
    }
    std::map<std::string, std::string> states;
    Zpool& zpool = Zpool::instance();
    // Unlisted, the pool may well be imported: not taken for exported.
    const int lrc = zpool.getZpoolList(states);
    if (lrc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to get zpool list for %s, err %d", who,
                dev.c_str(), lrc);
        return lrc;
    }
    const auto it = states.find(pool);
    // A pool missing from a list that was read properly counts as exported already, so a repeated
    // call returns 0.
    if (it != states.end()) {
        Zfs::instance().umountFS(pool, true);
        if (it->second != "ONLINE") zpool.bringPoolOnline(pool);
        // Still imported, the pool writes on: the LUNs are not the appliance's to take.
        const int rc = zpool.exportPool(pool);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to export pool %s of %s, err %d", who,
                    pool.c_str(), dev.c_str(), rc);
            return rc;
        }
    }
    return 0;
}

int ZVolProvider::importVolume(const std::string& volMeta) {
    const char* const who = "importVolume";
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: importVolume %s", who, volMeta.c_str());
    VolumeDetails details;
    const int rc = OsdepVdsManager::current().getVolumeDetailsFromMetadata(volMeta, details);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to get volume details from meta for importing %s",
                who, volMeta.c_str());
        return rc;
    }
    // Volumes that do not sit on a volume manager have no pool to bring in, so this is a success
    // and not an error.
    if (!details.isLvm()) return 0;
    const std::string vgName = details.getVgName();
    const std::string vgUuid = details.getVgUuid();
    if (vgName.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to read vgName from %s", who, volMeta.c_str());
        return NOT_LVM_VOLUME;
    }
    XmlCommand doc;
    // The source XML is preferred when the details carry one; otherwise the metadata string itself
    // is parsed. A parse failure shows as an empty element name, which the next test catches.
    XmlCommand::deserialize(doc, details.sourceXml().empty() ? volMeta : details.sourceXml());
    if (doc.name.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to deserialize XML string", who);
        return NOT_XML;
    }
    if (doc.name != "logicalVolume") {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to scan pool : Invalid XML", who);
        return NOT_LVM_VOLUME;
    }
    // The pool comes back from the volume's own LUNs, never from another disk of its GUID.
    HostObjectScan luns;
    // Filled only when the LUNs are both parsed from the XML and located on this host; otherwise
    // the list stays empty.
    std::vector<std::string> devices;
    if (luns.parse(doc) == 0 && luns.locate() == 0) devices = luns.devices();
    // Pool GUID and name come from the metadata, so the pool returns under its recorded name. The
    // method's result covers the metadata; a failed import is reported through the log.
    if (Zpool::instance().importPool(devices, vgUuid, vgName) != 0)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: importPool failed for vgname %s,poolguid %s", who,
                vgName.c_str(), vgUuid.c_str());
    return 0;
}

int ZVolProvider::deactivateVolumes(const std::vector<LunDesc>& lunDescList, bool stale, bool /*permanentUnmap*/,
                                    bool /*ignoreDeps*/) {
    // Stale LUNs are left alone: no pool is listed, unmounted or exported for them.
    if (stale) return 0;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "deactivateVolumes: exporting Pools");
    const int rc = exportPools(lunDescList);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "deactivateVolumes: exported the possible Pools with the luns");
    return rc;
}

// The fallback of exportPools for a pool whose extents cannot be read. One match is enough for
// true; if even the device list fails, the answer is false and the pool is passed over.
bool ZVolProvider::onRemovedLun(const std::string& pool, const std::vector<LunDesc>& lunDescList) {
    Zpool& zpool = Zpool::instance();
    OsdepVdsManager& dm = OsdepVdsManager::current();
    std::vector<std::string> devices;
    if (zpool.fetchPoolPvList(pool, devices) != 0) return false;
    for (const std::string& d : devices) {
        std::string slice;
        getPvSliceName("/dev/rdsk/" + osdep_text::baseName(zpool.fillDeviceName(d, true)), slice);
        LunDesc id;
        // A disk that cannot be read now is known by the id the disk listing last read on
        // it: a pool on a LUN that stopped answering is still on that LUN.
        if (dm.fetchScsiLunUuid(slice, id.lunUuid) != 0)
            id.lunUuid = dm.lastListedLunId(osdep_text::diskOfSlice(osdep_text::baseName(slice)));
        // An empty id matches nothing useful, so the device is skipped instead of being compared.
        if (id.lunUuid.empty()) continue;
        if (std::find(lunDescList.begin(), lunDescList.end(), id) != lunDescList.end()) return true;
    }
    return false;
}

int ZVolProvider::exportPools(const std::vector<LunDesc>& lunDescList) {
    const char* const who = "exportPools";
    Zpool& zpool = Zpool::instance();
    std::map<std::string, std::string> states;
    const int lrc = zpool.getZpoolList(states);
    // Without the list no pool can be judged, so the failure goes back before any pool is touched.
    if (lrc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Failed to get zpool list", who);
        return lrc;
    }
    // Holds the latest failure. A later success does not reset it, and one failing pool does not
    // stop the others from being exported.
    int result = 0;
    for (const auto& p : states) {
        std::vector<std::string> pvs;
        std::vector<LunExtent> extents;
        std::vector<LunDesc> virtualDisks;
        if (findVMDiskExtents(p.first, pvs, extents, virtualDisks) != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Cannot find pool extents of %s", who, p.first.c_str());
            // Unread, its other disks may lie anywhere: one of them on the LUNs keeps them.
            if (onRemovedLun(p.first, lunDescList)) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                        "%s: Pool %s lives on the LUNs being removed and on disks that cannot be read; not exported",
                        who, p.first.c_str());
                result = Zpool::EXPORT_FAILED;
            }
            continue;
        }
        // For a pool on L1 and L2: removing only L1 sets both flags and the pool is kept with a
        // failure; removing L1 and L2 sets just onLuns and it is exported; removing L3 sets just
        // elsewhere and it is skipped.
        bool onLuns = false;
        bool elsewhere = false;
        for (const LunExtent& e : extents) {
            bool listed = false;
            for (const LunDesc& l : lunDescList) listed = listed || e.getLunDesc() == l;
            onLuns = onLuns || listed;
            elsewhere = elsewhere || !listed;
        }
        // Also covers a pool with no extents at all, for which both flags stay false.
        if (!onLuns) continue;
        // Its other disks still carry it: exporting would take it from them too.
        if (elsewhere) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "%s: Pool %s also lives on LUNs that are not being removed; not exported", who, p.first.c_str());
            result = Zpool::EXPORT_FAILED;
            continue;
        }
        if (p.second != "ONLINE") zpool.bringPoolOnline(p.first);
        const int rc = zpool.exportPool(p.first);
        if (rc != 0) result = rc;
    }
    return result;
}

// A missing properties file is normal: 0 with nothing added. A file that exists but does not open
// is an error. The handle goes into the map open, under the file name without its path, and is the
// caller's to close.
int ZVolProvider::getVolumeConfigFiles(const std::string& volName, std::multimap<std::string, FILE*>& configFiles) {
    const std::string fileName = LVMMgr::zfsPropertiesFile(volName);
    const std::string path = LVMMgr::instance().zfsPropertiesPath(volName);
    bool exists = false;
    FILE* f = LVMMgr::openZfsProperties(path, exists);
    if (!exists) return 0;
    if (f == nullptr) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to open ZFS properties configuration file %s",
                "getVolumeConfigFiles", path.c_str());
        return CONFIG_OPEN_FAILED;
    }
    configFiles.insert({fileName, f});
    return 0;
}

// Goes from the device to its pool, from there to the pool's volumes, and looks up each one's
// mount. Mount points are appended to what the caller passed in; unmounted volumes are only
// logged, so 0 with nothing added is possible.
int ZVolProvider::findMountpoints(const std::string& dev, std::vector<std::string>& mountpoints) {
    const char* const who = "findMountpoints";
    LVMMgr& mgr = LVMMgr::instance();
    std::string set;
    int rc = mgr.fetchPvVg(dev, set);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to find the volume group for %s", who, dev.c_str());
        return rc;
    }
    std::vector<std::string> volumes;
    rc = mgr.fetchVgLvList(set, volumes);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to find the logical volumes of volume group %s",
                who, set.c_str());
        return rc;
    }
    OsdepVdsManager& dm = OsdepVdsManager::current();
    for (const std::string& v : volumes) {
        std::string mp;
        if (dm.findDevMountpoint(v, mp) == 0)
            mountpoints.push_back(mp);
        else
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s is not mounted", v.c_str());
    }
    return 0;
}
