// zfs: datasets, their properties and their mounts (the model is in Pools.h).

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include "hostsim/src/Pools.h"

namespace hostsim {

namespace fs = boost::filesystem;

namespace {

constexpr uint64_t kDatasetBase = 31ull << 10;  // what an empty file system uses

const char kZfsOptions[] = "rw,devices,setuid,nonbmand,exec,xattr,atime";

// Inheritable properties and their defaults.
const std::map<std::string, std::string>& inherited() {
    static const std::map<std::string, std::string> m = {
        {"compression", "off"}, {"dedup", "off"},   {"atime", "on"},      {"devices", "on"},
        {"exec", "on"},         {"setuid", "on"},   {"readonly", "off"},  {"xattr", "on"},
        {"checksum", "on"},     {"copies", "1"},    {"recordsize", "128K"}, {"sharenfs", "off"},
        {"primarycache", "all"}, {"logbias", "latency"}, {"sync", "standard"}};
    return m;
}
// Properties set on one dataset only.
const std::map<std::string, std::string>& ownOnly() {
    static const std::map<std::string, std::string> m = {
        {"quota", "none"}, {"reservation", "none"}, {"canmount", "on"}};
    return m;
}
const std::set<std::string>& readOnlyProps() {
    static const std::set<std::string> s = {"type",    "creation", "used",    "available", "referenced",
                                            "compressratio", "mounted", "name"};
    return s;
}

uint64_t folderBytes(const std::string& dir) {
    uint64_t total = 0;
    boost::system::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        struct stat st;
        if (::lstat(it->path().c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) total += static_cast<uint64_t>(st.st_blocks) * 512;
    }
    return total;
}

bool isPrefixDataset(const std::string& parent, const std::string& child) {
    return parent.empty() ? true : child == parent || child.rfind(parent + "/", 0) == 0;
}

std::string parentOf(const std::string& rel) {
    const size_t slash = rel.rfind('/');
    return slash == std::string::npos ? "" : rel.substr(0, slash);
}

const Json* datasetRec(const Json& pool, const std::string& rel) {
    for (const Json& ds : pool.get("datasets").items())
        if (ds.get("name").str() == rel) return &ds;
    return nullptr;
}

// The folders the rig gave a tmpfs: mount points below them may be created. The nearest
// folder that exists must really lie there (a link out of them does not count).
bool mayCreate(const std::string& mp) {
    if (!inPrivateNamespace() || ::geteuid() != 0) return false;
    std::vector<std::string> dirs = {"/kdr", "/opt/kdr", "/var/kdr", "/srv"};
    if (const char* extra = std::getenv("KDR_SIMHOST_TMPFS"))
        for (const auto& d : split(extra, ' '))
            if (!d.empty()) dirs.push_back(d);
    std::string existing = mp;
    struct stat st;
    while (existing.size() > 1 && ::lstat(existing.c_str(), &st) != 0) existing = existing.substr(0, existing.rfind('/'));
    char* real = ::realpath(existing.empty() ? "/" : existing.c_str(), nullptr);
    if (!real) return false;
    const std::string at = real;
    std::free(real);
    const std::string r = root();
    if (at == r || at.rfind(r + "/", 0) == 0) return false;
    for (const auto& d : dirs) {
        const std::string n = normalPath(d);
        if (!n.empty() && n != "/" && (at == n || at.rfind(n + "/", 0) == 0) && isTmpfs(n)) return true;
    }
    return false;
}

std::string hexDev(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRIx64, v);
    return buf;
}

std::string mergedOptions(const std::string& given, bool readOnly) {
    std::vector<std::string> opts = split(kZfsOptions, ',');
    for (const auto& g : split(given, ',')) {
        if (g.empty()) continue;
        const std::string name = g.substr(0, g.find('='));
        auto it = std::find_if(opts.begin(), opts.end(), [&](const std::string& o) {
            const std::string n = o.substr(0, o.find('='));
            return n == name || ((n == "rw" || n == "ro") && (name == "rw" || name == "ro")) || "no" + n == name ||
                   n == "no" + name;
        });
        if (it != opts.end()) *it = g;
        else opts.push_back(g);
    }
    if (readOnly) opts[0] = "ro";
    std::string joined;
    for (const auto& o : opts) joined += (joined.empty() ? "" : ",") + o;
    return joined;
}

}  // namespace

bool findDataset(Json& state, const std::string& name, Dataset& out) {
    const size_t slash = name.find('/');
    const std::string pool = name.substr(0, slash);
    Json* rec = findPool(state, pool);
    if (!rec) return false;
    const std::string rel = slash == std::string::npos ? "" : name.substr(slash + 1);
    for (Json& ds : (*rec)["datasets"].items())
        if (ds.get("name").str() == rel) {
            out.pool = pool;
            out.poolRec = rec;
            out.rec = &ds;
            out.rel = rel;
            return true;
        }
    return false;
}

std::string datasetNameError(const std::string& name) {
    if (name.empty()) return "empty component in name";
    if (name[0] == '/') return "leading slash in name";
    if (name.back() == '/') return "trailing slash in name";
    if (name.find("//") != std::string::npos) return "empty component in name";
    for (char ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)) && !std::strchr("_-.:/ ", ch))
            return std::string("invalid character '") + ch + "' in name";
    if (!std::isalpha(static_cast<unsigned char>(name[0]))) return "pool name must begin with a letter";
    return {};
}

const std::vector<std::string>& datasetProperties() {
    static const std::vector<std::string> all = {
        "type",       "creation",    "used",       "available", "referenced", "compressratio", "mounted",
        "quota",      "reservation", "recordsize", "mountpoint", "sharenfs",  "checksum",      "compression",
        "atime",      "devices",     "exec",       "setuid",    "readonly",   "canmount",      "xattr",
        "copies",     "primarycache", "logbias",   "dedup",     "sync"};
    return all;
}

bool knownDatasetProperty(const std::string& prop) {
    return prop == "name" || std::find(datasetProperties().begin(), datasetProperties().end(), prop) !=
                                 datasetProperties().end();
}

PropValue datasetProperty(const Json& state, const Dataset& d, const std::string& prop) {
    if (const Json* o = d.rec->get("overrides").find(prop)) return {o->get("value").str(), o->get("source").str()};
    const Json& pool = *d.poolRec;
    const auto local = [&](const std::string& rel) -> const Json* {
        const Json* ds = datasetRec(pool, rel);
        return ds ? ds->get("props").find(prop) : nullptr;
    };
    const auto used = [&](bool withChildren) {
        uint64_t total = 0;
        for (const Json& ds : pool.get("datasets").items()) {
            const std::string rel = ds.get("name").str();
            if (withChildren ? isPrefixDataset(d.rel, rel) : rel == d.rel)
                total += kDatasetBase + folderBytes(datasetDir(pool, ds));
        }
        return total;
    };
    if (prop == "name") return {d.full(), "-"};
    if (prop == "usedbytes") return {std::to_string(used(true)), "-"};
    if (prop == "type") return {"filesystem", "-"};
    if (prop == "creation") {
        const time_t t = static_cast<time_t>(d.rec->get("created").num());
        struct tm tm;
        ::localtime_r(&t, &tm);
        char buf[64];
        std::strftime(buf, sizeof buf, "%a %b %e %H:%M %Y", &tm);
        return {buf, "-"};
    }
    if (prop == "used") return {niceSize(used(true)), "-"};
    if (prop == "referenced") return {niceSize(used(false)), "-"};
    if (prop == "available") {
        Dataset root = d;
        root.rel = "";
        root.rec = const_cast<Json*>(datasetRec(pool, ""));
        const uint64_t all = std::strtoull(datasetProperty(state, root, "usedbytes").value.c_str(), nullptr, 10);
        const uint64_t size = poolBytes(state, pool);
        return {niceSize(size > all ? size - all : 0), "-"};
    }
    if (prop == "compressratio") return {"1.00x", "-"};
    if (prop == "mounted") return {datasetMount(state, d.full()) >= 0 ? "yes" : "no", "-"};
    if (const Json* v = local(d.rel)) return {v->str(), "local"};
    const auto own = ownOnly().find(prop);
    if (own != ownOnly().end()) return {own->second, "default"};
    // Inherited: the nearest ancestor that set it.
    for (std::string rel = d.rel; !rel.empty();) {
        rel = parentOf(rel);
        if (const Json* v = local(rel)) {
            const std::string from = rel.empty() ? d.pool : d.pool + "/" + rel;
            std::string value = v->str();
            if (prop == "mountpoint" && value != "legacy" && value != "none")
                value = (value == "/" ? "" : value) + d.full().substr(from.size());
            return {value, "inherited from " + from};
        }
    }
    if (prop == "mountpoint") return {"/" + d.full(), "default"};
    const auto inh = inherited().find(prop);
    if (inh != inherited().end()) return {inh->second, "default"};
    return {"-", "-"};
}

int datasetMount(const Json& state, const std::string& full) {
    const auto& mounts = state.get("mounts").items();
    for (size_t i = 0; i < mounts.size(); ++i)
        if (mounts[i].get("type").str() == "zfs" && mounts[i].get("special").str() == full) return static_cast<int>(i);
    return -1;
}

std::string mountDataset(Json& state, const Dataset& d, const std::string& mpIn, bool legacy, bool readOnly,
                         const std::string& options) {
    const std::string mp = normalPath(mpIn);
    const std::string full = d.full();
    const auto fail = [&](const std::string& text) {
        return legacy ? "mount: " + mp + ": " + text : "cannot mount '" + mp + "': " + text;
    };
    if (datasetMount(state, full) >= 0)
        return legacy ? "mount: " + full + " is already mounted or " + mp + " is busy" : "cannot mount '" + full +
                                                                                            "': filesystem already mounted";
    const std::string real = resolvedPath(mp);
    for (const Json& m : state.get("mounts").items())
        if (m.get("mountPoint").str() == mp || m.get("mountPoint").str() == real)
            return legacy ? "mount: " + mp + " is busy" : "cannot mount '" + mp + "': mountpoint or dataset is busy";
    bool onlyListed = false;
    struct stat st;
    if (mp.empty()) return fail("Invalid argument");
    if (::stat(mp.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return fail("Not a directory");
        if (!legacy) {
            boost::system::error_code ec;
            if (fs::directory_iterator(mp, ec) != fs::directory_iterator()) return fail("directory is not empty");
        }
    } else if (legacy) {
        return "mount: Mount point " + mpIn + " does not exist.";
    } else if (mayCreate(mp)) {
        mkdirs(mp);
    } else {
        onlyListed = true;
    }
    const std::string source = datasetDir(*d.poolRec, *d.rec);
    std::string covered = mp;
    if (!onlyListed) {
        const int e = bindFolder(source, mp, readOnly, &covered);
        // A mount point the rig may not cover (a system folder, "/pool") is only listed.
        if (e == EPERM) onlyListed = true;
        else if (e != 0) return fail(std::strerror(e));
    }
    const int64_t n = state.get("zfsDevNext").num(1);
    state["zfsDevNext"] = n + 1;
    Json rec = Json::object();
    rec["special"] = full;
    rec["mountPoint"] = covered;
    rec["type"] = "zfs";
    rec["options"] = mergedOptions(options, readOnly);
    rec["dev"] = hexDev(0x2d50000 + static_cast<uint64_t>(n));
    rec["time"] = static_cast<int64_t>(::time(nullptr));
    rec["source"] = source;
    rec["pool"] = d.pool;
    rec["legacy"] = legacy;
    if (onlyListed) rec["listed"] = true;
    state["mounts"].push(rec);
    mnttabAdd(rec);
    return {};
}

namespace {

std::string busyText(const std::string& mp) { return "cannot unmount '" + mp + "': Device busy"; }

// Why mount `index` cannot be unmounted now ("" when it can).
std::string unmountRefusal(const Json& state, size_t index, bool force) {
    const Json& rec = state.get("mounts").at(index);
    const std::string mp = rec.get("mountPoint").str();
    const Json* busy = state.get("busy").find(mp);
    if (busy && (!force || busy->get("hard").boolean())) return busyText(mp);
    for (const Json& m : state.get("mounts").items())
        if (m.get("mountPoint").str().rfind(mp == "/" ? "/" : mp + "/", 0) == 0) return busyText(mp);
    return {};
}

}  // namespace

std::string unmountRecord(Json& state, size_t index, bool force) {
    const std::string refusal = unmountRefusal(state, index, force);
    if (!refusal.empty()) return refusal;
    const Json rec = state.get("mounts").at(index);
    const std::string mp = rec.get("mountPoint").str();
    if (!rec.get("listed").boolean()) {
        const int e = unbindFolder(mp, force);
        if (e == EBUSY) return busyText(mp);
        // EINVAL: the bind is gone already; the record goes too.
        if (e != 0 && e != EINVAL) return "cannot unmount '" + mp + "': " + std::strerror(e);
    }
    auto& items = state["mounts"].items();
    items.erase(items.begin() + static_cast<long>(index));
    mnttabDrop(rec);
    return {};
}

std::vector<std::string> mountPoolDatasets(Json& state, const std::string& pool) {
    std::vector<std::pair<std::string, std::string>> todo;  // (mount point, dataset)
    for (const Json& ds : findPool(state, pool)->get("datasets").items()) {
        Dataset d;
        const std::string rel = ds.get("name").str();
        if (!findDataset(state, rel.empty() ? pool : pool + "/" + rel, d)) continue;
        const std::string mp = datasetProperty(state, d, "mountpoint").value;
        if (mp == "legacy" || mp == "none" || datasetProperty(state, d, "canmount").value != "on") continue;
        if (datasetMount(state, d.full()) >= 0) continue;
        todo.push_back({mp, d.full()});
    }
    std::sort(todo.begin(), todo.end());
    std::vector<std::string> errors;
    for (const auto& [mp, name] : todo) {
        Dataset d;
        findDataset(state, name, d);
        const std::string e = mountDataset(state, d, mp, false, false, "");
        if (!e.empty()) errors.push_back(e);
    }
    return errors;
}

std::string unmountPoolDatasets(Json& state, const std::string& pool, bool force) {
    std::vector<std::string> mps;
    const auto& mounts = state.get("mounts").items();
    for (size_t i = 0; i < mounts.size(); ++i)
        if (mounts[i].get("type").str() == "zfs" && mounts[i].get("pool").str() == pool)
            mps.push_back(mounts[i].get("mountPoint").str());
    std::sort(mps.rbegin(), mps.rend());
    const auto indexOf = [&](const std::string& mp) {
        const auto& items = state.get("mounts").items();
        for (size_t i = 0; i < items.size(); ++i)
            if (items[i].get("mountPoint").str() == mp) return i;
        return items.size();
    };
    // Every refusal before any unmount, so that a busy pool stays as it was.
    for (const auto& mp : mps) {
        const size_t i = indexOf(mp);
        const std::string r = unmountRefusal(state, i, force);
        if (r.empty()) continue;
        // Mounts below it that belong to this pool go first and do not count.
        bool onlyOurs = r == busyText(mp) && !(state.get("busy").find(mp));
        for (const Json& m : state.get("mounts").items()) {
            const std::string other = m.get("mountPoint").str();
            if (other.rfind(mp + "/", 0) == 0 && m.get("pool").str() != pool) onlyOurs = false;
        }
        if (!onlyOurs) return r;
    }
    for (const auto& mp : mps) {
        const std::string e = unmountRecord(state, indexOf(mp), force);
        if (!e.empty()) return e;
    }
    return {};
}

namespace {

int fail(const std::string& text, int code = 1) {
    err(text + "\n");
    return code;
}

const char kUsage[] =
    "usage: zfs command args ...\nwhere 'command' is one of the following:\n\n"
    "\tcreate [-p] [-o property=value] ... <filesystem>\n"
    "\tset <property=value> <filesystem|volume|snapshot> ...\n"
    "\tget [-rHp] [-o \"all\" | field[,...]] <\"all\" | property[,...]> [filesystem|volume|snapshot] ...\n"
    "\tlist [-rH] [-o property[,...]] [-t type[,...]] [filesystem|volume|snapshot] ...\n"
    "\tmount [-o opts] <-a | filesystem>\n"
    "\tunmount [-f] <-a | filesystem|mountpoint>\n";

// The dataset a command names; prints the error and answers false when there is none.
bool openDataset(Json& state, const std::string& name, Dataset& d) {
    const std::string bad = datasetNameError(name);
    if (!bad.empty()) {
        err("cannot open '" + name + "': " + bad + "\n");
        return false;
    }
    if (!findDataset(state, name, d)) {
        err("cannot open '" + name + "': dataset does not exist\n");
        return false;
    }
    return true;
}

std::vector<std::string> allDatasets(Json& state) {
    std::vector<std::string> names;
    for (const std::string& p : state.get("zpools").keys())
        for (const Json& ds : state.get("zpools").get(p).get("datasets").items())
            names.push_back(ds.get("name").str().empty() ? p : p + "/" + ds.get("name").str());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> withDescendants(Json& state, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& n : allDatasets(state))
        if (n == name || n.rfind(name + "/", 0) == 0) out.push_back(n);
    return out;
}

int zfsGet(Call& c) {
    Json& state = c.state();
    bool scripted = false, recursive = false;
    std::vector<std::string> fields = {"name", "property", "value", "source"}, operands;
    for (size_t i = 1; i < c.args.size(); ++i) {
        const std::string& a = c.args[i];
        if (!operands.empty() || a.empty() || a[0] != '-') {
            operands.push_back(a);
        } else if (a == "-o") {
            if (++i == c.args.size()) return fail("missing argument for 'o' option", 2);
            fields = split(c.args[i], ',');
        } else {
            for (char ch : a.substr(1)) {
                if (ch == 'H') scripted = true;
                else if (ch == 'r') recursive = true;
                else if (ch != 'p') return fail(std::string("invalid option '") + ch + "'\n" + kUsage, 2);
            }
        }
    }
    if (operands.empty()) return fail(std::string("missing property argument\n") + kUsage, 2);
    std::vector<std::string> props = split(operands[0], ',');
    if (operands[0] == "all") props = datasetProperties();
    for (const auto& p : props)
        if (!knownDatasetProperty(p)) return fail("bad property list: invalid property '" + p + "'\n" + kUsage, 2);
    std::vector<std::string> names;
    if (operands.size() == 1) names = allDatasets(state);
    int rc = 0;
    for (size_t i = 1; i < operands.size(); ++i) {
        Dataset d;
        if (!openDataset(state, operands[i], d)) {
            rc = 1;
            continue;
        }
        for (const auto& n : recursive ? withDescendants(state, operands[i]) : std::vector<std::string>{operands[i]})
            names.push_back(n);
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& n : names) {
        Dataset d;
        findDataset(state, n, d);
        for (const auto& p : props) {
            const PropValue v = datasetProperty(state, d, p);
            std::vector<std::string> row;
            for (const auto& f : fields)
                row.push_back(f == "name" ? n : f == "property" ? p : f == "value" ? v.value : v.source);
            rows.push_back(row);
        }
    }
    std::vector<std::string> head;
    for (const auto& f : fields) head.push_back(upper(f));
    if (!rows.empty()) out(columns(head, rows, scripted, false));
    return rc;
}

std::string checkValue(const std::string& prop, const std::string& value) {
    static const std::set<std::string> onOff = {"atime", "devices", "exec", "setuid", "readonly", "xattr", "checksum"};
    if (onOff.count(prop) && value != "on" && value != "off") return "'" + prop + "' must be one of 'on | off'";
    if (prop == "mountpoint" && value != "legacy" && value != "none" && (value.empty() || value[0] != '/'))
        return "'mountpoint' must be an absolute path, 'none', or 'legacy'";
    if (prop == "canmount" && value != "on" && value != "off" && value != "noauto")
        return "'canmount' must be one of 'on | off | noauto'";
    if (prop == "compression" && value != "on" && value != "off" && value != "lzjb" && value != "zle" &&
        value.rfind("gzip", 0) != 0)
        return "'compression' must be one of 'on | off | lzjb | gzip | gzip-[1-9] | zle'";
    if (prop == "dedup" && value != "on" && value != "off" && value != "verify" && value.rfind("sha256", 0) != 0)
        return "'dedup' must be one of 'on | off | verify | sha256[,verify]'";
    return {};
}

int zfsSet(Call& c) {
    Json& state = c.state();
    if (c.args.size() < 3) return fail(std::string(c.args.size() < 2 ? "missing property=value argument"
                                                                      : "missing filesystem argument") +
                                            "\n" + kUsage,
                                        2);
    const std::string& pv = c.args[1];
    const size_t eq = pv.find('=');
    if (eq == std::string::npos || eq == 0) return fail("missing '=' for set argument\n" + std::string(kUsage), 2);
    const std::string prop = pv.substr(0, eq), value = pv.substr(eq + 1);
    if (!knownDatasetProperty(prop)) return fail("cannot set property for '" + c.args[2] + "': invalid property '" + prop + "'");
    int rc = 0;
    for (size_t i = 2; i < c.args.size(); ++i) {
        Dataset d;
        if (!openDataset(state, c.args[i], d)) {
            rc = 1;
            continue;
        }
        if (readOnlyProps().count(prop)) {
            rc = fail("cannot set property for '" + c.args[i] + "': '" + prop + "' is readonly");
            continue;
        }
        const std::string bad = checkValue(prop, value);
        if (!bad.empty()) {
            rc = fail("cannot set property for '" + c.args[i] + "': " + bad);
            continue;
        }
        if (prop != "mountpoint" && prop != "canmount") {
            (*d.rec)["props"][prop] = value;
            c.changed = true;
            continue;
        }
        // A new mount point moves the dataset and those below it that inherit it; leaving
        // "legacy" mounts them.
        const bool wasLegacy = datasetProperty(state, d, "mountpoint").value == "legacy";
        std::vector<std::string> moved;
        for (const auto& n : withDescendants(state, d.full())) {
            Dataset x;
            findDataset(state, n, x);
            const int m = datasetMount(state, n);
            if (m >= 0 && !state.get("mounts").at(static_cast<size_t>(m)).get("legacy").boolean()) moved.push_back(n);
            else if (m < 0 && wasLegacy && prop == "mountpoint") moved.push_back(n);
        }
        std::sort(moved.rbegin(), moved.rend());
        std::string problem;
        for (const auto& n : moved) {
            const int m = datasetMount(state, n);
            if (m >= 0) problem = unmountRecord(state, static_cast<size_t>(m), false);
            if (!problem.empty()) break;
        }
        c.changed = true;
        if (!problem.empty()) {
            rc = fail(problem);
            continue;
        }
        findDataset(state, c.args[i], d);
        (*d.rec)["props"][prop] = value;
        std::sort(moved.begin(), moved.end());
        for (const auto& n : moved) {
            Dataset x;
            findDataset(state, n, x);
            const std::string mp = datasetProperty(state, x, "mountpoint").value;
            if (mp == "legacy" || mp == "none" || datasetProperty(state, x, "canmount").value != "on") continue;
            const std::string e = mountDataset(state, x, mp, false, false, "");
            if (!e.empty()) rc = fail(e + "\nproperty may be set but unable to remount filesystem");
        }
    }
    return rc;
}

int zfsCreate(Call& c) {
    Json& state = c.state();
    std::map<std::string, std::string> props;
    std::vector<std::string> operands;
    bool parents = false;
    for (size_t i = 1; i < c.args.size(); ++i) {
        const std::string& a = c.args[i];
        if (a == "-p") parents = true;
        else if (a == "-o") {
            if (++i == c.args.size()) return fail("missing argument for 'o' option", 2);
            const size_t eq = c.args[i].find('=');
            if (eq == std::string::npos || eq == 0) return fail("missing '=' for -o option", 2);
            props[c.args[i].substr(0, eq)] = c.args[i].substr(eq + 1);
        } else if (a == "-V" || a == "-s" || a == "-b") {
            return fail("hostsim: zfs: volumes are not simulated", 2);
        } else if (!a.empty() && a[0] == '-') {
            return fail("invalid option '" + a.substr(1) + "'\n" + kUsage, 2);
        } else operands.push_back(a);
    }
    if (operands.size() != 1) return fail(std::string(operands.empty() ? "missing filesystem argument" : "too many arguments") + "\n" + kUsage, 2);
    const std::string& name = operands[0];
    const std::string bad = datasetNameError(name);
    if (!bad.empty()) return fail("cannot create '" + name + "': " + bad);
    for (const auto& [p, v] : props) {
        if (!knownDatasetProperty(p) || readOnlyProps().count(p)) return fail("cannot create '" + name + "': invalid property '" + p + "'");
        const std::string b = checkValue(p, v);
        if (!b.empty()) return fail("cannot create '" + name + "': " + b);
    }
    Dataset d;
    if (findDataset(state, name, d)) return fail("cannot create '" + name + "': dataset already exists");
    const size_t slash = name.find('/');
    if (slash == std::string::npos) return fail("cannot create '" + name + "': missing dataset name");
    Json* pool = findPool(state, name.substr(0, slash));
    if (!pool) return fail("cannot create '" + name + "': no such pool '" + name.substr(0, slash) + "'");
    std::vector<std::string> chain;
    for (std::string rel = name.substr(slash + 1); !rel.empty(); rel = parentOf(rel)) chain.push_back(rel);
    std::reverse(chain.begin(), chain.end());
    for (size_t i = 0; i + 1 < chain.size(); ++i)
        if (!datasetRec(*pool, chain[i]) && !parents) return fail("cannot create '" + name + "': parent does not exist");
    for (size_t i = 0; i < chain.size(); ++i) {
        if (datasetRec(*pool, chain[i])) continue;
        Json ds = Json::object();
        ds["name"] = chain[i];
        const int64_t n = pool->get("nextDir").num(1);
        (*pool)["nextDir"] = n + 1;
        ds["dir"] = "d" + std::to_string(n);
        ds["created"] = static_cast<int64_t>(::time(nullptr));
        ds["props"] = Json::object();
        if (i + 1 == chain.size())
            for (const auto& [p, v] : props) ds["props"][p] = v;
        (*pool)["datasets"].push(ds);
        makeDatasetFolder(state, *pool, pool->get("datasets").at(pool->get("datasets").size() - 1));
    }
    (*pool)["txg"] = pool->get("txg").num() + 1;
    c.changed = true;
    const std::string poolName = name.substr(0, slash);
    writeLabels(state, poolName, false);
    const auto errors = mountPoolDatasets(state, poolName);
    for (const auto& e : errors) err(e + "\n");
    return errors.empty() ? 0 : 1;
}

int zfsList(Call& c) {
    Json& state = c.state();
    bool scripted = false, recursive = false;
    std::vector<std::string> fields = {"name", "used", "available", "referenced", "mountpoint"}, operands;
    std::string types = "filesystem";
    for (size_t i = 1; i < c.args.size(); ++i) {
        const std::string& a = c.args[i];
        if (a == "-o" || a == "-t") {
            if (++i == c.args.size()) return fail("missing argument for '" + a.substr(1) + "' option", 2);
            if (a == "-o") fields = split(c.args[i], ',');
            else types = c.args[i];
        } else if (!a.empty() && a[0] == '-') {
            for (char ch : a.substr(1)) {
                if (ch == 'H') scripted = true;
                else if (ch == 'r') recursive = true;
                else return fail(std::string("invalid option '") + ch + "'\n" + kUsage, 2);
            }
        } else operands.push_back(a);
    }
    for (auto& f : fields) {
        if (f == "avail") f = "available";
        if (f == "refer") f = "referenced";
        if (!knownDatasetProperty(f)) return fail("bad property list: invalid property '" + f + "'\n" + kUsage, 2);
    }
    const auto typeList = split(types, ',');
    const bool filesystems =
        types == "all" || std::find(typeList.begin(), typeList.end(), "filesystem") != typeList.end();
    std::vector<std::string> names;
    int rc = 0;
    if (operands.empty()) names = allDatasets(state);
    for (const auto& o : operands) {
        Dataset d;
        if (!openDataset(state, o, d)) {
            rc = 1;
            continue;
        }
        for (const auto& n : recursive ? withDescendants(state, o) : std::vector<std::string>{o}) names.push_back(n);
    }
    if (!filesystems) names.clear();
    if (names.empty()) {
        if (rc == 0) err("no datasets available\n");
        return rc;
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& n : names) {
        Dataset d;
        findDataset(state, n, d);
        std::vector<std::string> r;
        for (const auto& f : fields) r.push_back(datasetProperty(state, d, f).value);
        rows.push_back(r);
    }
    std::vector<std::string> head;
    for (const auto& f : fields)
        head.push_back(f == "available" ? "AVAIL" : f == "referenced" ? "REFER" : upper(f));
    out(columns(head, rows, scripted, false));
    return rc;
}

int zfsMount(Call& c) {
    Json& state = c.state();
    std::string options;
    bool all = false;
    std::vector<std::string> operands;
    for (size_t i = 1; i < c.args.size(); ++i) {
        const std::string& a = c.args[i];
        if (a == "-o") {
            if (++i == c.args.size()) return fail("missing argument for 'o' option", 2);
            options = c.args[i];
        } else if (a == "-a") {
            all = true;
        } else if (a == "-O" || a == "-v") {
            continue;
        } else if (!a.empty() && a[0] == '-') {
            return fail("invalid option '" + a.substr(1) + "'\n" + kUsage, 2);
        } else operands.push_back(a);
    }
    if (!all && operands.empty()) {
        std::string t;
        for (const Json& m : state.get("mounts").items())
            if (m.get("type").str() == "zfs" && !m.get("legacy").boolean())
                t += m.get("special").str() + std::string(std::max<size_t>(2, 28 - m.get("special").str().size()), ' ') +
                     m.get("mountPoint").str() + "\n";
        out(t);
        return 0;
    }
    if (all) {
        int rc = 0;
        for (const std::string& p : state.get("zpools").keys())
            for (const auto& e : mountPoolDatasets(state, p)) rc = fail(e);
        c.changed = true;
        return rc;
    }
    if (operands.size() != 1) return fail(std::string("too many arguments\n") + kUsage, 2);
    Dataset d;
    if (!openDataset(state, operands[0], d)) return 1;
    const std::string mp = datasetProperty(state, d, "mountpoint").value;
    if (mp == "legacy")
        return fail("cannot mount '" + d.full() + "': legacy mountpoint\nuse mount(1M) to mount this filesystem");
    if (mp == "none") return fail("cannot mount '" + d.full() + "': no mountpoint set");
    const auto opts = split(options, ',');
    const bool ro = std::find(opts.begin(), opts.end(), "ro") != opts.end();
    const std::string e = mountDataset(state, d, mp, false, ro, options);
    c.changed = true;
    return e.empty() ? 0 : fail(e);
}

int zfsUnmount(Call& c) {
    Json& state = c.state();
    bool force = false, all = false;
    std::vector<std::string> operands;
    for (size_t i = 1; i < c.args.size(); ++i) {
        const std::string& a = c.args[i];
        if (a == "-f") force = true;
        else if (a == "-a") all = true;
        else if (!a.empty() && a[0] == '-') return fail("invalid option '" + a.substr(1) + "'\n" + kUsage, 2);
        else operands.push_back(a);
    }
    if (all) {
        int rc = 0;
        for (const std::string& p : state.get("zpools").keys()) {
            const std::string e = unmountPoolDatasets(state, p, force);
            if (!e.empty()) rc = fail(e);
        }
        c.changed = true;
        return rc;
    }
    if (operands.size() != 1) return fail(std::string(operands.empty() ? "missing filesystem argument" : "too many arguments") + "\n" + kUsage, 2);
    const std::string& what = operands[0];
    int index = -1;
    if (!what.empty() && what[0] == '/') {
        const std::string mp = normalPath(what), real = resolvedPath(what);
        const auto& mounts = state.get("mounts").items();
        for (size_t i = 0; i < mounts.size(); ++i)
            if (mounts[i].get("mountPoint").str() == mp || mounts[i].get("mountPoint").str() == real)
                index = static_cast<int>(i);
        if (index < 0) return fail("cannot unmount '" + what + "': not currently mounted");
        if (state.get("mounts").at(static_cast<size_t>(index)).get("type").str() != "zfs")
            return fail("cannot unmount '" + what + "': not a ZFS filesystem");
    } else {
        Dataset d;
        if (!openDataset(state, what, d)) return 1;
        index = datasetMount(state, d.full());
        if (datasetProperty(state, d, "mountpoint").value == "legacy")
            return fail("cannot unmount '" + what + "': legacy mountpoint\nuse umount(1M) to unmount this filesystem");
        if (index < 0) return fail("cannot unmount '" + what + "': not currently mounted");
    }
    const std::string e = unmountRecord(state, static_cast<size_t>(index), force);
    c.changed = true;
    return e.empty() ? 0 : fail(e);
}

}  // namespace

int zfs(Call& c) {
    if (c.args.size() == 1 && c.args[0] == "-?") {
        out(kUsage);
        return 0;
    }
    if (c.args.empty()) {
        err(std::string("missing command\n") + kUsage);
        return 2;
    }
    using Fn = int (*)(Call&);
    static const std::map<std::string, Fn> forms = {
        {"get", zfsGet},     {"set", zfsSet},         {"create", zfsCreate},  {"list", zfsList},
        {"mount", zfsMount}, {"umount", zfsUnmount}, {"unmount", zfsUnmount},
    };
    const auto it = forms.find(c.args[0]);
    if (it == forms.end()) {
        err("unrecognized command '" + c.args[0] + "'\n" + kUsage);
        return 2;
    }
    return it->second(c);
}

// mount -F zfs [-o OPTS] DATASET MP: a dataset whose mount point is "legacy".
int zfsLegacyMount(Call& c, const std::string& dataset, const std::string& mp, const std::string& options,
                   bool readOnly) {
    Json& state = c.state();
    Dataset d;
    if (!datasetNameError(dataset).empty() || !findDataset(state, dataset, d))
        return fail("mount: Cannot open " + dataset + ": dataset does not exist", 32);
    if (datasetProperty(state, d, "mountpoint").value != "legacy")
        return fail("filesystem '" + dataset + "' cannot be mounted using 'mount -F zfs'\nUse 'zfs set mountpoint=" +
                        mp + "' instead.\nIf you must use 'mount -F zfs' or /etc/vfstab, use 'zfs set "
                        "mountpoint=legacy'.\nSee zfs(1M) for more information.",
                    33);
    const auto opts = split(options, ',');
    const bool ro = readOnly || std::find(opts.begin(), opts.end(), "ro") != opts.end();
    const std::string e = mountDataset(state, d, mp, true, ro, options);
    if (!e.empty()) return fail(e, e.find("busy") != std::string::npos || e.find("already") != std::string::npos ? 33 : 32);
    c.changed = true;
    return 0;
}

}  // namespace hostsim
