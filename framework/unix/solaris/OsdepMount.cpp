// Mounting and unmounting file systems, NFS shares and ZFS pools, judged by the
// mounted-file-system table; the mount that holds a path; the mount points of LUNs.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <unordered_set>

#include "framework/src/CopyEngineRuns.h"
#include "framework/src/MountRecords.h"
#include "framework/unix/FSMntEnt.h"
#include "framework/unix/UnixText.h"
#include "framework/unix/UnixUtils.h"
#include "framework/unix/solaris/OsdepText.h"
#include "framework/unix/Zfs.h"
#include "framework/unix/solaris/LVMMgr.h"
#include "framework/unix/solaris/LVMProvider.h"
#include "framework/unix/solaris/OsdepVdsManager.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"

using osdep_text::baseName;
using osdep_text::diskOfSlice;
using osdep_text::sliceSuffix;

namespace {

const char* const kRawFs = "rawfs";

std::string q(const std::string& s) { return EscapeHelper::shellQuote(s); }

// The options of a disk mount: empty items dropped, and on UFS an error unmounts the
// file system rather than panic the host.
std::string diskMountOptions(const std::string& fsname, const std::string& options) {
    std::string out;
    size_t start = 0;
    while (start <= options.size()) {
        size_t comma = options.find(',', start);
        if (comma == std::string::npos) comma = options.size();
        const std::string item = options.substr(start, comma - start);
        if (!item.empty()) out += (out.empty() ? "" : ",") + item;
        start = comma + 1;
    }
    if (fsname == "ufs") out += out.empty() ? "onerror=umount" : ",onerror=umount";
    return out;
}

}  // namespace

int OsdepVdsManager::zfsMount(const std::string& dev, const std::string& mntpt, const std::string& mntopts,
                              const std::function<bool()>& ready) {
    return Zfs::instance().mountDev(dev, mntpt, mntopts, true, ready);
}

void OsdepVdsManager::zfsUmount(const std::string& dev, bool force) { Zfs::instance().umountFS(dev, force); }

int OsdepVdsManager::mountDev(const std::string& dev, std::vector<std::string>& vecMountPoints,
                              const std::string& logVolume, const std::string& /*jobName*/,
                              const FileSystemProp& fsprop, bool /*dummy*/) {
    if (vecMountPoints.empty()) return NO_MOUNTPOINT_LIST;
    return mountFS(dev, unix_text::hostPath(vecMountPoints.front()), logVolume, fsprop);
}

int OsdepVdsManager::mountDev(std::string& volMeta, std::vector<std::string>& vecMountPoints,
                              std::vector<std::string>& mountDirs, const std::string& logVolume,
                              const std::string& jobName, bool wantDriveLetter) {
    return UnixVdsManager::mountDev(volMeta, vecMountPoints, mountDirs, logVolume, jobName, wantDriveLetter);
}

int OsdepVdsManager::mountFS(const std::string& dev, const std::string& mntpt, const std::string& /*logVolume*/,
                             const FileSystemProp& props) {
    const std::string& fsname = props.getDisplayName();
    if (fsname == kRawFs) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "mountFS: Skipping mount of %s for raw filesystem", dev);
        return 0;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Mounting %s at %s", "mountFS", dev, mntpt);
    // Where the table shows `name` mounted: 0 at mntpt, 5184 elsewhere, 1 nowhere.
    auto tableCheck = [&](const std::string& name) {
        std::unique_ptr<FSMntEnt> table = mountTable();
        std::string mp, sp;
        bool network = false;
        while (table->nextMntEnt(mp, sp, network)) {
            if (mp.empty() || sp.empty() || sp != name) continue;
            if (mp == mntpt) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                        "mountFS: Successfully mounted disk %s at mountpoint %s with fstype %s", name, mntpt, fsname);
                return 0;
            }
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "mountFS: %s is already mounted on %s", name, mp);
            return static_cast<int>(MOUNT_FAILED);
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to mount FS Disk %s fstype %s", name, fsname);
        return 1;
    };
    if (fsname == "zfs") {
        const std::string current = getDevMountpoint(dev);
        if (!current.empty() && current == mntpt) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: %s is already mounted", "mountFS", dev);
            return 0;
        }
        // The dataset goes only on the folder judged for it, looked at again right before
        // each command that can mount it; a mount that landed elsewhere is undone.
        FolderId held;
        if (!mountPointUnchanged(mntpt, held)) return MOUNT_FAILED;
        if (current.empty()) mount_records::noteMount(dev, mntpt);
        const SpecialMountGuard mounting(dev);
        const std::vector<std::string> before = mountPointsOf(dev);
        const int zrc = zfsMount(dev, mntpt, props.getMountOptions(), [&] { return mountPointUnchanged(mntpt, held); });
        if (undoMisplacedMount(dev, before, mntpt, held, [&](const std::string&) { zfsUmount(dev, true); }))
            return MOUNT_FAILED;
        if (zrc == NO_STAGING_POOL) return NO_STAGING_POOL;
        const int rc = tableCheck(dev);
        return rc == 1 ? static_cast<int>(MOUNT_FAILED) : rc;
    }
    // The image goes only on the folder judged for it: the mount point is looked at again
    // by root's links right before each command, and a mount the command made elsewhere
    // (it followed a link swapped in meanwhile) is undone. Where the table shows the
    // device at the mount point already, the command mounts nothing new.
    const std::vector<std::string> at = mountPointsOf(dev);
    const bool there = std::find(at.begin(), at.end(), mntpt) != at.end();
    FolderId held;
    if (!there && !mountPointUnchanged(mntpt, held)) return MOUNT_FAILED;
    if (fsckFS(dev, props, true) != 0) fsckFS(dev, props, false);
    std::string dname = dev;
    const std::string options = diskMountOptions(fsname, props.getMountOptions());
    UnixUtils& utils = UnixUtils::instance();
    // Written down before the mount, unless the table shows it there already: a job
    // never owns a mount that was there before it.
    if (mount_records::recording() && getDevMountpoint(dev) != mntpt) mount_records::noteMount(dev, mntpt);
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (attempt % 2 == 1) fsckFS(dname, props, false);
        const std::string cmd = "mount -F " + q(fsname) + (options.empty() ? "" : " -o " + q(options)) + " " +
                                q(dname) + " " + q(mntpt) + " 2>/dev/null ";
        const SpecialMountGuard mounting(dname);
        const std::vector<std::string> before = mountPointsOf(dname);
        int exitcode = 0;
        if (!there && !mountPointUnchanged(mntpt, held)) return MOUNT_FAILED;
        if (utils.runPopenCmd(cmd, exitcode) != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to run command %s with error %d", cmd,
                    UnixUtils::POPEN_FAILED);
            continue;
        }
        if (exitcode != 0 && mountPointsOf(dname) == before) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Command failed with popen, retrying with system() %u",
                    static_cast<unsigned>(exitcode));
            if (!there && !mountPointUnchanged(mntpt, held)) return MOUNT_FAILED;
            utils.runPopenCmd(cmd, exitcode);
        }
        if (!there && undoMisplacedMount(dname, before, mntpt, held)) return MOUNT_FAILED;
        const int rc = tableCheck(dname);
        if (rc != 1) return rc;
        if (attempt != 0 && sliceSuffix(dev) != std::string::npos) dname = diskOfSlice(dev) + "s0";
    }
    return MOUNT_FAILED;
}

int OsdepVdsManager::umountFS(const std::string& mntpt, bool force) {
    const std::string dev = !mntpt.empty() && mntpt[0] != '/' ? mntpt : getMountpointDev(mntpt);
    if (!dev.empty()) KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: dev = %s", "umountFS", dev);
    if (!dev.empty() && dev[0] != '/' && dev.find(":/") == std::string::npos) {
        zfsUmount(dev, force);
        // Judged by the dataset itself: a name given for mntpt is no mount point. A table
        // that cannot be read shows it nowhere without its being unmounted.
        if (!mountTable()->isOpen()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to unmount FS %s", "umountFS", dev);
            return UNMOUNT_FAILED;
        }
        if (getDevMountpoint(dev).empty()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Successfully unmounted %s", "umountFS", dev);
            return 0;
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to unmount FS %s", "umountFS", dev);
        return UNMOUNT_FAILED;
    }
    const std::string cmd = std::string(force ? "umount -f " : "umount ") + q(mntpt);
    int exitcode = 0;
    const int rc = UnixUtils::instance().runPopenCmd(cmd, exitcode);
    if (rc != 0 || exitcode != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to unmount FS with exitcode %d errno %d: Disk %s",
                exitcode, errno, mntpt);
        return UNMOUNT_FAILED;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "umountFS: Successfully unmounted disk %s", mntpt);
    return 0;
}

int OsdepVdsManager::releaseStaleStagingMounts(const std::vector<StagingDiskDetails>& disks) {
    std::set<std::string> names;
    for (const StagingDiskDetails& d : disks) names.insert(diskOfSlice(baseName(d.getDiskName())));
    std::unordered_set<std::string> saved;
    readMountedImageMnts(saved);
    const std::string root = mntBaseDir();
    std::vector<std::pair<std::string, std::string>> stale;
    std::unique_ptr<FSMntEnt> table = mountTable();
    std::string mp, dev;
    bool network = false;
    while (table->nextMntEnt(mp, dev, network)) {
        // Only slices of these disks, mounted by the agent under its own root.
        if (dev.compare(0, 9, "/dev/dsk/") != 0 || sliceSuffix(baseName(dev)) == std::string::npos ||
            names.count(diskOfSlice(baseName(dev))) == 0)
            continue;
        if (mp.size() <= root.size() || mp.compare(0, root.size(), root) != 0) continue;
        if (isBackupStagingMountpoint(mp) || saved.count(mp) != 0) continue;
        stale.emplace_back(mp, dev);
    }
    table.reset();
    int rc = 0;
    for (const auto& m : stale) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s: %s of staging disk %s is still mounted with no job owning it; unmounting it",
                "releaseStaleStagingMounts", m.first, m.second);
        copy_engine_runs::stopOrphans(m.first);
        const int urc = unmountMntpt(m.first, true, false);
        if (urc != 0) {
            if (rc == 0) rc = urc;
            continue;
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: unmounted %s", "releaseStaleStagingMounts", m.first);
        ::rmdir(m.first.c_str());
    }
    return rc;
}

int OsdepVdsManager::mountNFS(const std::string& server, const std::string& path, const std::string& /*username*/,
                              const std::string& /*password*/, const std::string& mntpt, const std::string& mntopts) {
    // The share goes only on the folder judged for it, as a disk's file system does.
    FolderId held;
    if (!mountPointUnchanged(mntpt, held)) return MOUNT_FAILED;
    const std::string share = server + ":" + path;
    const SpecialMountGuard mounting(share);
    const std::vector<std::string> before = mountPointsOf(share);
    const std::string cmd = "mount -F nfs " + (mntopts.empty() ? std::string() : "-o " + q(mntopts) + " ") + q(server) +
                            ":" + q(path) + " " + q(mntpt) + " 2>&1";
    int exitcode = 0;
    std::string output;
    const int rc = UnixUtils::instance().runPopenCmd(cmd, exitcode, true, output);
    if (undoMisplacedMount(share, before, mntpt, held)) return MOUNT_FAILED;
    if (rc != 0 || exitcode != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: NFS mount failed with error %d exitcode %d", "mountNFS",
                rc, exitcode);
        return MOUNT_FAILED;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "%s: Successfully mounted device %s at mountpoint %s with fstype NFS", "mountNFS", server + ":" + path,
            mntpt);
    return 0;
}

int OsdepVdsManager::umountNFS(const std::string& path) { return umountFS(path, false); }

int OsdepVdsManager::getMountProp(const std::string& filePath, std::string& mntdir, std::string& mntdev,
                                  std::string& fstype, std::string& mntopts, bool& networkshare) {
    struct stat target;
    const int rc = statPath(filePath, target);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to get mount properties of %s", filePath);
        return rc;
    }
    // Shares are told apart by where the path really leads: a link or ".." under one
    // share's folder may lead into another share.
    std::string path;
    if (UnixUtils::instance().realPath(filePath, path) != 0) path = filePath;
    struct Entry {
        std::string mp, sp, type, opts;
        bool network = false;
    };
    Entry e, taken, candidate;
    bool haveTaken = false, haveCandidate = false;
    std::unique_ptr<FSMntEnt> table = mountTable();
    while (!haveTaken && table->nextMntEnt(e.mp, e.sp, e.type, e.opts, e.network)) {
        if (e.mp.empty() || e.sp.empty()) continue;
        struct stat sst, mst;
        const bool spStat = statPath(e.sp, sst) == 0;
        const bool sameDevice = statPath(e.mp, mst) == 0 && mst.st_dev == target.st_dev;
        if (!spStat || e.mp == e.sp) {
            if (path == e.mp) {
                taken = e, haveTaken = true;
            } else if (LVMMgr::instance().isZfsPool(e.sp)) {
                if (sameDevice) taken = e, haveTaken = true;
            } else if (path.size() > e.mp.size() && path.compare(0, e.mp.size(), e.mp) == 0 &&
                       (path[e.mp.size()] == '/' || e.mp == "/") &&
                       (!haveCandidate || e.mp.size() > candidate.mp.size())) {
                candidate = e, haveCandidate = true;
            }
        } else if (sameDevice && (LVMMgr::instance().isZfsPool(e.sp) || S_ISBLK(sst.st_mode))) {
            taken = e, haveTaken = true;
        }
    }
    const Entry* found = haveTaken ? &taken : haveCandidate ? &candidate : nullptr;
    if (found == nullptr) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to find mounttab entry to get mount properties of %s",
                filePath);
        return NO_MOUNT_PROPERTIES;
    }
    mntdir = found->mp;
    mntdev = found->sp;
    fstype = found->type;
    mntopts = found->opts;
    networkshare = found->network;
    return 0;
}

int OsdepVdsManager::computeVfsSize(const std::string& mntPoint, uint64_t* pCapacity) {
#ifdef __sun
    struct statvfs64 vfs;
    const int rc = ::statvfs64(mntPoint.c_str(), &vfs);
#else
    struct statvfs vfs;
    const int rc = ::statvfs(mntPoint.c_str(), &vfs);
#endif
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to compute VFS size of volume %s", mntPoint);
        return STATVFS_FAILED;
    }
    if (pCapacity != nullptr) *pCapacity = static_cast<uint64_t>(vfs.f_frsize) * vfs.f_blocks;
    return 0;
}

int OsdepVdsManager::findDSMountPoint(const std::string& vgName, std::vector<std::string>& mountpoints) {
    const std::string needle = "/dev/md/" + vgName + "/dsk";
    std::unique_ptr<FSMntEnt> table = mountTable();
    std::string mp, sp;
    bool network = false;
    while (table->nextMntEnt(mp, sp, network))
        if (!mp.empty() && !sp.empty() && sp.find(needle) != std::string::npos) mountpoints.push_back(mp);
    return 0;
}

int OsdepVdsManager::findPoolDevList(const std::string& pool, std::vector<std::string>& devices) {
    std::unique_ptr<FSMntEnt> table = mountTable();
    std::string mp, sp;
    bool network = false;
    while (table->nextMntEnt(mp, sp, network)) {
        if (mp.empty() || sp.empty()) continue;
        if (sp == pool || sp.compare(0, pool.size() + 1, pool + "/") == 0) devices.push_back(sp);
    }
    return 0;
}

int OsdepVdsManager::findPvMountpoints(const std::string& hdiskName, std::string& setName,
                                       std::vector<std::string>& mountpoints, bool skip) {
    return findPvMountpoints(hdiskName, setName, mountpoints, skip, {diskOfSlice(baseName(hdiskName))});
}

int OsdepVdsManager::findPvMountpoints(const std::string& hdiskName, std::string& setName,
                                       std::vector<std::string>& mountpoints, bool skip,
                                       const std::set<std::string>& ours) {
    LVMMgr& lvm = LVMMgr::instance();
    const std::string base = baseName(hdiskName);
    // Parts on the appliance's other LUNs go with these: unmounted all the same.
    std::map<std::string, bool> appliance;
    const auto mine = [&](const std::string& d) {
        if (ours.count(d)) return true;
        auto it = appliance.find(d);
        if (it == appliance.end()) it = appliance.emplace(d, isApplianceDisk(d)).first;
        return it->second;
    };
    // A metadevice with parts on other disks (a mirror with one side here, a unit of the
    // set on the host's own drives) is the host's: its file system is not these LUNs' to
    // unmount.
    if (!skip && lvm.fetchPvVg(base, setName) == 0 && !setName.empty()) {
        std::vector<std::string> setMounts;
        findDSMountPoint(setName, setMounts);
        const std::string prefix = "/dev/md/" + setName + "/dsk/";
        for (const std::string& mp : setMounts) {
            const std::string dev = getMountpointDev(mp);
            if (dev.compare(0, prefix.size(), prefix) == 0 && LVMProvider::unitWithin(baseName(dev), mine, setName))
                mountpoints.push_back(mp);
            else
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                        "%s of set %s is also built on disks outside the LUNs; its mount is left", mp, setName);
        }
        return 0;
    }
    std::vector<std::string> devices;
    if (!skip) lvm.fetchPvDevs(base, devices);
    devices.erase(std::remove_if(devices.begin(), devices.end(),
                                 [&](const std::string& d) {
                                     if (LVMProvider::unitWithin(baseName(d), mine)) return false;
                                     KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                                             "%s is also built on disks outside the LUNs; its mount is left", d);
                                     return true;
                                 }),
                  devices.end());
    if (devices.empty()) {
        // A label alone may be a copy of the host's own pool: only a pool seen imported with
        // this disk is the disk's to unmount.
        std::string pool;
        if (lvm.fetchImportedDevPoolName(hdiskName, pool) == 0)
            findPoolDevList(pool, devices);
        else
            devices.push_back(hdiskName);
    }
    std::sort(devices.rbegin(), devices.rend());
    for (const std::string& dev : devices) {
        std::string mp;
        if (findDevMountpoint(dev, mp) == 0)
            mountpoints.push_back(mp);
        else
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s is not mounted", dev);
    }
    return 0;
}

int OsdepVdsManager::findLunMountpoints(std::vector<LunDesc>& lunDescList, std::vector<std::string>& mountpoints,
                                        std::vector<std::string>& /*devList*/) {
    int exitcode = 0;
    UnixUtils::instance().runPopenCmd("devfsadm -Cv >/dev/null 2>&1", exitcode);
    std::vector<std::string> devices;
    for (const LunDesc& lun : lunDescList) {
        if (findBlockDevices(lun.lunUuid, devices) != 0)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to find block devices for lun %s", lun.lunUuid);
    }
    if (devices.empty()) return NO_LUN_MOUNTPOINT;
    // Unread, the table would show the LUNs without mounts, and their removal would go on
    // under mounted file systems.
    if (!mountTable()->isOpen()) return FSMntEnt::OPEN_FAILED;
    std::set<std::string> ours;
    for (const std::string& dev : devices) ours.insert(diskOfSlice(baseName(dev)));
    const size_t before = mountpoints.size();
    std::string previous;
    for (const std::string& dev : devices) {
        // A further slice of the disk just asked about: no SVM queries again.
        const size_t stem = dev.empty() ? 0 : dev.size() - 1;
        const bool skip = !previous.empty() && previous.compare(0, stem, dev, 0, stem) == 0;
        std::string setName;
        findPvMountpoints(dev, setName, mountpoints, skip, ours);
        previous = dev;
    }
    if (mountpoints.size() == before) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to find mounttab entry with matched lun extents");
        return NO_LUN_MOUNTPOINT;
    }
    return 0;
}
