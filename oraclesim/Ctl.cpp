// "oraclesim ctl ...": the rig's control of the model, processes, helpers and faults.

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <set>
#include <sstream>

#include "oraclesim/Sim.h"

namespace oraclesim {

namespace {

const char* const kUsage =
    "usage: oraclesim ctl home add PATH --owner U --version V [--grid] [--base DIR] [--nls]\n"
    "       oraclesim ctl db add NAME --home PATH [--unique N] [--inst I[@NODE],...] [--tz TZ]\n"
    "                              [--user U --password P] [--set KEY=VALUE]...\n"
    "         (a statement KEY may hold \"=\": its VALUE follows the last one)\n"
    "       oraclesim ctl db start|stop NAME\n"
    "       oraclesim ctl proc start --user U --cwd DIR [--env V=X]... [--ruser R] ARGV0 [ARG]...\n"
    "         (--ruser: R ran U's setuid and setgid program: real ids R's, effective ids U's)\n"
    "       oraclesim ctl proc stop PID\n"
    "       oraclesim ctl crs start --home PATH\n"
    "       oraclesim ctl asm add --home G [--sid +ASM1] [--version V] [--diskstring P,...] [--profile P,...]\n"
    "                            [--node N]   (N another node: Flex ASM, no instance here)\n"
    "       oraclesim ctl dg add NAME --disk DEV=NAME... [--state mounted|dismounted] [--compat-asm V]\n"
    "                            [--compat-rdbms V] [--mb FREE,TOTAL] [--rebalance M,...]\n"
    "                            [--redundancy EXTERN|NORMAL|HIGH|FLEX]\n"
    "       oraclesim ctl crs add RES --attr A=V...\n"
    "       oraclesim ctl crs check online|offline\n"
    "       oraclesim ctl helpers record|production\n"
    "       oraclesim ctl noise on|off   (login-profile chatter of oracle and grid on stderr)\n"
    "       oraclesim ctl profile-echo on|off   (their greeting on stdout)\n"
    "       oraclesim ctl easy NAME...|clear   (an older, easier answer in place of Oracle's own:\n"
    "                            consistent-copies any-log-name asmcmd-as-root grid-home-owned\n"
    "                            recover-open connect-exits no-site-profile wide-numbers\n"
    "                            standby-dictionary dismount-spares wide-lines american-nls)\n"
    "       oraclesim ctl fault add --tool T [--match RE] [--times N] [--exit X] [--stdout T]\n"
    "                              [--stderr T] [--delay S] [--hang] [--ora 'ORA-NNNNN: ...[\\n...]']\n"
    "       oraclesim ctl fault clear\n"
    "       oraclesim ctl show [db NAME|journal]\n"
    "       oraclesim ctl journal reset\n";

const char* const kTools[] = {"sqlplus", "rman", "srvctl", "crsctl", "asmcmd", "kfed", "nid", "lsnrctl"};
const char* const kHelpers[] = {"sqlplusShell.sh", "rmanShell.sh"};
const char* const kScriptsDir = "/kdr/kdr_scripts";

struct UsageError {};
struct NotFound {
    std::string what;
};

bool validName(const std::string& s) { return std::regex_match(s, std::regex("[A-Za-z0-9_$#+-]{1,64}")); }

bool validNumber(const std::string& s) { return std::regex_match(s, std::regex("-?[0-9]{1,9}")); }

// Options of one command: flags, single values and repeated values.
struct Options {
    std::map<std::string, std::vector<std::string>> values;
    std::set<std::string> flags;
    std::vector<std::string> positional;

    Options(int argc, char** argv, int first, const std::set<std::string>& withValue,
            const std::set<std::string>& flagNames, bool stopAtPositional)
    {
        for (int i = first; i < argc; ++i) {
            std::string a = argv[i];
            if (!positional.empty() && stopAtPositional) {
                positional.push_back(a);
                continue;
            }
            if (withValue.count(a)) {
                if (i + 1 >= argc)
                    throw UsageError();
                values[a].push_back(argv[++i]);
            } else if (flagNames.count(a)) {
                flags.insert(a);
            } else if (a.compare(0, 2, "--") == 0) {
                throw UsageError();
            } else {
                positional.push_back(a);
            }
        }
    }
    std::string one(const std::string& k, bool required) const
    {
        auto it = values.find(k);
        if (it == values.end()) {
            if (required)
                throw UsageError();
            return std::string();
        }
        if (it->second.size() != 1)
            throw UsageError();
        return it->second[0];
    }
    std::vector<std::string> all(const std::string& k) const
    {
        auto it = values.find(k);
        return it == values.end() ? std::vector<std::string>() : it->second;
    }
};

void copyFile(const std::string& from, const std::string& to, mode_t mode)
{
    bool ok = false;
    const std::string text = readFile(from, &ok);
    if (!ok)
        throw std::runtime_error("cannot read " + from);
    ::unlink(to.c_str());
    int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("cannot write " + to);
    ::fchmod(fd, mode);
    ::close(fd);
}

std::string selfPath()
{
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// bin/ holds the executables the homes and helpers link to.
void ensureBin()
{
    ::mkdir(kStateDir, 0755);
    ::chmod(kStateDir, 0755);
    const std::string bin = statePath("bin");
    ::mkdir(bin.c_str(), 0755);
    const std::string self = selfPath();
    struct stat st;
    if (::stat((bin + "/oraclesim").c_str(), &st) != 0)
        copyFile(self, bin + "/oraclesim", 0755);
    if (::stat((bin + "/oraclesim-proc").c_str(), &st) != 0)
        copyFile(self.substr(0, self.rfind('/')) + "/oraclesim-proc", bin + "/oraclesim-proc", 0755);
}

// The tools, run as the database owners, write the journal and count fault uses.
void ensureStateFiles()
{
    ::mkdir(kStateDir, 0755);
    for (const char* name : {"state.json", "journal.jsonl"}) {
        int fd = ::open(statePath(name).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::fchmod(fd, 0666);
            ::close(fd);
        }
    }
}

void mkdirs(const std::string& path)
{
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        const std::string part = path.substr(0, pos);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot create " + part + ": " + std::strerror(errno));
    }
}

void writeText(const std::string& path, const std::string& text, mode_t mode)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("cannot write " + path);
    ::fchmod(fd, mode);
    ::close(fd);
}

int homeAdd(int argc, char** argv)
{
    Options o(argc, argv, 4, {"--owner", "--version", "--base"}, {"--grid", "--nls"}, false);
    if (o.positional.size() != 1 || o.positional[0].empty() || o.positional[0][0] != '/' ||
        o.positional[0].find("/..") != std::string::npos)
        throw UsageError();
    const std::string home = o.positional[0];
    const std::string owner = o.one("--owner", true);
    const std::string version = o.one("--version", true);
    const std::string base = o.one("--base", false);
    struct passwd* pw = ::getpwnam(owner.c_str());
    if (!pw)
        throw NotFound{"user " + owner};
    ensureBin();
    for (const char* sub : {"", "/bin", "/dbs", "/lib", "/inventory", "/inventory/ContentsXML"})
        mkdirs(home + sub);
    if (o.flags.count("--nls"))
        mkdirs(home + "/nls/data");
    for (const char* tool : kTools) {
        const std::string link = home + "/bin/" + tool;
        ::unlink(link.c_str());
        if (::symlink(statePath("bin/oraclesim").c_str(), link.c_str()) != 0)
            throw std::runtime_error("cannot link " + link);
    }
    const std::string oracle = home + "/bin/oracle";
    ::unlink(oracle.c_str());
    if (::symlink(statePath("bin/oraclesim-proc").c_str(), oracle.c_str()) != 0)
        throw std::runtime_error("cannot link " + oracle);
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n<HOME_PROPERTIES>\n"
                      "  <PROPERTY_LIST>\n";
    if (!base.empty())
        xml += "    <PROPERTY NAME=\"ORACLE_BASE\" VAL=\"" + base + "\"/>\n";
    xml += "    <PROPERTY NAME=\"ORACLE_HOME_VERSION\" VAL=\"" + version + "\"/>\n  </PROPERTY_LIST>\n</HOME_PROPERTIES>\n";
    writeText(home + "/inventory/ContentsXML/oraclehomeproperties.xml", xml, 0644);
    // The whole home is the owner's, folders 0755.
    std::vector<std::string> dirs = {home, home + "/bin", home + "/dbs", home + "/lib", home + "/inventory",
                                     home + "/inventory/ContentsXML"};
    if (o.flags.count("--nls")) {
        dirs.push_back(home + "/nls");
        dirs.push_back(home + "/nls/data");
    }
    for (const auto& d : dirs) {
        if (::lchown(d.c_str(), pw->pw_uid, pw->pw_gid) != 0 || ::chmod(d.c_str(), 0755) != 0)
            throw std::runtime_error("cannot set owner of " + d);
    }
    // A grid home is root's once the clusterware's root script has run; what lies in it
    // stays the grid user's.
    if (o.flags.count("--grid") && !easy(readState(), "grid-home-owned") && ::lchown(home.c_str(), 0, pw->pw_gid) != 0)
        throw std::runtime_error("cannot set owner of " + home);
    for (const char* tool : kTools)
        ::lchown((home + "/bin/" + tool).c_str(), pw->pw_uid, pw->pw_gid);
    ::lchown(oracle.c_str(), pw->pw_uid, pw->pw_gid);
    ::lchown((home + "/inventory/ContentsXML/oraclehomeproperties.xml").c_str(), pw->pw_uid, pw->pw_gid);
    withState([&](Json& s) {
        Json h = Json::object();
        h["owner"] = owner;
        h["version"] = version;
        h["grid"] = o.flags.count("--grid") > 0;
        h["base"] = base;
        h["nls"] = o.flags.count("--nls") > 0;
        s["homes"][home] = h;
        return true;
    });
    return 0;
}

int dbAdd(int argc, char** argv)
{
    Options o(argc, argv, 4, {"--home", "--unique", "--inst", "--tz", "--user", "--password", "--set"}, {}, false);
    if (o.positional.size() != 1 || !validName(o.positional[0]))
        throw UsageError();
    const std::string name = o.positional[0];
    const std::string home = o.one("--home", true);
    const std::string user = o.one("--user", false);
    const std::string password = o.one("--password", false);
    if (user.empty() != password.empty())
        throw UsageError();
    Json instances = Json::array();
    std::string list = o.one("--inst", false);
    if (list.empty())
        list = name;
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        const std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t at = item.find('@');
        Json inst = Json::object();
        inst["name"] = item.substr(0, at);
        inst["node"] = at == std::string::npos ? std::string() : item.substr(at + 1);
        if (!validName(inst.get("name").str()))
            throw UsageError();
        instances.push(inst);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    Json answers = Json::object();
    for (const auto& kv : o.all("--set")) {
        size_t eq = kv.find('=');
        // A statement (its key holds a blank) may hold "=" itself: its answer follows the
        // last one.
        if (eq != std::string::npos && kv.substr(0, eq).find(' ') != std::string::npos)
            eq = kv.rfind('=');
        if (eq == std::string::npos || eq == 0)
            throw UsageError();
        answers[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    bool known = true;
    withState([&](Json& s) {
        if (!s.get("homes").has(home)) {
            known = false;
            return false;
        }
        Json db = Json::object();
        db["home"] = home;
        db["unique"] = o.one("--unique", false).empty() ? name : o.one("--unique", false);
        db["instances"] = instances;
        db["tz"] = o.one("--tz", false);
        db["user"] = user;
        db["password"] = password;
        db["set"] = answers;
        db["running"] = false;
        db["pids"] = Json::array();
        s["dbs"][name] = db;
        return true;
    });
    if (!known)
        throw NotFound{"home " + home};
    return 0;
}

void killPid(long long pid)
{
    if (pid > 1)
        ::kill(static_cast<pid_t>(pid), SIGKILL);
}

int dbStartStop(int argc, char** argv, bool start)
{
    if (argc != 5)
        throw UsageError();
    const std::string name = argv[4];
    std::string error;
    if (!setDbRunning(name, start, error)) {
        if (error.empty())
            throw NotFound{"database " + name};
        std::fprintf(stderr, "oraclesim: cannot start %s: %s\n", name.c_str(), error.c_str());
        return 1;
    }
    // The members on other nodes too.
    std::string out;
    setAllMembers(name, start, false, out);
    // The rig's start or stop is of a database whose control file is its own.
    setNeedsResetlogs(name, false);
    return 0;
}

int procStart(int argc, char** argv)
{
    Options o(argc, argv, 4, {"--user", "--cwd", "--env", "--ruser"}, {}, true);
    if (o.positional.empty())
        throw UsageError();
    const std::string user = o.one("--user", true);
    const std::string cwd = o.one("--cwd", true);
    const std::string ruser = o.one("--ruser", false);
    for (const auto& e : o.all("--env")) {
        if (e.find('=') == std::string::npos || e[0] == '=')
            throw UsageError();
    }
    if (!::getpwnam(user.c_str()))
        throw NotFound{"user " + user};
    if (!ruser.empty() && !::getpwnam(ruser.c_str()))
        throw NotFound{"user " + ruser};
    std::string why;
    pid_t pid = spawnFake(user, cwd, o.positional, o.all("--env"), why, ruser);
    if (pid < 0) {
        std::fprintf(stderr, "oraclesim: cannot start %s: %s\n", o.positional[0].c_str(), why.c_str());
        return 1;
    }
    withState([&](Json& s) {
        Json p = Json::object();
        p["pid"] = static_cast<int64_t>(pid);
        p["argv0"] = o.positional[0];
        s["procs"].push(p);
        return true;
    });
    std::printf("%d\n", static_cast<int>(pid));
    return 0;
}

int procStop(int argc, char** argv)
{
    if (argc != 5 || !validNumber(argv[4]))
        throw UsageError();
    const long long pid = std::atoll(argv[4]);
    bool known = false;
    withState([&](Json& s) {
        Json kept = Json::array();
        for (const Json& p : s.get("procs").items()) {
            if (p.get("pid").num() == pid)
                known = true;
            else
                kept.push(p);
        }
        s["procs"] = kept;
        return known;
    });
    // Only processes this rig started are ever signalled.
    if (!known)
        throw NotFound{"process " + std::string(argv[4])};
    killPid(pid);
    return 0;
}

int helpers(int argc, char** argv)
{
    if (argc != 4)
        throw UsageError();
    const std::string mode = argv[3];
    if (mode != "record" && mode != "production")
        throw UsageError();
    ensureBin();
    const std::string saved = statePath("helpers");
    ::mkdir(saved.c_str(), 0755);
    for (const char* h : kHelpers) {
        const std::string installed = std::string(kScriptsDir) + "/" + h;
        const std::string keep = saved + "/" + h;
        struct stat st;
        if (mode == "record") {
            if (::lstat(installed.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                copyFile(installed, keep, 0755);
            ::unlink(installed.c_str());
            if (::symlink(statePath("bin/oraclesim").c_str(), installed.c_str()) != 0)
                throw std::runtime_error("cannot link " + installed);
        } else if (::lstat(installed.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::stat(keep.c_str(), &st) == 0) {
            copyFile(keep, installed, 0755);
            ::chown(installed.c_str(), 0, 0);
        }
    }
    withState([&](Json& s) {
        s["helpers"] = mode;
        return true;
    });
    return 0;
}

int fault(int argc, char** argv)
{
    if (argc < 4)
        throw UsageError();
    const std::string what = argv[3];
    if (what == "clear") {
        if (argc != 4)
            throw UsageError();
        withState([](Json& s) {
            s["faults"] = Json::array();
            return true;
        });
        return 0;
    }
    if (what != "add")
        throw UsageError();
    Options o(argc, argv, 4, {"--tool", "--match", "--times", "--exit", "--stdout", "--stderr", "--delay", "--ora"}, {"--hang"},
              false);
    if (!o.positional.empty())
        throw UsageError();
    Json rule = Json::object();
    rule["tool"] = o.one("--tool", true);
    const std::string match = o.one("--match", false);
    try {
        std::regex check(match);
    } catch (const std::regex_error&) {
        throw UsageError();
    }
    rule["match"] = match;
    for (const char* key : {"--times", "--exit", "--delay"}) {
        const std::string v = o.one(key, false);
        if (!v.empty() && !validNumber(v))
            throw UsageError();
    }
    rule["times"] = o.one("--times", false).empty() ? int64_t(-1) : static_cast<int64_t>(std::atoll(o.one("--times", false).c_str()));
    rule["exit"] = static_cast<int64_t>(std::atoll(o.one("--exit", false).c_str()));
    rule["stdout"] = o.one("--stdout", false);
    rule["stderr"] = o.one("--stderr", false);
    rule["delay"] = static_cast<int64_t>(std::atoll(o.one("--delay", false).c_str()));
    rule["hang"] = o.flags.count("--hang") > 0;
    // A statement of SQL*Plus failing with this error: the exit follows the script's
    // WHENEVER SQLERROR.
    // The error stack, one message a line, the first an ORA- error.
    rule["ora"] = o.one("--ora", false);
    if (!rule.get("ora").str().empty()) {
        std::istringstream stack(rule.get("ora").str());
        std::string line;
        bool first = true;
        while (std::getline(stack, line)) {
            if (!std::regex_match(line, std::regex(first ? "ORA-[0-9]{5}: .*" : "[A-Z][A-Z0-9]{1,5}-[0-9]{4,5}: .*")))
                throw UsageError();
            first = false;
        }
    }
    rule["used"] = 0;
    withState([&](Json& s) {
        s["faults"].push(rule);
        return true;
    });
    return 0;
}

Json maskedDb(Json db)
{
    if (!db.get("password").str().empty())
        db["password"] = "<password>";
    return db;
}

int show(int argc, char** argv)
{
    if (argc == 3) {
        Json s = readState();
        if (s.has("dbs")) {
            Json dbs = Json::object();
            for (const std::string& name : s.get("dbs").keys())
                dbs[name] = maskedDb(s.get("dbs").get(name));
            s["dbs"] = dbs;
        }
        std::printf("%s\n", s.dump().c_str());
        return 0;
    }
    const std::string what = argv[3];
    if (what == "journal" && argc == 4) {
        std::fputs(readJournal().c_str(), stdout);
        return 0;
    }
    if (what == "db" && argc == 5) {
        Json s = readState();
        if (!s.get("dbs").has(argv[4]))
            throw NotFound{"database " + std::string(argv[4])};
        std::printf("%s\n", maskedDb(s.get("dbs").get(argv[4])).dump().c_str());
        return 0;
    }
    throw UsageError();
}

int journal(int argc, char** argv)
{
    if (argc != 4 || std::string(argv[3]) != "reset")
        throw UsageError();
    ::mkdir(kStateDir, 0755);
    resetJournal();
    return 0;
}

}  // namespace

int runCtl(int argc, char** argv)
{
    // argv: oraclesim ctl WORD ...
    try {
        if (argc < 3)
            throw UsageError();
        ensureStateFiles();
        if (const int rc = asmCtl(argc, argv); rc != -1) {
            if (rc == -2)
                throw UsageError();
            return rc;
        }
        const std::string word = argv[2];
        const std::string verb = argc > 3 ? argv[3] : "";
        if (word == "home" && verb == "add")
            return homeAdd(argc, argv);
        if (word == "db" && verb == "add")
            return dbAdd(argc, argv);
        if (word == "db" && (verb == "start" || verb == "stop"))
            return dbStartStop(argc, argv, verb == "start");
        if (word == "proc" && verb == "start")
            return procStart(argc, argv);
        if (word == "proc" && verb == "stop")
            return procStop(argc, argv);
        if (word == "crs" && verb == "start") {
            if (argc != 6 || std::string(argv[4]) != "--home")
                throw UsageError();
            return crsStart(argv[5]);
        }
        if (word == "helpers")
            return helpers(argc, argv);
        if (word == "noise" || word == "profile-echo") {
            const int rc = noiseCtl(argc, argv);
            if (rc == -2)
                throw UsageError();
            return rc;
        }
        if (word == "easy") {
            const int rc = easyCtl(argc, argv);
            if (rc == -2)
                throw UsageError();
            return rc;
        }
        if (word == "fault")
            return fault(argc, argv);
        if (word == "show")
            return show(argc, argv);
        if (word == "journal")
            return journal(argc, argv);
        throw UsageError();
    } catch (const UsageError&) {
        std::fputs(kUsage, stderr);
        return 2;
    } catch (const NotFound& e) {
        std::fprintf(stderr, "oraclesim: unknown %s\n", e.what.c_str());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "oraclesim: %s\n", e.what());
        return 1;
    }
}

}  // namespace oraclesim
