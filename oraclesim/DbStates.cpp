// A production database goes from shut to nomount, mount and open: the state a sysdba
// session leaves it in is its "mode" (none kept while it is down or started from the
// model), and RMAN refuses to recover it while it is open (ORA-01124), as media recovery
// needs the files closed. A control file restored from a copy, or a recovery to a point
// in time, leave it "needresetlogs": it then opens with RESETLOGS only, and RESETLOGS is
// refused when neither happened (ORA-01139).

#include <regex>
#include <sstream>

#include "oraclesim/Sim.h"

namespace oraclesim {

namespace {

// The mode the statements of text leave an instance in that they start; "" without a
// startup.
std::string modeOfStatements(const std::string& text)
{
    std::string mode;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::string low = lower(trimmed(line));
        while (!low.empty() && (low.back() == ';' || low.back() == ' '))
            low.pop_back();
        if (low.compare(0, 7, "startup") == 0) {
            const std::vector<std::string> w = words(low);
            mode = w.size() > 1 && w[1] == "nomount" ? "nomount" : w.size() > 1 && w[1] == "mount" ? "mounted" : "open";
        } else if (!mode.empty() && (low == "alter database mount" || low == "alter database mount standby database")) {
            mode = "mounted";
        } else if (!mode.empty() && low.compare(0, 19, "alter database open") == 0) {
            mode = "open";
        }
    }
    return mode;
}

}  // namespace

std::string scriptStartMode(const std::string& input)
{
    std::istringstream lines(input);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string text = trimmed(line);
        if (!text.empty() && text[0] == '@') {
            std::string file = text.substr(1);
            file = file.substr(0, file.find(' '));
            const std::string mode = modeOfStatements(readFile(file));
            return mode.empty() ? "open" : mode;
        }
    }
    const std::string mode = modeOfStatements(input);
    return mode.empty() ? "open" : mode;
}

// The PDBs of a container database ("--set pdbs=A B") as its open leaves them: PDB$SEED
// read-only, a PDB whose state was saved open ("--set pdbsaved=A", or SAVE STATE) in
// that state, every other one MOUNTED.
void openPdbsBySavedState(Json& d)
{
    Json modes = Json::object();
    const std::vector<std::string> pdbs = words(d.get("set").get("pdbs").str());
    if (!pdbs.empty())
        modes["PDB$SEED"] = "READ ONLY";
    if (!d.get("pdbsaved").isObject()) {
        Json saved = Json::object();
        for (const std::string& p : words(d.get("set").get("pdbsaved").str()))
            saved[p] = "READ WRITE";
        d["pdbsaved"] = saved;
    }
    for (const std::string& p : pdbs) {
        const std::string saved = d.get("pdbsaved").get(p).str();
        modes[p] = !saved.empty() ? saved : "MOUNTED";
    }
    d["pdbmodes"] = modes;
}

void setDbMode(const std::string& db, const std::string& mode)
{
    withState([&](Json& s) {
        if (db.empty() || !s.get("dbs").has(db))
            return false;
        Json& d = s["dbs"][db];
        if (mode == "open" && d.get("mode").str() != "open")
            openPdbsBySavedState(d);
        else if (mode != "open")
            d["pdbmodes"] = Json::object();
        d["mode"] = mode;
        return true;
    });
}

void setNeedsResetlogs(const std::string& db, bool needs)
{
    withState([&](Json& s) {
        if (db.empty() || !s.get("dbs").has(db))
            return false;
        s["dbs"][db]["needresetlogs"] = needs;
        return true;
    });
}

std::string openDb(const std::string& db, const std::string& clause)
{
    std::string error = "ORA-01034: ORACLE not available";
    withState([&](Json& s) {
        if (db.empty() || !s.get("dbs").has(db))
            return false;
        Json& d = s["dbs"][db];
        const std::string mode = d.get("mode").str();
        const bool needs = d.get("needresetlogs").boolean();
        if (!d.get("running").boolean())
            error = "ORA-01034: ORACLE not available";
        else if (mode == "open" || mode.empty())
            error = "ORA-01531: a database already open by the instance";
        else if (mode == "nomount")
            error = "ORA-01507: database not mounted";
        else if (needs && clause.empty())
            error = "ORA-01589: must use RESETLOGS or NORESETLOGS option for database open";
        else if (needs && clause == "noresetlogs")
            error = "ORA-01588: must use RESETLOGS option for database open";
        else if (!needs && clause == "resetlogs")
            error = "ORA-01139: RESETLOGS option only valid after an incomplete database recovery";
        else
            error.clear();
        if (!d.has("opens"))
            d["opens"] = Json::array();
        d["opens"].push(error.empty() ? (clause.empty() ? std::string("open") : clause) : error);
        if (error.empty()) {
            d["mode"] = "open";
            d["needresetlogs"] = false;
            openPdbsBySavedState(d);
        }
        return true;
    });
    return error;
}

std::string startedMode(const std::string& db, const std::string& mode, std::string& error)
{
    error.clear();
    if (mode != "open")
        return mode;
    if (!readState().get("dbs").get(db).get("needresetlogs").boolean())
        return mode;
    error = "ORA-01589: must use RESETLOGS or NORESETLOGS option for database open";
    return "mounted";
}

int recoverRefusal(const Json& state, const std::string& db, const std::string& script, std::string& out)
{
    static const std::regex recover("(^|[;{\\s])recover\\s+database", std::regex::icase);
    const Json& d = state.get("dbs").get(db);
    if (db.empty() || !d.get("running").boolean() || d.get("mode").str() != "open" || easy(state, "recover-open") ||
        !std::regex_search(script, recover))
        return -1;
    out += "Starting recover at " + nowUtc() + "\n";
    out += "RMAN-00571: ===========================================================\n"
           "RMAN-00569: =============== ERROR MESSAGE STACK FOLLOWS ===============\n"
           "RMAN-00571: ===========================================================\n"
           "RMAN-03002: failure of recover command at " + nowUtc() + "\n"
           "ORA-01124: cannot recover data file 1 - file is in use or recovery\n"
           "ORA-01110: data file 1: '" + words(d.get("set").get("datafiles").str() + " /u02/oradata/" + db +
                                             "/system01.dbf")[0] + "'\n";
    return 1;
}

}  // namespace oraclesim
