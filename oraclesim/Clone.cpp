// A database instance brought up from image copies, as the clone scripts drive it with
// "sqlplus / as sysdba" and nid: its parameter file, control file, recovery, resetlogs
// open and shutdown follow from the statements, with Oracle's checks and error texts.
// The instance is the model's database named by ORACLE_SID, kept under its "clone" key.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>

#include "oraclesim/Sim.h"

namespace oraclesim {

namespace {

std::string envOr(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string hostPath(const std::string& path) { return asmHostPath(path); }

// The disk group a "+DG/..." path names, in capitals.
std::string groupOf(const std::string& path)
{
    const size_t slash = path.find('/');
    std::string dg = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    for (char& ch : dg)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return dg;
}

}  // namespace

std::string asmFolderPath(const std::string& path)
{
    if (path.empty() || path[0] != '+')
        return path;
    const std::string dg = groupOf(path);
    const size_t slash = path.find('/');
    const std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
    if (dg.empty() || rest.find("/..") != std::string::npos)
        return std::string();
    return statePath("asm") + "/" + dg + rest;
}

std::string asmHostPath(const std::string& path)
{
    if (path.empty() || path[0] != '+')
        return path;
    const std::string folder = asmFolderPath(path);
    if (folder.empty() || readState().get("dgs").get(groupOf(path)).get("state").str() != "MOUNTED")
        return std::string();
    return folder;
}

namespace {

bool isFile(const std::string& path)
{
    struct stat st;
    const std::string p = hostPath(path);
    return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDir(const std::string& path)
{
    struct stat st;
    const std::string p = hostPath(path);
    return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parentOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// A file the instance creates, as its owner (the caller); false when its folder is missing.
bool createFile(const std::string& path, const std::string& text)
{
    if (path.empty() || (path[0] != '/' && path[0] != '+') || !isDir(parentOf(path)))
        return false;
    const int fd = ::open(hostPath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

std::vector<std::string> quotedAll(const std::string& text)
{
    std::vector<std::string> out;
    static const std::regex q("'([^']*)'|\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), q); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
    return out;
}

// name=value lines of a parameter file, "*." and "<sid>." prefixes dropped; lower-case
// names, values without their quotes (lists kept as they stand).
std::map<std::string, std::string> readPfile(const std::string& text, const std::string& sid)
{
    std::map<std::string, std::string> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        line = trimmed(line.substr(0, line.find('#')));
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string name = lower(trimmed(line.substr(0, eq)));
        if (name.compare(0, 2, "*.") == 0)
            name.erase(0, 2);
        else if (name.compare(0, sid.size() + 1, lower(sid) + ".") == 0)
            name.erase(0, sid.size() + 1);
        std::string value = trimmed(line.substr(eq + 1));
        if (value.size() >= 2 && (value[0] == '\'' || value[0] == '"') && value.find(value[0], 1) == value.size() - 1)
            value = value.substr(1, value.size() - 2);
        out[name] = value;
    }
    return out;
}

std::vector<std::string> listValue(const std::string& value)
{
    std::vector<std::string> out = quotedAll(value);
    if (out.empty() && !value.empty()) {
        std::stringstream in(value);
        std::string item;
        while (std::getline(in, item, ','))
            if (!trimmed(item).empty())
                out.push_back(trimmed(item));
    }
    return out;
}

Json array(const std::vector<std::string>& v)
{
    Json a = Json::array();
    for (const auto& s : v)
        a.push(s);
    return a;
}

// The control files of another running database: its clone's, or those its parameter
// file names.
std::vector<std::string> controlFilesOf(const Json& db)
{
    if (db.has("clone"))
        return strings(db.get("clone").get("controlfiles"));
    return listValue(readPfile(db.get("set").get("pfile").str(), "")["control_files"]);
}

struct Archived {
    int thread = 1;
    long long seq = 0;
    std::string path;
};

// The names LOG_ARCHIVE_FORMAT gives archived logs, as a pattern whose first group is
// the thread and second the sequence ("%t_%s_%r.dbf", Linux's default, without one).
std::string logNamePattern(const std::string& format)
{
    const std::string f = format.empty() ? "%t_%s_%r.dbf" : format;
    std::string re, order;
    for (size_t i = 0; i < f.size(); ++i) {
        const char c = f[i];
        if (c == '%' && i + 1 < f.size()) {
            const char k = f[++i];
            if (k == 't' || k == 'T')
                re += "([0-9]+)", order += 't';
            else if (k == 's' || k == 'S')
                re += "([0-9]+)", order += 's';
            else if (k == 'r')
                re += "[0-9]+";
            else if (k == 'd')
                re += "[0-9a-fA-F]+";
            else
                re += "[^/]*";
        } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') {
            re += c;
        } else {
            re += std::string("\\") + c;
        }
    }
    // Thread before sequence in the groups, whatever the format's order.
    return order == "st" ? "(?=x)x" : re;
}

// Archived logs of a folder, named by thread and sequence as the format makes them
// ("1_10_1234567890.arc"); nothing else there is one, whatever it holds.
std::vector<Archived> logsIn(const std::string& dir, const std::string& pattern = std::string())
{
    std::vector<Archived> out;
    DIR* d = dir.empty() ? nullptr : ::opendir(hostPath(dir).c_str());
    if (!d)
        return out;
    const std::regex name(pattern.empty() ? std::string("([0-9]+)_([0-9]+)_[0-9]+\\.(arc|log|dbf)") : pattern);
    while (struct dirent* e = ::readdir(d)) {
        std::smatch m;
        const std::string n = e->d_name;
        if (std::regex_match(n, m, name) && isFile(dir + "/" + n))
            out.push_back({std::atoi(m[1].str().c_str()), std::atoll(m[2].str().c_str()), dir + "/" + n});
    }
    ::closedir(d);
    std::sort(out.begin(), out.end(), [](const Archived& a, const Archived& b) {
        return a.thread != b.thread ? a.thread < b.thread : a.seq < b.seq;
    });
    return out;
}

// A SIZE clause's bytes: "200M", "33554432", "1G".
int64_t sizeBytes(const std::string& number, const std::string& unit)
{
    const std::string units = "KMGT";
    const size_t shift = unit.empty() ? std::string::npos : units.find(static_cast<char>(std::toupper(
                                                                static_cast<unsigned char>(unit[0]))));
    const int64_t n = std::atoll(number.c_str());
    return shift == std::string::npos ? n : n << (10 * (shift + 1));
}

std::string upper(std::string s)
{
    for (char& ch : s)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

// "YYYY-MM-DD:HH24:MI:SS" (or with a blank) as "YYYY-MM-DD HH:MM:SS"; "" when it is none.
std::string recoveryTime(const std::string& t)
{
    static const std::regex form("([0-9]{4}-[0-9]{2}-[0-9]{2})[: ]([0-9]{2}:[0-9]{2}:[0-9]{2})");
    std::smatch m;
    return std::regex_match(t, m, form) ? m[1].str() + " " + m[2].str() : std::string();
}

class Session {
public:
    explicit Session(std::string& out) : out_(out), sid_(envOr("ORACLE_SID")), home_(envOr("ORACLE_HOME")) {}

    int run(const std::string& input)
    {
        std::istringstream lines(input);
        std::string line, pending;
        while (std::getline(lines, line)) {
            const std::string text = trimmed(line);
            const std::string low = lower(text);
            if (pending.empty()) {
                if (text.empty() || low.compare(0, 2, "--") == 0 || low.compare(0, 4, "rem ") == 0)
                    continue;
                if (low.compare(0, 4, "set ") == 0 || low.compare(0, 6, "spool ") == 0 ||
                    low.compare(0, 7, "prompt ") == 0)
                    continue;
                if (low.compare(0, 9, "whenever ") == 0) {
                    if (low.find("sqlerror") != std::string::npos)
                        exitOnError_ = low.find("continue") == std::string::npos;
                    continue;
                }
                if (low == "exit" || low == "quit" || low.compare(0, 5, "exit ") == 0 || low == "exit;" ||
                    low == "quit;")
                    break;
                // SQL*Plus commands end with their line.
                bool command = false;
                for (const char* cmd : {"startup", "shutdown", "recover", "connect", "conn "})
                    command = command || low.compare(0, std::strlen(cmd), cmd) == 0;
                // WHENEVER SQLERROR does not fire on a SQL*Plus command's error.
                if (command) {
                    statement(text);
                    continue;
                }
            }
            pending += (pending.empty() ? "" : "\n") + text;
            if (!text.empty() && text.back() == ';') {
                const std::string s = pending;
                pending.clear();
                if (!statement(s))
                    return 1;
            }
        }
        return 0;
    }

private:
    std::string& out_;
    std::string sid_;
    std::string home_;
    bool exitOnError_ = false;
    std::string container_ = "CDB$ROOT";

    void say(const std::string& l) { out_ += l + "\n"; }

    // An error of Oracle: printed; false when the session ends on it.
    bool error(const std::string& text)
    {
        say(text);
        return !exitOnError_;
    }

    Json db() const { return readState().get("dbs").get(sid_); }
    Json clone() const { return db().get("clone"); }
    std::string mode() const
    {
        const Json d = db();
        if (!d.get("running").boolean())
            return "down";
        const std::string m = d.get("clone").get("mode").str();
        return m.empty() ? "open" : m;
    }

    void saveClone(const Json& c)
    {
        withState([&](Json& s) {
            Json& d = s["dbs"][sid_];
            if (!d.has("home")) {
                d["home"] = home_;
                Json inst = Json::object();
                inst["name"] = sid_;
                inst["node"] = "";
                Json insts = Json::array();
                insts.push(inst);
                d["instances"] = insts;
                d["tz"] = "";
                d["user"] = "";
                d["password"] = "";
                d["set"] = Json::object();
                d["running"] = false;
                d["pids"] = Json::array();
            }
            d["unique"] = c.get("dbname").str().empty() ? sid_ : c.get("dbname").str();
            d["clone"] = c;
            return true;
        });
    }

    bool statement(const std::string& text)
    {
        const std::string low = lower(text);
        std::string s = low;
        while (!s.empty() && (s.back() == ';' || s.back() == ' '))
            s.pop_back();
        const std::vector<std::string> w = words(s);
        if (w.empty())
            return true;
        if (w[0] == "connect" || w[0] == "conn")
            return true;
        if (w[0] == "startup")
            return startup(text, w);
        if (w[0] == "shutdown")
            return shutdown(w);
        if (s.compare(0, 18, "create controlfile") == 0)
            return createControlfile(text);
        if (w[0] == "recover")
            return recover(text, s);
        if (s == "alter database open resetlogs")
            return open(true);
        if (s == "alter database open")
            return open(false);
        if (s == "alter database mount")
            return mount();
        if (s.compare(0, 16, "alter tablespace") == 0 && s.find("add tempfile") != std::string::npos)
            return addTempfile(text);
        if (s.compare(0, 16, "alter tablespace") == 0 && w.size() == 4 && w[3] == "online")
            return tablespaceOnline(w[2]);
        if (s.compare(0, 26, "alter database rename file") == 0)
            return renameFile(text);
        if (s.compare(0, 29, "alter session set container =") == 0 || s.compare(0, 28, "alter session set container=") == 0)
            return setContainer(trimmed(s.substr(s.find('=') + 1)));
        if (s == "alter pluggable database all open")
            return openPdbs();
        if (s.compare(0, 25, "alter pluggable database ") == 0)
            return pluggable(s);
        if (s.compare(0, 31, "alter system set local_listener") == 0)
            return setLocalListener(text);
        if (s == "alter system register")
            return registerNow();
        if (s == "alter system switch logfile" || s == "alter system archive log current")
            return switchLogfile();
        if (w[0] == "select")
            return query(s);
        return error("ORA-00900: invalid SQL statement");
    }

    bool startup(const std::string& text, const std::vector<std::string>& w)
    {
        const bool force = std::find(w.begin(), w.end(), "force") != w.end();
        if (mode() != "down") {
            if (!force)
                return error("ORA-01081: cannot start already-running ORACLE - shut it down first");
            std::string why;
            setDbRunning(sid_, false, why);
        }
        std::string pfile;
        static const std::regex pf("pfile\\s*=\\s*'?([^' ]+)'?", std::regex::icase);
        std::smatch m;
        if (std::regex_search(text, m, pf))
            pfile = m[1].str();
        else
            pfile = home_ + "/dbs/init" + sid_ + ".ora";
        bool ok = false;
        const std::string body = readFile(pfile, &ok);
        if (!ok) {
            say("ORA-01078: failure in processing system parameters");
            return error("LRM-00109: could not open parameter file '" + pfile + "'");
        }
        auto params = readPfile(body, sid_);
        if (params["db_name"].empty() || params["db_name"].size() > 8)
            return error("ORA-01506: missing or illegal database name");
        const std::string audit = params["audit_file_dest"];
        if (!audit.empty() && !isDir(audit)) {
            say("ORA-09925: Unable to create audit trail file");
            return error("Linux-x86_64 Error: 2: No such file or directory");
        }
        const Json state = readState();
        if (!state.get("homes").has(home_))
            return error("ORA-12547: TNS:lost contact");
        // USE_LARGE_PAGES=ONLY starts an instance only when large pages take its whole SGA;
        // the host has none spare ("ctl" hugepages not modelled).
        std::string largePages = lower(params["use_large_pages"]);
        largePages.erase(std::remove(largePages.begin(), largePages.end(), '\''), largePages.end());
        if (trimmed(largePages) == "only" || trimmed(largePages) == "auto_only") {
            say("ORA-27137: unable to allocate large pages to create a shared memory segment");
            return error("Linux-x86_64 Error: 12: Cannot allocate memory");
        }
        // Fixed sizes of SGA components are the least each gets: a clone beside production
        // has the host's spare memory only, 4 GiB here.
        int64_t fixed = 0;
        static const std::regex size("\\s*'?([0-9]+)\\s*([kKmMgGtT]?)'?\\s*");
        for (const char* name : {"db_cache_size", "shared_pool_size", "inmemory_size", "large_pool_size",
                                 "java_pool_size", "streams_pool_size"}) {
            std::smatch m;
            const std::string value = params[name];
            if (std::regex_match(value, m, size))
                fixed += sizeBytes(m[1].str(), m[2].str());
        }
        if (fixed > (int64_t(4) << 30)) {
            say("ORA-27102: out of memory");
            return error("Linux-x86_64 Error: 12: Cannot allocate memory");
        }
        Json c = state.get("dbs").get(sid_).get("clone");
        if (c.isNull())
            c = Json::object();
        c["mode"] = "nomount";
        c["pfile"] = pfile;
        c["pfiledbname"] = params["db_name"];
        c["controlfiles"] = array(listValue(params["control_files"]));
        // What v$parameter shows for the life of the instance.
        Json parameters = Json::object();
        for (const auto& [key, value] : params)
            parameters[key] = value;
        c["parameters"] = parameters;
        saveClone(c);
        std::string why;
        if (!setDbRunning(sid_, true, why))
            return error("ORA-27300: OS system dependent operation:fork failed " + why);
        say("ORACLE instance started.");
        const bool nomount = std::find(w.begin(), w.end(), "nomount") != w.end();
        if (nomount)
            return true;
        if (!mount())
            return false;
        return std::find(w.begin(), w.end(), "mount") != w.end() ? true : open(false);
    }

    // Another running database of this home with the same name, or using one of these
    // control files: the clash Oracle refuses at mount.
    std::string clash(const Json& c) const
    {
        const Json state = readState();
        const std::vector<std::string> mine = strings(c.get("controlfiles"));
        for (const std::string& name : state.get("dbs").keys()) {
            const Json& other = state.get("dbs").get(name);
            if (name == sid_ || !other.get("running").boolean() || other.get("removed").boolean())
                continue;
            for (const std::string& f : controlFilesOf(other)) {
                if (std::find(mine.begin(), mine.end(), f) != mine.end())
                    return "ORA-00205: error in identifying control file, check alert log for more info";
            }
            const std::string otherName = other.has("clone") ? other.get("clone").get("dbname").str() : name;
            if (other.get("home").str() == home_ && lower(otherName) == lower(c.get("pfiledbname").str()))
                return "ORA-01102: cannot mount database in EXCLUSIVE mode";
        }
        return std::string();
    }

    bool mount()
    {
        const std::string m = mode();
        if (m == "down")
            return error("ORA-01034: ORACLE not available");
        if (m != "nomount")
            return error("ORA-01100: database already mounted");
        Json c = clone();
        for (const std::string& f : strings(c.get("controlfiles"))) {
            if (!isFile(f) || c.get("datafiles").items().empty()) {
                say("ORA-00205: error in identifying control file, check alert log for more info");
                return error("ORA-27037: unable to obtain file status");
            }
        }
        if (const std::string why = clash(c); !why.empty())
            return error(why);
        if (lower(c.get("dbname").str()) != lower(c.get("pfiledbname").str()))
            return error("ORA-01103: database name '" + c.get("dbname").str() + "' in control file is not '" +
                         c.get("pfiledbname").str() + "'");
        c["mode"] = "mounted";
        saveClone(c);
        say("Database mounted.");
        return true;
    }

    bool createControlfile(const std::string& text)
    {
        if (mode() == "down")
            return error("ORA-01034: ORACLE not available");
        Json c = clone();
        if (c.get("mode").str() != "nomount")
            return error("ORA-01100: database already mounted");
        static const std::regex head("create\\s+controlfile\\s+(reuse\\s+)?(set\\s+)?database\\s+\"?([A-Za-z0-9_$#]+)\"?"
                                     "\\s+(resetlogs|noresetlogs)",
                                     std::regex::icase);
        std::smatch m;
        if (!std::regex_search(text, m, head))
            return error("ORA-02229: invalid SIZE option value\nORA-00900: invalid SQL statement");
        const bool reuse = m[1].matched;
        const bool set = m[2].matched;
        const std::string name = m[3].str();
        const bool resetlogs = lower(m[4].str()) == "resetlogs";
        if (set && !resetlogs)
            return error("ORA-01503: CREATE CONTROLFILE failed\nORA-01126: database must be mounted in this "
                         "instance and not open in any instance");
        if (lower(name) != lower(c.get("pfiledbname").str()))
            return error("ORA-01503: CREATE CONTROLFILE failed\nORA-01161: database name " + name +
                         " in file header does not match given name of " + c.get("pfiledbname").str());
        // The clause keywords, not MAXLOGFILES or MAXDATAFILES.
        const auto clause = [&](const char* word) {
            std::smatch k;
            const std::regex re(std::string("(^|\\s)") + word + "(\\s|$)", std::regex::icase);
            return std::regex_search(text, k, re) ? static_cast<size_t>(k.position(0)) : std::string::npos;
        };
        const size_t logAt = clause("logfile");
        const size_t dataAt = clause("datafile");
        const size_t charAt = clause("character set");
        if (dataAt == std::string::npos)
            return error("ORA-01503: CREATE CONTROLFILE failed\nORA-01160: file is not a data file");
        const std::vector<std::string> logs =
            logAt == std::string::npos || logAt > dataAt ? std::vector<std::string>()
                                                          : quotedAll(text.substr(logAt, dataAt - logAt));
        const std::vector<std::string> files =
            quotedAll(text.substr(dataAt, charAt == std::string::npos ? std::string::npos : charAt - dataAt));
        for (size_t i = 0; i < files.size(); ++i) {
            if (!isFile(files[i])) {
                say("ORA-01503: CREATE CONTROLFILE failed");
                say("ORA-01565: error in identifying file '" + files[i] + "'");
                return error("ORA-27037: unable to obtain file status\nLinux-x86_64 Error: 2: No such file or directory");
            }
            if (!set && files[i].find("D-" + name + "_") == std::string::npos &&
                files[i].find("/" + name + "/") == std::string::npos &&
                files[i].find("D-") != std::string::npos) {
                return error("ORA-01503: CREATE CONTROLFILE failed\nORA-01161: database name in file header does "
                             "not match given name of " + name);
            }
        }
        if (const std::string why = clash(c); !why.empty())
            return error(why);
        for (const std::string& f : strings(c.get("controlfiles"))) {
            if (isFile(f) && !reuse)
                return error("ORA-01503: CREATE CONTROLFILE failed\nORA-00200: control file could not be created\n"
                             "ORA-00202: control file: '" + f + "'\nORA-27038: created file already exists");
            if (!createFile(f, "control file of " + name + "\n")) {
                say("ORA-01503: CREATE CONTROLFILE failed");
                say("ORA-00200: control file could not be created");
                say("ORA-00202: control file: '" + f + "'");
                return error("ORA-27040: file create error, unable to create file");
            }
        }
        if (strings(c.get("controlfiles")).empty())
            return error("ORA-01503: CREATE CONTROLFILE failed\nORA-00219: required control file size");
        c["dbname"] = name;
        c["datafiles"] = array(files);
        // Each file's number and database from its header (the model's copies carry them),
        // else from its %U name, else its place in the list.
        Json numbers = Json::array();
        std::string source;
        for (size_t i = 0; i < files.size(); ++i) {
            const Header h = headerOf(files[i]);
            numbers.push(h.number > 0 ? h.number : static_cast<int64_t>(i + 1));
            if (source.empty())
                source = h.db;
        }
        c["filenumbers"] = numbers;
        c["source"] = source;
        c["offline"] = Json::array();
        c["readonly"] = Json::array();
        c["dictionarychecked"] = false;
        c["logfiles"] = array(logs);
        // The log mode and each log group's size, as v$database and v$log show them.
        static const std::regex logMode("(^|\\s)(no)?archivelog(\\s|$)", std::regex::icase);
        std::smatch lm;
        const std::string headText = text.substr(0, std::min(logAt, dataAt));
        c["logmode"] = std::regex_search(headText, lm, logMode) && !lm[2].matched ? "ARCHIVELOG" : "NOARCHIVELOG";
        Json logSizes = Json::array();
        if (logAt != std::string::npos && logAt < dataAt) {
            static const std::regex size("\\ssize\\s+([0-9]+)\\s*([kmgt]?)", std::regex::icase);
            const std::string section = text.substr(logAt, dataAt - logAt);
            for (auto it = std::sregex_iterator(section.begin(), section.end(), size); it != std::sregex_iterator();
                 ++it)
                logSizes.push(sizeBytes((*it)[1].str(), (*it)[2].str()));
        }
        c["logsizes"] = logSizes;
        c["tempfiles"] = Json::array();
        c["tempsizes"] = Json::array();
        c["temptablespaces"] = Json::array();
        c["tempcontainers"] = Json::array();
        c["pdbsopen"] = false;
        // The PDBs' names and the containers of files and tablespaces are the datafiles'
        // own, whatever an earlier instance of this SID made of them.
        for (const char* stale : {"pdbmodes", "pdbnames", "tablespaces", "filecontainers"})
            c.erase(stale);
        // A new control file knows no backup or log yet.
        c["catalogued"] = Json::array();
        c["applied"] = Json::array();
        c["resetlogs"] = resetlogs;
        c["needresetlogs"] = resetlogs;
        c["recovered"] = !resetlogs;
        c["mode"] = "mounted";
        // A new control file over the image's datafiles: their DBID and a first
        // incarnation, whatever an earlier instance of this SID had.
        c["dbid"] = static_cast<int64_t>(1234567890);
        c["incarnation"] = 1;
        saveClone(c);
        say("Control file created.");
        return true;
    }

    // The database the image copies belong to: their RMAN names carry it ("D-PROD").
    std::string sourceOf(const Json& c) const
    {
        if (!c.get("source").str().empty())
            return c.get("source").str();
        static const std::regex d("D-([A-Za-z0-9_$#]+?)_");
        for (const std::string& f : strings(c.get("datafiles"))) {
            std::smatch m;
            const std::string base = f.substr(f.rfind('/') + 1);
            if (std::regex_search(base, m, d))
                return m[1].str();
        }
        return std::string();
    }

    bool recover(const std::string& text, const std::string& s)
    {
        const std::string m = mode();
        if (m == "down")
            return error("ORA-01034: ORACLE not available");
        if (m != "mounted")
            return error(m == "open" ? "ORA-01124: cannot recover data file 1 - file is in use or recovery"
                                     : "ORA-01507: database not mounted");
        Json c = clone();
        if (c.get("resetlogs").boolean() && s.find("using backup controlfile") == std::string::npos)
            return error("ORA-00283: recovery session canceled due to errors\nORA-01610: recovery using the BACKUP "
                         "CONTROLFILE option must be done");
        static const std::regex from("from\\s+'([^']*)'", std::regex::icase);
        static const std::regex until("until\\s+time\\s+'([^']*)'", std::regex::icase);
        std::smatch fm, um;
        const std::string dir = std::regex_search(text, fm, from) ? fm[1].str() : std::string();
        std::string untilTime;
        if (std::regex_search(text, um, until)) {
            untilTime = recoveryTime(um[1].str());
            if (untilTime.empty())
                return error("ORA-01841: (full) year must be between -4713 and +9999, and not be 0");
        } else if (s.find("until cancel") == std::string::npos) {
            return error("ORA-00274: illegal recovery option");
        }
        const Json state = readState();
        const std::string format = readPfile(readFile(c.get("pfile").str()), sid_)["log_archive_format"];
        const std::vector<Archived> found =
            logsIn(dir, easy(state, "any-log-name") ? std::string() : logNamePattern(format));
        // What the source's log history holds: thread, sequence and first time of each.
        struct Known {
            int thread;
            long long seq;
            std::string first;
        };
        std::vector<Known> known;
        const std::string source = sourceOf(c);
        std::stringstream hist(readState().get("dbs").get(source).get("set").get("archivedlogs").str());
        std::string item;
        while (std::getline(hist, item, ';')) {
            const std::vector<std::string> f = words(item);
            if (f.size() >= 4)
                known.push_back({std::atoi(f[0].c_str()), std::atoll(f[1].c_str()), f[2] + " " + f[3]});
        }
        std::vector<long long> need;
        if (!known.empty() && !found.empty()) {
            for (const Known& k : known) {
                if (k.seq >= found.front().seq && (untilTime.empty() || k.first <= untilTime))
                    need.push_back(k.seq);
            }
        } else {
            for (long long q = found.empty() ? 0 : found.front().seq; !found.empty() && q <= found.back().seq; ++q)
                need.push_back(q);
        }
        if (!untilTime.empty() && need.empty() && found.empty()) {
            say("ORA-00279: change 2345678 generated at " + untilTime + " needed for thread 1");
            return error("ORA-00308: cannot open archived log '" + dir + "/1_*.arc'\nORA-27037: unable to obtain "
                         "file status");
        }
        // Image copies taken while the database ran are fuzzy: without a log they do not open.
        if (found.empty() && untilTime.empty() && !easy(state, "consistent-copies")) {
            const std::vector<std::string> files = strings(c.get("datafiles"));
            say("ORA-00279: change 2345678 generated needed for thread 1");
            say("ORA-00289: suggestion : " + dir + "/1_1_1234567890.dbf");
            say("ORA-00280: change 2345678 for thread 1 is in sequence #1");
            say("ORA-00308: cannot open archived log '" + dir + "/1_1_1234567890.dbf'");
            say("ORA-27037: unable to obtain file status");
            say("ORA-01547: warning: RECOVER succeeded but OPEN RESETLOGS would get error below");
            say("ORA-01194: file 1 needs more recovery to be consistent");
            return error("ORA-01110: data file 1: '" + (files.empty() ? std::string() : files[0]) + "'");
        }
        Json applied = Json::array();
        std::string previous;
        for (long long q : need) {
            if (!previous.empty())
                say("ORA-00278: log file '" + previous + "' no longer needed for this recovery");
            auto it = std::find_if(found.begin(), found.end(), [&](const Archived& a) { return a.seq == q; });
            if (it == found.end()) {
                say("ORA-00279: change 2345678 generated needed for thread 1");
                say("ORA-00289: suggestion : " + dir + "/1_" + std::to_string(q) + "_1234567890.arc");
                return error("ORA-00308: cannot open archived log '" + dir + "/1_" + std::to_string(q) +
                             "_1234567890.arc'\nORA-27037: unable to obtain file status");
            }
            say("ORA-00279: change 2345678 needed for thread 1");
            say("ORA-00280: change 2345678 for thread 1 is in sequence #" + std::to_string(q));
            say("Log applied.");
            applied.push(it->path);
            previous = it->path;
        }
        c["recovered"] = true;
        c["applied"] = applied;
        c["until"] = untilTime;
        saveClone(c);
        say("Media recovery complete.");
        return true;
    }

    bool open(bool resetlogs)
    {
        const std::string m = mode();
        if (m == "down")
            return error("ORA-01034: ORACLE not available");
        if (m == "nomount")
            return error("ORA-01507: database not mounted");
        if (m == "open")
            return error("ORA-01531: a database already open by the instance");
        Json c = clone();
        if (!resetlogs && c.get("needresetlogs").boolean())
            return error("ORA-01589: must use RESETLOGS or NORESETLOGS option for database open");
        if (resetlogs && !c.get("needresetlogs").boolean())
            return error("ORA-01139: RESETLOGS option only valid after an incomplete database recovery");
        if (!c.get("recovered").boolean()) {
            const std::vector<std::string> files = strings(c.get("datafiles"));
            say("ORA-01194: file 1 needs more recovery to be consistent");
            return error("ORA-01110: data file 1: '" + (files.empty() ? std::string() : files[0]) + "'");
        }
        if (resetlogs) {
            for (const std::string& f : strings(c.get("logfiles"))) {
                if (!createFile(f, "online log of " + c.get("dbname").str() + "\n")) {
                    say("ORA-00344: unable to re-create online log '" + f + "'");
                    return error("ORA-27040: file create error, unable to create file");
                }
            }
            c["needresetlogs"] = false;
            c["resetlogs"] = false;
            c["incarnation"] = c.get("incarnation").num(1) + 1;
        }
        if (c.has("dictionarychecked") && !c.get("dictionarychecked").boolean())
            checkDictionary(c);
        c["mode"] = "open";
        saveClone(c);
        say("Database altered.");
        return true;
    }

    // The PDBs of a container database: its source's "--set pdbs", as renamed since.
    std::vector<std::string> pdbs() const { return clonePdbs(readState(), clone()); }

    std::string pdbMode(const std::string& pdb) const
    {
        const auto modes = pdbModes(readState(), sid_);
        const auto it = modes.find(pdb);
        return it == modes.end() ? std::string("MOUNTED") : it->second;
    }

    void setPdbMode(Json& c, const std::string& pdb, const std::string& mode)
    {
        if (!c.get("pdbmodes").isObject()) {
            Json modes = Json::object();
            for (const auto& [p, m] : pdbModes(readState(), sid_))
                modes[p] = m;
            c["pdbmodes"] = modes;
        }
        c["pdbmodes"][pdb] = mode;
        bool any = false;
        for (const std::string& p : c.get("pdbmodes").keys())
            any = any || c.get("pdbmodes").get(p).str() != "MOUNTED";
        c["pdbsopen"] = any;
    }

    // ALTER PLUGGABLE DATABASE [name] OPEN [RESTRICTED] | CLOSE [IMMEDIATE], and RENAME
    // GLOBAL_NAME TO of the current PDB, which must be open restricted.
    bool pluggable(const std::string& s)
    {
        if (mode() != "open")
            return error("ORA-01109: database not open");
        if (pdbs().empty())
            return error("ORA-65090: operation only allowed in a container database");
        static const std::regex rename(
            "alter pluggable database rename global_name to ([a-z][a-z0-9_$#]*)(\\.[a-z0-9_.-]+)?");
        static const std::regex change("alter pluggable database(?: \"?([a-z0-9_$#]+)\"?)? "
                                       "(open(?: read write)?(?: restricted)?|close(?: immediate)?)");
        std::smatch m;
        Json c = clone();
        if (std::regex_match(s, m, rename)) {
            if (container_ == "CDB$ROOT")
                return error("ORA-65046: operation not allowed from outside a pluggable database");
            if (pdbMode(container_) != "READ WRITE RESTRICTED")
                return error("ORA-65045: pluggable database not in a restricted mode");
            const std::string to = upper(m[1].str());
            for (const std::string& p : pdbs())
                if (p == to)
                    return error("ORA-65012: Pluggable database " + to + " already exists.");
            Json names = c.get("pdbnames").isObject() ? c.get("pdbnames") : Json::object();
            std::string original = container_;
            for (const std::string& k : names.keys())
                if (names.get(k).str() == container_)
                    original = k;
            names[original] = to;
            c["pdbnames"] = names;
            const std::string was = pdbMode(container_);
            c["pdbmodes"].erase(container_);
            c["pdbmodes"][to] = was;
            container_ = to;
            saveClone(c);
            say("Pluggable database altered.");
            return true;
        }
        if (!std::regex_match(s, m, change))
            return error("ORA-00922: missing or invalid option");
        std::string pdb = m[1].matched ? upper(m[1].str()) : container_;
        if (pdb == "CDB$ROOT")
            return error("ORA-65000: missing or invalid pluggable database name");
        const std::vector<std::string> p = pdbs();
        if (std::find(p.begin(), p.end(), pdb) == p.end())
            return error("ORA-65011: Pluggable database " + pdb + " does not exist.");
        if (container_ != "CDB$ROOT" && pdb != container_)
            return error("ORA-65040: operation not allowed from within a pluggable database");
        const std::string now = pdbMode(pdb);
        const std::string what = m[2].str();
        if (what.compare(0, 4, "open") == 0) {
            if (now != "MOUNTED")
                return error("ORA-65019: pluggable database " + pdb + " already open");
            setPdbMode(c, pdb, what.find("restricted") != std::string::npos ? "READ WRITE RESTRICTED" : "READ WRITE");
        } else {
            if (now == "MOUNTED")
                return error("ORA-65020: pluggable database " + pdb + " already closed");
            setPdbMode(c, pdb, "MOUNTED");
        }
        saveClone(c);
        say("Pluggable database altered.");
        return true;
    }

    // ALTER SYSTEM SET LOCAL_LISTENER: where the instance registers from now on ('' for the
    // default local address); SCOPE=SPFILE has no spfile to go to.
    bool setLocalListener(const std::string& text)
    {
        static const std::regex re("local_listener\\s*=\\s*('([^']*)'|\"([^\"]*)\")(\\s+scope\\s*=\\s*([a-z]+))?",
                                   std::regex::icase);
        std::smatch m;
        if (!std::regex_search(text, m, re))
            return error("ORA-02065: illegal option for ALTER SYSTEM");
        if (lower(m[5].str()) == "spfile" || lower(m[5].str()) == "both")
            return error("ORA-32001: write to SPFILE requested but no SPFILE is in use");
        Json c = clone();
        c["parameters"]["local_listener"] = m[2].matched ? m[2].str() : m[3].str();
        saveClone(c);
        say("System altered.");
        return true;
    }

    bool registerNow()
    {
        if (mode() == "down")
            return error("ORA-01034: ORACLE not available");
        say("System altered.");
        return true;
    }

    bool setContainer(const std::string& name)
    {
        const std::string c = upper(name);
        const std::vector<std::string> p = pdbs();
        if (c != "CDB$ROOT" && c != "PDB$SEED" && std::find(p.begin(), p.end(), c) == p.end())
            return error("ORA-65011: Pluggable database " + c + " does not exist.");
        if (c != "CDB$ROOT" && p.empty())
            return error("ORA-65090: operation only allowed in a container database");
        container_ = c;
        say("Session altered.");
        return true;
    }

    // A log switch of the open clone: in ARCHIVELOG mode the filled group is archived to
    // LOG_ARCHIVE_DEST_1's LOCATION, a folder (named by LOG_ARCHIVE_FORMAT) or a disk
    // group (an Oracle-managed name under <db_unique_name>/ARCHIVELOG), each log the 1 MiB
    // of redo the switch found written.
    bool switchLogfile()
    {
        Json c = clone();
        if (mode() != "open")
            return error("ORA-01109: database not open");
        const int64_t seq = c.get("archived").num(0) + 1;
        c["archived"] = seq;
        if (c.get("logmode").str() == "ARCHIVELOG") {
            auto params = readPfile(readFile(c.get("pfile").str()), sid_);
            static const std::regex location("location\\s*=\\s*([^ ,'\"]+)", std::regex::icase);
            std::smatch m;
            const std::string dest = params["log_archive_dest_1"];
            if (!std::regex_search(dest, m, location))
                return error("ORA-16014: log 1 sequence# " + std::to_string(seq) + " not archived, no available "
                             "destinations");
            std::string where = m[1].str();
            std::string name = "1_" + std::to_string(seq) + "_1234567890.arc";
            if (where[0] == '+') {
                const std::string unique = c.get("dbname").str().empty() ? sid_ : c.get("dbname").str();
                where = asmHostPath(where.substr(0, where.find('/')) + "/" + upper(unique) + "/ARCHIVELOG");
                name = "thread_1_seq_" + std::to_string(seq) + ".300." + std::to_string(1000000 + seq);
            }
            const int64_t bytes = 1 << 20;
            // ASM's folders stay open to the grid owner's group, whatever the umask.
            for (size_t at = where.empty() ? std::string::npos : where.find('/', 1);; at = where.find('/', at + 1)) {
                const std::string folder = where.substr(0, at);
                if (!folder.empty() && ::mkdir(folder.c_str(), 0775) == 0)
                    ::chmod(folder.c_str(), 0775);
                if (at == std::string::npos)
                    break;
            }
            const std::string path = where + "/" + name;
            const int fd = where.empty() ? -1 : ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
            bool ok = fd >= 0;
            const std::string block(64 * 1024, 'r');
            for (int64_t left = bytes; ok && left > 0; left -= static_cast<int64_t>(block.size()))
                ok = ::write(fd, block.data(), std::min<size_t>(block.size(), static_cast<size_t>(left))) > 0;
            if (fd >= 0)
                ::close(fd);
            if (!ok)
                return error("ORA-19504: failed to create file \"" + path + "\"\nORA-00257: Archiver error. "
                             "Connect AS SYSDBA only until resolved.");
            Json list = c.get("archivedlogs").isArray() ? c.get("archivedlogs") : Json::array();
            list.push(path);
            c["archivedlogs"] = list;
        }
        saveClone(c);
        say("System altered.");
        return true;
    }

    bool openPdbs()
    {
        if (mode() != "open")
            return error("ORA-01109: database not open");
        if (pdbs().empty())
            return error("ORA-65090: operation only allowed in a container database");
        Json c = clone();
        for (const std::string& p : pdbs())
            if (pdbMode(p) == "MOUNTED")
                setPdbMode(c, p, "READ WRITE");
        c["pdbsopen"] = true;
        saveClone(c);
        say("Pluggable database altered.");
        return true;
    }

    bool addTempfile(const std::string& text)
    {
        if (mode() != "open")
            return error("ORA-01109: database not open");
        // A PDB's tablespaces are reached once it is open (the seed opens read only).
        if (container_ != "CDB$ROOT" && container_ != "PDB$SEED" && pdbMode(container_) == "MOUNTED")
            return error("ORA-01109: database not open");
        if (container_ == "PDB$SEED" && !clone().get("pdbsopen").boolean())
            return error("ORA-01109: database not open");
        static const std::regex tf("tempfile\\s+'([^']*)'", std::regex::icase);
        static const std::regex ts("^alter\\s+tablespace\\s+\"?([A-Za-z0-9_$#]+)", std::regex::icase);
        static const std::regex size("\\ssize\\s+([0-9]+)\\s*([kmgt]?)", std::regex::icase);
        std::smatch m, tm, sm;
        if (!std::regex_search(text, m, tf))
            return error("ORA-02236: invalid file name");
        if (!createFile(m[1].str(), "temp file\n")) {
            say("ORA-01119: error in creating database file '" + m[1].str() + "'");
            return error("ORA-27040: file create error, unable to create file");
        }
        Json c = clone();
        c["tempfiles"].push(m[1].str());
        if (!c.has("tempsizes"))
            c["tempsizes"] = Json::array();
        c["tempsizes"].push(std::regex_search(text, sm, size) ? sizeBytes(sm[1].str(), sm[2].str()) : int64_t(0));
        if (!c.has("temptablespaces"))
            c["temptablespaces"] = Json::array();
        c["temptablespaces"].push(std::regex_search(text, tm, ts) ? Json(upper(tm[1].str())) : Json("TEMP"));
        if (!c.has("tempcontainers"))
            c["tempcontainers"] = Json::array();
        c["tempcontainers"].push(container_);
        saveClone(c);
        say("Tablespace altered.");
        return true;
    }

    // What a datafile's header says: its number and database (0 and "" when it says nothing).
    struct Header {
        int64_t number = 0;
        std::string db;
    };
    static Header headerOf(const std::string& file)
    {
        Header h;
        static const std::regex head("^oraclesim copy of \\S+ file#=([0-9]+)(?: db=([A-Za-z0-9_$#]+))?");
        static const std::regex fno("_FNO-([0-9]+)_");
        static const std::regex d("D-([A-Za-z0-9_$#]+?)_");
        std::smatch m;
        const std::string text = readFile(hostPath(file)).substr(0, 400);
        const std::string base = file.substr(file.rfind('/') + 1);
        if (std::regex_search(text, m, head)) {
            h.number = std::atoll(m[1].str().c_str());
            h.db = m[2].str();
        } else if (std::regex_search(base, m, fno)) {
            h.number = std::atoll(m[1].str().c_str());
        }
        if (h.db.empty() && std::regex_search(base, m, d))
            h.db = m[1].str();
        return h;
    }

    // The container a file number of the source belongs to ("CDB$ROOT" when unknown).
    static std::string containerOf(const Json& c, int64_t number)
    {
        const std::string where = c.get("filecontainers").get(std::to_string(number)).str();
        return where.empty() ? "CDB$ROOT" : where;
    }

    // A PDB under the name it had in the source, which the file model keeps.
    static std::string originalName(const Json& c, const std::string& pdb)
    {
        for (const std::string& k : c.get("pdbnames").keys())
            if (c.get("pdbnames").get(k).str() == pdb)
                return k;
        return pdb;
    }

    // The first open on a new control file: a datafile the dictionary has and the control
    // file does not gets a MISSINGnnnnn entry, offline; the dictionary's read-only
    // tablespaces stay read only. The model's dictionary is the source's read-only files
    // ("--set readonly"): of the others the images here hold what their traces list. In a
    // CDB each file and tablespace is its container's (its folder says which).
    void checkDictionary(Json& c) const
    {
        c["dictionarychecked"] = true;
        const Json src = readState().get("dbs").get(sourceOf(c));
        if (src.isNull())
            return;
        const std::string srcName = sourceOf(c);
        const std::vector<std::string> files = modelDatafiles(src, srcName);
        const std::vector<int64_t> numbers = fileNumbersOf(src, files.size());
        const std::vector<int64_t> readonly = readonlyNumbersOf(src);
        std::vector<int64_t> known;
        for (const Json& n : c.get("filenumbers").items())
            known.push_back(n.num());
        const std::vector<std::string> srcPdbs = words(src.get("set").get("pdbs").str());
        Json spaces = Json::array();
        Json containers = Json::object();
        std::vector<std::string> seen;
        for (size_t i = 0; i < files.size(); ++i) {
            const std::string where = containerOfFile(files[i], srcPdbs);
            containers[std::to_string(numbers[i])] = where;
            Json& inThere = c["tablespaces"][where];
            if (!inThere.isArray())
                inThere = Json::array();
            const std::vector<std::string> named = strings(inThere);
            if (std::find(named.begin(), named.end(), tablespaceOfFile(files[i])) == named.end())
                inThere.push(tablespaceOfFile(files[i]));
            const bool ro = std::find(readonly.begin(), readonly.end(), numbers[i]) != readonly.end();
            const std::string ts = tablespaceOfFile(files[i]);
            if (ro && std::find(seen.begin(), seen.end(), ts) == seen.end()) {
                seen.push_back(ts);
                spaces.push(ts);
            }
            if (!ro || std::find(known.begin(), known.end(), numbers[i]) != known.end())
                continue;
            char missing[32];
            std::snprintf(missing, sizeof missing, "MISSING%05lld", static_cast<long long>(numbers[i]));
            c["datafiles"].push(std::string(missing));
            c["filenumbers"].push(numbers[i]);
            Json off = Json::object();
            off["file"] = numbers[i];
            off["tablespace"] = ts;
            off["readonly"] = ro;
            off["container"] = where;
            c["offline"].push(off);
        }
        c["readonly"] = spaces;
        c["filecontainers"] = containers;
    }

    // ALTER DATABASE RENAME FILE 'old' TO 'new': the control file names the new file, which
    // must exist.
    bool renameFile(const std::string& text)
    {
        const std::string m = mode();
        if (m == "down")
            return error("ORA-01034: ORACLE not available");
        if (m == "nomount")
            return error("ORA-01507: database not mounted");
        const std::vector<std::string> q = quotedAll(text);
        if (q.size() != 2 || lower(text).find(" to ") == std::string::npos)
            return error("ORA-02236: invalid file name");
        Json c = clone();
        std::vector<std::string> files = strings(c.get("datafiles"));
        const auto it = std::find(files.begin(), files.end(), q[0]);
        if (it == files.end())
            return error("ORA-01511: error in renaming log/data files\nORA-01516: nonexistent log file, data file, "
                         "or temporary file \"" + q[0] + "\"");
        const size_t i = static_cast<size_t>(it - files.begin());
        const int64_t number = i < c.get("filenumbers").items().size() ? c.get("filenumbers").items()[i].num()
                                                                         : static_cast<int64_t>(i + 1);
        // A PDB sees its own files only.
        if (container_ != "CDB$ROOT" && containerOf(c, number) != originalName(c, container_))
            return error("ORA-01511: error in renaming log/data files\nORA-01516: nonexistent log file, data file, "
                         "or temporary file \"" + q[0] + "\"");
        if (!isFile(q[1]))
            return error("ORA-01511: error in renaming log/data files\nORA-01141: error renaming data file " +
                         std::to_string(number) + " - new file '" + q[1] + "' not found\nORA-01110: data file " +
                         std::to_string(number) + ": '" + q[0] + "'\nORA-27037: unable to obtain file status");
        files[i] = q[1];
        c["datafiles"] = array(files);
        saveClone(c);
        say("Database altered.");
        return true;
    }

    // ALTER TABLESPACE t ONLINE: each offline file of t must be found, be the file its
    // number says, and need no recovery (a read-only tablespace's).
    bool tablespaceOnline(std::string name)
    {
        if (mode() != "open")
            return error("ORA-01109: database not open");
        name.erase(std::remove(name.begin(), name.end(), '"'), name.end());
        const std::string ts = upper(name);
        Json c = clone();
        // A tablespace is its container's: the root's dictionary knows none of a PDB's.
        const std::string here = originalName(c, container_);
        if (container_ != "CDB$ROOT" && pdbMode(container_) == "MOUNTED")
            return error("ORA-01109: database not open");
        if (c.get("tablespaces").has(here)) {
            const std::vector<std::string> known = strings(c.get("tablespaces").get(here));
            if (std::find(known.begin(), known.end(), ts) == known.end())
                return error("ORA-00959: tablespace '" + ts + "' does not exist");
        }
        const std::vector<std::string> files = strings(c.get("datafiles"));
        const std::vector<Json>& numbers = c.get("filenumbers").items();
        Json still = Json::array();
        for (const Json& off : c.get("offline").items()) {
            const std::string where = off.get("container").str().empty() ? "CDB$ROOT" : off.get("container").str();
            if (off.get("tablespace").str() != ts || where != here) {
                still.push(off);
                continue;
            }
            const int64_t n = off.get("file").num();
            std::string file;
            for (size_t i = 0; i < files.size() && i < numbers.size(); ++i)
                if (numbers[i].num() == n)
                    file = files[i];
            const std::string tag = "ORA-01110: data file " + std::to_string(n) + ": '" + file + "'";
            if (!isFile(file))
                return error("ORA-01157: cannot identify/lock data file " + std::to_string(n) +
                             " - see DBWR trace file\n" + tag);
            if (headerOf(file).number != n)
                return error("ORA-01122: database file " + std::to_string(n) + " failed verification check\n" + tag +
                             "\nORA-01251: Unknown File Header Version read for file number " + std::to_string(n));
            if (!off.get("readonly").boolean())
                return error("ORA-01113: file " + std::to_string(n) + " needs media recovery\n" + tag);
        }
        c["offline"] = still;
        saveClone(c);
        say("Tablespace altered.");
        return true;
    }

    bool shutdown(const std::vector<std::string>& w)
    {
        const std::string m = mode();
        if (m == "down")
            return error("ORA-01034: ORACLE not available\nORA-27101: shared memory realm does not exist");
        std::string why;
        setDbRunning(sid_, false, why);
        Json c = clone();
        c["mode"] = "down";
        c["pdbsopen"] = false;
        c.erase("pdbmodes");
        c["clean"] = !(w.size() > 1 && w[1] == "abort") && m == "open";
        saveClone(c);
        if (m == "open")
            say("Database closed.");
        if (m != "nomount")
            say("Database dismounted.");
        say("ORACLE instance shut down.");
        return true;
    }

    bool query(const std::string& s)
    {
        const std::string m = mode();
        if (m == "down")
            return error("ORA-01034: ORACLE not available");
        const Json c = clone();
        if (s.find("from v$instance") != std::string::npos) {
            say(m == "nomount" ? "STARTED" : m == "mounted" ? "MOUNTED" : "OPEN");
            return true;
        }
        if (m == "nomount" && s.find("from v$instance") == std::string::npos)
            return error("ORA-01507: database not mounted");
        std::vector<std::string> rows;
        if (s.find("from v$pdbs") != std::string::npos) {
            if (m != "open")
                return error("ORA-01219: database or pluggable database not open: queries allowed on fixed "
                             "tables or views only");
            rows.push_back(s.find("open_mode") != std::string::npos ? "PDB$SEED READ ONLY" : "PDB$SEED");
            for (const auto& [p, pm] : pdbModes(readState(), sid_))
                rows.push_back(s.find("open_mode") != std::string::npos ? p + " " + pm : p);
            for (const auto& r : rows)
                say(r);
            return true;
        }
        if (s.find("open_mode") != std::string::npos)
            rows = {m == "open" ? "READ WRITE" : "MOUNTED"};
        else if (s.find("dbid") != std::string::npos)
            rows = {std::to_string(c.get("dbid").num())};
        else if (s.find("from v$controlfile") != std::string::npos)
            rows = strings(c.get("controlfiles"));
        else if (s.find("from v$logfile") != std::string::npos)
            rows = strings(c.get("logfiles"));
        else if (s.find("from v$datafile") != std::string::npos && s.find("file#") != std::string::npos) {
            const std::vector<std::string> files = strings(c.get("datafiles"));
            const std::vector<Json>& numbers = c.get("filenumbers").items();
            for (size_t i = 0; i < files.size(); ++i)
                rows.push_back(std::to_string(i < numbers.size() ? numbers[i].num() : int64_t(i + 1)) + " " +
                               files[i]);
        } else if (s.find("from v$datafile") != std::string::npos)
            rows = strings(c.get("datafiles"));
        else if (s.find("from v$tempfile") != std::string::npos)
            rows = strings(c.get("tempfiles"));
        else if (s.find("name from v$database") != std::string::npos)
            rows = {c.get("dbname").str()};
        else
            return error("ORA-00942: table or view does not exist");
        for (const auto& r : rows)
            say(r);
        return true;
    }
};

}  // namespace

std::vector<std::string> clonePdbs(const Json& state, const Json& clone)
{
    std::string source = clone.get("source").str();
    static const std::regex d("D-([A-Za-z0-9_$#]+?)_");
    for (const std::string& f : strings(clone.get("datafiles"))) {
        std::smatch m;
        const std::string base = f.substr(f.rfind('/') + 1);
        if (source.empty() && std::regex_search(base, m, d))
            source = m[1].str();
    }
    std::vector<std::string> out;
    for (const std::string& p : words(state.get("dbs").get(source).get("set").get("pdbs").str())) {
        const std::string renamed = clone.get("pdbnames").get(p).str();
        out.push_back(renamed.empty() ? p : renamed);
    }
    return out;
}

bool cloneInstance(const Json& state)
{
    const std::string sid = envOr("ORACLE_SID");
    if (sid.empty())
        return false;
    const Json& dbs = state.get("dbs");
    if (dbs.get(sid).has("clone"))
        return true;
    for (const std::string& name : dbs.keys()) {
        for (const Json& inst : dbs.get(name).get("instances").items()) {
            if (inst.get("name").str() == sid)
                return false;
        }
    }
    return true;
}

int cloneSqlplus(const std::string& input, std::string& out)
{
    Session session(out);
    return session.run(input);
}

int nid(int argc, char** argv, const std::string& input, std::string& out)
{
    std::string target, dbname, logfile;
    bool setname = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const size_t eq = a.find('=');
        const std::string key = lower(a.substr(0, eq));
        const std::string value = eq == std::string::npos ? std::string() : a.substr(eq + 1);
        if (key == "target")
            target = value;
        else if (key == "dbname")
            dbname = value;
        else if (key == "logfile")
            logfile = value;
        else if (key == "setname")
            setname = lower(value) == "yes" || lower(value) == "y";
    }
    std::string text = "\nDBNEWID: Release 19.0.0.0.0 - Production\n";
    int code = 0;
    const std::string sid = envOr("ORACLE_SID");
    const Json db = readState().get("dbs").get(sid);
    Json c = db.get("clone");
    if (target != "/") {
        text += "NID-00111: Oracle error reported from target database while executing\n";
        code = 1;
    } else if (!db.get("running").boolean()) {
        text += "NID-00002: Parse error: ORA-01034: ORACLE not available\n";
        code = 1;
    } else if (c.get("mode").str() != "mounted") {
        text += c.get("mode").str() == "open" ? "NID-00121: Database should not be open\n"
                                              : "NID-00120: Database should be mounted\n";
        code = 1;
    } else if (!c.get("offline").items().empty()) {
        // A file the control file holds offline under MISSINGnnnnn cannot be opened.
        const int64_t n = c.get("offline").items()[0].get("file").num();
        const std::vector<std::string> files = strings(c.get("datafiles"));
        const std::vector<Json>& numbers = c.get("filenumbers").items();
        std::string file;
        for (size_t i = 0; i < files.size() && i < numbers.size(); ++i)
            if (numbers[i].num() == n)
                file = files[i];
        text += "NID-00100: Cannot open datafile \"" + file + "\"\n";
        code = 1;
    } else if (!dbname.empty() && (dbname.size() > 8 || !std::regex_match(dbname, std::regex("[A-Za-z][A-Za-z0-9_$#]*")))) {
        text += "NID-00115: Invalid database name " + dbname + "\n";
        code = 1;
    } else {
        const std::string name = dbname.empty() ? c.get("dbname").str() : dbname;
        text += "Connected to database " + c.get("dbname").str() + " (DBID=" + std::to_string(c.get("dbid").num()) +
                ")\n\nControl Files in database:\n";
        for (const std::string& f : strings(c.get("controlfiles")))
            text += "    " + f + "\n";
        text += "\nChange database ID" + std::string(dbname.empty() ? "" : " and database name") + " " +
                c.get("dbname").str() + (dbname.empty() ? "" : " to " + dbname) + "? (Y/[N]) => ";
        if (lower(trimmed(input)).compare(0, 1, "y") != 0) {
            text += "\nNID-00125: Database name and ID unchanged\n";
            code = 1;
        } else {
            text += "\n\nProceeding with operation\n";
            if (!setname)
                c["dbid"] = c.get("dbid").num() + 1000;
            c["dbname"] = name;
            c["needresetlogs"] = !setname;
            c["mode"] = "down";
            withState([&](Json& s) {
                s["dbs"][sid]["clone"] = c;
                s["dbs"][sid]["unique"] = name;
                return true;
            });
            std::string why;
            setDbRunning(sid, false, why);
            if (!dbname.empty())
                text += "Database name changed to " + name + ".\nModify parameter file and generate a new password "
                        "file before restarting.\n";
            text += "Database ID for database " + name + " changed to " +
                    std::to_string(c.get("dbid").num()) + ".\nAll previous backups and archived redo logs for this "
                    "database are unusable.\nDatabase has been shutdown, open database with RESETLOGS option.\n"
                    "Succesfully changed database name and ID.\nDBNEWID - Completed succesfully.\n";
        }
    }
    if (!logfile.empty()) {
        const int fd = ::open(logfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            if (::write(fd, text.data(), text.size()) < 0) {
                // the answer still goes to the caller
            }
            ::close(fd);
        }
    } else {
        out += text;
    }
    return code;
}

}  // namespace oraclesim
