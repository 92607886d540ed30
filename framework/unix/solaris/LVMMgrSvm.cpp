// The SVM half of LVMMgr: disk sets, metadevices and their disks, from metaset and
// metastat.

#include <errno.h>

#include <cctype>
#include <cstdlib>
#include <sstream>

#include "framework/unix/UnixUtils.h"
#include "framework/unix/solaris/LVMMgr.h"
#include "framework/unix/solaris/OsdepText.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {

std::string q(const std::string& word) { return EscapeHelper::shellQuote(word); }

// Output lines of a command; false when it could not be started (logged).
bool runLines(const std::string& cmd, std::vector<std::string>& lines) {
    // The exit code is not looked at: a pipeline that ran but found nothing still returns true, so
    // callers judge by the lines they get.
    int exitcode = 0;
    std::string out;
    if (UnixUtils::instance().runPopenCmd(cmd, exitcode, out) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to run cmd %s with error %d", cmd.c_str(), errno);
        return false;
    }
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return true;
}

// Reads the first line only; no lines or a blank first line give "". The word is cut to max
// characters, which is how countThenList limits the digits of a count.
std::string firstWord(const std::vector<std::string>& lines, size_t max = 1024) {
    if (lines.empty()) return std::string();
    std::istringstream in(lines.front());
    std::string w;
    in >> w;
    return w.substr(0, max);
}

// Begins with a blank so that it can follow a command directly. From "Set name = blue, Set number
// = 1" awk takes the fourth field, "blue,", and cut drops the comma.
const std::string kSetNames = " 2>/dev/null | grep 'Set name' | awk '{print $4}' | cut -d , -f 1";

// Prints the first column from the "Drive" heading to the end of the output, without the headings
// and blank lines, which leaves one disk name per line.
std::string setDrives(const std::string& vgName) {
    return "metaset -s " + q(vgName) +
           " 2>/dev/null | awk '{print $1}'  | sed -n '/Drive/,$p' | grep -v Drive | awk '{print $1}' | sed '/^$/d'";
}

// Every metadevice whose "metastat -p" lines name a slice of disk as a whole word: after
// a blank or "/", then "s", digits and a blank or the line end. ls is the listing's head.
std::string pvDevs(const std::string& ls, const std::string& disk) {
    // For disk c0t1d0 this accepts "d10 1 1 c0t1d0s3" and "/dev/dsk/c0t1d0s3", but not a longer
    // word that merely ends or begins with that slice name.
    const std::string pattern = "(^|[ /])" + disk + "s[0-9]+( |$)";
    // ls already ends in a pipe, so the loop reads its names one at a time; the exit status of
    // egrep decides whether a name is printed.
    return ls + " while read line; do metastat -p $line 2>/dev/null | egrep -e " + q(pattern) +
           " > /dev/null; if [ $? -eq 0 ]; then echo $line ; fi; done";
}

bool alnum(const std::string& s) {
    // An empty disk name must not pass: the pattern built from it would match any bare "s" and
    // digits.
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

// Every listing that treats "none" as a special case goes through here. take is called in output
// order and can end the listing by returning false, which still counts as success; an error found
// inside take has to leave through a variable the caller captured.
template <class Take>
int LVMMgr::countThenList(const std::string& countCmd, const std::string& listCmd, int code,
                          KELDORA_LOGGER_SEVERITY zeroSeverity,
                          const char* zeroMessage, const std::string& zeroArg, int zeroResult, Take take) {
    std::vector<std::string> lines;
    if (!runLines(countCmd, lines)) return code;
    // firstWord skips the blanks wc may put before its number. Seven digits at most keep the value
    // far inside the range of long.
    const std::string word = firstWord(lines, 7);
    const long count = word.empty() ? 0 : std::strtol(word.c_str(), nullptr, 10);
    if (count <= 0) {
        // Copied first, because building the string below could change errno.
        const int err = errno;
        // The message text selects the arguments: one with %s gets zeroArg and then the error
        // number, one without gets the number alone. A new message has to follow one of these two
        // shapes.
        if (std::string(zeroMessage).find("%s") == std::string::npos)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, zeroSeverity, zeroMessage, err);
        else
            KDR_LOG(KELDORA_CATEGORY_GENERIC, zeroSeverity, zeroMessage, zeroArg.c_str(), err);
        return zeroResult;
    }
    lines.clear();
    if (!runLines(listCmd, lines)) return code;
    // The two commands run one after the other, so the listing can change in between. Both limits
    // apply: a count of 3 with 5 lines hands over 3, a count of 5 with 3 lines hands over 3.
    for (long i = 0; i < count && static_cast<size_t>(i) < lines.size(); ++i)
        if (!take(lines[static_cast<size_t>(i)])) break;
    return 0;
}

int LVMMgr::fetchVolList(std::vector<std::string>& volList) {
    return countThenList("ls /dev/md/dsk/ 2> /dev/null | wc -l", "ls /dev/md/dsk | while read line; do echo $line; done;",
                         VOL_LIST_FAILED, KELDORA_WARN,
                         "Failed to get number of Volumes inside fetchPvVg for physical disk %s with error %d", "",
                         VOL_LIST_FAILED, [&](const std::string& l) {
                             volList.push_back("/dev/md/dsk/" + l);
                             return true;
                         });
}

int LVMMgr::fetchVgList(std::vector<std::string>& vgList) {
    const std::string list = "metaset " + kSetNames;
    // A host without disk sets is an ordinary answer here: a count of 0 is logged at info level
    // and returns 0 with vgList unchanged, where fetchVolList returns its error code.
    return countThenList(list + " | wc -l", list, VG_LIST_FAILED, KELDORA_INFO,
                         "Failed to get number of Disk sets inside fetchVgList for physical disk with error %d", "", 0,
                         [&](const std::string& l) {
                             vgList.push_back(l);
                             return true;
                         });
}

int LVMMgr::fetchVolumePvList(const std::string& volName, std::vector<std::string>& pvList) {
    // metastat is asked for the base name, d10 for /dev/md/dsk/d10. The disks are the first column
    // of the relocation section; dropping lines with "Device" removes its title and its column
    // heading.
    const std::string list = "metastat " + q(osdep_text::baseName(volName)) +
                             " 2>/dev/null |  sed -n '/Device Relocation Information/,$p' | grep -v Device | awk "
                             "'{print $1}'";
    return countThenList(list + " | wc -l", list, PV_LIST_FAILED, KELDORA_WARN,
                         "Failed to get number of Physical Volumes for VG %s with error %d", volName, PV_LIST_FAILED,
                         [&](const std::string& l) {
                             pvList.push_back(l);
                             return true;
                         });
}

int LVMMgr::fetchVgPvList(const std::string& vgName, std::vector<std::string>& pvList) {
    const std::string list = setDrives(vgName);
    return countThenList(list + " | wc -l", list, PV_LIST_FAILED, KELDORA_WARN,
                         "Failed to get number of Physical Volumes for VG %s with error %d", vgName, PV_LIST_FAILED,
                         [&](const std::string& l) {
                             pvList.push_back(l);
                             return true;
                         });
}

// found is only ever set to true, so the caller must pass it in as false. The slice is cut off
// before comparing: c1t0d0s2 is looked for as c1t0d0, and the rest must equal a drive name exactly
// as metaset prints it.
int LVMMgr::findPvInDiskSet(const std::string& vgName, const std::string& diskname, bool& found) {
    const size_t s = osdep_text::sliceSuffix(diskname);
    const std::string list = setDrives(vgName);
    int rc = 0;
    const int listed = countThenList(list + " | wc -l", list, CLAIM_PV_FAILED, KELDORA_WARN,
                                     "Failed to get number of Physical Volumes for VG %s with error %d", vgName,
                                     CLAIM_PV_FAILED, [&](const std::string& l) {
                                         // A name without a slice suffix has no disk part to
                                         // compare, so the first drive ends the listing with an
                                         // error.
                                         if (s == std::string::npos) {
                                             rc = CLAIM_PV_FAILED;
                                             return false;
                                         }
                                         if (l == diskname.substr(0, s)) {
                                             found = true;
                                             return false;
                                         }
                                         return true;
                                     });
    // countThenList returns 0 when take stops it, so the error set inside the lambda is handed on
    // here.
    return listed != 0 ? listed : rc;
}

// Asks each disk set in turn and stops at the first that holds the disk or cannot be searched.
// vgName must come in empty, since the test after the search takes any name in it as a hit.
int LVMMgr::fetchPvVg(const std::string& pvPath, std::string& vgName) {
    const std::string list = "metaset" + kSetNames;
    int rc = 0;
    const int listed = countThenList(list + " | wc -l", list, PV_VG_FAILED, KELDORA_WARN,
                                     "Failed to get number of Disk sets inside fetchPvVg for physical disk %s with "
                                     "error %d",
                                     pvPath, PV_VG_FAILED, [&](const std::string& set) {
                                         bool found = false;
                                         rc = findPvInDiskSet(set, pvPath, found);
                                         if (rc != 0) return false;
                                         if (found) vgName = set;
                                         return !found;
                                     });
    if (listed != 0) return listed;
    if (rc != 0) return rc;
    if (!vgName.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Found VG name %s of pv device %s\n", vgName.c_str(),
                pvPath.c_str());
        return 0;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to fetch VG name of pv device %s\n", pvPath.c_str());
    return PV_VG_FAILED;
}

int LVMMgr::fetchPvDevs(const std::string& pvPath, std::vector<std::string>& devList) {
    const size_t s = osdep_text::sliceSuffix(pvPath);
    // "/dev/dsk/c0t1d0s2" gives "c0t1d0". A path without a slice suffix gives "", which the check
    // below refuses.
    const std::string disk = s == std::string::npos ? std::string() : osdep_text::baseName(pvPath.substr(0, s));
    // The disk goes into a pattern: letters and digits only, so that it matches itself.
    if (!alnum(disk)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Problem with physical disk path %s", pvPath.c_str(), errno);
        return INVALID_PV;
    }
    // The count and the listing both run the whole loop, so each metadevice costs two metastat
    // calls.
    return countThenList(pvDevs("ls /dev/md/dsk/ 2> /dev/null|", disk) + " | wc -l", pvDevs("ls /dev/md/dsk |", disk), INVALID_PV, KELDORA_WARN,
                         "Failed to get number of Volumes inside fetchPvVg for physical disk %s with error %d", disk,
                         INVALID_PV, [&](const std::string& l) {
                             devList.push_back("/dev/md/dsk/" + l);
                             return true;
                         });
}

int LVMMgr::fetchLvVg(const std::string& lvdevpath, std::string& vgName) {
    if (lvdevpath.find("/dev/md/dsk/") != std::string::npos) {
        vgName.clear();
        return 0;
    }
    // The 8 characters dropped are "/dev/md/": "/dev/md/blue/dsk/d10" leaves "blue/dsk/d10" and
    // gives the set "blue". Without "/dsk/" the whole rest is the answer, and a path of 8
    // characters or fewer gives "".
    const std::string rest = lvdevpath.size() > 8 ? lvdevpath.substr(8) : std::string();
    const size_t dsk = rest.find("/dsk/");
    vgName = dsk == std::string::npos ? rest : rest.substr(0, dsk);
    return 0;
}

int LVMMgr::fetchLvSize(const std::string& lvdevpath, std::string& size) {
    // Asked first, because a dataset name means nothing to metastat. A metadevice path is neither
    // a relative name nor under /dev/zvol/, so fetchPoolName refuses it and the SVM branch below
    // runs.
    if (isZfsPool(lvdevpath)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "fetchLvSize: ZFS %s", lvdevpath.c_str());
        return fetchZfsLvSize(lvdevpath, size);
    }
    std::string set;
    fetchLvVg(lvdevpath, set);
    // "Size: 2097152 blocks" gives 2097152. Only the first such line counts: it is the
    // metadevice's own, and the sizes of its parts come after it.
    const std::string tail = " 2>/dev/null | grep Size | awk '{print $2}' | head -1";
    const std::string cmd = set.empty() ? "metastat -a " + q(lvdevpath) + tail
                                        : "metastat -s " + q(set) + " " + q(lvdevpath) + tail;
    std::vector<std::string> lines;
    if (!runLines(cmd, lines)) return LV_DETAILS_FAILED;
    const std::string word = firstWord(lines);
    if (word.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to fetch LV Size of lvm device %s", lvdevpath.c_str());
        return LV_DETAILS_FAILED;
    }
    size = word;
    return 0;
}

int LVMMgr::fetchLvSoftPartition(const std::string& lvdevpath, std::string& spName) {
    std::vector<std::string> lines;
    if (!runLines("metastat " + q(lvdevpath) + " 2>/dev/null | grep -i \"soft partition\"", lines))
        return LV_DETAILS_FAILED;
    // A device that is no soft partition also returns 0, with spName unchanged, so callers must
    // look at the name and not at the result.
    if (!firstWord(lines).empty()) spName = osdep_text::baseName(lvdevpath);
    return 0;
}

int LVMMgr::fetchVgLvList(const std::string& vgName, std::vector<std::string>& lvList) {
    std::vector<std::string> lines;
    if (!runLines("vgdisplay -v " + q(vgName) + " 2>/dev/null | grep \"LV Name\" | awk '{print $3}'", lines))
        return LV_LIST_FAILED;
    // No count is taken here: an empty listing returns 0 and adds nothing. firstWord strips blanks
    // around a name and turns a blank line into "", which is skipped.
    for (const std::string& l : lines) {
        const std::string w = firstWord({l});
        if (!w.empty()) lvList.push_back(w);
    }
    return 0;
}
