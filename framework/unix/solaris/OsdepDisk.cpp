// Disk labels: the partition of a staging volume, slice sizes, the slice at a given
// place and the LUN extent of a slice.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "agentutils/ConnectorConfig.h"
#include "framework/unix/FSMntEnt.h"
#include "framework/unix/UnixUtils.h"
#include "framework/unix/solaris/OsdepText.h"
#include "framework/unix/DiskCalls.h"
#include "framework/unix/solaris/LVMMgr.h"
#include "framework/unix/solaris/OsdepVdsManager.h"
#include "framework/unix/solaris/LVMMgr.h"
#include "qrn/common/config/ZpoolLabel.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"


using osdep_text::baseName;
using osdep_text::diskOfSlice;
using osdep_text::sliceSuffix;

namespace {

// These codes come back from the label readers in place of a slice number, so they must stay
// negative: readLabel treats zero and above as an index into the slice table. The first two send
// it on to the EFI reader and kVtocOverflow to the extended VTOC reader, while kVtocIo is passed
// straight to the caller.
constexpr int kVtocNotSupported = -5;  // an EFI label
constexpr int kVtocError = -2;
constexpr int kVtocOverflow = -7;  // a VTOC too large for the 32-bit table
constexpr int kVtocIo = -1;        // the label read met an I/O error
// With the 30-second pause between tries in findScsiDiskExtents, seven attempts mean up to six
// pauses, so a disk that does not open holds the calling thread for at least 180 seconds.
constexpr int kOpenAttempts = 7;
// Labels count in 512-byte sectors and callers in bytes; shifting left by 9 converts, so 2048
// sectors become 1048576 bytes.
constexpr unsigned kSectorShift = 9;

}  // namespace

// Runs prtvtoc, drops the comment lines that start with an asterisk and prints the fourth column
// of the row for partition 0. False means only that the command could not be started: a disk
// without such a row gives true and an empty token, so callers must be ready for an empty string.
bool OsdepVdsManager::slice0FirstSector(const std::string& device, std::string& token) {
    const std::string cmd =
        "prtvtoc " + EscapeHelper::shellQuote(device) + " 2>/dev/null |grep -v '^*'|awk '{if($1==0) print $4}' ";
    int exitcode = 0;
    std::string output;
    if (UnixUtils::instance().runPopenCmd(cmd, exitcode, output) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to run cmd %s with error %d", cmd,
                UnixUtils::POPEN_FAILED);
        return false;
    }
    std::istringstream in(output);
    in >> token;
    if (token.size() > 254) token.resize(254);
    return true;
}

// --- label seam

int OsdepVdsManager::labelOpen(const std::string& rawDevice) {
    // Read-only, as nothing here writes through this descriptor. O_NONBLOCK asks the driver not to
    // wait for the device to become ready. A negative result is a failed open, and a good
    // descriptor has to go back through labelClose.
    return diskCalls().open(rawDevice, O_RDONLY | O_NONBLOCK);
}
void OsdepVdsManager::labelClose(int fd) { diskCalls().close(fd); }
int OsdepVdsManager::readVtoc(int fd, SliceTable& table) { return diskCalls().readVtoc(fd, table.slices); }
int OsdepVdsManager::readEfi(int fd, SliceTable& table) { return diskCalls().readEfi(fd, table.slices); }
int OsdepVdsManager::readExtVtoc(int fd, SliceTable& table) { return diskCalls().readExtVtoc(fd, table.slices); }

// Returns the number of the slice the descriptor was opened on, with the table filled, or a
// negative code. The plain VTOC is tried first and its error picks the one fallback. An I/O error
// gets no fallback and is returned as it is, which lets findScsiDiskExtents tell a failing device
// from a label of another kind.
int OsdepVdsManager::readLabel(int fd, SliceTable& table) {
    int rc = readVtoc(fd, table);
    if (rc == kVtocNotSupported || rc == kVtocError) {
        // Rows left behind by the first reader would shift or mix with those of the second, and
        // the slice number is used as an index into this table.
        table.slices.clear();
        rc = readEfi(fd, table);
    } else if (rc == kVtocOverflow) {
        table.slices.clear();
        rc = readExtVtoc(fd, table);
    }
    // A slice number the table does not hold is no answer either.
    if (rc >= 0 && static_cast<size_t>(rc) >= table.slices.size()) return kVtocError;
    return rc;
}

// Opens, reads and closes in one go, so the descriptor is released on the failing path as well. On
// 0 the slice is a valid index into the table, which is why callers index without a check of their
// own. After a failed read the slice holds the negative code and must not be used.
int OsdepVdsManager::readDeviceLabel(const std::string& devPath, SliceTable& table, int& slice) {
    const std::string raw = labelDevice(devPath);
    const int fd = labelOpen(raw);
    if (fd < 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to open disk %s for vtoc information ", raw);
        return SCSI_OPEN_FAILED;
    }
    slice = readLabel(fd, table);
    labelClose(fd);
    if (slice < 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "read_vtoc failed with return value %d\n", slice);
        return INVALID_SCSI_DEVICE;
    }
    return 0;
}

// Maps a block path or bare name to the raw device that carries the label: c2t1d0 gives
// /dev/rdsk/c2t1d0s0 and /dev/dsk/c2t1d0s6 gives /dev/rdsk/c2t1d0s6. Paths under the ASM directory
// are kept whole, because rebuilding them from their last component would lose that directory.
std::string OsdepVdsManager::labelDevice(const std::string& devPath) {
    if (devPath.find(KDR_ASM_DIR) != std::string::npos) return devPath;
    const std::string name = baseName(devPath);
    return "/dev/rdsk/" + name + (sliceSuffix(name) == std::string::npos ? "s0" : "");
}

// --- sizes and slices

int OsdepVdsManager::getDevGeometry(const std::string& devPath, uint64_t* devSize) {
    // A null result pointer counts as nothing asked for: success, without touching the device.
    if (devSize == nullptr) return 0;
    // Volumes are settled before the label is read, since their size comes from the volume manager
    // as a decimal count of blocks and not from a disk's slice table.
    if (isLvmVolume(devPath)) {
        std::string blocks;
        const int rc = LVMMgr::instance().fetchLvSize(devPath, blocks);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to fetch LV Size %s", devPath);
            return rc;
        }
        *devSize = std::strtoull(blocks.c_str(), nullptr, 10) << kSectorShift;
        return 0;
    }
    SliceTable table;
    // For a plain disk the size is that of the slice named in the path, or of slice 0 when the
    // path names none, because labelDevice adds s0. It is therefore not the capacity of the whole
    // disk.
    int slice = 0;
    const int rc = readDeviceLabel(devPath, table, slice);
    if (rc != 0) return rc;
    *devSize = table.slices[static_cast<size_t>(slice)].size << kSectorShift;
    return 0;
}

int OsdepVdsManager::getDeviceSize(const std::string& devPath, uint64_t& devSize) {
    return getDevGeometry(devPath, &devSize);
}

int OsdepVdsManager::computeDevSize(const std::string& devPath, uint64_t* pCapacity) {
    if (pCapacity == nullptr) return 0;
    const int rc = getDevGeometry(devPath, pCapacity);
    if (rc != 0) KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to compute size of device %s", devPath);
    return rc;
}

// Looks for the slice whose start and length both match exactly, in bytes. With a slice that
// starts at sector 34, startOffset has to be 17408. The first match in slice order wins, and
// partDev is left alone when there is none.
int OsdepVdsManager::findPartitionDev(const std::string& blockPath, uint64_t startOffset, uint64_t length,
                                      std::string& partDev) {
    SliceTable table;
    int slice = 0;
    const int rc = readDeviceLabel(blockPath, table, slice);
    if (rc != 0) return rc;
    for (size_t n = 0; n < table.slices.size(); ++n) {
        if ((table.slices[n].start << kSectorShift) == startOffset &&
            (table.slices[n].size << kSectorShift) == length) {
            partDev = "/dev/dsk/" + diskOfSlice(baseName(blockPath)) + "s" + std::to_string(n);
            return 0;
        }
    }
    return INVALID_SCSI_DEVICE;
}

// Appends one extent, made of the LUN's id and the start and length of the slice in bytes; entries
// already in the vector stay. It may sleep for minutes on a device that is slow to appear, so do
// not call it while holding a lock others need.
int OsdepVdsManager::findScsiDiskExtents(const std::string& device, std::vector<LunExtent>& extents) {
    const std::string name = baseName(device);
    const size_t s = sliceSuffix(name);
    std::string primary = "/dev/rdsk/" + (s == std::string::npos ? name + "s0" : name);
    // The second try asks slice 0 of the same disk, so c2t1d0s6 is retried as c2t1d0s0. Only the
    // LUN id may come from there; the extent is still read from the primary path.
    const std::string retry = "/dev/rdsk/" + diskOfSlice(name) + "s0";
    if (device.find(KDR_ASM_DIR) != std::string::npos) primary = device;

    std::string lunId;
    int rc = fetchScsiLunUuid(primary, lunId);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "findScsiDiskExtents: No disk extents found for scsi disk %s retry after sleep", primary);
        Clock::sleepSeconds(10);
        rc = fetchScsiLunUuid(retry, lunId);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "findScsiDiskExtents: No disk extents found for scsi disk on retry %s ", retry);
            return rc;
        }
    }
    int fd = -1;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        fd = labelOpen(primary);
        if (fd >= 0) break;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "findScsiDiskExtents: Failed to open disk %s for vtoc information ", primary);
        // There is no pause after the last attempt, as nothing would follow it.
        if (attempt + 1 < kOpenAttempts) Clock::sleepSeconds(30);
    }
    if (fd < 0) return SCSI_OPEN_FAILED;
    SliceTable table;
    const int slice = readLabel(fd, table);
    labelClose(fd);
    if (slice < 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "findScsiDiskExtents: read_vtoc failed with return value %d\n",
                slice);
        // The device failing, not a label it lacks: its LUN is known and its extent unknown.
        return slice == kVtocIo ? DEVICE_READ_FAILED : INVALID_SCSI_DEVICE;
    }
    const SliceTable::Slice& sl = table.slices[static_cast<size_t>(slice)];
    extents.emplace_back(lunId, sl.start << kSectorShift, sl.size << kSectorShift);
    return 0;
}

// --- partitions of staging volumes

bool OsdepVdsManager::diskHasMounts(const std::string& disk, std::string& mountPoint) {
    // A table that cannot be read is reported as a mount, so callers that are about to overwrite a
    // disk stop instead of going on without an answer.
    std::unique_ptr<FSMntEnt> table = mountTable();
    if (!table->isOpen()) {
        mountPoint = "mount table unreadable";
        return true;
    }
    std::string mp, dev;
    bool network = false;
    while (table->nextMntEnt(mp, dev, network)) {
        // The device field of a network mount names a remote resource, so it is not compared with
        // local disk names.
        if (network) continue;
        if ((dev.compare(0, 9, "/dev/dsk/") == 0 || dev.compare(0, 10, "/dev/rdsk/") == 0) &&
            diskOfSlice(baseName(dev)) == disk) {
            mountPoint = mp;
            return true;
        }
    }
    return false;
}

namespace {

// True when `word` names disk `disk` or one of its slices: c2t1d0s6, /dev/dsk/c2t1d0s6,
// /dev/rdsk/c2t1d0, never c2t1d01s0 nor a file elsewhere.
bool namesDisk(const std::string& word, const std::string& disk) {
    // A word containing a slash counts only under the two disk directories, so /export/c2t1d0s0 is
    // refused although its last component looks like a slice. Bare words go straight to the
    // comparison, which suits tools that print c2t1d0s6 without a path.
    if (word.find('/') != std::string::npos && word.compare(0, 9, "/dev/dsk/") != 0 &&
        word.compare(0, 10, "/dev/rdsk/") != 0)
        return false;
    return diskOfSlice(baseName(word)) == disk;
}

std::vector<std::string> wordsOf(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string x; in >> x;) w.push_back(x);
    return w;
}

}  // namespace

// Goes from the mount table through vfstab and the platform tools to the pool labels on the disk,
// and stops at the first use found. The disk must be a bare name such as c2t1d0, without directory
// or slice. On true, `use` holds a text for the log; a tool that cannot be started gives true as
// well.
bool OsdepVdsManager::diskInUse(const std::string& disk, std::string& use, const std::string& ownPool) {
    std::string mounted;
    if (diskHasMounts(disk, mounted)) {
        use = "mounted: " + mounted;
        return true;
    }
    // File systems and swap areas the host mounts at boot.
    {
        std::ifstream vfstab(vfstabPath());
        for (std::string line; std::getline(vfstab, line);) {
            const std::vector<std::string> w = wordsOf(line);
            // Testing for an empty line first is what makes reading w[0][0] valid.
            if (w.empty() || w[0][0] == '#') continue;
            // The first two vfstab fields are the block device to mount and the raw device to
            // check, and either may name the disk.
            if (namesDisk(w[0], disk) || (w.size() > 1 && namesDisk(w[1], disk))) {
                use = "listed in " + vfstabPath() + ": " + line;
                return true;
            }
        }
    }
    // What the platform's tools report: swap areas, the dump device, the volume manager's
    // state database replicas, metadevices and disk-set drives. A tool the host lacks
    // (exit 127) reports no use; one that cannot be started proves nothing.
    struct Probe {
        const char* cmd;
        const char* what;
        std::vector<std::string> lead;  // the words a line must open with
        int word;                       // the word after them that names a device; -1 any
    };
    static const Probe probes[] = {
        {"swap -l 2>/dev/null", "swap area", {}, 0},
        {"dumpadm 2>/dev/null", "dump device", {"Dump", "device:"}, 0},
        {"metadb 2>/dev/null", "state database replica", {}, -1},
        {"metastat -a -p 2>/dev/null", "metadevice component", {}, -1},
        {"metaset 2>/dev/null", "disk-set drive", {}, 0},
    };
    for (const Probe& p : probes) {
        int exitcode = 0;
        std::string output;
        // The exit code is left out of the decision. Only the output counts, and a tool that
        // prints nothing simply yields no lines to match.
        if (UnixUtils::instance().runPopenCmd(p.cmd, exitcode, output) != 0) {
            use = std::string("not known: ") + p.cmd + " could not be run";
            return true;
        }
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> w = wordsOf(line);
            // The leading words are compared and then removed, so the word index counts from what
            // follows them. For "Dump device: /dev/dsk/c2t1d0s1 (swap)" the two lead words go and
            // word 0 is the device. The size test comes first because std::equal would otherwise
            // read past the end of a short line.
            if (w.size() < p.lead.size() || !std::equal(p.lead.begin(), p.lead.end(), w.begin())) continue;
            w.erase(w.begin(), w.begin() + static_cast<long>(p.lead.size()));
            const auto hit = [&](const std::string& x) { return namesDisk(x, disk); };
            // An index of -1 accepts the disk anywhere in the line, as metastat can list several
            // components on one. Otherwise only that one word is tested, after checking that the
            // line is long enough.
            const bool found = p.word < 0 ? std::any_of(w.begin(), w.end(), hit)
                                          : w.size() > static_cast<size_t>(p.word) && hit(w[p.word]);
            if (found) {
                use = std::string(p.what) + ": " + line;
                return true;
            }
        }
    }
    // A pool's label on any slice, of a pool imported or not.
    SliceTable table;
    int slice = 0;
    if (readDeviceLabel("/dev/dsk/" + disk, table, slice) == 0) {
        for (size_t n = 0; n < table.slices.size(); ++n) {
            // An empty slice has no room for a label, so zdb is not run on it.
            if (table.slices[n].size == 0) continue;
            const std::string dev = "/dev/rdsk/" + disk + "s" + std::to_string(n);
            ZpoolLabel label;
            if (LVMMgr::instance().getZdbZpoolLabel(dev, label) != 0 || label.getPoolName().empty()) continue;
            // The caller's own pool does not count as a foreign use, but the remaining slices are
            // still examined, since another pool may have its label on one of them.
            if (!ownPool.empty() && label.getPoolName() == ownPool) continue;
            use = "ZFS pool " + label.getPoolName() + " on " + dev;
            return true;
        }
    }
    return false;
}

// Accepts a path or a name, with or without a slice, and checks the whole disk: c2t1d0s0 is
// refused when only c2t1d0s6 is mounted. Call it before a step that writes a label, pool or file
// system.
int OsdepVdsManager::checkDiskNotInUse(const std::string& devName, const std::string& ownPool) {
    const std::string disk = diskOfSlice(baseName(devName));
    std::string use;
    if (!diskInUse(disk, use, ownPool)) return 0;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Disk %s is in use by the host (%s); nothing is written to it",
            "checkDiskNotInUse", disk, use);
    return NO_LOGICAL_VOLUME;
}

int OsdepVdsManager::fetchPartition(StagingVolumeDetails svd, const PartitionProp& partprop, std::string& partDev,
                                    bool /*wholeDisk*/, bool& makeFs, bool& extendFs, bool unmap,
                                    const std::string& jobName) {
    const std::vector<StagingDiskDetails> disks = svd.getStagingDisks();
    if (disks.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to find staging disks in staging volume details",
                "fetchPartition");
        return NO_STAGING_DISKS;
    }
    makeFs = false;
    extendFs = false;
    // Leftover mounts of these staging disks are released before a provider is chosen. If that
    // fails, its code is returned and no provider is asked.
    const int stale = releaseStaleStagingMounts(disks);
    if (stale != 0) return stale;
    const bool preformatted = disks.front().getDiskState() == StagingDiskDetails::PREFORMATTED;
    std::shared_ptr<VMProvider> provider;
    // The order of the tests matters: an ASM target takes the ASM provider even with several
    // disks. Next, a ZFS source, the single-disk preference, more than one disk or a preformatted
    // disk leads to the ZVOL provider. What remains, one unformatted disk of another source, is
    // handled by the base class.
    if (svd.isAsmTgt()) {
        provider = getVMProvider(KDR_VM_TYPE_ASM);
    } else if (svd.isZfsSrc() ||
               KeldoraSingleton<ConnectorConfig>::ref().isEnabled(ConnectorConfig::PREFER_LVM_SINGLEDISK) ||
               disks.size() > 1 || preformatted) {
        provider = getVMProvider(KDR_VM_TYPE_ZVOL);
    } else {
        return UnixVdsManager::fetchPartition(svd, partprop, partDev, false, makeFs, extendFs, unmap, jobName);
    }
    // Starts out true, so a provider that makes a volume of its own has to clear it; otherwise its
    // success is taken to mean that the first disk should be used directly.
    bool useWholeDisk = true;
    const int rc = provider->fetchStagingVolume(svd, partDev, makeFs, extendFs, useWholeDisk, unmap);
    if (rc == 0 && useWholeDisk) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Using %s as staging volume", "fetchPartition",
                disks.front().getDiskName());
        // Both partition flags are false here, so the overload below writes no label. It only
        // checks whether the existing slice may be used and refuses a disk that carries a pool.
        return fetchPartition(disks.front().getDiskName(), partprop, false, partDev, false, true);
    }
    // A single preformatted disk may hold a file system other than ZFS, so failure of the ZVOL
    // provider is not final and the base class gets a try. With several disks, or an ASM target,
    // the provider's error is returned.
    if (rc != 0 && !svd.isAsmTgt() && disks.size() == 1 && preformatted) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Using it as non ZFS staging volume", "fetchPartition");
        return UnixVdsManager::fetchPartition(svd, partprop, partDev, false, makeFs, extendFs, unmap, jobName);
    }
    return rc;
}

// With mkpart set it labels the disk and hands out slice 0. Without it, the existing slice 0 is
// handed out only if no pool is found on the disk. partDev can be written even when the call
// fails, so the return code has to be checked before it is used.
int OsdepVdsManager::fetchPartition(const std::string& wholeDev, const PartitionProp& /*partprop*/, bool mkpart,
                                    std::string& partDev, bool forceMakePart, bool /*verifyFs*/) {
    const std::string devslicename = baseName(wholeDev);
    const std::string diskname = diskOfSlice(devslicename);
    const bool sliceNamed = diskname != devslicename;
    // The first call for an unformatted disk: nothing to reuse.
    if (!mkpart && forceMakePart) return NO_LOGICAL_VOLUME;
    if (mkpart) {
        // A new label destroys whatever the host keeps on the disk.
        const int busy = checkDiskNotInUse(diskname);
        if (busy != 0) return busy;
        labelDisk(wholeDev);
    }

    // The label is read through slice 2, and the path is then switched to slice 0, which is what
    // the caller receives.
    partDev = "/dev/dsk/" + diskname + "s2";
    std::string firstSector;
    if (!slice0FirstSector(partDev, firstSector)) return NO_LOGICAL_VOLUME;
    partDev = "/dev/dsk/" + diskname + "s0";
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "fetchPartition: x86 EFI partition %s", partDev);
    if (mkpart) return 0;

    // A disk that holds or held a pool is never handed out as a plain slice.
    const std::string probe = firstSector == "34" ? diskname + "s0" : sliceNamed ? devslicename : diskname + "s2";
    std::string pool;
    // On this path partDev carries the pool's name, not a device path, together with the failure
    // code.
    if (LVMMgr::instance().fetchDevPoolName(probe, pool) == 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Disk %s belongs to pool %s", "fetchPartition", probe,
                pool);
        partDev = pool;
        return NO_LOGICAL_VOLUME;
    }
    ZpoolLabel label;
    if (LVMMgr::instance().getZdbZpoolLabel(probe, label) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to get zpool label for %s", "fetchPartition",
                probe);
        return 0;
    }
    // A guid of 0 is treated like a label that could not be read: no pool is known, so slice 0 is
    // handed out. With another guid the disk is refused, even when no pool name could be fetched
    // for it above.
    if (label.getPoolGuid() == 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to get poolId for %s", "fetchPartition", probe);
        return 0;
    }
    // The pool is left as it is: importing or renaming it is the user's call.
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Disk %s carries the label of pool %s (guid %llu); not used",
            "fetchPartition", probe, label.getPoolName(), static_cast<unsigned long long>(label.getPoolGuid()));
    return NO_LOGICAL_VOLUME;
}
