// The ASM stand-in: one ASM instance of a grid home, its disk groups with their disks
// (keyed by device number, so a block and a raw node of one slice are one disk), disk
// headers as kfed shows them, folders inside disk groups, and the cluster resources.
// sqlplus as sysasm, asmcmd, kfed and the ASM forms of srvctl and crsctl answer from it.

#include <dirent.h>
#include <glob.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "oraclesim/Sim.h"

namespace oraclesim {

namespace {

// Thrown for wrong words on a ctl command line. asmCtl catches it and returns -2, so the parsing
// code can give up at any depth without passing a code back.
struct Usage {};
// A well-formed request that cannot be carried out. It may be thrown from inside a withState
// callback; asmCtl prints the text to stderr and returns 1.
struct Failure {
    std::string text;
};


std::string upper(std::string s)
{
    // The cast to unsigned char matters: toupper on a negative char value is undefined. Disk group
    // and disk names are kept in upper case, so names from a caller go through here before they
    // are compared or used as keys.
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string hostShort()
{
    // The zero-filled buffer and the size one short of it keep the name terminated even if
    // gethostname truncates it. A name without a dot comes back whole, because find then gives
    // npos.
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    const std::string host(name);
    return host.substr(0, host.find('.'));
}

// One disk of a node or a file: the node's device number, else the file's identity.
std::string deviceKey(const std::string& path)
{
    // stat follows links, so a symbolic link to a node gets the node's own key. A node with
    // numbers 8 and 17 becomes "dev:8,17". The empty string means that nothing can be found at the
    // path, and callers test for it before they look the key up.
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return std::string();
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return "dev:" + std::to_string(major(st.st_rdev)) + "," + std::to_string(minor(st.st_rdev));
    return "file:" + std::to_string(st.st_dev) + "," + std::to_string(st.st_ino);
}

// The recorded pid alone decides: when that process is gone the instance counts as down, without
// anyone having written the state. asmAdd records pid 0 when ASM runs on another node.
bool asmRunning(const Json& state) { return processAlive(state.get("asm").get("pid").num(0)); }

// Flex ASM ("asm add --node N" of another node): the cluster's ASM instance runs on N and
// this node has none; its database instances are ASM clients of that one.
std::string remoteAsmNode(const Json& state) { return state.get("asm").get("node").str(); }
bool clusterAsmRunning(const Json& state) { return asmRunning(state) || !remoteAsmNode(state).empty(); }

// The running database of this node whose local instance is sid: "" when none.
std::string localDbInstance(const Json& state, const std::string& sid)
{
    const Json& dbs = state.get("dbs");
    for (const std::string& name : dbs.keys()) {
        const Json& d = dbs.get(name);
        if (!d.get("running").boolean())
            continue;
        // A database with no instance list is a single instance whose SID is the database name.
        // Otherwise both the instance name and its node must match, so an instance of the same
        // database on another node is not found. The comparison respects case.
        if (d.get("instances").items().empty() && name == sid)
            return name;
        for (const Json& inst : d.get("instances").items())
            if (inst.get("name").str() == sid && localNode(inst.get("node").str()))
                return name;
    }
    return std::string();
}

// atoi stops at the first character that is no digit, so "19.3.0.0.0" gives 19. An empty version
// gives 0 and so counts as older than any release it is compared with.
int majorOf(const std::string& version) { return std::atoi(version.c_str()); }

// The disk group holding the disk, or "".
std::string groupOfKey(const Json& state, const std::string& key, std::string* diskName = nullptr)
{
    // Returns the first group in key order that has the disk, which is enough because the code
    // that adds disks refuses one that another group holds. diskName is written only on a hit, so
    // the caller's string keeps its value otherwise.
    const Json& dgs = state.get("dgs");
    for (const std::string& dg : dgs.keys()) {
        const Json* disk = dgs.get(dg).get("disks").find(key);
        if (disk) {
            if (diskName)
                *diskName = disk->get("name").str();
            return dg;
        }
    }
    return std::string();
}

std::string folderRoot() { return statePath("asm"); }

// The owner of the grid home recorded for ASM, with the primary group returned through gid. An
// owner the system does not know gives 0 for both, so the folders then stay with root. The asm
// record must already be in the state when this is called.
uid_t asmOwnerUid(const Json& state, gid_t& gid)
{
    const std::string home = state.get("asm").get("home").str();
    struct passwd* pw = ::getpwnam(state.get("homes").get(home).get("owner").str().c_str());
    gid = pw ? pw->pw_gid : 0;
    return pw ? pw->pw_uid : 0;
}

// A disk group's folder exists and is the grid owner's, whoever made the group; the
// databases write into it through ASM, so its group (oinstall) may write too.
void makeGroupFolder(const Json& state, const std::string& dg)
{
    gid_t gid = 0;
    const uid_t uid = asmOwnerUid(state, gid);
    // The root comes first because mkdir makes one level only. The results are ignored, so a
    // folder that already exists is fine. With an empty dg the second path is the root with a
    // slash behind it, which is how asmAdd prepares the root alone.
    for (const std::string& dir : {folderRoot(), folderRoot() + "/" + dg}) {
        ::mkdir(dir.c_str(), 0755);
        // mkdir's mode is cut down by the umask; the separate chmod makes sure the group write bit
        // is there.
        if (dir != folderRoot())
            ::chmod(dir.c_str(), 0775);
        // Only root may give a folder away; for any other caller it stays with whoever made it.
        if (::geteuid() == 0)
            ::lchown(dir.c_str(), uid, gid);
    }
}

// V$ASM_DISKGROUP.USABLE_FILE_MB: (FREE_MB - REQUIRED_MIRROR_FREE_MB) / 2 or 3 for a
// NORMAL or HIGH group, each disk its own failure group and all of one size, so that
// restoring redundancy needs one disk's (two disks' for HIGH) worth of free space; the free
// space of an external one; FLEX shows 0, no value. May be negative.
int64_t usableFileMB(const Json& g)
{
    // Worked example with 4 disks, total 4000 and free 3000: NORMAL gives (3000 - 1000) / 2 = 1000
    // and HIGH gives (3000 - 2000) / 3 = 333. With free 500, NORMAL gives (500 - 1000) / 2 = -250.
    // A group without a type, as newGroup makes it, counts as EXTERN.
    const std::string type = g.get("type").str().empty() ? "EXTERN" : g.get("type").str();
    const int64_t free = g.get("free").num(), total = g.get("total").num();
    // At least 1, so that a group without disks does not divide by zero below.
    const int64_t disks = std::max<int64_t>(static_cast<int64_t>(g.get("disks").keys().size()), 1);
    if (type == "FLEX")
        return 0;
    if (type == "NORMAL")
        return (free - total / disks) / 2;
    if (type == "HIGH")
        return (free - 2 * total / disks) / 3;
    return free;
}

Json newGroup(const std::string& state)
{
    Json g = Json::object();
    g["state"] = state;
    g["compat_asm"] = "11.2.0.2.0";
    g["compat_rdbms"] = "10.1.0.0.0";
    g["free"] = int64_t(0);
    g["total"] = int64_t(0);
    g["rebalance"] = Json::array();
    g["disks"] = Json::object();
    return g;
}

// The state starts as NORMAL; only the generated rebalance statement turns it to DROPPING, which
// settleRebalance later acts on.
Json newDisk(const std::string& path, const std::string& name)
{
    Json d = Json::object();
    d["path"] = path;
    d["name"] = name;
    d["state"] = "NORMAL";
    return d;
}

// Gives the lowest number not in use, so gaps are filled: with DATA_0000 and DATA_0002 present the
// answer is DATA_0001. Nothing is reserved, so a caller adding several disks must put each into
// the group before asking for the next name.
std::string nextDiskName(const Json& group, const std::string& dg)
{
    for (int n = 0;; ++n) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "_%04d", n);
        const std::string name = dg + buf;
        bool used = false;
        for (const std::string& k : group.get("disks").keys())
            used = used || group.get("disks").get(k).get("name").str() == name;
        if (!used)
            return name;
    }
}

// Pieces are trimmed and blank ones dropped, so "A, ,B," gives A and B, and an empty text gives an
// empty list.
std::vector<std::string> splitList(const std::string& text, char sep)
{
    std::vector<std::string> out;
    std::string piece;
    std::istringstream in(text);
    while (std::getline(in, piece, sep))
        if (!trimmed(piece).empty())
            out.push_back(trimmed(piece));
    return out;
}

// A new disk group joins the list ASM mounts at start; a dropped one leaves it.
void listAtStartup(Json& s, const std::string& dg, bool add)
{
    // The name is taken out first in both cases, so adding a group twice leaves one entry, moved
    // to the end: adding DATA to "DATA,FRA" gives "FRA,DATA". Names are compared as they stand, so
    // dg must come in upper case.
    std::string list;
    for (const std::string& name : splitList(s.get("asm").get("startup").str(), ','))
        if (name != dg)
            list += (list.empty() ? "" : ",") + name;
    if (add)
        list += (list.empty() ? "" : ",") + dg;
    s["asm"]["startup"] = list;
}

// ---- ctl ----

struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::vector<std::string>> values;

    // Sorts the words from index first on into option values and positionals. An option in names
    // takes the next word whatever it looks like, even one that begins with "--". An unknown "--"
    // word, or an option with nothing after it, is a usage error.
    Args(int argc, char** argv, int first, const std::set<std::string>& names)
    {
        for (int i = first; i < argc; ++i) {
            const std::string a = argv[i];
            if (names.count(a)) {
                if (i + 1 >= argc)
                    throw Usage();
                values[a].push_back(argv[++i]);
            } else if (a.compare(0, 2, "--") == 0) {
                throw Usage();
            } else {
                positional.push_back(a);
            }
        }
    }
    // For options that may appear once: empty when absent, a usage error when repeated. An option
    // given with an empty value therefore reads the same as one left out. Repeatable options such
    // as --disk are read with all().
    std::string one(const std::string& k) const
    {
        auto it = values.find(k);
        if (it == values.end())
            return std::string();
        if (it->second.size() != 1)
            throw Usage();
        return it->second[0];
    }
    const std::vector<std::string>& all(const std::string& k) const
    {
        // Static because the function returns a reference, which must stay valid when the option
        // was not given.
        static const std::vector<std::string> none;
        auto it = values.find(k);
        return it == values.end() ? none : it->second;
    }
};

// A letter followed by up to 29 letters, digits or underscores, so 30 characters at most. Since
// slashes and dots are excluded, such a name can be used as a single folder name under
// folderRoot().
bool plainName(const std::string& s) { return std::regex_match(s, std::regex("[A-Za-z][A-Za-z0-9_]{0,29}")); }

int asmAdd(int argc, char** argv)
{
    // Parsing starts at 4 because argv[2] and argv[3] hold the "asm" and "add" that asmCtl has
    // already matched.
    Args a(argc, argv, 4, {"--home", "--sid", "--version", "--diskstring", "--profile", "--node"});
    if (!a.positional.empty() || a.one("--home").empty())
        throw Usage();
    const std::string home = a.one("--home");
    // Naming this node is the same as naming none: node stays empty and the instance is started
    // here.
    const std::string node = localNode(a.one("--node")) ? std::string() : a.one("--node");
    const std::string sid = a.one("--sid").empty() ? "+ASM1" : a.one("--sid");
    if (!std::regex_match(sid, std::regex("\\+ASM[0-9]*")))
        throw Usage();
    std::string why;
    // The callback leaves its outcome in known and why, and the errors are raised once withState
    // has returned. Only the "already runs" case throws from within.
    bool known = true;
    withState([&](Json& s) {
        if (!s.get("homes").has(home)) {
            known = false;
            return false;
        }
        if (asmRunning(s))
            throw Failure{"ASM already runs"};
        const Json& h = s.get("homes").get(home);
        // Starting from the existing record lets a restart keep what is not given again, such as
        // the startup list and the former disks. Home, SID, version, node and pid are set anew
        // each time.
        Json m = s.get("asm").isObject() ? s.get("asm") : Json::object();
        m["home"] = home;
        m["sid"] = sid;
        m["version"] = a.one("--version").empty() ? h.get("version").str() : a.one("--version");
        // A given value replaces the old one, and an empty string is stored only when there was
        // none. Starting ASM again without --diskstring therefore keeps the discovery string. The
        // profile follows the same rule.
        if (!a.one("--diskstring").empty() || !m.has("diskstring"))
            m["diskstring"] = a.one("--diskstring");
        if (!a.one("--profile").empty() || !m.has("profile"))
            m["profile"] = a.one("--profile");
        if (!m.has("startup"))
            m["startup"] = "";
        m["node"] = node;
        if (!node.empty()) {
            // On another node: no monitor here.
            m["pid"] = 0;
            // The record must be stored before makeGroupFolder runs, because that reads the home
            // from the state to find the folder's owner. The local branch below keeps the same
            // order.
            s["asm"] = m;
            makeGroupFolder(s, "");
            return true;
        }
        // As the clusterware's agent starts it: in the home's dbs folder, with the home and
        // the SID in its environment.
        const pid_t pid = spawnFake(h.get("owner").str(), home + "/dbs", {"asm_pmon_" + sid},
                                    {"ORACLE_HOME=" + home, "ORACLE_SID=" + sid}, why);
        // A start that failed stores nothing, so the previous record stays. The reason in why
        // becomes the error message after the callback.
        if (pid < 0)
            return false;
        m["pid"] = static_cast<int64_t>(pid);
        s["asm"] = m;
        makeGroupFolder(s, "");
        // The pid goes to standard output as the command's result, and only for an instance
        // started here; the branch for another node prints nothing.
        std::printf("%d\n", static_cast<int>(pid));
        return true;
    });
    if (!known)
        throw Failure{"unknown home " + home};
    if (!why.empty())
        throw Failure{"cannot start ASM: " + why};
    return 0;
}

int dgAdd(int argc, char** argv)
{
    Args a(argc, argv, 4,
           {"--disk", "--state", "--compat-asm", "--compat-rdbms", "--mb", "--rebalance", "--redundancy"});
    if (a.positional.size() != 1 || !plainName(a.positional[0]) || a.all("--disk").empty())
        throw Usage();
    const std::string dg = upper(a.positional[0]);
    const std::string state = a.one("--state").empty() ? "mounted" : a.one("--state");
    if (state != "mounted" && state != "dismounted")
        throw Usage();
    // The whole group is built and checked in g before the state is opened, so a bad option leaves
    // nothing half written.
    Json g = newGroup(upper(state));
    if (!a.one("--redundancy").empty()) {
        const std::string type = upper(a.one("--redundancy"));
        if (type != "EXTERN" && type != "NORMAL" && type != "HIGH" && type != "FLEX")
            throw Usage();
        g["type"] = type;
    }
    if (!a.one("--compat-asm").empty())
        g["compat_asm"] = a.one("--compat-asm");
    if (!a.one("--compat-rdbms").empty())
        g["compat_rdbms"] = a.one("--compat-rdbms");
    if (!a.one("--mb").empty()) {
        std::smatch m;
        const std::string mb = a.one("--mb");
        // The order is free, then total: "800,1000" means 800 MB free of 1000. The limit of 12
        // digits keeps both numbers well inside the range of atoll.
        if (!std::regex_match(mb, m, std::regex("([0-9]{1,12}),([0-9]{1,12})")))
            throw Usage();
        g["free"] = static_cast<int64_t>(std::atoll(m[1].str().c_str()));
        g["total"] = static_cast<int64_t>(std::atoll(m[2].str().c_str()));
    }
    // One entry per look: minutes left of a running rebalance (0: none left), or the rows
    // of V$ASM_OPERATION as STATE:MINUTES joined by "+" (RUN:0+WAIT:0).
    for (const std::string& look : splitList(a.one("--rebalance"), ',')) {
        // The type of an entry carries its meaning: a plain number is stored as a number, a list
        // of rows as a string, and the rebalance status script tells them apart that way.
        // "5,0,RUN:3+WAIT:0" makes three looks: the row RUN:5, then no row, then the rows RUN:3
        // and WAIT:0.
        if (std::regex_match(look, std::regex("[0-9]{1,6}")))
            g["rebalance"].push(static_cast<int64_t>(std::atoll(look.c_str())));
        else if (std::regex_match(look, std::regex("(WAIT|RUN|REAP|HALT|DONE|ERRORS):[0-9]{1,6}"
                                                   "(\\+(WAIT|RUN|REAP|HALT|DONE|ERRORS):[0-9]{1,6})*")))
            g["rebalance"].push(look);
        else
            throw Usage();
    }
    for (const std::string& spec : a.all("--disk")) {
        // The form is PATH=NAME, split at the first equals sign. A spec without one, or with a
        // name that is not plain, is a usage error, while a path that cannot be found is a failure
        // with its own message.
        const size_t eq = spec.find('=');
        if (eq == std::string::npos || !plainName(spec.substr(eq + 1)))
            throw Usage();
        const std::string key = deviceKey(spec.substr(0, eq));
        if (key.empty())
            throw Failure{"no device " + spec.substr(0, eq)};
        // Keyed by device, so two specs that reach the same device through different paths leave
        // one disk, with the path and name of the later one.
        g["disks"][key] = newDisk(spec.substr(0, eq), upper(spec.substr(eq + 1)));
    }
    withState([&](Json& s) {
        for (const std::string& key : g.get("disks").keys()) {
            // A disk may already be in the group of the same name, because adding a group again
            // replaces it. A disk of any other group is refused, which keeps each disk in one
            // group.
            const std::string other = groupOfKey(s, key);
            if (!other.empty() && other != dg)
                throw Failure{g.get("disks").get(key).get("path").str() + " belongs to " + other};
        }
        // The old group, if there was one, is replaced whole, with its disks and pending rebalance
        // looks. Only a mounted group joins the startup list; adding it as dismounted does not
        // take it off that list.
        s["dgs"][dg] = g;
        makeGroupFolder(s, dg);
        if (state == "mounted")
            listAtStartup(s, dg, true);
        return true;
    });
    return 0;
}

int crsCtl(int argc, char** argv)
{
    const std::string verb = argv[3];
    if (verb == "check") {
        if (argc != 5 || (std::string(argv[4]) != "online" && std::string(argv[4]) != "offline"))
            throw Usage();
        withState([&](Json& s) {
            // Read back by "crsctl check crs", which answers as offline only for this exact word;
            // with nothing stored it answers online.
            s["crs_check"] = std::string(argv[4]);
            return true;
        });
        return 0;
    }
    Args a(argc, argv, 4, {"--attr"});
    if (a.positional.size() != 1 || !std::regex_match(a.positional[0], std::regex("[A-Za-z0-9_.$#+-]{1,128}")))
        throw Usage();
    const std::string res = a.positional[0];
    Json attrs = Json::object();
    attrs["NAME"] = res;
    const size_t dot = res.rfind('.');
    const std::string suffix = dot == std::string::npos ? "" : res.substr(dot + 1);
    // The last part of the name sets the type: "ora.DATA.dg" gets ora.diskgroup.type,
    // "ora.orcl.db" gets ora.database.type, anything else is a cluster_resource. An --attr
    // TYPE=... replaces this, as the attributes are applied afterwards.
    attrs["TYPE"] = suffix == "db" ? "ora.database.type" : suffix == "dg" ? "ora.diskgroup.type" : "cluster_resource";
    for (const std::string& kv : a.all("--attr")) {
        const size_t eq = kv.find('=');
        // The value may itself contain equals signs, as only the first one splits. Line breaks are
        // refused because printResource writes one attribute per line, and a break would look like
        // a further attribute.
        if (eq == std::string::npos || eq == 0 || kv.find_first_of("\r\n") != std::string::npos)
            throw Usage();
        attrs[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    withState([&](Json& s) {
        s["crsres"][res] = attrs;
        return true;
    });
    return 0;
}

// ---- sqlplus as sysasm ----

struct Sql {
    Json& s;
    std::string& out;
    void tag(const std::string& value) { out += "KDR_SEPARATOR_TAG=" + value + "\n"; }
    int error(const std::string& line)
    {
        out += line + "\n";
        return 1;
    }
};

// Points into the live state, so writing through it changes the group itself, and it must not be
// used after the group is erased. Null when there is no such group, or no groups at all; the name
// may come in any case.
Json* findGroup(Json& s, const std::string& name)
{
    Json* dgs = s.find("dgs");
    return dgs ? dgs->find(upper(name)) : nullptr;
}

int notFound(Sql& q, const std::string& dg)
{
    return q.error("ORA-15032: not all alterations performed\nORA-15001: diskgroup \"" + upper(dg) +
                   "\" does not exist or is not mounted");
}

int setState(Sql& q, const std::string& dg, const std::string& to)
{
    Json* g = findGroup(q.s, dg);
    // Dismounting an unknown group and one that is already dismounted give the same answer.
    // Mounting an unknown group also ends here, while mounting a mounted one gets ORA-15017 below.
    if (!g || (to == "DISMOUNTED" && g->get("state").str() != "MOUNTED"))
        return notFound(q, dg);
    if (to == "MOUNTED" && g->get("state").str() == "MOUNTED")
        return q.error("ORA-15032: not all alterations performed\nORA-15017: diskgroup \"" + upper(dg) +
                       "\" cannot be mounted");
    (*g)["state"] = to;
    return 0;
}

// The disks are noted under "former" with their paths while the group still exists; from there
// asmCandidateDisks.sql offers them again. Their kept kfed headers go too, otherwise kfed would
// still show them as members. The group is erased last, since g refers into it.
void dropGroup(Json& s, const std::string& dg)
{
    Json& g = s["dgs"][upper(dg)];
    for (const std::string& key : g.get("disks").keys())
        s["asm"]["former"][key] = g.get("disks").get(key).get("path").str();
    for (const std::string& key : std::vector<std::string>(g.get("disks").keys()))
        s["kfed"].erase(key);
    s["dgs"].erase(upper(dg));
    listAtStartup(s, upper(dg), false);
}

// An installed script, by its file name; -1 when none of these.
int installedScript(Sql& q, const std::string& base, const std::vector<std::string>& p)
{
    // A parameter that was not given reads as an empty string, so the scripts need not check how
    // many words came.
    auto arg = [&](size_t i) { return i < p.size() ? p[i] : std::string(); };
    Json& s = q.s;
    const Json& m = s.get("asm");
    const std::string version = m.get("version").str();
    if (base == "asmSoftwareVersion.sql" || base == "asmSoftwareVersion_18c.sql") {
        q.tag(version);
        return 0;
    }
    if (base == "asmMajorVersion.sql") {
        q.tag(std::to_string(majorOf(version)));
        return 0;
    }
    if (base == "asmDiskgroups.sql") {
        q.tag(m.get("startup").str());
        return 0;
    }
    if (base == "asmDiskstring.sql") {
        q.tag(m.get("diskstring").str());
        return 0;
    }
    // The candidates are the disks that earlier left a group, through a drop of the group, of the
    // disk, or at the end of a rebalance. A disk that never belonged to one is not listed.
    if (base == "asmCandidateDisks.sql") {
        for (const std::string& key : m.get("former").keys())
            q.tag(m.get("former").get(key).str());
        return 0;
    }
    if (base == "asmDeviceDiskgroup.sql" || base == "asmDiskgroupStateViaDevpath.sql" || base == "asmDeviceSize.sql") {
        // These scripts get a path and look the disk up by its device, so any path to the same
        // device finds the group. A disk in no group gives no row and still returns 0.
        const std::string key = deviceKey(arg(0));
        const std::string dg = key.empty() ? std::string() : groupOfKey(s, key);
        if (base == "asmDeviceSize.sql") {
            struct stat st;
            if (!key.empty() && ::stat(arg(0).c_str(), &st) == 0)
                q.tag(std::to_string(st.st_size / (1024 * 1024)));
        } else if (!dg.empty()) {
            q.tag(base == "asmDeviceDiskgroup.sql" ? dg : s.get("dgs").get(dg).get("state").str());
        }
        return 0;
    }
    // From here on the first parameter is a group name and g may be null. The scripts that only
    // query give no row for an unknown group, except the exists check, which says 0; the ones that
    // change something report an error.
    Json* g = findGroup(s, arg(0));
    if (base == "asmDiskgroupExists.sql") {
        q.tag(g ? "1" : "0");
        return 0;
    }
    if (base == "asmDiskgroupState.sql") {
        if (g)
            q.tag(g->get("state").str());
        return 0;
    }
    if (base == "asmMountDiskgroup.sql")
        return setState(q, arg(0), "MOUNTED");
    if (base == "asmDismountDiskgroup.sql" || base == "asmDismountDiskgroupForce.sql")
        return setState(q, arg(0), "DISMOUNTED");
    if (base == "asmDropDiskgroup.sql" || base == "asmDropDiskgroupForce.sql") {
        // A plain drop needs the group mounted, a forced one needs it dismounted.
        const bool force = base == "asmDropDiskgroupForce.sql";
        // The drop goes on when mounted and force differ. A plain drop of a mounted group compares
        // true with false and proceeds; a plain drop of a dismounted group compares false with
        // false and gets the error.
        if (!g || (g->get("state").str() == "MOUNTED") == force)
            return force ? q.error("ORA-15032: not all alterations performed\nORA-15230: diskgroup '" +
                                   upper(arg(0)) + "' does not require the FORCE option")
                         : notFound(q, arg(0));
        dropGroup(s, arg(0));
        return 0;
    }
    // False for a null g as well, so the tests on mounted below also guard the pointer. Disks and
    // sizes are shown only for a mounted group, while compatibility is answered for any known one.
    const bool mounted = g && g->get("state").str() == "MOUNTED";
    if (base == "asmDiskgroupDisks.sql" || base == "asmDiskgroupDisknames.sql") {
        if (mounted)
            for (const std::string& key : g->get("disks").keys())
                q.tag(g->get("disks").get(key).get(base == "asmDiskgroupDisks.sql" ? "path" : "name").str());
        return 0;
    }
    if (base == "asmDiskgroupCompatibility.sql" || base == "asmDiskgroupDatabaseCompatibility.sql") {
        if (g)
            q.tag(g->get(base == "asmDiskgroupCompatibility.sql" ? "compat_asm" : "compat_rdbms").str());
        return 0;
    }
    if (base == "asmDiskgroupUsableSize.sql") {
        // FLEX reports its free space here, although usableFileMB gives 0 for it. A negative
        // result is raised to 0, so a NORMAL group that works out at -250 shows 0.
        if (mounted)
            q.tag(std::to_string(g->get("type").str() == "FLEX" ? g->get("free").num()
                                                                : std::max<int64_t>(usableFileMB(*g), 0)));
        return 0;
    }
    if (base == "asmDiskgroupTotalSize.sql" || base == "asmDiskgroupFreeSize.sql") {
        if (mounted)
            q.tag(std::to_string(g->get(base == "asmDiskgroupTotalSize.sql" ? "total" : "free").num()));
        return 0;
    }
    if (base == "asmrestoreRebalanceStatus.sql") {
        // Each look shows the next rows; the rebalance is over once the list is. A pass's row
        // reads STATE:EST_MINUTES.
        if (g && g->get("halted").boolean()) {
            q.tag("HALT:0");
        } else if (g && g->get("rebalance").size() > 0) {
            // Each call uses up the first entry of the list, so calls advance a scripted rebalance
            // step by step. A halted group shows HALT:0 and uses nothing up. An entry of 0 gives
            // no row but still counts as a look.
            Json& left = (*g)["rebalance"];
            const Json& look = left.at(0);
            if (look.isString()) {
                for (const std::string& row : splitList(look.str(), '+'))
                    q.tag(row);
            } else if (look.num() > 0) {
                q.tag("RUN:" + std::to_string(look.num()));
            }
            // Must come after the rows are written, because look refers to the element erased
            // here. When the list becomes empty, the next script's settleRebalance removes the
            // dropping disks.
            left.items().erase(left.items().begin());
        }
        return 0;
    }
    if (base == "asmAddDiskToDiskgroup.sql") {
        if (!mounted)
            return notFound(q, arg(0));
        const std::string key = deviceKey(arg(1));
        if (key.empty())
            return q.error("ORA-15032: not all alterations performed\nORA-15031: disk name pattern '" + arg(1) +
                           "' matches no disks");
        // Any group counts, including the one being added to, so adding the same disk twice fails
        // the second time.
        if (!groupOfKey(s, key).empty())
            return q.error("ORA-15032: not all alterations performed\nORA-15029: disk '" + arg(1) +
                           "' is already mounted by this instance");
        (*g)["disks"][key] = newDisk(arg(1), nextDiskName(*g, upper(arg(0))));
        // A disk that is in a group again is no longer a candidate.
        s["asm"]["former"].erase(key);
        return 0;
    }
    if (base == "asmDropDiskFromDiskgroup.sql") {
        if (!mounted)
            return notFound(q, arg(0));
        for (const std::string& key : g->get("disks").keys()) {
            // The disk is found by its ASM name, not by path. It leaves at once, unlike the disks
            // of the generated rebalance statement, which are first marked DROPPING. The function
            // returns right after the erase, so the loop does not go on over the changed group.
            if (g->get("disks").get(key).get("name").str() == upper(arg(1))) {
                s["asm"]["former"][key] = g->get("disks").get(key).get("path").str();
                (*g)["disks"].erase(key);
                return 0;
            }
        }
        return q.error("ORA-15032: not all alterations performed\nORA-15054: disk \"" + upper(arg(1)) +
                       "\" does not exist in diskgroup \"" + upper(arg(0)) + "\"");
    }
    // Accepted for a mounted group without changing anything; the scripted looks alone decide how
    // a rebalance runs.
    if (base == "asmRebalanceDiskgroup.sql" || base == "asmUndropRebalance.sql")
        return mounted ? 0 : notFound(q, arg(0));
    // Tells sysasm that the file name is not a known one, so that it tries the file's text as a
    // generated statement.
    return -1;
}

// The statement of a generated script: what follows its set and WHENEVER lines, up to
// "exit;".
std::string statementOf(const std::string& text)
{
    // For the lines "set echo off", "whenever sqlerror exit 1", "alter diskgroup DATA ...;" and
    // "exit;" only the third remains. Lines of a longer statement stay joined by line breaks,
    // which the patterns in generatedScript must allow for. Any line that starts with "set " is
    // skipped, wherever it stands.
    std::istringstream in(text);
    std::string line, statement;
    while (std::getline(in, line)) {
        const std::string low = lower(trimmed(line));
        if (low.empty() || low.compare(0, 4, "set ") == 0 || low.compare(0, 9, "whenever ") == 0 ||
            low.compare(0, 2, "--") == 0)
            continue;
        if (low == "exit;" || low == "exit")
            break;
        statement += line + "\n";
    }
    return trimmed(statement);
}

// The texts between single quotes, in order: "'/dev/a','/dev/b'" gives two paths. An empty pair of
// quotes gives an empty string, which the caller has to filter if it matters.
std::vector<std::string> quotedPaths(const std::string& list)
{
    std::vector<std::string> out;
    static const std::regex item("'([^']*)'");
    for (std::sregex_iterator it(list.begin(), list.end(), item), end; it != end; ++it)
        out.push_back((*it)[1]);
    return out;
}

int createStatement(Sql& q, const std::smatch& m)
{
    const std::string dg = upper(m[1]);
    if (findGroup(q.s, dg))
        return q.error("ORA-15018: diskgroup cannot be created\nORA-15030: diskgroup name \"" + dg +
                       "\" is in use by another diskgroup");
    // Built apart and stored only at the end, so each error return before that leaves no group
    // behind.
    Json g = newGroup("MOUNTED");
    const std::string attrs = m[3];
    static const std::regex attr("'([A-Za-z_.]+)'\\s*=\\s*'([^']*)'");
    for (std::sregex_iterator it(attrs.begin(), attrs.end(), attr), end; it != end; ++it) {
        const std::string name = lower((*it)[1]);
        if (name == "compatible.asm")
            g["compat_asm"] = (*it)[2].str();
        else if (name == "compatible.rdbms")
            g["compat_rdbms"] = (*it)[2].str();
        else if (name == "au_size")
            g["au_size"] = (*it)[2].str();
        else
            return q.error("ORA-15018: diskgroup cannot be created\nORA-15283: ASM operation requires compatible.asm");
    }
    int64_t total = 0;
    for (const std::string& path : quotedPaths(m[2])) {
        const std::string key = deviceKey(path);
        if (key.empty())
            return q.error("ORA-15018: diskgroup cannot be created\nORA-15031: disk name pattern '" + path +
                           "' matches no disks");
        if (!groupOfKey(q.s, key).empty())
            return q.error("ORA-15018: diskgroup cannot be created\nORA-15033: disk '" + path +
                           "' belongs to diskgroup \"" + groupOfKey(q.s, key) + "\"");
        g["disks"][key] = newDisk(path, nextDiskName(g, dg));
        // This changes the state before the later paths are checked. A failure further down
        // returns 1, and sysasm's callback then answers false, just as for any other script that
        // failed.
        q.s["asm"]["former"].erase(key);
        struct stat st;
        if (::stat(path.c_str(), &st) == 0)
            total += st.st_size / (1024 * 1024);
    }
    if (g.get("disks").size() == 0)
        return q.error("ORA-15018: diskgroup cannot be created\nORA-15031: disk name pattern matches no disks");
    // A new group is empty, so all of its space is free. The total is the sum of the disks' sizes,
    // each rounded down to whole megabytes.
    g["total"] = total;
    g["free"] = total;
    q.s["dgs"][dg] = g;
    makeGroupFolder(q.s, dg);
    listAtStartup(q.s, dg, true);
    return 0;
}

int generatedScript(Sql& q, const std::string& text)
{
    // Kept in a named string because the match results in m point into it; it must outlive every
    // use of m below.
    const std::string st = statementOf(text);
    std::smatch m;
    // Each pattern has to match the entire statement, including its single blanks and the final
    // semicolon. When the wording of a generated statement changes, its pattern must change with
    // it, or the statement ends at ORA-00900. The groups here are the name, the quoted disk list
    // and the optional attribute list.
    static const std::regex create("create diskgroup ([A-Za-z][A-Za-z0-9_]*) external redundancy disk ((?:\\s*'[^']*'\\s*,?)+)"
                                   "\\s*(?:ATTRIBUTE\\s+(.*))?;",
                                   std::regex::icase);
    static const std::regex attribute("alter diskgroup ([A-Za-z][A-Za-z0-9_]*) set attribute '([A-Za-z_.]+)'='([0-9.]+)';",
                                      std::regex::icase);
    static const std::regex startup("alter system set asm_diskgroups=((?:'[A-Za-z0-9_]*',?)*)( SCOPE=BOTH)?;",
                                    std::regex::icase);
    static const std::regex rebalance("alter diskgroup ([A-Za-z][A-Za-z0-9_]*) add disk\\s+((?:'[^']*',?\\s*)*)drop disk\\s+"
                                      "([A-Za-z0-9_,]*)\\s+rebalance power ([0-9]+) nowait;",
                                      std::regex::icase);
    static const std::regex status("select 'KDR_SEPARATOR_TAG=' \\|\\| d\\.path \\|\\|':'\\|\\| upper\\(d\\.header_status\\) "
                                   "\\|\\|':'\\|\\|upper\\(d\\.state\\)\\s+from v\\$asm_disk d\\s+where d\\.path in "
                                   "\\(((?:'[^']*',?)+)\\)\\s+and d\\.path like '%keldora%';");
    if (std::regex_match(st, m, create))
        return createStatement(q, m);
    if (std::regex_match(st, m, attribute)) {
        Json* g = findGroup(q.s, m[1]);
        if (!g || g->get("state").str() != "MOUNTED")
            return notFound(q, m[1]);
        const std::string name = lower(m[2]);
        if (name != "compatible.asm" && name != "compatible.rdbms")
            return q.error("ORA-15032: not all alterations performed\nORA-15041: attribute '" + m[2].str() + "' not found");
        (*g)[name == "compatible.asm" ? "compat_asm" : "compat_rdbms"] = m[3].str();
        return 0;
    }
    if (std::regex_match(st, m, startup)) {
        // The statement replaces the whole list: "'DATA','FRA'" is stored as "DATA,FRA", and a
        // lone empty pair of quotes clears it.
        std::string list;
        for (const std::string& name : quotedPaths(m[1]))
            if (!name.empty())
                list += (list.empty() ? "" : ",") + name;
        q.s["asm"]["startup"] = list;
        return 0;
    }
    if (std::regex_match(st, m, rebalance)) {
        Json* g = findGroup(q.s, m[1]);
        if (!g || g->get("state").str() != "MOUNTED")
            return notFound(q, m[1]);
        // All changes go into a copy that replaces the group at the end, so an unknown disk in
        // either list leaves the group as it was.
        Json copy = *g;
        for (const std::string& path : quotedPaths(m[2])) {
            const std::string key = deviceKey(path);
            if (key.empty() || !groupOfKey(q.s, key).empty())
                return q.error("ORA-15032: not all alterations performed\nORA-15031: disk name pattern '" + path +
                               "' matches no disks");
            // The name is taken from the copy, which already has the disks added before, so every
            // new disk gets its own number.
            copy["disks"][key] = newDisk(path, nextDiskName(copy, upper(m[1])));
        }
        for (const std::string& name : splitList(m[3], ',')) {
            bool found = false;
            for (const std::string& key : copy.get("disks").keys()) {
                if (copy.get("disks").get(key).get("name").str() == upper(name)) {
                    // The disk is only marked and stays a member, with its name still taken, until
                    // settleRebalance finds the rebalance over.
                    copy["disks"][key]["state"] = "DROPPING";
                    found = true;
                }
            }
            if (!found)
                return q.error("ORA-15032: not all alterations performed\nORA-15054: disk \"" + upper(name) +
                               "\" does not exist in diskgroup \"" + upper(m[1]) + "\"");
        }
        // Power 0 halts the rebalance until a statement with power runs it again: the
        // added disks stay in, the dropped ones stay dropping.
        copy["halted"] = std::atoll(m[4].str().c_str()) == 0;
        *g = copy;
        return 0;
    }
    if (std::regex_match(st, m, status)) {
        for (const std::string& path : quotedPaths(m[1])) {
            // Follows the "like" condition of the statement itself: a path that does not meet it
            // gives no row even when it is in the list.
            if (path.find("keldora") == std::string::npos)
                continue;
            const std::string key = deviceKey(path);
            std::string dg = key.empty() ? std::string() : groupOfKey(q.s, key);
            if (!dg.empty()) {
                const Json& disk = q.s.get("dgs").get(dg).get("disks").get(key);
                // A row reads path, header status and state, for instance "/path:MEMBER:DROPPING"
                // while a disk is on its way out. Once it has left, the same disk gives
                // "/path:FORMER:NORMAL". A path that was never in a group gives no row.
                q.tag(path + ":MEMBER:" + disk.get("state").str());
            } else if (!key.empty() && q.s.get("asm").get("former").has(key)) {
                q.tag(path + ":FORMER:NORMAL");
            }
        }
        return 0;
    }
    return q.error("ORA-00900: invalid SQL statement");
}

// Dropping disks leave once the group's rebalance is over.
void settleRebalance(Json& s)
{
    Json* dgs = s.find("dgs");
    if (!dgs)
        return;
    for (const std::string& dg : dgs->keys()) {
        Json& g = (*dgs)[dg];
        // Both conditions hold a disk back: looks that are still to be shown, and a halt. A halted
        // group keeps its dropping disks even with an empty list, until a statement with a power
        // other than 0 clears the halt.
        if (g.get("rebalance").size() > 0 || g.get("halted").boolean())
            continue;
        // Goes over a copy of the keys, because disks are erased inside the loop.
        for (const std::string& key : std::vector<std::string>(g.get("disks").keys())) {
            if (g.get("disks").get(key).get("state").str() == "DROPPING") {
                s["asm"]["former"][key] = g.get("disks").get(key).get("path").str();
                g["disks"].erase(key);
            }
        }
    }
}

// Whether the database uses the disk group: one of its files is named in it.
bool groupInUse(const Json& db, const std::string& dg)
{
    // Searches the database's whole record as JSON text. The opening quote ties the match to the
    // start of a string and the slash to the end of the group name, so for DATA a file
    // "+DATA/orcl/a.dbf" counts, while "+DATA2/..." and "+MYDATA/..." do not. Both sides are in
    // upper case, so case makes no difference.
    return upper(db.dump()).find("\"+" + upper(dg) + "/") != std::string::npos;
}

// An ASM script run in a database instance, an ASM client: its V$ASM_DISKGROUP shows the
// disk groups of the ASM it is a client of, its V$ASM_DISK only the disks of the groups the
// database uses, V$ASM_OPERATION nothing, and it takes no statement on a disk group
// (ORA-15000). -1 for a script that is no ASM one.
int clientScript(Sql& q, const std::string& db, const std::string& base, const std::vector<std::string>& p)
{
    auto arg = [&](size_t i) { return i < p.size() ? p[i] : std::string(); };
    const Json& d = q.s.get("dbs").get(db);
    static const std::vector<std::string> groupViews = {
        "asmDiskgroupExists.sql", "asmDiskgroupState.sql", "asmDiskgroupCompatibility.sql",
        "asmDiskgroupDatabaseCompatibility.sql", "asmDiskgroupUsableSize.sql", "asmDiskgroupTotalSize.sql",
        "asmDiskgroupFreeSize.sql"};
    if (std::find(groupViews.begin(), groupViews.end(), base) != groupViews.end())
        return installedScript(q, base, p);
    // For a group the database does not use the answer is an empty result with code 0, not an
    // error, as a query on a view would give.
    if (base == "asmDiskgroupDisks.sql" || base == "asmDiskgroupDisknames.sql")
        return groupInUse(d, arg(0)) ? installedScript(q, base, p) : 0;
    if (base == "asmDeviceDiskgroup.sql" || base == "asmDiskgroupStateViaDevpath.sql" || base == "asmDeviceSize.sql") {
        const std::string key = deviceKey(arg(0));
        const std::string dg = key.empty() ? std::string() : groupOfKey(q.s, key);
        return !dg.empty() && groupInUse(d, dg) ? installedScript(q, base, p) : 0;
    }
    // Must stand before the "asmrestore" test below: that test would otherwise send the rebalance
    // status script away with -1.
    if (base == "asmCandidateDisks.sql" || base == "asmrestoreRebalanceStatus.sql")
        return 0;
    // ASM's own parameters have no value in a database instance.
    if (base == "asmDiskgroups.sql" || base == "asmDiskstring.sql") {
        q.tag("");
        return 0;
    }
    // With -1, sysasm leaves handled false and asmTool answers -1, so these scripts are not
    // answered here. That includes the version scripts, although their names begin with "asm".
    if (base.compare(0, 3, "asm") != 0 || base.compare(0, 10, "asmrestore") == 0 ||
        base == "asmSoftwareVersion.sql" || base == "asmSoftwareVersion_18c.sql" || base == "asmMajorVersion.sql")
        return -1;
    // What is left are the ASM scripts that change a group, such as asmMountDiskgroup.sql, and
    // "asm" names not known above.
    return q.error("ORA-15000: command disallowed by current instance type");
}

int sysasm(const std::vector<std::string>& args, std::string& out, bool& handled)
{
    // sqlplus -s / as sysasm|sysdba @FILE [WORD...]
    size_t at = 0;
    // Finds the script by its "@". For -s / as sysasm @x.sql DATA the index is 4, the three words
    // before it are the login, and what follows are the script's parameters. The test for at least
    // 3 guards the look back at those words.
    while (at < args.size() && (args[at].empty() || args[at][0] != '@'))
        ++at;
    handled = false;
    if (at >= args.size() || at < 3 || args[at - 3] != "/" || args[at - 2] != "as" ||
        (args[at - 1] != "sysasm" && args[at - 1] != "sysdba"))
        return -1;
    const char* sid = std::getenv("ORACLE_SID");
    int code = -1;
    withState([&](Json& s) {
        // The database branch needs four things: "as sysdba", a SID other than ASM's, ASM running
        // somewhere in the cluster, and a running local database instance with that SID. If one is
        // missing, the ASM checks further down decide.
        if (s.get("asm").isObject() && sid && s.get("asm").get("sid").str() != sid && args[at - 1] == "sysdba" &&
            clusterAsmRunning(s) && !localDbInstance(s, sid).empty()) {
            const std::string file = args[at].substr(1);
            // Without a slash rfind gives npos, and adding 1 makes it 0, so a bare file name is
            // taken whole.
            const std::string base = file.substr(file.rfind('/') + 1);
            bool ok = false;
            readFile(file, &ok);
            Sql q{s, out};
            // An unreadable file leaves handled false, so the call is not answered here; in the
            // ASM branch below it is an SP2-0310 error instead.
            if (!ok)
                return false;
            // OS authentication: the database's OSDBA group, which its home's owner is in.
            const Json& d = s.get("dbs").get(localDbInstance(s, sid));
            const struct passwd* owner =
                ::getpwnam(s.get("homes").get(d.get("home").str()).get("owner").str().c_str());
            if (!owner || owner->pw_uid != ::geteuid()) {
                code = q.error("ERROR:\nORA-01031: insufficient privileges");
                handled = true;
                return false;
            }
            code = clientScript(q, localDbInstance(s, sid), base,
                                std::vector<std::string>(args.begin() + static_cast<long>(at) + 1, args.end()));
            handled = code >= 0;
            return false;
        }
        // Another SID, or no ASM recorded, is not for this function, and asmTool then returns -1.
        // From the next line on, every outcome counts as answered.
        if (!s.get("asm").isObject() || !sid || s.get("asm").get("sid").str() != sid)
            return false;
        handled = true;
        Sql q{s, out};
        if (!asmRunning(s)) {
            code = q.error("ERROR:\nORA-01034: ORACLE not available");
            return false;
        }
        // Release 10 knows no SYSASM role.
        if (args[at - 1] == "sysasm" && majorOf(s.get("asm").get("version").str()) < 11) {
            code = q.error("ERROR:\nORA-01031: insufficient privileges");
            return false;
        }
        const std::string file = args[at].substr(1);
        const std::string base = file.substr(file.rfind('/') + 1);
        bool ok = false;
        const std::string text = readFile(file, &ok);
        if (!ok) {
            code = q.error("SP2-0310: unable to open file \"" + file + "\"");
            return false;
        }
        // Comes before the script so that a query sees the group without the disks whose rebalance
        // has ended since the last call.
        settleRebalance(s);
        code = installedScript(q, base, std::vector<std::string>(args.begin() + static_cast<long>(at) + 1, args.end()));
        // Known file names come first; the text is examined only when the name says nothing. A
        // script that is neither gets ORA-00900, so code is never negative after this.
        if (code < 0)
            code = generatedScript(q, text);
        // Only a script that succeeded counts as a change of state. This includes the queries,
        // because the rebalance status script uses up an entry and settleRebalance may have
        // removed disks.
        return code == 0;
    });
    return code;
}

// ---- asmcmd ----

// "+DG/a/b" or "DG/a/b": the group and the folder path below it.
bool asmPath(const std::string& text, std::string& dg, std::string& rest)
{
    // "+data/orcl/x/" gives the group DATA and the rest "orcl/x"; "+DATA" gives an empty rest. The
    // group is put in upper case, but the folders below it keep their case.
    std::string p = text;
    if (!p.empty() && p[0] == '+')
        p.erase(0, 1);
    while (!p.empty() && p.back() == '/')
        p.pop_back();
    const size_t slash = p.find('/');
    dg = upper(p.substr(0, slash));
    rest = slash == std::string::npos ? std::string() : p.substr(slash + 1);
    // The rest is appended to a real folder path, so ".." is refused: it could name something
    // outside the group's folder.
    return plainName(dg) && rest.find("..") == std::string::npos && rest.find("//") == std::string::npos;
}

int asmcmd(std::vector<std::string> a, std::string& out)
{
    // --privilege sysdba connects to the database instance of ORACLE_SID (run from its
    // home), which reaches ASM as its client, wherever in the cluster ASM runs; SYSASM,
    // the default, connects to this node's ASM instance.
    bool sysdba = false;
    // For --privilege two words are removed, the option here and its value by the second erase. A
    // --privilege without a value is left in place and then taken as the command.
    while (!a.empty() && (a[0] == "--nocp" || (a[0] == "--privilege" && a.size() > 1))) {
        if (a[0] == "--privilege") {
            sysdba = lower(a[1]) == "sysdba";
            a.erase(a.begin());
        }
        a.erase(a.begin());
    }
    if (a.empty())
        return -1;
    // A snapshot for the whole command. The folder commands below only read it and work on the
    // file system; dsset is the one that opens the state again to change it.
    const Json state = readState();
    if (!state.get("asm").isObject())
        return -1;
    const std::string cmd = a[0];
    if (cmd == "dsget" || cmd == "dsset") {
        // These two are answered before any login check, so they work with ASM down and for any
        // user. Without an option, dsget prints both lines and dsset sets both values.
        const bool profile = a.size() > 1 && a[1] == "--profile";
        const bool parameter = a.size() > 1 && a[1] == "--parameter";
        if (cmd == "dsget") {
            if (!profile)
                out += "parameter:" + state.get("asm").get("diskstring").str() + "\n";
            if (!parameter)
                out += "profile:" + state.get("asm").get("profile").str() + "\n";
            return 0;
        }
        const std::string value = a.size() == 3 && (profile || parameter) ? a[2] : a.size() == 2 ? a[1] : "";
        // A line break in the value is refused because dsget prints each value on one line.
        if (a.size() < 2 || a.size() > 3 || value.empty() || value.find_first_of("\r\n") != std::string::npos) {
            out += "ASMCMD-8022: unknown command or invalid arguments\n";
            return 1;
        }
        withState([&](Json& s) {
            if (!profile)
                s["asm"]["diskstring"] = value;
            if (!parameter)
                s["asm"]["profile"] = value;
            return true;
        });
        return 0;
    }
    // lsdsk -I (non-connected mode) reads the headers of the disks the pattern names, with
    // no instance anywhere: -G keeps the disks of one group, --suppressheader drops "Path".
    if (cmd == "lsdsk" && std::find(a.begin(), a.end(), "-I") != a.end()) {
        std::string group, pattern;
        bool header = true;
        for (size_t i = 1; i < a.size(); ++i) {
            if (a[i] == "-I")
                continue;
            if (a[i] == "--suppressheader")
                header = false;
            else if (a[i] == "-G" && i + 1 < a.size())
                group = upper(a[++i]);
            else if (pattern.empty() && !a[i].empty() && a[i][0] != '-')
                pattern = a[i];
            else {
                out += "ASMCMD-8022: unknown command or invalid arguments\n";
                return 1;
            }
        }
        std::vector<std::string> paths;
        glob_t found = {};
        // The zeroed glob_t lets globfree run even when glob was never called. A pattern that
        // matches nothing gives an empty list, so the command still succeeds with at most the
        // header.
        if (!pattern.empty() && ::glob(pattern.c_str(), 0, nullptr, &found) == 0)
            for (size_t i = 0; i < found.gl_pathc; ++i)
                paths.push_back(found.gl_pathv[i]);
        ::globfree(&found);
        if (header)
            out += "Path\n";
        for (const std::string& path : paths) {
            const std::string key = deviceKey(path);
            const std::string dg = key.empty() ? std::string() : groupOfKey(state, key);
            // Only disks that belong to a group are listed, mounted or not; a matching path that
            // is no member is passed over silently.
            if (!dg.empty() && (group.empty() || dg == group))
                out += path + "\n";
        }
        return 0;
    }
    // asmcmd logs in as SYSASM by the caller's OS groups: root is none of ASM's.
    if (::geteuid() == 0 && !easy(state, "asmcmd-as-root")) {
        // Written straight to stderr because asmTool moves only lines that begin with "ASMCMD-"
        // there. The ORA- line would otherwise end up in the normal output.
        std::fputs("ORA-01017: invalid username/password; logon denied (DBD ERROR: OCISessionBegin)\n"
                   "ASMCMD-8102: no connection to Oracle ASM; command requires Oracle ASM to run\n",
                   stderr);
        return 1;
    }
    if (sysdba) {
        const char* sid = std::getenv("ORACLE_SID");
        const std::string db = localDbInstance(state, sid ? sid : "");
        const Json& d = state.get("dbs").get(db);
        const struct passwd* owner = db.empty() ? nullptr : ::getpwnam(state.get("homes").get(d.get("home").str())
                                                                               .get("owner").str().c_str());
        if (db.empty()) {
            out += "Connected to an idle instance.\nASMCMD-8102: no connection to Oracle ASM; command requires Oracle "
                   "ASM to run\n";
            return 1;
        }
        // OS authentication: the database's OSDBA group, which the home's owner is in.
        if (!owner || owner->pw_uid != ::geteuid()) {
            std::fputs("ORA-01031: insufficient privileges (DBD ERROR: OCISessionBegin)\n"
                       "ASMCMD-8102: no connection to Oracle ASM; command requires Oracle ASM to run\n",
                       stderr);
            return 1;
        }
        // As a client of ASM, the database may reach an instance on another node, so the
        // cluster-wide test applies here. The SYSASM login below needs the instance on this node.
        if (!clusterAsmRunning(state)) {
            out += "ASMCMD-8102: no connection to Oracle ASM; command requires Oracle ASM to run\n";
            return 1;
        }
    } else if (!asmRunning(state)) {
        out += "Connected to an idle instance.\nASMCMD-8102: no connection to Oracle ASM; command requires Oracle ASM to run\n";
        return 1;
    }
    // Turns a name into the real folder path and the form used in messages: "+data/orcl" becomes
    // the folder DATA/orcl under the root and the text "+DATA/orcl". On failure the message is
    // already in out, so callers just return 1. Only a mounted group is accepted.
    auto resolve = [&](const std::string& text, std::string& path, std::string& shown) {
        std::string dg, rest;
        if (!asmPath(text, dg, rest)) {
            out += "ASMCMD-8001: diskgroup '" + text + "' does not exist or is not mounted\n";
            return false;
        }
        const Json& g = state.get("dgs").get(dg);
        if (g.get("state").str() != "MOUNTED") {
            out += "ASMCMD-8001: diskgroup '" + dg + "' does not exist or is not mounted\n";
            return false;
        }
        path = folderRoot() + "/" + dg + (rest.empty() ? "" : "/" + rest);
        shown = "+" + dg + (rest.empty() ? "" : "/" + rest);
        return true;
    };
    // Splits at the last slash: for "+DATA/a/b" it reports the entry b in the directory
    // "+DATA/a/". It returns 1 so that callers can end with it.
    auto missing = [&](const std::string& shown) {
        const size_t slash = shown.rfind('/');
        out += "ASMCMD-8002: entry '" + shown.substr(slash + 1) + "' does not exist in directory '" +
               shown.substr(0, slash + 1) + "'\n";
        return 1;
    };
    std::string path, shown;
    struct stat st;
    if (cmd == "ls" && a.size() == 2) {
        if (!resolve(a[1], path, shown))
            return 1;
        if (::stat(path.c_str(), &st) != 0)
            return missing(shown);
        // A file named directly is listed by its last part only, not by its full path.
        if (!S_ISDIR(st.st_mode)) {
            out += shown.substr(shown.rfind('/') + 1) + "\n";
            return 0;
        }
        std::vector<std::string> names;
        if (DIR* d = ::opendir(path.c_str())) {
            while (struct dirent* e = ::readdir(d)) {
                const std::string n = e->d_name;
                if (n == "." || n == "..")
                    continue;
                struct stat sub;
                // stat follows links, so a link to a folder gets the slash as well.
                const bool dir = ::stat((path + "/" + n).c_str(), &sub) == 0 && S_ISDIR(sub.st_mode);
                names.push_back(n + (dir ? "/" : ""));
            }
            ::closedir(d);
        }
        // readdir gives no particular order; sorting keeps the listing the same from run to run.
        std::sort(names.begin(), names.end());
        for (const std::string& n : names)
            out += n + "\n";
        return 0;
    }
    if (cmd == "ls" && a.size() == 3 && a[1] == "-l") {
        if (!resolve(a[2], path, shown))
            return 1;
        if (::stat(path.c_str(), &st) != 0)
            return missing(shown);
        std::vector<std::string> names;
        if (DIR* d = ::opendir(path.c_str())) {
            while (struct dirent* e = ::readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    names.push_back(e->d_name);
            ::closedir(d);
        }
        std::sort(names.begin(), names.end());
        out += "Type           Redund  Striped  Time             Sys  Name\n";
        for (const std::string& n : names) {
            struct stat sub;
            // An alias whose file is gone fails here and is left out of the long listing.
            if (::stat((path + "/" + n).c_str(), &sub) != 0)
                continue;
            // An alias (a link here) is a user-created entry: the name, "=>" and the
            // system-generated name of the file it stands for.
            struct stat link;
            // Must come before the folder and file cases: sub describes the target, so an alias
            // would otherwise be listed as an ordinary file.
            if (::lstat((path + "/" + n).c_str(), &link) == 0 && S_ISLNK(link.st_mode) && S_ISREG(sub.st_mode)) {
                char* real = ::realpath((path + "/" + n).c_str(), nullptr);
                const std::string target = real ? real : "";
                std::free(real);
                const std::string root = folderRoot() + "/";
                // The root is cut off and "+" put in its place, so the target reads as an ASM name
                // again. An alias that leads outside the root has no such name and is not shown.
                if (target.compare(0, root.size(), root) == 0)
                    out += std::string(49, ' ') + "N    " + n + " => +" + target.substr(root.size()) + "\n";
                continue;
            }
            if (S_ISDIR(sub.st_mode)) {
                out += std::string(50, ' ') + "Y    " + n + "/\n";
                continue;
            }
            // The kind of file ASM keeps for each, from what the file holds.
            const std::string head = lower(readFile(path + "/" + n).substr(0, 200));
            std::string type = "DATAFILE";
            // The order of these tests counts. A text that starts with "oraclesim archived log" is
            // a BACKUPSET and has to be caught before the general "archived log" test, which would
            // call it an ARCHIVELOG. Only the first 200 characters are looked at, and DATAFILE is
            // left when nothing fits.
            if (head.find("archived log") != std::string::npos && head.find("oraclesim archived log") == 0)
                type = "BACKUPSET";
            else if (head.find("piece") != std::string::npos || head.find("backup set") != std::string::npos)
                type = "BACKUPSET";
            else if (head.find("archived log") != std::string::npos || head.find("log\n") == 0)
                type = "ARCHIVELOG";
            else if (head.find("control") != std::string::npos)
                type = "CONTROLFILE";
            type.resize(15, ' ');
            // ASM's own names (TAG.file.incarnation) are system-generated.
            static const std::regex systemName("[A-Za-z0-9_]+\\.[0-9]+\\.[0-9]+");
            // "SYSTEM.256.1" has a name and two numbers and gets Y; "system01.dbf" gets N.
            const char* sys = std::regex_match(n, systemName) ? "Y" : "N";
            out += type + "UNPROT  COARSE   DEC 27 23:00:00  " + sys + "    " + n + "\n";
        }
        return 0;
    }
    if (cmd == "mkdir" && a.size() == 2) {
        if (!resolve(a[1], path, shown))
            return 1;
        if (::mkdir(path.c_str(), 0775) == 0) {
            ::chmod(path.c_str(), 0775);
            return 0;
        }
        // errno still belongs to the mkdir above; no other call may be put between the two.
        if (errno == EEXIST) {
            out += "ORA-15032: not all alterations performed\nORA-15056: additional error message\n"
                   "ORA-15197: entry '" + shown + "' already exists\n";
            return 1;
        }
        // Any failure other than an existing entry is put down to the parent. For "+DATA/a/b" the
        // message says that a does not exist in "+DATA/", as mkdir makes only the last level.
        return missing(shown.substr(0, shown.rfind('/')));
    }
    if (cmd == "rm" && a.size() == 3 && a[1] == "-rf") {
        if (!resolve(a[2], path, shown))
            return 1;
        // Without a slash the name is the group itself, whose folder must not be removed by a file
        // command.
        if (shown.find('/') == std::string::npos) {
            out += "ASMCMD-8013: cannot remove a disk group\n";
            return 1;
        }
        // lstat looks at the entry itself, so an alias can be removed even when its file is gone.
        // remove_all also takes away the link and not its target.
        if (::lstat(path.c_str(), &st) != 0)
            return missing(shown);
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        return ec ? 1 : 0;
    }
    if (cmd == "cp" && a.size() == 3) {
        std::string from = a[1], fromShown;
        // A source with a leading "+" is looked up in ASM, any other is used as a plain path of
        // the file system. The target must name a place in a disk group, with or without the "+".
        if (!a[1].empty() && a[1][0] == '+' && !resolve(a[1], from, fromShown))
            return 1;
        if (!resolve(a[2], path, shown))
            return 1;
        bool ok = false;
        const std::string text = readFile(from, &ok);
        if (!ok) {
            out += "ASMCMD-8016: copy source '" + a[1] + "' and target '" + a[2] + "' failed\n";
            return 1;
        }
        // A copy into a folder keeps the source's own file name; otherwise the last part of the
        // target is the new name.
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            path += "/" + from.substr(from.rfind('/') + 1);
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size()) {
            if (f)
                std::fclose(f);
            out += "ASMCMD-8016: copy source '" + a[1] + "' and target '" + a[2] + "' failed\n";
            return 1;
        }
        std::fclose(f);
        out += "copying " + a[1] + " -> " + a[2] + "\n";
        return 0;
    }
    out += "ASMCMD-8022: unknown command '" + cmd + "' or invalid arguments\n";
    return 1;
}

// ---- kfed ----

std::string padded(const std::string& field, const std::string& value, const std::string& rest)
{
    std::string line = field + ":";
    const size_t width = 38;
    const size_t used = line.size() + value.size();
    // Puts the value so that it ends at column 38. "kfbh.endian:" has 12 characters and its value
    // 1, so 25 blanks go between them. A pair too long for that still gets one blank.
    line += std::string(used < width ? width - used : 1, ' ') + value + " ; " + rest;
    return line + "\n";
}

// Builds the header from the state, so it always shows the current group and disk names. The
// grpname line must keep the form that grpnameOf looks for, because a dump that was saved and
// edited comes back through merge.
std::string headerDump(const std::string& dg, const Json& disk, int index)
{
    const std::string name = disk.get("name").str();
    std::string text;
    text += padded("kfbh.endian", "1", "0x000: 0x01");
    text += padded("kfbh.type", "1", "0x002: KFBTYP_DISKHEAD");
    text += padded("kfdhdb.driver.provstr", "ORCLDISK", "0x000: length=8");
    text += padded("kfdhdb.dsknum", std::to_string(index), "0x024: 0x0000");
    text += padded("kfdhdb.hdrsts", "3", "0x027: KFDHDR_MEMBER");
    text += padded("kfdhdb.dskname", name, "0x028: length=" + std::to_string(name.size()));
    text += padded("kfdhdb.grpname", dg, "0x048: length=" + std::to_string(dg.size()));
    text += padded("kfdhdb.fgname", name, "0x068: length=" + std::to_string(name.size()));
    return text;
}

std::string grpnameOf(const std::string& dump)
{
    // Takes the text up to the first blank or semicolon. Both a missing line and an empty name
    // give "", which merge rejects.
    static const std::regex line("kfdhdb\\.grpname:\\s*([^ ;]*)\\s*;");
    std::smatch m;
    return std::regex_search(dump, m, line) ? m[1].str() : std::string();
}

int kfed(const std::vector<std::string>& a, std::string& out)
{
    const bool read = a.size() == 2 && a[0] == "read";
    const bool merge = a.size() == 3 && a[0] == "merge" && a[2].compare(0, 5, "text=") == 0;
    if (!read && !merge)
        return -1;
    const std::string key = deviceKey(a[1]);
    if (key.empty()) {
        out += "KFED-00303: unable to open file '" + a[1] + "'\n";
        return 1;
    }
    int code = 0;
    withState([&](Json& s) {
        if (read) {
            const Json* kept = s.get("kfed").find(key);
            std::string dg, name;
            dg = groupOfKey(s, key, &name);
            // A header written by an earlier merge wins over one built from the state. The group
            // lookup matters only when no header was kept.
            if (kept) {
                out += kept->get("dump").str();
            } else if (!dg.empty()) {
                // The disk number is the position of the disk among the group's keys, counted from
                // 0.
                int index = 0;
                for (const std::string& k : s.get("dgs").get(dg).get("disks").keys()) {
                    if (k == key)
                        break;
                    ++index;
                }
                out += headerDump(dg, s.get("dgs").get(dg).get("disks").get(key), index);
            } else {
                out += padded("kfbh.endian", "0", "0x000: 0x00");
                out += padded("kfbh.type", "0", "0x002: KFBTYP_INVALID");
                out += "KFED-00322: Invalid content encountered during block traversal: [kfbtTraverseBlock][Invalid OSM "
                       "block type][][0]\n";
                code = 1;
            }
            return false;
        }
        bool ok = false;
        const std::string text = readFile(a[2].substr(5), &ok);
        const std::string newName = grpnameOf(text);
        // The dump is checked before anything is stored, so a file that is missing or has no group
        // name leaves header and groups alone.
        if (!ok || newName.empty()) {
            out += ok ? "KFED-00310: Invalid text file\n" : "KFED-00303: unable to open file '" + a[2].substr(5) + "'\n";
            code = 1;
            return false;
        }
        // Holds the new dump and, under "previous", the header it replaces, whether that was
        // merged earlier or built from the group. Only one step back is kept.
        Json record = Json::object();
        const Json* kept = s.get("kfed").find(key);
        std::string name;
        const std::string dg = groupOfKey(s, key, &name);
        if (kept)
            record["previous"] = kept->get("dump").str();
        else if (!dg.empty())
            record["previous"] = headerDump(dg, s.get("dgs").get(dg).get("disks").get(key), 0);
        record["dump"] = text;
        s["kfed"][key] = record;
        // A new disk-group name in the header moves the disk to that group.
        if (!dg.empty() && upper(newName) != dg) {
            const std::string to = upper(newName);
            // A copy, because the disk is erased from its old group further down.
            Json disk = s.get("dgs").get(dg).get("disks").get(key);
            if (!s.get("dgs").has(to)) {
                // The new group takes over type, compatibility and sizes from the old one, but
                // starts without disks and dismounted, so it has to be mounted under its new name.
                Json g = s.get("dgs").get(dg);
                g["disks"] = Json::object();
                g["state"] = "DISMOUNTED";
                s["dgs"][to] = g;
                makeGroupFolder(s, to);
            }
            s["dgs"][to]["disks"][key] = disk;
            s["dgs"][dg]["disks"].erase(key);
            // Renaming a group of two disks takes two merges. The first creates the new group with
            // one disk while the old one keeps the other; the second empties the old group, which
            // is then erased and its folder moved.
            if (s.get("dgs").get(dg).get("disks").size() == 0) {
                s["dgs"].erase(dg);
                // The files live on the disks: a group renamed whole keeps them.
                const std::string from = folderRoot() + "/" + dg, into = folderRoot() + "/" + to;
                // rmdir removes only an empty folder, so the rename happens just where the new
                // name holds no files yet, or has no folder.
                if (::rmdir(into.c_str()) == 0 || errno == ENOENT)
                    ::rename(from.c_str(), into.c_str());
            }
        }
        return true;
    });
    return code;
}

// ---- srvctl ----

int srvctlAsm(const std::vector<std::string>& a, std::string& out)
{
    const Json state = readState();
    if (!state.get("asm").isObject())
        return -1;
    if (a.size() == 2 && a[0] == "status" && a[1] == "asm") {
        out += asmRunning(state)                  ? "ASM is running on " + hostShort() + "\n"
               : !remoteAsmNode(state).empty() ? "ASM is running on " + remoteAsmNode(state) + "\n"
                                               : "ASM is not running.\n";
        return 0;
    }
    // VERB diskgroup -g DG [-n NODES] [-f]
    if (a.size() < 4 || a[1] != "diskgroup" || a[2] != "-g")
        return -1;
    const std::string verb = a[0];
    const std::string dg = upper(a[3]);
    bool force = false;
    for (size_t i = 4; i < a.size(); ++i) {
        // The node list is accepted and skipped; it has no influence on the answer.
        if (a[i] == "-n" && i + 1 < a.size())
            ++i;
        else if (a[i] == "-f")
            force = true;
        else
            return -1;
    }
    if (verb == "remove") {
        int code = 0;
        withState([&](Json& s) {
            // Removes only the cluster resource; the disk group itself stays as it is. The other
            // verbs go by the disk groups and not by the resources, so they still work for this
            // group afterwards.
            if (!s["crsres"].erase("ora." + dg + ".dg")) {
                out += "PRCA-1000 : ASM Disk Group " + dg + " does not exist\n";
                code = 1;
                return false;
            }
            return true;
        });
        return code;
    }
    if (!state.get("dgs").has(dg)) {
        out += "PRCA-1000 : ASM Disk Group " + dg + " does not exist\nPRCR-1001 : Resource ora." + dg +
               ".dg does not exist\n";
        return 1;
    }
    const bool mounted = state.get("dgs").get(dg).get("state").str() == "MOUNTED";
    if (verb == "status") {
        // Where the cluster's ASM instances run: another node's on a Flex ASM node.
        const std::string where = asmRunning(state) || remoteAsmNode(state).empty() ? hostShort() : remoteAsmNode(state);
        out += "Disk Group " + dg + (mounted ? " is running on " : " is not running on ") + where + "\n";
        return 0;
    }
    if (verb != "start" && verb != "stop")
        return -1;
    // start on a mounted group compares true with true, stop on a dismounted one false with false;
    // both mean there is nothing to do. The code 2 sets this apart from a real error, which gives
    // 1.
    if ((verb == "start") == mounted) {
        out += verb == "start" ? "PRCC-1014 : " + dg + " was already running\n" : "PRCC-1016 : " + dg + " was already stopped\n";
        return 2;
    }
    withState([&](Json& s) {
        s["dgs"][dg]["state"] = verb == "start" ? "MOUNTED" : "DISMOUNTED";
        return true;
    });
    // Only a forced stop goes further than the change of state, and only after the new state has
    // been set.
    if (verb == "stop" && force)
        forcedDismount(dg);
    return 0;
}

// ---- crsctl ----

void printResource(const Json& res, std::string& out)
{
    // NAME is printed first and skipped in the loop, so it appears once. The blank line ends the
    // block.
    out += "NAME=" + res.get("NAME").str() + "\n";
    for (const std::string& k : res.keys())
        if (k != "NAME")
            out += k + "=" + res.get(k).str() + "\n";
    out += "\n";
}

int crsctlAsm(const std::vector<std::string>& a, std::string& out)
{
    if (a.size() == 2 && a[0] == "check" && a[1] == "crs") {
        const Json state = readState();
        // Both answers return 0, so a caller has to read the text to notice that Cluster Ready
        // Services cannot be reached.
        if (state.get("crs_check").str() == "offline") {
            // crsctl's own words for a Cluster Ready Services it cannot reach.
            out += "CRS-4638: Oracle High Availability Services is online\n"
                   "CRS-4535: Cannot communicate with Cluster Ready Services\n"
                   "CRS-4529: Cluster Synchronization Services is online\n"
                   "CRS-4533: Event Manager is online\n";
            return 0;
        }
        out += "CRS-4638: Oracle High Availability Services is online\n"
               "CRS-4537: Cluster Ready Services is online\n"
               "CRS-4529: Cluster Synchronization Services is online\n"
               "CRS-4533: Event Manager is online\n";
        return 0;
    }
    if (a.size() < 3 || a[1] != "resource")
        return -1;
    const Json state = readState();
    const Json& res = state.get("crsres");
    auto unknown = [&](const std::string& name) {
        out += "CRS-2613: Could not find resource '" + name + "'.\n";
        return 1;
    };
    if (a[0] == "status") {
        if (a.size() == 4 && a[2] == "-w") {
            std::smatch m;
            // One comparison of the form ATTRIBUTE = value, with an attribute of capitals and
            // underscores and a value without blanks, such as "TYPE = ora.database.type". When no
            // resource matches, nothing is printed and the code is 0.
            if (!std::regex_match(a[3], m, std::regex("\\s*([A-Z_]+)\\s*=\\s*(\\S+)\\s*")))
                return -1;
            for (const std::string& name : res.keys()) {
                if (res.get(name).get(m[1]).str() != m[2].str())
                    continue;
                out += "NAME=" + name + "\nTYPE=" + res.get(name).get("TYPE").str() + "\nTARGET=ONLINE\nSTATE=ONLINE on " +
                       hostShort() + "\n\n";
            }
            return 0;
        }
        if (a.size() == 3 && a[2] == "-t") {
            out += "--------------------------------------------------------------------------------\n"
                   "Name           Target  State        Server                   State details\n"
                   "--------------------------------------------------------------------------------\n"
                   "Cluster Resources\n"
                   "--------------------------------------------------------------------------------\n";
            for (const std::string& name : res.keys())
                out += name + "\n      1        ONLINE  ONLINE       " + hostShort() + "                  STABLE\n";
            return 0;
        }
        if (a.size() == 4 && a[3] == "-f") {
            if (!res.has(a[2]))
                return unknown(a[2]);
            printResource(res.get(a[2]), out);
            return 0;
        }
        return -1;
    }
    if (a[0] == "delete" && a.size() == 4 && a[3] == "-f") {
        int code = 0;
        withState([&](Json& s) {
            if (!s["crsres"].erase(a[2])) {
                code = unknown(a[2]);
                return false;
            }
            return true;
        });
        return code;
    }
    if (a[0] == "modify" && a.size() >= 5 && a[3] == "-attr") {
        bool force = false, unsupported = false;
        for (size_t i = 5; i < a.size(); ++i) {
            if (a[i] == "-f")
                force = true;
            else if (a[i] == "-unsupported")
                unsupported = true;
            else
                return -1;
        }
        // Comes after the options are parsed and before the release check, so an unknown resource
        // is reported as such on every release.
        if (!res.has(a[2]))
            return unknown(a[2]);
        const std::string home = state.get("asm").get("home").str();
        const int release = majorOf(state.get("homes").get(home).get("version").str());
        // From release 12 on, resources whose names start with "ora." can be changed here only
        // with -unsupported. The release is that of the grid home, not the version recorded for
        // the ASM instance.
        if (release >= 12 && a[2].compare(0, 4, "ora.") == 0 && !unsupported) {
            out += "CRS-4995:  The command 'Modify  resource' is invalid in crsctl. Use srvctl for this command.\n";
            return 1;
        }
        const std::string& kv = a[4];
        const size_t eq = kv.find('=');
        if (eq == std::string::npos || eq == 0) {
            out += "CRS-0160: The attribute '" + kv + "' is not valid.\n";
            return 1;
        }
        const std::string name = kv.substr(0, eq);
        std::string value = kv.substr(eq + 1);
        // The length test keeps a single quote character from counting as both the opening and the
        // closing one.
        const bool quoted = value.size() >= 2 && value.front() == '\'' && value.back() == '\'';
        // A dependency list holds blanks and brackets: crsctl takes it only in quotes.
        if (name.find("DEPENDENCIES") != std::string::npos && !quoted && !value.empty()) {
            out += "CRS-0160: The attribute '" + name + "' has an invalid value '" + value + "'.\n";
            return 1;
        }
        if (quoted)
            value = value.substr(1, value.size() - 2);
        (void)force;
        withState([&](Json& s) {
            s["crsres"][a[2]][name] = trimmed(value);
            return true;
        });
        return 0;
    }
    return -1;
}

}  // namespace

// Returns -1 when the words are not for this code, -2 for wrong usage, 1 for a failure already
// reported on stderr, and 0 on success.
int asmCtl(int argc, char** argv)
{
    const std::string word = argc > 2 ? argv[2] : "";
    const std::string verb = argc > 3 ? argv[3] : "";
    // An empty verb never matches, so argc is above 3 once this holds; crsCtl relies on that when
    // it reads argv[3].
    const bool mine = (word == "asm" && verb == "add") || (word == "dg" && verb == "add") ||
                      (word == "crs" && (verb == "add" || verb == "check"));
    if (!mine)
        return -1;
    try {
        if (word == "asm")
            return asmAdd(argc, argv);
        if (word == "dg")
            return dgAdd(argc, argv);
        return crsCtl(argc, argv);
    } catch (const Usage&) {
        return -2;
    } catch (const Failure& f) {
        std::fprintf(stderr, "oraclesim: %s\n", f.text.c_str());
        return 1;
    }
}

// A result of -1 means that this code does not answer the call. Any other value is the tool's exit
// code, with its text in out.
int asmTool(const std::string& tool, const std::vector<std::string>& args, std::string& out)
{
    if (tool == "sqlplus") {
        bool handled = false;
        const int code = sysasm(args, out, handled);
        return handled ? code : -1;
    }
    if (tool == "asmcmd") {
        // asmcmd reports its errors on stderr.
        std::string said;
        const int code = asmcmd(args, said);
        for (size_t at = 0; at < said.size();) {
            const size_t end = said.find('\n', at);
            // Takes one line with its line break; a last line without one is taken to the end.
            // Lines such as "ORA-15032: ..." do not match the prefix and stay in the normal
            // output.
            const std::string line = said.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
            if (line.rfind("ASMCMD-", 0) == 0)
                std::fputs(line.c_str(), stderr);
            else
                out += line;
            at = end == std::string::npos ? said.size() : end + 1;
        }
        return code;
    }
    if (tool == "kfed")
        return kfed(args, out);
    if (tool == "srvctl")
        return srvctlAsm(args, out);
    if (tool == "crsctl")
        return crsctlAsm(args, out);
    return -1;
}

}  // namespace oraclesim
