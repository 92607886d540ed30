// What a real 19c does that callers easily forget, each on unless a test turns it off by
// name ("ctl realism NAME off"):
//   site-profile        SQL*Plus runs $ORACLE_HOME/sqlplus/admin/glogin.sql, then
//                       login.sql (current folder, then SQLPATH), at start and after each
//                       CONNECT; what they PROMPT or select is printed.
//   numwidth            a bare NUMBER column is shown in NUMWIDTH (10) characters: a
//                       longer number comes out as 1.2346E+10.
//   standby-dictionary  a mounted database (a physical standby) answers ORA-01219 for
//                       the dictionary views (dba_, cdb_, all_, user_).
//   forced-dismount     a disk group force-stopped under a running instance that keeps
//                       files in it brings the instance down (it aborts).
// Also "ctl profile-echo on|off": the oracle and grid users' login profiles greet on
// standard output, as many real ones do.

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "oraclesim/Sim.h"

namespace oraclesim {

namespace {

const char* const kNames[] = {"site-profile", "numwidth", "standby-dictionary", "forced-dismount"};
const char* const kEchoBegin = "# oraclesim profile echo begin";
const char* const kEchoEnd = "# oraclesim profile echo end";

// What one profile script prints: its PROMPT lines and its selects of a quoted literal.
std::string profileOutput(const std::string& path)
{
    bool ok = false;
    const std::string text = readFile(path, &ok);
    if (!ok)
        return std::string();
    static const std::regex literal("select\\s+'([^']*)'\\s+from\\s+dual\\s*;?", std::regex::icase);
    std::istringstream lines(text);
    std::string out;
    for (std::string line; std::getline(lines, line);) {
        const std::string t = trimmed(line);
        const std::string low = lower(t);
        std::smatch m;
        if (low == "prompt" || low.compare(0, 7, "prompt ") == 0)
            out += (t.size() > 7 ? t.substr(7) : std::string()) + "\n";
        else if (std::regex_match(t, m, literal))
            out += m[1].str() + "\n";
    }
    return out;
}

bool rewriteProfile(const std::string& user, bool on)
{
    struct passwd* pw = ::getpwnam(user.c_str());
    if (!pw || !pw->pw_dir)
        return false;
    const std::string path = std::string(pw->pw_dir) + "/.profile";
    std::string text = readFile(path);
    const size_t b = text.find(kEchoBegin);
    if (b != std::string::npos) {
        size_t e = text.find(kEchoEnd, b);
        e = e == std::string::npos ? text.size() : text.find('\n', e);
        text = text.substr(0, b) + (e == std::string::npos ? std::string() : text.substr(e + 1));
    }
    if (on)
        text += std::string(kEchoBegin) + "\necho \"Welcome, DBA: ORACLE_SID is ${ORACLE_SID:-unset}\"\necho\n" +
                kEchoEnd + "\n";
    {
        std::ofstream out(path, std::ios::trunc);
        out << text;
        if (!out)
            return false;
    }
    return ::chown(path.c_str(), pw->pw_uid, pw->pw_gid) == 0;
}

// The disk groups a database's model keeps files in.
bool usesDiskgroup(const Json& db, const std::string& dg)
{
    const Json& set = db.get("set");
    for (const std::string& name : words(set.get("diskgroupNames.sql").str()))
        if (lower(name) == lower(dg))
            return true;
    for (const char* key : {"spFileDetail.sql", "datafileDeviceASM.sql"}) {
        const std::string text = lower(set.get(key).str());
        if (text.find("+" + lower(dg) + "/") != std::string::npos)
            return true;
    }
    return false;
}

}  // namespace

bool realBehaviour(const Json& state, const std::string& name)
{
    return !state.get("easier").get(name).boolean();
}

int realismCtl(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[2]) == "profile-echo" &&
        (std::string(argv[3]) == "on" || std::string(argv[3]) == "off")) {
        int rc = 0;
        for (const char* user : {"oracle", "grid"})
            if (!rewriteProfile(user, std::string(argv[3]) == "on"))
                rc = 1;
        return rc;
    }
    if (argc != 5 || std::string(argv[2]) != "realism" ||
        (std::string(argv[4]) != "on" && std::string(argv[4]) != "off"))
        return -2;
    const std::string name = argv[3];
    bool known = false;
    for (const char* k : kNames)
        known = known || name == k;
    if (!known)
        return -2;
    const bool easier = std::string(argv[4]) == "off";
    withState([&](Json& s) {
        s["easier"][name] = easier;
        return true;
    });
    return 0;
}

std::string siteProfileOutput(const Json& state)
{
    if (!realBehaviour(state, "site-profile"))
        return std::string();
    const char* home = std::getenv("ORACLE_HOME");
    std::string out;
    if (home && *home)
        out += profileOutput(std::string(home) + "/sqlplus/admin/glogin.sql");
    std::string login = profileOutput("login.sql");
    if (login.empty() && std::getenv("SQLPATH")) {
        std::istringstream dirs(std::getenv("SQLPATH"));
        for (std::string dir; login.empty() && std::getline(dirs, dir, ':');)
            if (!dir.empty())
                login = profileOutput(dir + "/login.sql");
    }
    return out + login;
}

bool dictionaryRefused(const Json& state, const Json& db, const std::string& sql)
{
    if (!realBehaviour(state, "standby-dictionary"))
        return false;
    const std::string mode = db.has("openMode") ? db.get("openMode").str() : db.get("set").get("checkOpenMode.sql").str();
    if (lower(trimmed(mode)) != "mounted")
        return false;
    static const std::regex view("\\b(dba|cdb|all|user)_[a-z_$#]+", std::regex::icase);
    std::string statements;
    std::istringstream lines(sql);
    for (std::string line; std::getline(lines, line);)
        if (trimmed(line).compare(0, 2, "--") != 0)
            statements += line + "\n";
    return std::regex_search(statements, view);
}

const char* const kNotOpen =
    "ORA-01219: database or pluggable database not open: queries allowed on fixed tables or views only";

std::string numwidthShown(const Json& state, const std::string& sql, const std::string& answer)
{
    if (!realBehaviour(state, "numwidth"))
        return answer;
    const std::string low = lower(sql);
    // A column made text is printed as it is.
    if (low.find("to_char(") != std::string::npos || low.find("trim(") != std::string::npos ||
        low.find("||") != std::string::npos)
        return answer;
    std::istringstream lines(answer);
    std::string out;
    bool first = true;
    for (std::string line; std::getline(lines, line); first = false) {
        const std::string t = trimmed(line);
        if (t.size() > 10 && t.find_first_not_of("0123456789") == std::string::npos) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.4E", std::strtod(t.c_str(), nullptr));
            line = buf;
        }
        out += (first ? "" : "\n") + line;
    }
    if (!answer.empty() && answer.back() == '\n')
        out += "\n";
    return out;
}

int forcedDismount(const std::string& dg)
{
    const Json state = readState();
    if (!realBehaviour(state, "forced-dismount"))
        return 0;
    int down = 0;
    for (const std::string& name : state.get("dbs").keys()) {
        const Json& db = state.get("dbs").get(name);
        if (!db.get("running").boolean() || !usesDiskgroup(db, dg))
            continue;
        std::string why;
        setDbRunning(name, false, why);
        withState([&](Json& s) {
            s["dbs"][name]["aborted"] = "disk group " + dg + " force-dismounted";
            return true;
        });
        ++down;
    }
    return down;
}

}  // namespace oraclesim
