// LUN scans, block-device lookups and SCSI LUN identification.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "framework/src/JobSession.h"
#include "framework/unix/UnixUtils.h"
#include "framework/unix/solaris/OsdepText.h"
#include "framework/unix/solaris/OsdepVdsManager.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"


using osdep_text::baseName;
using osdep_text::diskOfSlice;
using osdep_text::outputLines;

namespace {

// The echo ends format at its disk prompt, and grep keeps the second fields that start with c, the
// disk names. listBlockDevices and fetchKdrDevices share this command, so both see the same set of
// disks.
const char* const kDiskListCmd = "echo |format -e |awk '{print $2}'|grep '^c'  2>/dev/null";

// The length check makes a string shorter than the prefix a plain mismatch. Case is ignored
// because ids may come from a caller in lower case.
bool startsWithNoCase(const std::string& s, const std::string& prefix) {
    if (s.size() < prefix.size()) return false;
    return strncasecmp(s.c_str(), prefix.c_str(), prefix.size()) == 0;
}

// Releases the device-manager lock a scan took, on every exit.
struct ScanLock {
    // Create this only after lockDeviceManagerExclusive has succeeded; the destructor unlocks
    // without checking, so an earlier guard would release a lock that was not obtained.
    explicit ScanLock(UnixVdsManager& m) : m_(m) {}
    ~ScanLock() { m_.unlockDeviceManager(); }
    UnixVdsManager& m_;
};

// The sense key of a CHECK CONDITION's sense data, fixed or descriptor format; -1 without.
int senseKey(const DiskCalls::ScsiStatus& st) {
    if (st.senseLen < 2) return -1;
    // The top bit of byte 0 is a flag, not part of the format code. Sense bytes F0 00 05 give code
    // 0x70, the fixed format, whose key sits in byte 2: 5.
    const uint8_t code = st.sense[0] & 0x7F;
    // The descriptor format keeps the key in byte 1, so two bytes are enough here, while the fixed
    // format below needs three.
    if (code == 0x72 || code == 0x73) return st.sense[1] & 0x0F;
    if ((code == 0x70 || code == 0x71) && st.senseLen >= 3) return st.sense[2] & 0x0F;
    return -1;
}

// A failed INQUIRY of the page that tells of the device, not of the path: a driver
// without SCSI pass-through, or a target that refuses the page (CHECK CONDITION, ILLEGAL
// REQUEST). A path that fails (no status, no sense) or a target that is not ready is
// another matter: the device is there and its LUN unknown for now.
bool pageNotOffered(int err, const DiskCalls::ScsiStatus& st) {
    constexpr uint8_t kCheckCondition = 0x02;
    constexpr int kIllegalRequest = 0x5;
    // These errors come from a driver that does not know the request, so the SCSI status has
    // nothing to add and is not consulted.
    if (err == ENOTTY || err == EINVAL || err == ENOTSUP) return true;
    // The mask keeps only the status code bits. A CHECK CONDITION with key 5 says the page is
    // refused; with key 2, not ready, the result is false and the caller reports
    // SCSI_INQUIRY_FAILED.
    return (st.status & 0x3E) == kCheckCondition && senseKey(st) == kIllegalRequest;
}

}  // namespace

// --- SCSI LUN identification

int OsdepVdsManager::scsiOpen(const std::string& device) { return diskCalls().open(device, O_RDONLY | O_NDELAY); }
// These thin wrappers send device access through diskCalls(). After a nonzero return,
// fetchScsiLunUuid takes the reason from errno and st.
int OsdepVdsManager::scsiInquiryPage83(int fd, uint8_t* buf, size_t len, DiskCalls::ScsiStatus& st) {
    return diskCalls().inquiryPage83(fd, buf, len, st);
}
void OsdepVdsManager::scsiClose(int fd) { diskCalls().close(fd); }

// Reads a LUN's NAA id from VPD page 0x83 as upper-case hex. LUNID_FETCH_FAILED means the device
// offers no usable id, SCSI_INQUIRY_FAILED that the id is unknown for now, and SCSI_OPEN_FAILED
// that the device could not be opened. uuid is empty after each of them.
int OsdepVdsManager::fetchScsiLunUuid(const std::string& devname, std::string& uuid) {
    uuid.clear();
    const int fd = scsiOpen(devname);
    if (fd < 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Unable to open device %s\n", devname.c_str());
        return SCSI_OPEN_FAILED;
    }
    constexpr size_t kAllocLen = 255;
    // The zeroed buffer means that bytes the device did not send read as zero and not as leftovers
    // from the stack.
    uint8_t page[kAllocLen + 1] = {0};
    DiskCalls::ScsiStatus st;
    if (scsiInquiryPage83(fd, page, kAllocLen, st) != 0) {
        // errno is saved first because closing the descriptor may overwrite it, and pageNotOffered
        // decides by it.
        const int err = errno;
        scsiClose(fd);
        const int key = senseKey(st);
        if (pageNotOffered(err, st)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "Scsi inquiry ioctl not supported on device %s, ioctl failed with error %d\n", devname.c_str(), err);
            return LUNID_FETCH_FAILED;
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "Scsi inquiry failed on device %s with error %d, status 0x%x, sense key %d\n", devname.c_str(), err,
                static_cast<unsigned>(st.status), key);
        return SCSI_INQUIRY_FAILED;
    }
    // Bytes 2 and 3 hold the page length, high byte first, without the 4-byte header. The bytes 00
    // 14 mean 20, so the whole response is 24 bytes long.
    const size_t respLen = (static_cast<size_t>(page[2]) << 8 | page[3]) + 4;
    // Byte 1 must echo the page code asked for. A response longer than the buffer is refused
    // outright, since its tail was not received.
    if (page[1] != 0x83 || respLen > kAllocLen) {
        scsiClose(fd);
        return LUNID_FETCH_FAILED;
    }
    // The NAA of the logical unit wins; one of a target port or device (association 1 or 2)
    // is shared by every LUN behind it, so it counts only on a page without the LUN's own.
    std::string other;
    size_t off = 4;
    // Each designator has a 4-byte header followed by len bytes. With respLen 24 and one 16-byte
    // designator at offset 4, the end is exactly 24: it fits, and the loop then stops.
    while (respLen >= off + 4) {
        const uint8_t* d = page + off;
        const size_t len = d[3];
        if (respLen < off + len + 4) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "VPD page error: designator length longer than response\n");
            // Leaving the loop keeps what was found before the bad designator, so an id already
            // held in other can still be used.
            break;
        }
        // The offset moves on before the checks below, because each continue would otherwise
        // examine the same designator forever.
        off += len + 4;
        // Only designator type 3, NAA, is wanted; names of other kinds on the page are passed
        // over.
        if ((d[1] & 0x0F) != 3) continue;
        if ((d[0] & 0x0F) != 1) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG,
                    "Expected binary code set 1 in SG_IO ioctl response and found %d\n", d[0] & 0x0F);
            continue;
        }
        // An empty designator has no byte 4 of its own: reading d[4] would take a byte of whatever
        // follows.
        if (len == 0) continue;
        // The high half of the first byte gives the NAA format. Formats 2, 3, 5 and 6 are accepted
        // below.
        const int naa = d[4] >> 4;
        if (naa < 2 || naa > 6 || naa == 4) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "Unexpected naa [0x%x]\n", naa);
            continue;
        }
        // Format 6 takes 16 bytes and the other accepted ones 8, so an id is either 32 or 16 hex
        // digits long.
        if (len != (naa == 6 ? 16u : 8u)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "Unexpected designator length %u for naa [0x%x]\n",
                    static_cast<unsigned>(len), naa);
            continue;
        }
        const bool logicalUnit = ((d[1] >> 4) & 0x03) == 0;
        // Only the first id of a port or device is kept. Without this check a second one would be
        // appended to its digits.
        if (!logicalUnit && !other.empty()) continue;
        std::string& into = logicalUnit ? uuid : other;
        char hex[3];
        for (size_t i = 0; i < len; ++i) {
            // Upper case is part of the contract: lookups convert the caller's id with toUpper and
            // then compare exactly.
            std::snprintf(hex, sizeof hex, "%02X", d[4 + i]);
            into += hex;
        }
        // The first id of the logical unit settles it. Reading on could append a second one to
        // uuid.
        if (logicalUnit) break;
    }
    if (uuid.empty()) uuid = other;
    scsiClose(fd);
    if (uuid.empty()) return LUNID_FETCH_FAILED;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "Lunid of %s : %s\n", devname.c_str(), uuid.c_str());
    return 0;
}

// The inquiry goes through the raw device, so /dev/dsk/c2t1d0s0 is read as /dev/rdsk/c2t1d0s0.
// Paths outside /dev/dsk/ are used as they are.
int OsdepVdsManager::fetchLunId(const std::string& devname, std::string& lunId) {
    const std::string dsk = "/dev/dsk/";
    const std::string raw = devname.compare(0, dsk.size(), dsk) == 0 ? "/dev/rdsk/" + baseName(devname) : devname;
    return fetchScsiLunUuid(raw, lunId);
}

// --- disk listings

void OsdepVdsManager::noteListedId(const std::string& disk, const std::string& lunId) {
    // Remembers the last id read from each disk. The listings call this only after a successful
    // read, so a disk that stops answering keeps its earlier id, and cleanStaleDevices depends on
    // that to tell whose disk it was.
    std::lock_guard<std::mutex> g(listedMutex_);
    listedIds_[disk] = lunId;
}

// Returns a copy, so the caller holds no reference into the map once the lock is released. An
// empty string means that no id was noted for the disk.
std::string OsdepVdsManager::listedId(const std::string& disk) {
    std::lock_guard<std::mutex> g(listedMutex_);
    auto it = listedIds_.find(disk);
    return it == listedIds_.end() ? std::string() : it->second;
}

// A LUN counts as the appliance's by its id prefix or by being tracked. An empty id is refused
// first, so a disk with no known id does not pass as one of them.
bool OsdepVdsManager::isApplianceLun(const std::string& lunid) {
    return !lunid.empty() && (startsWithNoCase(lunid, KDR_LUN_PREFIX) || isLunidTrack(lunid));
}

bool OsdepVdsManager::listedAsOurs(const std::string& disk) { return isApplianceLun(listedId(disk)); }

// Finds disks whose noted id is this LUN's but which do not answer now. A disk that answers is
// left out even if it now reports a different id.
std::vector<std::string> OsdepVdsManager::unreadableDisksListedAs(const std::string& lunId) {
    std::vector<std::string> disks;
    {
        // The lock covers only the copying of names. The inquiries below can be slow on a failing
        // path and would hold up other threads that use the map.
        std::lock_guard<std::mutex> g(listedMutex_);
        for (const auto& l : listedIds_)
            if (!lunId.empty() && strcasecmp(l.second.c_str(), lunId.c_str()) == 0) disks.push_back(l.first);
    }
    std::vector<std::string> unreadable;
    for (const std::string& disk : disks) {
        std::string id;
        if (fetchScsiLunUuid("/dev/rdsk/" + disk + "s0", id) != 0) unreadable.push_back(disk);
    }
    return unreadable;
}

// A disk without a noted id is neither ours nor foreign: both this and listedAsOurs return false
// for it, and each caller decides what to do with the unknown.
bool OsdepVdsManager::listedAsForeign(const std::string& disk) {
    const std::string id = listedId(disk);
    return !id.empty() && !isApplianceLun(id);
}

// Asks the disk itself and not the noted ids, so a disk that cannot be read gives false even if it
// was once listed as the appliance's.
bool OsdepVdsManager::isApplianceDisk(const std::string& disk) {
    std::string id;
    if (fetchScsiLunUuid("/dev/rdsk/" + disk + "s0", id) != 0) return false;
    return isApplianceLun(id);
}

// Drops the result, so a listing that could not be started looks like a host without disks.
// Callers that must tell the two apart use listBlockDevices.
void OsdepVdsManager::fetchBlockDevices(BlockDevMap& blockDevMap) { listBlockDevices(blockDevMap); }

// Groups the host's disks by LUN id. False means that the command did not start; an unreadable
// disk is merely left out and the result is still true. Entries are added to whatever blockDevMap
// already holds.
bool OsdepVdsManager::listBlockDevices(BlockDevMap& blockDevMap) {
    int exitcode = 0;
    std::string output;
    if (UnixUtils::instance().runPopenCmd(kDiskListCmd, exitcode, output) != 0) return false;
    for (const std::string& line : outputLines(output)) {
        const std::string disk = baseName(line);
        std::string id;
        if (fetchScsiLunUuid("/dev/rdsk/" + disk + "s0", id) != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Could not fetch LUN details of %s. Continuing... ",
                    disk.c_str());
            continue;
        }
        noteListedId(disk, id);
        // The path has no slice; callers add one. Two paths to the same LUN, such as c2t1d0 and
        // c3t1d0, end up under one id in the order format lists them.
        blockDevMap[id].push_back("/dev/dsk/" + disk);
    }
    return true;
}

// Lists the appliance's LUNs with one device each, keyed by block path without a slice. Tracked
// LUNs are always included; includeUntracked adds those recognised by the id prefix alone.
int OsdepVdsManager::fetchKdrDevices(std::map<std::string, LunDesc>& lunDescMap, bool /*includeParitions*/,
                                     bool includeUntracked) {
    int exitcode = 0;
    std::string output;
    if (UnixUtils::instance().runPopenCmd(kDiskListCmd, exitcode, output) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to run command %s with error %d", kDiskListCmd,
                UnixUtils::POPEN_FAILED);
        return SCSI_LIST_FAILED;
    }
    std::map<std::string, std::string> found;  // id -> block path, first listed wins
    for (const std::string& disk : outputLines(output)) {
        std::string id;
        if (fetchScsiLunUuid("/dev/rdsk/" + disk + "s0", id) != 0) continue;
        noteListedId(disk, id);
        if ((includeUntracked && startsWithNoCase(id, KDR_LUN_PREFIX)) || isLunidTrack(id))
            found.emplace(id, "/dev/dsk/" + disk);
    }
    for (const auto& f : found) {
        LunDesc ld;
        ld.lunUuid = f.first;
        ld.lunIdType = SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER;
        // emplace does not overwrite, so an entry the caller already had for this path stays.
        lunDescMap.emplace(f.second, ld);
    }
    return 0;
}

// Maps slice 0 of each listed path to its LUN. A LUN without devices is only logged and the result
// is still 0, so callers have to look in devices to see which were found.
int OsdepVdsManager::findBlockDevices(const std::vector<LunDesc>& luns, std::map<std::string, LunDesc>& devices) {
    BlockDevMap map;
    // A listing that did not run is no answer that the LUNs have no devices.
    if (!listBlockDevices(map)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to run command %s with error %d", kDiskListCmd,
                UnixUtils::POPEN_FAILED);
        return SCSI_LIST_FAILED;
    }
    for (const LunDesc& lun : luns) {
        if (lun.lunIdType != SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER) continue;
        auto it = map.find(strings::toUpper(lun.lunUuid));
        if (it == map.end()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to find block devices for lun %s",
                    lun.lunUuid.c_str());
            continue;
        }
        // The whole-disk path becomes a slice path here: /dev/dsk/c2t1d0 is entered as
        // /dev/dsk/c2t1d0s0. Each path of a LUN gets its own entry.
        for (const std::string& path : it->second) devices.emplace(path + "s0", lun);
    }
    return 0;
}

int OsdepVdsManager::findAllDevices(const std::vector<LunDesc>& luns, std::map<std::string, LunDesc>& devices,
                                    bool /*all*/) {
    return findBlockDevices(luns, devices);
}

int OsdepVdsManager::findBlockDevices(const LunDesc& lun, std::vector<std::string>& blockDevs, bool /*all*/) {
    return findBlockDevices(lun.lunUuid, blockDevs);
}

// Looks up one LUN through the /dev/dsk directory and, unlike the map version, returns its other
// device nodes as well as slice 0. Paths are appended to blockDevs. Finding none still gives 0, so
// the caller must test for an empty list.
int OsdepVdsManager::findBlockDevices(const std::string& lunUuid, std::vector<std::string>& blockDevs) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "Finding block devices with lun id %s", lunUuid.c_str());
    const char* const dskDir = "/dev/dsk";
    DIR* dir = ::opendir(dskDir);
    if (dir == nullptr) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to open %s for rescanning devices", dskDir);
        return SCSI_OPEN_FAILED;
    }
    // The host reads ids in upper case; a caller's lower-case digits name the same LUN.
    const std::string wanted = strings::toUpper(lunUuid);
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name[0] != 'c' || name.find("s0") == std::string::npos) continue;
        // The names are gathered first and the directory closed before the inquiries and commands
        // start, so the early return further down leaves no directory open.
        names.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        std::string id;
        // Slice 0 stands for the whole disk in this first test; the other slices are looked at
        // only when its id matches.
        if (fetchScsiLunUuid("/dev/rdsk/" + name, id) != 0 || id != wanted) continue;
        blockDevs.push_back("/dev/dsk/" + name);
        const std::string disk = diskOfSlice(name);
        // The disk name is made literal for grep, and the s0 nodes are dropped because slice 0 has
        // just been added. The match is on part of a name, so c2t1d1 also brings in c2t1d10s1.
        const std::string cmd = "ls -lf /dev/rdsk/ 2>/dev/null | grep " +
                                EscapeHelper::shellQuote(EscapeHelper::regexLiteral(disk)) + " |grep -v 's0$'";
        int exitcode = 0;
        std::string output;
        if (UnixUtils::instance().runPopenCmd(cmd, exitcode, output) != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "findBlockDevice: Failed to run command %s with error %d",
                    cmd.c_str(), UnixUtils::POPEN_FAILED);
            return SCSI_OPEN_FAILED;
        }
        for (const std::string& other : outputLines(output)) {
            std::string oid;
            if (fetchScsiLunUuid("/dev/rdsk/" + other, oid) != 0) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Could not fetch LUN details of %s. Continuing... ",
                        other.c_str());
                continue;
            }
            // Each name is checked by id again because grep may have let in another disk's slices.
            if (oid == wanted) blockDevs.push_back("/dev/dsk/" + other);
        }
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Found %u block devices with lun id %s",
            static_cast<unsigned>(blockDevs.size()), lunUuid.c_str());
    return 0;
}

// --- scans

int OsdepVdsManager::chooseSlice(const std::string& blockPath, const PartitionProp* partProp, std::string& dev) {
    // A partition that was asked for is found by its offset and length. Otherwise the label
    // decides between slice 0 and slice 2.
    if (partProp != nullptr && !partProp->useWholeDisk())
        return findPartitionDev(blockPath, partProp->getStartOffset(), partProp->getLength(), dev);
    std::string first;
    if (!slice0FirstSector(blockPath + "s2", first)) return INVALID_SCSI_DEVICE;
    // Slice 0 starting at sector 34 marks an EFI label, so the data is reached through s0. With
    // any other start, such as 0, the disk is used through s2.
    if (first == "34") {
        dev = blockPath + "s0";
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "scanLun: Found EFI partition %s", dev.c_str());
    } else {
        dev = blockPath + "s2";
    }
    return 0;
}

// Tries up to three rounds, looking for the LUNs at the end of each. Round 0 only refreshes the
// device links; round 1 also cleans stale devices and configures the FC controllers; round 2
// repeats that without the cleaning. With avoidRescan set, round 0 is a mere lookup.
int OsdepVdsManager::runScanAttempts(bool& avoidRescan, bool watchQuit,
                                     const std::function<bool(const BlockDevMap&)>& found) {
    for (int r = 0; r < 3; ++r) {
        if (watchQuit) {
            // Without a job session there is nothing to cancel, so the scan goes on. The check
            // comes at the start of a round; one already under way is finished.
            JobSession* session = JobSession::get();
            if (session != nullptr && session->getProcessingState() == 1) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Detected quit event, aborting scanLuns",
                        "scanLuns");
                return QUIT_REQUESTED;
            }
        }
        if (avoidRescan && r > 0) {
            // The flag belongs to the caller, who sees it cleared afterwards. Since it is cleared
            // in round 1, the 30-second wait happens once at most, and not at all in a scan that
            // began with the flag off.
            avoidRescan = false;
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Ignoring the avoid-rescan flag on retry %d", r);
            Clock::sleepSeconds(30);
        }
        if (!avoidRescan) {
            // The cleaning waits until round 1, when the listing of round 0 has noted the ids it
            // uses to tell the appliance's disks from others.
            if (r == 1) cleanStaleDevices();
            int exitcode = 0;
            std::string output;
            if (r >= 1) {
                // The last path component of each OS device name is the controller: /dev/cfg/c2
                // yields c2, which is passed to cfgadm. If this cannot be started it is only
                // logged, as devfsadm may still find the LUNs.
                const char* fc =
                    "fcinfo hba-port 2>/dev/null |grep 'OS Device' | awk -F'/' '{print $NF}'| xargs cfgadm -c "
                    "configure 2>/dev/null";
                if (UnixUtils::instance().runPopenCmd(fc, exitcode, output) != 0)
                    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to run command %s with error %d", fc,
                            UnixUtils::POPEN_FAILED);
            }
            const char* devfsadm = "devfsadm  2>/dev/null ";
            if (UnixUtils::instance().runPopenCmd(devfsadm, exitcode, output) != 0) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to run command %s with error %d", devfsadm,
                        UnixUtils::POPEN_FAILED);
                // Without devfsadm no new links would appear, so the remaining rounds are given
                // up. The code is the same as for LUNs that were not found.
                return SCSI_DEVICE_NOT_FOUND;
            }
        }
        // A fresh map for each round matters because listing adds to the map: a reused one would
        // keep vanished paths and repeat the others.
        BlockDevMap map;
        fetchBlockDevices(map);
        if (found(map)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Found scsi devices for all luns, retries %d",
                    "scanLuns", r);
            return 0;
        }
    }
    return SCSI_DEVICE_NOT_FOUND;
}

// Finds all the LUNs or fails. Under the device-manager lock it checks the id types, scans,
// replaces each disk path by the slice to use, and records the ids as tracked.
int OsdepVdsManager::scanLuns(std::vector<ScanMap>& scanMap, bool& avoidRescan,
                              const std::vector<SanPortDetails>& /*zjmSanPorts*/,
                              const std::vector<SanPortDetails>& /*hostSanPorts*/, bool /*bOnline*/,
                              bool /*bEnumDiskVolume*/, int /*iRescanRetries*/) {
    if (lockDeviceManagerExclusive() != 0) return LOCK_FAILED;
    ScanLock unlock(*this);
    // The types are checked before any rescan, so one unsupported LUN refuses the whole call
    // without touching the host's devices.
    for (const ScanMap& s : scanMap) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "scanLuns: lun %s", s.lunDesc_.lunUuid.c_str());
        if (s.lunDesc_.lunIdType != SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER) return UNSUPPORTED_LUNID_TYPE;
    }
    int rc = runScanAttempts(avoidRescan, true, [&](const BlockDevMap& map) {
        size_t n = 0;
        for (ScanMap& s : scanMap) {
            auto it = map.find(strings::toUpper(s.lunDesc_.lunUuid));
            if (it != map.end() && !it->second.empty()) {
                // The disk path is stored even in a round that misses other LUNs, so after a
                // failure some entries may hold a path without a slice. Only a full count ends the
                // scan, and an empty scanMap counts as complete at once.
                s.device_ = it->second.front();
                ++n;
            }
        }
        return n == scanMap.size();
    });
    // Only a failed search clears the flag, which makes the next call rescan from its first round.
    // A quit request leaves the flag as the rounds left it.
    if (rc == SCSI_DEVICE_NOT_FOUND) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to find scsi device for some of the luns");
        avoidRescan = false;
    }
    if (rc != 0) return rc;
    // The devices are now known to the host, so a later call given this flag can begin with a
    // plain lookup.
    avoidRescan = true;
    std::vector<std::string> ids;
    for (ScanMap& s : scanMap) {
        ids.push_back(s.lunDesc_.lunUuid);
        std::string dev;
        rc = chooseSlice(s.device_, s.partProp_, dev);
        if (rc != 0) return rc;
        s.device_ = dev;
    }
    // Tracking comes after each LUN has its slice; an error in choosing one returns earlier and
    // tracks none of them.
    if (!ids.empty()) {
        rc = addLunidTrack(ids);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "%s: Failed to add newly scanned luns to the tracking list with error %d", "scanLuns", rc);
            return rc;
        }
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Scanned all luns successfully");
    return 0;
}

// Looks up devices that are already present: it takes no lock, does no rescan and tracks nothing.
// It stops at the first LUN without a usable device, by which time the entries before it have been
// filled in. A listing that failed gives the same code as a missing LUN.
int OsdepVdsManager::findLunDevices(std::vector<ScanMap>& scanMap) {
    BlockDevMap map;
    fetchBlockDevices(map);
    for (ScanMap& s : scanMap) {
        const auto it = map.find(strings::toUpper(s.lunDesc_.lunUuid));
        std::string dev;
        if (it == map.end() || it->second.empty() || chooseSlice(it->second.front(), s.partProp_, dev) != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: No device for lun %s", "findLunDevices",
                    s.lunDesc_.lunUuid.c_str());
            return SCSI_DEVICE_NOT_FOUND;
        }
        s.device_ = dev;
    }
    return 0;
}

// The single-LUN form of scanLuns. It does not watch for a quit request, and it tracks the LUN
// before choosing the slice, so a LUN whose slice cannot be determined is tracked all the same.
int OsdepVdsManager::scanLun(LunDesc& lunDesc, std::string& dev, bool& avoidRescan,
                             const std::vector<SanPortDetails>& /*zjmSanPorts*/,
                             const std::vector<SanPortDetails>& /*hostSanPorts*/, PartitionProp* partprop,
                             bool /*bOnline*/, bool /*bEnumDiskVolume*/, int /*iRescanRetries*/) {
    if (lockDeviceManagerExclusive() != 0) return LOCK_FAILED;
    ScanLock unlock(*this);
    std::string blockPath;
    int rc = runScanAttempts(avoidRescan, false, [&](const BlockDevMap& map) {
        // An unsupported id type never matches, so it goes through the rounds and ends as
        // SCSI_DEVICE_NOT_FOUND, where scanLuns answers UNSUPPORTED_LUNID_TYPE straight away.
        if (lunDesc.lunIdType != SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER) return false;
        auto it = map.find(strings::toUpper(lunDesc.lunUuid));
        if (it == map.end() || it->second.empty()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Failed to find scsi device with lunid, retrying.. %s",
                    lunDesc.lunUuid.c_str());
            return false;
        }
        // With several paths to the LUN the first one listed is used. It is kept in a local, so
        // dev is not written until chooseSlice has picked a slice.
        blockPath = it->second.front();
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Found scsi device %s with lunid %s", blockPath.c_str(),
                lunDesc.lunUuid.c_str());
        return true;
    });
    if (rc == SCSI_DEVICE_NOT_FOUND) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to find scsi device with lunid %s",
                lunDesc.lunUuid.c_str());
        avoidRescan = false;
    }
    if (rc != 0) return rc;
    avoidRescan = true;
    rc = addLunidTrack(lunDesc.lunUuid);
    if (rc != 0) return rc;
    return chooseSlice(blockPath, partprop, dev);
}
