// LUN removal, stale devices, volume-manager deactivation, provider selection, disk
// labels and device nodes.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <sstream>

#include "framework/unix/UnixUtils.h"
#include "framework/unix/Zfs.h"
#include "framework/unix/Zpool.h"
#include "framework/unix/solaris/ASMProvider.h"
#include "framework/unix/solaris/LVMMgr.h"
#include "framework/unix/solaris/LVMProvider.h"
#include "framework/unix/solaris/OsdepText.h"
#include "framework/unix/solaris/OsdepVdsManager.h"
#include "framework/unix/solaris/ZVolProvider.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

using osdep_text::outputLines;
using osdep_text::sliceSuffix;


namespace {

// Runs a command whose output is not needed; false when it could not be started.
bool run(const std::string& cmd, const char* who) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Spawning command: %s", who, cmd.c_str());
    int exitcode = 0;
    std::string output;
    // The command's exit status stays in the local exitcode and goes no further, so a true return
    // means the command was started, not that it succeeded.
    if (UnixUtils::instance().runPopenCmd(cmd, exitcode, output) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to run command %s with error %d", who, cmd.c_str(),
                UnixUtils::POPEN_FAILED);
        return false;
    }
    return true;
}

// The disk a FC LUN path's attachment point (c2::500a0b8000112233,1) names on a host that
// lists every path as a disk (c2t500A0B8000112233d1); "" for any other form.
std::string diskOfAttachmentPoint(const std::string& ap) {
    const size_t colons = ap.find("::");
    const size_t comma = ap.rfind(',');
    // At least one character must stand between "::" and the last comma, and one after it. For
    // c2::500a0b8000112233,1 colons is 2 and comma is 20, so the target is the 16 characters from
    // index 4. c2::,1 has its comma at 4, below colons + 3, and gives "".
    if (colons == std::string::npos || comma == std::string::npos || comma < colons + 3 || comma + 1 == ap.size())
        return std::string();
    std::string target = ap.substr(colons + 2, comma - colons - 2);
    // toupper is undefined for negative values, hence the cast through unsigned char.
    for (char& c : target) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return ap.substr(0, colons) + "t" + target + "d" + ap.substr(comma + 1);
}

}  // namespace

// --- removal

int OsdepVdsManager::removeLun(std::vector<LunDesc>& luns, const std::vector<SanPortDetails>& /*zjmSanPorts*/,
                               bool stale, bool do_unmount, bool permanent_unmap, bool ignore_deps, bool /*migrate*/) {
    BlockDevMap map;
    // Without the listing every LUN would look gone: none would count as still there, and
    // none of their file systems would be looked for before the volume managers let go.
    if (!listBlockDevices(map)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "removeLun: the host's disks cannot be listed; no LUN removed");
        return SCSI_LIST_FAILED;
    }
    // A disk of another array that the agent never scanned in holds the host's own file
    // systems and volume groups: a removal naming one takes nothing down at all.
    for (const LunDesc& lun : luns) {
        // A stale pass acts only on LUNs the listing lacks, so a foreign disk that is present gets
        // skipped further down and needs no refusal here. LUNs with another id type are ignored in
        // both loops.
        if (stale || lun.lunIdType != SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER) continue;
        if (map.count(strings::toUpper(lun.lunUuid)) != 0 && !isApplianceLun(lun.lunUuid)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "removeLun: LUN %s is not one of the appliance's; no LUN removed", lun.lunUuid.c_str());
            return INVALID_SCSI_DEVICE;
        }
    }
    // This loop only collects and checks: nothing is taken down until it has ended, so its early
    // return leaves the host as it was. kept holds the LUNs to let go, devices the block paths of
    // those that are listed, several per LUN when the host shows each path as a disk.
    std::vector<LunDesc> kept;
    std::vector<std::string> devices;
    for (const LunDesc& lun : luns) {
        if (lun.lunIdType != SCSI_INQUIRY_VPD_PAGE83_NAA_IDENTIFIER) continue;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "removeLun: Removing LUN uuid %s and type %d",
                lun.lunUuid.c_str(), static_cast<int>(lun.lunIdType));
        // The listing spells ids in upper case; a caller's lower-case digits name the same LUN.
        auto it = map.find(strings::toUpper(lun.lunUuid));
        // A listed LUN still answers, which is the opposite of stale. Because of this skip,
        // devices stays empty on a stale pass and unmountLun is not called.
        if (it != map.end() && stale) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "removeLun: lunUuid %s is not stale, skipping",
                    lun.lunUuid.c_str());
            continue;
        }
        if (it != map.end()) devices.insert(devices.end(), it->second.begin(), it->second.end());
        // A disk last listed as this LUN that cannot be read now is missing from the
        // listing: a file system mounted on it would be left to the unmap.
        const bool unlisted = it == map.end() && !stale && do_unmount;
        // The inquiries behind this lookup are made only when the LUN is absent from the listing
        // and its file systems were to be unmounted; otherwise the loop runs over an empty vector.
        for (const std::string& disk : unlisted ? unreadableDisksListedAs(lun.lunUuid) : std::vector<std::string>()) {
            std::string mounted;
            if (!diskHasMounts(disk, mounted)) continue;
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "removeLun: %s, last listed as LUN %s, cannot be read and has %s mounted; no LUN removed",
                    disk.c_str(), lun.lunUuid.c_str(), mounted.c_str());
            return UNMOUNT_FAILED;
        }
        kept.push_back(lun);
    }
    // The first error is the one reported, yet the later steps still run. If unmountLun returned 5
    // and the volume managers then returned 7, the caller would get 5.
    int firstFailure = 0;
    if (do_unmount && !devices.empty()) firstFailure = unmountLun(kept, devices);
    // LUNs without any mounted file system are nothing to unmount.
    if (firstFailure == NO_LUN_MOUNTPOINT) firstFailure = 0;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "removeLun: Deactivating any Disk sets on luns");
    // This result is kept apart from firstFailure because the sorting below must tell a volume
    // manager's refusal from a failed unmount.
    const int drc = deactivateLvmVgs(kept, stale, permanent_unmap, ignore_deps);
    if (firstFailure == 0) firstFailure = drc;
    // Dead paths go once the volume managers have been asked to let go of them. The call must also
    // come before removeLunidTrack: it finds the appliance's disks through isLunidTrack, and an id
    // without KDR_LUN_PREFIX that was already untracked would no longer be recognised.
    cleanStaleDevices();
    if (stale) {
        int exitcode = 0;
        // cleanStaleDevices can return before it reaches its own devfsadm call, so a stale pass
        // clears dangling device links here whatever happened there.
        UnixUtils::instance().runPopenCmd("devfsadm -Cv >/dev/null 2>&1", exitcode);
    }
    // After a failure the LUNs the host still shows were not let go: they are busy for the
    // ASM clean-up (a disk group that refused to go still reads their nodes) and keep their
    // journal entries. A listing that cannot start then shows none gone.
    BlockDevMap after;
    // After full success the second listing is not run and after stays empty; the loop tests
    // firstFailure first and so does not read that emptiness as an answer.
    const bool listedAfter = firstFailure == 0 || listBlockDevices(after);
    std::set<std::string> busy;
    std::vector<std::string> ids;
    for (const LunDesc& lun : kept) {
        // With no failure each kept LUN goes to ids and busy stays empty. After a failed unmount
        // alone, a LUN still shown goes to busy only, and one that is gone goes to ids only. When
        // deactivation failed, a LUN that is gone goes to both: its journal entry is dropped, but
        // its ASM nodes are treated as in use.
        if (firstFailure != 0 && (!listedAfter || after.count(strings::toUpper(lun.lunUuid)))) {
            busy.insert(lun.lunUuid);
            continue;
        }
        // A volume manager that refused (or was not reached) let none of them go: a LUN the
        // listing misses now may still be behind the ASM nodes its disk group reads.
        if (drc != 0) busy.insert(lun.lunUuid);
        ids.push_back(lun.lunUuid);
    }
    // This runs after failures too, with busy telling the ASM provider which LUNs are still held.
    // Its result does not change what removeLun returns.
    postDeactivateLvmVgs(kept, busy);
    if (!ids.empty()) removeLunidTrack(ids);
    return firstFailure;
}

// Works in two passes: disks that format reports as not available, then unconfigured FC LUN paths,
// and last a clean-up of the device links. A dead disk cannot be asked for its id, so ownership
// comes from the ids noted by earlier listings. It returns 1 when a listing or the final devfsadm
// cannot be started; a failure on a single disk or path does not stop the loop.
int OsdepVdsManager::cleanStaleDevices() {
    const char* const who = "cleanStaleDevices";
    // The echo answers format's disk prompt so that it ends instead of waiting for input. In a
    // line such as "3. c1t0d0 <drive not available>" the second field is the disk name.
    const std::string listing = "echo|format | grep 'drive not available' | awk '{print $2}'";
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Spawning command: %s", who, listing.c_str());
    int exitcode = 0;
    std::string output;
    if (UnixUtils::instance().runPopenCmd(listing, exitcode, output) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to run command %s with error %d", who,
                listing.c_str(), UnixUtils::POPEN_FAILED);
        return 1;
    }
    for (const std::string& disk : outputLines(output)) {
        // An empty string is harmless here: disk[0] then reads the terminating null character and
        // the entry is skipped.
        if (disk[0] != 'c') continue;
        // Another array's outage must not cost its paths.
        if (!listedAsOurs(disk)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: %s is not an appliance disk, left in place", who,
                    disk.c_str());
            continue;
        }
        // The listing gives a bare disk name while luxadm needs a path, so c1t0d0 becomes
        // /dev/rdsk/c1t0d0s2, slice 2 being the customary whole-disk slice.
        const std::string raw = EscapeHelper::shellQuote("/dev/rdsk/" + disk + "s2");
        // The offline step is tried even when remove_device exits with an error, because run only
        // reports whether the command could be started.
        if (run("luxadm remove_device " + raw, who)) run("luxadm -e offline " + raw, who);
    }
    const std::string unconfigured = "cfgadm -al -o show_SCSI_LUN |grep unconfigured| awk '{print $1}'";
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Spawning command: %s", who, unconfigured.c_str());
    output.clear();
    if (UnixUtils::instance().runPopenCmd(unconfigured, exitcode, output) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to run command %s with error %d", who,
                unconfigured.c_str(), UnixUtils::POPEN_FAILED);
        return 1;
    }
    for (const std::string& ap : outputLines(output)) {
        // Nor the LUN paths of a disk last listed with another array's id. A path that
        // names no listed disk (a multipath host lists its LUNs, not their paths) goes
        // as before: later rescans of the appliance's LUN numbers need it gone.
        const std::string disk = diskOfAttachmentPoint(ap);
        // The default is the reverse of the first pass. There a disk with no noted id stays, since
        // only a known appliance disk is removed; here a path with no noted id is unconfigured,
        // since only a known foreign disk is spared.
        if (!disk.empty() && listedAsForeign(disk)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: %s is a path of another array's disk %s, left in place",
                    who, ap.c_str(), disk.c_str());
            continue;
        }
        run("cfgadm -c unconfigure -o unusable_SCSI_LUN " + EscapeHelper::shellQuote(ap) + " 2>/dev/null", who);
    }
    // This comes last because the links of the disks and paths removed above dangle only by now,
    // and -C deletes dangling links.
    return run("devfsadm -Cv 2>/dev/null", who) ? 0 : 1;
}

// Asks the LVM, ZPool and ASM providers in that fixed order and stops at the first one that fails.
// A nonzero result therefore means that one refused and those after it were not asked, which is
// how removeLun reads it when it fills its busy set.
int OsdepVdsManager::deactivateLvmVgs(const std::vector<LunDesc>& luns, bool stale, bool permanentUnmap,
                                      bool ignoreDeps) {
    const char* const who = "deactivateLvmVgs";
    // doing and failed are used as log formats, so each must hold exactly one %s, which receives
    // the function's name.
    struct Step {
        const char* type;
        const char* doing;
        const char* failed;
    };
    const Step steps[] = {
        {KDR_VM_TYPE_LVM, "%s: Deactivating any LVM volume groups on luns",
         "%s: Failed to remove volume groups on luns"},
        {KDR_VM_TYPE_ZVOL, "%s: Deactivating any ZPool groups on luns", "%s: Failed to remove ZPool groups on luns"},
        {KDR_VM_TYPE_ASM, "%s: Deactivating any ASM diskgroups on luns", "%s: Failed to remove ASM diskgroups on luns"},
    };
    for (const Step& s : steps) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, s.doing, who);
        const int rc = getVMProvider(s.type)->deactivateVolumes(luns, stale, permanentUnmap, ignoreDeps);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, s.failed, who);
            return rc;
        }
    }
    return 0;
}

// Shorthand for LUNs that are still present: it passes stale as false.
int OsdepVdsManager::deactivateLvmVgs(const std::vector<LunDesc>& luns, bool permanentUnmap, bool ignoreDeps) {
    return deactivateLvmVgs(luns, false, permanentUnmap, ignoreDeps);
}

// Only the ASM provider has work left after deactivation. removeLun calls this once it knows which
// LUNs are still held, and hands them over in busy.
int OsdepVdsManager::postDeactivateLvmVgs(const std::vector<LunDesc>& luns, std::set<std::string>& busy) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Deactivate any ASM paths for luns", "postDeactivateLvmVgs");
    return getVMProvider(KDR_VM_TYPE_ASM)->postDeactivateVolumes(luns, busy);
}

// Clears the metadevices built on one LUN. Its device lookup is the only step whose error is
// returned: a disk whose units cannot be fetched is passed over, and a failed clearVol does not
// stop the others. A LUN without devices gives 0.
int OsdepVdsManager::deactivateVolumes(const LunDesc& lun) {
    std::vector<std::string> devices;
    const int rc = findBlockDevices(lun.lunUuid, devices);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to find block devices for lun %s", lun.lunUuid.c_str());
        return rc;
    }
    std::set<std::string> ours;
    // The full set of the LUN's disks must exist before the first unit is judged. A unit that
    // spans two paths of the same LUN would otherwise look as if it had a part elsewhere.
    for (const std::string& dev : devices) ours.insert(osdep_text::diskOfSlice(osdep_text::baseName(dev)));
    std::string previous;
    for (const std::string& dev : devices) {
        // Compares all but the last character with the device before it, so /dev/dsk/c2t1d0s7
        // right after /dev/dsk/c2t1d0s0 counts as the same disk and its units are not fetched
        // twice. This relies on findBlockDevices adding the slices of a disk one after another.
        const bool sameDisk = !previous.empty() && dev.size() > 1 &&
                              previous.compare(0, dev.size() - 1, dev, 0, dev.size() - 1) == 0;
        previous = dev;
        if (sameDisk) continue;
        std::vector<std::string> volumes;
        if (LVMMgr::instance().fetchPvDevs(osdep_text::baseName(dev), volumes) != 0) continue;
        // A unit with parts on other disks is the host's.
        for (const std::string& v : volumes)
            if (LVMProvider::unitWithin(osdep_text::baseName(v), ours)) clearVol(osdep_text::baseName(v));
    }
    return 0;
}

// The -r option clears a unit together with the units it is built from, so callers must first
// establish that the whole unit belongs to the LUN, as deactivateVolumes does with unitWithin.
// CLEAR_VOL_FAILED means metaclear could not be started; its exit status is not examined.
int OsdepVdsManager::clearVol(const std::string& volume) {
    const std::string cmd = "metaclear -r " + EscapeHelper::shellQuote(volume) + " 2>/dev/null";
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Invoking %s command to remove volume", cmd.c_str());
    int exitcode = 0;
    if (UnixUtils::instance().runPopenCmd(cmd, exitcode) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to run command %s with error %d", cmd.c_str(),
                UnixUtils::POPEN_FAILED);
        return CLEAR_VOL_FAILED;
    }
    return 0;
}

// Gathers the names of the pools imported on the LUN's devices and exports them in one call. The
// returned error concerns the device lookup only, not the export.
int OsdepVdsManager::exportPools(LunDesc lun) {
    std::vector<std::string> devices;
    const int rc = findBlockDevices(lun.lunUuid, devices);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to find block devices for lun %s", lun.lunUuid.c_str());
        return rc;
    }
    std::vector<std::string> pools;
    for (const std::string& dev : devices) {
        std::string pool;
        // Only a pool seen imported with the LUN: its label alone may name the host's own.
        if (LVMMgr::instance().fetchImportedDevPoolName(dev, pool) != 0) continue;
        // Several slices or paths of one LUN can name the same pool. With /dev/dsk/c2t1d0s0 and
        // /dev/dsk/c3t1d0s0 both in tank, the list holds tank once.
        if (std::find(pools.begin(), pools.end(), pool) == pools.end()) pools.push_back(pool);
    }
    LVMMgr::instance().exportPools(pools);
    return 0;
}

void OsdepVdsManager::replacePoolnameinZvol(const std::string& zvolPath, const std::string& newPool,
                                            std::string& outPath) {
    size_t pos = std::string::npos;
    // Finds the fourth slash, after which the pool name starts. In /dev/zvol/dsk/tank/vol1 the
    // slashes are at 0, 4, 9 and 13, so the prefix is /dev/zvol/dsk/ and the next slash, at 18,
    // ends the pool name. A path with fewer than four slashes returns with outPath untouched.
    for (int i = 0, from = 0; i < 4; ++i) {
        pos = zvolPath.find('/', from);
        if (pos == std::string::npos) return;
        from = static_cast<int>(pos) + 1;
    }
    const std::string prefix = zvolPath.substr(0, pos + 1);
    const size_t next = zvolPath.find('/', pos + 1);
    if (next == std::string::npos)
        outPath = prefix + newPool;
    else
        outPath += prefix + newPool + zvolPath.substr(next);
}

// --- providers

std::shared_ptr<VMProvider> OsdepVdsManager::getVMProvider(const std::string& type) {
    // Each call builds a new provider, so no state carries over from one call to the next. A type
    // that matches none of the three gets the dummy provider, which lets callers use the result
    // without a null check.
    if (type == KDR_VM_TYPE_LVM) return std::make_shared<LVMProvider>();
    if (type == KDR_VM_TYPE_ZVOL) return std::make_shared<ZVolProvider>();
    if (type == KDR_VM_TYPE_ASM) return std::make_shared<ASMProvider>();
    return std::make_shared<DummyVMProvider>();
}

std::shared_ptr<VMProvider> OsdepVdsManager::getVMProviderFromDevice(const std::string& device) {
    // The dummy provider serves twice: it works out the volume manager type, and it is the
    // fallback returned when that fails. A caller can tell the fallback by its type, as
    // exportVolume does.
    auto dummy = std::make_shared<DummyVMProvider>();
    std::string type;
    const int rc = dummy->discoverVmtype(device, type);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s: Failed to discover volume manager type for volume %s, err: %d", "getVMProviderFromDevice",
                device.c_str(), rc);
        return dummy;
    }
    return getVMProvider(type);
}

// The counterpart of getVMProviderFromDevice for a volume that may have no device on this host
// yet: the type is read from the saved metadata.
std::shared_ptr<VMProvider> OsdepVdsManager::getVMProviderFromMetadata(const std::string& metadata) {
    auto dummy = std::make_shared<DummyVMProvider>();
    std::string type;
    if (dummy->discoverVmtypeFromMetadata(metadata, type) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to find LVM type from metadata",
                "getVMProviderFromMetadata");
        return dummy;
    }
    return getVMProvider(type);
}

// A ZFS pool is accepted at once. Anything else must have /dev/md/ in its path and be known to
// metastat, so a leftover path without a metadevice behind it gives false.
bool OsdepVdsManager::isLvmVolume(const std::string& device) {
    if (LVMMgr::instance().isZfsPool(device)) return true;
    if (device.find("/dev/md/") == std::string::npos) return false;
    std::string set;
    // The result is not checked because an empty set name is itself an answer: the unit is then
    // looked up without -s, as one outside a named disk set.
    LVMMgr::instance().fetchLvVg(device, set);
    const std::string cmd = set.empty() ? " metastat " + EscapeHelper::shellQuote(device) + " >/dev/null 2>&1"
                                        : "metastat -s " + EscapeHelper::shellQuote(set) + " " +
                                              EscapeHelper::shellQuote(device) + " >/dev/null 2>&1";
    int exitcode = 0;
    if (UnixUtils::instance().runPopenCmd(cmd, exitcode) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to run command %s with error %d", cmd.c_str(),
                UnixUtils::POPEN_FAILED);
        return false;
    }
    // metastat's output is discarded; its exit status alone says whether the unit exists.
    return exitcode == 0;
}

int OsdepVdsManager::exportVolume(const std::string& volUuid) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: %s", "exportVolume", volUuid.c_str());
    std::shared_ptr<VMProvider> provider = getVMProviderFromDevice(volUuid);
    // A pool's name reads as no pool when ZFS cannot list the pools: it is not reported
    // exported then.
    if (provider->getVmType() == KDR_VM_TYPE_NONE && !Zfs::instance().calcPoolName(volUuid).empty()) {
        // The list itself is not used. The call only proves that ZFS can answer at this moment: if
        // it can, the name really is no pool and the dummy provider may handle it; if not, the
        // error goes to the caller.
        std::vector<std::string> pools;
        const int rc = Zpool::instance().getZpoolList(pools);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Cannot tell whether %s is a pool, err %d",
                    "exportVolume", volUuid.c_str(), rc);
            return rc;
        }
    }
    return provider->exportVolume(volUuid);
}

// The metadata is used twice, first to choose the provider and then, unchanged, as that provider's
// input.
int OsdepVdsManager::importVolume(const std::string& volMeta) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: importVolume %s", "importVolume", volMeta.c_str());
    return getVMProviderFromMetadata(volMeta)->importVolume(volMeta);
}

// Preparation is an ASM matter only, so the provider is fixed and not worked out from the devices.
int OsdepVdsManager::prepareVolumes(const std::map<std::string, LunDesc>& devices, bool doMount) {
    return getVMProvider(KDR_VM_TYPE_ASM)->prepareVolumes(devices, doMount);
}

// --- labels and nodes

int OsdepVdsManager::labelDisk(const std::string& devName) {
    // format -d takes a bare disk name, so /dev/rdsk/c2t1d0s0 is cut to c2t1d0. A name without a
    // slice suffix is used whole.
    std::string disk = osdep_text::baseName(devName);
    const size_t s = sliceSuffix(disk);
    if (s != std::string::npos) disk.erase(s);
    const std::string quoted = EscapeHelper::shellQuote(disk);
    const std::string efi = "format -L efi -d " + quoted + " >/dev/null 2>&1 ";
    int exitcode = 0;
    if (UnixUtils::instance().runPopenCmd(efi, exitcode) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to run command %s with error %d", efi.c_str(),
                UnixUtils::POPEN_FAILED);
    } else if (exitcode != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Command failed with popen, retrying with system() %u",
                static_cast<unsigned>(exitcode));
        UnixUtils::instance().runPopenCmd(efi, exitcode);
    }
    Clock::sleepSeconds(2);
    // C++ turns each \n into a real line break inside the shell quotes, so format reads "label" on
    // one line and the confirming "y" on the next, however the shell's echo treats backslashes.
    UnixUtils::instance().runPopenCmd("echo 'label\ny\n'| format -d " + quoted + " >/dev/null 2>&1 ", exitcode);
    Clock::sleepSeconds(2);
    // Each path ends here with 0, so the result says that the steps were gone through, not that a
    // label was written.
    return 0;
}

// Gives the raw path of slice 0 on the same disk: /dev/dsk/c2t1d0s2 becomes /dev/rdsk/c2t1d0s0.
// Only paths that start with /dev/dsk/c are moved to the raw directory; others keep theirs.
// Without a slice suffix it returns 1 and leaves userPartition alone.
int OsdepVdsManager::getUserPartition(const std::string& devName, std::string& userPartition) {
    std::string name = devName;
    if (name.compare(0, 10, "/dev/dsk/c") == 0) name = "/dev/rdsk/" + osdep_text::baseName(name);
    const size_t s = sliceSuffix(name);
    if (s == std::string::npos) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Invalid splice for getting user partition");
        return 1;
    }
    // s is the index of the suffix's letter, so the cut keeps that letter and drops the old slice
    // number, whether it has one digit or two.
    userPartition = name.substr(0, s + 1) + "0";
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "Solaris x86 using EFI, so use s0");
    return 0;
}

// Makes a second name for a device by giving a new character node the source's device number. Both
// names then reach the same disk, and getOsDevice can later match them by that number.
int OsdepVdsManager::makeNewNode(const std::string& newDev, const std::string& srcDev, mode_t mode) {
    struct stat st;
    const int rc = UnixUtils::instance().statPath(srcDev, st);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to stat %s", "makeNewNode", srcDev.c_str());
        return rc;
    }
    // The mask strips any file type bits from mode, so S_IFCHR alone decides the type; the process
    // umask still applies to the permissions. mknod does not replace an existing file, so a newDev
    // that is already there ends in NODE_CREATE_FAILED.
    if (::mknod(newDev.c_str(), S_IFCHR | (mode & 07777), st.st_rdev) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s: Failed to create node %s with major and minor number of disk %s, error %d", "makeNewNode",
                newDev.c_str(), srcDev.c_str(), errno);
        return NODE_CREATE_FAILED;
    }
    return 0;
}

// Translates a node under KDR_ASM_DIR back to the system's own device path; a device elsewhere is
// returned as given. The disk name in the node's name is tried first, as that costs one stat, and
// the LUN id after the dash second, as that means inquiries across the disks. On failure osdev is
// empty.
int OsdepVdsManager::getOsDevice(const std::string& device, std::string& osdev) {
    osdev.clear();
    struct stat st;
    int rc = UnixUtils::instance().statPath(device, st);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to stat device %s", "getOsDevice", device.c_str());
        return rc;
    }
    if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: %s is not a valid device", "getOsDevice", device.c_str());
        return INVALID_SCSI_DEVICE;
    }
    const std::string asmDir = std::string(KDR_ASM_DIR) + "/";
    if (device.compare(0, asmDir.size(), asmDir) != 0) {
        osdev = device;
        return 0;
    }
    const std::string name = osdep_text::baseName(device);
    const size_t dash = name.find('-');
    // A name starting with scsi- carries no disk name before its dash, so it goes straight to the
    // lookup by id. The 5 is the length of that prefix.
    if (device.compare(0, asmDir.size() + 5, asmDir + "scsi-") != 0) {
        // For a node called c2t1d0s0-ID this tries /dev/rdsk/c2t1d0s0. Without a dash, substr
        // takes the whole name.
        const std::string raw = "/dev/rdsk/" + name.substr(0, dash);
        struct stat rst;
        // The name alone proves nothing, because a disk name can pass to another LUN. Equal major
        // and minor numbers show that both paths reach the same device.
        if (UnixUtils::instance().statPath(raw, rst) == 0 && major(rst.st_rdev) == major(st.st_rdev) &&
            minor(rst.st_rdev) == minor(st.st_rdev)) {
            osdev = raw;
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Found os device %s from keldora device %s\n",
                    "getOsDevice", raw.c_str(), device.c_str());
            return 0;
        }
    }
    if (dash == std::string::npos) return INVALID_SCSI_DEVICE;
    std::vector<std::string> devs;
    // A successful lookup may still find nothing, hence the test for empty. A match here is a
    // block path under /dev/dsk, while the match by number above gives a raw path.
    if (findBlockDevices(name.substr(dash + 1), devs) == 0 && !devs.empty()) {
        osdev = devs.front();
        return 0;
    }
    return INVALID_SCSI_DEVICE;
}
