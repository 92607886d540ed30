// What kind of file system or raw device a path is, how large a volume is, which mount
// holds a file, and the partition of a single-disk staging volume.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "framework/unix/UnixText.h"
#include "framework/unix/UnixUtils.h"
#include "framework/unix/UnixVdsManager.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {

constexpr int kStatvfsFailed = 5426;
constexpr int kMultiDisk = 5238;
// The slash at the end matters: this prefix matches nodes below "asm/" only, while kAsmNodes has
// none and so also covers "asm_tmp/".
const char* const kAsmNodeDir = "/dev/keldora/asm/";
// The folders of the agent's ASM nodes, "/dev/keldora/asm/" and "/dev/keldora/asm_tmp/".
const std::string kAsmNodes = "/dev/keldora/asm";
const char* const kRawFs = "rawfs";
const char* const kKvm = "KVM based Virtual Machine";
const char* const kGenericLvm = "Generic LVM Volume";

}  // namespace

int UnixVdsManager::statPath(const std::string& filePath, struct stat& statbuf) {
    return UnixUtils::instance().statPath(filePath, statbuf);
}

// Classifies the path in a fixed order: ASM node by name, block device, mounted diskgroup, and
// last a path in a mounted file system. The first three set only the display name, and mntPoint
// where one is known; type, block size and mount options are filled for the last alone.
int UnixVdsManager::getFSProp(const std::string& filePath, FileSystemProp& fsprop, std::string& mntPoint,
                              const std::string& volDesc, bool stagingVol) {
    // The prefix is a test on text alone, and "/dev/keldora/asm/../x" would pass it while naming
    // something outside the folder, hence the second condition.
    if (filePath.compare(0, std::strlen(kAsmNodeDir), kAsmNodeDir) == 0 && !unix_text::hasDotComponent(filePath)) {
        fsprop.setDisplayName(kRawFs);
        const std::string dg = asmDeviceDiskgroup(filePath);
        // Without a diskgroup for the node the caller's mntPoint stays as it was, and the result
        // is still 0.
        if (!dg.empty()) mntPoint = dg;
        return 0;
    }
    struct stat st;
    // A failed stat is no error here: the name may be a diskgroup, which the next test decides.
    // The order in the condition matters too, as st holds nothing until statPath returns 0.
    if (statPath(filePath, st) == 0 && S_ISBLK(st.st_mode)) {
        if (volDesc == kKvm) {
            fsprop.setDisplayName(kKvm);
        } else if (volDesc == kGenericLvm) {
            fsprop.setDisplayName(kGenericLvm);
            mntPoint = filePath;
        } else {
            fsprop.setDisplayName("logdev");
        }
        return 0;
    }
    if (asmDiskgroupMounted(filePath)) {
        fsprop.setDisplayName(kRawFs);
        mntPoint = filePath;
        return 0;
    }
    struct statvfs vfs;
    if (::statvfs(filePath.c_str(), &vfs) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to do statvfs for %s: %s\n", filePath,
                std::strerror(errno));
        return kStatvfsFailed;
    }
    std::string device, type, options;
    bool network = false;
    // Both lookups must succeed before fsprop is written, so an error up to here leaves it
    // unchanged.
    const int rc = getMountProp(filePath, mntPoint, device, type, options, network);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to getMountProp for %s", filePath);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to get filesystem properties for %s", filePath);
        return rc;
    }
    fsprop.setType(static_cast<int32_t>(vfs.f_fsid));
    fsprop.setBlkSize(static_cast<int32_t>(vfs.f_bsize));
    fsprop.setDisplayName(type);
    fsprop.setMountOptions(options);
    // For a staging volume the properties just read serve as the source, and the ones
    // getStagingVolProp derives replace them. They are built in a separate object, so when that
    // call fails fsprop still describes the file system found. The mkfs options are not passed on.
    if (stagingVol) {
        FileSystemProp staging;
        std::string mkfsOptions;
        const int src = getStagingVolProp(fsprop, staging, mkfsOptions);
        if (src != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to getStagingVolProp for %s",
                    fsprop.getDisplayName());
            return src;
        }
        fsprop.setMountOptions(staging.getMountOptions());
        fsprop.setDisplayName(staging.getDisplayName());
        fsprop.setBlkSize(staging.getBlkSize());
        fsprop.setType(staging.getType());
    }
    return 0;
}

// Chooses between the size of the underlying device and the size the file system reports. Free
// space is not measured: it is set to 0 when asked for.
int UnixVdsManager::computeSize(const std::string& filePath, uint64_t* pCapacity, uint64_t* pFreeSpace, bool forceoob) {
    if (pFreeSpace != nullptr) *pFreeSpace = 0;
    // A diskgroup is given by its bare name, so a path with a slash is not looked up as one. Its
    // capacity is answered as 0 with success.
    if (filePath.find('/') == std::string::npos && asmDiskgroupMounted(filePath)) {
        if (pCapacity != nullptr) *pCapacity = 0;
        return 0;
    }
    struct stat st;
    int rc = statPath(filePath, st);
    if (rc == 0) {
        std::string mntdir, device, type, options;
        bool network = false;
        // The result is not checked. If both strings stay empty, mntdir equals device and the
        // device branch below is ruled out: a block node is then sized itself, and anything else
        // through computeVfsSize.
        getMountProp(filePath, mntdir, device, type, options, network);
        const bool isDevice = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
        // The device is measured only for a local mount outside "/dev/asm/" and "/dev/vx/", not of
        // type mmfs and without forceoob. A file on a mount of "/dev/dsk/c0t0d0s0" gets the size
        // of that slice, while a device node is measured itself, not the file system its node lies
        // in.
        if (device.find("/dev/asm/") == std::string::npos && device.find("/dev/vx/") == std::string::npos &&
            type != "mmfs" && mntdir != device && !network && !forceoob) {
            rc = computeDevSize(isDevice ? filePath : device, pCapacity);
        } else if (S_ISBLK(st.st_mode)) {
            rc = computeDevSize(filePath, pCapacity);
        } else {
            rc = computeVfsSize(filePath, pCapacity);
        }
    }
    // Covers a failed stat as well as a failed measurement. For the agent's ASM nodes the failure
    // is logged but answered with 0, so 0 for such a path does not prove that a capacity was
    // written.
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to compute size for %s", filePath);
        // Only the agent's own ASM nodes: a path of the user's holding both words is not one.
        if (filePath.compare(0, kAsmNodes.size(), kAsmNodes) == 0 && !unix_text::hasDotComponent(filePath)) rc = 0;
    }
    return rc;
}

// Sizes the volume that holds volPath: the result of getMountProp counts here, and the mount
// directory is measured rather than the path. A share "srv:/x" on "/mnt" is sized through "/mnt".
// The free space argument is left untouched.
int UnixVdsManager::computeFsSize(const std::string& volPath, uint64_t* pCapacity, uint64_t* /*pFreeSpace*/,
                                  bool forceoob) {
    std::string mntdir, device, type, options;
    bool network = false;
    int rc = getMountProp(volPath, mntdir, device, type, options, network);
    if (rc == 0) {
        if (network || device.find("/dev/asm/") != std::string::npos || device.find("/dev/vx/") != std::string::npos ||
            mntdir == device || forceoob)
            rc = computeVfsSize(mntdir, pCapacity);
        else
            rc = computeDevSize(device, pCapacity);
    }
    if (rc != 0) KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to compute size of volume %s", volPath);
    return rc;
}

// This and the next two overloads ask the full lookup and drop what their caller did not request.
int UnixVdsManager::getMountProp(const std::string& filePath, std::string& mntdir) {
    std::string device, type, options;
    bool network = false;
    return getMountProp(filePath, mntdir, device, type, options, network);
}

int UnixVdsManager::getMountProp(const std::string& filePath, std::string& mntdir, std::string& mntdev) {
    std::string type, options;
    bool network = false;
    return getMountProp(filePath, mntdir, mntdev, type, options, network);
}

int UnixVdsManager::getMountProp(const std::string& filePath, std::string& mntdir, std::string& mntdev,
                                 std::string& fstype) {
    std::string options;
    bool network = false;
    return getMountProp(filePath, mntdir, mntdev, fstype, options, network);
}

// What lands in volGuid is the mount directory of the file, the first output of getMountProp.
int UnixVdsManager::getVolumeForFile(const std::string& file, std::string& volGuid) {
    return getMountProp(file, volGuid);
}

int UnixVdsManager::fetchPartition(StagingVolumeDetails svd, const PartitionProp& partprop, std::string& partDev,
                                   bool /*wholeDisk*/, bool& makeFs, bool& extendFs, bool /*unmap*/,
                                   const std::string& /*jobName*/) {
    // Both flags are reset before the disks are counted, so they are false on the error return
    // too. Nothing here sets extendFs to true.
    makeFs = false;
    extendFs = false;
    const std::vector<StagingDiskDetails>& disks = svd.getStagingDisks();
    if (disks.size() != 1) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "fetchPartition: Found %u disks in staging volume while expecting 1 disk",
                static_cast<unsigned>(disks.size()));
        return kMultiDisk;
    }
    const std::string wholeDev = disks.front().getDiskName();
    // A preformatted disk gets a single lookup and its result is final: makeFs stays false.
    if (disks.front().getDiskState() == StagingDiskDetails::PREFORMATTED)
        return fetchPartition(wholeDev, partprop, false, partDev, false, true);
    // From here makeFs is true on each return, also when the first lookup finds a partition. The
    // two calls differ only in the third argument, false and then true, and the second runs only
    // if the first fails, whose error code is dropped.
    makeFs = true;
    if (fetchPartition(wholeDev, partprop, false, partDev, true, true) == 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "fetchPartition: Lun is already formatted with volume uuid %s",
                partDev);
        return 0;
    }
    return fetchPartition(wholeDev, partprop, true, partDev, true, true);
}

// fixUnalignedPartitions lands in a parameter the other overload ignores, and so do unmap and
// jobName. convertFs is not written, so the caller must set it beforehand.
int UnixVdsManager::fetchPartition(StagingVolumeDetails svd, const PartitionProp& partprop, std::string& partDev,
                                   bool fixUnalignedPartitions, bool& makeFs, bool& extendFs, bool& /*convertFs*/,
                                   bool unmap, const std::string& jobName) {
    return fetchPartition(svd, partprop, partDev, fixUnalignedPartitions, makeFs, extendFs, unmap, jobName);
}
