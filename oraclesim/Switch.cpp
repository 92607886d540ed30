// A database switched to the image copies of a staging disk group, as the ASM restore
// scripts drive it. The control file knows the copies "catalog start with" found (by
// their file numbers, "..._FNO-<n>_..." or the copy's header), kept from one session to
// the next, and the DBA's own ("--set dbacopies=<n>=<path>,..."), taken after the image
// and so the newer. RMAN's "switch database to copy" takes the latest copy of each file,
// "switch datafile <n> to datafilecopy '<path>'" that copy; SQL*Plus lists the datafiles
// and the copies (v$datafile, v$datafile_copy) and moves them online ("alter database
// move datafile ... to ...").

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include "oraclesim/Sim.h"

namespace oraclesim {

namespace {

std::string quotedIn(const std::string& text)
{
    static const std::regex q("'([^']*)'");
    std::smatch m;
    return std::regex_search(text, m, q) ? m[1].str() : std::string();
}

// Files of a folder (a disk-group path too), with their file numbers.
std::map<int, std::string> copiesIn(const std::string& folder)
{
    std::map<int, std::string> out;
    const std::string dir = asmHostPath(folder);
    DIR* d = dir.empty() ? nullptr : ::opendir(dir.c_str());
    if (!d)
        return out;
    // RMAN reads a copy's file number from its header ("file#=N" in the model's copies);
    // a copy without one is known by the number in its %U name.
    static const std::regex fno("_FNO-([0-9]+)_");
    static const std::regex header("^oraclesim copy of \\S+ file#=([0-9]+)");
    while (struct dirent* e = ::readdir(d)) {
        std::smatch m;
        const std::string n = e->d_name;
        const std::string head = readFile(dir + "/" + n).substr(0, 400);
        if (std::regex_search(head, m, header) || std::regex_search(n, m, fno))
            out[std::atoi(m[1].str().c_str())] = folder + (folder.back() == '/' ? "" : "/") + n;
    }
    ::closedir(d);
    return out;
}

// The database's datafiles: where a switch or a move left them, else "--set datafiles" (a
// list by commas when it has one, a name then may hold a blank; else by blanks, as the
// RMAN model reads it), else the RMAN model's three.
std::vector<std::string> datafilesOf(const Json& db, const std::string& name = std::string())
{
    std::vector<std::string> out;
    for (const Json& f : db.get("switched").get("datafiles").items())
        out.push_back(f.str());
    const std::string set = db.get("set").get("datafiles").str();
    if (out.empty() && set.find(',') != std::string::npos) {
        std::stringstream in(set);
        std::string item;
        while (std::getline(in, item, ','))
            if (!trimmed(item).empty())
                out.push_back(trimmed(item));
    } else if (out.empty()) {
        out = words(set);
    }
    if (out.empty() && !name.empty())
        for (const char* f : {"system01.dbf", "sysaux01.dbf", "users01.dbf"})
            out.push_back("/u02/oradata/" + name + "/" + f);
    return out;
}

void saveDatafiles(const std::string& db, const std::vector<std::string>& files, const std::string& from)
{
    withState([&](Json& s) {
        Json list = Json::array();
        for (const auto& f : files)
            list.push(f);
        s["dbs"][db]["switched"]["datafiles"] = list;
        if (!from.empty())
            s["dbs"][db]["switched"]["from"] = from;
        return true;
    });
}

// Every copy the control file knows, by file number: those catalogued, then the DBA's own.
std::vector<std::pair<int, std::string>> allCopies(const Json& db)
{
    std::vector<std::pair<int, std::string>> out;
    const Json& catalogued = db.get("catalogued");
    for (const std::string& k : catalogued.keys())
        out.emplace_back(std::atoi(k.c_str()), catalogued.get(k).str());
    std::stringstream in(db.get("set").get("dbacopies").str());
    std::string item;
    while (std::getline(in, item, ',')) {
        const size_t eq = item.find('=');
        if (eq != std::string::npos)
            out.emplace_back(std::atoi(trimmed(item.substr(0, eq)).c_str()), trimmed(item.substr(eq + 1)));
    }
    return out;
}

// The latest copy of each file: a DBA's own copy was taken after any image's.
std::map<int, std::string> knownCopies(const Json& db)
{
    std::map<int, std::string> out;
    for (const auto& kv : allCopies(db))
        out[kv.first] = kv.second;
    return out;
}

// A row of a query on the datafile views: its leading quoted text, then the container,
// the file number and the name in the order the select list has them ("select name",
// "select 'P' || file# || ' ' || name", "select con_id || ' ' || name").
std::string selectedRow(const std::string& statement, int fno, const std::string& name, int con = 0)
{
    const std::string low = lower(statement);
    const size_t end = low.find(" from ");
    const std::string list = low.substr(0, end);
    std::string row = quotedIn(statement.substr(0, std::min(list.find("||"), list.size())));
    std::vector<std::pair<size_t, std::string>> values;
    if (list.find("con_id") != std::string::npos)
        values.emplace_back(list.find("con_id"), std::to_string(con));
    if (list.find("file#") != std::string::npos)
        values.emplace_back(list.find("file#"), std::to_string(fno));
    const size_t named = list.rfind("name");
    if (named != std::string::npos && (named < 5 || list.compare(named - 5, 5, "file_") != 0))
        values.emplace_back(named, name);
    std::sort(values.begin(), values.end());
    for (size_t i = 0; i < values.size(); ++i)
        row += (i ? " " : "") + values[i].second;
    return row;
}

// The prefix of a "like '...%'" in a statement; "" without one.
// SQL's LIKE: "_" any one character, "%" any run of them, the ESCAPE character taking the
// next one as it is.
bool likeMatch(const std::string& pattern, size_t p, const std::string& text, size_t t, char escape)
{
    while (p < pattern.size()) {
        const char c = pattern[p];
        if (c == '%') {
            for (size_t k = t; k <= text.size(); ++k)
                if (likeMatch(pattern, p + 1, text, k, escape))
                    return true;
            return false;
        }
        if (escape && c == escape && p + 1 < pattern.size()) {
            if (t >= text.size() || text[t] != pattern[p + 1])
                return false;
            p += 2;
            ++t;
            continue;
        }
        if (t >= text.size() || (c != '_' && c != text[t]))
            return false;
        ++p;
        ++t;
    }
    return t == text.size();
}

// The statement's "upper(name) like 'P' [escape 'E']" as a test of a name; none matches
// every name.
std::function<bool(const std::string&)> likeOf(const std::string& statement)
{
    static const std::regex like("\\blike\\s+'([^']*)'(\\s+escape\\s+'(.)')?", std::regex::icase);
    std::smatch m;
    if (!std::regex_search(statement, m, like))
        return [](const std::string&) { return true; };
    const std::string pattern = m[1].str();
    const char escape = m[3].matched ? m[3].str()[0] : '\0';
    return [pattern, escape](const std::string& name) {
        std::string up = name;
        for (char& ch : up)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return likeMatch(pattern, 0, up, 0, escape);
    };
}

}  // namespace

int switchRman(const std::string& db, const std::string& script, std::string& out)
{
    std::istringstream lines(script);
    std::string line;
    std::string from;
    static const std::regex one("switch\\s+datafile\\s+([0-9]+)\\s+to\\s+datafilecopy\\s+'([^']+)'\\s*;?",
                                std::regex::icase);
    auto open = [&](const char* what) {
        const Json state = readState();
        if (db.empty() || !state.get("dbs").get(db).get("running").boolean()) {
            out += "RMAN-06403: could not obtain a fully authorized session\nORA-01034: ORACLE not available\n";
            return false;
        }
        // Another member that has the database open holds its files.
        for (const Json& inst : state.get("dbs").get(db).get("instances").items()) {
            if (!localNode(inst.get("node").str()) && memberRunning(state.get("dbs").get(db), inst)) {
                out += std::string("RMAN-03002: failure of ") + what + " command\nRMAN-06572: database is open and "
                       "datafile 1 is not offline\n";
                return false;
            }
        }
        return true;
    };
    while (std::getline(lines, line)) {
        const std::string text = trimmed(line);
        const std::string low = lower(text);
        std::smatch m;
        if (low.compare(0, 19, "catalog start with ") == 0) {
            const std::string folder = quotedIn(text);
            const std::map<int, std::string> found = copiesIn(folder);
            if (!found.empty())
                from = folder;
            withState([&](Json& s) {
                if (db.empty() || !s.get("dbs").has(db))
                    return false;
                for (const auto& kv : found)
                    s["dbs"][db]["catalogued"][std::to_string(kv.first)] = kv.second;
                return true;
            });
        } else if (low == "switch database to copy" || low == "switch database to copy;") {
            if (!open("switch to copy"))
                return 1;
            const std::map<int, std::string> known = knownCopies(readState().get("dbs").get(db));
            if (known.empty()) {
                out += "RMAN-03002: failure of switch to copy command\nRMAN-06571: datafile 1 does not have "
                       "recoverable copy\n";
                return 1;
            }
            std::vector<std::string> files;
            for (const auto& kv : known) {
                out += "datafile " + std::to_string(kv.first) + " switched to datafile copy \"" + kv.second + "\"\n";
                files.push_back(kv.second);
            }
            saveDatafiles(db, files, from.substr(0, from.find('/')));
        } else if (std::regex_search(text, m, one)) {
            if (!open("switch"))
                return 1;
            const Json dbState = readState().get("dbs").get(db);
            const int fno = std::atoi(m[1].str().c_str());
            const std::string copy = m[2].str();
            bool known = false;
            for (const auto& kv : allCopies(dbState))
                known = known || (kv.first == fno && kv.second == copy);
            std::vector<std::string> files = datafilesOf(dbState, db);
            // The file's place in the list: by "--set filenumbers", else its number.
            const std::vector<std::string> numbers = words(dbState.get("set").get("filenumbers").str());
            size_t at = static_cast<size_t>(fno) - 1;
            for (size_t i = 0; i < numbers.size(); ++i)
                if (std::atoi(numbers[i].c_str()) == fno)
                    at = i;
            if (!numbers.empty() && (at >= numbers.size() || std::atoi(numbers[at].c_str()) != fno))
                known = false;
            if (!known || fno < 1 || at >= files.size()) {
                out += "RMAN-03002: failure of switch command\nRMAN-06090: error while looking up datafile copy "
                       "name: " + copy + "\n";
                return 1;
            }
            files[at] = copy;
            out += "datafile " + std::to_string(fno) + " switched to datafile copy\ninput datafile copy RECID=" +
                   std::to_string(fno) + " STAMP=1 file name=" + copy + "\n";
            saveDatafiles(db, files, copy.substr(0, copy.find('/')));
        }
    }
    return 0;
}

bool switchSession(const std::string& input)
{
    const std::string low = lower(input);
    return low.find("from v$datafile") != std::string::npos || low.find("move datafile") != std::string::npos;
}

int switchSqlplus(const std::string& db, const std::string& input, std::string& out)
{
    const Json state = readState();
    if (db.empty() || !state.get("dbs").get(db).get("running").boolean()) {
        out += "ORA-01034: ORACLE not available\n";
        return 1;
    }
    std::vector<std::string> files = datafilesOf(state.get("dbs").get(db), db);
    // A container database ("--set pdbs=A B"): CDB$ROOT is 1, PDB$SEED 2, the PDBs 3 on;
    // each datafile's container by "--set datafilecons=1 3 ...", else the root's. A
    // session starts in the root and moves only the files of its own container.
    const Json& set = state.get("dbs").get(db).get("set");
    std::vector<std::string> containers;
    if (!words(set.get("pdbs").str()).empty()) {
        containers = {"CDB$ROOT", "PDB$SEED"};
        for (const std::string& p : words(set.get("pdbs").str()))
            containers.push_back(p);
    }
    const std::vector<std::string> cons = words(set.get("datafilecons").str());
    auto conOf = [&](size_t i) {
        return i < cons.size() ? std::atoi(cons[i].c_str()) : containers.empty() ? 0 : 1;
    };
    int current = containers.empty() ? 0 : 1;
    static const std::regex container("alter\\s+session\\s+set\\s+container\\s*=\\s*\"?([A-Za-z0-9_$#]+)\"?\\s*;?",
                                      std::regex::icase);
    std::istringstream lines(input);
    std::string line;
    bool exitOnError = false;
    int code = 0;
    static const std::regex move("alter\\s+database\\s+move\\s+datafile\\s+'([^']+)'\\s+to\\s+'([^']+)'",
                                 std::regex::icase);
    while (std::getline(lines, line) && code == 0) {
        const std::string text = trimmed(line);
        const std::string low = lower(text);
        std::smatch m;
        if (low.compare(0, 9, "whenever ") == 0 && low.find("sqlerror") != std::string::npos) {
            exitOnError = low.find("continue") == std::string::npos;
        } else if (low.find("from v$datafile_copy") != std::string::npos) {
            // "select 'P' || file# || ' ' || name ... where ... upper(name) like '+DG/%'"
            const auto like = likeOf(text);
            for (const auto& kv : allCopies(state.get("dbs").get(db)))
                if (like(kv.second))
                    out += selectedRow(text, kv.first, kv.second) + "\n";
        } else if (low.find("from v$datafile") != std::string::npos) {
            const std::vector<std::string> numbers = words(set.get("filenumbers").str());
            for (size_t i = 0; i < files.size(); ++i)
                out += selectedRow(text, i < numbers.size() ? std::atoi(numbers[i].c_str()) : static_cast<int>(i + 1),
                                   files[i], conOf(i)) +
                       "\n";
        } else if (low.find("from v$containers") != std::string::npos) {
            if (containers.empty())
                out += selectedRow(text, 0, db, 0) + "\n";
            for (size_t i = 0; i < containers.size(); ++i)
                out += selectedRow(text, 0, containers[i], static_cast<int>(i + 1)) + "\n";
        } else if (std::regex_match(text, m, container)) {
            auto at = std::find_if(containers.begin(), containers.end(),
                                   [&](const std::string& c) { return lower(c) == lower(m[1].str()); });
            if (at == containers.end()) {
                out += "ORA-65011: Pluggable database " + m[1].str() + " does not exist.\n";
                if (exitOnError)
                    code = 1;
                continue;
            }
            current = static_cast<int>(at - containers.begin()) + 1;
            out += "Session altered.\n";
        } else if (std::regex_search(text, m, move)) {
            const std::string old = m[1].str();
            std::string target = m[2].str();
            auto it = std::find(files.begin(), files.end(), old);
            const std::string oldHost = asmHostPath(old);
            std::string error;
            // A file of another container is none to this session.
            if (it == files.end() || conOf(static_cast<size_t>(it - files.begin())) != current)
                error = "ORA-01516: nonexistent log file, data file, or temporary file \"" + old + "\"";
            // A PDB moves its files online only while it is open read write: a MOUNTED one
            // is not open, a READ ONLY one (the seed as the CDB opens it) takes no writes.
            if (error.empty() && current > 1) {
                const std::string mode =
                    readState().get("dbs").get(db).get("pdbmodes").get(containers[static_cast<size_t>(current - 1)]).str();
                if (mode == "READ ONLY")
                    error = "ORA-16000: database or pluggable database open for read-only access";
                else if (mode != "READ WRITE")
                    error = "ORA-01109: database not open";
            }
            const std::string base = old.substr(old.rfind('/') + 1);
            if (error.empty() && target[0] == '+' && target.find('/') == std::string::npos)
                target += "/" + db + "/datafile/" + base;
            const std::string targetHost = asmHostPath(target);
            if (error.empty() && targetHost.empty())
                error = "ORA-15001: diskgroup \"" + target.substr(1, target.find('/') - 1) +
                        "\" does not exist or is not mounted";
            if (error.empty()) {
                // Oracle-managed folders of the target group come with the file.
                for (size_t at = targetHost.find('/', 1); at != std::string::npos; at = targetHost.find('/', at + 1))
                    ::mkdir(targetHost.substr(0, at).c_str(), 0775);
                bool ok = false;
                const std::string data = readFile(oldHost, &ok);
                const int fd = ::open(targetHost.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
                if (!ok || fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
                    error = "ORA-01119: error in creating database file '" + target +
                            "'\nORA-27040: file create error, unable to create file";
                if (fd >= 0)
                    ::close(fd);
            }
            if (!error.empty()) {
                out += error + "\n";
                if (exitOnError)
                    code = 1;
                continue;
            }
            ::unlink(oldHost.c_str());
            *it = target;
            // Moves of other sessions run beside this one: only this file changes.
            withState([&](Json& st) {
                std::vector<std::string> now = datafilesOf(st.get("dbs").get(db), db);
                std::replace(now.begin(), now.end(), old, target);
                Json list = Json::array();
                for (const auto& f : now)
                    list.push(f);
                st["dbs"][db]["switched"]["datafiles"] = list;
                return true;
            });
            out += "Database altered.\n";
        }
    }
    return code;
}

}  // namespace oraclesim
