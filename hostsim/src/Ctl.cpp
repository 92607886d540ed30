// hostsim ctl: sets the simulated host up. Bad arguments print the usage and change
// nothing (exit 2); an unknown LUN, mount point or other name exits 1.

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <arpa/inet.h>

#include <boost/filesystem.hpp>

#include "hostsim/src/Cli.h"
#include "hostsim/src/Pools.h"

namespace hostsim {

namespace {

namespace fs = boost::filesystem;

// Printed after every Usage error and when the form is missing or unknown. A form added to the
// table in runCtl needs its line here too.
const char kUsage[] =
    "usage: hostsim ctl lun add ID --size N[K|M|G|T] --via fc:CTRL|iscsi:IQN --paths P[,P...]\n"
    "                   [--label none|efi|vtoc] [--vpd83 HEX|none]\n"
    "       hostsim ctl lun map|unmap ID\n"
    "       hostsim ctl lun offline ID [PATH]\n"
    "       hostsim ctl lun clone SRC NEWID --paths P[,P...]\n"
    "       hostsim ctl hba add CTRL --port-wwn W --node-wwn W [--unconfigured]\n"
    "       hostsim ctl portal add IP[:PORT] --target IQN [--digests any|none-only]\n"
    "       hostsim ctl nfs export SRV PATH [--rpc all|t|portmap|none]\n"
    "       hostsim ctl mount busy MP|DEV --pids PID[,PID...] [--hard]\n"
    "       hostsim ctl mount busy MP|DEV --clear\n"
    "       hostsim ctl fs dirty ID SLICE\n"
    "       hostsim ctl host boot \"LINE\"\n"
    "       hostsim ctl host release REL\n"
    "       hostsim ctl svm add [--set SET [--drives D[,D...]]] \"LINE\"...\n"
    "       hostsim ctl pool state POOL ONLINE|DEGRADED|FAULTED|UNAVAIL [--sticky]\n"
    "       hostsim ctl pool size POOL TEXT | --clear\n"
    "       hostsim ctl pool fault POOL [--vdev NAME] | --clear\n"
    "       hostsim ctl zfs prop DATASET PROP VALUE [--source S] | --clear\n"
    "       hostsim ctl fault add --match REGEX [--times N] [--exit X] [--stdout T] [--stderr T] [--delay SEC]\n"
    "       hostsim ctl fault add --api open|inquiry|label|read --lun ID [--errno E] [--result N] [--range A-B]\n"
    "                   [--sense KEY/ASC/ASCQ]\n"
    "       hostsim ctl fault clear\n"
    "       hostsim ctl switch NAME on|off\n"
    "       hostsim ctl dns add NAME IPV4\n"
    "       hostsim ctl show [lun ID|mounts|calls]\n";

// Thrown for a malformed command line. runCtl prints the message with the usage text and returns
// 2.
struct Usage : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Thrown when the command line is well formed but does not fit the state: a name is absent,
// already exists or is taken. runCtl prints the message alone and returns 1.
struct Unknown : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A split command line: plain words in order, options with their values, and bare flags. Option
// names keep their leading dashes as keys.
struct Opts {
    std::vector<std::string> pos;
    std::map<std::string, std::string> val;
    std::set<std::string> flags;
    // Tests presence, not content: an option given with an empty value counts as given.
    bool has(const std::string& k) const { return val.count(k) || flags.count(k); }
    std::string get(const std::string& k, const std::string& d = "") const {
        auto it = val.find(k);
        // The default stands in for an absent option only; an empty value that was given comes
        // back empty.
        return it == val.end() ? d : it->second;
    }
};

// Starts at index from, which is 2 for forms like "lun add" to skip both words. Options and plain
// words may be mixed in any order. The two sets say which options take a value and which stand
// alone.
Opts parse(const std::vector<std::string>& a, size_t from, const std::set<std::string>& values,
           const std::set<std::string>& flags = {}) {
    Opts o;
    for (size_t i = from; i < a.size(); ++i) {
        const std::string& w = a[i];
        // Only a double dash starts an option, so a word such as "-5" is positional.
        if (w.rfind("--", 0) != 0) {
            o.pos.push_back(w);
            continue;
        }
        // A repeated option is refused, so neither of two values is silently dropped.
        if (o.has(w)) throw Usage(w + " given twice");
        if (flags.count(w)) {
            o.flags.insert(w);
        } else if (values.count(w)) {
            if (i + 1 >= a.size()) throw Usage(w + " needs a value");
            // The next word is the value whatever it looks like: "--stdout --x" stores "--x".
            o.val[w] = a[++i];
        } else {
            throw Usage("unknown option " + w);
        }
    }
    return o;
}

void need(const Opts& o, std::initializer_list<const char*> keys) {
    for (const char* k : keys)
        if (!o.has(k)) throw Usage(std::string(k) + " is required");
}

// Both bounds are inclusive; equal bounds ask for an exact count.
void positional(const Opts& o, size_t lo, size_t hi) {
    if (o.pos.size() < lo || o.pos.size() > hi) throw Usage("wrong number of arguments");
}

// Returns the id in upper case, so "6a0b" and "6A0B" name the same LUN. Ids must pass through here
// before they are used as keys or compared. The limit of 64 digits is 32 bytes.
std::string lunId(const std::string& s) {
    if (!isHex(s) || s.size() % 2 || s.size() > 64) throw Usage("a LUN id is an even number of hex digits: " + s);
    return upper(s);
}

// Returns a reference into the state, so writing through it edits the stored LUN. It throws
// instead of creating a record for an unknown id.
Json& existingLun(Json& state, const std::string& id) {
    Json* lun = findLun(state, lunId(id));
    if (!lun) throw Unknown("no LUN " + id);
    return *lun;
}

// Keeps the given order. self is the id of the LUN the paths are meant for: a path that LUN
// already owns passes, a path of any other LUN is refused.
std::vector<std::string> pathList(const Json& state, const std::string& text, const std::string& self) {
    static const std::regex path("c[0-9]+t[0-9A-Fa-f]+d[0-9]+");
    std::vector<std::string> out;
    for (const auto& p : split(text, ',')) {
        // The whole text must match, so a slice name such as "c1t0d0s2" is not a path.
        if (!std::regex_match(p, path)) throw Usage("a path is cNtTdN: " + p);
        for (const auto& q : out)
            if (q == p) throw Usage("path " + p + " given twice");
        const std::string owner = lunOfPath(state, p);
        if (!owner.empty() && owner != self) throw Unknown("path " + p + " belongs to LUN " + owner);
        out.push_back(p);
    }
    return out;
}

Json strings(const std::vector<std::string>& v) {
    Json a = Json::array();
    for (const auto& s : v) a.push(s);
    return a;
}

// For values that must stay a single word in a line, column or comma list: refuses empty text,
// blanks, line breaks and commas.
bool plainWord(const std::string& s) {
    return !s.empty() && s.find_first_of(" \t\n\r,") == std::string::npos;
}

// Each form finishes its checks before it writes, so a refused command leaves the LUN records as
// they were.
int lun(Host& host, const std::vector<std::string>& a) {
    if (a.size() < 2) throw Usage("lun needs a form");
    Json& state = host.state();
    const std::string& form = a[1];
    if (form == "add") {
        const Opts o = parse(a, 2, {"--size", "--via", "--paths", "--label", "--vpd83"});
        positional(o, 1, 1);
        need(o, {"--size", "--via", "--paths"});
        const std::string id = lunId(o.pos[0]);
        const auto size = parseSize(o.get("--size"));
        if (!size) throw Usage("bad size " + o.get("--size"));
        const std::string via = o.get("--via");
        static const std::regex fc("fc:c[0-9]+");
        // For fc only the shape of the controller name is checked; it need not exist as an HBA.
        // For iscsi, everything after the six characters "iscsi:" must be one plain word.
        if (!std::regex_match(via, fc) && !(via.rfind("iscsi:", 0) == 0 && plainWord(via.substr(6))))
            throw Usage("--via is fc:CTRL or iscsi:IQN");
        const std::string label = o.get("--label", "none");
        if (label != "none" && label != "efi" && label != "vtoc") throw Usage("--label is none, efi or vtoc");
        // The smallest size depends on the label, so this has to follow the label check.
        if (*size < minimumSize(label)) throw Usage("the disk is too small for its label");
        const std::string vpd = upper(o.get("--vpd83"));
        // Two hex digits make a byte, so at most 510 digits pass, and an odd count is refused.
        if (o.has("--vpd83") && vpd != kNoVpd83 && (!isHex(vpd) || vpd.size() % 2 || vpd.size() > 2 * 255))
            throw Usage("--vpd83 is up to 255 bytes in hex, or none");
        const auto paths = pathList(state, o.get("--paths"), id);
        if (findLun(state, id)) throw Unknown("LUN " + id + " exists");
        Json rec = Json::object();
        rec["id"] = id;
        rec["size"] = *size;
        rec["via"] = via;
        rec["paths"] = strings(paths);
        // Starts as "none". applyLabel is given only the id, so the record must be in the state
        // before the wanted label can be applied.
        rec["label"] = "none";
        rec["mapped"] = true;
        rec["offline"] = Json::array();
        rec["dirty"] = Json::array();
        // Stored only when given, so a LUN without the option differs from one that was told
        // "none".
        if (!vpd.empty()) rec["vpd83"] = vpd;
        state["luns"][id] = rec;
        applyLabel(state, id, label);
        return 0;
    }
    if (form == "map" || form == "unmap") {
        const Opts o = parse(a, 2, {});
        positional(o, 1, 1);
        // Only the flag changes. Paths, label and offline marks survive an unmap, and a later map
        // brings the LUN back as it was.
        existingLun(state, o.pos[0])["mapped"] = form == "map";
        return 0;
    }
    if (form == "offline") {
        const Opts o = parse(a, 2, {});
        positional(o, 1, 2);
        Json& l = existingLun(state, o.pos[0]);
        std::vector<std::string> which;
        // Without a PATH every path of the LUN is taken; with one, only the path of exactly that
        // name.
        for (const Json& p : l.get("paths").items())
            if (o.pos.size() == 1 || p.str() == o.pos[1]) which.push_back(p.str());
        if (which.empty()) throw Unknown("LUN " + o.pos[0] + " has no path " + o.pos[1]);
        Json& off = l["offline"];
        for (const auto& p : which) {
            // A path already offline is not added again, so repeating the command changes nothing.
            bool known = false;
            for (const Json& q : off.items()) known = known || q.str() == p;
            if (!known) off.push(p);
        }
        return 0;
    }
    if (form == "clone") {
        const Opts o = parse(a, 2, {"--paths"});
        positional(o, 2, 2);
        need(o, {"--paths"});
        const std::string src = lunId(o.pos[0]);
        const std::string id = lunId(o.pos[1]);
        // Checked against the new id, so the source's own paths are refused: a clone needs paths
        // of its own.
        const auto paths = pathList(state, o.get("--paths"), id);
        // A copy, not a reference: a record is added to the same collection below, and the
        // source's label is still needed after that.
        const Json original = existingLun(state, src);
        if (findLun(state, id)) throw Unknown("LUN " + id + " exists");
        // Fields not replaced below, such as the size and via, are inherited from the source.
        Json rec = original;
        rec["id"] = id;
        rec["paths"] = strings(paths);
        rec["mapped"] = true;
        rec["offline"] = Json::array();
        rec["clonedFrom"] = src;
        // An explicit identification page belongs to the source LUN; the clone must not carry the
        // same one.
        rec.erase("vpd83");
        rec["label"] = "none";
        state["luns"][id] = rec;
        // Same order as in add: the record is stored with label "none" first, then gets the
        // source's label.
        applyLabel(state, id, original.get("label").str());
        const std::string from = lunDataDir(src), to = lunDataDir(id);
        // Copies the contents entry by entry into the clone's own folder, after the label is
        // applied. A source without a data folder has nothing to copy.
        if (fs::is_directory(from))
            for (const auto& slice : fs::directory_iterator(from))
                copyTree(slice.path().string(), to + "/" + slice.path().filename().string());
        return 0;
    }
    throw Usage("unknown lun form " + form);
}

// Returns lower case, unlike LUN ids, which are kept in upper case. The length is checked without
// separators, so "21:00:..." is refused.
std::string wwn(const std::string& w) {
    std::string s = w;
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (s.size() != 16 || !isHex(s)) throw Usage("a WWN is 16 hex digits: " + w);
    return s;
}

int hba(Host& host, const std::vector<std::string>& a) {
    if (a.size() < 2 || a[1] != "add") throw Usage("hba add ...");
    const Opts o = parse(a, 2, {"--port-wwn", "--node-wwn"}, {"--unconfigured"});
    positional(o, 1, 1);
    need(o, {"--port-wwn", "--node-wwn"});
    static const std::regex ctrl("c[0-9]+");
    if (!std::regex_match(o.pos[0], ctrl)) throw Usage("a controller is cN: " + o.pos[0]);
    Json rec = Json::object();
    rec["portWwn"] = wwn(o.get("--port-wwn"));
    rec["nodeWwn"] = wwn(o.get("--node-wwn"));
    // An HBA counts as configured unless the flag says otherwise.
    rec["configured"] = !o.has("--unconfigured");
    Json& hbas = host.state()["hbas"];
    if (hbas.has(o.pos[0])) throw Unknown("HBA " + o.pos[0] + " exists");
    hbas[o.pos[0]] = rec;
    return 0;
}

// The key is address and port together, so one address can carry several portals on different
// ports, each with one target.
int portal(Host& host, const std::vector<std::string>& a) {
    if (a.size() < 2 || a[1] != "add") throw Usage("portal add ...");
    const Opts o = parse(a, 2, {"--target", "--digests"});
    positional(o, 1, 1);
    need(o, {"--target"});
    std::string ip = o.pos[0], port = "3260";
    const size_t colon = ip.find(':');
    if (colon != std::string::npos) {
        port = ip.substr(colon + 1);
        ip = ip.substr(0, colon);
    }
    in_addr addr;
    if (::inet_pton(AF_INET, ip.c_str(), &addr) != 1) throw Usage("bad portal address " + ip);
    if (!parseInt(port, 1, 65535)) throw Usage("bad portal port " + port);
    const std::string digests = o.get("--digests", "any");
    if (digests != "any" && digests != "none-only") throw Usage("--digests is any or none-only");
    if (!plainWord(o.get("--target"))) throw Usage("bad target " + o.get("--target"));
    Json rec = Json::object();
    rec["address"] = ip;
    // Cannot be empty here, because the same text passed the same range check above.
    rec["port"] = *parseInt(port, 1, 65535);
    rec["target"] = o.get("--target");
    rec["digests"] = digests;
    Json& portals = host.state()["portals"];
    const std::string key = ip + ":" + port;
    if (portals.has(key)) throw Unknown("portal " + key + " exists");
    portals[key] = rec;
    return 0;
}

int nfs(Host& host, const std::vector<std::string>& a) {
    if (a.size() < 2 || a[1] != "export") throw Usage("nfs export ...");
    const Opts o = parse(a, 2, {"--rpc"});
    positional(o, 2, 2);
    static const std::regex server("[A-Za-z0-9][A-Za-z0-9.:-]*");
    if (!std::regex_match(o.pos[0], server)) throw Usage("bad server " + o.pos[0]);
    // normalPath gives an empty result for a path that is not absolute, and the next check relies
    // on that.
    const std::string path = normalPath(o.pos[1]);
    if (path.empty() || o.pos[1].find('\n') != std::string::npos) throw Usage("an export path is absolute");
    const std::string rpc = o.get("--rpc", "all");
    if (rpc != "all" && rpc != "t" && rpc != "portmap" && rpc != "none") throw Usage("--rpc is all, t, portmap or none");
    Json& exports = host.state()["exports"];
    const std::string key = o.pos[0] + ":" + path;
    if (exports.has(key)) throw Unknown("export " + key + " exists");
    // The folder is named by the number of exports so far, 0 for the first, so nothing from the
    // server name or path gets into the folder name. The count must be taken before the record is
    // added.
    const std::string dir = root() + "/exports/" + std::to_string(exports.size());
    Json rec = Json::object();
    rec["server"] = o.pos[0];
    rec["path"] = path;
    // This is the value the simulated rpcinfo reads to decide which queries the server answers.
    rec["rpc"] = rpc;
    rec["dir"] = dir;
    exports[key] = rec;
    makeDataFolder(dir, 1ull << 30);
    return 0;
}

// Edits the busy records that the simulated fuser reads. The key is the normalized path of a mount
// point or a device, and the pids need not belong to running processes.
int mount(Host& host, const std::vector<std::string>& a) {
    if (a.size() < 2 || a[1] != "busy") throw Usage("mount busy ...");
    const Opts o = parse(a, 2, {"--pids"}, {"--hard", "--clear"});
    positional(o, 1, 1);
    const std::string mp = normalPath(o.pos[0]);
    if (mp.empty()) throw Usage("a mount point is absolute");
    Json& busy = host.state()["busy"];
    if (o.has("--clear")) {
        // Clearing removes the whole record, so options that would describe one make no sense
        // beside it.
        if (o.has("--pids") || o.has("--hard")) throw Usage("--clear takes no other option");
        if (!busy.erase(mp)) throw Unknown(mp + " is not busy");
        return 0;
    }
    need(o, {"--pids"});
    Json pids = Json::array();
    for (const auto& p : split(o.get("--pids"), ',')) {
        const auto n = parseInt(p, 1, 0x7fffffff);
        if (!n) throw Usage("bad pid " + p);
        pids.push(*n);
    }
    Json rec = Json::object();
    rec["pids"] = pids;
    rec["hard"] = o.has("--hard");
    // Replaces an earlier record for the path; the old pids and hard flag are not merged in.
    busy[mp] = rec;
    return 0;
}

// Marks a slice as dirty, but only one that the LUN's current label really has.
int fsCtl(Host& host, const std::vector<std::string>& a) {
    if (a.size() < 2 || a[1] != "dirty") throw Usage("fs dirty ID SLICE");
    const Opts o = parse(a, 2, {});
    positional(o, 2, 2);
    std::string slice = o.pos[1];
    // A bare digit is allowed: "6" becomes "s6", the form kept in the list.
    if (slice.size() == 1) slice = "s" + slice;
    static const std::regex form("s[0-7]");
    if (!std::regex_match(slice, form)) throw Usage("a slice is s0 to s7");
    Json& l = existingLun(host.state(), o.pos[0]);
    bool inLabel = false;
    // labelSlices works in sectors, while the record holds the size in bytes.
    const auto sectors = static_cast<uint64_t>(l.get("size").num()) / kSector;
    for (const Slice& s : labelSlices(l.get("label").str(), sectors))
        inLabel = inLabel || "s" + std::to_string(s.num) == slice;
    if (!inLabel) throw Unknown("LUN " + o.pos[0] + " has no slice " + slice);
    Json& dirty = l["dirty"];
    for (const Json& d : dirty.items())
        if (d.str() == slice) return 0;
    dirty.push(slice);
    return 0;
}

// The value must be one argument, so a boot line with blanks has to be quoted. "who -b" prints the
// boot line and "uname -r" the release.
int hostCtl(Host& host, const std::vector<std::string>& a) {
    if (a.size() != 3) throw Usage("host boot \"LINE\" | host release REL");
    const std::string& v = a[2];
    if (a[1] == "boot") {
        if (v.empty() || v.find('\n') != std::string::npos) throw Usage("the boot line is one line");
        host.state()["host"]["boot"] = v;
        // A new boot line stands for a reboot: the mounts are gone.
        dropAllMounts(host.state());
        return 0;
    }
    if (a[1] == "release") {
        if (!plainWord(v)) throw Usage("a release is one word");
        host.state()["host"]["release"] = v;
        return 0;
    }
    throw Usage("host boot | host release");
}

// Adds metastat -p lines and drives to a set. All lines and drives are checked before the first
// write, so one bad line keeps the good ones out as well.
int svm(Host& host, const std::vector<std::string>& a) {
    if (a.size() < 2 || a[1] != "add") throw Usage("svm add ...");
    const Opts o = parse(a, 2, {"--set", "--drives"});
    // Without --drives at least one line is needed. With it the lines may be left out, since
    // drives alone can be added to a set.
    positional(o, o.has("--drives") ? 0 : 1, SIZE_MAX);
    static const std::regex set("[A-Za-z0-9_.-]+");
    const std::string name = o.get("--set");
    if (o.has("--set") && !std::regex_match(name, set)) throw Usage("bad set name " + name);
    if (o.has("--drives") && name.empty()) throw Usage("--drives belongs to a named set (--set)");
    static const std::regex unit("([A-Za-z0-9_.-]+/)?(d[0-9]{1,4}|hsp[0-9]{1,3})");
    std::vector<std::string> units;
    for (const auto& l : o.pos) {
        if (l.empty() || l.find('\n') != std::string::npos) throw Usage("a metastat -p line is one line");
        const std::string first = l.substr(0, l.find_first_of(" \t"));
        if (!std::regex_match(first, unit)) throw Usage("a metastat -p line starts with its metadevice: " + l);
        // "blue/d10 -m ..." gives first "blue/d10" and unit "d10". Without a slash, find returns
        // npos and adding 1 wraps to 0, so the whole word is kept.
        units.push_back(first.substr(first.find('/') + 1));
    }
    std::vector<std::string> drives;
    if (o.has("--drives")) {
        static const std::regex disk("c[0-9]+t[0-9A-Fa-f]+d[0-9]+");
        for (const auto& d : split(o.get("--drives"), ','))
            if (!std::regex_match(d, disk)) throw Usage("a drive is cNtTdN: " + d);
        drives = split(o.get("--drives"), ',');
    }
    Json& state = host.state();
    Json& lines = state["svm"][name];
    for (const auto& l : o.pos) lines.push(l);
    // Lines given without --set are stored above but make no entry among the named sets.
    if (!name.empty()) {
        Json& sets = state["metasets"];
        if (!sets.has(name)) {
            sets[name]["number"] = static_cast<int64_t>(sets.size() + 1);
            sets[name]["drives"] = Json::array();
        }
        // Adding to an existing set extends its drive list and skips drives it already has. The
        // lines above are appended each time, repeated or not.
        Json& list = sets[name]["drives"];
        for (const auto& d : drives) {
            bool known = false;
            for (const Json& x : list.items()) known = known || x.str() == d;
            if (!known) list.push(d);
        }
    }
    // Only units that start with d get device nodes; a hot spare pool such as hsp001 gets none.
    for (const auto& u : units)
        if (u[0] == 'd') makeMetadeviceNodes(state, name, u);
    return 0;
}

// Like existingLun, returns a reference into the state and throws when no imported pool has the
// name.
Json& importedPool(Host& host, const std::string& name) {
    Json* pool = findPool(host.state(), name);
    if (!pool) throw Unknown("no imported pool " + name);
    return *pool;
}

int poolCtl(Host& host, const std::vector<std::string>& a) {
    if (a.size() < 2) throw Usage("pool state|size|fault ...");
    Json& state = host.state();
    if (a[1] == "state") {
        const Opts o = parse(a, 2, {}, {"--sticky"});
        positional(o, 2, 2);
        static const std::set<std::string> states = {"ONLINE", "DEGRADED", "FAULTED", "UNAVAIL", "SUSPENDED"};
        if (!states.count(o.pos[1])) throw Usage("a pool state is ONLINE, DEGRADED, FAULTED, UNAVAIL or SUSPENDED");
        Json& pool = importedPool(host, o.pos[0]);
        pool["health"] = o.pos[1];
        // Written on each call, so setting a state without --sticky also takes back an earlier
        // --sticky.
        pool["sticky"] = o.has("--sticky");
        return 0;
    }
    if (a[1] == "size") {
        const Opts o = parse(a, 2, {}, {"--clear"});
        positional(o, 1, o.has("--clear") ? 1 : 2);
        // The bounds above still allow a single word without --clear, so the missing text is
        // caught here.
        if (!o.has("--clear") && o.pos.size() != 2) throw Usage("pool size POOL TEXT | pool size POOL --clear");
        Json& pool = importedPool(host, o.pos[0]);
        if (o.has("--clear")) pool.erase("sizeText");
        else if (o.pos[1].find('\n') != std::string::npos) throw Usage("a size text is one line");
        else pool["sizeText"] = o.pos[1];
        return 0;
    }
    if (a[1] == "fault") {
        const Opts o = parse(a, 2, {"--vdev"}, {"--clear"});
        positional(o, 1, 1);
        const std::string& name = o.pos[0];
        Json& pool = importedPool(host, name);
        Json& faults = state["fmFaults"];
        if (o.has("--clear")) {
            if (o.has("--vdev")) throw Usage("--clear takes no other option");
            auto& items = faults.items();
            // Drops every fault recorded for this pool and leaves those of other pools. The pool's
            // health is not touched.
            items.erase(std::remove_if(items.begin(), items.end(),
                                       [&](const Json& f) { return f.get("pool").str() == name; }),
                        items.end());
            return 0;
        }
        std::string vdev = o.get("--vdev");
        // Without --vdev the fault names the pool's first member by its guid.
        if (vdev.empty()) vdev = std::to_string(pool.get("members").at(0).get("guid").num());
        if (!plainWord(vdev)) throw Usage("a vdev is one word");
        char uuid[40];
        // The counter starts at 1 when the state has none yet and is raised for each fault, so
        // each one gets its own uuid.
        const int64_t n = state.get("fmNext").num(1);
        state["fmNext"] = n + 1;
        // Only the last twelve hex digits vary: fault 1 ends in 000000000001 and fault 26 in
        // 00000000001a. The 36 characters and the end mark fit the buffer.
        std::snprintf(uuid, sizeof uuid, "6b1e6a52-0c6d-4c1f-9d5c-%012llx", static_cast<unsigned long long>(n));
        Json rec = Json::object();
        rec["uuid"] = uuid;
        rec["pool"] = name;
        rec["vdev"] = vdev;
        rec["time"] = static_cast<int64_t>(::time(nullptr));
        faults.push(rec);
        // A fault degrades only a pool that is ONLINE or has no health set. One that is already
        // FAULTED or UNAVAIL must not look better afterwards.
        if (pool.get("health").str() == "ONLINE" || pool.get("health").isNull()) pool["health"] = "DEGRADED";
        return 0;
    }
    throw Usage("pool state|size|fault ...");
}

// Stores a value that overrides a property of one dataset, under the dataset's own record. --clear
// removes that override and fails if there was none.
int zfsCtl(Host& host, const std::vector<std::string>& a) {
    if (a.size() < 2 || a[1] != "prop") throw Usage("zfs prop DATASET PROP VALUE [--source S] | --clear");
    const Opts o = parse(a, 2, {"--source"}, {"--clear"});
    positional(o, 2, o.has("--clear") ? 2 : 3);
    if (!o.has("--clear") && o.pos.size() != 3) throw Usage("zfs prop DATASET PROP VALUE");
    if (o.has("--clear") && o.has("--source")) throw Usage("--clear takes no other option");
    const std::string& prop = o.pos[1];
    if (!plainWord(prop)) throw Usage("a property name is one word");
    Dataset d;
    if (!findDataset(host.state(), o.pos[0], d)) throw Unknown("no dataset " + o.pos[0] + " in an imported pool");
    // d.rec points to the dataset's record in the state, so what is written here is kept.
    Json& overrides = (*d.rec)["overrides"];
    if (o.has("--clear")) {
        if (!overrides.erase(prop)) throw Unknown(o.pos[0] + " has no " + prop + " set by ctl");
        return 0;
    }
    const std::string& value = o.pos[2];
    // A tab is allowed: it is how a reader meets a value that splits into more columns.
    if (value.find('\n') != std::string::npos) throw Usage("a value is one line");
    Json rec = Json::object();
    rec["value"] = value;
    // Without --source a known property keeps the source it has now, which must be read before the
    // override is stored. An unknown property gets "-".
    rec["source"] = o.get("--source", knownDatasetProperty(prop) ? datasetProperty(host.state(), d, prop).source : "-");
    overrides[prop] = rec;
    return 0;
}

// Takes one of the listed names or a number from 1 to 4095. Zero is refused, since it would mean
// no error. Names become the numbers of the platform this is built on.
int errnoValue(const std::string& s) {
    static const std::map<std::string, int> names = {
        {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EIO", EIO},         {"ENXIO", ENXIO},   {"EACCES", EACCES},
        {"EBUSY", EBUSY},   {"ENODEV", ENODEV}, {"EINVAL", EINVAL},   {"ENOTTY", ENOTTY}, {"ENOSPC", ENOSPC},
        {"EROFS", EROFS},   {"EAGAIN", EAGAIN}, {"ETIMEDOUT", ETIMEDOUT},
    };
    auto it = names.find(s);
    if (it != names.end()) return it->second;
    const auto n = parseInt(s, 1, 4095);
    if (!n) throw Usage("bad errno " + s);
    return static_cast<int>(*n);
}

// A plain "0" is accepted directly; anything else must be a size that parseSize accepts.
uint64_t offset(const std::string& s) {
    if (s == "0") return 0;
    const auto v = parseSize(s);
    if (!v) throw Usage("bad offset " + s);
    return *v;
}

// "1.5" seconds in milliseconds.
int64_t delayMs(const std::string& s) {
    static const std::regex form("([0-9]{1,6})(\\.([0-9]{1,3}))?");
    std::smatch m;
    if (!std::regex_match(s, m, form)) throw Usage("bad delay " + s);
    std::string frac = m[3].str();
    // Padding on the right turns the digits into milliseconds: "1.5" gives "500" and 1500 in all,
    // "0.05" gives "050" and 50, and "2" gives "000" and 2000. A fourth decimal does not match.
    frac.resize(3, '0');
    return std::stoll(m[1].str()) * 1000 + std::stoll(frac);
}

// Keeps two separate lists: faults for command patterns and apiFaults for device calls on a LUN.
// Options of one kind are refused for the other, and the record is added only after all checks.
int fault(Host& host, const std::vector<std::string>& a) {
    if (a.size() < 2) throw Usage("fault add | fault clear");
    Json& state = host.state();
    if (a[1] == "clear") {
        if (a.size() != 2) throw Usage("fault clear takes no argument");
        state["faults"] = Json::array();
        state["apiFaults"] = Json::array();
        return 0;
    }
    if (a[1] != "add") throw Usage("fault add | fault clear");
    const Opts o = parse(a, 2, {"--match", "--times", "--exit", "--stdout", "--stderr", "--delay", "--api", "--lun",
                                "--errno", "--result", "--range", "--sense"});
    positional(o, 0, 0);
    // Equal answers mean that both or neither were given, so one test refuses both cases.
    if (o.has("--match") == o.has("--api")) throw Usage("a fault has --match or --api");
    Json rec = Json::object();
    if (o.has("--match")) {
        for (const char* k : {"--lun", "--errno", "--result", "--range", "--sense"})
            if (o.has(k)) throw Usage(std::string(k) + " belongs to --api faults");
        try {
            // Compiled only to find a bad pattern now; the record keeps the text.
            std::regex check(o.get("--match"));
        } catch (const std::regex_error&) {
            throw Usage("bad pattern " + o.get("--match"));
        }
        rec["match"] = o.get("--match");
        if (o.has("--times")) {
            const auto n = parseInt(o.get("--times"), 1, 1000000);
            if (!n) throw Usage("--times is a count from 1");
            // The field is left out when no count was given, so the record differs from one with
            // --times 1.
            rec["times"] = *n;
        }
        // Without --exit a matched command fails with status 1. Zero is allowed, for a fault that
        // changes only the output or the time taken.
        const auto code = parseInt(o.get("--exit", "1"), 0, 255);
        if (!code) throw Usage("--exit is 0 to 255");
        rec["exit"] = *code;
        // The texts are printed as lines: a missing end of line is added.
        for (const char* k : {"--stdout", "--stderr"}) {
            std::string t = o.get(k);
            if (!t.empty() && t.back() != '\n') t += '\n';
            // Dropping the two dashes gives the keys "stdout" and "stderr". Both are always
            // present, empty when not given.
            rec[std::string(k).substr(2)] = t;
        }
        if (o.has("--delay")) rec["delayMs"] = delayMs(o.get("--delay"));
        state["faults"].push(rec);
        return 0;
    }
    for (const char* k : {"--times", "--exit", "--stdout", "--stderr", "--delay"})
        if (o.has(k)) throw Usage(std::string(k) + " belongs to --match faults");
    const std::string api = o.get("--api");
    if (api != "open" && api != "inquiry" && api != "label" && api != "read")
        throw Usage("--api is open, inquiry, label or read");
    need(o, {"--lun"});
    // Each kind of call fails in its own way: label by a result, the others by an errno, read
    // optionally within a range, and inquiry optionally with sense data.
    if (o.has("--result") && api != "label") throw Usage("--result belongs to label faults");
    if (o.has("--errno") && api == "label") throw Usage("label faults give a --result");
    if (o.has("--range") && api != "read") throw Usage("--range belongs to read faults");
    if (o.has("--sense") && api != "inquiry") throw Usage("--sense belongs to inquiry faults");
    rec["api"] = api;
    const std::string id = lunId(o.get("--lun"));
    rec["lun"] = id;
    if (o.has("--errno")) rec["errno"] = errnoValue(o.get("--errno"));
    if (o.has("--result")) {
        // Negative results are allowed, as label calls report errors that way.
        const auto n = parseInt(o.get("--result"), -1000, 1000);
        if (!n) throw Usage("bad --result");
        rec["result"] = *n;
    }
    if (o.has("--sense")) {
        // The CHECK CONDITION's sense key, additional sense code and qualifier, in hex.
        const auto parts = split(o.get("--sense"), '/');
        const unsigned limits[] = {0xF, 0xFF, 0xFF};
        Json sense = Json::array();
        // The part count sits in the loop condition and a bad part breaks out, so every mistake
        // leaves fewer than three entries for the one check below. "3/11/0" gives 3, 17 and 0;
        // "10/0/0" stops at once, as 0x10 is above 0xF.
        for (size_t i = 0; parts.size() == 3 && i < 3; ++i) {
            const std::string& p = parts[i];
            // The length is tested before stoul, so the conversion gets one or two hex digits and
            // cannot throw.
            if (p.empty() || p.size() > 2 || !isHex(p) || std::stoul(p, nullptr, 16) > limits[i]) break;
            sense.push(static_cast<int64_t>(std::stoul(p, nullptr, 16)));
        }
        if (sense.size() != 3) throw Usage("--sense is KEY/ASC/ASCQ in hex");
        rec["sense"] = sense;
    }
    if (o.has("--range")) {
        const auto parts = split(o.get("--range"), '-');
        if (parts.size() != 2) throw Usage("--range is A-B");
        const uint64_t from = offset(parts[0]), to = offset(parts[1]);
        // Equal ends are accepted.
        if (to < from) throw Usage("--range ends before it starts");
        rec["from"] = from;
        rec["to"] = to;
    }
    // Called only for its exception: a fault must name a LUN that exists. It comes last, so
    // mistakes in the options are reported first.
    existingLun(state, id);
    state["apiFaults"].push(rec);
    return 0;
}

// The name must be in knownSwitches. An unknown one is a usage error with exit 2, unlike an
// unknown LUN or pool.
int switchCtl(Host& host, const std::vector<std::string>& a) {
    if (a.size() != 3 || (a[2] != "on" && a[2] != "off")) throw Usage("switch NAME on|off");
    bool known = false;
    for (const auto& s : knownSwitches()) known = known || a[1] == s.name;
    if (!known) throw Usage("unknown switch " + a[1]);
    host.state()["switches"][a[1]] = a[2] == "on";
    return 0;
}

// Reads one JSON value per line. A missing file gives an empty list.
Json logLines(const std::string& file) {
    Json out = Json::array();
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        try {
            out.push(Json::parse(line));
        } catch (const std::exception&) {
            // A line that does not parse, such as a half-written one, is shown as plain text, so
            // it does not make the whole listing fail.
            out.push(line);
        }
    }
    return out;
}

// Takes the state as const and prints a copy of the wanted part, which fits runCtl not saving
// after this form.
int show(Host& host, const std::vector<std::string>& a) {
    const Json& state = host.state();
    Json result;
    // The first word is "show" itself, so one word means the whole state.
    if (a.size() == 1) {
        result = state;
    } else if (a.size() == 3 && a[1] == "lun") {
        const Json* l = findLun(state, lunId(a[2]));
        if (!l) throw Unknown("no LUN " + a[2]);
        result = *l;
    } else if (a.size() == 2 && a[1] == "mounts") {
        result = Json::object();
        result["mounts"] = state.get("mounts");
        result["busy"] = state.get("busy");
    } else if (a.size() == 2 && a[1] == "calls") {
        result = Json::object();
        result["commands"] = logLines(logDir() + "/commands.log");
        result["api"] = logLines(logDir() + "/api.log");
    } else {
        throw Usage("show [lun ID|mounts|calls]");
    }
    out(result.dump(2) + "\n");
    return 0;
}

}  // namespace

// The whole list, first word included, goes to the form, which is why the forms look at a[1] for
// their second word. Exceptions other than Usage and Unknown pass through to the caller.
int runCtl(const std::vector<std::string>& args) {
    if (args.empty()) {
        err(kUsage);
        return 2;
    }
    const std::string& what = args[0];
    using Fn = int (*)(Host&, const std::vector<std::string>&);
    static const std::map<std::string, Fn> forms = {
        {"lun", lun},     {"hba", hba},        {"portal", portal}, {"nfs", nfs},     {"mount", mount},
        {"fs", fsCtl},    {"host", hostCtl},   {"svm", svm},       {"fault", fault}, {"switch", switchCtl},
        {"show", show},   {"pool", poolCtl},   {"zfs", zfsCtl}, {"dns", dnsCtl},
    };
    auto it = forms.find(what);
    // Refused before the host is opened, so a mistyped form does not touch the state.
    if (it == forms.end()) {
        err("hostsim ctl: unknown form " + what + "\n" + kUsage);
        return 2;
    }
    const bool readOnly = what == "show";
    // Only show opens the host as Shared; every other form may write and needs Exclusive. The
    // object lives outside the try block, so it is still open while an error is printed.
    Host host(readOnly ? Host::Mode::Shared : Host::Mode::Exclusive);
    try {
        const int rc = it->second(host, args);
        // Reached only when the form returned. A form edits the state in memory, and an exception
        // skips this save. A new form that only reads must be added to readOnly, or it will save
        // as well.
        if (!readOnly) host.save();
        return rc;
    } catch (const Usage& e) {
        err(std::string("hostsim ctl: ") + e.what() + "\n" + kUsage);
        return 2;
    } catch (const Unknown& e) {
        err(std::string("hostsim ctl: ") + e.what() + "\n");
        return 1;
    }
}

}  // namespace hostsim
