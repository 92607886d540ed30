// The disk and port commands: format, prtvtoc, cfgadm, fcinfo, luxadm. They answer from
// the state and the nodes devfsadm made; a node is only ever stat'ed, never opened.

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <regex>

#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "hostsim/src/Cli.h"
#include "hostsim/src/Pools.h"

namespace hostsim {

const std::string& readInput(Call& c, int quietSeconds) {
    if (::isatty(0)) return c.stdinHead;
    char buf[4096];
    while (c.stdinHead.size() < (1u << 20)) {
        // The timeout restarts with each read, so it limits the silence between chunks and not the
        // total time. A slow writer that keeps sending is read to the end.
        pollfd p = {0, POLLIN, 0};
        // A writer that stays quiet this long is not going to answer a prompt.
        if (::poll(&p, 1, quietSeconds * 1000) <= 0) break;
        const ssize_t n = ::read(0, buf, sizeof buf);
        // A read broken off by a signal is tried again. End of input and other read errors end the
        // loop, and what was gathered so far is still returned.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        c.stdinHead.append(buf, static_cast<size_t>(n));
    }
    return c.stdinHead;
}

// Reduces a device operand to its disk path, so that callers can accept any spelling:
// /dev/rdsk/c2t0d1s2, c2t0d1s2 and c2t0d1p0 all give c2t0d1. A name without a slice or partition
// suffix comes back with just its directory removed.
std::string diskOf(const std::string& arg) {
    std::string s = arg;
    for (const char* prefix : {"/dev/rdsk/", "/dev/dsk/"})
        if (s.rfind(prefix, 0) == 0) s = s.substr(std::strlen(prefix));
    static const std::regex slice("(c[0-9]+t[0-9A-Fa-f]+d[0-9]+)[sp][0-9]+");
    std::smatch m;
    if (std::regex_match(s, m, slice)) return m[1].str();
    return s;
}

// Returns the slice number at the end of a name, or -1 when there is none in the range 0 to 15.
// c2t0d1s3 gives 3, while c2t0d1 and c2t0d1p0 give -1, because a p suffix does not count as a
// slice.
int sliceOf(const std::string& arg) {
    static const std::regex slice(".*c[0-9]+t[0-9A-Fa-f]+d[0-9]+s([0-9]+)");
    std::smatch m;
    if (!std::regex_match(arg, m, slice)) return -1;
    const auto n = parseInt(m[1].str(), 0, 15);
    return n ? static_cast<int>(*n) : -1;
}

// Slice 0 of the raw directory stands for all nodes of the path. The node must be a character
// device carrying the major number kept in the state, so a plain file or another driver's device
// under that name does not count.
bool hasNodes(const Json& state, const std::string& path) {
    struct stat st;
    const std::string node = "/dev/rdsk/" + path + "s0";
    // lstat looks at the entry itself, so a symbolic link fails the character device test even if
    // it points at a matching node.
    if (::lstat(node.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    return static_cast<int64_t>(::major(st.st_rdev)) == state.get("devices").get("major").num();
}

// A negative slice asks about the whole LUN. A mount record without a slice reads as -1, so it can
// match a whole-LUN question but not one about a given slice.
bool lunMounted(const Json& state, const std::string& lun, int slice) {
    for (const Json& m : state.get("mounts").items())
        if (m.get("lun").str() == lun && (slice < 0 || m.get("slice").num(-1) == slice)) return true;
    return false;
}

namespace {

// c2t0d10 after c2t0d9, c10 after c2.
bool pathOrder(const std::string& a, const std::string& b) {
    static const std::regex form("c([0-9]+)t([0-9A-Fa-f]+)d([0-9]+)");
    std::smatch x, y;
    // If either name is not in controller, target, disk form, the two are compared as plain text.
    if (!std::regex_match(a, x, form) || !std::regex_match(b, y, form)) return a < b;
    // Cutting the digits to 15 keeps the number well inside 64 bits, so stoull cannot throw for an
    // overlong one.
    const auto num = [](const std::string& s) { return std::stoull(s.substr(0, 15)); };
    if (num(x[1]) != num(y[1])) return num(x[1]) < num(y[1]);
    const std::string ta = upper(x[2]), tb = upper(y[2]);
    // The target is hexadecimal and may be a long WWN, so it is compared as text: a shorter one
    // sorts first, and equal lengths compare digit by digit. That puts 9 before 10, and upper case
    // on both sides makes 5a and 5A equal.
    if (ta.size() != tb.size()) return ta.size() < tb.size();
    if (ta != tb) return ta < tb;
    return num(x[3]) < num(y[3]);
}

// The paths devfsadm made nodes for, in format's order.
std::vector<std::string> listedPaths(const Json& state) {
    // A path recorded in the state but without nodes is left out, so a path whose nodes were
    // removed drops out of format's list.
    std::vector<std::string> out;
    for (const std::string& p : state.get("devices").get("paths").keys())
        if (hasNodes(state, p)) out.push_back(p);
    std::sort(out.begin(), out.end(), pathOrder);
    return out;
}

// Unlinks slices 0 to 7 in both device directories, after which hasNodes is false for the path.
// Failed unlinks are ignored, so a node that is already gone does no harm. The state is left
// alone; recording the change is up to the caller.
void removeNodes(const std::string& path) {
    for (const char* dir : {"/dev/dsk/", "/dev/rdsk/"})
        for (int s = 0; s < 8; ++s) ::unlink((dir + path + "s" + std::to_string(s)).c_str());
}

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char can hold.
std::string lower(std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// ---- format ----

void listDisks(const Json& state) {
    std::string text = "Searching for disks...done\n\n\nAVAILABLE DISK SELECTIONS:\n";
    int n = 0;
    for (const std::string& p : listedPaths(state)) {
        const std::string lun = lunOfPath(state, p);
        // A path with no LUN behind it, or one that is no longer visible, still gets a row and a
        // number. It is shown as not available instead of being skipped, so the numbering covers
        // each path that has nodes.
        const bool up = !lun.empty() && pathVisible(state, lun, p);
        char line[256];
        std::snprintf(line, sizeof line, "%8d. %s %s\n", n++, p.c_str(),
                      up ? "<KELDORA-VDISK-1.0>" : "<drive not available>");
        text += line;
        text += "          /scsi_vhci/disk@g" + lower(lun) + "\n";
    }
    text += "Specify disk (enter its number): \n";
    out(text);
}

// Writes `label` on the disk of `path`: 0, or 1 with the reason on stderr.
int writeLabel(Call& c, const std::string& path, std::string label) {
    // The refusals for a mounted or pooled LUN come before any change, so a return of 1 leaves the
    // state as it was. The path must lead to a LUN, since the record found below is used without a
    // null test; selectDisk makes sure of that for format.
    Json& state = c.state();
    const std::string lun = lunOfPath(state, path);
    if (lunMounted(state, lun)) {
        err("Cannot label disk when partitions are in use as described.\n");
        return 1;
    }
    const std::string pool = poolOfLun(state, lun);
    if (!pool.empty()) {
        err("/dev/dsk/" + path + "s" + std::to_string(findLun(state, lun)->get("zpool").get("slice").num()) +
            " is part of active ZFS pool " + pool + ". Please see zpool(1M).\n");
        return 1;
    }
    const Json* rec = findLun(state, lun);
    const uint64_t sectors = static_cast<uint64_t>(rec->get("size").num()) / kSector;
    // A VTOC cannot describe a disk past 2 TiB: format gives such a bare disk EFI.
    if (label == "vtoc" && sectors > kVtocMaxSectors) label = "efi";
    // No slices means that the sector count cannot hold this label. This runs after the switch
    // from VTOC to EFI, so it tests the label that would really be written.
    if (labelSlices(label, sectors).empty()) {
        // The vtoc label is called SMI in the message, so the text reads "an SMI label" or "an EFI
        // label".
        err("Unable to label the disk: it is too small for an " + upper(label == "vtoc" ? "smi" : label) + " label.\n");
        return 1;
    }
    // Writing the label a disk already has succeeds without touching anything: pool data survives
    // and c.changed is not set here. Only a different label moves the slices.
    if (rec->get("label").str() != label) {
        // Other slices: the pool labels at the start and end of the old one are gone.
        dropPoolData(state, lun);
        applyLabel(state, lun, label);
        c.changed = true;
    }
    return 0;
}

// The disk a -d operand names, reachable; "" after an error message.
std::string selectDisk(const Json& state, const std::string& operand) {
    // The operand may be a bare disk, a slice or a full device name, as diskOf brings them all to
    // the same path.
    const std::string path = diskOf(operand);
    const std::string lun = lunOfPath(state, path);
    // A disk is unknown to format if the state has no LUN for the path, or if its device nodes do
    // not exist yet or were removed.
    if (lun.empty() || !hasNodes(state, path)) {
        err("format: Unable to find specified disk '" + operand + "'.\n");
        return {};
    }
    // The selection is announced before visibility is tested, so a disk whose path is down prints
    // this line, then that it is unavailable, and then the error.
    out("selecting " + path + "\n");
    if (!pathVisible(state, lun, path)) {
        out("[disk unavailable]\n");
        err("format: " + path + ": drive not available\n");
        return {};
    }
    out("[disk formatted]\n");
    return path;
}

}  // namespace

// format [-e] (a listing), format [-e] -L efi|vtoc -d DISK, format [-e] -d DISK with the
// menu commands ("label", then "y") on standard input.
int format(Call& c) {
    std::string disk, label;
    for (size_t i = 0; i < c.args.size(); ++i) {
        const std::string& a = c.args[i];
        if (a == "-e") continue;
        if (a == "-d" || a == "-L") {
            // The option's value is the next argument, and stepping i here keeps the loop from
            // reading that value as an option of its own.
            if (++i == c.args.size()) {
                err("format: option requires an argument -- " + a.substr(1) + "\n");
                return 1;
            }
            (a == "-d" ? disk : label) = c.args[i];
            continue;
        }
        err("format: illegal option " + a + "\nUsage: format [-e] [-L efi|vtoc] [-d disk]\n");
        return 1;
    }
    Json& state = c.state();
    // The label type is checked before the disk is looked up, so a bad -L is reported whatever -d
    // says.
    if (!label.empty() && label != "efi" && label != "vtoc") {
        err("format: " + label + ": unknown label type\n");
        return 1;
    }
    if (disk.empty()) {
        if (!label.empty()) {
            err("format: -L needs a disk (-d)\n");
            return 1;
        }
        // The result is dropped because the listing takes no answer. The call waits for piped
        // input to end or to stay quiet for two seconds, which lets a script finish writing before
        // the command exits.
        readInput(c, 2);
        listDisks(state);
        return 0;
    }
    const std::string path = selectDisk(state, disk);
    if (path.empty()) return 1;
    // With -L the menu is skipped and standard input is not read; the exit code is that of
    // writeLabel.
    if (!label.empty()) return writeLabel(c, path, label);

    // The menu: "label" asks "Ready to label disk, continue?"; "y" writes the label the
    // disk has, or a VTOC on a bare disk.
    out("\n\nFORMAT MENU:\n        disk       - select a disk\n        partition  - select (define) a partition table\n"
        "        label      - write label to the disk\n        verify     - read and display labels\n"
        "        quit\n");
    int rc = 0;
    bool asked = false;
    // The whole input is read before the first prompt is printed. The prompts therefore follow one
    // another in the output, and a script cannot wait for one before it sends the next line.
    for (std::string line : split(readInput(c), '\n')) {
        // On a line of blanks the search yields npos, so the erase clears the whole line. In the
        // next step npos + 1 wraps to 0, which likewise empties a line holding nothing but a
        // carriage return.
        line.erase(0, line.find_first_not_of(" \t"));
        line.erase(line.find_last_not_of(" \t\r") + 1);
        // The line after "label" is taken as the answer, whatever it says. Anything but y or yes
        // means no and is not run as a command, so "label" followed by "quit" declines the label
        // and stays in the menu.
        if (asked) {
            asked = false;
            if (line == "y" || line == "yes") {
                // The record is looked up afresh for each answer, because an earlier "label" in
                // the same input may have changed it. On a bare disk "label", "y" asks for a VTOC,
                // which writeLabel turns into EFI on a disk too large for one.
                const Json* rec = findLun(state, lunOfPath(state, path));
                const std::string has = rec->get("label").str();
                // One failed label makes the exit code 1 for good, even if a later attempt in the
                // same input succeeds.
                if (writeLabel(c, path, has == "none" ? "vtoc" : has) != 0) rc = 1;
            }
            continue;
        }
        out("format> ");
        if (line.empty()) continue;
        if (line == "label" || line == "l") {
            out("Ready to label disk, continue? ");
            asked = true;
        } else if (line == "quit" || line == "q") {
            break;
        } else {
            out("`" + line + "' is not expected.\n");
        }
    }
    out("\n");
    return rc;
}

// prtvtoc DEVICE: the label of the disk behind the node, as comment lines and one row per
// slice (number, tag, flags, first sector, count, last sector, mount point).
int prtvtoc(Call& c) {
    if (c.args.size() != 1 || c.args[0].empty() || c.args[0][0] == '-') {
        err("Usage: prtvtoc [ -fhs ] [ -t fstab ] [ -m mnttab ] rawdisk ...\n");
        return 1;
    }
    const std::string& dev = c.args[0];
    const Json& state = c.state();
    struct stat st;
    // stat follows symbolic links, so a link to a device node is accepted here, unlike in
    // hasNodes.
    if (::stat(dev.c_str(), &st) != 0) {
        err("prtvtoc: " + dev + ": " + std::strerror(errno) + "\n");
        return 1;
    }
    // The disk is found by the device number of the node and not by its name, so a node under
    // another name still leads to its LUN. A regular file or directory gives no node and ends in
    // ENXIO below.
    const auto node = (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) ? nodeOf(state, st.st_rdev) : std::nullopt;
    const Json* lun = node ? findLun(state, node->lun) : nullptr;
    // Prints the error number in hexadecimal, as the message has it: EIO, which is 5, shows as 0x5
    // and EINVAL, which is 22, as 0x16.
    const auto fail = [&](int e) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "0x%x", e);
        err("prtvtoc: " + dev + ": Unable to read Disk geometry errno = " + buf + "\n");
        return 1;
    };
    if (!lun) return fail(ENXIO);
    // The order of the checks picks the error: no LUN behind the node is ENXIO, a LUN whose path
    // is down is EIO, and a reachable disk without usable slices is EINVAL.
    if (!pathVisible(state, node->lun, node->path)) return fail(EIO);
    const std::string label = lun->get("label").str();
    const uint64_t n = static_cast<uint64_t>(lun->get("size").num()) / kSector;
    const auto slices = labelSlices(label, n);
    if (slices.empty()) return fail(EINVAL);

    std::string text = "* " + dev + " partition map\n*\n* Dimensions:\n";
    char buf[256];
    // Formats into the one shared buffer and appends the result at once, so each call may
    // overwrite the last. A piece longer than 255 characters would be cut off.
    const auto add = [&](const char* fmt, auto... v) {
        std::snprintf(buf, sizeof buf, fmt, v...);
        text += buf;
    };
    add("* %7" PRIu64 " bytes/sector\n", kSector);
    if (label == "efi") {
        add("* %7" PRIu64 " sectors\n", n);
        // Counts the sectors from kEfiFirst to n - kEfiFirst with both ends included, hence the +
        // 1.
        add("* %7" PRIu64 " accessible sectors\n", n - 2 * kEfiFirst + 1);
    } else {
        add("* %7d sectors/track\n* %7d tracks/cylinder\n", 63, 255);
        add("* %7" PRIu64 " sectors/cylinder\n", kVtocFirst);
        // The division drops a partial cylinder at the end. The total is two more than the
        // accessible count, so a disk with 1000 whole cylinders prints 1002 and 1000.
        add("* %7" PRIu64 " cylinders\n* %7" PRIu64 " accessible cylinders\n", n / kVtocFirst + 2, n / kVtocFirst);
    }
    text += "*\n* Flags:\n*   1: unmountable\n*  10: read-only\n*\n";
    text += "*                          First     Sector    Last\n";
    text += "* Partition  Tag  Flags    Sector     Count    Sector  Mount Directory\n";
    for (const Slice& s : slices) {
        // The last sector is inclusive: a slice that starts at 16065 and holds 32130 sectors ends
        // at 48194.
        add("%8d %5u    %02x %10" PRIu64 " %9" PRIu64 " %9" PRIu64, s.num, s.tag, s.flag, s.start, s.size,
            s.start + s.size - 1);
        std::string mp;
        // Matches on both LUN and slice, so a mount made through another path to the same disk
        // shows up too. A slice that is not mounted ends its row after the last sector.
        for (const Json& m : state.get("mounts").items())
            if (m.get("lun").str() == node->lun && m.get("slice").num(-1) == s.num) mp = m.get("mountPoint").str();
        text += (mp.empty() ? "" : "   " + mp) + "\n";
    }
    out(text);
    return 0;
}

namespace {

// ---- cfgadm ----

struct LunAp {
    std::string ap;    // c2::500a0b8000112233,1
    std::string path;  // c2t500A0B8000112233d1
    bool configured;
};

// The attachment points of the FC LUN paths the host knows: configured while the path is
// visible, unconfigured (unusable) once it is gone but not yet unconfigured.
std::vector<LunAp> lunAps(const Json& state) {
    static const std::regex form("(c[0-9]+)t([0-9A-Fa-f]+)d([0-9]+)");
    std::vector<LunAp> out;
    const Json& luns = state.get("luns");
    const Json& seen = state.get("devices").get("paths");
    const Json& released = state.get("devices").get("released");
    for (const std::string& id : luns.keys()) {
        const Json& l = luns.get(id);
        // Only LUNs whose "via" starts with fc: have attachment points here. The rest of that text
        // names the controller, as in fc:c2.
        if (l.get("via").str().rfind("fc:", 0) != 0) continue;
        for (const Json& p : l.get("paths").items()) {
            std::smatch m;
            const std::string path = p.str();
            if (!std::regex_match(path, m, form)) continue;
            const bool up = pathVisible(state, id, path);
            // A path counts as gone if devfsadm has not recorded it or if cfgadm has released it.
            // A visible path is listed regardless, as configured; one that is down is listed as
            // unusable until it is gone.
            bool gone = !seen.has(path);
            for (const Json& r : released.items()) gone = gone || r.str() == path;
            if (!up && gone) continue;
            // The WWN is put in lower case and the LUN number goes through stoull to lose leading
            // zeros, so c2t500A0B8000112233d01 becomes c2::500a0b8000112233,1. The path keeps its
            // own spelling for use in the state and in node names.
            out.push_back({m[1].str() + "::" + lower(m[2].str()) + "," + std::to_string(std::stoull(m[3].str())),
                           path, up});
        }
    }
    std::sort(out.begin(), out.end(), [](const LunAp& a, const LunAp& b) { return pathOrder(a.path, b.path); });
    return out;
}

// Joins the controllers that have a port record with those named only by an FC LUN, each listed
// once.
std::vector<std::string> controllers(const Json& state) {
    std::vector<std::string> out = state.get("hbas").keys();
    const Json& luns = state.get("luns");
    for (const std::string& id : luns.keys()) {
        const std::string via = luns.get(id).get("via").str();
        if (via.rfind("fc:", 0) == 0 && std::find(out.begin(), out.end(), via.substr(3)) == out.end())
            out.push_back(via.substr(3));
    }
    // Sorts by the number after the c, so c10 follows c2. The names must be a c and digits, since
    // stoull throws on anything else.
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
        return std::stoull(a.substr(1, 15)) < std::stoull(b.substr(1, 15));
    });
    return out;
}

// A controller known only through a LUN has no port record and counts as configured, as does a
// record that lacks the setting.
bool controllerConfigured(const Json& state, const std::string& ctrl) {
    const Json* h = state.get("hbas").find(ctrl);
    return !h || h->get("configured").boolean(true);
}

int cfgadmList(const Json& state, bool luns) {
    char buf[256];
    std::string text;
    const auto row = [&](const std::string& ap, const char* type, const char* occupant, const char* cond) {
        std::snprintf(buf, sizeof buf, "%-30s %-12s %-12s %-12s %s\n", ap.c_str(), type, "connected", occupant, cond);
        text += buf;
    };
    std::snprintf(buf, sizeof buf, "%-30s %-12s %-12s %-12s %s\n", "Ap_Id", "Type", "Receptacle", "Occupant",
                  "Condition");
    text = buf;
    const auto aps = lunAps(state);
    for (const std::string& ctrl : controllers(state)) {
        row(ctrl, "fc-fabric", controllerConfigured(state, ctrl) ? "configured" : "unconfigured", "unknown");
        std::vector<std::string> targets;
        for (const LunAp& a : aps) {
            // The two colons belong to the prefix, so that c1 does not also collect the attachment
            // points of c10.
            if (a.ap.rfind(ctrl + "::", 0) != 0) continue;
            if (luns) {
                row(a.ap, "disk", a.configured ? "configured" : "unconfigured", a.configured ? "unknown" : "unusable");
                continue;
            }
            // Without show_SCSI_LUN the part after the comma is cut off and each target gets one
            // row: two points that differ only in ,1 and ,2 become a single line.
            const std::string target = a.ap.substr(0, a.ap.find(','));
            if (std::find(targets.begin(), targets.end(), target) != targets.end()) continue;
            targets.push_back(target);
            row(target, "disk", "configured", "unknown");
        }
    }
    out(text);
    return 0;
}

}  // namespace

// cfgadm -al [-o show_SCSI_LUN]; cfgadm -c configure|unconfigure CTRL...; cfgadm -c
// unconfigure -o unusable_SCSI_LUN CTRL::WWN,LUN.
int cfgadm(Call& c) {
    bool list = false, all = false;
    std::string function, option;
    std::vector<std::string> aps;
    for (size_t i = 0; i < c.args.size(); ++i) {
        const std::string& a = c.args[i];
        if (a == "-c" || a == "-o") {
            if (++i == c.args.size()) {
                err("cfgadm: option requires an argument -- " + a.substr(1) + "\n");
                return 2;
            }
            (a == "-c" ? function : option) = c.args[i];
        } else if (a.size() > 1 && a[0] == '-' && a.find_first_not_of("al", 1) == std::string::npos) {
            // The letters may come together or apart, so -al, -la and -a -l mean the same.
            list = list || a.find('l') != std::string::npos;
            all = all || a.find('a') != std::string::npos;
        } else if (!a.empty() && a[0] == '-') {
            err("cfgadm: illegal option " + a + "\n");
            return 2;
        } else {
            aps.push_back(a);
        }
    }
    Json& state = c.state();
    // A listing needs just -l, and any attachment points given with it do not narrow the output.
    if (list && function.empty()) {
        if (!option.empty() && option != "show_SCSI_LUN") {
            err("cfgadm: Hardware specific failure: invalid option: " + option + "\n");
            return 1;
        }
        return cfgadmList(state, option == "show_SCSI_LUN");
    }
    if ((function != "configure" && function != "unconfigure") || list || all || aps.empty()) {
        err("Usage: cfgadm [-f] [-y|-n] [-v] [-o hardware_opts ] -c function ap_id [ap_id...]\n"
            "       cfgadm [-v] [-a] [-s listing_options ] [-o hardware_opts ] [-l [ap_id|ap_type...]]\n");
        return 2;
    }
    static const std::regex ctrlForm("c[0-9]+");
    if (option == "unusable_SCSI_LUN") {
        if (function != "unconfigure") {
            err("cfgadm: Hardware specific failure: invalid option: " + option + "\n");
            return 1;
        }
        int rc = 0;
        // Operands are handled one by one. A point that is not found or still configured gives
        // exit code 1 and the loop goes on, while a malformed one returns 2 at once; releases made
        // before that stay.
        for (std::string ap : aps) {
            static const std::regex lunForm("c[0-9]+::[0-9a-f]+,[0-9]+");
            static const std::regex slice("(c[0-9]+::[0-9a-f]+,[0-9]+)s[0-9]+");
            std::smatch m;
            // With the switch on, a trailing slice such as s2 in c2::500a0b8000112233,1s2 is
            // dropped. With it off the name fails the next test as invalid.
            if (std::regex_match(ap, m, slice) && switchOn(state, "cfgadm-accept-slice")) ap = m[1].str();
            if (!std::regex_match(ap, lunForm)) {
                err("cfgadm: Attachment point is invalid: " + ap + "\n");
                return 2;
            }
            // The list is built again for each operand because a release changes it. Naming the
            // same point twice therefore releases it once and then reports it as not found.
            const auto known = lunAps(state);
            const auto it = std::find_if(known.begin(), known.end(), [&](const LunAp& a) { return a.ap == ap; });
            if (it == known.end()) {
                err("cfgadm: Attachment point not found: " + ap + "\n");
                rc = std::max(rc, 1);
            } else if (it->configured) {
                err("cfgadm: Hardware specific failure: " + ap + " is not unusable\n");
                rc = std::max(rc, 1);
            } else {
                // Marking the path as released takes it out of later listings, and its nodes go
                // with it. The iterator points into a separate list, so editing the state does not
                // disturb it.
                state["devices"]["released"].push(it->path);
                removeNodes(it->path);
                c.changed = true;
            }
        }
        return rc;
    }
    if (!option.empty()) {
        err("cfgadm: Hardware specific failure: invalid option: " + option + "\n");
        return 1;
    }
    // All controllers are checked before the next loop changes the first one, so a wrong name
    // leaves the state untouched.
    const auto known = controllers(state);
    for (const auto& ap : aps) {
        if (!std::regex_match(ap, ctrlForm)) {
            err("cfgadm: Attachment point is invalid: " + ap + "\n");
            return 2;
        }
        if (std::find(known.begin(), known.end(), ap) == known.end()) {
            err("cfgadm: Attachment point not found: " + ap + "\n");
            return 1;
        }
    }
    for (const auto& ap : aps) {
        // A controller known only through its LUNs has no record to store the setting in, so this
        // step is skipped for it.
        if (Json* h = state["hbas"].find(ap)) (*h)["configured"] = function == "configure";
        if (function != "configure") continue;
        // Configuring a port brings back what was taken offline or released behind it.
        for (const char* list : {"offline", "released"}) {
            auto& items = state["devices"][list].items();
            // The t after the controller name keeps c1 from matching paths of c10. Both lists lose
            // their entries for this controller; unconfigure leaves them as they are.
            items.erase(std::remove_if(items.begin(), items.end(),
                                       [&](const Json& p) { return p.str().rfind(ap + "t", 0) == 0; }),
                        items.end());
        }
    }
    c.changed = true;
    return 0;
}

// fcinfo hba-port [WWN]
int fcinfo(Call& c) {
    if (c.args.empty() || c.args[0] != "hba-port" || c.args.size() > 2) {
        err("Usage: fcinfo hba-port [-lie] [WWN...]\n");
        return 1;
    }
    const Json& hbas = c.state().get("hbas");
    std::vector<std::string> ctrls = hbas.keys();
    std::sort(ctrls.begin(), ctrls.end(), [](const std::string& a, const std::string& b) {
        return std::stoull(a.substr(1, 15)) < std::stoull(b.substr(1, 15));
    });
    std::string text;
    for (const std::string& ctrl : ctrls) {
        const Json& h = hbas.get(ctrl);
        const std::string port = h.get("portWwn").str();
        // The argument is put in lower case but the stored WWN is not, so the state must hold it
        // in lower case for a match.
        if (c.args.size() == 2 && lower(c.args[1]) != port) continue;
        char id[16];
        // Derives a distinct port ID from the controller number: c2 gives 0x10000 + 2 * 0x100,
        // printed as 10200, and c10 gives 10a00.
        std::snprintf(id, sizeof id, "%x", 0x10000 + static_cast<unsigned>(std::stoul(ctrl.substr(1, 6))) * 0x100);
        text += "HBA Port WWN: " + port + "\n        Port Mode: Initiator\n        Port ID: " + id +
                "\n        OS Device Name: /dev/cfg/" + ctrl + "\n        State: online\n" +
                "        Supported Speeds: 4Gb 8Gb 16Gb\n        Current Speed: 16Gb\n" +
                "        Node WWN: " + h.get("nodeWwn").str() + "\n";
    }
    // Empty text after a WWN was given means that no port matched, which is an error. A host
    // without ports and no WWN prints its notice and returns 0.
    if (c.args.size() == 2 && text.empty()) {
        err("Error: HBA port " + c.args[1] + " not found\n");
        return 1;
    }
    out(text.empty() ? "No Adapters Found.\n" : text);
    return 0;
}

// luxadm [-F] remove_device PATH: the path's nodes go (and the path with them while it still
// leads to the disk); luxadm -e offline PATH: the host takes the path offline until its port
// is configured again. Neither asks for confirmation.
int luxadm(Call& c) {
    std::vector<std::string> a;
    for (const auto& w : c.args)
        if (w != "-F") a.push_back(w);
    const bool remove = a.size() == 2 && a[0] == "remove_device";
    const bool offline = a.size() == 3 && a[0] == "-e" && a[1] == "offline";
    if (!remove && !offline) {
        err("Usage: luxadm [-F] remove_device PATH | luxadm -e offline PATH\n");
        return 1;
    }
    const std::string& dev = a.back();
    Json& state = c.state();
    const std::string path = diskOf(dev);
    const std::string lun = lunOfPath(state, path);
    // The path must lead to a LUN and also be recorded by devfsadm. The same message covers both
    // cases, and for remove_device the case of missing nodes as well.
    if (lun.empty() || !state.get("devices").get("paths").has(path)) {
        err("luxadm: Error opening " + dev + "\nNo such file or directory\n");
        return 1;
    }
    const bool up = pathVisible(state, lun, path);
    if (remove) {
        if (!hasNodes(state, path)) {
            err("luxadm: Error opening " + dev + "\nNo such file or directory\n");
            return 1;
        }
        if (lunMounted(state, lun)) {
            err("luxadm: Error: " + dev + " is busy\n");
            return 1;
        }
        removeNodes(path);
        out("\nstopping:  " + dev + "....Done\nofflining: " + dev + "....Done\n\n  Removing Logical Nodes:\n\n" +
            "  Removing " + path + "s0 - " + path + "s7\n");
        // When the disk is no longer reachable, removing the nodes is all there is to do.
        // Otherwise control falls through to the offline step, so removing a live path also takes
        // it offline.
        if (!up) return 0;
    }
    // The path goes on the offline list once, so repeating the command does not pile up entries.
    bool known = false;
    for (const Json& p : state.get("devices").get("offline").items()) known = known || p.str() == path;
    if (!known) state["devices"]["offline"].push(path);
    c.changed = true;
    return 0;
}

// prstat [-t] [-p PID,...] [INTERVAL [COUNT]]: one fixed sample.
int prstat(Call& c) {
    bool totals = false;
    std::vector<std::string> pids;
    std::vector<std::string> numbers;
    for (size_t i = 0; i < c.args.size(); ++i) {
        const std::string& a = c.args[i];
        if (a == "-t") {
            totals = true;
        } else if (a == "-p" && i + 1 < c.args.size()) {
            // The PIDs are checked as numbers but kept as text, since they are only printed and
            // counted. One bad entry rejects the whole list.
            for (const auto& p : split(c.args[++i], ',')) {
                if (!parseInt(p, 0, 0x7fffffff)) {
                    err("prstat: invalid argument for -p\n");
                    return 1;
                }
                pids.push_back(p);
            }
        } else if (parseInt(a, 1, 100000) && numbers.size() < 2) {
            numbers.push_back(a);
        } else {
            err("Usage: prstat [-t] [-p pidlist] [interval [count]]\n");
            return 1;
        }
    }
    std::string text;
    char buf[256];
    if (totals) {
        text = " NPROC USERNAME  SWAP   RSS MEMORY      TIME  CPU                             \n";
        text += "    48 root      212M  236M   5.8%   0:12:41 0.4%\n";
        text += "     3 daemon   1680K 6352K   0.1%   0:00:02 0.0%\n";
    } else {
        text = "   PID USERNAME  SIZE   RSS STATE  PRI NICE      TIME  CPU PROCESS/NLWP       \n";
        for (const auto& p : pids) {
            std::snprintf(buf, sizeof buf, "%6s root       %3dM   %2dM sleep   59    0   0:00:%02d 0.1%% hyxagent/%d\n",
                          p.c_str(), 48, 21, 7, 14);
            text += buf;
        }
    }
    // With -t the 51 processes are the 48 and 3 of the rows above. Otherwise each PID asked for
    // counts as one process with 14 threads, so two PIDs give 2 processes and 28 lwps.
    std::snprintf(buf, sizeof buf, "Total: %zu processes, %zu lwps, load averages: 0.02, 0.03, 0.04\n",
                  totals ? size_t{51} : pids.size(), totals ? size_t{232} : pids.size() * 14);
    out(text + buf);
    return 0;
}

}  // namespace hostsim
