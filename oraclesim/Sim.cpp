#include "oraclesim/Sim.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <regex>
#include <sstream>
#include <thread>

extern char** environ;

namespace oraclesim {

namespace {

class LockedFile {
public:
    explicit LockedFile(const std::string& path)
    {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0)
            throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
        // Tools run as the database owners write here too.
        ::fchmod(fd_, 0666);
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~LockedFile()
    {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

void writeAllFd(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error(std::string("write failed: ") + std::strerror(errno));
        done += static_cast<size_t>(n);
    }
}

}  // namespace

std::string statePath(const std::string& name) { return std::string(kStateDir) + "/" + name; }

void withState(const std::function<bool(Json&)>& fn)
{
    LockedFile file(statePath("state.json"));
    ::lseek(file.fd(), 0, SEEK_SET);
    std::string text = readAll(file.fd());
    Json state = trimmed(text).empty() ? Json::object() : Json::parse(text);
    if (!fn(state))
        return;
    const std::string out = state.dump() + "\n";
    if (::ftruncate(file.fd(), 0) != 0)
        throw std::runtime_error("cannot truncate state");
    ::lseek(file.fd(), 0, SEEK_SET);
    writeAllFd(file.fd(), out);
}

Json readState()
{
    Json copy;
    withState([&](Json& s) {
        copy = s;
        return false;
    });
    return copy;
}

void appendJournal(const Json& record)
{
    LockedFile file(statePath("journal.jsonl"));
    ::lseek(file.fd(), 0, SEEK_END);
    writeAllFd(file.fd(), record.dump() + "\n");
}

std::string readJournal()
{
    LockedFile file(statePath("journal.jsonl"));
    ::lseek(file.fd(), 0, SEEK_SET);
    return readAll(file.fd());
}

void resetJournal()
{
    LockedFile file(statePath("journal.jsonl"));
    if (::ftruncate(file.fd(), 0) != 0)
        throw std::runtime_error("cannot empty the journal");
}

Json takeFault(const std::string& tool, const std::string& text, int& index, const std::string& scripts)
{
    Json found;
    index = -1;
    withState([&](Json& s) {
        auto& rules = s["faults"];
        if (!rules.isArray())
            return false;
        int i = 0;
        for (Json& rule : rules.items()) {
            const int64_t times = rule.get("times").num(-1);
            const int64_t used = rule.get("used").num(0);
            const std::string match = rule.get("match").str();
            const std::string seen = rule.get("ora").str().empty() ? text : text + "\n" + scripts;
            if (rule.get("tool").str() == tool && (times < 0 || used < times) &&
                (match.empty() || std::regex_search(seen, std::regex(match)))) {
                rule["used"] = used + 1;
                found = rule;
                index = i;
                return true;
            }
            ++i;
        }
        return false;
    });
    return found;
}

int answerFault(const Json& rule)
{
    const std::string out = rule.get("stdout").str();
    const std::string err = rule.get("stderr").str();
    if (!out.empty())
        std::printf("%s\n", out.c_str());
    std::fflush(stdout);
    if (!err.empty())
        std::fprintf(stderr, "%s\n", err.c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    if (int64_t delay = rule.get("delay").num(0))
        std::this_thread::sleep_for(std::chrono::seconds(delay));
    if (rule.get("hang").boolean()) {
        for (;;)
            ::pause();
    }
    return static_cast<int>(rule.get("exit").num(0));
}

int wheneverExit(const std::string& action, const std::string& error)
{
    // Exit codes are one byte on UNIX, so SQL.SQLCODE exits with the error number modulo
    // 256.
    const int code = error.size() > 4 ? std::atoi(error.c_str() + 4) : 0;
    std::smatch m;
    static const std::regex exitRe("exit(?:\\s+(sql\\.sqlcode|failure|success|warning|[0-9]+))?(?:\\s+(?:commit|rollback))?");
    if (!std::regex_match(action, m, exitRe))
        return -1;
    const std::string what = m[1].str();
    if (what == "sql.sqlcode")
        return code & 0xff;
    if (what == "failure")
        return 1;
    if (what == "warning")
        return 2;
    if (what.empty() || what == "success")
        return 0;
    return std::atoi(what.c_str()) & 0xff;
}

std::string sqlErrorReport(const std::string& statement, const std::string& error)
{
    // SQL*Plus's own commands (STARTUP, SHUTDOWN, ...) print the error stack alone; a SQL
    // statement that fails is shown with the line and the marker of where it failed.
    static const std::regex command("^(startup|shutdown|recover|connect|archive)\\b.*", std::regex::icase);
    std::string out;
    if (statement.empty() || std::regex_match(statement, command))
        return error + "\n";
    // A script run with @ fails on a statement of its own, not shown here.
    if (statement[0] != '@') {
        std::string shown = statement;
        while (!shown.empty() && (shown.back() == ';' || shown.back() == ' '))
            shown.pop_back();
        out += shown + "\n*\n";
    }
    return out + "ERROR at line 1:\n" + error + "\n";
}

namespace {

// The line of the script that the fault's pattern picks out, trimmed.
std::string failingStatement(const Json& rule, const std::string& script)
{
    const std::string match = rule.get("match").str();
    std::istringstream lines(script);
    for (std::string line; std::getline(lines, line);) {
        const std::string text = trimmed(line);
        if (!text.empty() && !match.empty() && std::regex_search(text, std::regex(match)))
            return text;
    }
    return std::string();
}

}  // namespace

int answerSqlError(const Json& rule, const std::string& script)
{
    // The last WHENEVER SQLERROR before the failing statement holds; without one SQL*Plus
    // goes on and ends as its EXIT says, here 0.
    std::string action = "continue";
    static const std::regex whenever("^\\s*whenever\\s+sqlerror\\s+(.*?)\\s*;?\\s*$", std::regex::icase);
    std::istringstream lines(script);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, whenever))
            action = lower(m[1].str());
    }
    const std::string error = rule.get("ora").str();
    const std::string failing = failingStatement(rule, script);
    std::printf("%s", sqlErrorReport(failing, error).c_str());
    std::fflush(stdout);
    static const std::regex command("^(startup|shutdown|recover|archive)\\b.*", std::regex::icase);
    if (std::regex_match(failing, command)) {
        // A SQL*Plus command's error fires no WHENEVER SQLERROR: the script goes on, and
        // after a failed STARTUP its next SQL statement finds no instance.
        if (lower(failing).compare(0, 7, "startup") != 0)
            return 0;
        std::istringstream rest(script);
        bool after = false;
        std::string now = "continue";
        for (std::string line; std::getline(rest, line);) {
            const std::string text = trimmed(line);
            const std::string low = lower(text);
            std::smatch m;
            if (std::regex_match(line, m, whenever))
                now = lower(m[1].str());
            if (!after) {
                after = text == failing;
                continue;
            }
            if (low.compare(0, 4, "exit") == 0 || low.compare(0, 4, "quit") == 0)
                return 0;
            // SQL needs the instance (CREATE SPFILE does not); SQL*Plus's own commands
            // (SET, PROMPT, ...) do not.
            static const std::regex sql("^(select|alter|create|drop|insert|update|delete|begin|declare|with)\\b.*",
                                        std::regex::icase);
            if (!std::regex_match(text, sql) || low.compare(0, 13, "create spfile") == 0)
                continue;
            const std::string down = "ORA-01034: ORACLE not available";
            std::printf("%s", sqlErrorReport(text, down).c_str());
            std::fflush(stdout);
            const int code = wheneverExit(now, down);
            if (code >= 0)
                return code;
        }
        return 0;
    }
    const int code = wheneverExit(action, error);
    return code < 0 ? 0 : code;
}

std::string maskPasswords(const std::string& text, const Json& state)
{
    std::string out = text;
    const Json& dbs = state.get("dbs");
    for (const std::string& name : dbs.keys()) {
        const std::string pw = dbs.get(name).get("password").str();
        if (pw.empty())
            continue;
        size_t pos = 0;
        while ((pos = out.find(pw, pos)) != std::string::npos) {
            out.replace(pos, pw.size(), "<password>");
            pos += 10;
        }
    }
    return out;
}

std::string readAll(int fd)
{
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

std::string readFile(const std::string& path, bool* ok)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ok)
        *ok = fd >= 0;
    if (fd < 0)
        return std::string();
    std::string text = readAll(fd);
    ::close(fd);
    return text;
}

std::string dbClock(const Json& db, const char* format)
{
    const std::string zone = db.get("tz").str();
    if (!zone.empty())
        ::setenv("TZ", zone.c_str(), 1);
    ::tzset();
    const time_t now = ::time(nullptr);
    struct tm parts;
    ::localtime_r(&now, &parts);
    char buf[64];
    const size_t n = ::strftime(buf, sizeof buf, format, &parts);
    return std::string(buf, n);
}

std::string nowUtc()
{
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    struct tm parts;
    ::gmtime_r(&ts.tv_sec, &parts);
    char buf[64];
    size_t n = ::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(buf + n, sizeof buf - n, ".%03ldZ", ts.tv_nsec / 1000000);
    return buf;
}

std::string trimmed(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return std::string();
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::string lower(const std::string& s)
{
    std::string out = s;
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::vector<std::string> strings(const Json& list)
{
    std::vector<std::string> out;
    for (const Json& j : list.items())
        out.push_back(j.str());
    return out;
}

std::vector<std::string> words(const std::string& s)
{
    std::istringstream in(s);
    std::vector<std::string> out;
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

std::string tablespaceOfFile(const std::string& path)
{
    std::string ts = path.substr(path.rfind('/') + 1);
    ts = ts.substr(0, ts.find('.'));
    while (!ts.empty() && std::isdigit(static_cast<unsigned char>(ts.back())))
        ts.pop_back();
    for (char& ch : ts)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return ts;
}

std::string containerOfFile(const std::string& path, const std::vector<std::string>& pdbs)
{
    std::stringstream parts(path);
    for (std::string part; std::getline(parts, part, '/');) {
        if (lower(part) == "pdbseed")
            return "PDB$SEED";
        for (const std::string& p : pdbs)
            if (lower(part) == lower(p))
                return p;
    }
    return "CDB$ROOT";
}

std::vector<std::string> modelDatafiles(const Json& db, const std::string& name)
{
    std::vector<std::string> files = words(db.get("set").get("datafiles").str());
    if (files.empty()) {
        for (const char* f : {"system01.dbf", "sysaux01.dbf", "users01.dbf"})
            files.push_back("/u02/oradata/" + name + "/" + f);
    }
    return files;
}

std::vector<int64_t> fileNumbersOf(const Json& db, size_t n)
{
    const std::vector<std::string> numbers = words(db.get("set").get("filenumbers").str());
    std::vector<int64_t> out;
    for (size_t i = 0; i < n; ++i)
        out.push_back(i < numbers.size() ? std::atoll(numbers[i].c_str()) : static_cast<int64_t>(i + 1));
    return out;
}

std::vector<int64_t> readonlyNumbersOf(const Json& db)
{
    std::vector<int64_t> out;
    for (const std::string& w : words(db.get("set").get("readonly").str()))
        out.push_back(std::atoll(w.c_str()));
    return out;
}

bool localNode(const std::string& node)
{
    if (node.empty())
        return true;
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    std::string host(name);
    return node == host || node == host.substr(0, host.find('.'));
}

bool processAlive(long long pid)
{
    if (pid <= 1 || ::kill(static_cast<pid_t>(pid), 0) != 0)
        return false;
    // A process that was killed but not yet reaped is down too.
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

pid_t spawnFake(const std::string& user, const std::string& cwd, const std::vector<std::string>& argv,
                const std::vector<std::string>& env, std::string& why, const std::string& realUser)
{
    struct passwd* pw = ::getpwnam(user.c_str());
    if (!pw) {
        why = "unknown user " + user;
        return -1;
    }
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    uid_t ruid = uid;
    gid_t rgid = gid;
    if (!realUser.empty()) {
        struct passwd* rpw = ::getpwnam(realUser.c_str());
        if (!rpw) {
            why = "unknown user " + realUser;
            return -1;
        }
        ruid = rpw->pw_uid;
        rgid = rpw->pw_gid;
    }
    const std::string program = statePath("bin/oraclesim-proc");
    std::vector<char*> args, envp;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        why = std::strerror(errno);
        return -1;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        why = std::strerror(errno);
        return -1;
    }
    if (pid == 0) {
        ::close(report[0]);
        ::setsid();
        ::signal(SIGPIPE, SIG_DFL);
        int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
        }
        int err = 0;
        if (!realUser.empty()) {
            if (::initgroups(realUser.c_str(), rgid) != 0 || ::setresgid(rgid, gid, gid) != 0 ||
                ::setresuid(ruid, uid, uid) != 0)
                err = errno;
        } else if (::geteuid() != uid &&
                   (::initgroups(user.c_str(), gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
            // A tool that already runs as the owner (srvctl, sqlplus startup) keeps its ids.
            err = errno;
        }
        if (err == 0 && ::chdir(cwd.c_str()) != 0)
            err = errno;
        if (err == 0)
            ::execve(program.c_str(), args.data(), envp.data());
        if (!err)
            err = errno;
        ssize_t n = ::write(report[1], &err, sizeof err);
        (void)n;
        ::_exit(127);
    }
    ::close(report[1]);
    int err = 0;
    ssize_t n = ::read(report[0], &err, sizeof err);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof err)) {
        why = std::strerror(err);
        return -1;
    }
    return pid;
}

Json baseRecord(const std::string& tool, int argc, char** argv, bool wholeEnvironment)
{
    Json rec = Json::object();
    rec["time"] = nowUtc();
    rec["tool"] = tool;
    Json args = Json::array();
    for (int i = 0; i < argc; ++i)
        args.push(argv[i]);
    rec["argv"] = args;
    rec["uid"] = static_cast<int64_t>(::getuid());
    char cwd[4096];
    rec["cwd"] = ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string();
    Json env = Json::object();
    for (char** e = environ; e && *e; ++e) {
        std::string kv(*e);
        size_t eq = kv.find('=');
        std::string key = kv.substr(0, eq);
        if (wholeEnvironment || key.compare(0, 7, "ORACLE_") == 0 || key.compare(0, 4, "ORA_") == 0 ||
            key == "TZ" || key == "PATH" || key == "TNS_ADMIN" || key.compare(0, 15, "LD_LIBRARY_PATH") == 0 ||
            key.compare(0, 4, "NLS_") == 0)
            env[key] = eq == std::string::npos ? std::string() : kv.substr(eq + 1);
    }
    rec["env"] = env;
    // Who ran us: the parent's command line and, when it runs a script, that script.
    std::string cmdline = readFile("/proc/" + std::to_string(::getppid()) + "/cmdline");
    Json caller = Json::array();
    std::string script;
    size_t start = 0;
    while (start < cmdline.size()) {
        size_t end = cmdline.find('\0', start);
        if (end == std::string::npos)
            end = cmdline.size();
        std::string arg = cmdline.substr(start, end - start);
        if (caller.items().size() == 1 && !arg.empty() && arg[0] != '-')
            script = arg;
        caller.push(arg);
        start = end + 1;
    }
    rec["caller_argv"] = caller;
    rec["caller_script"] = script;
    // Its text too: generated scripts are removed once they ran.
    rec["caller_text"] = script.empty() ? std::string() : readFile(script);
    return rec;
}

}  // namespace oraclesim
