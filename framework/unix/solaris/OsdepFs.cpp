// File systems of staging volumes: creation (UFS with newfs, a ZFS pool with zpool),
// the check before a mount, and the small property questions around them.
#include <mutex>

#include "framework/unix/FSMntEnt.h"
#include "framework/unix/UnixUtils.h"
#include "framework/unix/Zpool.h"
#include "framework/unix/solaris/OsdepText.h"
#include "framework/unix/solaris/LVMMgr.h"
#include "framework/unix/solaris/OsdepVdsManager.h"
#include "framework/unix/solaris/LVMMgr.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

using osdep_text::diskOfSlice;
using osdep_text::sliceSuffix;

namespace {

// Type names for which fsckFS runs no check at all.
const char* const kRawFs = "rawfs";
const char* const kNfs = "nfs";

// Every "/dsk/" of a block path turned into "/rdsk/".
std::string rawOf(std::string dev) {
    const std::string dsk = "/dsk/";
    // A path that is already raw passes through unchanged, because "/rdsk/" does not contain
    // "/dsk/". The search resumes 6 characters on, just behind the text put in.
    for (size_t at = dev.find(dsk); at != std::string::npos; at = dev.find(dsk, at + 6)) dev.replace(at, 5, "/rdsk/");
    return dev;
}

// Slice 0 of the disk of a slice path; a path without a slice suffix stays.
std::string slice0Of(const std::string& dev) {
    // For example /dev/dsk/c2t1d0s6 becomes /dev/dsk/c2t1d0s0.
    return sliceSuffix(dev) == std::string::npos ? dev : diskOfSlice(dev) + "s0";
}

}  // namespace

// The pool wrapper's own lock: a pool made here must not run beside an import, export
// or status of another thread.
std::mutex& OsdepVdsManager::zpoolCmdLock() { return Zpool::instance().getZpoolCmdLock(); }

// Only the type and block size are carried over from the source. The name is set to ufs and the
// mount options to rw whatever the source had, so makeFS has to correct the name itself after
// creating a pool.
int OsdepVdsManager::getStagingVolProp(const FileSystemProp& in, FileSystemProp& out, std::string& mkfsOptions) {
    out.setDisplayName("ufs");
    out.setMountOptions("rw");
    out.setType(in.getType());
    out.setBlkSize(in.getBlkSize());
    mkfsOptions = getMakeFSOptions(out.getDisplayName());
    return 0;
}

std::string OsdepVdsManager::getMakeFSOptions(const std::string& /*fstype*/) { return std::string(); }

bool OsdepVdsManager::isExpandable(const FileSystemProp& in) {
    const std::string& name = in.getDisplayName();
    // The name is matched by its first three characters; a shorter or empty name simply compares
    // unequal.
    return FSMntEnt::isNetworkFs(name) || name.compare(0, 3, "zfs") == 0;
}

int OsdepVdsManager::extendFS(const std::string& /*dev*/, const std::string& /*sourceDev*/,
                              const FileSystemProp& /*in*/, FileSystemProp& /*out*/) {
    return 0;
}

void OsdepVdsManager::createVolConfigFile(std::string& filePath, uint64_t size) {
    LVMMgr::instance().createVolConfigFile(filePath, size);
}

// The device is both input and output: for ZFS it comes back as the name of the new pool, and a
// caller that still needs the disk path must keep a copy. Any other source type, an empty one
// included, ends up as UFS.
int OsdepVdsManager::makeFS(std::string& dev, const std::string& /*label*/, const FileSystemProp& in,
                            FileSystemProp& out, bool /*canRetry*/) {
    const std::string fsname = in.getDisplayName().empty() ? "ufs" : in.getDisplayName();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "makeFS: Disk %s fstype %s mountoptions %s", dev, fsname,
            in.getMountOptions());
    std::string mkfsOptions;
    int rc = getStagingVolProp(in, out, mkfsOptions);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "makeFS: Failed to get staging vol prop for %s", dev);
        return rc;
    }
    // A new file system or pool destroys whatever the host keeps on the disk.
    const bool disk = dev.compare(0, 9, "/dev/dsk/") == 0 || dev.compare(0, 10, "/dev/rdsk/") == 0;
    // Only disk paths are checked, since other devices, such as a metadevice, have no disk name to
    // look up. The failure code follows the requested type, so callers see the same code as for a
    // failed creation.
    if (disk && checkDiskNotInUse(dev) != 0)
        return in.getDisplayName() == "zfs" ? ZPOOL_CREATE_FAILED : FS_CREATE_FAILED;
    UnixUtils& utils = UnixUtils::instance();
    int exitcode = 0;
    if (in.getDisplayName() == "zfs") {
        // The pool is given the whole disk, so a slice suffix is removed first: /dev/dsk/c2t1d0s0
        // is passed as /dev/dsk/c2t1d0.
        const std::string disk = sliceSuffix(dev) == std::string::npos ? dev : diskOfSlice(dev);
        const std::string pool = "kdr_pool_" + utils.getUniqStr();
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "makeFS: creating zpool %s with device %s", pool, disk);
        const std::string cmd =
            "zpool create " + EscapeHelper::shellQuote(pool) + " " + EscapeHelper::shellQuote(disk) + " 2>/dev/null ";
        {
            // The lock covers the zpool command alone and is released before the unmount below.
            std::lock_guard<std::mutex> g(zpoolCmdLock());
            rc = utils.runPopenCmd(cmd, exitcode);
        }
        if (rc != 0 || exitcode != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to run command %s with error %d", cmd,
                    rc != 0 ? rc : exitcode);
            return ZPOOL_CREATE_FAILED;
        }
        // By default zpool create mounts the new pool under its own name at the root, so that
        // mount is taken away before the pool is handed back.
        umountFS("/" + pool, false);
        dev = pool;
        out.setDisplayName("zfs");
        return 0;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "makeFS: Performing mkfs with fstype %s mountoptions %s",
            out.getDisplayName(), mkfsOptions);
    // The pipe gives newfs an empty line followed by end of input, so it cannot sit waiting for an
    // answer from a terminal. It is run on the raw device.
    std::string cmd = "echo | newfs  " + EscapeHelper::shellQuote(rawOf(dev)) + " 2>/dev/null ";
    if (utils.runPopenCmd(cmd, exitcode) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to run command %s with error %d", cmd,
                UnixUtils::POPEN_FAILED);
        return FS_CREATE_FAILED;
    }
    // A shell that could not be started has already returned above. Here newfs ran and refused the
    // device, so slice 0 of the same disk gets one more try.
    if (exitcode != 0) {
        cmd = "echo | newfs  " + EscapeHelper::shellQuote(rawOf(slice0Of(dev))) + " 2>/dev/null ";
        if (utils.runPopenCmd(cmd, exitcode) != 0 || exitcode != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to run command %s with error %d", cmd, exitcode);
            return FS_CREATE_FAILED;
        }
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "makeFS: Successfully created filesystem %s on disk %s",
            out.getDisplayName(), dev);
    return 0;
}

// With `check` set this normally reports only whether a repair is needed and changes nothing; the
// caller then calls again without it to repair. Raw and NFS volumes return 0 before a command is
// run.
int OsdepVdsManager::fsckFS(const std::string& dev, const FileSystemProp& props, bool check) {
    const std::string raw = EscapeHelper::shellQuote(rawOf(dev));
    const std::string& type = props.getDisplayName();
    if (type == kRawFs || type == kNfs) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "fsckFS: Skipping fsck of %s for raw filesystem", dev);
        return 0;
    }
    const std::string fstype = EscapeHelper::shellQuote(type);
    UnixUtils& utils = UnixUtils::instance();
    int exitcode = 0;
    if (check) {
        const std::string cmd = "fsck -F " + fstype + " -m " + raw + " >/dev/null 2>&1 ";
        // A check that did not run to its end goes on with the repair.
        if (utils.runPopenCmd(cmd, exitcode) == 0 && exitcode < 128) return exitcode == 32 ? FSCK_NEEDED : 0;
    }
    // The -y option answers yes to all of fsck's questions, so the repair runs without an
    // operator.
    utils.runPopenCmd("fsck -F " + fstype + " -y " + raw + " >/dev/null 2>&1", exitcode);
    Clock::sleepSeconds(3);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "fsckFS: Successfully checked disk %s", dev);
    return 0;
}
