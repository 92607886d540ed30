// RMAN in an instance brought up from image copies, on the control file it made anew:
// "catalog start with" reads the files of a folder and keeps the archived logs and the
// archived-log backup pieces it finds (what each piece holds is in its header); "recover
// database", alone or after "set until time" in a run block, restores and applies the
// logs the recovery needs from them. Without a time RMAN applies all it has, then asks
// for the next log and stops with RMAN-06054, as it does on a backup control file; a log
// the time needs that no catalogued file holds stops it with RMAN-06025.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>

#include "oraclesim/Sim.h"

namespace oraclesim {

namespace {

struct Held {
    long long seq = 0;
    std::string path;
    bool piece = false;
};

std::string quotedIn(const std::string& text)
{
    const size_t a = text.find('\'');
    const size_t b = a == std::string::npos ? a : text.find('\'', a + 1);
    return b == std::string::npos ? std::string() : text.substr(a + 1, b - a - 1);
}

// What a file of a log folder holds: an archived log by its name, a piece by its header.
bool heldIn(const std::string& path, const std::string& name, Held& h)
{
    static const std::regex logName("([0-9]+)_([0-9]+)_[0-9]+\\.(arc|log|dbf)");
    static const std::regex pieceHead("^oraclesim archived log ([0-9]+)_([0-9]+)");
    std::smatch m;
    const std::string head = readFile(asmHostPath(path)).substr(0, 200);
    if (std::regex_search(head, m, pieceHead)) {
        h = {std::atoll(m[2].str().c_str()), path, true};
        return true;
    }
    if (std::regex_match(name, m, logName)) {
        h = {std::atoll(m[2].str().c_str()), path, false};
        return true;
    }
    return false;
}

// "to_date('Y', 'yyyymmddhh24miss')", or the same instant in UTC moved into a zone by
// "cast(from_tz(to_timestamp('Y', ...), 'UTC') at time zone 'Z' as date)": as
// "YYYY-MM-DD HH:MM:SS" on that clock; "" when it is neither.
std::string untilOf(const std::string& text)
{
    static const std::regex plain("to_date\\('([0-9]{14})',\\s*'yyyymmddhh24miss'\\)", std::regex::icase);
    static const std::regex zoned("from_tz\\(to_timestamp\\('([0-9]{14})',\\s*'yyyymmddhh24miss'\\),\\s*'UTC'\\)"
                                  "\\s+at\\s+time\\s+zone\\s+'([^']+)'",
                                  std::regex::icase);
    std::smatch m;
    auto shown = [](const std::string& d) {
        return d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + " " + d.substr(8, 2) + ":" +
               d.substr(10, 2) + ":" + d.substr(12, 2);
    };
    if (std::regex_search(text, m, zoned)) {
        const std::string d = m[1];
        struct tm parts = {};
        parts.tm_year = std::atoi(d.substr(0, 4).c_str()) - 1900;
        parts.tm_mon = std::atoi(d.substr(4, 2).c_str()) - 1;
        parts.tm_mday = std::atoi(d.substr(6, 2).c_str());
        parts.tm_hour = std::atoi(d.substr(8, 2).c_str());
        parts.tm_min = std::atoi(d.substr(10, 2).c_str());
        parts.tm_sec = std::atoi(d.substr(12, 2).c_str());
        const time_t t = ::timegm(&parts);
        ::setenv("TZ", m[2].str().c_str(), 1);
        ::tzset();
        struct tm local = {};
        ::localtime_r(&t, &local);
        char buf[32];
        ::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
        return buf;
    }
    if (std::regex_search(text, m, plain))
        return shown(m[1]);
    return std::string();
}

void stack(std::string& out, const std::string& what, const std::string& error)
{
    out += "RMAN-00571: ===========================================================\n"
           "RMAN-00569: =============== ERROR MESSAGE STACK FOLLOWS ===============\n"
           "RMAN-00571: ===========================================================\n"
           "RMAN-03002: failure of " + what + " command at " + nowUtc() + "\n" + error + "\n";
}

// The LOCATION of LOG_ARCHIVE_DEST_1 in a parameter file's text; "" without one.
std::string archiveDestOf(const std::string& pfile)
{
    static const std::regex dest("log_archive_dest_1\\s*=\\s*'?location=([^'\\s]+)", std::regex::icase);
    std::smatch m;
    if (!std::regex_search(pfile, m, dest))
        return std::string();
    std::string d = m[1].str();
    while (d.size() > 1 && d.back() == '/')
        d.pop_back();
    return d;
}

}  // namespace

bool cloneRman(const std::string& db, const std::string& script, std::string& out, int& code)
{
    Json state = readState();
    if (db.empty() || !state.get("dbs").get(db).has("clone"))
        return false;
    Json c = state.get("dbs").get(db).get("clone");
    const std::string source = [&] {
        static const std::regex d("D-([A-Za-z0-9_$#]+?)_");
        for (const std::string& f : strings(c.get("datafiles"))) {
            std::smatch m;
            if (std::regex_search(f, m, d))
                return m[1].str();
        }
        return std::string();
    }();
    code = 0;
    std::string until;
    std::istringstream lines(script);
    std::string line;
    while (std::getline(lines, line) && code == 0) {
        const std::string text = trimmed(line);
        const std::string low = lower(text);
        if (low.compare(0, 19, "catalog start with ") == 0) {
            std::string dir = quotedIn(text);
            out += "searching for all files that match the pattern " + dir + "\n";
            while (dir.size() > 1 && dir.back() == '/')
                dir.pop_back();
            std::vector<std::string> names;
            if (DIR* d = ::opendir(asmHostPath(dir).c_str())) {
                while (struct dirent* e = ::readdir(d))
                    if (e->d_name[0] != '.')
                        names.push_back(e->d_name);
                ::closedir(d);
            }
            std::sort(names.begin(), names.end());
            std::vector<Held> found;
            for (const std::string& n : names) {
                Held h;
                if (heldIn(dir + "/" + n, n, h))
                    found.push_back(h);
            }
            if (found.empty()) {
                out += "no files found to be unknown to the database\n";
                continue;
            }
            out += "\nList of Files Unknown to the Database\n=====================================\n";
            for (const Held& h : found)
                out += "File Name: " + h.path + "\n";
            out += "cataloging files...\ncataloging done\n\nList of Cataloged Files\n=======================\n";
            for (const Held& h : found) {
                out += "File Name: " + h.path + "\n";
                bool known = false;
                for (const Json& j : c.get("catalogued").items())
                    known = known || j.get("path").str() == h.path;
                if (known)
                    continue;
                Json j = Json::object();
                j["seq"] = static_cast<int64_t>(h.seq);
                j["path"] = h.path;
                j["piece"] = h.piece;
                c["catalogued"].push(j);
            }
        } else if (low.find("set until time") != std::string::npos) {
            until = untilOf(text);
            out += "executing command: SET until clause\n";
            if (until.empty()) {
                stack(out, "set", "ORA-01858: a non-numeric character was found where a numeric was expected");
                code = 1;
            }
        }
        if (low.find("recover database") == std::string::npos || code != 0)
            continue;
        const std::string mode = c.get("mode").str();
        if (mode != "mounted") {
            stack(out, "recover", mode == "open" ? "ORA-01124: cannot recover data file 1 - file is in use or recovery"
                                                 : "ORA-01507: database not mounted");
            code = 1;
            break;
        }
        out += "Starting recover at " + nowUtc() + "\n";
        out += "starting media recovery\n";
        std::vector<Held> held;
        for (const Json& j : c.get("catalogued").items())
            held.push_back({j.get("seq").num(0), j.get("path").str(), j.get("piece").boolean()});
        std::sort(held.begin(), held.end(), [](const Held& a, const Held& b) { return a.seq < b.seq; });
        // The source's log history gives each sequence's first time; without one the
        // catalogued logs are all there is.
        std::vector<std::pair<long long, std::string>> history;
        std::stringstream hist(state.get("dbs").get(source).get("set").get("archivedlogs").str());
        std::string item;
        while (std::getline(hist, item, ';')) {
            const std::vector<std::string> f = words(item);
            if (f.size() >= 4)
                history.push_back({std::atoll(f[1].c_str()), f[2] + " " + f[3]});
        }
        std::vector<long long> need;
        const long long first = held.empty() ? 1 : held.front().seq;
        if (!history.empty()) {
            for (const auto& h : history)
                if (h.first >= first && (until.empty() || h.second <= until))
                    need.push_back(h.first);
        } else {
            for (const Held& h : held)
                need.push_back(h.seq);
        }
        Json applied = Json::array();
        long long next = first;
        for (long long q : need) {
            auto it = std::find_if(held.begin(), held.end(), [&](const Held& h) { return h.seq == q; });
            if (it == held.end()) {
                if (!until.empty()) {
                    stack(out, "recover", "RMAN-06025: no backup of archived log for thread 1 with sequence " +
                                              std::to_string(q) + " and starting SCN of 2345678 found to restore");
                    code = 1;
                }
                break;
            }
            if (it->piece) {
                out += "channel ORA_DISK_1: starting archived log restore to default destination\n";
                out += "channel ORA_DISK_1: restoring archived log\narchived log thread=1 sequence=" +
                       std::to_string(q) + "\n";
                out += "channel ORA_DISK_1: reading from backup piece " + it->path + "\n";
                out += "channel ORA_DISK_1: restored backup piece 1\n";
                // The log comes out in the default destination (LOG_ARCHIVE_DEST_1), and
                // stays there unless DELETE ARCHIVELOG asked for it to go once applied.
                const std::string dest = archiveDestOf(readFile(c.get("pfile").str()));
                const std::string host = dest.empty() ? std::string() : asmHostPath(dest);
                if (!host.empty()) {
                    const std::string file = host + "/1_" + std::to_string(q) + "_1.arc";
                    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
                    if (fd >= 0) {
                        const std::string body = "oraclesim restored log 1_" + std::to_string(q) + "\n";
                        if (::write(fd, body.data(), body.size()) < 0)
                            out += "ORA-19504: failed to create file \"" + file + "\"\n";
                        ::close(fd);
                    }
                    if (low.find("delete archivelog") != std::string::npos) {
                        ::unlink(file.c_str());
                        out += "channel default: deleting archived log(s)\narchived log file name=" + dest + "/1_" +
                               std::to_string(q) + "_1.arc\n";
                    }
                }
            }
            out += "archived log for thread 1 with sequence " + std::to_string(q) + " is already on disk as file " +
                   it->path + "\n";
            applied.push(it->path);
            next = q + 1;
        }
        if (code != 0)
            break;
        c["applied"] = applied;
        c["until"] = until;
        c["recovered"] = !strings(applied).empty() || easy(state, "consistent-copies");
        if (until.empty()) {
            // Past the last log it has, a recovery on a backup control file asks for more.
            stack(out, "recover", "RMAN-06054: media recovery requesting unknown archived log for thread 1 with "
                                  "sequence " + std::to_string(next) + " and starting SCN of 2345678");
            code = 1;
        } else {
            out += "media recovery complete, elapsed time: 00:00:01\nFinished recover at " + nowUtc() + "\n";
        }
    }
    withState([&](Json& s) {
        if (!s.get("dbs").get(db).has("clone"))
            return false;
        s["dbs"][db]["clone"] = c;
        return true;
    });
    if (code == 0)
        out += "\nRecovery Manager complete.\n";
    return true;
}

}  // namespace oraclesim
