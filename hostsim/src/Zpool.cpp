// zpool, zdb and fmadm, and the pool model they share with zfs (Pools.h).

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <optional>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <regex>
#include <set>

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "hostsim/src/Pools.h"

namespace hostsim {

namespace fs = boost::filesystem;

namespace {

// Answers zpool, zdb -l and fmadm from a JSON state instead of real disks, and supplies the pool
// functions declared in Pools.h. A pool lives in state["zpools"] while it is imported, and
// writeLabels copies its whole record onto each member LUN, so that import can rebuild it after
// export has erased the entry. Device operands run through vdevArgs, resolveAll and checkDevices
// before addMembers alters the state. The order in create is fixed: members first, then the state
// entry, then dataset folders, labels and mounts, because the later steps look the pool up by name
// and read its first member. Commands that alter the state set c.changed; in general 2 is returned
// for bad usage and 1 for a failed operation.
constexpr int64_t kPoolVersion = 29;
constexpr uint64_t kMinDevice = 64ull << 20;  // smaller devices are refused, as by ZFS
// Taken off each larger slice by usableBytes; it also sets the limit below which a slice is simply
// halved.
constexpr uint64_t kLabelReserve = 4ull << 20;

// Clears the top bit so that the value stays positive as int64_t, and draws again on zero. A minus
// sign would break zpool import by number, which takes an operand for a GUID only when all its
// characters are digits.
int64_t randomGuid() {
    static std::mt19937_64 gen(std::random_device{}());
    uint64_t v = 0;
    while (v == 0) v = gen() & 0x7FFFFFFFFFFFFFFFull;
    return static_cast<int64_t>(v);
}

// The attribute lets the compiler check the arguments against the format, which a variadic
// function otherwise loses.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, f);
    // vsnprintf cuts the text at 1023 characters rather than overrun the buffer, so long texts are
    // joined from several calls or with +.
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// Looks the slice up in the layout that the LUN's label type gives for its size in sectors. 0
// stands for a slice that is missing, empty or reserved, and callers use it as "no such slice".
uint64_t sliceBytes(const Json& lun, int slice) {
    const auto sectors = static_cast<uint64_t>(lun.get("size").num()) / kSector;
    for (const Slice& s : labelSlices(lun.get("label").str(), sectors))
        if (s.num == slice && s.tag != kTagReserved) return s.size * kSector;
    return 0;
}

// Takes the reserve off and rounds down to 256 KiB: a slice of 100 MiB + 100 KiB gives 96 MiB +
// 100 KiB, then 96 MiB.
uint64_t usableBytes(uint64_t slice) {
    // Up to 8 MiB the slice is halved instead. Without this branch a slice below 4 MiB would wrap
    // round in the unsigned subtraction and come out huge; 0 stays 0.
    if (slice <= 2 * kLabelReserve) return slice / 2;
    return (slice - kLabelReserve) & ~((256ull << 10) - 1);
}

// One visible path is enough. A member whose LUN has left the state counts as unreachable, which
// poolHealth turns into UNAVAIL for the whole pool.
bool memberReachable(const Json& state, const Json& member) {
    const Json* lun = findLun(state, member.get("lun").str());
    if (!lun) return false;
    for (const Json& p : lun->get("paths").items())
        if (pathVisible(state, lun->get("id").str(), p.str())) return true;
    return false;
}

// The name a member has in zpool status: the whole disk, or the slice it was given as.
// The first path that leads to the LUN, else its first path.
std::string lunPath(const Json& state, const Json& lun) {
    // Remembers the first path as a fallback, so a LUN with no visible path still gets a stable
    // name. A LUN with no paths at all yields an empty string.
    std::string path;
    for (const Json& p : lun.get("paths").items()) {
        if (pathVisible(state, lun.get("id").str(), p.str())) return p.str();
        if (path.empty()) path = p.str();
    }
    return path;
}

std::string memberName(const Json& state, const Json& member) {
    const Json* lun = findLun(state, member.get("lun").str());
    // With the LUN gone there is no path to show, so its id takes that place.
    const std::string path = lun ? lunPath(state, *lun) : member.get("lun").str();
    // A whole disk is stored with slice 0 but shown without it: c2t5d0 when given as a disk,
    // c2t5d0s0 when given as a slice.
    return member.get("whole").boolean() ? path : path + "s" + std::to_string(member.get("slice").num());
}

// A device operand of zpool create/add: c2t5d0 (the whole disk), c2t5d0s0, /dev/dsk/....
struct Device {
    // node is the /dev/dsk name used in messages, even when the operand was a raw or short name.
    // lun and path stay empty if the node could not be matched to a LUN.
    std::string lun, path, node;
    // Stays -1 when the operand has neither the disk nor the slice form.
    int slice = -1;
    bool whole = false;
    // Empty means the device was resolved. Test it before using the other fields, as they may be
    // only partly filled.
    std::string error;
};

// Reduces the operand to a disk name and a slice, stats the matching node and asks nodeOf which
// LUN and path its device number belongs to. Failures are reported in d.error, not printed.
Device resolveDevice(const Json& state, const std::string& arg) {
    Device d;
    std::string name = arg;
    for (const char* prefix : {"/dev/dsk/", "/dev/rdsk/"})
        if (name.rfind(prefix, 0) == 0) name = name.substr(std::strlen(prefix));
    // regex_match must fit the whole name, so trailing characters make a name match neither
    // pattern. Target digits may be hexadecimal, as in long WWN-style names.
    static const std::regex disk("c[0-9]+t[0-9A-Fa-f]+d[0-9]+");
    static const std::regex slice("(c[0-9]+t[0-9A-Fa-f]+d[0-9]+)s([0-9]+)");
    std::smatch m;
    std::string base;
    if (std::regex_match(name, disk)) {
        base = name;
        // A whole disk is used through its slice 0, which is where the pool's data and label are
        // then looked for.
        d.slice = 0;
        d.whole = true;
    } else if (std::regex_match(name, m, slice)) {
        base = m[1].str();
        // Three digits at most reach std::stoi, so an endless number cannot make it throw:
        // s99999999999 becomes 999 and is turned down by the limit of 7 below.
        d.slice = std::stoi(m[2].str().substr(0, 3));
    }
    // c2t5d0 becomes /dev/dsk/c2t5d0s0. A name that fits no pattern is kept as typed, so that the
    // error message can quote it.
    d.node = "/dev/dsk/" + (base.empty() ? name : base + "s" + std::to_string(d.slice));
    struct stat st;
    // stat is tried only for a name that was understood and a slice from 0 to 7; the result must
    // be a block device, or info stays empty.
    const auto info = (!base.empty() && d.slice <= 7 && ::stat(d.node.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
                          ? nodeOf(state, st.st_rdev)
                          : std::nullopt;
    // The three failures are told apart in order: no known LUN behind the node, a LUN whose path
    // is not visible, and a slice without space.
    if (!info || info->lun.empty() || !findLun(state, info->lun)) {
        d.error = "cannot open '" + d.node + "': No such file or directory";
        return d;
    }
    d.lun = info->lun;
    d.path = info->path;
    if (!pathVisible(state, d.lun, d.path)) {
        d.error = "cannot open '" + d.node + "': I/O error";
        return d;
    }
    // Only a slice operand needs space already. A whole disk may still carry another label, which
    // addMembers replaces with an EFI one.
    if (!d.whole && sliceBytes(*findLun(state, d.lun), d.slice) == 0)
        d.error = "cannot open '" + d.node + "': No such device or address";
    return d;
}

// Returns the reason a name is refused, or an empty string when it is fine. Import relies on the
// rule that a name begins with a letter: an operand made of digits alone can then only be a GUID.
std::string poolNameError(const std::string& name) {
    if (name.empty()) return "name must begin with a letter";
    if (!std::isalpha(static_cast<unsigned char>(name[0]))) return "name must begin with a letter";
    for (char ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)) && !std::strchr("_-.:", ch))
            return fmt("invalid character '%c' in pool name", ch);
    // Matches the full name, hence the trailing wildcards: mirror1, logs and c0data are reserved,
    // while cdata is not, because a digit must follow the c.
    static const std::regex reserved("(mirror|raidz|spare|log).*|c[0-9].*");
    if (std::regex_match(name, reserved)) return "name is reserved";
    return {};
}

bool listed(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

void usage(const std::string& text) { err("usage:\n" + text); }

// The checks zpool create and add make of each device; "" when all may be used.
std::string checkDevices(const Json& state, const std::vector<Device>& devs, bool force) {
    // Two lists: must holds conflicts that stand even with -f, may holds old contents that -f
    // allows to be overwritten.
    std::string must, may;
    std::set<std::string> seen;
    for (const Device& d : devs) {
        // Repeats are found by LUN, not by node name, so two slices of one LUN, or one LUN given
        // through two paths, also count as given twice.
        if (!seen.insert(d.lun).second) {
            must += d.node + " is specified more than once\n";
            continue;
        }
        // Dereferenced without a test: resolveAll returns devices only when each one's LUN was
        // found in the state.
        const Json& lun = *findLun(state, d.lun);
        // A whole disk conflicts with a mount of any of its slices, a slice operand only with a
        // mount of that same slice.
        for (const Json& m : state.get("mounts").items())
            if (m.get("lun").str() == d.lun && (d.whole || m.get("slice").num(-1) == d.slice))
                must += d.node + " is currently mounted on " + m.get("mountPoint").str() + ". Please see umount(1M).\n";
        // The test is per LUN: a LUN with one slice in an imported pool cannot give another slice
        // to a pool.
        const std::string active = poolOfLun(state, d.lun);
        if (!active.empty()) {
            must += d.node + " is part of active ZFS pool " + active + ". Please see zpool(1M).\n";
            continue;
        }
        // No imported pool owns the LUN at this point, so a label here was left by an exported
        // pool or by one this state does not hold.
        const Json& label = lun.get("zpool");
        if (label.isObject() && (d.whole || label.get("slice").num() == d.slice))
            may += d.node + " is part of exported or potentially active ZFS pool " + label.get("name").str() +
                   ". Please see zpool(1M).\n";
        else if (lun.get("fs").get("s" + std::to_string(d.slice)).str() == "ufs")
            may += d.node + " contains a ufs filesystem.\n";
    }
    // Reported before the other list and whatever force says, so -f never hides a conflict that
    // has to be cleared by hand.
    if (!must.empty()) return "invalid device list\nthe following errors must be manually repaired:\n" + must;
    if (!may.empty() && !force) return "invalid device list\nuse '-f' to override the following errors:\n" + may;
    return {};
}

// Parses "[-f] [-o p=v]... [-O p=v]... [-m MP] POOL DEV..." of create and add.
struct VdevArgs {
    // Lets checkDevices pass over leftover labels and filesystems, but not over mounts, active
    // pools or repeated devices.
    bool force = false;
    // From -o and -O in turn. Being maps, they keep the last value when a property is given twice.
    std::map<std::string, std::string> poolProps, fsProps;
    // From -m; empty when the option was not given.
    std::string mountpoint;
    // The pool name comes first, then the devices. Callers check for at least two entries before
    // using them.
    std::vector<std::string> operands;
    std::string error;
};

// Starts at 1 because a[0] is the subcommand itself. It stops at the first bad option and leaves
// the reason in error; printing it is up to the caller.
VdevArgs vdevArgs(const std::vector<std::string>& a, bool create) {
    VdevArgs v;
    for (size_t i = 1; i < a.size(); ++i) {
        const std::string& w = a[i];
        // The first operand ends the options: whatever follows the pool name is taken as a device,
        // even with a leading dash.
        if (!v.operands.empty() || w.empty() || w[0] != '-') {
            v.operands.push_back(w);
            continue;
        }
        if (w == "-f") {
            // The one option that add takes; -o, -O and -m need create to be true.
            v.force = true;
        } else if (create && (w == "-o" || w == "-O" || w == "-m")) {
            // Moves on to the option's value. At the end of the list there is none, and a[i] must
            // not be read.
            if (++i == a.size()) {
                v.error = "missing argument for '" + w.substr(1) + "' option";
                return v;
            }
            if (w == "-m") {
                v.mountpoint = a[i];
                continue;
            }
            // Splits at the first '=', so the value may contain more of them or be empty, but the
            // name may not be empty. For version=28, eq is 7, giving "version" and "28".
            const size_t eq = a[i].find('=');
            if (eq == std::string::npos || eq == 0) {
                v.error = "missing '=' for -" + w.substr(1) + " option";
                return v;
            }
            (w == "-o" ? v.poolProps : v.fsProps)[a[i].substr(0, eq)] = a[i].substr(eq + 1);
        } else {
            v.error = "invalid option '" + w.substr(1) + "'";
            return v;
        }
    }
    return v;
}

// All or nothing: the first operand that fails sets error and empties the result, so callers never
// act on part of the list.
std::vector<Device> resolveAll(const Json& state, const std::vector<std::string>& names, std::string& error) {
    std::vector<Device> devs;
    for (const std::string& n : names) {
        // Grouping words are caught before the device lookup, which would otherwise report them as
        // missing files.
        if (n == "mirror" || n.rfind("raidz", 0) == 0 || n == "log" || n == "cache" || n == "spare") {
            error = "hostsim: zpool: vdev type " + n + " is not simulated";
            return {};
        }
        Device d = resolveDevice(state, n);
        if (!d.error.empty()) {
            error = d.error;
            return {};
        }
        devs.push_back(d);
    }
    return devs;
}

// The devices after the pool name, when all may be used; prints why not otherwise.
bool usableDevices(const Json& state, const VdevArgs& v, std::vector<Device>& devs) {
    std::string error;
    // Skips the pool name. This needs at least one operand, which both callers have made sure of.
    devs = resolveAll(state, std::vector<std::string>(v.operands.begin() + 1, v.operands.end()), error);
    // Only run on a fully resolved list, since checkDevices dereferences the LUN of each device.
    if (error.empty()) error = checkDevices(state, devs, v.force);
    if (error.empty()) return true;
    // The text of checkDevices already ends with a line break, the resolver's one-line errors do
    // not.
    err(error + (error.back() == '\n' ? "" : "\n"));
    return false;
}

// Adds the devices to the pool's members: whole disks get an EFI label first.
void addMembers(Json& state, Json& pool, const std::vector<Device>& devs) {
    // Read once, so all devices added by one command share a createTxg. zpoolAdd raises the pool's
    // txg first for that reason.
    const int64_t txg = pool.get("txg").num();
    for (const Device& d : devs) {
        // Must come first: the old label tells which slice holds the old dataset folders, and both
        // go before the LUN is given to the new pool.
        dropPoolData(state, d.lun);
        Json& lun = *findLun(state, d.lun);
        // A disk that already has an EFI label keeps it, so its slices are not laid out again.
        if (d.whole && lun.get("label").str() != "efi") applyLabel(state, d.lun, "efi");
        // Forgets the filesystem recorded on the slice, which checkDevices would otherwise go on
        // reporting.
        lun["fs"].erase("s" + std::to_string(d.slice));
        Json m = Json::object();
        m["lun"] = d.lun;
        m["slice"] = d.slice;
        m["whole"] = d.whole;
        m["guid"] = randomGuid();
        // Counts the members present before the push, so the first gets 23, the second 27 and the
        // third 31.
        m["metaslabArray"] = static_cast<int64_t>(23 + 4 * pool.get("members").size());
        m["createTxg"] = txg;
        pool["members"].push(m);
    }
}

// A mounted folder lies on another device than its parent, so differing st_dev values give it
// away. If either lstat fails, for instance because the folder is missing, the answer is false.
bool isMountPointDir(const std::string& dir) {
    struct stat a, b;
    return ::lstat(dir.c_str(), &a) == 0 && ::lstat((dir + "/..").c_str(), &b) == 0 && a.st_dev != b.st_dev;
}

// The tmpfs of each dataset grows with its pool.
void growDatasetFolders(const Json& state, const Json& pool) {
    // Every dataset folder gets the size of the entire pool, since datasets draw on shared space
    // rather than on a fixed part.
    const std::string opts = "size=" + std::to_string(poolBytes(state, pool)) + ",mode=0755";
    for (const Json& ds : pool.get("datasets").items()) {
        const std::string dir = datasetDir(pool, ds);
        // The remount is tried only in a private mount namespace, as root, and on a folder that is
        // a mount already. This keeps the mounts of the real host out of reach and skips plain
        // folders.
        if (inPrivateNamespace() && ::geteuid() == 0 && isMountPointDir(dir))
            ::mount("hostsim", dir.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, opts.c_str());
    }
}

// ---- zpool status, list, get ----

std::optional<PropValue> poolProperty(Json& state, const std::string& name, const std::string& prop);

// Collects the rows first, because the column width depends on the longest name, and then writes
// the header, the advice for the health, the table and, with dedup set, the DDT part.
std::string statusOf(Json& state, const std::string& name, const Json& pool, bool dedup) {
    const std::string health = poolHealth(state, pool);
    std::vector<std::pair<std::string, std::string>> rows;  // (name with indent, state)
    // One entry per member, while rows also holds the pool at index 0; the note for rows[i] is
    // therefore notes[i - 1].
    std::vector<std::string> notes;
    rows.push_back({name, health});
    // A state set on the pool shows on its first reachable member too.
    bool marked = health == "ONLINE" || health == "UNAVAIL";
    for (const Json& m : pool.get("members").items()) {
        std::string s = "ONLINE", note;
        // Unreachable members are marked one by one, and a single one is enough for poolHealth to
        // have made the pool UNAVAIL.
        if (!memberReachable(state, m)) {
            s = "UNAVAIL";
            note = "  cannot open";
        } else if (!marked) {
            // With the pool set to DEGRADED and two reachable members, the first shows DEGRADED
            // and the second ONLINE, because marked is now true.
            s = health;
            marked = true;
        }
        rows.push_back({"  " + memberName(state, m), s});
        notes.push_back(note);
    }
    // Ten is the narrowest NAME column; longer names widen it for all rows, header included.
    size_t width = 10;
    for (const auto& r : rows) width = std::max(width, r.first.size());
    std::string t = "  pool: " + name + "\n state: " + health + "\n";
    if (health == "DEGRADED")
        t += "status: One or more devices has experienced an unrecoverable error.  An\n"
             "\tattempt was made to correct the error.  Applications are unaffected.\n"
             "action: Determine if the device needs to be replaced, and clear the errors\n"
             "\tusing 'zpool clear' or replace the device with 'zpool replace'.\n";
    else if (health != "ONLINE")
        t += "status: One or more devices could not be opened.  There are insufficient\n"
             "\treplicas for the pool to continue functioning.\n"
             "action: Attach the missing device and online it using 'zpool online'.\n";
    t += " scrub: none requested\nconfig:\n\n";
    t += fmt("\t%-*s  %-8s %5s %5s %5s\n", static_cast<int>(width), "NAME", "STATE", "READ", "WRITE", "CKSUM");
    for (size_t i = 0; i < rows.size(); ++i)
        t += fmt("\t%-*s  %-8s %5s %5s %5s%s\n", static_cast<int>(width), rows[i].first.c_str(),
                 rows[i].second.c_str(), "0", "0", "0", i == 0 ? "" : notes[i - 1].c_str());
    t += "\nerrors: No known data errors\n";
    // The rest is for -D only.
    if (!dedup) return t;
    // Turns true as soon as one dataset has dedup at anything but "off"; if none has, there is no
    // table to print.
    bool on = false;
    for (const Json& ds : pool.get("datasets").items()) {
        Dataset d;
        // The root dataset is stored with an empty name and is addressed by the pool name alone,
        // others as pool/name.
        if (findDataset(state, ds.get("name").str().empty() ? name : name + "/" + ds.get("name").str(), d))
            on = on || datasetProperty(state, d, "dedup").value != "off";
    }
    if (!on) return t + "\n dedup: no DDT entries\n";
    // The allocated logical size is the pool's use; the referenced one that times the ratio.
    Dataset root;
    findDataset(state, name, root);
    // usedbytes is a plain decimal count in text form, not a shortened size such as 1.50K, so it
    // can be parsed and calculated with.
    const uint64_t used = std::strtoull(datasetProperty(state, root, "usedbytes").value.c_str(), nullptr, 10);
    const std::string ratioText = poolProperty(state, name, "dedupratio")->value;
    // strtod stops at the trailing x, so "1.00x" reads as 1. The floor of 1 keeps the referenced
    // size from falling below the allocated one.
    const double ratio = std::max(1.0, std::strtod(ratioText.c_str(), nullptr));
    const auto refd = static_cast<uint64_t>(std::llround(static_cast<double>(used) * ratio));
    // Rounds up to whole 128 KiB blocks, with one as the minimum: 300 KiB in use gives 3 blocks,
    // and a ratio of 2.00x then gives 6 referenced blocks and 600 KiB.
    const uint64_t blocks = std::max<uint64_t>(1, (used + (128 << 10) - 1) / (128 << 10));
    const auto rblocks = static_cast<uint64_t>(std::llround(static_cast<double>(blocks) * ratio));
    const std::string a = niceSize(used), r = niceSize(refd);
    t += fmt("\n dedup: DDT entries %" PRIu64 ", size 320 on disk, 160 in core\n\n", blocks);
    t += "bucket              allocated                       referenced          \n"
         "______   ______________________________   ______________________________\n"
         "refcnt   blocks   LSIZE   PSIZE   DSIZE   blocks   LSIZE   PSIZE   DSIZE\n"
         "------   ------   -----   -----   -----   ------   -----   -----   -----\n";
    // All blocks are put in the refcnt 1 bucket, so the Total row carries the same figures.
    for (const char* label : {"1", "Total"})
        t += fmt("%6s   %6s   %5s   %5s   %5s   %6s   %5s   %5s   %5s\n", label, niceSize(blocks).c_str(), a.c_str(),
                 a.c_str(), a.c_str(), niceSize(rblocks).c_str(), r.c_str(), r.c_str(), r.c_str());
    return t;
}

// The pool's use is the usedbytes of its root dataset. An unknown pool gives 0 rather than an
// error.
uint64_t poolUsed(Json& state, const std::string& name) {
    Dataset root;
    if (!findDataset(state, name, root)) return 0;
    return std::strtoull(datasetProperty(state, root, "usedbytes").value.c_str(), nullptr, 10);
}

// A pool property: (value, source), or nullopt when unknown.
std::optional<PropValue> poolProperty(Json& state, const std::string& name, const std::string& prop) {
    // The pool must exist: the pointer is used unchecked, so commands test the name with findPool
    // beforehand.
    Json& pool = *findPool(state, name);
    Dataset root;
    findDataset(state, name, root);
    // An override on the root dataset wins over everything below, including calculated values such
    // as size or dedupratio, and brings its own source.
    if (const Json* o = root.rec->get("overrides").find(prop))
        return PropValue{o->get("value").str(), o->get("source").str()};
    // Use is capped at the pool's size, otherwise size - used could wrap round and free would show
    // an enormous number.
    const uint64_t size = poolBytes(state, pool), used = std::min(size, poolUsed(state, name));
    // A value set on the pool is reported with source "local", a built-in one with "default".
    // Calculated properties do not pass through here and show "-".
    const auto local = [&](const std::string& p, const std::string& dflt) {
        const Json* v = pool.get("props").find(p);
        return v ? PropValue{v->str(), "local"} : PropValue{dflt, "default"};
    };
    if (prop == "size") {
        // sizeText alters only the size shown; capacity and free are still worked out from the
        // members.
        const Json* text = pool.find("sizeText");
        return PropValue{text ? text->str() : niceSize(size), "-"};
    }
    // Whole percent, rounded down: 3 GiB used of 8 GiB gives 37%. A pool of size 0, as when all
    // its LUNs are gone, gives 0% instead of a division by zero.
    if (prop == "capacity") return PropValue{std::to_string(size ? used * 100 / size : 0) + "%", "-"};
    if (prop == "allocated") return PropValue{niceSize(used), "-"};
    if (prop == "free") return PropValue{niceSize(size - used), "-"};
    if (prop == "health") return PropValue{poolHealth(state, pool), "-"};
    if (prop == "guid") return PropValue{std::to_string(pool.get("guid").num()), "-"};
    if (prop == "dedupratio") return PropValue{"1.00x", "-"};
    if (prop == "readonly") return PropValue{"off", "-"};
    if (prop == "version") return local(prop, std::to_string(kPoolVersion));
    if (prop == "altroot" || prop == "bootfs" || prop == "cachefile") return local(prop, "-");
    if (prop == "delegation") return local(prop, "on");
    if (prop == "autoreplace" || prop == "listsnapshots" || prop == "autoexpand") return local(prop, "off");
    if (prop == "dedupditto") return local(prop, "0");
    if (prop == "failmode") return local(prop, "wait");
    return std::nullopt;
}

// Both the order of "get all" and the list of valid names. Each entry needs an answer in
// poolProperty, because list and get dereference its result without a test once a name has passed
// this list.
const std::vector<std::string>& poolProperties() {
    static const std::vector<std::string> all = {
        "size",      "capacity",   "altroot",   "health",     "guid",          "version",
        "bootfs",    "delegation", "autoreplace", "cachefile", "failmode",     "listsnapshots",
        "autoexpand", "dedupditto", "dedupratio", "free",      "allocated",    "readonly"};
    return all;
}

// Used when a command is given no pool names, which then means all imported pools.
std::vector<std::string> importedPools(const Json& state) { return state.get("zpools").keys(); }

// Returns the exit status along with the message, so callers can pass it straight on.
int noSuchPool(const std::string& name) {
    err("cannot open '" + name + "': no such pool\n");
    return 1;
}

int zpoolStatus(Call& c) {
    Json& state = c.state();
    bool dedup = false, onlyBad = false;
    std::vector<std::string> names;
    for (size_t i = 1; i < c.args.size(); ++i) {
        const std::string& a = c.args[i];
        if (a == "-D") dedup = true;
        else if (a == "-x") onlyBad = true;
        else if (a == "-v") continue;
        else if (!a.empty() && a[0] == '-') {
            err("invalid option '" + a.substr(1) + "'\n");
            usage("\tstatus [-vxD] [pool] ...\n");
            return 2;
        } else names.push_back(a);
    }
    // All names are checked before anything is printed, so one unknown pool leaves no partial
    // output.
    for (const auto& n : names)
        if (!findPool(state, n)) return noSuchPool(n);
    if (names.empty()) names = importedPools(state);
    if (names.empty()) {
        out("no pools available\n");
        return 0;
    }
    std::string text;
    for (const auto& n : names) {
        const Json& pool = *findPool(state, n);
        // poolHealth is asked rather than the stored health, so a pool that has lost its paths is
        // still listed with -x.
        if (onlyBad && poolHealth(state, pool) == "ONLINE") continue;
        // A blank line goes between pools, not before the first one; testing text instead of an
        // index keeps this right when -x skips pools.
        text += (text.empty() ? "" : "\n") + statusOf(state, n, pool, dedup);
    }
    // Empty text under -x means that each pool was skipped as ONLINE.
    if (onlyBad && text.empty()) text = "all pools are healthy\n";
    out(text);
    return 0;
}

int zpoolList(Call& c) {
    Json& state = c.state();
    bool scripted = false;
    std::vector<std::string> fields = {"name", "size", "allocated", "free", "capacity", "health", "altroot"};
    std::vector<std::string> names;
    for (size_t i = 1; i < c.args.size(); ++i) {
        const std::string& a = c.args[i];
        if (a == "-H") scripted = true;
        else if (a == "-o") {
            if (++i == c.args.size()) {
                err("missing argument for 'o' option\n");
                return 2;
            }
            // Replaces the default columns entirely; a later -o replaces an earlier one.
            fields = split(c.args[i], ',');
        } else if (!a.empty() && a[0] == '-') {
            err("invalid option '" + a.substr(1) + "'\n");
            usage("\tlist [-H] [-o property[,...]] [pool] ...\n");
            return 2;
        } else names.push_back(a);
    }
    static const std::map<std::string, std::string> alias = {
        {"alloc", "allocated"}, {"cap", "capacity"}, {"dedup", "dedupratio"}};
    // Short names are swapped for full ones before the check, since poolProperties and
    // poolProperty know only the full names: cap becomes capacity.
    for (auto& f : fields) {
        if (alias.count(f)) f = alias.at(f);
        // name is let through separately because it is not a pool property; its column is filled
        // from the pool's own name.
        if (f != "name" && !listed(poolProperties(), f)) {
            err("bad property list: invalid property '" + f + "'\n");
            return 2;
        }
    }
    for (const auto& n : names)
        if (!findPool(state, n)) return noSuchPool(n);
    if (names.empty()) names = importedPools(state);
    // With -H the message is left out: the empty table prints nothing, so a script reads zero
    // lines as zero pools.
    if (names.empty() && !scripted) {
        out("no pools available\n");
        return 0;
    }
    std::vector<std::string> header;
    for (const auto& f : fields) {
        static const std::map<std::string, std::string> head = {
            {"allocated", "ALLOC"}, {"capacity", "CAP"}, {"dedupratio", "DEDUP"}};
        // Headings are the property name in capitals, except for the three with a shorter form:
        // capacity is headed CAP, free is headed FREE.
        header.push_back(head.count(f) ? head.at(f) : upper(f));
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& n : names) {
        std::vector<std::string> r;
        // The dereference holds because each field was checked against poolProperties above.
        for (const auto& f : fields) r.push_back(f == "name" ? n : poolProperty(state, n, f)->value);
        rows.push_back(r);
    }
    out(columns(header, rows, scripted, false));
    return 0;
}

int zpoolGet(Call& c) {
    Json& state = c.state();
    bool scripted = false;
    std::vector<std::string> operands;
    for (size_t i = 1; i < c.args.size(); ++i) {
        const std::string& a = c.args[i];
        // -H counts only before the first operand. Any other dashed word becomes an operand and is
        // then turned down as an invalid property if it comes first.
        if (a == "-H" && operands.empty()) scripted = true;
        else operands.push_back(a);
    }
    if (operands.empty()) {
        err("missing property argument\n");
        usage("\tget [-H] <\"all\" | property[,...]> <pool> ...\n");
        return 2;
    }
    std::vector<std::string> props = split(operands[0], ',');
    // "all" works only as the complete operand; inside a list, as in size,all, it fails the check
    // below as an unknown property.
    if (operands[0] == "all") props = poolProperties();
    for (const auto& p : props)
        if (p != "name" && !listed(poolProperties(), p)) {
            err("bad property list: invalid property '" + p + "'\n");
            usage("\tget [-H] <\"all\" | property[,...]> <pool> ...\n");
            return 2;
        }
    std::vector<std::string> names(operands.begin() + 1, operands.end());
    // Pool names are tested before the first row is built, because poolProperty needs an existing
    // pool.
    for (const auto& n : names)
        if (!findPool(state, n)) return noSuchPool(n);
    if (names.empty()) names = importedPools(state);
    std::vector<std::vector<std::string>> rows;
    for (const auto& n : names)
        for (const auto& p : props) {
            const PropValue v = p == "name" ? PropValue{n, "-"} : *poolProperty(state, n, p);
            rows.push_back({n, p, v.value, v.source});
        }
    // The switch asks for tab-separated fields but keeps the header, whereas -H drops the header
    // too.
    out(columns({"NAME", "PROPERTY", "VALUE", "SOURCE"}, rows, scripted, switchOn(state, "zpool-get-tabs")));
    return 0;
}

// ---- create, add, export, import, clear ----

int zpoolCreate(Call& c) {
    Json& state = c.state();
    const VdevArgs v = vdevArgs(c.args, true);
    const char* use = "\tcreate [-fn] [-o property=value] ... [-O file-system-property=value] ...\n"
                      "\t    [-m mountpoint] [-R root] <pool> <vdev> ...\n";
    // A parse error takes precedence over a missing operand, and the message tells a missing name
    // from a missing device.
    if (!v.error.empty() || v.operands.size() < 2) {
        err((v.error.empty() ? std::string(v.operands.empty() ? "missing pool name" : "missing device list")
                             : v.error) + "\n");
        usage(use);
        return 2;
    }
    const std::string name = v.operands[0];
    const std::string bad = poolNameError(name);
    if (!bad.empty()) {
        err("cannot create '" + name + "': " + bad + "\n");
        return 1;
    }
    // Property names are tested here, before any device is touched; their values are stored as
    // given.
    for (const auto& [p, val] : v.poolProps)
        if (!listed(poolProperties(), p) || p == "size" || p == "health" || p == "guid") {
            err("property '" + p + "' is not a valid pool property\n");
            return 2;
        }
    for (const auto& [p, val] : v.fsProps)
        if (!knownDatasetProperty(p)) {
            err("cannot create '" + name + "': invalid property '" + p + "'\n");
            return 1;
        }
    if (findPool(state, name)) {
        err("cannot create '" + name + "': pool already exists\n");
        return 1;
    }
    std::vector<Device> devs;
    if (!usableDevices(state, v, devs)) return 1;
    // The last test before anything is modified, so a refused create leaves LUNs, labels and state
    // as they were.
    for (const Device& d : devs) {
        const Json& lun = *findLun(state, d.lun);
        // A whole disk is measured by its raw size, because its EFI label may not be written yet;
        // a slice by its place in the current label.
        const uint64_t bytes = d.whole ? static_cast<uint64_t>(lun.get("size").num()) : sliceBytes(lun, d.slice);
        if (bytes < kMinDevice) {
            err("cannot create '" + name + "': one or more devices is less than the minimum size (64M)\n");
            return 1;
        }
    }
    Json pool = Json::object();
    pool["guid"] = randomGuid();
    pool["version"] = kPoolVersion;
    pool["hostid"] = static_cast<int64_t>(0x8a3c2f1);
    // Has to be set before addMembers, which copies it into each member as createTxg.
    pool["txg"] = 4;
    pool["members"] = Json::array();
    pool["health"] = "ONLINE";
    pool["props"] = Json::object();
    for (const auto& [p, val] : v.poolProps) pool["props"][p] = val;
    Json root = Json::object();
    // The empty name marks the root dataset. Its folder is d0, which is why nextDir starts at 1.
    root["name"] = "";
    root["dir"] = "d0";
    root["created"] = static_cast<int64_t>(::time(nullptr));
    root["props"] = Json::object();
    for (const auto& [p, val] : v.fsProps) root["props"][p] = val;
    // Applied after the -O properties, so -m wins over -O mountpoint=... when both are given.
    if (!v.mountpoint.empty()) root["props"]["mountpoint"] = v.mountpoint;
    pool["datasets"] = Json::array();
    pool["datasets"].push(root);
    pool["nextDir"] = 1;
    // The members must be in place before the folder is made, since datasetDir builds its path
    // from the first one.
    addMembers(state, pool, devs);
    state["zpools"][name] = pool;
    // Looks the pool up again: from here on the entry in the state is the one to work with, not
    // the local variable.
    makeDatasetFolder(state, *findPool(state, name), findPool(state, name)->get("datasets").at(0));
    writeLabels(state, name, false);
    c.changed = true;
    // Mount errors are printed but do not change the result, as the pool exists by now.
    for (const auto& e : mountPoolDatasets(state, name)) err(e + "\n");
    return 0;
}

int zpoolAdd(Call& c) {
    Json& state = c.state();
    // false limits the options to -f; pool and file-system properties belong to create.
    const VdevArgs v = vdevArgs(c.args, false);
    if (!v.error.empty() || v.operands.size() < 2) {
        err((v.error.empty() ? std::string(v.operands.empty() ? "missing pool name" : "missing device list")
                             : v.error) + "\n");
        usage("\tadd [-fn] <pool> <vdev> ...\n");
        return 2;
    }
    const std::string name = v.operands[0];
    Json* pool = findPool(state, name);
    if (!pool) return noSuchPool(name);
    std::vector<Device> devs;
    if (!usableDevices(state, v, devs)) return 1;
    (*pool)["txg"] = pool->get("txg").num() + 1;
    // Runs after the txg was raised, so new members can be told from older ones by their
    // createTxg.
    addMembers(state, *pool, devs);
    // Rewrites the labels of old members too. If they kept the earlier txg and member list,
    // findImportable would sort old and new devices into separate pools.
    writeLabels(state, name, false);
    // Comes after the new members are in the state, because the folder size is taken from
    // poolBytes.
    growDatasetFolders(state, *findPool(state, name));
    c.changed = true;
    return 0;
}

int zpoolExport(Call& c) {
    Json& state = c.state();
    bool force = false;
    std::vector<std::string> names;
    for (size_t i = 1; i < c.args.size(); ++i) {
        if (c.args[i] == "-f") force = true;
        else if (!c.args[i].empty() && c.args[i][0] == '-') {
            err("invalid option '" + c.args[i].substr(1) + "'\n");
            usage("\texport [-f] <pool> ...\n");
            return 2;
        } else names.push_back(c.args[i]);
    }
    if (names.empty()) {
        err("missing pool argument\n");
        usage("\texport [-f] <pool> ...\n");
        return 2;
    }
    // One failing pool does not stop the others; rc keeps the failure for the end.
    int rc = 0;
    for (const auto& n : names) {
        if (!findPool(state, n)) {
            rc = noSuchPool(n);
            continue;
        }
        // Nothing else happens to a pool whose datasets cannot be unmounted: it stays imported and
        // its labels are not touched.
        const std::string e = unmountPoolDatasets(state, n, force);
        // Set before the error test, so a failed attempt also counts as a change of state.
        c.changed = true;
        if (!e.empty()) {
            err(e + "\n");
            rc = 1;
            continue;
        }
        Json& pool = *findPool(state, n);
        // Raised so that the labels written now form a group of their own, apart from copies of a
        // LUN made earlier.
        pool["txg"] = pool.get("txg").num() + 1;
        // Must precede the erase, since writeLabels reads the pool from the state. The exported
        // mark it leaves is what allows a later import without -f.
        writeLabels(state, n, true);
        state["zpools"].erase(n);
    }
    return rc;
}

// A pool that zpool import can see: its label and the LUN of each member.
struct Importable {
    // The label read last among the group's devices. The others differ from it in per-device
    // fields such as id and slice.
    Json label;
    std::vector<std::string> luns;  // by vdev id; "" when missing
    // Counted from 1, so that 0 can mean that no LUN was found.
    size_t newest = 0;              // the latest LUN's place in the state
    // A gap is an empty string in luns; a pool with gaps is listed but not imported.
    bool complete() const { return std::find(luns.begin(), luns.end(), "") == luns.end(); }
};

// The labelled slices below the search folders that belong to no imported pool. Labels
// written together (one pool, name and txg) make one pool; of identical copies (a LUN
// and its clone) the newest LUN is taken.
std::vector<Importable> findImportable(const Json& state, const std::vector<std::string>& places) {
    std::map<std::string, std::map<int64_t, size_t>> slots;  // group -> vdev id -> LUN order
    std::map<std::string, Json> labels;
    const auto& lunKeys = state.get("luns").keys();
    std::map<std::string, size_t> order;
    // A LUN's place in the list serves as its age: the later it stands, the newer it is taken to
    // be.
    for (size_t i = 0; i < lunKeys.size(); ++i) order[lunKeys[i]] = i;
    // Files one device node under its pool and vdev id, or ignores it quietly, since a search
    // folder may hold anything.
    const auto consider = [&](const std::string& node) {
        struct stat st;
        if (::stat(node.c_str(), &st) != 0 || !(S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode))) return;
        const auto info = nodeOf(state, st.st_rdev);
        // A LUN whose path is not visible is passed over, so its pool shows up with that member
        // missing.
        if (!info || info->lun.empty() || !pathVisible(state, info->lun, info->path)) return;
        const Json* lun = findLun(state, info->lun);
        if (!lun || !lun->get("zpool").isObject()) return;
        const Json& label = lun->get("zpool");
        // A LUN has one label but several slice nodes; only the node of the labelled slice counts.
        // LUNs in an imported pool are left out, so a pool is not offered twice.
        if (label.get("slice").num() != info->slice || !poolOfLun(state, info->lun).empty()) return;
        // The txg is part of the key, so a snapshot taken before a later change to the pool is a
        // separate candidate and never mixes with newer members.
        const std::string group = std::to_string(label.get("guid").num()) + "/" + label.get("name").str() + "/" +
                                  std::to_string(label.get("txg").num());
        auto& slot = slots[group][label.get("id").num()];
        // Stores index + 1 and keeps the highest. With the original at index 1 and its clone at
        // index 4 the slot holds 5, the clone. A LUN reached through two paths gives the same
        // number twice, which changes nothing.
        slot = std::max(slot, order[info->lun] + 1);
        labels[group] = label;
    };
    for (const std::string& place : places) {
        struct stat st;
        // A search place may be a device itself; it is then looked at alone.
        if (::stat(place.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            consider(place);
            continue;
        }
        DIR* d = ::opendir(place.c_str());
        // A folder that cannot be opened adds nothing and does not end the search.
        if (!d) continue;
        std::vector<std::string> nodes;
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') nodes.push_back(place + (place.back() == '/' ? "" : "/") + e->d_name);
        ::closedir(d);
        // readdir returns names in no fixed order; sorting makes the result the same on each run.
        std::sort(nodes.begin(), nodes.end());
        for (const auto& n : nodes) consider(n);
    }
    std::vector<Importable> out;
    for (auto& [group, bySlot] : slots) {
        Importable imp;
        imp.label = labels[group];
        // The label says how many members the pool should have, which is how missing ones are
        // noticed. At least one slot is made even for an empty list.
        const int64_t children = std::max<int64_t>(1, static_cast<int64_t>(imp.label.get("members").size()));
        for (int64_t id = 0; id < children; ++id) {
            // Undoes the + 1: a stored 5 is lunKeys[4], while 0 leaves the slot empty.
            const size_t o = bySlot.count(id) ? bySlot[id] : 0;
            imp.luns.push_back(o ? lunKeys[o - 1] : "");
            imp.newest = std::max(imp.newest, o);
        }
        out.push_back(imp);
    }
    return out;
}

void listImportable(const Json& state, const std::vector<Importable>& pools) {
    std::string t;
    for (const Importable& imp : pools) {
        const std::string name = imp.label.get("name").str();
        const std::string st = imp.complete() ? "ONLINE" : "UNAVAIL";
        std::vector<std::string> members;
        size_t width = std::max<size_t>(10, name.size());
        for (size_t i = 0; i < imp.luns.size(); ++i) {
            // Works on a copy of the member, into which the LUN actually found is put, so a clone
            // is shown under its own path and not under that of the original.
            Json m = imp.label.get("members").at(i);
            if (!imp.luns[i].empty()) m["lun"] = imp.luns[i];
            // A missing member has no path to name, so its GUID is shown instead.
            members.push_back("  " + (imp.luns[i].empty() ? std::to_string(m.get("guid").num()) : memberName(state, m)));
            width = std::max(width, members.back().size());
        }
        t += (t.empty() ? "" : "\n") + std::string("  pool: ") + name + "\n    id: " +
             std::to_string(imp.label.get("guid").num()) + "\n state: " + st + "\n";
        t += imp.complete() ? "action: The pool can be imported using its name or numeric identifier.\n"
                            : "action: The pool cannot be imported. Attach the missing\n\tdevices and try again.\n";
        t += "config:\n\n" + fmt("\t%-*s  %s\n", static_cast<int>(width), name.c_str(), st.c_str());
        for (size_t i = 0; i < members.size(); ++i)
            t += fmt("\t%-*s  %s\n", static_cast<int>(width), members[i].c_str(),
                     imp.luns[i].empty() ? "UNAVAIL  cannot open" : "ONLINE");
    }
    out(t);
}

int zpoolImport(Call& c) {
    Json& state = c.state();
    bool force = false, noMount = false;
    std::vector<std::string> places, operands;
    const char* use = "\timport [-d dir] [-D]\n\timport [-d dir] [-f] [-N] [-o opts] [-R root] <pool | id> [newpool]\n";
    for (size_t i = 1; i < c.args.size(); ++i) {
        const std::string& a = c.args[i];
        // As in vdevArgs, the first operand ends the options.
        if (!operands.empty() || a.empty() || a[0] != '-') operands.push_back(a);
        else if (a == "-f") force = true;
        else if (a == "-N") noMount = true;
        else if (a == "-d" || a == "-o" || a == "-R") {
            if (++i == c.args.size()) {
                err("missing argument for '" + a.substr(1) + "' option\n");
                usage(use);
                return 2;
            }
            // -o and -R also take the next word as their argument, but only the one of -d is kept;
            // it may be given several times.
            if (a == "-d") places.push_back(c.args[i]);
        } else {
            err("invalid option '" + a.substr(1) + "'\n");
            usage(use);
            return 2;
        }
    }
    if (operands.size() > 2) {
        err("too many arguments\n");
        usage(use);
        return 2;
    }
    for (const auto& p : places) {
        struct stat st;
        if (::stat(p.c_str(), &st) != 0) {
            err("cannot open '" + p + "': No such file or directory\n");
            return 1;
        }
        // Naming a device instead of a folder is accepted only when the switch is on;
        // findImportable handles both.
        if (!S_ISDIR(st.st_mode) && !switchOn(state, "zpool-import-d-device")) {
            err("cannot open '" + p + "': Not a directory\n");
            return 1;
        }
    }
    if (places.empty()) places.push_back("/dev/dsk");
    const std::vector<Importable> pools = findImportable(state, places);
    // Without a pool operand the command only lists what it found and changes nothing.
    if (operands.empty()) {
        if (pools.empty()) {
            err("no pools available to import\n");
            return 1;
        }
        listImportable(state, pools);
        return 0;
    }
    const std::string& want = operands[0];
    // Digits alone mean a GUID. Pool names must begin with a letter, so the two cannot be
    // confused; an empty operand is treated as a name.
    const bool byGuid = !want.empty() && std::all_of(want.begin(), want.end(), ::isdigit);
    std::vector<const Importable*> hits;
    for (const Importable& p : pools)
        if (byGuid ? std::to_string(p.label.get("guid").num()) == want : p.label.get("name").str() == want)
            hits.push_back(&p);
    if (hits.empty()) {
        err("cannot import '" + want + "': no such pool available\n");
        return 1;
    }
    // One name may belong to different pools, and then the user has to choose by number. Several
    // hits with the same GUID are copies of one pool and are settled by age.
    std::set<int64_t> guids;
    for (const Importable* h : hits) guids.insert(h->label.get("guid").num());
    if (guids.size() > 1) {
        err("cannot import '" + want + "': more than one matching pool\nimport by numeric ID instead\n");
        return 1;
    }
    // Copies of one pool: the newest.
    std::sort(hits.begin(), hits.end(), [](const Importable* x, const Importable* y) { return x->newest > y->newest; });
    // After the sort the first hit holds the latest LUN. The later checks apply to it alone: if it
    // is incomplete, an older complete copy is not tried.
    const Importable& imp = *hits[0];
    // A second operand renames the pool; the new name must pass the same rules and be unused.
    const std::string name = operands.size() == 2 ? operands[1] : imp.label.get("name").str();
    const std::string bad = poolNameError(name);
    if (!bad.empty()) {
        err("cannot import '" + want + "': " + bad + "\n");
        return 1;
    }
    if (findPool(state, name)) {
        err("cannot import '" + want + "': a pool with that name is already created/imported,\n"
            "and no additional pools with that name were found\n");
        return 1;
    }
    if (!imp.complete()) {
        err("cannot import '" + want + "': one or more devices is currently unavailable\n");
        return 1;
    }
    // State 0 is what writeLabels leaves on a pool that was never exported, so it may still be in
    // use elsewhere; -f accepts that.
    if (imp.label.get("state").num() == 0 && !force) {
        err("cannot import '" + want + "': pool may be in use from other system, it was last accessed by " +
            imp.label.get("hostname").str() + fmt(" (hostid: 0x%" PRIx64 ")\n",
                                                   static_cast<uint64_t>(imp.label.get("hostid").num())) +
            "use '-f' to import anyway\n");
        return 1;
    }
    // Turns the label back into a pool record: the fields that writeLabels added for each device
    // are taken off again.
    Json pool = imp.label;
    for (const char* k : {"name", "state", "id", "hostname", "slice"}) pool.erase(k);
    // Points the members at the LUNs found. For a clone this matters: the label still names the
    // original LUN, and the pool would otherwise work on that one's data.
    for (size_t i = 0; i < imp.luns.size(); ++i) pool["members"].at(i)["lun"] = imp.luns[i];
    pool["txg"] = pool.get("txg").num() + 1;
    // Labels carry no health, so an imported pool starts as ONLINE; unreachable members are worked
    // out separately in poolHealth.
    pool["health"] = "ONLINE";
    state["zpools"][name] = pool;
    // Needs the pool in the state with its new LUN ids, as the folders lie below the first
    // member's LUN.
    for (const Json& ds : findPool(state, name)->get("datasets").items())
        makeDatasetFolder(state, *findPool(state, name), ds);
    growDatasetFolders(state, *findPool(state, name));
    // Marks the pool as in use again and brings the new name, LUN ids and txg onto the members.
    writeLabels(state, name, false);
    c.changed = true;
    // -N leaves out the mounting only; folders and labels are already done.
    if (noMount) return 0;
    const auto errors = mountPoolDatasets(state, name);
    for (const auto& e : errors) err(e + "\n");
    // Unlike create, import reports a failed mount in its exit status, though the pool stays
    // imported.
    return errors.empty() ? 0 : 1;
}

bool poolFaulted(const Json& state, const std::string& name) {
    for (const Json& f : state.get("fmFaults").items())
        if (f.get("pool").str() == name) return true;
    return false;
}

int zpoolClear(Call& c) {
    Json& state = c.state();
    if (c.args.size() < 2 || c.args.size() > 3) {
        err(std::string(c.args.size() < 2 ? "missing pool name" : "too many arguments") + "\n");
        usage("\tclear <pool> [device]\n");
        return 2;
    }
    Json* pool = findPool(state, c.args[1]);
    if (!pool) return noSuchPool(c.args[1]);
    // Health is reset only if it is not marked sticky and no fault is on record for the pool. A
    // recorded fault has to be removed with fmadm repaired first; until then clear succeeds
    // without effect on the health.
    if (!pool->get("sticky").boolean() && !poolFaulted(state, c.args[1])) (*pool)["health"] = "ONLINE";
    c.changed = true;
    return 0;
}

// ---- zdb -l ----

std::string labelText(const Json& state, const Json& lun, const Json& label) {
    const bool equals = switchOn(state, "zdb-equals");
    // Writes one "key: value" line, or "key=value" with the switch on: line(4, "txg", "4") gives
    // four blanks and then txg: 4 or txg=4.
    const auto line = [&](int indent, const std::string& k, const std::string& v) {
        return std::string(static_cast<size_t>(indent), ' ') + k + (equals ? "=" : ": ") + v + "\n";
    };
    const auto q = [](const std::string& s) { return "'" + s + "'"; };
    const int64_t id = label.get("id").num();
    // The label's id is the index of this device in the member list, so it selects the entry that
    // describes the LUN being read.
    const Json& m = label.get("members").at(static_cast<size_t>(id));
    const std::string path = lunPath(state, lun);
    const std::string slice = "s" + std::to_string(label.get("slice").num());
    const std::string lunId = lun.get("id").str();
    std::string body;
    body += line(4, "version", std::to_string(label.get("version").num()));
    body += line(4, "name", q(label.get("name").str()));
    body += line(4, "state", std::to_string(label.get("state").num()));
    body += line(4, "txg", std::to_string(label.get("txg").num()));
    body += line(4, "pool_guid", std::to_string(label.get("guid").num()));
    body += line(4, "hostid", std::to_string(label.get("hostid").num()));
    body += line(4, "hostname", q(label.get("hostname").str()));
    // Same value as guid below: without mirrors or raidz each disk is its own top-level vdev.
    body += line(4, "top_guid", std::to_string(m.get("guid").num()));
    body += line(4, "guid", std::to_string(m.get("guid").num()));
    body += line(4, "vdev_children", std::to_string(label.get("members").size()));
    // A heading without a value, so it cannot go through line, which would add a blank or an
    // equals sign.
    body += equals ? "    vdev_tree\n" : "    vdev_tree:\n";
    body += line(8, "type", q("disk"));
    body += line(8, "id", std::to_string(id));
    body += line(8, "guid", std::to_string(m.get("guid").num()));
    body += line(8, "path", q("/dev/dsk/" + path + slice));
    std::string lower = lunId;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    // Slices become letters by counting from a: slice 0 is a, slice 6 is g. phys_path below uses
    // the same rule.
    body += line(8, "devid", q("id1,sd@n" + lower + "/" + std::string(1, static_cast<char>('a' + label.get("slice").num()))));
    body += line(8, "phys_path", q("/scsi_vhci/disk@g" + lower + ":" +
                                   std::string(1, static_cast<char>('a' + label.get("slice").num()))));
    body += line(8, "whole_disk", m.get("whole").boolean() ? "1" : "0");
    body += line(8, "metaslab_array", std::to_string(m.get("metaslabArray").num()));
    body += line(8, "metaslab_shift", "27");
    body += line(8, "ashift", "9");
    // Calculated from the slice as it is now, with the same two functions that poolBytes uses, so
    // the figures agree with the pool's size.
    body += line(8, "asize", std::to_string(usableBytes(sliceBytes(lun, static_cast<int>(label.get("slice").num())))));
    body += line(8, switchOn(state, "zdb-islog") ? "islog" : "is_log", "0");
    body += line(8, "create_txg", std::to_string(m.get("createTxg").num()));
    std::string t;
    // ZFS keeps four copies of its label on a device; here they are identical, so one body is
    // printed four times.
    for (int i = 0; i < 4; ++i)
        t += "--------------------------------------------\nLABEL " + std::to_string(i) +
             "\n--------------------------------------------\n" + body;
    return t;
}

int zdbLabel(Call& c, const std::string& dev) {
    Json& state = c.state();
    struct stat st;
    // Accepts raw and block nodes alike, unlike resolveDevice, which insists on a block device.
    const auto info = (::stat(dev.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)))
                          ? nodeOf(state, st.st_rdev)
                          : std::nullopt;
    if (!info || info->lun.empty() || !findLun(state, info->lun)) {
        err("cannot open '" + dev + "': No such file or directory\n");
        return 1;
    }
    if (!pathVisible(state, info->lun, info->path)) {
        err("cannot open '" + dev + "': I/O error\n");
        return 1;
    }
    const Json& lun = *findLun(state, info->lun);
    const Json& label = lun.get("zpool");
    // The label counts only for the slice it was written to, and only while that slice still has
    // space; after relabelling or on another slice, the reader finds nothing.
    if (label.isObject() && label.get("slice").num() == info->slice && sliceBytes(lun, info->slice) > 0) {
        out(labelText(state, lun, label));
        return 0;
    }
    std::string t;
    for (int i = 0; i < 4; ++i)
        t += "--------------------------------------------\nLABEL " + std::to_string(i) +
             "\n--------------------------------------------\nfailed to unpack label " + std::to_string(i) + "\n";
    // The four failures are normal output and go to stdout; only the exit status of 1 shows that
    // no label was read.
    out(t);
    return 1;
}

// ---- fmadm ----

std::string faultTime(int64_t t) {
    const time_t tt = static_cast<time_t>(t);
    struct tm tm;
    ::localtime_r(&tt, &tm);
    char buf[64];
    // Gives text such as Mar 05 14:02:09 in local time, 15 characters, which fills the TIME column
    // of fmadm faulty.
    std::strftime(buf, sizeof buf, "%b %d %H:%M:%S", &tm);
    return buf;
}

// Names one device of a pool. fmadm repaired compares its operand with this exact text, so a
// change here changes what it accepts.
std::string fmri(const Json& f) {
    return "zfs://pool_name=" + f.get("pool").str() + "/vdev_name=" + f.get("vdev").str();
}
// Names the pool only, so repairing by this name removes all faults of that pool at once.
std::string fruName(const Json& f) { return "zfs://pool_name=" + f.get("pool").str(); }

}  // namespace

// ---- the model ----

// Rows printed as zpool prints columns: blank-aligned with a header, or with -H one tab
// between fields and no header.
std::string columns(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows,
                  bool scripted, bool tabs) {
    std::string t;
    // Tabs need no widths, so this branch returns early; only scripted drops the header.
    if (scripted || tabs) {
        std::vector<std::vector<std::string>> all;
        if (!scripted) all.push_back(header);
        all.insert(all.end(), rows.begin(), rows.end());
        for (const auto& r : all) {
            for (size_t i = 0; i < r.size(); ++i) t += (i ? "\t" : "") + r[i];
            t += "\n";
        }
        return t;
    }
    // One width per heading. Rows must not have more fields than the header, because w is indexed
    // by the field's position.
    std::vector<size_t> w(header.size());
    for (size_t i = 0; i < header.size(); ++i) w[i] = header[i].size();
    for (const auto& r : rows)
        for (size_t i = 0; i < r.size(); ++i) w[i] = std::max(w[i], r[i].size());
    const auto line = [&](const std::vector<std::string>& r) {
        std::string l;
        for (size_t i = 0; i < r.size(); ++i) {
            l += r[i];
            // Pads to the column width plus two blanks, except after the last field, so lines have
            // no trailing blanks. Over "tank1" the heading NAME gets 1 + 2 = 3 blanks.
            if (i + 1 < r.size()) l += std::string(w[i] - r[i].size() + 2, ' ');
        }
        return l + "\n";
    };
    t += line(header);
    for (const auto& r : rows) t += line(r);
    return t;
}


// Shortens a byte count, or any count, to about five characters: below 1024 plain digits, exact
// multiples without decimals, the rest with as many decimals as fit.
std::string niceSize(uint64_t n) {
    static const char units[] = " KMGTPE";
    int u = 0;
    // Counts the divisions by 1024 that pick the unit letter, stopping at 6, the E at the end of
    // units.
    for (uint64_t v = n; v >= 1024 && u < 6; v /= 1024) ++u;
    if (u == 0) return std::to_string(n);
    const uint64_t div = 1ull << (10 * u);
    // 1048576 becomes 1M here and not 1.00M.
    if (n % div == 0) return std::to_string(n / div) + units[u];
    const double d = static_cast<double>(n) / static_cast<double>(div);
    char buf[32] = "";
    // Drops decimals until the text has at most five characters: 1536 gives 1.50K at once, 10752
    // gives 10.50K, which is too long, and then 10.5K.
    for (int prec = 2; prec >= 0; --prec) {
        std::snprintf(buf, sizeof buf, "%.*f%c", prec, d, units[u]);
        if (std::strlen(buf) <= 5) break;
    }
    return buf;
}

// The pointer leads into the state, so changes made through it change the pool itself. It is null
// when the pool, or the whole zpools entry, is missing.
Json* findPool(Json& state, const std::string& name) {
    Json* pools = state.find("zpools");
    return pools ? pools->find(name) : nullptr;
}

// Compares the LUN only, not the slice, and searches imported pools alone; an empty string means
// that none uses it.
std::string poolOfLun(const Json& state, const std::string& lun) {
    const Json& pools = state.get("zpools");
    for (const std::string& n : pools.keys())
        for (const Json& m : pools.get(n).get("members").items())
            if (m.get("lun").str() == lun) return n;
    return {};
}

// Adds up the usable part of each member's slice, as for a plain stripe. A LUN missing from the
// state adds nothing, while one that is merely unreachable still counts.
uint64_t poolBytes(const Json& state, const Json& pool) {
    uint64_t total = 0;
    for (const Json& m : pool.get("members").items())
        if (const Json* lun = findLun(state, m.get("lun").str()))
            total += usableBytes(sliceBytes(*lun, static_cast<int>(m.get("slice").num())));
    return total;
}

// Reachability comes before the stored health and is not written back, so a pool returns to its
// former health once the paths are visible again.
std::string poolHealth(const Json& state, const Json& pool) {
    for (const Json& m : pool.get("members").items())
        if (!memberReachable(state, m)) return "UNAVAIL";
    const std::string h = pool.get("health").str();
    return h.empty() ? "ONLINE" : h;
}

void writeLabels(Json& state, const std::string& name, bool exported) {
    // A copy, because the loop below writes into the same state. The pool must still be in it, so
    // export calls this before erasing the entry.
    const Json pool = *findPool(state, name);
    const Json& members = pool.get("members");
    for (size_t i = 0; i < members.size(); ++i) {
        Json* lun = findLun(state, members.at(i).get("lun").str());
        if (!lun) continue;
        // Each label holds the full record with members, properties and datasets, so any single
        // member is enough to describe the pool on import.
        Json label = pool;
        // These describe the pool only while it is imported here and must not travel with the
        // disks.
        for (const char* k : {"health", "sticky", "sizeText"}) label.erase(k);
        label["name"] = name;
        // zpoolImport reads this back: 0 demands -f, 1 does not.
        label["state"] = exported ? 1 : 0;
        label["id"] = static_cast<int64_t>(i);
        label["slice"] = members.at(i).get("slice").num();
        label["hostname"] = state.get("host").get("nodename").str();
        (*lun)["zpool"] = label;
    }
}

std::string datasetDir(const Json& pool, const Json& ds) {
    // All datasets of a pool are kept on its first member, so the member list must not be empty
    // and its first entry must stay first.
    const Json& first = pool.get("members").at(0);
    // Built from the dataset's dir, not its name: with slice 0 and dir d0 the path ends in
    // /s0/zfs/d0. Importing a pool under a new name therefore leaves its folders where they are.
    return lunDataDir(first.get("lun").str()) + "/s" + std::to_string(first.get("slice").num()) + "/zfs/" +
           ds.get("dir").str();
}

void makeDatasetFolder(const Json& state, const Json& pool, const Json& ds) {
    const std::string dir = datasetDir(pool, ds);
    boost::system::error_code ec;
    // A copied LUN holds the data as plain folders: they move onto a tmpfs of their own.
    if (fs::is_directory(dir) && !isMountPointDir(dir) && inPrivateNamespace() && ::geteuid() == 0) {
        const std::string held = dir + ".copy";
        // Clears what an interrupted earlier run may have left, so that the rename finds the name
        // free.
        fs::remove_all(held, ec);
        fs::rename(dir, held, ec);
        makeDataFolder(dir, poolBytes(state, pool));
        // ec still holds the result of the rename, so nothing is copied when the folder could not
        // be moved aside.
        if (!ec) copyTree(held, dir);
        fs::remove_all(held, ec);
        return;
    }
    // Reached when the folder is missing, is a mount already, or when mounting is not possible
    // here.
    makeDataFolder(dir, poolBytes(state, pool));
}

void dropPoolData(Json& state, const std::string& lunId) {
    Json* lun = findLun(state, lunId);
    // Without a label there is nothing to drop, so addMembers can call this for every device.
    if (!lun || !lun->get("zpool").isObject()) return;
    // The slice comes from the old label and may differ from the slice about to be used, hence the
    // label is erased only at the end.
    const std::string dir = lunDataDir(lunId) + "/s" + std::to_string(lun->get("zpool").get("slice").num()) + "/zfs";
    boost::system::error_code ec;
    // Each dataset folder can be a mount of its own, so they go one by one through
    // removeDataFolder before the parent is deleted.
    if (fs::is_directory(dir, ec))
        for (const auto& e : fs::directory_iterator(dir, ec)) removeDataFolder(e.path().string());
    fs::remove_all(dir, ec);
    lun->erase("zpool");
}

// ---- the commands ----

int zpool(Call& c) {
    static const char* kUsage =
        "\tcreate [-fn] [-o property=value] ... [-O file-system-property=value] ...\n"
        "\t    [-m mountpoint] [-R root] <pool> <vdev> ...\n"
        "\tadd [-fn] <pool> <vdev> ...\n\tlist [-H] [-o property[,...]] [pool] ...\n"
        "\tstatus [-vxD] [pool] ...\n\tclear <pool> [device]\n\texport [-f] <pool> ...\n"
        "\timport [-d dir] [-D]\n\timport [-d dir] [-f] [-N] [-o opts] [-R root] <pool | id> [newpool]\n"
        "\tget <\"all\" | property[,...]> <pool> ...\n";
    if (c.args.empty()) {
        usage(kUsage);
        return 2;
    }
    using Fn = int (*)(Call&);
    // The handlers get the full argument list with the subcommand still at index 0, which is why
    // their loops start at 1.
    static const std::map<std::string, Fn> forms = {
        {"status", zpoolStatus}, {"list", zpoolList},     {"get", zpoolGet},     {"create", zpoolCreate},
        {"add", zpoolAdd},       {"export", zpoolExport}, {"import", zpoolImport}, {"clear", zpoolClear},
    };
    const auto it = forms.find(c.args[0]);
    if (it == forms.end()) {
        err("unrecognized command '" + c.args[0] + "'\n");
        usage(kUsage);
        return 2;
    }
    return it->second(c);
}

int zdb(Call& c) {
    if (c.args.size() == 2 && c.args[0] == "-l") return zdbLabel(c, c.args[1]);
    err("hostsim: zdb: only 'zdb -l DEVICE' is simulated\n");
    return 2;
}

int fmadm(Call& c) {
    Json& state = c.state();
    if (!c.args.empty() && c.args[0] == "faulty") {
        std::string t;
        for (const Json& f : state.get("fmFaults").items()) {
            // The table head is written once, with the first fault; later ones are set apart by a
            // blank line. Without faults the text stays empty.
            if (t.empty())
                t = "--------------- ------------------------------------  -------------- ---------\n"
                    "TIME            EVENT-ID                              MSG-ID         SEVERITY\n"
                    "--------------- ------------------------------------  -------------- ---------\n";
            else t += "\n";
            t += faultTime(f.get("time").num()) + " " + f.get("uuid").str() + "  ZFS-8000-GH    Major\n\n";
            t += "Host        : " + state.get("host").get("nodename").str() + "\nPlatform    : i86pc\n\n";
            t += "Fault class : fault.fs.zfs.vdev.checksum\n";
            t += "Affects     : " + fmri(f) + "\n                  faulted but still in service\n";
            t += "FMRI        : " + fmri(f) + "\n";
            t += "FRU         : \"" + fruName(f) + "\"\n";
            t += "    Name    = \"" + fruName(f) + "\"\n\n";
            t += "Description : The number of checksum errors associated with a ZFS device\n"
                 "              exceeded acceptable levels.\n\n";
            t += "Response    : The device has been marked as degraded.\n";
        }
        out(t);
        return 0;
    }
    if (c.args.size() == 2 && c.args[0] == "repaired") {
        std::string what = c.args[1];
        // The faulty listing prints names in double quotes; a pair around the operand is removed
        // so that a copied name matches.
        if (what.size() >= 2 && what.front() == '"' && what.back() == '"') what = what.substr(1, what.size() - 2);
        auto& items = state["fmFaults"].items();
        const size_t before = items.size();
        // A fault matches by device name, by pool name or by event id. The pool form may remove
        // several faults in one go.
        items.erase(std::remove_if(items.begin(), items.end(),
                                   [&](const Json& f) {
                                       return fmri(f) == what || fruName(f) == what || f.get("uuid").str() == what;
                                   }),
                    items.end());
        // An unchanged count means that nothing matched, which is an error and not a change of
        // state.
        if (items.size() == before) {
            err("fmadm: failed to record repair to " + c.args[1] + ": specified resource is not known\n");
            return 1;
        }
        // Only the fault record goes. The pool's health stays as it is until zpool clear, which
        // the removed fault no longer holds back.
        c.changed = true;
        out("fmadm: recorded repair to " + what + "\n");
        return 0;
    }
    err("Usage: fmadm faulty | fmadm repaired <fmri>\n");
    return 2;
}

}  // namespace hostsim
