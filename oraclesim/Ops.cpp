// Starting and stopping the model's databases and their cluster members, srvctl's start,
// stop and remove, and the parameter file a database writes from its spfile. A member
// named in the database's "nostart" setting fails to start through the clusterware.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <regex>
#include <sstream>

#include "oraclesim/Sim.h"

namespace oraclesim {

namespace {

// The database "-d NAME" names (its unique name, which is its name unless set; any
// case); "" when none.
std::string dbNamed(const Json& state, const std::string& name)
{
    const Json& dbs = state.get("dbs");
    for (const std::string& k : dbs.keys()) {
        if (dbs.get(k).get("removed").boolean())
            continue;
        const std::string unique = dbs.get(k).get("unique").str().empty() ? k : dbs.get(k).get("unique").str();
        if (lower(unique) == lower(name))
            return k;
    }
    return std::string();
}

// The members on this host run with the database's processes.
void markLocalMembers(Json& db, bool running)
{
    for (Json& inst : db["instances"].items()) {
        if (localNode(inst.get("node").str()))
            inst["running"] = running;
    }
}

std::string shortHost()
{
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    const std::string host(name);
    return host.substr(0, host.find('.'));
}

std::string nodeOf(const Json& inst)
{
    return inst.get("node").str().empty() ? shortHost() : inst.get("node").str();
}

// What the clusterware agent reports when a member cannot start: its parameter file is
// missing on that node.
std::string startFailure(const std::string& db, const Json& dbState, const Json& inst)
{
    const std::string res = "ora." + lower(db) + ".db";
    const std::string node = nodeOf(inst);
    return "PRCR-1013 : Failed to start resource " + res + "\n"
           "PRCR-1064 : Failed to start resource " + res + " on node " + node + "\n"
           "CRS-5017: The resource action \"" + res + " start\" encountered the following error: \n"
           "ORA-01078: failure in processing system parameters\n"
           "LRM-00109: could not open parameter file '" + dbState.get("home").str() + "/dbs/init" +
           inst.get("name").str() + ".ora'\n"
           ". For details refer to \"(:CLSN00107:)\" in \"/u01/app/grid/diag/crs/" + node +
           "/crs/trace/crsd_oraagent_oracle.trc\".\n\n"
           "CRS-2674: Start of '" + res + "' on '" + node + "' failed\n";
}

bool startRefused(const Json& dbState, const Json& inst)
{
    std::stringstream names(dbState.get("set").get("nostart").str());
    std::string name;
    while (std::getline(names, name, ','))
        if (lower(trimmed(name)) == lower(inst.get("name").str()))
            return true;
    return false;
}

// Starts or stops one member: the local one through the database's processes, one on
// another node by its flag. srvctl's answer goes to out; its exit code.
int setMember(const std::string& db, size_t index, bool start, bool faults, std::string& out)
{
    const Json state = readState();
    const Json& dbState = state.get("dbs").get(db);
    const Json& inst = dbState.get("instances").items()[index];
    if (start && faults && startRefused(dbState, inst)) {
        out += startFailure(db, dbState, inst);
        return 1;
    }
    if (localNode(inst.get("node").str())) {
        std::string why;
        if (!setDbRunning(db, start, why)) {
            out += "PRCR-1079 : Failed to start resource ora." + lower(db) + ".db\n" + why + "\n";
            return 1;
        }
        return 0;
    }
    withState([&](Json& s) {
        s["dbs"][db]["instances"].items()[index]["running"] = start;
        return true;
    });
    return 0;
}

// What the clusterware checks before it starts a database whose resource it holds: the
// disk groups of its hard start dependencies come online first (a group ASM does not
// have fails the start), and the instance reads the resource's SPFILE, which must be
// there. "" when the start may go on.
std::string upper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string clusterwareRefusal(const Json& state, const std::string& db)
{
    const Json& dbState = state.get("dbs").get(db);
    const std::string unique = dbState.get("unique").str().empty() ? db : dbState.get("unique").str();
    const std::string res = "ora." + lower(unique) + ".db";
    const Json& resource = state.get("crsres").get(res);
    if (!resource.isObject())
        return std::string();
    const std::string node = shortHost();
    const std::string deps = resource.get("START_DEPENDENCIES").str();
    static const std::regex hard("hard\\(([^)]*)\\)");
    static const std::regex group("(?:^|[,:\\s])ora\\.([A-Za-z0-9_]+)\\.dg(?=[,\\s]|$)");
    for (std::sregex_iterator h(deps.begin(), deps.end(), hard), end; h != end; ++h) {
        const std::string list = (*h)[1].str();
        for (std::sregex_iterator g(list.begin(), list.end(), group); g != end; ++g) {
            const std::string dg = upper((*g)[1].str());
            if (state.get("dgs").has(dg))
                continue;
            return "CRS-2613: Could not find resource 'ora." + dg + ".dg'.\nCRS-2674: Start of '" + res + "' on '" +
                   node + "' failed\n";
        }
    }
    const std::string spfile = resource.get("SPFILE").str();
    if (spfile.empty() || spfile[0] != '+')
        return std::string();
    struct stat st;
    const std::string host = asmFolderPath(spfile);
    const bool mounted = state.get("dgs").get(upper(spfile.substr(1, spfile.find('/') - 1))).get("state").str() ==
                         "MOUNTED";
    if (!host.empty() && mounted && ::stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return std::string();
    const std::string base = spfile.substr(spfile.rfind('/') + 1);
    return "PRCR-1079 : Failed to start resource " + res + "\n"
           "CRS-5017: The resource action \"" + res + " start\" encountered the following error: \n"
           "ORA-01078: failure in processing system parameters\n"
           "ORA-01565: error in identifying file '" + spfile + "'\n"
           "ORA-17503: ksfdopn:10 Failed to open file " + spfile + "\n"
           "ORA-15056: additional error message\n"
           "ORA-15173: entry '" + lower(base) + "' does not exist in directory\n"
           "CRS-2674: Start of '" + res + "' on '" + node + "' failed\n";
}

}  // namespace

bool memberRunning(const Json& db, const Json& inst)
{
    return localNode(inst.get("node").str()) ? db.get("running").boolean() : inst.get("running").boolean();
}

int setAllMembers(const std::string& db, bool start, bool faults, std::string& out)
{
    const Json state = readState();
    if (!state.get("dbs").has(db))
        return -1;
    int code = 0;
    const size_t n = state.get("dbs").get(db).get("instances").items().size();
    for (size_t i = 0; i < n; ++i)
        code = std::max(code, setMember(db, i, start, faults, out));
    return code;
}

bool setDbRunning(const std::string& name, bool start, std::string& why)
{
    bool known = true;
    withState([&](Json& s) {
        if (!s.get("dbs").has(name)) {
            known = false;
            return false;
        }
        Json& db = s["dbs"][name];
        if (!start) {
            for (const Json& pid : db.get("pids").items()) {
                if (pid.num() > 1)
                    ::kill(static_cast<pid_t>(pid.num()), SIGKILL);
            }
            db["pids"] = Json::array();
            db["running"] = false;
            db["mode"] = "";
            db["apply"] = false;
            db["readonly"] = false;
            db["pdbmodes"] = Json::object();
            markLocalMembers(db, false);
            return true;
        }
        if (db.get("running").boolean())
            return false;
        const std::string home = db.get("home").str();
        const std::string owner = s.get("homes").get(home).get("owner").str();
        std::vector<std::string> env;
        if (!db.get("tz").str().empty())
            env.push_back("TZ=" + db.get("tz").str());
        Json pids = Json::array();
        std::vector<std::string> kinds = {"pmon"};
        if (db.get("set").get("dmon").str() == "1")
            kinds.push_back("dmon");
        for (const Json& inst : db.get("instances").items()) {
            if (!localNode(inst.get("node").str()))
                continue;
            for (const auto& kind : kinds) {
                pid_t pid = spawnFake(owner, home + "/dbs", {"ora_" + kind + "_" + inst.get("name").str()}, env, why);
                if (pid < 0)
                    return false;
                pids.push(static_cast<int64_t>(pid));
            }
        }
        db["pids"] = pids;
        db["running"] = true;
        // Started open: its PDBs as the open of the root leaves them.
        openPdbsBySavedState(db);
        markLocalMembers(db, true);
        return true;
    });
    return known && why.empty();
}

int srvctlOps(const std::vector<std::string>& args, std::string& out)
{
    // start|stop database -d D [-o OPT], stop|remove database -d D -f, and
    // start|stop instance -d D -n NODE|-i I[,I] [-o OPT]
    if (args.size() < 4 || (args[1] != "database" && args[1] != "instance") || args[2] != "-d")
        return -1;
    const std::string& verb = args[0];
    const bool instance = args[1] == "instance";
    bool force = false;
    std::string node, names;
    for (size_t i = 4; i < args.size(); ++i) {
        if (args[i] == "-f")
            force = true;
        else if (args[i] == "-o" && i + 1 < args.size())
            ++i;
        else if (instance && args[i] == "-n" && i + 1 < args.size())
            node = args[++i];
        else if (instance && args[i] == "-i" && i + 1 < args.size())
            names = args[++i];
        else
            return -1;
    }
    if ((verb != "start" || force) && verb != "stop" && !(verb == "remove" && force && !instance))
        return -1;
    if (instance && node.empty() == names.empty())
        return -1;
    const Json state = readState();
    const std::string db = dbNamed(state, args[3]);
    if (db.empty()) {
        out += "PRCD-1120 : The resource for database " + args[3] + " could not be found.\n"
               "PRCR-1001 : Resource ora." + lower(args[3]) + ".db does not exist\n";
        return 1;
    }
    if (verb == "remove") {
        withState([&](Json& s) {
            s["dbs"][db]["removed"] = true;
            return true;
        });
        return 0;
    }
    const bool start = verb == "start";
    if (start && !state.get("dbs").get(db).get("running").boolean()) {
        const std::string refused = clusterwareRefusal(state, db);
        if (!refused.empty()) {
            out += refused;
            return 1;
        }
    }
    if (!instance)
        return setAllMembers(db, start, true, out);
    const Json& dbState = state.get("dbs").get(db);
    const std::vector<Json>& members = dbState.get("instances").items();
    std::vector<size_t> chosen;
    if (!node.empty()) {
        for (size_t i = 0; i < members.size(); ++i)
            if (lower(nodeOf(members[i])) == lower(node))
                chosen.push_back(i);
        if (chosen.empty()) {
            out += "PRKO-2015 : Error in checking condition of instance on node: " + node + "\n";
            return 1;
        }
    } else {
        std::stringstream list(names);
        std::string name;
        while (std::getline(list, name, ',')) {
            size_t i = 0;
            while (i < members.size() && lower(members[i].get("name").str()) != lower(name))
                ++i;
            if (i == members.size()) {
                out += "PRKO-2007 : Invalid instance name: " + name + "\n";
                return 1;
            }
            chosen.push_back(i);
        }
    }
    int code = 0;
    for (size_t i : chosen) {
        if (memberRunning(dbState, members[i]) == start) {
            out += (start ? "PRCC-1014 : " : "PRCC-1016 : ") + members[i].get("name").str() +
                   (start ? " was already running\n" : " was already stopped\n");
            code = std::max(code, 2);
            continue;
        }
        code = std::max(code, setMember(db, i, start, true, out));
    }
    return code;
}

std::string createPfile(const Json& state, const std::string& db, const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return "ORA-07217: sltln: environment variable cannot be evaluated.";
    std::string text = state.get("dbs").get(db).get("set").get("pfile").str();
    if (text.empty())
        text = "*.db_name='" + db + "'";
    text += "\n";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0)
        return "ORA-27040: file create error, unable to create file\nLinux-x86_64 Error: " +
               std::to_string(errno) + ": " + std::strerror(errno);
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok ? "File created." : "ORA-27072: File I/O error";
}

std::string createSpfileFromMemory(const Json& state, const std::string& db, const std::string& path)
{
    const std::string failed = "ORA-17502: ksfdcre:4 Failed to create file " + path;
    std::string host = path;
    if (!path.empty() && path[0] == '+') {
        const std::string base = path.substr(path.rfind('/') + 1);
        static const std::regex generated("[A-Za-z0-9_$#-]+\\.[0-9]+\\.[0-9]+");
        if (std::regex_match(base, generated))
            return failed + "\nORA-15046: ASM file name '" + path + "' is not in single-file creation form";
        host = asmHostPath(path);
        if (host.empty())
            return failed + "\nORA-15001: diskgroup \"" + upper(path.substr(1, path.find('/') - 1)) +
                   "\" does not exist or is not mounted";
    }
    if (host.empty() || host[0] != '/')
        return failed;
    struct stat st;
    const std::string folder = host.substr(0, host.rfind('/'));
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return failed + "\nORA-15173: entry '" + folder.substr(folder.rfind('/') + 1) + "' does not exist in directory";
    std::string text = state.get("dbs").get(db).get("set").get("pfile").str();
    if (text.empty())
        text = "*.db_name='" + db + "'";
    text = "spfile of " + db + " from memory\n" + text + "\n";
    const int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0)
        return failed + "\nORA-27040: file create error, unable to create file";
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok ? "File created." : "ORA-27072: File I/O error";
}

std::string writeControlfileTrace(const Json& state, const std::string& db, const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return "ORA-01580: error creating control backup file " + path;
    const std::string text = controlfileTraceText(state, db);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0)
        return "ORA-01580: error creating control backup file " + path;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok ? std::string() : "ORA-27072: File I/O error";
}

}  // namespace oraclesim
