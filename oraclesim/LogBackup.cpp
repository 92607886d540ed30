// The archive-log backups of the stand-in's RMAN model, for a database that models its
// archived logs (the others get the image-copy run's answers). Those logs are
// "--set archivedlogs=<thread> <sequence> <first time>;..." (first times as
// "YYYY-MM-DD HH:MM:SS" in the database's clock), and "--set currentlogs=<thread> <time>;..."
// says when each thread's online log began; a log switch ("alter system archive log
// current") archives the current log of every thread. V$ARCHIVED_LOG's answers (the last
// sequence of each thread, a log's NEXT_TIME) come from that history. "backup ... archivelog from time"
// writes one piece per modelled log whose redo reaches past the from time (its next
// log's first time, or the current log's start for the newest, is later; the RMAN
// reference's archlogRange table) and that begins before the until time, "backup current controlfile" writes the control-file piece,
// "delete ... backup of archivelog until time 'sysdate - N'" removes pieces made more
// than N days ago. The log-backup queries answer from these pieces.
// A DBA's own "backup ... archivelog all [delete [all] input]" (to tape, say) adds one to
// each available log's BACKUP_COUNT and, with DELETE INPUT, deletes the logs: their
// V$ARCHIVED_LOG records stay with STATUS 'D' (DELETED 'YES'), and no later backup can
// read them (Database Reference, V$ARCHIVED_LOG; Backup and Recovery, "Deleting Backups").
// The pieces are the control file's records (V$BACKUP_PIECE, V$BACKUP_REDOLOG): a piece's
// header names its log, tag and time, so "catalog start with" records it again, "change
// backuppiece ... uncatalog" drops the record and keeps the file (Backup and Recovery
// Reference, CATALOG and CHANGE), and "delete archivelog all" without FORCE keeps each log
// the configured ARCHIVELOG DELETION POLICY does not yet allow (CONFIGURE; RMAN-08138).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <map>
#include <regex>
#include <sstream>

#include "oraclesim/Sim.h"

namespace oraclesim {

// When thread T's current log began: the last switch the model saw ("logsince" for
// thread 1, "logsince <T>" for the others), else "--set currentlogs=<T> <time>;..." (the
// online log each thread writes now and when it began); empty when neither says.
std::string currentLogSince(const Json& dbState, const Json& model, const std::string& thread)
{
    const std::string seen = model.get(thread == "1" ? std::string("logsince") : "logsince " + thread).str();
    if (!seen.empty())
        return seen;
    std::string text = dbState.get("set").get("currentlogs").str();
    std::replace(text.begin(), text.end(), '\n', ';');
    std::stringstream in(text);
    for (std::string entry; std::getline(in, entry, ';');) {
        const std::vector<std::string> w = words(entry);
        if (w.size() >= 3 && w[0] == thread)
            return w[1] + " " + w[2];
    }
    return std::string();
}

namespace {

std::string upperText(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A log's entry in the model's "logstatus": {"count": BACKUP_COUNT, "status": "A"|"D"}.
const Json& logStatus(const Json& model, const std::string& thread, const std::string& sequence)
{
    return model.get("logstatus").get(thread + " " + sequence);
}

bool logDeleted(const Json& model, const std::string& thread, const std::string& sequence)
{
    return logStatus(model, thread, sequence).get("status").str() == "D";
}

struct ArchivedLog {
    std::string thread;
    std::string sequence;
    std::string first;
};

std::vector<ArchivedLog> archivedLogs(const Json& dbState)
{
    std::vector<ArchivedLog> logs;
    std::string text = dbState.get("set").get("archivedlogs").str();
    for (char& c : text)
        if (c == '\n')
            c = ';';
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        const std::vector<std::string> w =
            words(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (w.size() >= 4)
            logs.push_back({w[0], w[1], w[2] + " " + w[3]});
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return logs;
}

std::string nowText(const char* format)
{
    const time_t now = ::time(nullptr);
    struct tm parts;
    ::localtime_r(&now, &parts);
    char buf[64];
    return std::string(buf, ::strftime(buf, sizeof buf, format, &parts));
}

// "YYYY-MM-DD HH:MM:SS" moved by hours; the text unchanged when it does not parse.
std::string shifted(const std::string& text, long hours)
{
    struct tm parts = {};
    const char* end = ::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &parts);
    if (end == nullptr || *end != '\0' || hours == 0)
        return text;
    parts.tm_isdst = -1;
    time_t t = ::mktime(&parts) - hours * 3600;
    ::localtime_r(&t, &parts);
    char buf[32];
    return std::string(buf, ::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &parts));
}

bool writeText(const std::string& path, const std::string& text)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// The time of a "to_date('T', '...')" argument; the argument itself otherwise.
std::string timeOfArg(const std::string& arg)
{
    const std::string open = "to_date('";
    if (lower(arg).compare(0, open.size(), open) != 0)
        return arg;
    const size_t end = arg.find('\'', open.size());
    return arg.substr(open.size(), end == std::string::npos ? std::string::npos : end - open.size());
}

std::string quoted(const std::string& statement, const std::regex& re)
{
    std::smatch m;
    return std::regex_search(statement, m, re) ? std::string(m[1]) : std::string();
}

// When each log's redo ends: where the next log of its thread begins; the newest one of
// a thread where that thread's current log began, if known; else now, still open.
std::vector<std::string> nextTimes(const std::vector<ArchivedLog>& logs, const Json& model, const Json& dbState)
{
    std::vector<std::string> next(logs.size());
    for (size_t i = 0; i < logs.size(); ++i) {
        const long long seq = std::atoll(logs[i].sequence.c_str());
        long long best = 0;
        for (size_t j = 0; j < logs.size(); ++j) {
            const long long other = std::atoll(logs[j].sequence.c_str());
            if (logs[j].thread == logs[i].thread && other > seq && (best == 0 || other < best)) {
                best = other;
                next[i] = logs[j].first;
            }
        }
        if (best == 0) {
            const std::string since = currentLogSince(dbState, model, logs[i].thread);
            next[i] = !since.empty() ? since : nowText("%Y-%m-%d %H:%M:%S");
        }
    }
    return next;
}

int backupLogs(const std::string& statement, Json& model, const Json& dbState, const std::vector<std::string>& formats,
               const std::function<std::string(const std::string&, int64_t)>& expand, bool staticHistory,
               std::string& out)
{
    static const std::regex fromRe("from time \"to_date\\('([^']*)'[^)]*\\)(\\s*-\\s*(\\d+)/24)?\"",
                                   std::regex::icase);
    static const std::regex untilRe("until time \"to_date\\('([^']*)'", std::regex::icase);
    static const std::regex tagRe("\\btag\\s+'?([A-Za-z0-9_]+)", std::regex::icase);
    std::smatch m;
    if (!std::regex_search(statement, m, fromRe)) {
        out += "RMAN-03002: failure of backup command\nORA-01858: a non-numeric character was found\n";
        return 1;
    }
    const std::string from = shifted(m[1], m[3].matched ? std::strtol(std::string(m[3]).c_str(), nullptr, 10) : 0);
    const std::string until = quoted(statement, untilRe);
    const std::string tag = quoted(statement, tagRe);
    const std::string zone = dbState.get("tz").str();
    if (!zone.empty()) {
        ::setenv("TZ", zone.c_str(), 1);
        ::tzset();
    }
    int64_t counter = model.get("counter").num(0);
    out += "Starting backup at " + nowText("%d-%b-%y") + "\n";
    const std::string made = nowText("%Y-%m-%d %H:%M:%S");
    const std::vector<ArchivedLog> logs = archivedLogs(dbState);
    const std::vector<std::string> next = nextTimes(logs, model, dbState);
    for (size_t i = 0; i < logs.size(); ++i) {
        const ArchivedLog& log = logs[i];
        // FROM TIME takes every log whose redo reaches past it, the one it falls in too.
        if ((staticHistory ? log.first < from : next[i] <= from) || (!until.empty() && log.first >= until))
            continue;
        // A deleted log is no input: RMAN backs up only the logs on disk.
        if (logDeleted(model, log.thread, log.sequence))
            continue;
        const std::string format = formats.empty() ? dbState.get("home").str() + "/dbs/%U" : formats[0];
        const std::string piece = expand(format, ++counter);
        out += "channel d1: starting archived log backup set\n";
        out += "input archived log thread=" + log.thread + " sequence=" + log.sequence + "\n";
        // A piece in a disk group lies in the ASM model's folder of the group.
        if (!piece.empty() && (piece[0] == '/' || piece[0] == '+') &&
            !writeText(asmFolderPath(piece), "oraclesim archived log " + log.thread + "_" + log.sequence +
                                                 " tag=" + tag + " made=" + std::to_string(::time(nullptr)) +
                                                 " first=" + log.first + "\n")) {
            out += "ORA-19504: failed to create file \"" + piece + "\"\n";
            model["counter"] = counter;
            return 1;
        }
        Json p = Json::object();
        p["file"] = piece;
        p["tag"] = tag;
        p["thread"] = log.thread;
        p["sequence"] = log.sequence;
        p["first"] = log.first;
        p["made"] = made;
        p["madeEpoch"] = static_cast<int64_t>(::time(nullptr));
        p["bytes"] = static_cast<int64_t>(1048576);
        model["logpieces"].push(p);
        out += "piece handle=" + piece + " tag=" + tag + "\n";
    }
    model["counter"] = counter;
    out += "Finished backup at " + nowText("%d-%b-%y") + "\n";
    return 0;
}

// A DBA's "backup ... archivelog all": every log still on disk backed up once more, and
// deleted after it with DELETE INPUT.
int backupAllLogs(const std::string& statement, Json& model, const Json& dbState, std::string& out)
{
    const bool deleteInput = lower(statement).find(" input") != std::string::npos;
    const bool tape = lower(statement).find("device type sbt") != std::string::npos;
    out += "Starting backup at " + nowText("%d-%b-%y") + "\n";
    for (const ArchivedLog& log : archivedLogs(dbState)) {
        if (logDeleted(model, log.thread, log.sequence))
            continue;
        Json& entry = model["logstatus"][log.thread + " " + log.sequence];
        entry["count"] = entry.get("count").num(0) + 1;
        entry[tape ? "sbt" : "disk"] = entry.get(tape ? "sbt" : "disk").num(0) + 1;
        entry["status"] = deleteInput ? "D" : "A";
        out += "input archived log thread=" + log.thread + " sequence=" + log.sequence + "\n";
        if (deleteInput)
            out += "archived log file name=arch_" + log.thread + "_" + log.sequence + " thread=" + log.thread +
                   " sequence=" + log.sequence + "\n";
    }
    if (deleteInput)
        out += "channel t1: deleting archived log(s)\n";
    out += "Finished backup at " + nowText("%d-%b-%y") + "\n";
    return 0;
}

int backupControlfile(const std::string& statement, Json& model, const std::function<std::string(const std::string&, int64_t)>& expand,
                      std::string& out)
{
    static const std::regex formatRe("format\\s+'([^']*)'", std::regex::icase);
    static const std::regex tagRe("\\btag\\s+'([^']*)'", std::regex::icase);
    int64_t counter = model.get("counter").num(0);
    const std::string file = expand(quoted(statement, formatRe), ++counter);
    model["counter"] = counter;
    const std::string tag = quoted(statement, tagRe);
    if (!file.empty() && file[0] == '/' && !writeText(file, "oraclesim control file tag=" + tag + "\n")) {
        out += "ORA-19504: failed to create file \"" + file + "\"\n";
        return 1;
    }
    Json c = Json::object();
    c["file"] = file;
    c["tag"] = tag;
    model["controlfiles"].push(c);
    out += "piece handle=" + file + " tag=" + c.get("tag").str() + " comment=NONE\n";
    return 0;
}

int deleteLogBackups(const std::string& statement, Json& model, std::string& out)
{
    static const std::regex daysRe("sysdate\\s*-\\s*(\\d+)", std::regex::icase);
    static const std::regex tagRe("\\btag\\s+([A-Za-z0-9_]+)", std::regex::icase);
    const std::string days = quoted(statement, daysRe);
    const std::string tag = lower(quoted(statement, tagRe));
    const int64_t before = static_cast<int64_t>(::time(nullptr)) - std::strtoll(days.c_str(), nullptr, 10) * 86400;
    Json kept = Json::array();
    for (const Json& p : model.get("logpieces").items()) {
        if ((tag.empty() || lower(p.get("tag").str()) == tag) && p.get("madeEpoch").num(0) < before) {
            ::unlink(p.get("file").str().c_str());
            out += "deleted backup piece\nbackup piece handle=" + p.get("file").str() + "\n";
        } else {
            kept.push(p);
        }
    }
    model["logpieces"] = kept;
    return 0;
}


// A DBA's "delete archivelog all" without FORCE obeys the archived-log deletion policy
// (Backup and Recovery Reference, CONFIGURE: ARCHIVELOG DELETION POLICY TO BACKED UP n
// TIMES TO DEVICE TYPE d): a log goes only when n backups of it on d are recorded, its
// disk backups being the pieces the control file knows; the others stay, each with
// RMAN-08138. Without a policy every log goes.
int deleteLogsByPolicy(Json& model, const Json& dbState, std::string& out)
{
    static const std::regex policyRe("TO BACKED UP (\\d+) TIMES TO (DEVICE TYPE )?(DISK|SBT)", std::regex::icase);
    const std::string policy = model.get("config").get("ARCHIVELOG DELETION POLICY").str();
    std::smatch m;
    const bool bound = std::regex_search(policy, m, policyRe);
    const int64_t needed = bound ? std::atoll(std::string(m[1]).c_str()) : 0;
    const bool tape = bound && lower(m[3]) == "sbt";
    for (const ArchivedLog& log : archivedLogs(dbState)) {
        if (logDeleted(model, log.thread, log.sequence))
            continue;
        const Json& entry = logStatus(model, log.thread, log.sequence);
        int64_t backups = entry.get(tape ? "sbt" : "disk").num(0);
        if (!tape)
            for (const Json& p : model.get("logpieces").items())
                backups += p.get("thread").str() == log.thread && p.get("sequence").str() == log.sequence ? 1 : 0;
        const std::string name = "arch_" + log.thread + "_" + log.sequence;
        if (backups < needed) {
            out += "RMAN-08138: warning: archived log not deleted - must create more backups\n"
                   "archived log file name=" + name + " thread=" + log.thread + " sequence=" + log.sequence + "\n";
            continue;
        }
        Json& e = model["logstatus"][log.thread + " " + log.sequence];
        e["status"] = "D";
        out += "deleted archived log\narchived log file name=" + name + " RECID=" + log.sequence + " STAMP=" +
               log.sequence + "\n";
    }
    return 0;
}

}  // namespace

bool rmanLogStatement(const std::string& statement, Json& model, const Json& dbState,
                      const std::vector<std::string>& formats,
                      const std::function<std::string(const std::string&, int64_t)>& expand, bool staticHistory,
                      std::string& out, int& code)
{
    // Databases without modelled archived logs keep the image-copy run's answers.
    if (!dbState.get("set").has("archivedlogs"))
        return false;
    const std::string low = lower(statement);
    if (low.compare(0, 7, "backup ") == 0 && low.find(" archivelog from time") != std::string::npos)
        code = backupLogs(statement, model, dbState, formats, expand, staticHistory, out);
    else if (low.compare(0, 7, "backup ") == 0 && low.find(" archivelog all") != std::string::npos)
        code = backupAllLogs(statement, model, dbState, out);
    else if (low.compare(0, 26, "backup current controlfile") == 0)
        code = backupControlfile(statement, model, expand, out);
    else if (low.find("delete force noprompt backup of archivelog") == 0)
        code = deleteLogBackups(statement, model, out);
    else if (std::regex_match(low, std::regex("delete\\s+(noprompt\\s+)?archivelog\\s+all\\s*")))
        code = deleteLogsByPolicy(model, dbState, out);
    else
        return false;
    return true;
}

bool logBackupSqlAnswer(const Json& rman, const Json& dbState, const std::string& base,
                        const std::vector<std::string>& args, std::string& out, const std::string& sql)
{
    // Only a database that models its archived logs answers these.
    if (!dbState.get("set").has("archivedlogs"))
        return false;
    const std::vector<Json>& pieces = rman.get("logpieces").items();
    auto arg = [&](size_t i) { return i < args.size() ? timeOfArg(args[i]) : std::string(); };
    if (base == "getLogBackupTime.sql") {
        // What the query reads of the tag's pieces: when they were completed
        // (v$backup_piece), or the newest first time of the logs they hold (v$backup_redolog).
        const bool completion = lower(sql).find("completion_time") != std::string::npos;
        for (const Json& p : pieces)
            if (lower(p.get("tag").str()) == lower(arg(0)))
                out = std::max(out, p.get(completion ? "made" : "first").str());
    } else if (base == "getLogSequences.sql") {
        // The last archived sequence of each thread, by thread.
        std::map<long long, long long> last;
        for (const ArchivedLog& log : archivedLogs(dbState)) {
            long long& seq = last[std::atoll(log.thread.c_str())];
            seq = std::max(seq, std::atoll(log.sequence.c_str()));
        }
        for (const auto& t : last)
            out += (out.empty() ? "" : "\n") + std::to_string(t.first) + " " + std::to_string(t.second);
    } else if (base == "getArchivelogNextFTime.sql") {
        // NEXT_TIME of thread &1's log &2: where its redo ends; no row for a log not archived.
        const std::vector<ArchivedLog> logs = archivedLogs(dbState);
        const std::vector<std::string> next = nextTimes(logs, rman, dbState);
        for (size_t i = 0; i < logs.size(); ++i)
            if (logs[i].thread == arg(0) && logs[i].sequence == arg(1))
                out = next[i];
    } else if (base == "getLastArchivelogBackupInputbytes.sql") {
        int64_t sum = 0;
        for (const Json& p : pieces) {
            const std::string made = p.get("made").str();
            if (made >= arg(0) && (arg(1).empty() || made <= arg(1)))
                sum += p.get("bytes").num(0);
        }
        out = std::to_string(sum);
    } else if (base == "getUnavailableLogs.sql") {
        // Sequences &2 to &3 of thread &1 with no available log (deleted, or never archived), then END.
        const long long first = std::atoll(arg(1).c_str()), last = std::atoll(arg(2).c_str());
        const std::vector<ArchivedLog> logs = archivedLogs(dbState);
        for (long long seq = first; seq <= last && seq - first < 100000; ++seq) {
            bool there = false;
            for (const ArchivedLog& log : logs)
                there = there || (log.thread == arg(0) && std::atoll(log.sequence.c_str()) == seq &&
                                  !logDeleted(rman, log.thread, log.sequence));
            if (!there)
                out += std::to_string(seq) + "\n";
        }
        out += "END";
    } else if (base == "minFirsttimeOnBackupcount0.sql") {
        out.clear();
    } else {
        return false;
    }
    return true;
}

bool logBackupStatement(const Json& dbState, const std::string& key, std::string& out)
{
    if (key != "select to_char(sysdate, 'yyyy-mm-dd hh24:mi:ss') from dual" || !dbState.get("set").has("archivedlogs"))
        return false;
    const std::string zone = dbState.get("tz").str();
    if (!zone.empty()) {
        ::setenv("TZ", zone.c_str(), 1);
        ::tzset();
    }
    out = nowText("%Y-%m-%d %H:%M:%S");
    return true;
}

namespace {

// The record kinds of backup pieces in the model, each a list of {"file", "tag", ...}.
const char* const kPieceLists[] = {"logpieces", "controlfiles", "archpieces"};

bool likeMatch(const std::string& text, const std::string& pattern)
{
    std::string re;
    for (char c : pattern) {
        if (c == '%')
            re += ".*";
        else if (c == '_')
            re += '.';
        else if (std::isalnum(static_cast<unsigned char>(c)))
            re += c;
        else
            re += std::string("\\") + c;
    }
    return std::regex_match(text, std::regex(re));
}

bool known(const Json& model, const std::string& path)
{
    for (const char* list : kPieceLists)
        for (const Json& p : model.get(list).items())
            if (p.get("file").str() == path)
                return true;
    return false;
}

std::string head(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    std::string text = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    return text.substr(0, text.find('\n'));
}

}  // namespace

void catalogPieceFile(const std::string& path, Json& model)
{
    if (known(model, path))
        return;
    // RMAN reads the piece's header: what it holds, its tag, when it was made.
    static const std::regex logHead("^oraclesim archived log ([0-9]+)_([0-9]+) tag=(\\S*) made=([0-9]+) first=(.+)$");
    static const std::regex ctlHead("^oraclesim control file tag=(\\S*)$");
    const std::string text = head(path);
    std::smatch m;
    if (std::regex_match(text, m, logHead)) {
        const time_t made = static_cast<time_t>(std::atoll(std::string(m[4]).c_str()));
        struct tm parts;
        ::localtime_r(&made, &parts);
        char buf[32];
        Json p = Json::object();
        p["file"] = path;
        p["tag"] = std::string(m[3]);
        p["thread"] = std::string(m[1]);
        p["sequence"] = std::string(m[2]);
        p["first"] = std::string(m[5]);
        p["made"] = std::string(buf, ::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &parts));
        p["madeEpoch"] = static_cast<int64_t>(made);
        p["bytes"] = static_cast<int64_t>(1048576);
        model["logpieces"].push(p);
    } else if (std::regex_match(text, m, ctlHead)) {
        Json c = Json::object();
        c["file"] = path;
        c["tag"] = std::string(m[1]);
        model["controlfiles"].push(c);
    }
}

bool backupRecordStatement(const std::string& statement, Json& model, std::string& out, int& code)
{
    static const std::regex change("^change\\s+backuppiece\\s+(.*\\S)\\s+uncatalog\\s*$", std::regex::icase);
    static const std::regex byTag("^tag\\s*=?\\s*'?([A-Za-z0-9_]+)'?$", std::regex::icase);
    static const std::regex handle("'([^']*)'");
    const std::string low = lower(statement);
    std::smatch m;
    if (low.compare(0, 11, "list backup") == 0) {
        out += "\nList of Backup Pieces\n=====================\n";
        for (const char* list : kPieceLists)
            for (const Json& p : model.get(list).items())
                out += "Piece Name: " + p.get("file").str() + " Tag: " + upperText(p.get("tag").str()) + "\n";
        code = 0;
        return true;
    }
    static const std::regex copies("^change\\s+datafilecopy\\s+(.*\\S)\\s+uncatalog\\s*$", std::regex::icase);
    if (std::regex_match(statement, m, copies)) {
        const std::string what = m[1];
        std::vector<std::string> names;
        for (auto it = std::sregex_iterator(what.begin(), what.end(), handle); it != std::sregex_iterator(); ++it)
            names.push_back((*it)[1]);
        Json kept = Json::array();
        size_t removed = 0;
        for (const Json& c : model.get("copies").items()) {
            if (std::find(names.begin(), names.end(), c.get("file").str()) == names.end()) {
                kept.push(c);
                continue;
            }
            ++removed;
            out += "uncataloged datafile copy\ndatafile copy file name=" + c.get("file").str() + " RECID=" +
                   std::to_string(removed) + " STAMP=" + std::to_string(removed) + "\n";
        }
        model["copies"] = kept;
        code = removed == 0 ? 1 : 0;
        out += removed == 0 ? "RMAN-03002: failure of change command\n"
                            : "Uncataloged " + std::to_string(removed) + " objects\n";
        return true;
    }
    if (!std::regex_match(statement, m, change))
        return false;
    const std::string what = m[1];
    std::smatch t;
    const bool tagged = std::regex_match(what, t, byTag);
    std::vector<std::string> handles;
    for (auto it = std::sregex_iterator(what.begin(), what.end(), handle); it != std::sregex_iterator(); ++it)
        handles.push_back((*it)[1]);
    size_t removed = 0;
    for (const char* list : kPieceLists) {
        Json kept = Json::array();
        for (const Json& p : model.get(list).items()) {
            const bool hit = tagged ? upperText(p.get("tag").str()) == upperText(t[1])
                                    : std::find(handles.begin(), handles.end(), p.get("file").str()) != handles.end();
            if (!hit) {
                kept.push(p);
                continue;
            }
            ++removed;
            out += "uncataloged backup piece\nbackup piece handle=" + p.get("file").str() + " RECID=" +
                   std::to_string(removed) + " STAMP=" + std::to_string(removed) + "\n";
        }
        model[list] = kept;
    }
    if (removed == 0) {
        out += "RMAN-03002: failure of change command\n";
        if (tagged)
            out += "RMAN-06168: no backup pieces with this tag found: " + upperText(t[1]) + "\n";
        code = 1;
        return true;
    }
    out += "Uncataloged " + std::to_string(removed) + " objects\n";
    code = 0;
    return true;
}

std::string copiesLike(const Json& model, const std::string& pattern)
{
    std::string out;
    for (const Json& c : model.get("copies").items())
        if (likeMatch(c.get("file").str(), pattern))
            out += c.get("file").str() + "\n";
    return out;
}

std::string piecesLike(const Json& model, const std::string& pattern)
{
    std::string out;
    for (const char* list : kPieceLists)
        for (const Json& p : model.get(list).items())
            if (likeMatch(p.get("file").str(), pattern))
                out += p.get("file").str() + "\n";
    return out;
}

}  // namespace oraclesim
