// newfs, fsck, mount and umount. A UFS file system is the folder of its slice; mounting
// binds that folder (or an export's) onto the mount point and adds the mnttab line.

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "hostsim/src/Cli.h"
#include "hostsim/src/Pools.h"

namespace hostsim {

namespace {

namespace fs = boost::filesystem;

const char kMnttab[] = "/etc/mnttab";

// The slice behind a /dev/[r]dsk node.
struct SliceRef {
    std::string lun, path;
    // Stays -1 until the node is known to belong to a LUN.
    int slice = -1;
    bool inLabel = false;
    std::string dir;   // its data folder
    std::string error; // why it cannot be used
};

// Goes from the device number of the node, not from its name, so two names of one device give the
// same slice. Callers must test error before using the rest: an early return leaves dir empty, and
// the LUN fields too if the node is not a known LUN's.
SliceRef resolve(const Json& state, const std::string& dev) {
    SliceRef r;
    struct stat st;
    if (::stat(dev.c_str(), &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
        r.error = "No such device";
        return r;
    }
    const auto node = nodeOf(state, st.st_rdev);
    if (!node || node->lun.empty() || !findLun(state, node->lun)) {
        r.error = "No such device or address";
        return r;
    }
    r.lun = node->lun;
    r.path = node->path;
    r.slice = node->slice;
    // A LUN that exists but cannot be reached by this node's path is an I/O error, not a missing
    // device.
    if (!pathVisible(state, r.lun, r.path)) {
        r.error = "I/O error";
        return r;
    }
    const Json* lun = findLun(state, r.lun);
    // The LUN's size is in bytes and the label is worked out in sectors, hence the division. A
    // slice with the reserved tag does not count as usable even though the label lists it.
    for (const Slice& s : labelSlices(lun->get("label").str(), static_cast<uint64_t>(lun->get("size").num()) / kSector))
        r.inLabel = r.inLabel || (s.num == r.slice && s.tag != kTagReserved);
    if (!r.inLabel) r.error = "No such device or address";
    r.dir = lunDataDir(r.lun) + "/s" + std::to_string(r.slice);
    return r;
}

std::string sliceName(int n) { return "s" + std::to_string(n); }

bool listed(const Json& list, const std::string& v) {
    for (const Json& x : list.items())
        if (x.str() == v) return true;
    return false;
}

// Removes each entry equal to v; a value that is not in the list changes nothing.
void unlist(Json& list, const std::string& v) {
    auto& items = list.items();
    items.erase(std::remove_if(items.begin(), items.end(), [&](const Json& x) { return x.str() == v; }), items.end());
}

bool hasUfs(const Json& lun, int slice) { return lun.get("fs").get(sliceName(slice)).str() == "ufs"; }

bool dirty(const Json& lun, int slice) { return listed(lun.get("dirty"), sliceName(slice)); }

// The result points into the state's own mount list, so it must not be used after that list has
// changed.
const Json* mountOfSlice(const Json& state, const SliceRef& r) {
    // NFS records carry neither lun nor slice; the default of -1 keeps a record without a slice
    // from matching slice 0.
    for (const Json& m : state.get("mounts").items())
        if (m.get("lun").str() == r.lun && m.get("slice").num(-1) == r.slice) return &m;
    return nullptr;
}

// ---- /etc/mnttab ----

std::string readText(const std::string& path) {
    // A file that cannot be opened reads as empty text.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeMnttab(const std::string& text) {
    // The new table is written beside the old one and renamed over it, so a reader finds either
    // the whole old table or the whole new one. The same folder is needed because rename does not
    // cross file systems.
    const std::string tmp = std::string(kMnttab) + ".hostsim";
    // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link, rather than write
    // to the link's target.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0444);
    if (fd < 0) throw RigError("cannot write " + tmp + ": " + std::strerror(errno));
    // A short write counts as a failure, so a truncated table never replaces the good one.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), kMnttab) != 0) {
        ::unlink(tmp.c_str());
        throw RigError(std::string("cannot write ") + kMnttab);
    }
}

// dropMnttab finds a line by building it again from the record, so a record's special, mountPoint,
// type, options, dev and time must not change while it is mounted.
std::string mnttabLine(const Json& m) {
    return m.get("special").str() + "\t" + m.get("mountPoint").str() + "\t" + m.get("type").str() + "\t" +
           m.get("options").str() + ",dev=" + m.get("dev").str() + "\t" + std::to_string(m.get("time").num());
}

void addMnttab(const Json& m) { writeMnttab(readText(kMnttab) + mnttabLine(m) + "\n"); }

// Drops the line of `m`, leaving every other line (the host's own included) as it was.
void dropMnttab(const Json& m) {
    const std::string line = mnttabLine(m);
    std::string kept;
    bool dropped = false;
    for (const std::string& l : split(readText(kMnttab), '\n')) {
        // Skips the empty piece that can follow the last newline; blank lines in the table go the
        // same way.
        if (l.empty()) continue;
        // Only the first equal line goes. If two mounts produced the same text, the other one
        // keeps its line.
        if (!dropped && l == line) {
            dropped = true;
            continue;
        }
        kept += l + "\n";
    }
    writeMnttab(kept);
}

// ---- options ----

std::string optName(const std::string& o) { return o.substr(0, o.find('=')); }

// The options a file system is mounted with: the type's defaults, each overridden by the
// given option of the same name, its "no" form or (rw, ro) its opposite.
std::vector<std::string> mergeOptions(const std::string& type, const std::vector<std::string>& given) {
    // For ufs, the given options ro and nologging yield
    // ro,intr,largefiles,nologging,xattr,onerror=panic: each replaces its counterpart in place and
    // the order of the defaults stays.
    std::vector<std::string> opts = type == "ufs"
        ? std::vector<std::string>{"rw", "intr", "largefiles", "logging", "xattr", "onerror=panic"}
        : std::vector<std::string>{"rw"};
    // Given options are applied in order, also against those added before, so the last of two
    // conflicting ones wins: "ro,rw" ends as rw.
    for (const std::string& g : given) {
        const std::string n = optName(g);
        const auto same = [&](const std::string& o) {
            const std::string m = optName(o);
            // Names are compared without their values, so onerror=umount replaces onerror=panic.
            // The "no" test runs both ways, letting logging undo an earlier nologging as well.
            return m == n || ((m == "rw" || m == "ro") && (n == "rw" || n == "ro")) || "no" + m == n || m == "no" + n;
        };
        const auto it = std::find_if(opts.begin(), opts.end(), same);
        if (it != opts.end()) *it = g;
        else opts.push_back(g);
    }
    return opts;
}

bool knownNfsOption(const std::string& o) {
    static const std::vector<std::string> flags = {
        "rw", "ro", "suid", "nosuid", "devices", "nodevices", "setuid", "nosetuid", "exec", "noexec", "remount",
        "soft", "hard", "intr", "nointr", "bg", "fg", "noac", "nocto", "grpid", "quota", "noquota", "llock",
        "async", "sync",
        "public", "posix", "forcedirectio", "noforcedirectio", "largefiles", "nolargefiles", "xattr", "noxattr",
        "nbmand", "nonbmand", "global", "noglobal", "rq"};
    static const std::vector<std::string> values = {
        "retry", "vers", "proto", "port", "rsize", "wsize", "timeo", "retrans", "acregmin", "acregmax", "acdirmin",
        "acdirmax", "actimeo", "sec", "mountport"};
    const size_t eq = o.find('=');
    // A flag must come bare and a value option must have a value: "soft" and "retry=3" pass, while
    // "soft=1", "retry" and "retry=" are refused.
    if (eq == std::string::npos) return std::find(flags.begin(), flags.end(), o) != flags.end();
    return eq + 1 < o.size() && std::find(values.begin(), values.end(), o.substr(0, eq)) != values.end();
}

std::string hex(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRIx64, v);
    return buf;
}

int mountList(const Json& state) {
    std::string text;
    for (const Json& m : state.get("mounts").items()) {
        std::string opts;
        // Commas become slashes and rw and ro are spelled out: options "rw,intr" with dev 800005
        // print as read/write/intr/dev=800005. A record without options would start with an empty
        // piece, which is skipped.
        for (const std::string& o : split(m.get("options").str() + ",dev=" + m.get("dev").str(), ',')) {
            if (o.empty()) continue;
            opts += (opts.empty() ? "" : "/") + (o == "rw" ? std::string("read/write") : o == "ro" ? "read only" : o);
        }
        const time_t t = static_cast<time_t>(m.get("time").num());
        struct tm tm;
        ::localtime_r(&t, &tm);
        char date[64];
        std::strftime(date, sizeof date, "%a %b %e %H:%M:%S %Y", &tm);
        text += m.get("mountPoint").str() + " on " + m.get("special").str() + " " + opts + " on " + date + "\n";
    }
    out(text);
    return 0;
}

// Hands the exit code back so that a caller can report and leave in one return statement.
int mountFail(const std::string& text, int code) {
    err(text + "\n");
    return code;
}

}  // namespace

// newfs [-v] RAW: a fresh, empty UFS on a slice of the label that is not mounted.
int newfs(Call& c) {
    std::vector<std::string> devs;
    for (const auto& a : c.args) {
        if (a == "-v") continue;
        if (!a.empty() && a[0] == '-') {
            err("newfs: illegal option " + a + "\nusage: newfs [-v] special\n");
            return 1;
        }
        devs.push_back(a);
    }
    if (devs.size() != 1) {
        err("usage: newfs [-v] special\n");
        return 1;
    }
    // No question is asked when standard input is not a terminal; what it held is logged.
    readInput(c, 2);
    const std::string& dev = devs[0];
    Json& state = c.state();
    // resolve has to succeed before findLun is dereferenced below: it reports an error for a LUN
    // the state does not have.
    const SliceRef r = resolve(state, dev);
    if (!r.error.empty()) {
        err(dev + ": " + r.error + "\n");
        return 1;
    }
    if (mountOfSlice(state, r)) {
        err("newfs: " + dev + " is mounted, can't mkfs\n");
        return 1;
    }
    Json& lun = *findLun(state, r.lun);
    // A pool on another slice of the same LUN does not stop newfs here. On this slice, an active
    // pool refuses the command, while a label that no pool uses any more is dropped.
    const bool pooled = lun.get("zpool").get("slice").num(-1) == r.slice;
    if (pooled && !poolOfLun(state, r.lun).empty()) {
        err(dev + " is part of active ZFS pool " + poolOfLun(state, r.lun) + ". Please see zpool(1M).\n");
        return 1;
    }
    // A new file system overwrites the pool label of the slice.
    if (pooled) dropPoolData(state, r.lun);
    const auto slices = labelSlices(lun.get("label").str(), static_cast<uint64_t>(lun.get("size").num()) / kSector);
    // The uses of self below depend on resolve having refused a slice that the label does not
    // list.
    const auto self = std::find_if(slices.begin(), slices.end(), [&](const Slice& s) { return s.num == r.slice; });
    // A new file system overwrites whatever the slices it overlaps held.
    for (const Slice& s : slices) {
        // Ranges are half open, so neighbours do not overlap: with this slice at start 0 and size
        // 100, one starting at 100 is skipped and one starting at 99 is overwritten.
        if (s.num == r.slice || s.start >= self->start + self->size || self->start >= s.start + s.size) continue;
        for (const Json& m : state.get("mounts").items())
            if (m.get("lun").str() == r.lun && m.get("slice").num(-1) == s.num) {
                err("newfs: " + dev + " overlaps a mounted slice, can't mkfs\n");
                return 1;
            }
        // Without its marker the overlapped slice no longer passes hasUfs, so mount refuses it and
        // fsck reports a bad superblock.
        lun["fs"].erase(sliceName(s.num));
        unlist(lun["dirty"], sliceName(s.num));
    }
    boost::system::error_code ec;
    // Only the contents are removed; the folder itself stays, and mkdirs below creates it when the
    // slice never had one.
    if (fs::is_directory(r.dir))
        for (const auto& e : fs::directory_iterator(r.dir)) fs::remove_all(e.path(), ec);
    mkdirs(r.dir);
    ::mkdir((r.dir + "/lost+found").c_str(), 0700);
    // This marker, not the folder, is what mount and fsck take as proof of a file system.
    lun["fs"][sliceName(r.slice)] = "ufs";
    unlist(lun["dirty"], sliceName(r.slice));
    c.changed = true;
    char text[256];
    // A cylinder is 48 * 128 = 6144 sectors here, and the integer division is followed by adding
    // one: 10000 sectors give 1 + 1 = 2 cylinders.
    std::snprintf(text, sizeof text, "%s:\t%" PRIu64 " sectors in %" PRIu64 " cylinders of 48 tracks, 128 sectors\n",
                  dev.c_str(), self->size, self->size / (48 * 128) + 1);
    err(std::string(text) + "super-block backups (for fsck -F ufs -o b=#) at:\n 32, 98464, 196896,\n");
    return 0;
}

// fsck [-F ufs] -m|-y|-n [-o OPTS] RAW: -m checks (0 clean, 32 needs checking, 33 mounted),
// -y repairs.
int fsck(Call& c) {
    std::string type = "ufs", mode, dev;
    for (size_t i = 0; i < c.args.size(); ++i) {
        const std::string& a = c.args[i];
        if (a == "-F" || a == "-o") {
            if (++i == c.args.size()) {
                err("fsck: option requires an argument -- " + a.substr(1) + "\n");
                return 1;
            }
            // The value of -o is consumed so that it is not taken for the device, but it has no
            // effect.
            if (a == "-F") type = c.args[i];
        } else if (a == "-m" || a == "-y" || a == "-Y" || a == "-n" || a == "-N") {
            // -Y and -N are folded into the lower-case forms that the tests below look for. The
            // last mode given wins.
            mode = a == "-Y" ? "-y" : a == "-N" ? "-n" : a;
        } else if (!a.empty() && a[0] == '-') {
            err("fsck: illegal option " + a + "\n");
            return 1;
        } else if (dev.empty()) {
            dev = a;
        } else {
            err("usage: fsck [-F FSType] [-m] [-y|-n] special\n");
            return 1;
        }
    }
    if (type != "ufs") {
        err("fsck: FSType " + type + " is not simulated\n");
        return 1;
    }
    if (dev.empty()) {
        err("usage: fsck [-F FSType] [-m] [-y|-n] special\n");
        return 1;
    }
    Json& state = c.state();
    const SliceRef r = resolve(state, dev);
    if (!r.error.empty()) {
        err("fsck: " + dev + ": " + r.error + "\n");
        return 1;
    }
    Json& lun = *findLun(state, r.lun);
    const Json* mounted = mountOfSlice(state, r);
    // Bad means there is no UFS at all, which fsck cannot repair; dirty means there is one that
    // needs -y.
    const bool bad = !hasUfs(lun, r.slice);
    if (mode == "-m") {
        // Being mounted is tested first, so a mounted slice answers 33 even if it is also dirty.
        // The return below follows the same order and must stay in step with this text.
        const char* verdict = mounted ? "already mounted" : bad || dirty(lun, r.slice) ? "needs checking" : "okay";
        err(std::string("ufs fsck: sanity check: ") + dev + " " + verdict + "\n");
        return mounted ? 33 : bad || dirty(lun, r.slice) ? 32 : 0;
    }
    out("** " + dev + "\n");
    // Leaves before the repair step, so a mounted file system keeps its dirty mark whatever the
    // mode.
    if (mounted) {
        out("** Currently Mounted on " + mounted->get("mountPoint").str() + "\n");
        return 33;
    }
    if (bad) {
        out("BAD SUPERBLOCK AT BLOCK 16: MAGIC NUMBER WRONG\n");
        return 32;
    }
    out("** Last Mounted on\n** Phase 1 - Check Blocks and Sizes\n** Phase 2 - Check Pathnames\n"
        "** Phase 3a - Check Connectivity\n** Phase 4 - Check Reference Counts\n"
        "** Phase 5 - Check Cylinder Groups\n");
    // Clearing the dirty mark is the whole repair, and it is what lets a later read/write mount
    // through. A file system that was not dirty is left alone and the state is not marked as
    // changed.
    if (mode == "-y" && dirty(lun, r.slice)) {
        unlist(lun["dirty"], sliceName(r.slice));
        c.changed = true;
        out("\n***** FILE SYSTEM WAS MODIFIED *****\n");
    }
    // With -n the mark is still there, so a dirty file system answers 32; after -y it is gone and
    // the answer is 0.
    return mode == "-n" && dirty(lun, r.slice) ? 32 : 0;
}

// mount (the listing); mount -F ufs|nfs [-r] [-o OPTS] SPECIAL MP
int mount(Call& c) {
    Json& state = c.state();
    if (c.args.empty()) return mountList(state);
    std::string type, optText;
    bool readOnly = false;
    std::vector<std::string> operands;
    for (size_t i = 0; i < c.args.size(); ++i) {
        const std::string& a = c.args[i];
        if (a == "-F" || a == "-o") {
            if (++i == c.args.size()) return mountFail("mount: option requires an argument -- " + a.substr(1), 1);
            (a == "-F" ? type : optText) = c.args[i];
        } else if (a == "-r") {
            readOnly = true;
        } else if (!a.empty() && a[0] == '-') {
            return mountFail("mount: illegal option " + a, 1);
        } else {
            operands.push_back(a);
        }
    }
    // Without -F the special decides: "srv:/vol" is taken as nfs, a plain device path as ufs.
    if (type.empty() && operands.size() == 2) type = operands[0].find(":/") != std::string::npos ? "nfs" : "ufs";
    if (operands.size() != 2) return mountFail("Usage: mount -F ufs|nfs [-r] [-o specific_options] special mount_point", 1);
    // ZFS leaves here with its operands untouched, so none of the mount point and busy checks
    // below apply to it.
    if (type == "zfs") return zfsLegacyMount(c, operands[0], operands[1], optText, readOnly);
    if (type != "ufs" && type != "nfs") return mountFail("mount: Operation not applicable to FSType " + type, 32);
    const std::string& special = operands[0];
    const std::string mp = normalPath(operands[1]);
    std::vector<std::string> given;
    for (const auto& o : split(optText, ','))
        if (!o.empty()) given.push_back(o);
    // Added last so that mergeOptions lets -r override an rw given with -o.
    if (readOnly) given.push_back("ro");

    struct stat st;
    if (mp.empty() || ::stat(mp.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return mountFail("mount: Mount point " + operands[1] + " does not exist.", 32);
    // Records hold the resolved mount point, so a mount point reached through a link must be
    // compared in its resolved form too.
    const std::string real = resolvedPath(mp);
    for (const Json& m : state.get("mounts").items()) {
        if (m.get("special").str() == special)
            return mountFail("mount: " + special + " is already mounted or " + mp + " is busy", 33);
        if (m.get("mountPoint").str() == mp || m.get("mountPoint").str() == real)
            return mountFail("mount: " + mp + " is busy", 33);
    }

    const std::vector<std::string> opts = mergeOptions(type, given);
    // The merged list starts with rw and only ever swaps it for ro or back, so looking for ro
    // alone settles the mode.
    const bool ro = std::find(opts.begin(), opts.end(), "ro") != opts.end();
    Json rec = Json::object();
    std::string source;
    if (type == "ufs") {
        const SliceRef r = resolve(state, special);
        if (!r.error.empty()) return mountFail("mount: " + special + ": " + r.error, 32);
        // The same slice by another name is mounted all the same.
        if (mountOfSlice(state, r)) return mountFail("mount: " + special + " is already mounted or " + mp + " is busy", 33);
        const Json& lun = *findLun(state, r.lun);
        if (!hasUfs(lun, r.slice)) return mountFail("mount: " + special + " is not this fstype", 32);
        // A dirty file system can still be mounted read-only; only read/write needs fsck -y first.
        if (dirty(lun, r.slice) && !ro)
            return mountFail("mount: The state of " + special + " is not okay\n\tand it was attempted to be "
                             "mounted read/write\nmount: Please run fsck and try again", 32);
        source = r.dir;
        // lun and slice are what mountOfSlice matches on; without them newfs and fsck would take
        // the slice for unmounted.
        rec["lun"] = r.lun;
        rec["slice"] = r.slice;
        struct stat node;
        ::stat(special.c_str(), &node);
        // The minor number fills the low 18 bits and the major sits above them: major 32, minor 5
        // gives 0x800000 | 5, written 800005.
        rec["dev"] = hex((static_cast<uint64_t>(::major(node.st_rdev)) << 18) | ::minor(node.st_rdev));
    } else {
        const size_t colon = special.find(":/");
        // The server name must not be empty: ":/vol" is a bad resource, as is a special with no
        // ":/" at all.
        if (colon == std::string::npos || colon == 0) return mountFail("nfs mount: " + special + ": bad resource", 32);
        // Unless this switch is on, options are recorded as given without being checked.
        if (switchOn(state, "nfs-strict-options"))
            for (const auto& o : given)
                if (!knownNfsOption(o)) return mountFail("nfs mount: illegal -o suboption: " + o, 32);
        const std::string server = special.substr(0, colon);
        const Json& exports = state.get("exports");
        bool known = false;
        // Exports are keyed by server and path together: "srv:/vol/a" is split at the colon and
        // looked up as "srv:" plus the normalized "/vol/a".
        const Json* e = exports.find(server + ":" + normalPath(special.substr(colon + 1)));
        // Looks for the server in the other exports too, so that an unknown host and an unknown
        // path on a known host fail with different messages.
        for (const std::string& k : exports.keys()) known = known || exports.get(k).get("server").str() == server;
        if (!known) return mountFail("nfs mount: " + server + ": : RPC: Rpcbind failure - RPC: Unable to receive", 32);
        if (!e) return mountFail("nfs mount: mount: " + special + ": No such file or directory", 32);
        if (e->get("rpc").str() != "all") return mountFail("nfs mount: " + server + ": : RPC: Program not registered", 32);
        source = e->get("dir").str();
        // One more than the NFS mounts now in the list: the first gets 4b40001, and one made while
        // two are mounted gets 4b40003.
        uint64_t n = 1;
        for (const Json& m : state.get("mounts").items()) n += m.get("type").str() == "nfs";
        rec["dev"] = hex(0x4b40000 + n);
    }
    // The table names the folder the mount covered, links resolved, as the mount command does.
    std::string covered;
    // The bind comes before any record is made, so a failure leaves both the state and mnttab as
    // they were.
    const int e = bindFolder(source, mp, ro, &covered);
    if (e != 0) return mountFail("mount: " + mp + ": " + std::strerror(e), e == EBUSY ? 33 : 32);
    std::string joined;
    for (const auto& o : opts) joined += (joined.empty() ? "" : ",") + o;
    rec["special"] = special;
    rec["mountPoint"] = covered;
    rec["type"] = type;
    rec["options"] = joined;
    rec["time"] = static_cast<int64_t>(::time(nullptr));
    rec["source"] = source;
    state["mounts"].push(rec);
    c.changed = true;
    // The line is built from the same record that went into the state, which is what lets umount
    // find and drop it later.
    addMnttab(rec);
    return 0;
}

// umount [-f] MP|SPECIAL
int umount(Call& c) {
    bool force = false;
    std::vector<std::string> operands;
    for (const auto& a : c.args) {
        if (a == "-f") force = true;
        else if (!a.empty() && a[0] == '-') return mountFail("umount: illegal option " + a, 1);
        else operands.push_back(a);
    }
    if (operands.size() != 1) return mountFail("Usage: umount [-f] {special | mount_point}", 1);
    const std::string& what = operands[0];
    Json& state = c.state();
    auto& mounts = state["mounts"].items();
    // The operand may be the mount point as typed, the same folder reached through links, or the
    // special exactly as it was given to mount.
    const std::string mp = normalPath(what), real = resolvedPath(what);
    auto it = std::find_if(mounts.begin(), mounts.end(), [&](const Json& m) {
        return m.get("mountPoint").str() == mp || m.get("mountPoint").str() == real || m.get("special").str() == what;
    });
    if (it == mounts.end()) return mountFail("umount: " + what + " not mounted", 1);
    const std::string at = it->get("mountPoint").str();
    const Json* busy = state.get("busy").find(at);
    // -f gets past an ordinary busy mark but not past one marked hard.
    if (busy && (!force || busy->get("hard").boolean())) return mountFail("umount: " + what + " busy", 1);
    // A mount point the rig could not cover was only listed: there is no bind to undo.
    const int e = it->get("listed").boolean() ? 0 : unbindFolder(at, force);
    if (e == EBUSY) return mountFail("umount: " + what + " busy", 1);
    // EINVAL: the bind is gone already (the rig was reset under it); the record goes too.
    if (e != 0 && e != EINVAL) return mountFail("umount: " + what + ": " + std::strerror(e), 1);
    // A copy is needed because the erase below destroys the element, and dropMnttab still has to
    // build its line.
    const Json rec = *it;
    mounts.erase(it);
    c.changed = true;
    dropMnttab(rec);
    return 0;
}

// Works from the newest mount to the oldest, so a file system mounted inside another comes off
// before the one that holds it.
void dropAllMounts(Json& state) {
    auto& mounts = state["mounts"].items();
    while (!mounts.empty()) {
        // Copied because pop_back destroys the element before dropMnttab uses it.
        const Json rec = mounts.back();
        // Nothing keeps a mount across a reboot: one marked busy goes all the same.
        if (!rec.get("listed").boolean()) unbindFolder(rec.get("mountPoint").str(), true);
        mounts.pop_back();
        dropMnttab(rec);
    }
}

// These two reach mnttab only: the caller keeps the state's mount list in step, and must pass the
// same field values to both for the line to be found again.
void mnttabAdd(const Json& m) { addMnttab(m); }
void mnttabDrop(const Json& m) { dropMnttab(m); }

}  // namespace hostsim
