// sqlplus and rman as the generated restore scripts drive them: "/ as sysdba" (or
// "target /") on the command line and the statements on standard input. The instance
// is the model's database of ORACLE_SID; a database's "--set archdestcnt=N" is what
// the LOG_ARCHIVE_DEST count query prints (0 without it). SQL*Plus goes on past a failed
// statement unless WHENEVER SQLERROR says otherwise.

#include <cctype>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "oraclesim/Sim.h"

namespace oraclesim {

namespace {

bool exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string quoted(const std::string& statement, const std::string& after)
{
    static const std::regex q("'([^']*)'");
    const size_t at = lower(statement).find(after);
    if (at == std::string::npos)
        return std::string();
    std::smatch m;
    const std::string rest = statement.substr(at + after.size());
    return std::regex_search(rest, m, q) ? m[1].str() : std::string();
}

// A physical standby ("--set role=PHYSICAL STANDBY") whose Data Guard broker runs (its
// DMON process, "--set dmon=1"): the broker's default apply state is APPLY-ON, so Redo
// Apply starts as soon as the instance is mounted or opened.
bool brokerApplies(const Json& d)
{
    return d.get("set").get("dmon").str() == "1" && d.get("set").get("role").str() == "PHYSICAL STANDBY";
}

void setFlag(const std::string& db, const char* flag, bool value)
{
    withState([&](Json& s) {
        if (db.empty() || !s.get("dbs").has(db))
            return false;
        s["dbs"][db][flag] = value;
        return true;
    });
}

std::string upperName(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// ALTER PLUGGABLE DATABASE {name | ALL} {OPEN [READ ONLY | READ WRITE] | CLOSE
// [IMMEDIATE]} [INSTANCES = ALL] and {name | ALL} SAVE STATE of an open CDB: the
// statement's exit code under WHENEVER SQLERROR, -1 to go on. PDB$SEED is none of ALL
// and is altered by name only in a session that set "_oracle_script" (oracleScript), as
// Oracle Support's procedure for reopening the seed has it; else ORA-65017.
int pluggable(const std::string& db, const std::string& text, std::string& out, const std::string& action,
              bool oracleScript)
{
    static const std::regex form("alter\\s+pluggable\\s+database\\s+(\"?)([A-Za-z0-9_$#]+)\\1\\s+"
                                 "(open(\\s+read\\s+(only|write))?|close(\\s+immediate)?|save\\s+state)"
                                 "(\\s+instances\\s*=\\s*all)?\\s*;?",
                                 std::regex::icase);
    std::smatch m;
    std::string error;
    withState([&](Json& s) {
        Json& d = s["dbs"][db];
        if (!std::regex_match(text, m, form)) {
            error = "ORA-00922: missing or invalid option";
            return false;
        }
        // A database started from the model ("db start") runs open, its mode unset.
        if (!d.get("running").boolean() || (d.get("mode").str() != "open" && !d.get("mode").str().empty())) {
            error = "ORA-01109: database not open";
            return false;
        }
        const std::string name = m[1].str().empty() ? upperName(m[2].str()) : m[2].str();
        const std::string what = lower(m[3].str());
        if (name == "PDB$SEED" && !oracleScript) {
            error = "ORA-65017: seed pluggable database may not be dropped or altered";
            return false;
        }
        std::vector<std::string> chosen;
        for (const std::string& p : d.get("pdbmodes").keys())
            if ((p != "PDB$SEED" && lower(name) == "all") || p == name)
                chosen.push_back(p);
        if (chosen.empty()) {
            error = "ORA-65011: Pluggable database " + name + " does not exist.";
            return false;
        }
        for (const std::string& p : chosen) {
            const std::string now = d.get("pdbmodes").get(p).str();
            if (what.compare(0, 4, "save") == 0) {
                if (now == "MOUNTED")
                    d["pdbsaved"].erase(p);
                else
                    d["pdbsaved"][p] = now;
            } else if (what.compare(0, 4, "open") == 0) {
                if (now != "MOUNTED" && lower(name) != "all") {
                    error = "ORA-65019: pluggable database " + p + " already open";
                    return false;
                }
                if (now == "MOUNTED")
                    d["pdbmodes"][p] = what.find("only") != std::string::npos ? "READ ONLY" : "READ WRITE";
            } else {
                d["pdbmodes"][p] = "MOUNTED";
            }
        }
        return true;
    });
    if (error.empty()) {
        out += "Pluggable database altered.\n";
        return -1;
    }
    out += sqlErrorReport(text, error);
    return wheneverExit(action, error);
}

// ALTER DATABASE {ENABLE BLOCK CHANGE TRACKING [USING FILE 'name' [REUSE]] | DISABLE BLOCK
// CHANGE TRACKING} of a mounted or open database; what it leaves is V$BLOCK_CHANGE_TRACKING's
// STATUS and FILENAME. Without USING FILE the file goes to DB_CREATE_FILE_DEST, and with no
// such destination the statement fails; a file that cannot be made (its folder missing)
// fails it. Empty when it succeeded, else the error stack.
std::string changeTracking(const std::string& db, const std::string& text)
{
    static const std::regex form("alter\\s+database\\s+(enable|disable)\\s+block\\s+change\\s+tracking"
                                 "(\\s+using\\s+file\\s+'([^']*)'(\\s+reuse)?)?\\s*;?",
                                 std::regex::icase);
    std::smatch m;
    if (!std::regex_match(text, m, form))
        return "ORA-00922: missing or invalid option";
    std::string error;
    withState([&](Json& s) {
        Json& d = s["dbs"][db];
        if (!d.get("running").boolean() || d.get("mode").str() == "nomount") {
            error = "ORA-01507: database not mounted";
            return false;
        }
        Json bct = Json::object();
        bct["status"] = "DISABLED";
        if (lower(m[1].str()) == "disable") {
            d["bct"] = bct;
            return true;
        }
        const bool enabled = d.has("bct") ? d.get("bct").get("status").str() == "ENABLED"
                                          : !d.get("set").get("bctfile").str().empty();
        if (enabled) {
            error = "ORA-19752: block change tracking is already enabled";
            return false;
        }
        std::string file = m[3].str();
        if (!m[2].matched) {
            const std::string dest = d.get("set").get("db_create_file_dest").str();
            if (dest.empty()) {
                error = "ORA-19773: must specify change tracking file name";
                return false;
            }
            file = dest + "/" + upperName(db) + "/changetracking/o1_mf_bct.chg";
        }
        if (file.empty()) {
            error = "ORA-19770: invalid change tracking file name";
            return false;
        }
        const std::string cannot = "ORA-19751: could not create the change tracking file\nORA-19750: change "
                                   "tracking file: '" + file + "'\n";
        if (exists(file) && !m[4].matched) {
            error = cannot + "ORA-27038: created file already exists";
            return false;
        }
        std::ofstream made(file, std::ios::trunc);
        if (!made) {
            error = cannot + "ORA-27040: file create error, unable to create file";
            return false;
        }
        bct["status"] = "ENABLED";
        bct["filename"] = file;
        d["bct"] = bct;
        return true;
    });
    return error;
}

}  // namespace

bool sysdbaHeredoc(int argc, char** argv)
{
    bool slash = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (!a.empty() && a[0] == '@')
            return false;
        slash = slash || (a == "/" && i + 2 < argc && std::string(argv[i + 1]) == "as" &&
                          lower(argv[i + 2]) == "sysdba");
    }
    return slash;
}

int restoreSqlplus(const Json& state, const std::string& db, const std::string& input, std::string& out)
{
    std::istringstream lines(input);
    std::string line;
    auto say = [&](const std::string& l) { out += l + "\n"; };
    // Without WHENEVER SQLERROR a failed statement is printed and the session goes on,
    // ending with status 0.
    std::string action = "continue";
    bool oracleScript = false;
    static const std::regex whenever("whenever\\s+sqlerror\\s+(.*?)\\s*;?", std::regex::icase);
    auto failed = [&](const std::string& error) {
        say(error);
        return wheneverExit(action, error);
    };
    while (std::getline(lines, line)) {
        const std::string text = trimmed(line);
        const std::string low = lower(text);
        std::smatch wm;
        if (std::regex_match(low, wm, whenever)) {
            action = wm[1].str();
            continue;
        }
        if (text.empty() || low.compare(0, 4, "set ") == 0 || low.compare(0, 9, "whenever ") == 0)
            continue;
        if (low == "exit;" || low == "exit" || low == "quit;")
            break;
        std::string why;
        int code = -1;
        if (low.compare(0, 8, "shutdown") == 0) {
            setDbRunning(db, false, why);
            say("ORACLE instance shut down.");
        } else if (low.compare(0, 7, "startup") == 0) {
            const std::string pfile = quoted(text, "pfile");
            // STARTUP is a SQL*Plus command: its errors are printed, WHENEVER SQLERROR does
            // not fire and the session goes on.
            if (!pfile.empty() && !exists(pfile)) {
                setDbRunning(db, false, why);
                say("ORA-01078: failure in processing system parameters");
                say("LRM-00109: could not open parameter file '" + pfile + "'");
            } else {
                setDbRunning(db, true, why);
                std::string refused;
                const std::string mode = startedMode(db, scriptStartMode(text), refused);
                setDbMode(db, mode);
                const Json d = readState().get("dbs").get(db);
                if (mode != "nomount" && brokerApplies(d))
                    setFlag(db, "apply", true);
                // STARTUP of a physical standby opens it read-only.
                setFlag(db, "readonly", mode == "open" && d.get("set").get("role").str() == "PHYSICAL STANDBY");
                say("ORACLE instance started.");
                if (mode != "nomount")
                    say("Database mounted.");
                if (mode == "open")
                    say("Database opened.");
                if (!refused.empty())
                    say(refused);
            }
        } else if (low.compare(0, 6, "select") == 0 && low.find("from v$instance") != std::string::npos) {
            const Json d = readState().get("dbs").get(db);
            const std::string m = d.get("mode").str();
            if (!d.get("running").boolean())
                code = failed("ORA-01034: ORACLE not available\nProcess ID: 0\nSession ID: 0 Serial number: 0");
            else
                say(m == "nomount" ? "STARTED" : m == "mounted" ? "MOUNTED" : "OPEN");
        } else if (low.compare(0, 13, "create spfile") == 0 &&
                   std::regex_search(low, std::regex("\\bfrom\\s+memory\\s*;?$"))) {
            // FROM MEMORY: the parameters the running instance uses now.
            if (!readState().get("dbs").get(db).get("running").boolean()) {
                code = failed("ORA-01034: ORACLE not available");
            } else {
                const std::string said = createSpfileFromMemory(state, db, quoted(text, "spfile"));
                if (said == "File created.")
                    say(said);
                else
                    code = failed(said);
            }
        } else if (low.compare(0, 13, "create spfile") == 0) {
            const std::string spfile = quoted(text, "spfile");
            const std::string pfile = quoted(text, "from pfile");
            if (!exists(pfile)) {
                code = failed("ORA-01078: failure in processing system parameters");
            } else {
                std::ofstream(spfile) << "spfile of " << db << " from " << pfile << "\n";
                if (!exists(spfile))
                    code = failed("ORA-27040: file create error, unable to create file");
                else
                    say("File created.");
            }
        } else if (low.find("log_archive_dest") != std::string::npos && low.compare(0, 6, "select") == 0) {
            const std::string n = state.get("dbs").get(db).get("set").get("archdestcnt").str();
            say(n.empty() ? "0" : n);
        } else if (low.find("db_unique_name") != std::string::npos && low.compare(0, 6, "select") == 0) {
            static const std::regex prefix("'([^']*)'\\s*\\|\\|\\s*value");
            std::smatch pm;
            const std::string unique = state.get("dbs").get(db).get("unique").str();
            say((std::regex_search(text, pm, prefix) ? pm[1].str() : std::string()) + (unique.empty() ? db : unique));
        } else if (low.find("'db_name'") != std::string::npos && low.compare(0, 6, "select") == 0) {
            static const std::regex prefix("'([^']*)'\\s*\\|\\|\\s*value");
            std::smatch pm;
            say((std::regex_search(text, pm, prefix) ? pm[1].str() : std::string()) + db);
        } else if (low.find("recover managed standby database") != std::string::npos &&
                   low.compare(0, 14, "alter database") == 0) {
            const Json d = readState().get("dbs").get(db);
            if (!d.get("running").boolean()) {
                code = failed("ORA-01034: ORACLE not available");
            } else if (low.find(" cancel") != std::string::npos) {
                setFlag(db, "apply", false);
                say("Database altered.");
            } else if (d.get("apply").boolean()) {
                // Redo Apply runs already (the broker's, or an earlier start).
                out += sqlErrorReport(text, "ORA-01153: an incompatible media recovery is active");
                code = wheneverExit(action, "ORA-01153: an incompatible media recovery is active");
            } else {
                setFlag(db, "apply", true);
                say("Database altered.");
            }
        } else if (low.compare(0, 6, "select") == 0 && low.find("from v$pdbs") != std::string::npos) {
            // select 'P' || name || ' ' || open_mode from v$pdbs
            static const std::regex row("'([^']*)'\\s*\\|\\|\\s*name\\s*\\|\\|\\s*'([^']*)'\\s*\\|\\|\\s*open_mode",
                                        std::regex::icase);
            std::smatch rm;
            const Json d = readState().get("dbs").get(db);
            if (!d.get("running").boolean()) {
                code = failed("ORA-01034: ORACLE not available");
            } else if (std::regex_search(text, rm, row)) {
                const Json& modes = d.get("pdbmodes");
                for (const std::string& p : modes.keys())
                    say(rm[1].str() + p + rm[2].str() + modes.get(p).str());
            }
        } else if (low.compare(0, 6, "select") == 0 && low.find("from dba_pdb_saved_states") != std::string::npos) {
            static const std::regex row("'([^']*)'\\s*\\|\\|\\s*con_name", std::regex::icase);
            std::smatch rm;
            const Json d = readState().get("dbs").get(db);
            if (!d.get("running").boolean() || d.get("mode").str() != "open")
                code = failed("ORA-01219: database or pluggable database not open: queries allowed on fixed tables "
                              "or views only");
            else if (std::regex_search(text, rm, row))
                for (const std::string& p : d.get("pdbsaved").keys())
                    say(rm[1].str() + p);
        } else if (low.compare(0, 25, "alter pluggable database ") == 0) {
            code = pluggable(db, text, out, action, oracleScript);
        } else if (low.compare(0, 18, "alter session set ") == 0) {
            static const std::regex script("alter\\s+session\\s+set\\s+\"_oracle_script\"\\s*=\\s*(true|false)\\s*;?");
            std::smatch sm;
            if (std::regex_match(low, sm, script))
                oracleScript = sm[1].str() == "true";
            say("Session altered.");
        } else if (low.compare(0, 6, "select") == 0 && low.find("open_mode") != std::string::npos &&
                   low.find("from v$database") != std::string::npos) {
            const Json d = readState().get("dbs").get(db);
            static const std::regex prefix("'([^']*)'\\s*\\|\\|\\s*open_mode");
            std::smatch pm;
            const std::string m = d.get("mode").str();
            const std::string open = !d.get("readonly").boolean() ? "READ WRITE"
                                     : d.get("apply").boolean()   ? "READ ONLY WITH APPLY"
                                                                  : "READ ONLY";
            if (!d.get("running").boolean())
                code = failed("ORA-01034: ORACLE not available");
            else
                say((std::regex_search(text, pm, prefix) ? pm[1].str() : std::string()) +
                    (m == "open" || m.empty() ? open : m == "nomount" ? "STARTED" : "MOUNTED"));
        } else if (low.compare(0, 19, "alter database open") == 0) {
            const std::vector<std::string> w = words(low.substr(0, low.find(';')));
            const std::string error = openDb(db, w.size() > 3 ? w[3] : "");
            if (error.empty()) {
                // A physical standby opens read-only whatever the clause.
                setFlag(db, "readonly", (w.size() > 4 && w[3] == "read" && w[4] == "only") ||
                                            readState().get("dbs").get(db).get("set").get("role").str() ==
                                                "PHYSICAL STANDBY");
                say("Database altered.");
            } else {
                out += sqlErrorReport(text, error);
                code = wheneverExit(action, error);
            }
        } else if (low.compare(0, 14, "alter database") == 0 && low.find("block change tracking") != std::string::npos) {
            const std::string error = changeTracking(db, text);
            if (error.empty()) {
                say("Database altered.");
            } else {
                out += sqlErrorReport(text, error);
                code = wheneverExit(action, error);
            }
        } else if (low.compare(0, 14, "alter database") == 0) {
            if (low.find("alter database mount") == 0)
                setDbMode(db, "mounted");
            say("Database altered.");
        } else if (low.compare(0, 12, "alter system") == 0) {
            say("System altered.");
        } else {
            say("SP2-0734: unknown command");
        }
        if (code >= 0)
            return code;
    }
    return 0;
}

int restoreRman(const std::string& db, const std::string& script, std::string& out)
{
    std::istringstream lines(script);
    std::string line;
    const bool untilSet = lower(script).find("set until") != std::string::npos;
    while (std::getline(lines, line)) {
        const std::string text = trimmed(line);
        const std::string low = lower(text);
        if (low.compare(0, 27, "restore controlfile from '") == 0 || low.compare(0, 25, "restore controlfile from ") == 0) {
            const std::string path = quoted(text, "from");
            if (!exists(path)) {
                out += "RMAN-06172: no AUTOBACKUP found or specified handle is not a valid copy or piece\n";
                return 1;
            }
            out += "channel ORA_DISK_1: copied control file copy\n";
            // A control file from a copy: whatever the recovery, the open resets the logs.
            setNeedsResetlogs(db, true);
        } else if (low.compare(0, 20, "alter database mount") == 0) {
            setDbMode(db, "mounted");
            out += "released channel: ORA_DISK_1\nStatement processed\n";
        } else if (low.compare(0, 16, "restore database") == 0) {
            out += "Finished restore\n";
        } else if (low.compare(0, 16, "recover database") == 0) {
            out += "Finished recover\n";
            if (untilSet)
                setNeedsResetlogs(db, true);
        } else if (low.compare(0, 29, "reset database to incarnation") == 0) {
            out += "database reset to incarnation " + words(text).back() + "\n";
        } else if (low.compare(0, 14, "set until time") == 0) {
            out += "executing command: SET until clause\n";
        }
    }
    return 0;
}

}  // namespace oraclesim
