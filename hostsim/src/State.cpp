/*
 * Keeps the simulated host's JSON state behind a file lock and turns what it records into device
 * numbers, slice folders and mounts. A caller builds a Host, which locks and loads the state,
 * changes the Json, and calls save() before the lock goes. The label, path and device functions
 * work on that Json and leave saving to the caller. Folder and mount functions act on the real
 * file system, and their gates rest on root(), the namespace check and the tmpfs check. Failures
 * of the rig are thrown as RigError and misuse as std::logic_error, while the bind functions
 * return an errno.
 */
#include "hostsim/src/State.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

namespace hostsim {

namespace fs = boost::filesystem;

namespace {

// The f_type that statfs reports for a tmpfs on Linux; isTmpfs compares against it.
constexpr long kTmpfsMagic = 0x01021994;

// A file that cannot be opened reads as empty text, so callers cannot tell missing from empty.
// inPrivateNamespace counts on this: no marker file means not inside the rig.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Majors of the local and experimental ranges that no driver of this machine uses.
int pickMajor() {
    // Character and block majors go into one set, because the chosen major serves both the raw and
    // the block nodes.
    std::set<int> used;
    std::istringstream in(readAll("/proc/devices"));
    std::string line;
    while (std::getline(in, line)) {
        int major = 0;
        // The section headings of /proc/devices do not start with a number, so sscanf returns 0
        // for them and they are passed over.
        if (std::sscanf(line.c_str(), " %d", &major) == 1) used.insert(major);
    }
    // The first unused entry wins, so 120 to 127 are tried before 60 to 63.
    for (int m : {120, 121, 122, 123, 124, 125, 126, 127, 60, 61, 62, 63})
        if (!used.count(m)) return m;
    throw RigError("no free device major in the local ranges");
}

}  // namespace

// KDR_SIMHOST is taken as given, with trailing slashes removed ("/x//" becomes "/x") because
// callers append "/..." and compare prefixes. An empty value counts as unset. The functions that
// build paths from this one can throw its RigError too.
std::string root() {
    const char* env = std::getenv("KDR_SIMHOST");
    if (env && *env) {
        std::string r = env;
        while (r.size() > 1 && r.back() == '/') r.pop_back();
        return r;
    }
    // Without KDR_SIMHOST only the rig's default folder, and only inside the rig: a stray
    // call on the host itself writes nothing there.
    const std::string fallback = "/run/hostsim";
    struct stat st;
    if (::stat((fallback + "/rig/host-namespace").c_str(), &st) == 0 && isTmpfs(fallback)) return fallback;
    throw RigError("not on the simulated host: run through scripts/in-simhost.sh or set KDR_SIMHOST");
}
std::string statePath() { return root() + "/state.json"; }
std::string logDir() { return root() + "/log"; }
std::string lunDataDir(const std::string& lun) { return root() + "/data/" + lun; }

// Builds the path part by part from "/", so `dir` must be absolute. An existing part is accepted,
// which makes repeated calls and two processes creating the same folder harmless. Folders made
// before a failure stay.
void mkdirs(const std::string& dir, mode_t mode) {
    std::string cur;
    for (const std::string& part : split(dir, '/')) {
        if (part.empty()) continue;
        cur += "/" + part;
        if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST)
            throw RigError("cannot create " + cur + ": " + std::strerror(errno));
    }
}

// Takes the lock, then loads the state, creating it on first use. Even a Shared host may therefore
// write the file once.
Host::Host(Mode mode) : mode_(mode) {
    mkdirs(root());
    // The lock is on a file of its own: save() replaces state.json by rename, and a lock held on
    // the replaced file would no longer exclude anyone opening the new one.
    const std::string lock = root() + "/state.lock";
    lockFd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0) throw RigError("cannot open " + lock + ": " + std::strerror(errno));
    const auto take = [&](int how) {
        int rc;
        // flock can be interrupted by a signal while it waits; EINTR just means trying again.
        do rc = ::flock(lockFd_, how);
        while (rc != 0 && errno == EINTR);
        if (rc != 0) throw RigError("cannot lock " + lock + ": " + std::strerror(errno));
    };
    take(mode == Mode::Shared ? LOCK_SH : LOCK_EX);
    struct stat st;
    if (::stat(statePath().c_str(), &st) != 0) {
        // The first call writes the default host, so that every later one sees the same
        // device major.
        if (mode == Mode::Shared) take(LOCK_EX);
        // Going from a shared to an exclusive lock is not atomic: flock may drop the first before
        // it gets the second, and another process may create the file in between. Without this
        // second look its state would be overwritten with defaults.
        if (::stat(statePath().c_str(), &st) != 0) {
            const Mode asked = mode_;
            // save() refuses to run in Shared mode, so the mode is raised for this one write,
            // while the exclusive lock is really held, and then put back.
            mode_ = Mode::Exclusive;
            state_ = defaultState();
            save();
            mode_ = asked;
        }
        if (mode == Mode::Shared) take(LOCK_SH);
        // Not null means the defaults were built just above and are already in memory. Null means
        // another process made the file first, so it is read below.
        if (!state_.isNull()) return;
    }
    try {
        state_ = Json::parse(readAll(statePath()));
    } catch (const std::exception& e) {
        throw RigError(statePath() + ": " + e.what());
    }
    if (!state_.isObject()) throw RigError(statePath() + ": not an object");
}

Host::~Host() { unlock(); }

// Closing the descriptor releases the flock. Setting -1 makes a second call, or the destructor
// after an early unlock, do nothing, and makes a later save() throw. The loaded state stays
// readable.
void Host::unlock() {
    if (lockFd_ >= 0) ::close(lockFd_);
    lockFd_ = -1;
}

// The text goes to a temporary file in the same folder, and the rename swaps it in as one step, so
// state.json is never seen half written. A short write counts as a failure, and the old state then
// stays in place.
void Host::save() {
    if (mode_ != Mode::Exclusive || lockFd_ < 0) throw std::logic_error("state saved without the exclusive lock");
    const std::string tmp = statePath() + ".tmp";
    const std::string text = state_.dump(2) + "\n";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) throw RigError("cannot write " + tmp + ": " + std::strerror(errno));
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // errno is kept here because close and unlink may change it before the message is built. If
    // the write was fine and the rename failed, the current errno is used instead.
    const int err = errno;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), statePath().c_str()) != 0) {
        ::unlink(tmp.c_str());
        throw RigError("cannot write " + statePath() + ": " + std::strerror(ok ? errno : err));
    }
}

Json defaultState() {
    Json s = Json::object();
    s["version"] = 1;
    Json& host = s["host"];
    host["boot"] = "   .       system boot  Dec 21 14:22";
    host["release"] = "5.10";
    host["nodename"] = "simhost";
    Json pkgs = Json::array();
    const auto pkg = [&](const char* cat, const char* name, const char* desc) {
        Json p = Json::object();
        p["category"] = cat;
        p["name"] = name;
        p["desc"] = desc;
        pkgs.push(p);
    };
    pkg("system", "SUNWnfsc", "Network File System (NFS) client support");
    pkg("application", "hyxagent", "Keldora Connector");
    s["packages"] = pkgs;
    Json& dev = s["devices"];
    // Chosen once and stored with the state: nodes already made carry this major, and nodeOf
    // recognises them by it.
    dev["major"] = pickMajor();
    dev["paths"] = Json::object();
    s["luns"] = Json::object();
    s["hbas"] = Json::object();
    s["portals"] = Json::object();
    s["exports"] = Json::object();
    s["busy"] = Json::object();
    s["mounts"] = Json::array();
    s["svm"] = Json::object();
    s["faults"] = Json::array();
    s["apiFaults"] = Json::array();
    s["switches"] = Json::object();
    return s;
}

const std::vector<SwitchDefault>& knownSwitches() {
    static const std::vector<SwitchDefault> table = {
        {"cfgadm-accept-slice", false},
        {"nfs-strict-options", true},
        {"zpool-get-tabs", false},
        {"zdb-islog", false},
        {"zdb-equals", false},
        {"zpool-import-d-device", false},
        {"global-zone", false},
    };
    return table;
}

// A boolean in the state wins over the table. Anything else there falls back to the default, and a
// name the table does not know is off.
bool switchOn(const Json& state, const std::string& name) {
    const Json& v = state.get("switches").get(name);
    if (v.isBool()) return v.boolean();
    for (const auto& s : knownSwitches())
        if (name == s.name) return s.on;
    return false;
}

std::vector<Slice> labelSlices(const std::string& label, uint64_t n) {
    std::vector<Slice> out;
    // EFI keeps 34 sectors free at both ends and puts the reserved slice 8 before the last 34. For
    // 2097152 sectors (1 GiB), s8 starts at 2097152 - 34 - 16384 = 2080734 and s0 runs from 34 for
    // 2080700 sectors. The strict comparison leaves s0 at least one sector and keeps the unsigned
    // subtractions from wrapping.
    if (label == "efi" && n > 2 * kEfiFirst + kEfiReserved) {
        const uint64_t s8 = n - kEfiFirst - kEfiReserved;
        out.push_back({0, kTagUsr, 0, kEfiFirst, s8 - kEfiFirst});
        out.push_back({8, kTagReserved, 0, s8, kEfiReserved});
    } else if (label == "vtoc" && n > kVtocFirst) {
        // Slice 2 spans the whole disk and overlaps s0, so the sizes of the slices must not be
        // added up. For 2097152 sectors s0 holds 2081087.
        out.push_back({0, kTagUsr, 0, kVtocFirst, n - kVtocFirst});
        out.push_back({2, kTagBackup, kFlagUnmountable, 0, n});
    }
    return out;
}

// One sector more than the bound labelSlices tests, so the two must change together. EFI gives
// 16453 sectors, or 8423936 bytes; VTOC gives 16066 sectors, or 8225792 bytes. Other labels need a
// single sector.
uint64_t minimumSize(const std::string& label) {
    if (label == "efi") return (2 * kEfiFirst + kEfiReserved + 1) * kSector;
    if (label == "vtoc") return (kVtocFirst + 1) * kSector;
    return kSector;
}

// Ids are looked up in upper case, so a LUN has to be stored under its upper-case id to be found.
// The result is null for an unknown id.
Json* findLun(Json& state, const std::string& id) { return state["luns"].find(upper(id)); }
const Json* findLun(const Json& state, const std::string& id) { return state.get("luns").find(upper(id)); }

// Searches the path lists of the LUNs in key order; if two LUNs list the same path, the first one
// is returned.
std::string lunOfPath(const Json& state, const std::string& path) {
    const Json& luns = state.get("luns");
    for (const std::string& id : luns.keys())
        for (const Json& p : luns.get(id).get("paths").items())
            if (p.str() == path) return id;
    return {};
}

// `via` names the transport by prefix: "fc:c3" looks up controller "c3", "iscsi:IQN" looks for a
// portal with that target. The defaults differ: an undescribed FC controller counts as up, an
// iSCSI target without a portal is down, and so is any other prefix or an empty `via`.
bool transportUp(const Json& state, const Json& lun) {
    const std::string via = lun.get("via").str();
    if (via.rfind("fc:", 0) == 0) {
        // A controller nobody described is taken as a configured port.
        const Json* hba = state.get("hbas").find(via.substr(3));
        return !hba || hba->get("configured").boolean(true);
    }
    if (via.rfind("iscsi:", 0) == 0) {
        const std::string iqn = via.substr(6);
        const Json& portals = state.get("portals");
        for (const std::string& k : portals.keys())
            if (portals.get(k).get("target").str() == iqn) return true;
        return false;
    }
    return false;
}

// All conditions must hold together. The LUN's own "offline" list and the one under "devices" are
// separate, so a path has to be absent from both.
bool pathVisible(const Json& state, const std::string& lunId, const std::string& path) {
    const Json* lun = findLun(state, lunId);
    if (!lun || !lun->get("mapped").boolean()) return false;
    bool has = false;
    for (const Json& p : lun->get("paths").items()) has = has || p.str() == path;
    if (!has) return false;
    for (const Json& p : lun->get("offline").items())
        if (p.str() == path) return false;
    // Taken offline on the host (luxadm -e offline) until its port is configured again.
    for (const Json& p : state.get("devices").get("offline").items())
        if (p.str() == path) return false;
    return transportUp(state, *lun);
}

// The LUN must exist. Slice folders the new label also has are kept, the rest are removed: going
// from VTOC to EFI keeps s0 and removes s2, and a label without slices removes them all. A slice
// that is already mounted keeps its data and its old size, because makeDataFolder leaves mount
// points alone.
void applyLabel(Json& state, const std::string& lunId, const std::string& label) {
    Json* lun = findLun(state, lunId);
    if (!lun) throw std::logic_error("no LUN " + lunId);
    (*lun)["label"] = label;
    const uint64_t sectors = static_cast<uint64_t>(lun->get("size").num()) / kSector;
    const std::string dir = lunDataDir(upper(lunId));
    std::set<std::string> keep;
    for (const Slice& s : labelSlices(label, sectors)) {
        // The reserved slice holds no user data, so it gets no folder.
        if (s.tag == kTagReserved) continue;
        const std::string name = "s" + std::to_string(s.num);
        keep.insert(name);
        makeDataFolder(dir + "/" + name, s.size * kSector);
    }
    if (fs::is_directory(dir)) {
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            if (!keep.count(name)) removeDataFolder(e.path().string());
        }
    }
}

// A given page is returned byte for byte as its hex digits say. The caller must deal with kNoVpd83
// first: "NO" is not hex, and std::stoul throws on it.
std::vector<uint8_t> vpd83(const Json& lun) {
    std::vector<uint8_t> out;
    const std::string given = lun.get("vpd83").str();
    const std::string hex = !given.empty() ? given : lun.get("id").str();
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    if (!given.empty()) return out;
    // Four bytes of page header, then four of designator header, the last being the length of the
    // id. A 32-digit id gives 16 bytes, a 24-byte page and a page length of 24 - 4 = 20 (0x14),
    // filled in below.
    std::vector<uint8_t> page = {0x00, 0x83, 0x00, 0x00, 0x01, 0x03, 0x00, static_cast<uint8_t>(out.size())};
    page.insert(page.end(), out.begin(), out.end());
    const size_t len = page.size() - 4;
    page[2] = static_cast<uint8_t>(len >> 8);
    page[3] = static_cast<uint8_t>(len & 0xFF);
    return page;
}

// The next index is the number of paths known, so entries must stay in the registry once added.
// With indexes 0, 1 and 2, removing 1 would make the next one 2 again, and two paths would share
// nodes. A new index lasts only if the caller saves the state.
int64_t nodeIndex(Json& state, const std::string& path) {
    Json& paths = state["devices"]["paths"];
    if (const Json* i = paths.find(path)) return i->num();
    const int64_t next = static_cast<int64_t>(paths.size());
    paths[path] = next;
    return next;
}

// Each path owns eight minors: index 3, slice 2 gives 3 * 8 + 2 = 26, and nodeOf undoes it with 26
// / 8 = 3 and 26 % 8 = 2. Block and raw nodes share the number and differ by node type.
dev_t nodeDevice(const Json& state, int64_t index, int slice, bool /*raw*/) {
    const auto major = static_cast<unsigned>(state.get("devices").get("major").num());
    return makedev(major, static_cast<unsigned>(index * 8 + slice));
}

// Empty for a foreign major or an index that is not registered. A registered path that no LUN
// lists any more still gives a result, with an empty `lun`.
std::optional<NodeInfo> nodeOf(const Json& state, dev_t rdev) {
    const Json& dev = state.get("devices");
    if (static_cast<int64_t>(major(rdev)) != dev.get("major").num()) return std::nullopt;
    const int64_t index = minor(rdev) / 8;
    const int slice = static_cast<int>(minor(rdev) % 8);
    const Json& paths = dev.get("paths");
    for (const std::string& p : paths.keys()) {
        if (paths.get(p).num() != index) continue;
        return NodeInfo{lunOfPath(state, p), p, slice, false};
    }
    return std::nullopt;
}

namespace {

// An empty set means the local one: "" gives /dev/md/dsk, while "s1" gives /dev/md/s1/dsk.
std::string mdDir(const std::string& set, bool raw) {
    return "/dev/md/" + (set.empty() ? std::string() : set + "/") + (raw ? "rdsk" : "dsk");
}

}  // namespace

// Does nothing unless in the private namespace with /dev on a tmpfs, so the nodes never land in
// the /dev of the real machine.
void makeMetadeviceNodes(Json& state, const std::string& set, const std::string& unit) {
    if (!inPrivateNamespace() || !isTmpfs("/dev")) return;
    const auto n = parseInt(unit.substr(1), 0, 8191);
    if (unit.empty() || unit[0] != 'd' || !n) return;
    int64_t setNumber = 0;
    if (!set.empty()) setNumber = state.get("metasets").get(set).get("number").num(0);
    const auto major = static_cast<unsigned>(state.get("devices").get("major").num());
    // Starts at 524288, above the minors of the first 65536 disk paths, and gives each set 8192
    // units: set 1, d10 is 524288 + 8192 + 10 = 532490. Set numbers up to 63 stay within Linux's
    // 20-bit minors.
    const auto minor = static_cast<unsigned>((1 << 19) + setNumber * 8192 + *n);
    for (const bool raw : {false, true}) {
        const std::string dir = mdDir(set, raw);
        mkdirs(dir);
        // Any old node goes first, since mknod fails on an existing name and the old node may
        // carry another number.
        const std::string node = dir + "/" + unit;
        ::unlink(node.c_str());
        if (::mknod(node.c_str(), (raw ? S_IFCHR : S_IFBLK) | 0640, makedev(major, minor)) != 0)
            throw RigError("cannot make " + node + ": " + std::strerror(errno));
    }
}

// A unit containing "/" is refused so that the unlink stays in the set's own folders. Nodes that
// do not exist are ignored.
void removeMetadeviceNodes(const std::string& set, const std::string& unit) {
    if (!inPrivateNamespace() || !isTmpfs("/dev") || unit.find('/') != std::string::npos) return;
    for (const bool raw : {false, true}) ::unlink((mdDir(set, raw) + "/" + unit).c_str());
}

bool inPrivateNamespace() {
    // scripts/in-simhost.sh notes the namespace it came from on the rig's own tmpfs, which
    // only processes inside the rig can see.
    char own[128] = {0};
    // The link text names the namespace, in the form "mnt:[number]". The buffer is zeroed and one
    // byte is held back because readlink adds no terminator.
    if (::readlink("/proc/self/ns/mnt", own, sizeof own - 1) <= 0) return false;
    std::string outer = readAll(root() + "/rig/host-namespace");
    while (!outer.empty() && (outer.back() == '\n' || outer.back() == ' ')) outer.pop_back();
    // A missing or empty marker counts as outside the rig, so doubt ends in no mounts being made.
    return !outer.empty() && isTmpfs(root()) && outer != own;
}

// Also false when statfs fails, for example because the path does not exist.
bool isTmpfs(const std::string& path) {
    struct statfs sf;
    return ::statfs(path.c_str(), &sf) == 0 && sf.f_type == kTmpfsMagic;
}

// Works on the text alone and does not look at links. "/a/./b/../c" becomes "/a/c", and ".." at
// the top stays at "/".
std::string normalPath(const std::string& path) {
    if (path.empty() || path[0] != '/') return {};
    std::vector<std::string> parts;
    for (const std::string& p : split(path, '/')) {
        if (p.empty() || p == ".") continue;
        if (p == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(p);
    }
    std::string out;
    for (const auto& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

namespace {

// The trailing slash matters: with root /run/hostsim it keeps out /run/hostsim2, and also the root
// folder itself, which must not be mounted over or removed.
bool underRoot(const std::string& dir) {
    const std::string r = root() + "/";
    return normalPath(dir).rfind(r, 0) == 0;
}

// Mounts are made only below our own tmpfs in a namespace of our own: never on the host.
bool mountsAllowed() { return inPrivateNamespace() && isTmpfs(root()) && ::geteuid() == 0; }

// A mounted tmpfs has its own device number, so it differs from its parent's. A bind within one
// file system does not show up this way.
bool isMountPoint(const std::string& dir) {
    struct stat a, b;
    return ::lstat(dir.c_str(), &a) == 0 && ::lstat((dir + "/..").c_str(), &b) == 0 && a.st_dev != b.st_dev;
}

}  // namespace

// Outside the rig, or without root rights, this leaves a plain folder with no size limit. On an
// existing mount it changes nothing, so a new size takes effect only after removeDataFolder.
void makeDataFolder(const std::string& dir, uint64_t bytes) {
    if (!underRoot(dir)) throw std::logic_error("data folder outside the rig: " + dir);
    mkdirs(dir);
    if (isMountPoint(dir) || !mountsAllowed()) return;
    // At least one 4096-byte page: tmpfs reads size=0 as no limit at all.
    const std::string opts = "size=" + std::to_string(std::max<uint64_t>(bytes, 4096)) + ",mode=0755";
    if (::mount("hostsim", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0)
        throw RigError("cannot mount a tmpfs on " + dir + ": " + std::strerror(errno));
}

void removeDataFolder(const std::string& dir) {
    if (!underRoot(dir)) throw std::logic_error("data folder outside the rig: " + dir);
    // The mount has to go first, as a folder that is still a mount point cannot be removed.
    // MNT_DETACH takes it out of the tree even while files in it are open.
    if (isMountPoint(dir) && mountsAllowed()) ::umount2(dir.c_str(), MNT_DETACH);
    boost::system::error_code ec;
    fs::remove_all(dir, ec);
}

namespace {

// Folders a bind must never cover, nor any folder inside them.
bool systemFolder(const std::string& p) {
    for (const char* top : {"/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64", "/libx32", "/proc", "/sbin",
                            "/sys", "/usr"}) {
        const std::string t = top;
        if (p == t || p.rfind(t + "/", 0) == 0) return true;
    }
    // Top-level folders themselves (their subfolders are where mount points live).
    return std::count(p.begin(), p.end(), '/') <= 1;
}

}  // namespace

int bindFolder(const std::string& from, const std::string& onto, bool readOnly, std::string* covered) {
    if (!underRoot(from)) throw std::logic_error("bind from outside the rig: " + from);
    if (!mountsAllowed()) return EPERM;
    // Opened once, links followed as a mount by path follows them; the bind goes on the
    // folder opened, and its path is read again once it is a mount point (which no rename
    // moves any more): the folder judged and the one told are the one covered.
    const int fd = ::open(onto.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const std::string handle = "/proc/self/fd/" + std::to_string(fd);
    const auto where = [&handle] {
        char buf[PATH_MAX];
        const ssize_t n = ::readlink(handle.c_str(), buf, sizeof buf - 1);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    };
    const std::string r = root();
    // An unreadable path comes back as "" from where() and is refused too. The rig's root and all
    // below it are barred so that a bind cannot hide the state or the slice data.
    const auto refused = [&r](const std::string& t) {
        return t.empty() || t[0] != '/' || systemFolder(t) || t == r || t.rfind(r + "/", 0) == 0;
    };
    std::string target = where();
    int e = 0;
    if (refused(target)) {
        e = EPERM;
    } else if (::mount(from.c_str(), handle.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        e = errno;
    } else {
        // Checked again on the path as it is now, because the folder may have been renamed between
        // the first check and the mount. On refusal the bind is taken off again.
        target = where();
        if (refused(target))
            e = EPERM;
        else if (readOnly && ::mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            e = errno;
        if (e != 0 && !target.empty()) ::umount2(target.c_str(), MNT_DETACH);
    }
    ::close(fd);
    if (e == 0 && covered) *covered = target;
    return e;
}

// realpath fails when a part of the path is missing; the lexical form is used then, which is ""
// for a relative path.
std::string resolvedPath(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return normalPath(path);
    const std::string out = real;
    std::free(real);
    return out;
}

// Tries a plain unmount first. Only EBUSY together with `force` leads to the lazy detach, after
// which open files keep working until they are closed; other errors are returned even with
// `force`.
int unbindFolder(const std::string& onto, bool force) {
    if (!mountsAllowed() || systemFolder(normalPath(onto))) return EPERM;
    if (::umount2(onto.c_str(), 0) == 0) return 0;
    if (errno != EBUSY || !force) return errno;
    return ::umount2(onto.c_str(), MNT_DETACH) == 0 ? 0 : errno;
}

namespace {
// A slice's data as a disk copy holds it: owners, modes, times and hard links kept.
void copyTreeKeeping(const std::string& from, const std::string& to,
                     std::map<std::pair<dev_t, ino_t>, std::string>& links) {
    for (const auto& e : fs::directory_iterator(from)) {
        const std::string src = e.path().string();
        const std::string dst = to + "/" + e.path().filename().string();
        struct stat st;
        if (::lstat(src.c_str(), &st) != 0) throw RigError("cannot read " + src + ": " + std::strerror(errno));
        if (S_ISDIR(st.st_mode)) {
            if (::mkdir(dst.c_str(), st.st_mode & 07777) != 0 && errno != EEXIST)
                throw RigError("cannot create " + dst + ": " + std::strerror(errno));
            // The contents come before the folder's own times are set below, since creating
            // entries in it would change its modification time.
            copyTreeKeeping(src, dst, links);
        } else if (S_ISLNK(st.st_mode)) {
            // One byte more than the link's length, all zero, so the text is terminated for
            // symlink.
            std::vector<char> target(static_cast<size_t>(st.st_size) + 1, '\0');
            const ssize_t n = ::readlink(src.c_str(), target.data(), target.size() - 1);
            if (n < 0 || ::symlink(target.data(), dst.c_str()) != 0)
                throw RigError("cannot copy the link " + src + ": " + std::strerror(errno));
        } else if (S_ISREG(st.st_mode)) {
            const auto key = std::make_pair(st.st_dev, st.st_ino);
            auto known = links.find(key);
            if (st.st_nlink > 1 && known != links.end()) {
                if (::link(known->second.c_str(), dst.c_str()) != 0)
                    throw RigError("cannot link " + dst + ": " + std::strerror(errno));
                // The new name shares an inode whose owner, mode and times were already set with
                // the first copy.
                continue;
            }
            const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777);
            bool ok = in >= 0 && out >= 0;
            char buf[65536];
            // Ends at 0 (end of file). A read error (-1) or a short write, as on a full tmpfs,
            // clears `ok` and ends in the RigError below.
            for (ssize_t n; ok && (n = ::read(in, buf, sizeof buf)) != 0;)
                ok = n > 0 && ::write(out, buf, static_cast<size_t>(n)) == n;
            if (in >= 0) ::close(in);
            if (out >= 0) ::close(out);
            if (!ok) throw RigError("cannot copy " + src + " to " + dst);
            if (st.st_nlink > 1) links.emplace(key, dst);
        } else {
            // Sockets, fifos and nodes are not part of a slice's data.
            continue;
        }
        // Owner first: it may clear the set-id bits the mode then restores.
        if (::lchown(dst.c_str(), st.st_uid, st.st_gid) == 0 && !S_ISLNK(st.st_mode))
            ::chmod(dst.c_str(), st.st_mode & 07777);
        // Times come last, after the writes that would move them. AT_SYMLINK_NOFOLLOW sets them on
        // a link itself.
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(AT_FDCWD, dst.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
}
}  // namespace

// The link map lives for one call, so hard links are kept within one tree, not between copies. The
// folder `to` itself keeps its own owner, mode and times.
void copyTree(const std::string& from, const std::string& to) {
    std::map<std::pair<dev_t, ino_t>, std::string> links;
    copyTreeKeeping(from, to, links);
}

std::string upper(std::string s) {
    // The unsigned char parameter matters: toupper on a negative char is undefined.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

bool isHex(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

std::optional<uint64_t> parseSize(const std::string& s) {
    if (s.empty()) return std::nullopt;
    size_t digits = 0;
    while (digits < s.size() && std::isdigit(static_cast<unsigned char>(s[digits]))) ++digits;
    // Fifteen digits always fit in 64 bits, so stoull cannot overflow.
    if (digits == 0 || digits > 15) return std::nullopt;
    uint64_t v = std::stoull(s.substr(0, digits));
    const std::string unit = s.substr(digits);
    int shift = 0;
    if (unit == "K") shift = 10;
    else if (unit == "M") shift = 20;
    else if (unit == "G") shift = 30;
    else if (unit == "T") shift = 40;
    else if (!unit.empty()) return std::nullopt;
    // The extra bit keeps results below 2^63, so they also fit a signed 64-bit number. "4K" gives
    // 4096, the largest T value is 8388607T, and forms such as "4k" or "4KB" were refused above.
    if (v == 0 || v > (UINT64_MAX >> (shift + 1))) return std::nullopt;
    return v << shift;
}

std::optional<int64_t> parseInt(const std::string& s, int64_t lo, int64_t hi) {
    // At most 18 characters, sign included, so stoll cannot overflow. A lone "-" and a leading "+"
    // are refused below.
    if (s.empty() || s.size() > 18) return std::nullopt;
    size_t i = s[0] == '-' ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    for (size_t j = i; j < s.size(); ++j)
        if (!std::isdigit(static_cast<unsigned char>(s[j]))) return std::nullopt;
    const int64_t v = std::stoll(s);
    if (v < lo || v > hi) return std::nullopt;
    return v;
}

// Empty parts are kept: "/a//b" gives "", "a", "", "b", and "" gives one empty part. mkdirs and
// normalPath skip them themselves.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        const size_t p = s.find(sep, start);
        out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) return out;
        start = p + 1;
    }
}

std::string nowText() {
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    struct tm tm;
    ::gmtime_r(&tv.tv_sec, &tm);
    char buf[96];
    // Microseconds are cut, not rounded, so 999999 prints as .999 and never spills into the next
    // second.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(tv.tv_usec / 1000));
    return buf;
}

void appendLine(const std::string& file, const std::string& line) {
    const size_t slash = file.rfind('/');
    // A name without a folder, or directly below "/", needs no folder made. Unlike the open below,
    // which fails silently, mkdirs can throw RigError.
    if (slash != std::string::npos && slash > 0) mkdirs(file.substr(0, slash));
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return;
    // Text and newline go out in one write on an O_APPEND descriptor, so lines from processes
    // running at once do not land inside one another.
    const std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) < 0) {
        // A log that cannot be written must not change what the command does.
    }
    ::close(fd);
}

}  // namespace hostsim
