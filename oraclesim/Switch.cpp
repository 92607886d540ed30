// A database switched to the image copies of a staging disk group, as the ASM restore
// scripts drive it: RMAN's "switch database to copy" takes the datafile copies the
// session catalogued (by their file numbers, "..._FNO-<n>_..."), and SQL*Plus lists the
// datafiles and moves them online ("alter database move datafile ... to ...").

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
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

std::vector<std::string> datafilesOf(const Json& db)
{
    std::vector<std::string> out;
    for (const Json& f : db.get("switched").get("datafiles").items())
        out.push_back(f.str());
    if (out.empty()) {
        std::stringstream in(db.get("set").get("datafiles").str());
        std::string item;
        while (std::getline(in, item, ','))
            if (!trimmed(item).empty())
                out.push_back(trimmed(item));
    }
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

}  // namespace

int switchRman(const std::string& db, const std::string& script, std::string& out)
{
    std::istringstream lines(script);
    std::string line;
    std::map<int, std::string> catalogued;
    std::string from;
    while (std::getline(lines, line)) {
        const std::string text = trimmed(line);
        const std::string low = lower(text);
        if (low.compare(0, 19, "catalog start with ") == 0) {
            const std::string folder = quotedIn(text);
            for (const auto& kv : copiesIn(folder)) {
                catalogued[kv.first] = kv.second;
                from = folder;
            }
        } else if (low == "switch database to copy" || low == "switch database to copy;") {
            const Json state = readState();
            if (db.empty() || !state.get("dbs").get(db).get("running").boolean()) {
                out += "RMAN-06403: could not obtain a fully authorized session\nORA-01034: ORACLE not available\n";
                return 1;
            }
            // Another member that has the database open holds its files.
            for (const Json& inst : state.get("dbs").get(db).get("instances").items()) {
                if (!localNode(inst.get("node").str()) && memberRunning(state.get("dbs").get(db), inst)) {
                    out += "RMAN-03002: failure of switch to copy command\nRMAN-06572: database is open and "
                           "datafile 1 is not offline\n";
                    return 1;
                }
            }
            if (catalogued.empty()) {
                out += "RMAN-03002: failure of switch to copy command\nRMAN-06571: datafile 1 does not have "
                       "recoverable copy\n";
                return 1;
            }
            std::vector<std::string> files;
            for (const auto& kv : catalogued) {
                out += "datafile " + std::to_string(kv.first) + " switched to datafile copy \"" + kv.second + "\"\n";
                files.push_back(kv.second);
            }
            saveDatafiles(db, files, from.substr(0, from.find('/')));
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
    std::vector<std::string> files = datafilesOf(state.get("dbs").get(db));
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
        } else if (low.find("from v$datafile") != std::string::npos) {
            for (const auto& f : files)
                out += f + "\n";
        } else if (std::regex_search(text, m, move)) {
            const std::string old = m[1].str();
            std::string target = m[2].str();
            auto it = std::find(files.begin(), files.end(), old);
            const std::string oldHost = asmHostPath(old);
            std::string error;
            if (it == files.end())
                error = "ORA-01516: nonexistent log file, data file, or temporary file \"" + old + "\"";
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
            saveDatafiles(db, files, std::string());
            out += "Database altered.\n";
        }
    }
    return code;
}

}  // namespace oraclesim
