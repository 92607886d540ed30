// The sessions of running RMAN runs as V$SESSION and V$PROCESS show them, and ALTER
// SYSTEM KILL SESSION. RMAN's SET COMMAND ID sets CLIENT_INFO of its sessions to
// "id=<id>", a channel's to "id=<id>, rman channel=<name>"; PROGRAM is "rman@<host> (TNS
// V1-V3)". Each session has a server process of its own (V$PROCESS.SPID), a child of the
// run that ends with it; a session whose server process is gone is gone too. Queries on the two views run on SQLite
// tables of their columns ("#" in a name becomes "_n").

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <regex>

#include "oraclesim/Sim.h"

namespace oraclesim {

namespace {

Json liveSessions(const Json& state)
{
    Json out = Json::array();
    for (const Json& s : state.get("sessions").items())
        if (processAlive(s.get("spid").num(0)))
            out.push(s);
    return out;
}

// The script's text as SQL*Plus runs it: &1.. replaced, comments and SET lines dropped.
std::vector<std::string> statementsOf(const std::string& body, const std::vector<std::string>& args)
{
    std::string text;
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '&' && i + 1 < body.size() && std::isdigit(static_cast<unsigned char>(body[i + 1]))) {
            const size_t n = static_cast<size_t>(body[i + 1] - '0');
            text += n >= 1 && n <= args.size() ? args[n - 1] : std::string();
            ++i;
            continue;
        }
        text += body[i];
    }
    std::vector<std::string> out;
    std::string current;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string low = lower(trimmed(line));
        if (low.empty() || low.compare(0, 2, "--") == 0 || (trimmed(current).empty() && low.compare(0, 4, "set ") == 0))
            continue;
        current += line + "\n";
        if (low.back() == ';') {
            out.push_back(trimmed(current));
            current.clear();
        }
    }
    if (!trimmed(current).empty())
        out.push_back(trimmed(current));
    return out;
}

std::string selectRows(const Json& sessions, std::string sql)
{
    while (!sql.empty() && (sql.back() == ';' || std::isspace(static_cast<unsigned char>(sql.back()))))
        sql.pop_back();
    for (size_t at = sql.find('#'); at != std::string::npos; at = sql.find('#', at))
        sql.replace(at, 1, "_n");
    sqlite3* db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) {
        sqlite3_close(db);
        return "ORA-00600: internal error code";
    }
    sqlite3_exec(db,
                 "create table \"v$session\" (sid, serial_n, username, status, program, client_info, paddr);"
                 "create table \"v$process\" (addr, spid, program)",
                 nullptr, nullptr, nullptr);
    for (const Json& s : sessions.items()) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "insert into \"v$session\" values (?, ?, 'SYS', ?, ?, ?, ?)", -1, &st, nullptr);
        sqlite3_bind_int64(st, 1, s.get("sid").num(0));
        sqlite3_bind_int64(st, 2, s.get("serial").num(0));
        const std::string status = s.get("killed").boolean() ? "KILLED" : "ACTIVE";
        sqlite3_bind_text(st, 3, status.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 4, s.get("program").str().c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 5, s.get("client_info").str().c_str(), -1, SQLITE_TRANSIENT);
        const std::string addr = "P" + std::to_string(s.get("sid").num(0));
        sqlite3_bind_text(st, 6, addr.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_finalize(st);
        sqlite3_prepare_v2(db, "insert into \"v$process\" values (?, ?, ?)", -1, &st, nullptr);
        sqlite3_bind_text(st, 1, addr.c_str(), -1, SQLITE_TRANSIENT);
        const std::string spid = std::to_string(s.get("spid").num(0));
        sqlite3_bind_text(st, 2, spid.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 3, s.get("program").str().c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_finalize(st);
    }
    std::string out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "ERROR at line 1:\nORA-00904: invalid identifier";
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::string row;
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
            const unsigned char* v = sqlite3_column_text(st, c);
            row += (c ? " " : "") + std::string(v ? reinterpret_cast<const char*>(v) : "");
        }
        out += (out.empty() ? "" : "\n") + row;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// ALTER SYSTEM KILL SESSION 'sid,serial#' [IMMEDIATE]: the session is marked killed and its
// run ends; without IMMEDIATE an active session is only marked (ORA-00031).
std::string killSession(const std::string& statement)
{
    static const std::regex kill("alter\\s+system\\s+kill\\s+session\\s+'([^']*)'\\s*(immediate)?\\s*;?",
                                 std::regex::icase);
    static const std::regex id("\\s*([0-9]+)\\s*,\\s*([0-9]+)\\s*(,\\s*@[0-9]+\\s*)?");
    std::smatch m, n;
    if (!std::regex_match(statement, m, kill))
        return sqlErrorReport(statement, "ORA-00922: missing or invalid option");
    const std::string given = m[1];
    if (!std::regex_match(given, n, id))
        return sqlErrorReport(statement, "ORA-00026: missing or invalid session ID");
    const int64_t sid = std::stoll(n[1]), serial = std::stoll(n[2]);
    bool found = false;
    withState([&](Json& s) {
        for (Json& session : s["sessions"].items()) {
            if (session.get("sid").num(0) == sid && session.get("serial").num(0) == serial &&
                processAlive(session.get("spid").num(0))) {
                session["killed"] = true;
                found = true;
            }
        }
        return found;
    });
    if (!found)
        return sqlErrorReport(statement, "ORA-00030: User session ID does not exist.");
    if (!m[2].matched)
        return sqlErrorReport(statement, "ORA-00031: session marked for kill");
    return "\nSystem altered.";
}

// The dedicated server process of a session: it waits until killed or its run ends.
pid_t serverProcess()
{
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        ::_exit(0);
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd)
        ::dup2(null, fd);
    for (;;)
        ::pause();
}

}  // namespace

std::vector<int64_t> openRmanSessions(const std::string& db, const std::string& commandId,
                                      const std::vector<std::string>& channels, bool held)
{
    std::vector<int64_t> sids;
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    withState([&](Json& s) {
        Json kept = liveSessions(s);
        std::vector<std::string> infos{"id=" + commandId};
        for (const std::string& c : channels)
            infos.push_back("id=" + commandId + ", rman channel=" + c);
        for (const std::string& info : infos) {
            const int64_t sid = s.get("nextsid").num(20) + 1;
            s["nextsid"] = sid;
            Json session = Json::object();
            session["db"] = db;
            session["sid"] = sid;
            session["serial"] = (sid * 7919) % 65521 + 1;
            session["program"] = std::string("rman@") + host + " (TNS V1-V3)";
            session["client_info"] = info;
            session["spid"] = static_cast<int64_t>(serverProcess());
            if (held)
                session["held"] = true;
            kept.push(session);
            sids.push_back(sid);
        }
        s["sessions"] = kept;
        return true;
    });
    return sids;
}

std::string rmanSessionEnded(const std::vector<int64_t>& sids)
{
    const Json state = readState();
    for (const Json& s : state.get("sessions").items())
        for (int64_t sid : sids)
            if (s.get("sid").num(0) == sid && s.get("killed").boolean())
                return "ORA-00028: your session has been killed";
    for (const Json& s : state.get("sessions").items())
        for (int64_t sid : sids)
            if (s.get("sid").num(0) == sid && !processAlive(s.get("spid").num(0)))
                return "ORA-03113: end-of-file on communication channel";
    return std::string();
}

void closeRmanSessions(const std::vector<int64_t>& sids)
{
    if (sids.empty())
        return;
    std::vector<pid_t> servers;
    withState([&](Json& s) {
        Json kept = Json::array();
        for (const Json& session : s.get("sessions").items()) {
            bool ours = false;
            for (int64_t sid : sids)
                ours = ours || session.get("sid").num(0) == sid;
            if (ours)
                servers.push_back(static_cast<pid_t>(session.get("spid").num(0)));
            else if (processAlive(session.get("spid").num(0)))
                kept.push(session);
        }
        s["sessions"] = kept;
        return true;
    });
    for (pid_t pid : servers) {
        if (pid > 1) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
}

bool sessionScript(const Json& state, const std::string& db, const std::string& file,
                   const std::vector<std::string>& args, std::string& out)
{
    bool ok = false;
    const std::string body = readFile(file, &ok);
    const std::string low = lower(body);
    if (!ok || (low.find("v$session") == std::string::npos && low.find("kill session") == std::string::npos))
        return false;
    Json sessions = Json::array();
    const Json live = liveSessions(state);
    for (const Json& s : live.items())
        if (s.get("db").str() == db)
            sessions.push(s);
    out.clear();
    for (const std::string& statement : statementsOf(body, args)) {
        const std::string text = lower(statement);
        std::string answer;
        if (text.compare(0, 6, "select") == 0)
            answer = selectRows(sessions, statement);
        else if (text.find("kill session") != std::string::npos)
            answer = killSession(statement);
        else
            continue;
        out += (out.empty() ? "" : "\n") + answer;
    }
    return true;
}

}  // namespace oraclesim
