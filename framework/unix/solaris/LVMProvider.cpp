/*
 * Links a host's metadevices and volume groups to the LUNs beneath them by running the system's
 * volume commands and reading what they print. One path describes a volume as XML, with its LUN
 * extents and group name, and saves the group's map file. The other takes that XML back, searches
 * the host for a volume with the same name and extents, and only scans and imports the group when
 * the first search finds nothing. Before LUNs go away, units built wholly on them are cleared,
 * while units that reach other disks stay. Lookups go through the shared LVMMgr and
 * OsdepVdsManager objects, so the methods pass results by reference arguments and return 0 or an
 * error code.
 */
#include "framework/unix/solaris/LVMProvider.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "agentutils/AgentDirs.h"
#include "agentutils/CurrentJobName.h"
#include "framework/unix/UnixText.h"
#include "framework/unix/UnixUtils.h"
#include "framework/unix/solaris/HostObjectScan.h"
#include "framework/unix/solaris/LVMMgr.h"
#include "framework/unix/solaris/OsdepVdsManager.h"
#include "framework/unix/solaris/OsdepText.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"

namespace {

// Commands are built as one shell line, so a name with a space or a quote must be quoted here to
// remain a single word.
std::string q(const std::string& word) { return EscapeHelper::shellQuote(word); }

// The calling job's folder, or the temporary-data folder outside a job.
std::string jobFolder() {
    const AgentDirs& dirs = KeldoraSingleton<AgentDirs>::ref();
    const CurrentJobName* current = CurrentJobName::get();
    const std::string job = current == nullptr ? std::string() : current->getJobName();
    const std::string dir = job.empty() ? std::string() : dirs.getJobDir(job);
    // A job whose folder cannot be named falls back to the temporary-data folder as well, just
    // like having no job.
    return dir.empty() ? dirs.tmpDataDir() : dir;
}

// A private folder (0700) for one export's map file, removed with what it holds.
class MapFolder {
public:
    MapFolder() {
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // string. On failure path_ stays empty, which is how a user of the class learns that there
        // is no folder.
        std::string tmpl = jobFolder() + "/vgmap.XXXXXX";
        if (::mkdtemp(&tmpl[0]) != nullptr) path_ = tmpl;
    }
    ~MapFolder() {
        if (path_.empty()) return;
        // The error_code form keeps remove_all from throwing out of the destructor; a folder that
        // cannot be removed is left without a report.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A word of "metastat -p" that names no part: an option, a count, a size such as 32b, a
// unit (d10) or a hot spare pool (hsp001).
bool notAPart(const std::string& w) {
    // True when at least one character follows position `from` and the rest are all digits: "d10"
    // from 1 passes, "d" alone and "d3s0" do not.
    const auto digitsFrom = [&](size_t from) {
        return w.size() > from && w.find_first_not_of("0123456789", from) == std::string::npos;
    };
    if (w.empty() || w[0] == '-' || digitsFrom(0)) return true;
    // For "32b" the first non-digit is at 2, and 2 + 1 equals the length, so one unit letter ends
    // the word. Words of digits alone have returned above, so a non-digit is sure to be found
    // here.
    const size_t digits = w.find_first_not_of("0123456789");
    if (digits > 0 && digits + 1 == w.size() && std::string("bBkKmMgGtT").find(w.back()) != std::string::npos)
        return true;
    return (w[0] == 'd' && digitsFrom(1)) || (w.compare(0, 3, "hsp") == 0 && digitsFrom(3));
}

}  // namespace

// True only when the unit names at least one slice and `ours` accepts the disk of every slice
// named. With only c1t0d0 accepted, "d11 1 1 c1t0d0s0" gives true, while a mirror whose second
// side is on c2t0d0s0 gives false. An empty `set` leaves out the -s option.
bool LVMProvider::unitWithin(const std::string& unit, const std::function<bool(const std::string&)>& ours,
                             const std::string& set) {
    int exitcode = 0;
    std::string out;
    const std::string cmd =
        "metastat " + (set.empty() ? std::string() : "-s " + q(set) + " ") + "-p " + q(unit) + " 2>/dev/null";
    // A unit that cannot be queried counts as not ours, so the caller leaves it alone.
    if (UnixUtils::instance().runPopenCmd(cmd, exitcode, out) != 0 || exitcode != 0)
        return false;
    bool any = false;
    std::istringstream words(out);
    std::string w;
    while (words >> w) {
        // Slices and units are recognised by the last path component, but a full path that is no
        // c-slice must lie under /dev/md/. Thus /dev/did/rdsk/d3s0 ends the check with false.
        const std::string name = osdep_text::baseName(w);
        if (!name.empty() && name[0] == 'c' && osdep_text::sliceSuffix(name) != std::string::npos) {
            if (!ours(osdep_text::diskOfSlice(name))) return false;
            any = true;
            continue;
        }
        // A part named otherwise (a multipath pseudo disk, a cluster device) lies on no
        // disk `ours` could accept.
        if (w[0] == '/' ? w.compare(0, 8, "/dev/md/") != 0 : !notAPart(name)) return false;
    }
    // Output that names no slice proves nothing about the disks, so it does not count as within.
    return any;
}

// Adds every word of the unit's description, options and counts included: "d10 -m d11 d12 1" adds
// d10, -m, d11, d12 and 1. The extra words do no harm, since the set is only searched for unit
// names. When the query fails, `parts` stays as it was.
void LVMProvider::hostParts(const std::string& unit, std::set<std::string>& parts) {
    int exitcode = 0;
    std::string out;
    if (UnixUtils::instance().runPopenCmd("metastat -p " + q(unit) + " 2>/dev/null", exitcode, out) != 0 ||
        exitcode != 0)
        return;
    std::istringstream words(out);
    std::string w;
    while (words >> w) parts.insert(osdep_text::baseName(w));
}

// Works in two passes. The first gathers the disks of all the LUNs, so that a unit spanning two
// LUNs in the list counts as lying within them; the second clears units disk by disk. An error in
// the first pass returns before anything is cleared, but one in the second leaves earlier clears
// done.
int LVMProvider::deactivateVolumes(const std::vector<LunDesc>& lunDescList, bool stale, bool /*permanentUnmap*/,
                                   bool /*ignoreDeps*/) {
    UnixUtils& utils = UnixUtils::instance();
    int exitcode = 0;
    // Dangling device links are cleaned up first, so that the lookups below work on the refreshed
    // device tree.
    if (stale) utils.runPopenCmd("devfsadm -Cv >/dev/null 2>&1", exitcode);
    std::vector<std::vector<std::string>> lunDevs;
    std::set<std::string> ours;
    for (const LunDesc& lun : lunDescList) {
        std::vector<std::string> blockDevs;
        const int rc = OsdepVdsManager::current().findBlockDevices(lun.lunUuid, blockDevs);
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to find block devices for lun %s",
                    lun.lunUuid.c_str());
            return rc;
        }
        for (const std::string& dev : blockDevs) ours.insert(osdep_text::diskOfSlice(osdep_text::baseName(dev)));
        lunDevs.push_back(blockDevs);
        // A disk of the LUN that stopped answering is not found above; its metadevices
        // cannot be told from the host's, so they stop the removal instead of being left
        // on a LUN about to go.
        for (const std::string& disk : OsdepVdsManager::current().unreadableDisksListedAs(lun.lunUuid)) {
            std::vector<std::string> volumes;
            LVMMgr::instance().fetchPvDevs(disk + "s0", volumes);
            if (volumes.empty()) continue;
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "%s, last listed as lun %s, cannot be read and holds %s; not removed", disk.c_str(),
                    lun.lunUuid.c_str(), volumes.front().c_str());
            return REMOVE_DEVICES_FAILED;
        }
    }
    for (const std::vector<std::string>& blockDevs : lunDevs) {
        // Holds the last device handled, so that one slice stands for its disk: after
        // /dev/dsk/c1t0d0s0, /dev/dsk/c1t0d0s1 matches in all but its last character and is
        // skipped. The test for an empty dev also keeps dev.size() - 1 from wrapping round.
        std::string last;
        for (const std::string& dev : blockDevs) {
            // Slices of one disk follow each other and differ in their last character.
            if (!last.empty() && !dev.empty() && last.compare(0, dev.size() - 1, dev, 0, dev.size() - 1) == 0)
                continue;
            last = dev;
            std::vector<std::string> volumes;
            LVMMgr::instance().fetchPvDevs(osdep_text::baseName(dev), volumes);
            // Both sets start afresh for each disk: `cleared` holds the units metaclear was run
            // on, `kept` the words describing units left for the host.
            std::set<std::string> cleared;
            std::set<std::string> kept;
            for (const std::string& v : volumes) {
                // A unit with parts on other disks (a mirror with one side on the LUN) is
                // the host's: clearing it would take its other parts with it.
                if (!unitWithin(osdep_text::baseName(v), ours)) {
                    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                            "%s is also built on disks outside the LUNs being removed; left in place", v.c_str());
                    hostParts(osdep_text::baseName(v), kept);
                    continue;
                }
                const std::string cmd = "metaclear -r " + q(osdep_text::baseName(v)) + " 2>/dev/null";
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Invoking %s command to remove volume", cmd.c_str());
                // Only a command that could not be run stops the removal here. A nonzero exit code
                // is passed over, because the metastat check below decides whether the unit is
                // really gone.
                if (utils.runPopenCmd(cmd, exitcode) != 0) {
                    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to run command %s with error %d",
                            cmd.c_str(), errno);
                    return REMOVE_DEVICES_FAILED;
                }
                cleared.insert(v);
            }
            // Judged by what is left: a clear refused (the unit is open) leaves it on the
            // disk; one of a part that its mirror's clear took already fails harmlessly, and
            // a side of a mirror kept for the host stays with that mirror.
            for (const std::string& v : cleared) {
                // Say mirror d10 has side d11 on the LUN and side d12 elsewhere. d11 alone lies
                // within the LUNs, so a clear is tried on it, but it is also a part of the kept
                // d10 and its survival is no failure.
                if (kept.count(osdep_text::baseName(v)) != 0) continue;
                // A nonzero exit is read here as the unit being gone, the reverse of its meaning
                // for the removal in unitWithin.
                if (utils.runPopenCmd("metastat -p " + q(osdep_text::baseName(v)) + " 2>/dev/null", exitcode) != 0 ||
                    exitcode != 0)
                    continue;
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to clear %s on %s: the LUN is still in use",
                        v.c_str(), dev.c_str());
                return REMOVE_DEVICES_FAILED;
            }
        }
    }
    // Units left in place for the host are only logged; they do not change the result.
    return 0;
}

// Uses catalogString as both input and output: an empty string starts a new logicalVolume
// document, anything else is parsed and extended. It is written back only after every step has
// worked, so on an error the caller still has the text it passed in.
int LVMProvider::getVolMetadata(const std::string& volPath, const std::vector<DiskMapDetails>& diskmap,
                                std::string& catalogString) {
    const char* const fn = "getVolMetadata";
    XmlCommandPtr lv(catalogString.empty() ? new XmlCommand("logicalVolume", 0u)
                                           : unix_text::parseDocument(catalogString).release());
    if (!lv) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to deserialize XML string", fn);
        return NOT_XML;
    }
    std::string lvname;
    std::string vgname;
    // The group lookup needs the name found first, so it runs only when that step succeeded; one
    // check then covers both.
    int rc = fetchLvname(volPath, lvname);
    if (rc == 0) rc = LVMMgr::instance().fetchLvVg(lvname, vgname);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: VG name could not be found for dev %s", fn,
                volPath.c_str());
        return rc;
    }
    std::vector<LunExtent> lunExtents;
    rc = findVgDiskExtents(vgname, lunExtents);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: No disk extents found for volume group %s", fn,
                vgname.c_str());
        return rc;
    }
    std::string leXml;
    rc = OsdepVdsManager::current().getLunExtentMetadata(lunExtents, "", diskmap, leXml, std::vector<std::string>());
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to get lun extent metadata for volume %s", fn,
                volPath.c_str());
        return rc;
    }
    XmlCommandPtr objects = unix_text::parseDocument(leXml);
    // The children are taken into the volume's own element because discoverVolume looks for
    // hostObject elements directly below logicalVolume.
    lv->inheritChildren(objects.get());
    // These attributes are read back when scanning: isLVM admits the document, vgName leads to the
    // map file, and the last component of volName picks the candidates.
    lv->addAttr("isLVM", "true");
    lv->addAttr("lvmType", "nativeLVM");
    lv->addAttr("vgName", vgname);
    lv->addAttr("volName", lvname);
    catalogString = lv->serialize(false);
    return 0;
}

// Searches the host for the volume first and returns at once if it is there. Otherwise it scans
// for the LUNs, has the group discovered from its map file, and searches again. voluuid and
// metadata change only on success.
int LVMProvider::scanVolumeAndUpdateMetadata(std::string& metadata, std::string& voluuid,
                                             std::map<std::string, FILE*> configFiles, bool& avoidRescan,
                                             const std::vector<SanPortDetails>& zjmSanPorts,
                                             const std::vector<SanPortDetails>& hostSanPorts,
                                             const std::string& /*restoreOptions*/,
                                             const std::vector<std::string>& /*volMap*/) {
    const char* const fn = "scanVolumeAndUpdateMetadata";
    XmlCommandPtr lv = unix_text::parseDocument(metadata);
    if (!lv) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to scan LVM volume : Failed to deserialize XML string",
                fn);
        return NOT_XML;
    }
    if (lv->name != "logicalVolume") {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to scan LVM volume : Invalid XML string", fn);
        return XML_CONTENT_MISSING;
    }
    // A missing isLVM attribute counts as "false", so a document has to say that it describes an
    // LVM volume.
    if (lv->optValue("isLVM", "false") == "false") {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to scan LVM volume from metadata: Not an LVM volume",
                fn);
        return XML_CONTENT_MISSING;
    }
    const std::string vgName = lv->optValue("vgName", "");
    // The path found on this host; the caller's voluuid changes only when one is.
    auto found = [&](const std::string& path) {
        voluuid = path;
        lv->addAttr("volName", path);
        metadata = lv->serialize(false);
        return 0;
    };
    std::string path;
    // Both tests are needed, since discoverVolume returns 0 with an empty path when nothing
    // matched. An error is not final here either; the scan below gets its chance.
    if (discoverVolume(metadata, path) == 0 && !path.empty()) return found(path);

    HostObjectScan scan;
    int rc = scan.parseAndScan(*lv, avoidRescan, zjmSanPorts, hostSanPorts, fn);
    if (rc != 0) return rc;
    std::vector<std::string> disks;
    for (const ScanMap& m : scan.maps) disks.push_back(osdep_text::baseName(m.device_));
    // getVolumeConfigFiles files each map under the last component of the group name, so the
    // lookup must shorten the name in the same way: /dev/vg01 is sought as vg01.
    const auto file = configFiles.find(osdep_text::baseName(vgName));
    if (file == configFiles.end()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s: Failed to find volume configuration file %s while scanning LVM volume from volume metadata", fn,
                vgName.c_str());
        rc = NO_CONFIG_FILE;
    } else {
        rc = discoverVolumeManager(disks, vgName, file->second);
    }
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s: Failed to discover LVM volumes while scanning LVM volume from volume metadata", fn);
        return rc;
    }
    // Importing the group does not prove that the wanted volume is in it, so name and extents are
    // matched once more.
    if (discoverVolume(metadata, path) != 0 || path.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s: Failed to find LVM volumes from volume metadata after discovering volume group", fn);
        return NO_LOGICAL_VOLUMES;
    }
    return found(path);
}

// Rebuilds the list of LUN extents from the metadata and looks for a volume that matches it. A
// return of 0 does not mean found: with no match voluuid is left as it was, so callers should pass
// an empty string and test it.
int LVMProvider::discoverVolume(const std::string& metadata, std::string& voluuid) {
    const char* const fn = "discoverVolume";
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: metadata = %s", fn, metadata.c_str());
    XmlCommandPtr lv = unix_text::parseDocument(metadata);
    if (!lv) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s: Failed to discover LVM volume from metadata: Failed to deserialize xml", fn);
        return NOT_XML;
    }
    if (lv->name != "logicalVolume") {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to discover LVM volume from metadata: Invalid xml",
                fn);
        return XML_CONTENT_MISSING;
    }
    OsdepVdsManager& dm = OsdepVdsManager::current();
    std::vector<LunExtent> lunExtents;
    // Extents of all hostObject children gather in one list, as a volume may span several LUNs;
    // one that cannot be resolved ends the search, since a partial list could not be compared
    // properly.
    for (XmlCommand* ho = lv->children; ho != nullptr; ho = ho->next) {
        if (ho->name != "hostObject") continue;
        const int rc = dm.getLunExtentFromMetadata(ho, lunExtents);
        if (rc != 0) return rc;
    }
    const int rc = findVolumeWithLunExtents(lunExtents, lv->optValue("volName", ""), voluuid);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to find LVM volume with lun extents in metadata");
        return rc;
    }
    return 0;
}

// Narrows the search by name, then confirms by extents; the first volume that passes both wins. An
// error is returned only when the list of groups cannot be fetched, while no match returns 0 with
// voluuid untouched.
int LVMProvider::findVolumeWithLunExtents(const std::vector<LunExtent>& lunExtents, std::string lvNamePath,
                                          std::string& voluuid) {
    LVMMgr& mgr = LVMMgr::instance();
    std::vector<std::string> sets;
    const int rc = mgr.fetchVgList(sets);
    if (rc != 0) return rc;
    // Only the last component is compared, because the directory can differ between sets:
    // /dev/md/dsk/d10 and /dev/md/a/dsk/d10 both become d10. The name alone is therefore not
    // enough, and the extents decide.
    const std::string wanted = osdep_text::baseName(lvNamePath);
    std::vector<std::string> candidates;
    for (const std::string& set : sets) {
        std::vector<std::string> volumes;
        // A group whose volumes cannot be listed is passed over, so that it does not hide a match
        // in another one.
        if (mgr.fetchVgLvList(set, volumes) != 0) continue;
        for (const std::string& v : volumes)
            if (osdep_text::baseName(v) == wanted) candidates.push_back(v);
    }
    OsdepVdsManager& dm = OsdepVdsManager::current();
    for (const std::string& v : candidates) {
        std::vector<std::string> pvList;
        std::vector<LunExtent> extents;
        std::vector<LunDesc> virtualDisks;
        // Here too a candidate whose extents cannot be read is merely skipped. pvList and
        // virtualDisks are filled by the call but not used.
        if (findVMDiskExtents(v, pvList, extents, virtualDisks) != 0 || !dm.lunExtentsMatch(lunExtents, extents))
            continue;
        voluuid = v;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Lun extents matched voluuid: %s",
                "findVolumeWithLunExtents", v.c_str());
        return 0;
    }
    return 0;
}

// Takes no snapshot: it logs the call, leaves snapName unchanged and reports success.
int LVMProvider::doSnapshot(const std::string& volName, std::string& /*snapName*/, DATA_MOVEMENT_MODE /*mode*/,
                            uint32_t /*snapSpace*/) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: NO_OP doSnapshot volName: %s ", "doSnapshot",
            volName.c_str());
    return 0;
}

int LVMProvider::deleteSnapshot(const std::string& snapName) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: NO_OP deleteSnapshot snapName: %s ", "deleteSnapshot",
            snapName.c_str());
    return 0;
}

// Has vgexport write the group's map into a private folder, then copies it to an unnamed temporary
// file, because the folder is deleted on return. The open FILE* passes to the caller through
// configFiles, and the caller has to close it. A volume without a group adds nothing and still
// returns 0.
int LVMProvider::getVolumeConfigFiles(const std::string& volName, std::multimap<std::string, FILE*>& configFiles) {
    const char* const fn = "getVolumeConfigFiles";
    std::string vgName;
    LVMMgr::instance().fetchLvVg(volName, vgName);
    if (vgName.empty()) return 0;
    const std::string key = osdep_text::baseName(vgName);
    MapFolder folder;
    if (folder.path().empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to open vg map file: %s ", fn,
                jobFolder().c_str());
        return CONFIG_OPEN_FAILED;
    }
    const std::string mapFile = folder.path() + "/" + key + "_" + osdep_text::baseName(volName) + ".map";
    int exitcode = 0;
    // The -p option makes this a preview, so the group stays on the host while its map is written.
    // If vgexport runs but writes no map, the open below fails, as the folder is new and holds no
    // older file.
    if (UnixUtils::instance().runPopenCmd("vgexport -p -m " + q(mapFile) + " -s " + q(vgName) + " 2>/dev/null ",
                                          exitcode) != 0)
        return VG_EXPORT_FAILED;
    // O_NOFOLLOW refuses a symbolic link in place of the map file, and O_CLOEXEC keeps the
    // descriptor from passing to programs started later.
    const int fd = ::open(mapFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    FILE* in = fd < 0 ? nullptr : ::fdopen(fd, "r");
    if (in == nullptr) {
        // When fdopen fails the descriptor still belongs to this method; once it succeeds,
        // fclose(in) closes both.
        if (fd >= 0) ::close(fd);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to open vg map file: %s ", fn, mapFile.c_str());
        return CONFIG_OPEN_FAILED;
    }
    FILE* out = std::tmpfile();
    if (out == nullptr) {
        std::fclose(in);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to open a temp file for vg map file: %s", fn,
                mapFile.c_str());
        return CONFIG_OPEN_FAILED;
    }
    char buf[512];
    size_t n = 0;
    // Copies by the count actually read: a map of 1300 bytes goes over as 512, 512 and 276, and a
    // read of 0 ends the loop.
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
        if (std::fwrite(buf, 1, n, out) != n) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "%s: Failed to write the vg map file output to the file, errno = %d", fn, errno);
            std::fclose(in);
            std::fclose(out);
            return CONFIG_WRITE_FAILED;
        }
    }
    std::fclose(in);
    // The stream changes from writing to reading, so it is flushed and set back to the start;
    // otherwise the caller would begin reading at the end.
    std::fflush(out);
    std::rewind(out);
    // A multimap keeps equal keys, so two volumes of one group give two entries, each with its own
    // file.
    configFiles.emplace(key, out);
    return 0;
}

// Goes from the device to its group and on to every volume of that group, so a mountpoint may
// belong to a volume that does not lie on `dev` itself. Results are appended, unmounted volumes
// are only logged, and 0 may come with nothing added.
int LVMProvider::findMountpoints(const std::string& dev, std::vector<std::string>& mountpoints) {
    const char* const fn = "findMountpoints";
    LVMMgr& mgr = LVMMgr::instance();
    std::string vgName;
    int rc = mgr.fetchPvVg(dev, vgName);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to find the volume group for %s", fn, dev.c_str());
        return rc;
    }
    std::vector<std::string> volumes;
    rc = mgr.fetchVgLvList(vgName, volumes);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to find the logical volumes of volume group %s", fn,
                vgName.c_str());
        return rc;
    }
    for (const std::string& v : volumes) {
        std::string mp;
        if (OsdepVdsManager::current().findDevMountpoint(v, mp) == 0)
            mountpoints.push_back(mp);
        else
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s is not mounted", v.c_str());
    }
    return 0;
}

// Paths of plain disks are turned down before any lookup: /dev/dsk/c1t0d0s0 contains "/dev/dsk/c",
// while /dev/md/dsk/d10 does not. Any other path is claimed only if a volume group is found for
// it.
bool LVMProvider::claimDevice(const std::string& devPath) {
    for (const char* plain : {"/dev/disk/disk", "/dev/rdisk/disk", "/dev/dsk/c", "/dev/rdsk/c"})
        if (devPath.find(plain) != std::string::npos) return false;
    std::string vgName;
    return LVMMgr::instance().fetchLvVg(devPath, vgName) == 0;
}

// The name is the path itself, unchanged, once it proves to be a block device. A raw (character)
// device is refused, and lvname then stays as it was.
int LVMProvider::fetchLvname(std::string lvdevpath, std::string& lvname) {
    struct stat st;
    if (UnixUtils::instance().statPath(lvdevpath, st) == 0 && S_ISBLK(st.st_mode)) {
        lvname = lvdevpath;
        return 0;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to fetch LV name of device %s", "fetchLvname",
            lvdevpath.c_str());
    return INVALID_SCSI_DEVICE;
}

// Tries to take the disk out of the group and, if vgreduce refuses, as it does for the last disk,
// to remove the whole group. VG_DESTROY_FAILED means that a command could not be run; a refusal by
// both commands still returns 0, so 0 does not prove the disk is free.
int LVMProvider::removeVGPV(std::string diskName, std::string vgName) {
    UnixUtils& utils = UnixUtils::instance();
    int exitcode = 0;
    if (utils.runPopenCmd("vgreduce " + q(vgName) + " " + q(diskName) + " 2>&1", exitcode, true) != 0)
        return VG_DESTROY_FAILED;
    if (exitcode == 0) return 0;
    if (utils.runPopenCmd("vgremove " + q(vgName) + " 2>&1", exitcode, true) != 0) return VG_DESTROY_FAILED;
    if (exitcode != 0) return 0;
    // The group's node folder is named by one path component only.
    const std::string group = osdep_text::baseName(vgName);
    // With ".." the path built below would be /dev/../group, which is outside the group's own
    // folder, so such names end the work here.
    if (group.empty() || group == "." || group == "..") return 0;
    const std::string node = "/dev/" + group + "/group";
    struct stat st;
    // lstat looks at the entry itself, so a link is found even if its target is gone, and unlink
    // removes the link rather than the target.
    if (::lstat(node.c_str(), &st) == 0) ::unlink(node.c_str());
    return 0;
}
