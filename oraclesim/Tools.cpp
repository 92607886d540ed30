// The Oracle tools as the stand-in plays them.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>

#include "oraclesim/Sim.h"

namespace oraclesim {

namespace {

// One run of a tool. The output is gathered in out and reaches stdout only in finish, so whatever
// the session collects can still be cut, laid out again or handed to a log before it is printed.
struct Call {
    std::string tool;
    std::string input;
    // A snapshot that runTool reads at the start. Calls such as setDbRunning are not given it, so
    // code that must see their effect has to read the state again, as runTool does after a failed
    // STARTUP.
    Json state;
    Json record;
    std::string out;
    // Path to text, with a null value for a file that could not be read. The journal gets it as it
    // stands, and runTool joins its texts to look for a fault rule.
    Json files = Json::object();
    // The input as the caller gave it, when the session runs on less of it.
    std::string given;

    void say(const std::string& line) { out += line + "\n"; }
    // A failed read is kept as null, so the journal tells a missing file from an empty one.
    // Reading the same path again replaces the earlier entry.
    void readNamedFile(const std::string& path)
    {
        bool ok = false;
        std::string text = readFile(path, &ok);
        files[path] = ok ? Json(text) : Json();
    }
    // Ends the call: prints, then journals, and hands the code back so that callers can write
    // "return call.finish(...)". Call it once per run, as a second call would print the output and
    // add a journal entry again.
    int finish(int code)
    {
        if (tool == "sqlplus")
            out = nlsShown(state, out);
        std::fputs(out.c_str(), stdout);
        std::fflush(stdout);
        // given is empty unless runTool took a line out of the input, so in the plain case input
        // itself is journalled. Passwords are masked in either.
        record["stdin"] = maskPasswords(given.empty() ? input : given, state);
        record["files"] = files;
        record["exit"] = code;
        appendJournal(record);
        return code;
    }
};

// argv[0] is part of the text, so a fault rule can match on the tool's own path as well as on its
// arguments.
std::string joinArgs(int argc, char** argv)
{
    std::string text;
    for (int i = 0; i < argc; ++i)
        text += (i ? " " : "") + std::string(argv[i]);
    return text;
}

// getenv returns null for an unset variable, and a std::string must not be built from null, hence
// the empty string.
std::string sidOf() { return std::getenv("ORACLE_SID") ? std::getenv("ORACLE_SID") : ""; }

// The database a connection reaches: by service (name, unique name or instance) or,
// without one, by ORACLE_SID.
std::string findDb(const Json& state, const std::string& service)
{
    const std::string key = service.empty() ? sidOf() : service;
    const Json& dbs = state.get("dbs");
    for (const std::string& name : dbs.keys()) {
        const Json& db = dbs.get(name);
        // Database and unique names are compared without case, and only for a given service. An
        // ORACLE_SID has to equal an instance name: with database PROD and instance PROD1, "@prod"
        // finds PROD, while ORACLE_SID=PROD does not.
        if (!service.empty() && (lower(name) == lower(key) || lower(db.get("unique").str()) == lower(key)))
            return name;
        for (const Json& inst : db.get("instances").items()) {
            // Instance names are compared with their case. A service may reach an instance on any
            // node, but ORACLE_SID counts only for an instance on this node.
            if (inst.get("name").str() == key && (service.empty() ? localNode(inst.get("node").str()) : true))
                return name;
        }
    }
    return std::string();
}

// "" when the login works, else the Oracle error line; the database it reached in reached.
std::string login(const Json& state, const std::string& text, std::string* reached = nullptr)
{
    std::string rest = trimmed(text);
    // Operating system logon: no user or password is checked, the instance just has to run. It
    // returns before reached is set, so a caller that needs the database asks connectedDb.
    if (rest.compare(0, 1, "/") == 0) {
        const std::string db = findDb(state, "");
        // An ORACLE_SID that matches no instance gets the same error as a database that is down.
        if (db.empty() || !state.get("dbs").get(db).get("running").boolean())
            return "ORA-01034: ORACLE not available";
        return std::string();
    }
    size_t slash = rest.find('/');
    if (slash == std::string::npos)
        return "ORA-01017: invalid username/password; logon denied";
    const std::string user = rest.substr(0, slash);
    // The text is eaten from the left: user, password, then service. For sys/"p@q"@PROD as sysdba
    // the user is sys, the password p@q, and "@PROD as sysdba" remains, from which PROD is the
    // service.
    rest.erase(0, slash + 1);
    std::string password;
    if (!rest.empty() && rest[0] == '"') {
        size_t close = rest.find('"', 1);
        // Without a closing quote the whole remainder is the password and no service is left.
        password = rest.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        rest = close == std::string::npos ? std::string() : rest.substr(close + 1);
    } else {
        // A plain password ends at the first "@" or blank, so one that contains either must be
        // quoted.
        size_t end = rest.find_first_of("@ ");
        password = rest.substr(0, end);
        rest = end == std::string::npos ? std::string() : rest.substr(end);
    }
    std::string service;
    if (!rest.empty() && rest[0] == '@') {
        size_t end = rest.find(' ');
        service = rest.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    }
    // An Easy Connect text goes through the listener at its address.
    std::string db;
    if (service.find('/') != std::string::npos) {
        // serviceConnect returns an empty name when it cannot connect and leaves the error text in
        // refused.
        std::string refused;
        db = serviceConnect(state, service, refused);
        if (db.empty())
            return refused;
    } else {
        db = findDb(state, service);
    }
    if (db.empty())
        return "ORA-12154: TNS:could not resolve the connect identifier specified";
    // Set before the running and password checks, so reached can hold a name although the login
    // fails. Look at it only when the returned error is empty.
    if (reached)
        *reached = db;
    const Json& model = state.get("dbs").get(db);
    // Tested before the password: a database that is down answers ORA-01034 whatever the
    // credentials are.
    if (!model.get("running").boolean())
        return "ORA-01034: ORACLE not available";
    // A clone's dictionary is its source's: the same users and passwords.
    const Json& users = model.get("user").str().empty() && model.has("clone")
                            ? state.get("dbs").get(model.get("clone").get("source").str())
                            : model;
    // The user name is compared without case, the password exactly. A wrong user and a wrong
    // password give the same error.
    if (lower(user) != lower(users.get("user").str()) || password != users.get("password").str())
        return "ORA-01017: invalid username/password; logon denied";
    return std::string();
}

// The database a connect text that logged in reaches.
std::string connectedDb(const Json& state, const std::string& target)
{
    // Works on the first word alone, so a trailing "as sysdba" does not matter: scott/x@PROD as
    // sysdba gives PROD. A text that starts with "/" or has no "@" falls back to ORACLE_SID.
    const std::vector<std::string> w = words(target);
    const std::string first = w.empty() ? std::string() : w[0];
    size_t at = first.find('@');
    return findDb(state, first.empty() || first[0] == '/' || at == std::string::npos ? "" : first.substr(at + 1));
}

// Quoted or plain words of an "@file" line after the file.
std::vector<std::string> scriptArgs(const std::string& text)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ')
            ++i;
        if (i >= text.size())
            break;
        std::string w;
        if (text[i] == '\'' || text[i] == '"') {
            // The word ends at the same quote character that opened it, so the other kind can
            // stand inside. A quoted empty word is kept as an argument, which holds the later ones
            // in their positions.
            char q = text[i++];
            while (i < text.size() && text[i] != q)
                w += text[i++];
            // Steps over the closing quote. If that is missing, i ends one past the size, which
            // the loop conditions accept as the end.
            ++i;
        } else {
            while (i < text.size() && text[i] != ' ')
                w += text[i++];
        }
        out.push_back(w);
    }
    return out;
}

std::string tzConvert(const std::string& utc, const std::string& zone)
{
    struct stat st;
    // The zone must exist as a zoneinfo file, because the C library takes an unknown TZ without
    // reporting an error. A name with ".." is refused since it is joined to a path.
    if (zone.empty() || zone.find("..") != std::string::npos || ::stat(("/usr/share/zoneinfo/" + zone).c_str(), &st) != 0)
        return "ORA-01882: timezone region not found";
    struct tm parts = {};
    if (!::strptime(utc.c_str(), "%Y-%m-%d %H:%M:%S", &parts))
        return "ORA-01861: literal does not match format string";
    // timegm reads the fields as UTC whatever TZ says. Then TZ is set and tzset called, as
    // localtime_r need not look at TZ by itself. Noon UTC on a July day becomes 14:00:00 for
    // Europe/Berlin. TZ stays changed for the rest of the process.
    time_t t = ::timegm(&parts);
    ::setenv("TZ", zone.c_str(), 1);
    ::tzset();
    struct tm local = {};
    ::localtime_r(&t, &local);
    char buf[64];
    size_t n = ::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(buf, n);
}

// The form in which statements are compared: lower case, no closing semicolons or blanks, single
// blanks between words. "Shutdown  Immediate ;" becomes "shutdown immediate". Quoted literals lose
// their case too, so code that needs a path or a name from the statement must take it from the
// original text.
std::string normalised(const std::string& statement)
{
    std::string text = lower(trimmed(statement));
    while (!text.empty() && (text.back() == ';' || text.back() == ' '))
        text.pop_back();
    std::string out;
    for (const std::string& w : words(text))
        out += (out.empty() ? "" : " ") + w;
    return out;
}

// The first line of input that pattern picks out and that is a SQL*Plus command, with
// rest the input without it; "" when there is none.
std::string commandLineOf(const std::string& pattern, const std::string& input, std::string& rest)
{
    static const std::regex command("^(startup|shutdown|recover|archive)\\b.*", std::regex::icase);
    std::istringstream lines(input);
    std::string found;
    rest.clear();
    for (std::string line; std::getline(lines, line);) {
        const std::string text = trimmed(line);
        // Both tests must hold: pattern may match anywhere in the trimmed line, with its case,
        // while command wants one of the four words at the start. An empty pattern picks nothing,
        // so all lines go to rest.
        if (found.empty() && !pattern.empty() && std::regex_search(text, std::regex(pattern)) &&
            std::regex_match(text, command)) {
            // Only the first such line is taken out. With pattern "startup", the input "startup",
            // "@a.sql", "startup" returns "startup" and leaves "@a.sql", "startup" in rest.
            found = text;
            continue;
        }
        rest += line + "\n";
    }
    return found;
}

// One command of a logged-in session.
void answerRaw(Call& call, const std::string& db, const std::string& command)
{
    // The prepared answers of this database, keyed by a script's base name or by a statement's
    // text.
    const Json& answers = call.state.get("dbs").get(db).get("set");
    // Reads the first character, so command must not be empty; sqlplus skips empty lines before it
    // gets here.
    if (command[0] == '@') {
        std::string rest = command.substr(1);
        size_t blank = rest.find(' ');
        const std::string file = rest.substr(0, blank);
        const std::vector<std::string> args = scriptArgs(blank == std::string::npos ? "" : rest.substr(blank));
        call.readNamedFile(file);
        struct stat st;
        // With no slash in the path rfind gives npos, and npos + 1 wraps to 0, so the whole name
        // is the base.
        const std::string base = file.substr(file.rfind('/') + 1);
        const std::string sql = readFile(file);
        // Marks where this script's output begins, so that the number formatting below leaves
        // earlier output of the session alone.
        const size_t before = call.out.size();
        // The order of the branches is the order of precedence: a missing file, then a database
        // whose state refuses the query, then a prepared answer, and only after these the scripts
        // that are worked out here. A prepared answer therefore replaces a computed one of the
        // same name.
        if (::stat(file.c_str(), &st) != 0) {
            call.say("SP2-0310: unable to open file \"" + file + "\"");
        } else if (dictionaryRefused(call.state, call.state.get("dbs").get(db), sql)) {
            call.say(kNotOpen);
        } else if (answers.has(base)) {
            call.say(answers.get(base).str());
        } else if (std::string rows; changeTrackingScript(call.state, db, sql, rows)) {
            // A true result with empty text means that the script was recognised and prints
            // nothing; say would add a blank line. The same holds for the other tests of this kind
            // below.
            if (!rows.empty())
                call.say(rows);
        } else if (base == "TZconvert.sql") {
            call.say(tzConvert(args.size() > 0 ? args[0] : "", args.size() > 1 ? args[1] : ""));
        } else if (base == "validateCredentials.sql") {
            call.say("keldora");
        } else if (std::string text; rmanSqlAnswer(call.state, db, base, args, text, sql) ||
                                     describeScript(call.state, db, file, args, text)) {
            if (!text.empty())
                call.say(text);
        } else {
            // A script that exists but that none of the branches answers ends with the same
            // message as one that is missing.
            call.say("SP2-0310: unable to open file \"" + file + "\"");
        }
        // The column width is applied first and the NLS number format to its result, both with the
        // script's text at hand.
        call.out = call.out.substr(0, before) +
                   nlsNumbers(call.state, sql, numwidthShown(call.state, sql, call.out.substr(before)));
        return;
    }
    // key serves for comparing; statement, below, keeps the case that a file name needs.
    const std::string key = normalised(command);
    if (key == "startup") {
        // The STARTUP that brings an idle instance up is taken care of at the CONNECT in sqlplus.
        // One that gets as far as this is told that the instance runs.
        call.say("ORA-01081: cannot start already-running ORACLE - shut it down first");
        return;
    }
    if (key == "shutdown immediate" || key == "shutdown abort" || key == "shutdown") {
        std::string why;
        setDbRunning(db, false, why);
        call.say("Database closed.");
        call.say("Database dismounted.");
        call.say("ORACLE instance shut down.");
        return;
    }
    static const std::regex pfile("create pfile\\s*=\\s*'([^']*)'\\s+from\\s+spfile", std::regex::icase);
    std::smatch m;
    // A named variable because the matches in m point into it: m[1], the path between the quotes,
    // would dangle if the search ran on a temporary.
    const std::string statement = trimmed(command);
    if (std::regex_search(statement, m, pfile)) {
        call.say(createPfile(call.state, db, m[1]));
        return;
    }
    // Both sides are normalised, so a prepared statement may differ from the typed one in case,
    // blanks and closing semicolon. This comes before the computed answers below and so overrides
    // them.
    for (const std::string& k : answers.keys()) {
        if (normalised(k) == key) {
            call.say(answers.get(k).str());
            return;
        }
    }
    if (std::string text; backupPieceQuery(call.state.get("dbs").get(db), statement, text)) {
        if (!text.empty())
            call.say(text);
        return;
    }
    // The log backup test sees the statement first; the image copy test is asked only if that one
    // declines.
    if (std::string text; logBackupStatement(call.state.get("dbs").get(db), key, text) ||
                          imageCopyStatement(call.state, db, key, text)) {
        call.say(text);
        return;
    }
    if (std::string text; describeStatement(call.state, db, statement, text)) {
        if (!text.empty())
            call.say(text);
        return;
    }
    if (key == "select instance_name from v$instance") {
        const Json& d = call.state.get("dbs").get(db);
        // The database's own name stands unless an instance is on this node. For PROD with PROD1
        // here and PROD2 elsewhere the answer is PROD1. A clone keeps its database name whatever
        // its instances say.
        std::string name = db;
        for (const Json& inst : d.get("instances").items())
            if (localNode(inst.get("node").str()) && !d.has("clone"))
                name = inst.get("name").str();
        call.say(name);
        return;
    }
    const std::vector<std::string> w = words(command);
    call.say("SP2-0734: unknown command beginning \"" + (w.empty() ? std::string() : w[0]) +
             "...\" - rest of line ignored.");
}

// One command of a logged-in session, its rows laid out as the session's SET commands and
// those of the script it runs say.
void answer(Call& call, const std::string& db, const std::string& command, const Layout& layout)
{
    const size_t before = call.out.size();
    // A copy, so the SET commands of a script shape that script's rows and are gone for the next
    // command of the session.
    Layout here = layout;
    if (command[0] == '@') {
        const std::string rest = command.substr(1);
        here = layoutAfter(readFile(rest.substr(0, rest.find(' '))), layout);
    }
    answerRaw(call, db, command);
    // Only what this command added is laid out; output from before it has already been through
    // this with its own layout.
    call.out = call.out.substr(0, before) + linesizeShown(call.state, here, call.out.substr(before));
}

// The first command after `lines`' current place, ignoring blanks and "set" lines, is
// `word`; the stream is left where it was.
bool nextCommandIs(std::istringstream& lines, const std::string& word)
{
    const std::streampos at = lines.tellg();
    std::string line;
    bool found = false;
    while (std::getline(lines, line)) {
        const std::string low = lower(trimmed(line));
        // PROMPT lines with a text are skipped as well, since they do not touch the database. A
        // bare "prompt" counts as a command and ends the search.
        if (low.empty() || low.compare(0, 4, "set ") == 0 || low.compare(0, 7, "prompt ") == 0)
            continue;
        std::string w = low;
        while (!w.empty() && (w.back() == ';' || w.back() == ' '))
            w.pop_back();
        // The whole line has to be the word: "startup;" matches "startup", "startup mount" does
        // not.
        found = w == word;
        break;
    }
    // Reading to the end leaves the fail bit set, and seekg does nothing on a failed stream, so
    // the flags must be cleared before the position is restored.
    lines.clear();
    lines.seekg(at);
    return found;
}

// HO[ST] command, or "!" on UNIX: SQL*Plus runs the command through the shell as its own
// user, connected or not, without the SQL terminator at its end.
bool hostCommand(Call& call, const std::string& text)
{
    // False means that the line is no HOST command and the caller must go on with it; true means
    // it is dealt with, even if nothing ran. "HOST ls -l;" runs "ls -l".
    std::string command;
    if (!text.empty() && text[0] == '!') {
        command = text.substr(1);
    } else {
        const size_t blank = text.find_first_of(" \t");
        const std::string first = lower(text.substr(0, blank));
        // The first word is compared as a whole, so a line that starts with "hostname" is not
        // taken for HOST.
        if (first != "ho" && first != "hos" && first != "host")
            return false;
        command = blank == std::string::npos ? std::string() : text.substr(blank + 1);
    }
    command = trimmed(command);
    if (!command.empty() && command.back() == ';')
        command.pop_back();
    // HOST without a command starts no shell and counts as handled.
    if (command.empty())
        return true;
    std::fflush(stdout);
    // The command's stdout is added to call.out and so keeps its place among the session's lines.
    // Its stderr is not captured and can appear ahead of them, because call.out is printed at the
    // end. The exit status is not used, and if popen fails nothing is added.
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            call.out.append(buf, n);
        ::pclose(p);
    }
    return true;
}

int sqlplus(Call& call, int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "-version" || std::string(argv[i]) == "-V") {
            const char* home = std::getenv("ORACLE_HOME");
            // The release comes from the home that ORACLE_HOME names; an unset variable or a home
            // without a version gets the default below.
            std::string version = call.state.get("homes").get(home ? home : "").get("version").str();
            if (version.empty())
                version = "19.0.0.0.0";
            call.say("");
            // atoi stops at the first dot, so 19.3.0.0.0 counts as 19 and gets the second line,
            // while 12.2.0.1.0 counts as 12 and does not.
            call.say("SQL*Plus: Release " + version + " - Production");
            // From 18c on a second line names the release update.
            if (std::atoi(version.c_str()) >= 18)
                call.say("Version " + version);
            call.say("");
            return call.finish(0);
        }
    }
    std::istringstream lines(call.input);
    std::string line, db;
    bool connected = false;
    Layout layout;
    call.out += siteProfileOutput(call.state);
    while (std::getline(lines, line)) {
        const std::string text = trimmed(line);
        const std::string low = lower(text);
        // A SET line changes the layout for all commands after it, also when it comes before the
        // CONNECT, and prints nothing.
        if (low.compare(0, 4, "set ") == 0)
            layout = layoutAfter(text, layout);
        if (text.empty() || low.compare(0, 4, "set ") == 0)
            continue;
        if (low == "exit" || low == "quit" || low.compare(0, 5, "exit ") == 0)
            break;
        if (hostCommand(call, text))
            continue;
        if (low.compare(0, 8, "connect ") == 0 || low.compare(0, 5, "conn ") == 0) {
            const std::string target = text.substr(text.find(' ') + 1);
            std::string reached;
            const std::string error = login(call.state, target, &reached);
            // "/ as sysdba" reaches an idle instance, which only "startup" brings up.
            const bool slash = trimmed(target).compare(0, 1, "/") == 0;
            const bool sysdba = slash || lower(target).find("as sysdba") != std::string::npos;
            // ORA-01034 alone is not enough: the session must go on to start the instance, either
            // by STARTUP as the next command after "/" or through a script for any SYSDBA logon.
            // Otherwise the error is reported as for any failed CONNECT.
            if (error.compare(0, 9, "ORA-01034") == 0 &&
                ((slash && nextCommandIs(lines, "startup")) || (sysdba && nextScriptStartsInstance(lines)))) {
                std::string why;
                // The instance to start is the one of ORACLE_SID, even if the connect text names a
                // service.
                const std::string idle = findDb(call.state, "");
                if (!setDbRunning(idle, true, why)) {
                    call.say("ORA-01078: failure in processing system parameters");
                    return call.finish(1);
                }
                std::string refused;
                // The mode reached decides which lines follow: "nomount" shows the started line
                // alone, "open" adds the mounted and opened lines, and any other mode adds only
                // the mounted one. A text in refused is put after them.
                const std::string mode = startedMode(idle, scriptStartMode(call.input), refused);
                setDbMode(idle, mode);
                std::string started = "ORACLE instance started.\n";
                if (mode != "nomount")
                    started += "Database mounted.\n";
                if (mode == "open")
                    started += "Database opened.\n";
                if (!refused.empty())
                    started += refused + "\n";
                // END BACKUP with no datafile in backup mode: the files of an image taken
                // without BEGIN BACKUP (a standby's), "--set backupmode=none". Files of an
                // image taken in backup mode are in it once restored; END BACKUP takes them
                // out of it without the redo from their backup checkpoint (Oracle's backup
                // and recovery guide: never END BACKUP on files restored from a backup, only
                // media recovery brings them to a consistent state), so such a database is
                // marked "fractured": its blocks that changed during the backup stay torn.
                const bool mounted = refused.empty() && mode != "nomount";
                const bool noBackup =
                    mounted && call.state.get("dbs").get(idle).get("set").get("backupmode").str() == "none";
                // The rest of the session: its prompts, and the script that started it.
                const std::string rest = call.input.substr(std::min(call.input.size(), static_cast<size_t>(
                                                                        std::max<std::streamoff>(0, lines.tellg()))));
                // rest begins behind the CONNECT line. tellg gives -1 on a failed stream, which
                // becomes 0 and makes rest the whole input; the upper bound keeps substr from
                // throwing.
                std::istringstream after(rest);
                bool shown = false;
                // This loop replaces the main one for the rest of the session: it prints the
                // prompts and looks at the first "@" script, other lines get no answer, and the
                // call finishes right after it.
                for (std::string l; std::getline(after, l);) {
                    const std::string t = trimmed(l);
                    const std::string lt = lower(t);
                    if (lt == "exit" || lt == "quit" || lt.compare(0, 5, "exit ") == 0)
                        break;
                    if (lt == "prompt" || lt.compare(0, 7, "prompt ") == 0) {
                        call.say(t.size() > 7 ? t.substr(7) : std::string());
                    } else if (!shown && t.size() > 1 && t[0] == '@') {
                        // The startup lines go where the script stands, so prompts before it come
                        // first. Without a script they are added after the loop.
                        shown = true;
                        call.out += started;
                        const bool endsBackup = lower(readFile(words(t.substr(1))[0])).find(
                                                    "alter database end backup") != std::string::npos;
                        if (noBackup && endsBackup)
                            call.out += sqlErrorReport("alter database end backup;", "ORA-01142: cannot end online "
                                                                                      "backup - none of the files are "
                                                                                      "in backup");
                        else if (mounted && endsBackup)
                            withState([&](Json& st) {
                                // The database is looked up again in the state handed in here,
                                // because call.state was read earlier. If it is no longer there,
                                // nothing is changed.
                                if (!st.get("dbs").has(idle))
                                    return false;
                                st["dbs"][idle]["fractured"] = true;
                                return true;
                            });
                    }
                }
                if (!shown)
                    call.out += started;
                return call.finish(0);
            }
            if (!error.empty()) {
                call.say("ERROR:");
                call.say(error);
                call.say("");
                // Only a logon on the command line ends SQL*Plus; after a CONNECT that
                // failed it goes on, unconnected.
                if (easy(call.state, "connect-exits")) {
                    call.say("SP2-0751: Unable to connect to Oracle.  Exiting SQL*Plus");
                    return call.finish(1);
                }
                // A failed CONNECT also drops an earlier connection, so the statements after it
                // get SP2-0640 and do not run against the old database.
                connected = false;
                continue;
            }
            connected = true;
            // login leaves reached empty for a "/" logon, and connectedDb then finds the database
            // through ORACLE_SID.
            db = reached.empty() ? connectedDb(call.state, target) : reached;
            call.out += siteProfileOutput(call.state);
            continue;
        }
        if (low == "prompt" || low.compare(0, 7, "prompt ") == 0) {
            call.say(text.size() > 7 ? text.substr(7) : std::string());
            continue;
        }
        // Checked this late so that SET, HOST, CONNECT and PROMPT work without a connection.
        if (!connected) {
            call.say("SP2-0640: Not connected");
            continue;
        }
        answer(call, db, text, layout);
    }
    return call.finish(0);
}

int rman(Call& call, int argc, char** argv)
{
    // script gathers everything to run, first the command files of the arguments and then the
    // input. CONNECT lines are carried out while reading; the rest waits until the whole text is
    // there, because one bad line must stop all of it.
    std::string script, db;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.compare(0, 8, "cmdfile=") == 0)
            script += readFile(a.substr(8)) + "\n";
    }
    std::istringstream lines(call.input);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string text = trimmed(line);
        const std::string low = lower(text);
        if (low == "exit" || low == "exit;")
            break;
        if (low.compare(0, 15, "connect target ") == 0 || low.compare(0, 16, "connect catalog ") == 0) {
            // A catalog connection is accepted without a login and without output.
            if (low.compare(0, 15, "connect target ") != 0)
                continue;
            std::string target = trimmed(text.substr(15));
            // A connect string is one word to RMAN: with a blank in it ("... as
            // sysbackup") only as a quoted string.
            if (target.size() > 1 && (target[0] == '\'' || target[0] == '"') && target.back() == target[0]) {
                target = target.substr(1, target.size() - 2);
            } else {
                // Looks for the first blank outside double quotes. In sys/"a b"@PROD there is
                // none; in sys/x@PROD as sysbackup the scan stops before "as", which the message
                // then names as the bad identifier.
                char quote = 0;
                size_t blank = std::string::npos;
                for (size_t i = 0; i < target.size() && blank == std::string::npos; ++i) {
                    if (quote)
                        quote = target[i] == quote ? 0 : quote;
                    else if (target[i] == '"')
                        quote = '"';
                    else if (target[i] == ' ' || target[i] == '\t')
                        blank = i;
                }
                if (blank != std::string::npos) {
                    call.say("RMAN-00571: ===========================================================");
                    call.say("RMAN-00569: =============== ERROR MESSAGE STACK FOLLOWS ===============");
                    call.say("RMAN-00571: ===========================================================");
                    call.say("RMAN-00558: error encountered while parsing input commands");
                    call.say("RMAN-01009: syntax error: found \"identifier\": expecting one of: \"newline, ;\"");
                    // target was trimmed, so a word follows the blank and index 0 exists.
                    call.say("RMAN-01008: the bad identifier was: " + words(target.substr(blank))[0]);
                    return call.finish(1);
                }
            }
            const std::string error = login(call.state, target);
            // login was not asked for the database it reached, hence the second lookup.
            if (error.empty())
                db = connectedDb(call.state, target);
            if (!error.empty()) {
                call.say("RMAN-00571: ===========================================================");
                call.say("RMAN-00569: =============== ERROR MESSAGE STACK FOLLOWS ===============");
                call.say("RMAN-00571: ===========================================================");
                call.say("RMAN-04005: error from target database: ");
                call.say(error);
                return call.finish(1);
            }
            continue;
        }
        if (!text.empty() && text[0] == '@') {
            const std::string file = text.substr(1);
            call.readNamedFile(file);
            // The file's text takes the place of the "@" line. An "@" line inside that file is not
            // expanded here and stays in script as text.
            script += readFile(file) + "\n";
            continue;
        }
        script += text + "\n";
    }
    // RMAN reads at most 4000 characters of one line: a longer line, typed or in a command
    // file, fails the parse and nothing of the input runs.
    {
        std::istringstream read(script);
        for (std::string one; std::getline(read, one);) {
            // A line of 4000 characters passes, one of 4001 fails. The check runs before any
            // statement is carried out, so a failure leaves the databases untouched.
            if (one.size() <= 4000)
                continue;
            call.say("RMAN-00571: ===========================================================");
            call.say("RMAN-00569: =============== ERROR MESSAGE STACK FOLLOWS ===============");
            call.say("RMAN-00571: ===========================================================");
            call.say("RMAN-00558: error encountered while parsing input commands");
            call.say("RMAN-01006: error signaled during parse");
            writeRmanLog(argc, argv, call.out);
            return call.finish(1);
        }
    }
    // "target /" on the command line: the database of ORACLE_SID.
    for (int i = 1; db.empty() && i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "target" && std::string(argv[i + 1]) == "/")
            db = findDb(call.state, "");
    }
    // A clone's run is handled whole by cloneRman, past rmanSession, so the journal gets an empty
    // list of statements.
    if (int code = 0; cloneRman(db, script, call.out, code)) {
        call.record["statements"] = Json::array();
        return call.finish(code);
    }
    // A negative value means no refusal; zero or more is the exit code to end with.
    if (const int refused = recoverRefusal(call.state, db, script, call.out); refused >= 0)
        return call.finish(refused);
    Json fault;
    int code = rmanSession(db, script, call.record, call.out, fault);
    // Restore and then switch follow only while there is no fault and the code is still 0, so a
    // step that fails keeps the later ones from changing anything.
    if (fault.isNull() && code == 0)
        code = restoreRman(db, script, call.out);
    if (fault.isNull() && code == 0)
        code = switchRman(db, script, call.out);
    // The log and the recorded run must hold the fault's text too, which is not part of call.out.
    const std::string shown = fault.isNull() ? call.out : call.out + fault.get("stdout").str() + "\n";
    writeRmanLog(argc, argv, shown);
    recordRmanRun(db, script, fault.isNull() ? code : static_cast<int>(fault.get("exit").num(0)), shown);
    if (fault.isNull())
        return call.finish(code);
    // Prints and journals the session's own output before the fault is played, so that both are
    // there even if the fault does not return soon.
    call.finish(code);
    return answerFault(fault);
}

}  // namespace

// Order matters here: input, state and named files are read first, then a fault rule may take the
// call, and only then do the handlers get their turn, the special ones before the general.
int runTool(const std::string& tool, int argc, char** argv)
{
    Call call;
    call.tool = tool;
    // The whole input is read up front, because a fault rule is matched against all of it before
    // anything is answered.
    call.input = readAll(0);
    call.state = readState();
    const bool helper = tool == "sqlplusShell" || tool == "rmanShell";
    call.record = baseRecord(tool, argc, argv, helper);
    // Files a command line names are journalled as they read now.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (tool == "sqlplus" && a.size() > 1 && a[0] == '@')
            call.readNamedFile(a.substr(1));
        for (const char* key : {"cmdfile=", "text="}) {
            const std::string k(key);
            if (a.compare(0, k.size(), k) == 0)
                call.readNamedFile(a.substr(k.size()));
        }
    }
    if (tool == "rmanShell") {
        // Here the command file is named in the input, not in an argument; it is added so that its
        // text is journalled and searched for a fault like the others.
        const std::string rcv = rcvOfRecord(call.input);
        if (!rcv.empty())
            call.readNamedFile(rcv);
    }
    // Stays -1 when no rule applies; zero or more is the rule that takeFault chose.
    int index = -1;
    std::string scripts;
    // Holds the files known so far. Scripts that the session opens later from its "@" lines are
    // not in it.
    for (const std::string& path : call.files.keys())
        scripts += call.files.get(path).str() + "\n";
    Json rule = takeFault(tool, joinArgs(argc, argv) + "\n" + call.input, index, scripts);
    call.record["rule"] = index >= 0 ? Json(index) : Json();
    // WHENEVER SQLERROR fires on SQL and PL/SQL errors only: a SQL*Plus command (STARTUP,
    // SHUTDOWN, RECOVER ...) of a session that fails prints its error and the session goes
    // on with its next line, the instance down after a failed STARTUP.
    std::string failedCommand;
    // If a SQL*Plus command is what the rule hits, the call is not ended: the error is printed
    // first and the session goes on with the remaining lines.
    if (index >= 0 && tool == "sqlplus" && !rule.get("ora").str().empty() && sysdbaHeredoc(argc, argv)) {
        std::string rest;
        failedCommand = commandLineOf(rule.get("match").str(), call.input, rest);
        if (!failedCommand.empty()) {
            call.out += rule.get("ora").str() + "\n";
            if (lower(failedCommand).compare(0, 7, "startup") == 0) {
                std::string why;
                setDbRunning(findDb(call.state, ""), false, why);
                // The snapshot still shows the instance as it was, so it is read again for the
                // session that follows.
                call.state = readState();
            }
            // The full input has to be saved before the shortened one replaces it, as the journal
            // shows what the caller sent.
            call.given = call.input;
            call.input = rest;
        }
    }
    if (index >= 0 && failedCommand.empty()) {
        // Journalled before the answer, so a hanging call shows too.
        call.record["stdin"] = maskPasswords(call.input, call.state);
        call.record["files"] = call.files;
        if (tool == "sqlplus" && !rule.get("ora").str().empty()) {
            // The exit code is known only once answerSqlError has run, so on this path the journal
            // entry comes after the answer.
            const int code = answerSqlError(rule, call.input + "\n" + scripts);
            call.record["exit"] = code;
            appendJournal(call.record);
            return code;
        }
        call.record["exit"] = rule.get("exit").num(0);
        appendJournal(call.record);
        if (tool == "rman") {
            writeRmanLog(argc, argv, rule.get("stdout").str() + "\n");
            // The failed run is a session of the database all the same.
            recordRmanRun(findDb(call.state, ""), call.input + "\n" + scripts, static_cast<int>(rule.get("exit").num(0)),
                          rule.get("stdout").str());
        }
        return answerFault(rule);
    }
    // The sessions below take their statements whole: their rows are laid out as the
    // SET commands of the input and the script files leave them.
    auto laidOut = [&](int code) {
        // The layout is the one left after the last SET command of input and scripts, and it
        // applies to all the rows, unlike in sqlplus, where each command is laid out by itself.
        if (tool == "sqlplus")
            call.out = linesizeShown(call.state, layoutAfter(call.input + "\n" + scripts), call.out);
        return call.finish(code);
    };
    {
        // Asked for every tool; a negative code means that it is not concerned. argv + 1 requires
        // argc to be at least 1.
        const int code = asmTool(tool, std::vector<std::string>(argv + 1, argv + argc), call.out);
        if (code >= 0)
            return laidOut(code);
    }
    // The SYSDBA here-document sessions are tried from the narrowest case on: a clone, a switch,
    // then restoreSqlplus for all that are left. The general sqlplus further down therefore gets
    // only the other sessions.
    if (tool == "sqlplus" && sysdbaHeredoc(argc, argv) && cloneInstance(call.state))
        return laidOut(cloneSqlplus(call.input, call.out));
    if (tool == "nid")
        return call.finish(nid(argc, argv, call.input, call.out));
    if (tool == "sqlplus" && sysdbaHeredoc(argc, argv) && switchSession(call.input))
        return laidOut(switchSqlplus(findDb(call.state, ""), call.input, call.out));
    if (tool == "sqlplus" && sysdbaHeredoc(argc, argv))
        return laidOut(restoreSqlplus(call.state, findDb(call.state, ""), call.input, call.out));
    if (tool == "sqlplus")
        return sqlplus(call, argc, argv);
    if (tool == "rman")
        return rman(call, argc, argv);
    if (tool == "srvctl") {
        // srvctlOps has the first say; a negative result passes the command on to srvctl, and if
        // that declines too, the call ends at the bottom.
        const int done = srvctlOps(std::vector<std::string>(argv + 1, argv + argc), call.out);
        if (done >= 0)
            return call.finish(done);
        const int code = srvctl(call.state, std::vector<std::string>(argv + 1, argv + argc), call.out);
        if (code >= 0)
            return call.finish(code);
    }
    if (tool == "lsnrctl") {
        const int code = lsnrctl(call.state, std::vector<std::string>(argv + 1, argv + argc), call.out);
        if (code >= 0)
            return call.finish(code);
    }
    if (tool == "crsctl") {
        const int code = crsctl(call.state, std::vector<std::string>(argv + 1, argv + argc), call.out);
        if (code >= 0)
            return call.finish(code);
    }
    // A tool or command that nobody took ends with code 0 and is journalled like the rest.
    return call.finish(0);
}

}  // namespace oraclesim
