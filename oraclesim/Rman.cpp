// rman's session as the stand-in plays it: the script split into statements at ";"
// outside quotes (a run block's braces separate too), each journalled and answered from
// the database's RMAN model: its configuration, the datafile copies its backups made,
// hot-backup mode, managed recovery and the log sequence. The database's datafiles are
// "--set datafiles=<paths>" (three under /u02/oradata/<db> without it), and "report
// obsolete" prints the lines of "--set obsolete=<lines>".

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <map>
#include <regex>
#include <sstream>

#include "oraclesim/Sim.h"

namespace oraclesim {

namespace {

std::string upper(const std::string& s)
{
    std::string out = s;
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

std::vector<std::string> statementsOf(const std::string& script)
{
    std::vector<std::string> out;
    std::string current;
    char quote = 0;
    auto flush = [&] {
        std::string s = trimmed(current);
        // "run {" opens a block: what follows the brace is the first statement.
        if (lower(s) == "run")
            s.clear();
        if (!s.empty())
            out.push_back(s);
        current.clear();
    };
    for (char c : script) {
        if (quote) {
            current += c;
            if (c == quote)
                quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            current += c;
        } else if (c == ';' || c == '{' || c == '}' || c == '\n') {
            flush();
        } else {
            current += c;
        }
    }
    flush();
    return out;
}

std::string localDate(const char* format)
{
    time_t now = ::time(nullptr);
    struct tm parts;
    ::localtime_r(&now, &parts);
    char buf[64];
    size_t n = ::strftime(buf, sizeof buf, format, &parts);
    return std::string(buf, n);
}

// The text between the quotes after word, e.g. the name of "format '...'".
std::string quotedAfter(const std::string& statement, const std::string& word)
{
    const std::string low = lower(statement);
    size_t at = low.find(word);
    if (at == std::string::npos)
        return std::string();
    size_t open = statement.find_first_of("'\"", at + word.size());
    if (open == std::string::npos)
        return std::string();
    size_t close = statement.find(statement[open], open + 1);
    return statement.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
}

std::string nthWord(const std::string& text, size_t n)
{
    const std::vector<std::string> w = words(text);
    return n < w.size() ? w[n] : std::string();
}

struct Session {
    std::string db;
    Json& model;  // the database's "rman" object
    Json& dbState;
    std::string& out;
    std::vector<std::string> formats;  // of the allocated channels, in order
    const Json& state;                 // the whole model: the homes' versions

    void say(const std::string& line) { out += line + "\n"; }

    std::string config(const std::string& key, const std::string& fallback, bool& isDefault)
    {
        const Json& c = model.get("config");
        isDefault = !c.has(key);
        return isDefault ? fallback : c.get(key).str();
    }

    void show(const std::string& key, const std::string& fallback)
    {
        bool isDefault = false;
        const std::string value = config(key, fallback, isDefault);
        say("RMAN configuration parameters for database with db_unique_name " + dbState.get("unique").str() + " are:");
        say("CONFIGURE " + key + " " + value + ";" + (isDefault ? " # default" : ""));
    }

    void configure(const std::string& statement)
    {
        const std::string rest = trimmed(statement.substr(9));
        const std::string up = upper(rest);
        for (const char* key : {"CONTROLFILE AUTOBACKUP FORMAT", "CONTROLFILE AUTOBACKUP", "RETENTION POLICY",
                                "SNAPSHOT CONTROLFILE NAME", "ARCHIVELOG DELETION POLICY"}) {
            const std::string k(key);
            if (startsWith(up, k + " ")) {
                std::string value = trimmed(rest.substr(k.size()));
                if (k != "SNAPSHOT CONTROLFILE NAME")
                    value = upper(value);
                model["config"][k] = value;
                say("new RMAN configuration parameters:");
                say("CONFIGURE " + k + " " + value + ";");
                say("new RMAN configuration parameters are successfully stored");
                return;
            }
        }
        model["config"][up] = "";
        say("new RMAN configuration parameters:");
        say("CONFIGURE " + up + ";");
        say("new RMAN configuration parameters are successfully stored");
    }

    // A name from a channel's format as RMAN makes it: %U is "data_D-%d_I-%I_TS-%N_FNO-%f_%u"
    // for a datafile copy and "%u_%p_%c" for a backup piece; %u is eight characters of the
    // set's number and time, %p the piece (1) and %c the copy (1).
    std::string expand(const std::string& format, const std::string& datafile, int64_t fno, int64_t n)
    {
        std::string name;
        char unique[16];
        std::snprintf(unique, sizeof unique, "%08llx", static_cast<unsigned long long>(n));
        const bool copy = !datafile.empty();
        std::string ts = tablespaceOfFile(datafile);
        if (ts.empty())
            ts = "USERS";
        for (size_t i = 0; i < format.size(); ++i) {
            if (format[i] != '%' || i + 1 == format.size()) {
                name += format[i];
                continue;
            }
            const char c = format[++i];
            if (c == 'U' && copy)
                name += "data_D-" + db + "_I-1234567890_TS-" + ts + "_FNO-" + std::to_string(fno) + "_" + unique;
            else if (c == 'U')
                name += std::string(unique) + "_1_1";
            else if (c == 'u')
                name += unique;
            else if (c == 'p' || c == 'c')
                name += "1";
            else if (c == 'd')
                name += db;
            else if (c == 'I')
                name += "1234567890";
            else if (c == 'T')
                name += localDate("%Y%m%d");
            else if (c == 'f')
                name += std::to_string(fno);
            else if (c == 'N')
                name += ts;
            else if (c == 's')
                name += std::to_string(n);
            else
                name += std::string("%") + c;
        }
        return name;
    }

    // One image copy of each modelled datafile, the channels taking turns.
    int copyDatafiles(const std::string& statement)
    {
        const std::string tag = upper(quotedAfter(statement, " tag "));
        say("Starting backup at " + localDate("%d-%b-%y"));
        int64_t counter = model.get("counter").num(0);
        const std::vector<std::string> files = modelDatafiles(dbState, db);
        const std::vector<int64_t> numbers = fileNumbersOf(dbState, files.size());
        for (size_t i = 0; i < files.size(); ++i) {
            const int64_t fno = numbers[i];
            const std::string format =
                formats.empty() ? dbState.get("home").str() + "/dbs/%U" : formats[i % formats.size()];
            const std::string copy = expand(format, files[i], fno, ++counter);
            say("channel: starting datafile copy");
            say("input datafile file number=" + std::to_string(fno) + " name=" + files[i]);
            const std::string host = asmFolderPath(copy);
            if (!host.empty() && (copy[0] == '/' || copy[0] == '+')) {
                int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
                if (fd < 0) {
                    say("ORA-19504: failed to create file \"" + copy + "\"");
                    model["counter"] = counter;
                    return 1;
                }
                // The copy's header: the file it copies, that file's number, its database
                // and its tablespace.
                const std::string text = "oraclesim copy of " + files[i] + " file#=" + std::to_string(fno) +
                                         " db=" + db + " ts=" + tablespaceOfFile(files[i]) + "\n";
                ssize_t w = ::write(fd, text.data(), text.size());
                (void)w;
                ::close(fd);
            }
            Json c = Json::object();
            c["file"] = copy;
            c["datafile"] = files[i];
            c["tag"] = tag;
            c["bytes"] = static_cast<int64_t>(8192);
            model["copies"].push(c);
            say("output file name=" + copy + " tag=" + tag);
        }
        model["counter"] = counter;
        say("Finished backup at " + localDate("%d-%b-%y"));
        return 0;
    }

    void catalogStartWith(const std::string& prefix)
    {
        say("searching for all files that match the pattern " + prefix);
        std::vector<std::string> found;
        std::function<void(const std::string&)> walk = [&](const std::string& dir) {
            DIR* d = ::opendir(dir.c_str());
            if (!d)
                return;
            while (struct dirent* e = ::readdir(d)) {
                const std::string name = e->d_name;
                if (name == "." || name == "..")
                    continue;
                const std::string path = dir + (dir.back() == '/' ? "" : "/") + name;
                struct stat st;
                if (::lstat(path.c_str(), &st) != 0)
                    continue;
                if (S_ISDIR(st.st_mode))
                    walk(path);
                else if (S_ISREG(st.st_mode) && startsWith(path, prefix))
                    found.push_back(path);
            }
            ::closedir(d);
        };
        struct stat st;
        walk(::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? prefix
                                                                       : prefix.substr(0, prefix.rfind('/') + 1));
        std::sort(found.begin(), found.end());
        if (found.empty()) {
            say("no files found to be unknown to the database");
            return;
        }
        say("");
        say("List of Files Unknown to the Database");
        say("=====================================");
        for (const std::string& f : found)
            say("File Name: " + f);
        say("cataloging files...");
        say("cataloging done");
        say("");
        say("List of Cataloged Files");
        say("=======================");
        for (const std::string& f : found) {
            say("File Name: " + f);
            catalogPieceFile(f, model);
        }
    }

    // A log switch of a database that models its archived logs. ARCHIVE LOG CURRENT
    // without THREAD archives the current log of every enabled thread (the SQL
    // reference's archive_log_clause): each thread's current log joins the history, from
    // when it began (its last switch, "--set currentlogs", or now when neither is known)
    // to now, and a new current log begins in each.
    void archiveCurrentLog()
    {
        Json& set = dbState["set"];
        if (!set.has("archivedlogs") || easy(state, "static-log-history"))
            return;
        std::string history = set.get("archivedlogs").str();
        std::map<std::string, long long> last;
        for (const char* key : {"archivedlogs", "currentlogs"}) {
            std::string scan = set.get(key).str();
            std::replace(scan.begin(), scan.end(), '\n', ';');
            std::stringstream in(scan);
            for (std::string entry; std::getline(in, entry, ';');) {
                const std::vector<std::string> w = words(entry);
                // A thread named only in "currentlogs" has archived nothing yet.
                if (w.size() >= 2)
                    last[w[0]] = std::max(last[w[0]], std::string(key) == "archivedlogs" ? std::atoll(w[1].c_str()) : 0);
            }
        }
        const std::string now = dbClock(dbState, "%Y-%m-%d %H:%M:%S");
        while (!history.empty() && (history.back() == ';' || history.back() == '\n'))
            history.pop_back();
        for (const auto& t : last) {
            const std::string began = currentLogSince(dbState, model, t.first);
            history += (history.empty() ? "" : ";") + t.first + " " + std::to_string(t.second + 1) + " " +
                       (began.empty() ? now : began);
            model[t.first == "1" ? std::string("logsince") : "logsince " + t.first] = now;
        }
        set["archivedlogs"] = history;
    }

    // The statement's exit code.
    int sql(const std::string& statement)
    {
        const std::string text = quotedAfter(statement, "sql");
        const std::string low = lower(text);
        static const std::regex traceAs("backup\\s+controlfile\\s+to\\s+trace\\s+as\\s+'+([^']+)'+", std::regex::icase);
        std::smatch trace;
        if (low == "alter database begin backup")
            model["hotbackup"] = true;
        else if (low == "alter database end backup")
            model["hotbackup"] = false;
        else if (low == "alter system archive log current") {
            model["sequence"] = model.get("sequence").num(100) + 1;
            archiveCurrentLog();
        } else if (std::regex_search(text, trace, traceAs)) {
            const std::string why = writeControlfileTrace(state, db, trace[1]);
            if (!why.empty()) {
                say("RMAN-03009: failure of sql command on default channel");
                say(why);
                return 1;
            }
        } else if (low.find("recover managed standby database cancel") != std::string::npos)
            model["recovery"] = false;
        else if (low.find("recover managed standby database") != std::string::npos)
            model["recovery"] = true;
        say("sql statement: " + text);
        return 0;
    }

    // The exit code of one statement.
    int answer(const std::string& statement)
    {
        const std::string low = lower(statement);
        static const std::regex stamp("host\\s+'date >> ([^']+)'");
        std::smatch m;
        if (std::regex_search(statement, m, stamp)) {
            const std::string path = m[1];
            int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0) {
                const std::string line = localDate("%a %b %e %H:%M:%S %Z %Y") + "\n";
                ssize_t w = ::write(fd, line.data(), line.size());
                (void)w;
                ::close(fd);
            }
            say("host command complete");
        } else if (startsWith(low, "allocate channel ")) {
            const std::string format = quotedAfter(statement, " format ");
            if (!format.empty())
                formats.push_back(format);
            say("allocated channel: " + nthWord(statement, 2));
        } else if (startsWith(low, "release channel ")) {
            say("released channel: " + nthWord(statement, 2));
        } else if (startsWith(low, "set command id")) {
            say("executing command: SET COMMAND ID");
        } else if (startsWith(low, "show controlfile autobackup")) {
            show("CONTROLFILE AUTOBACKUP", "ON");
        } else if (startsWith(low, "show retention policy")) {
            show("RETENTION POLICY", "TO REDUNDANCY 1");
        } else if (startsWith(low, "show snapshot controlfile name")) {
            const Json& insts = dbState.get("instances");
            const std::string inst = insts.items().empty() ? db : insts.items()[0].get("name").str();
            show("SNAPSHOT CONTROLFILE NAME", "TO '" + dbState.get("home").str() + "/dbs/snapcf_" + inst + ".f'");
        } else if (startsWith(low, "configure ")) {
            configure(statement);
        } else if (startsWith(low, "report obsolete")) {
            say("RMAN retention policy will be applied to the command");
            say("Report of obsolete backups and copies");
            say("Type                 Key    Completion Time    Filename/Handle");
            say("-------------------- ------ ------------------ --------------------");
            const std::string lines = dbState.get("set").get("obsolete").str();
            if (!lines.empty())
                say(lines);
        } else if (startsWith(low, "catalog start with ")) {
            catalogStartWith(quotedAfter(statement, "with"));
        } else if (startsWith(low, "catalog datafilecopy ")) {
            say("cataloged datafile copy");
            say("datafile copy file name=" + quotedAfter(statement, "datafilecopy"));
        } else if (int code = 0; backupRecordStatement(statement, model, out, code)) {
            return code;
        } else if (levelOneStatement(statement, model, state, dbState, out, formats)) {
            return 0;
        } else if (int code = 0; rmanLogStatement(statement, model, dbState, formats,
                                                  [this](const std::string& f, int64_t n) {
                                                      return expand(f, std::string(), 0, n);
                                                  },
                                                  easy(state, "static-log-history"), out, code)) {
            return code;
        } else if (startsWith(low, "backup ") && low.find(" archivelog ") != std::string::npos) {
            const std::vector<std::string> w = words(statement);
            std::string tag;
            for (size_t i = 0; i + 1 < w.size(); ++i)
                if (lower(w[i]) == "tag")
                    tag = upper(w[i + 1]);
            return archivelogBackup(db, model, formats, tag, out);
        } else if (startsWith(low, "backup ") && low.find(" as copy") != std::string::npos) {
            return copyDatafiles(statement);
        } else if (startsWith(low, "sql ")) {
            return sql(statement);
        }
        return 0;
    }
};

}  // namespace

int rmanSession(const std::string& db, const std::string& script, Json& record, std::string& out, Json& fault)
{
    const std::vector<std::string> statements = statementsOf(script);
    // A fault rule stops the session at the first statement it matches.
    size_t end = statements.size();
    for (size_t i = 0; i < statements.size(); ++i) {
        int index = -1;
        Json rule = takeFault("rman", statements[i], index);
        if (index >= 0) {
            record["rule"] = index;
            fault = rule;
            end = i + 1;
            break;
        }
    }
    Json journalled = Json::array();
    for (size_t i = 0; i < end; ++i)
        journalled.push(statements[i]);
    const size_t answered = fault.isNull() ? end : end - 1;
    // A run that set a command id shows as sessions while it runs. "--set rman-hold=FILE" of
    // the database holds a backup run, its sessions showing, while FILE exists; a kill of one
    // of them, or of its server process, ends the run with RMAN's report of it.
    std::string commandId, channel = "ORA_DISK_1";
    std::vector<std::string> channels;
    bool backs = false;
    for (size_t i = 0; i < answered; ++i) {
        const std::string low = lower(statements[i]);
        if (startsWith(low, "set command id to ")) {
            commandId = trimmed(statements[i].substr(18));
            if (commandId.size() > 1 && (commandId[0] == '\'' || commandId[0] == '"'))
                commandId = commandId.substr(1, commandId.size() - 2);
        } else if (startsWith(low, "allocate channel ")) {
            channels.push_back(nthWord(statements[i], 2));
        } else if (startsWith(low, "backup ")) {
            backs = true;
        }
    }
    if (!channels.empty())
        channel = channels[0];
    const std::string hold = readState().get("dbs").get(db).get("set").get("rman-hold").str();
    struct stat held;
    const bool holds = backs && !hold.empty() && ::stat(hold.c_str(), &held) == 0;
    const std::vector<int64_t> sids =
        commandId.empty() ? std::vector<int64_t>() : openRmanSessions(db, commandId, channels, holds);
    while (!sids.empty() && holds && ::stat(hold.c_str(), &held) == 0 && rmanSessionEnded(sids).empty())
        ::usleep(100000);
    if (const std::string ended = sids.empty() ? std::string() : rmanSessionEnded(sids); !ended.empty()) {
        closeRmanSessions(sids);
        record["statements"] = journalled;
        record["killed"] = true;
        out += "\nRMAN-00571: ===========================================================\n"
               "RMAN-00569: =============== ERROR MESSAGE STACK FOLLOWS ===============\n"
               "RMAN-00571: ===========================================================\n"
               "RMAN-03009: failure of backup command on " + channel + " channel at " +
               localDate("%m/%d/%Y %H:%M:%S") + "\n" + ended + "\n";
        return 1;
    }
    int code = 0;
    withState([&](Json& s) {
        if (db.empty() || !s.get("dbs").has(db))
            return false;
        Json& dbState = s["dbs"][db];
        dbState["rman"];
        Session session{db, dbState["rman"], dbState, out, {}, s};
        for (size_t i = 0; i < answered && code == 0; ++i)
            code = session.answer(statements[i]);
        return true;
    });
    closeRmanSessions(sids);
    record["statements"] = journalled;
    if (!fault.isNull())
        return static_cast<int>(fault.get("exit").num(0));
    if (code == 0)
        out += "\nRecovery Manager complete.\n";
    return code;
}

void recordRmanRun(const std::string& db, const std::string& script, int code, const std::string& out)
{
    if (db.empty())
        return;
    // The run's command id: SET COMMAND ID's, else a unique number, as RMAN gives one.
    std::string commandId;
    for (const std::string& statement : statementsOf(script)) {
        const std::string low = lower(statement);
        if (!startsWith(low, "set command id to "))
            continue;
        commandId = trimmed(statement.substr(18));
        if (commandId.size() > 1 && (commandId[0] == '\'' || commandId[0] == '"'))
            commandId = commandId.substr(1, commandId.size() - 2);
    }
    Json lines = Json::array();
    bool errors = false;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        line = trimmed(line);
        if (line.empty())
            continue;
        errors = errors || startsWith(line, "ORA-") || startsWith(line, "RMAN-");
        lines.push(line);
    }
    withState([&](Json& s) {
        if (!s.get("dbs").has(db))
            return false;
        Json& sessions = s["dbs"][db]["rman"]["sessions"];
        const int64_t recid = static_cast<int64_t>(sessions.size()) + 1;
        Json session = Json::object();
        session["recid"] = recid;
        session["command_id"] = commandId.empty() ? std::to_string(::time(nullptr)) + "_" + std::to_string(recid)
                                                  : commandId;
        session["status"] = code != 0 ? "FAILED" : errors ? "COMPLETED WITH WARNINGS" : "COMPLETED";
        session["output"] = lines;
        sessions.push(session);
        return true;
    });
}

std::string rcvOfRecord(const std::string& line)
{
    // connect,command,log,db,inst,auth,listener,home: the command is what stands between.
    size_t first = line.find(',');
    if (first == std::string::npos)
        return std::string();
    size_t end = line.size();
    while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r'))
        --end;
    for (int i = 0; i < 6 && end != std::string::npos; ++i) {
        end = line.rfind(',', end - 1);
        if (end == std::string::npos || end <= first)
            return std::string();
    }
    const std::string command = line.substr(first + 1, end - first - 1);
    const bool rcv = command.size() > 4 && command[0] == '/' && command.compare(command.size() - 4, 4, ".rcv") == 0;
    return rcv ? command : std::string();
}

}  // namespace oraclesim
