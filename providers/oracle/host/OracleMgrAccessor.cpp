#include "providers/oracle/host/OracleMgrAccessor.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <vector>

#include "providers/oracle/host/ASMInstance.h"
#include "qrn/common/utils/TreeFiles.h"
#include "providers/oracle/host/OracleInstanceRuns.h"
#include "providers/oracle/host/OraclePaths.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/host/ShellUtil.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {

// The text after the last "|" of rest; rest keeps what stands before it. Without a
// separator the field is the whole text and rest stays.
std::string cutLast(std::string& rest)
{
    size_t pos = rest.rfind('|');
    if (pos == std::string::npos)
        return rest;
    std::string field = rest.substr(pos + 1);
    rest.erase(pos);
    return field;
}

struct Login {
    std::string connect, db, inst, auth, listener, home;
};

// The pieces of a login that may go into a record of the given separator.
bool usableLogin(const std::string& loginWithDBName, char separator, Login& l)
{
    OracleMgrAccessor::getDBNameAndLogin(loginWithDBName, l.connect, l.db, l.inst, l.auth, l.listener, l.home);
    if (l.connect.size() <= 1 || l.db.empty())
        return false;
    const std::string homeText = l.home.substr(0, l.home.size() - 1);
    const char* const fn = "OracleMgrAccessor";
    if (l.connect.find(separator) != std::string::npos || homeText.find(separator) != std::string::npos) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: a login field holds the record separator\n", fn);
        return false;
    }
    if (!OracleUtil::isValidOracleName(l.db) || !OracleUtil::isValidOracleName(l.inst) ||
        (!l.listener.empty() && !OracleUtil::isValidOracleName(l.listener)) || (l.auth != "db" && l.auth != "os")) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: refusing login of database %s, instance %s\n", fn, l.db,
                l.inst);
        return false;
    }
    return true;
}

std::string joined(const std::vector<std::string>& fields, char separator)
{
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i)
            out += separator;
        out += fields[i];
    }
    return out;
}

std::string orEmptyMark(const std::string& field) { return field.empty() ? std::string("''") : field; }

std::string homeField(const std::string& home) { return home == "\"" ? std::string("''\"") : home; }

bool oneLine(const std::string& record)
{
    return record.find('\n') == std::string::npos && record.find('\r') == std::string::npos;
}

bool canonicalFolder(const std::string& dir)
{
    if (dir.empty() || dir[0] != '/' || dir == "/")
        return false;
    boost::system::error_code ec;
    boost::filesystem::path canonical = boost::filesystem::canonical(dir, ec);
    return !ec && canonical.string() == dir;
}

}  // namespace

OracleMgrAccessor::OracleMgrAccessor() { init(); }

void OracleMgrAccessor::init()
{
    scriptsDir_ = getInstallDir() + OracleUtil::getPathSeparator() + "kdr_scripts";
    touchDir_ = getInstallDir() + OracleUtil::getPathSeparator() + "touch";
}

std::string OracleMgrAccessor::getInstallDir() const { return oracle_paths::installDir(); }

void OracleMgrAccessor::getDBNameAndLogin(const std::string& loginWithDBName, std::string& login, std::string& dbName,
                                          std::string& instName, std::string& authType, std::string& namedlistener,
                                          std::string& oraHome)
{
    std::string rest = loginWithDBName;
    namedlistener = cutLast(rest);
    authType = cutLast(rest);
    instName = cutLast(rest);
    dbName = cutLast(rest);
    oraHome = cutLast(rest);
    if (!namedlistener.empty())
        namedlistener.pop_back();
    oraHome += "\"";
    login = rest;
}

std::string OracleMgrAccessor::buildSqlRecord(const std::string& loginWithDBName, const std::string& what)
{
    Login l;
    if (!usableLogin(loginWithDBName, ';', l))
        return std::string();
    std::string record =
        joined({l.connect, what, l.db, l.inst, l.auth, orEmptyMark(l.listener), homeField(l.home)}, ';');
    return oneLine(record) ? record : std::string();
}

std::string OracleMgrAccessor::buildRmanRecord(const std::string& loginWithDBName, const std::string& rcmd,
                                               const std::string& rlog)
{
    Login l;
    if (!usableLogin(loginWithDBName, ',', l) || rlog.find(',') != std::string::npos)
        return std::string();
    std::string record =
        joined({l.connect, rcmd, rlog, l.db, l.inst, l.auth, orEmptyMark(l.listener), homeField(l.home)}, ',');
    return oneLine(record) ? record : std::string();
}

std::string OracleMgrAccessor::framedAnswer(const std::string& out)
{
    static const std::string kBegin = "KDR_RESULT_BEGIN", kEnd = "KDR_RESULT_END";
    std::vector<std::string> before, body;
    bool inFrame = false, framed = false;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::string bare = line;
        while (!bare.empty() && (bare.back() == '\r' || bare.back() == ' '))
            bare.pop_back();
        if (!framed && bare == kBegin) {
            inFrame = framed = true;
            continue;
        }
        if (inFrame && bare == kEnd) {
            inFrame = false;
            continue;
        }
        if (inFrame)
            body.push_back(line);
        else if (!framed && !oracle_runs::errorLine(line).empty())
            before.push_back(bare);
    }
    if (!framed)
        return out;
    std::string answer;
    for (const std::string& line : body)
        answer += (answer.empty() ? "" : "\n") + line;
    ShellUtil::trim(answer);
    if (!oracle_runs::errorLine(answer).empty() && !before.empty()) {
        std::string errors;
        for (const std::string& line : before)
            errors += line + "\n";
        answer = errors + answer;
    }
    return answer.empty() ? std::string("no output") : answer;
}

std::string OracleMgrAccessor::getRmanLogTimestamp(const std::string& rlog) { return "host 'date >> " + rlog + "'"; }

std::string OracleMgrAccessor::getIncarnationFileName(const std::string& sid) const
{
    return getIncarnationFileName("", sid);
}

std::string OracleMgrAccessor::getIncarnationFileName(const std::string& stagingMnt, const std::string& sid) const
{
    return stagingMnt + "/kdr/touch/" + sid + "/incar.current";
}

int OracleMgrAccessor::getIncarnation(const std::string& sid) const { return getIncarnation("", sid); }

int OracleMgrAccessor::getIncarnation(const std::string& stagingMnt, const std::string& sid) const
{
    if (!OracleUtil::isValidOracleName(sid))
        return -1;
    int dir = kdrtree::openDirNoLinks(stagingMnt + "/kdr/touch/" + sid);
    if (dir < 0)
        return -1;
    int fd = ::openat(dir, "incar.current", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    ::close(dir);
    if (fd < 0)
        return -1;
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 4096)
        text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    ShellUtil::trim(text);
    if (n < 0 || text.empty())
        return -1;
    return std::atoi(text.c_str());
}

int OracleMgrAccessor::writeIncarnation(const std::string& sid, int incarnation)
{
    return writeIncarnation("", sid, incarnation);
}

int OracleMgrAccessor::writeIncarnation(const std::string& stagingMnt, const std::string& sid, int incarnation)
{
    if (!OracleUtil::isValidOracleName(sid) || (!stagingMnt.empty() && stagingMnt[0] != '/'))
        return -1;
    // Each folder is made and opened in the one held before it: a link planted anywhere on
    // the way is never followed, and nothing is made or given a mode outside the tree.
    int dir = kdrtree::openDirNoLinks(stagingMnt.empty() ? "/" : stagingMnt);
    const char* const names[] = {"kdr", "touch", sid.c_str()};
    for (size_t i = 0; i < 3 && dir >= 0; ++i) {
        const bool mode = i > 0 || !stagingMnt.empty();  // the host's own /kdr keeps its mode
        if (mode && ::mkdirat(dir, names[i], 0700) != 0 && errno != EEXIST) {
            ::close(dir);
            return -1;
        }
        const int next = kdrtree::openDirAt(dir, names[i]);
        ::close(dir);
        dir = next;
        if (dir >= 0 && mode && ::fchmod(dir, 0755) != 0) {
            ::close(dir);
            dir = -1;
        }
    }
    if (dir < 0)
        return -1;
    int fd = ::openat(dir, "incar.current", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    ::close(dir);
    if (fd < 0)
        return -1;
    const std::string text = std::to_string(static_cast<uint64_t>(static_cast<int64_t>(incarnation))) + "\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::close(fd) == 0 && ok;
    return ok ? 0 : -1;
}

int OracleMgrAccessor::cleanupDir(const std::string& dirname, std::string& result)
{
    if (!canonicalFolder(dirname)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "cleanupDir: refusing folder %s\n", dirname);
        return -1;
    }
    int dir = kdrtree::openDirNoLinks(dirname);
    if (dir < 0)
        return -1;
    bool ok = true;
    int copy = ::dup(dir);
    std::vector<std::string> names;
    if (DIR* d = copy >= 0 ? ::fdopendir(copy) : nullptr) {
        while (struct dirent* e = ::readdir(d)) {
            // As the shell's "*": names beginning with "." stay.
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        }
        ::closedir(d);
    } else {
        ok = false;
    }
    for (const std::string& n : names) {
        if (!kdrtree::removeAllAt(dir, n)) {
            ok = false;
            result += "cannot remove " + dirname + "/" + n + "\n";
        }
    }
    ::close(dir);
    ShellUtil::trim(result);
    return ok ? 0 : -1;
}

int OracleMgrAccessor::deleteAgedFiles(const std::string& dir, uint64_t age)
{
    int fd = kdrtree::openDirNoLinks(dir);
    if (fd < 0)
        return -1;
    const time_t now = ::time(nullptr);
    bool ok = kdrtree::walkFilesAt(
        fd, dir, [&](int parent, const std::string& name, const std::string& path, const struct stat& st) {
            const int64_t days = (static_cast<int64_t>(now) - static_cast<int64_t>(st.st_mtime)) / 86400;
            if (days < 0 || static_cast<uint64_t>(days) <= age)
                return;
            if (::unlinkat(parent, name.c_str(), 0) == 0)
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "deleteAgedFiles: removed %s\n", path);
            else
                ok = false;
        });
    ::close(fd);
    return ok ? 0 : -1;
}

int OracleMgrAccessor::findAndCopyFiles(const std::string& fromlogdir, const std::string& todblogdir,
                                        const std::string& tstampFilePath, std::string& cpFiles)
{
    struct stat stamp;
    int from = ::stat(tstampFilePath.c_str(), &stamp) == 0 ? kdrtree::openDirNoLinks(fromlogdir) : -1;
    if (from < 0)
        return -1;
    const bool toAsm = !todblogdir.empty() && todblogdir[0] == '+';
    int dest = toAsm ? -1 : kdrtree::openDirNoLinks(todblogdir);
    if (!toAsm && dest < 0) {
        ::close(from);
        return -1;
    }
    if (toAsm)
        cpFiles.clear();
    auto newer = [&](const struct stat& st) {
        return st.st_mtim.tv_sec > stamp.st_mtim.tv_sec ||
               (st.st_mtim.tv_sec == stamp.st_mtim.tv_sec && st.st_mtim.tv_nsec > stamp.st_mtim.tv_nsec);
    };
    bool copied = true;
    bool ok = kdrtree::walkFilesAt(
        from, fromlogdir, [&](int parent, const std::string& name, const std::string& path, const struct stat& st) {
            if (!newer(st))
                return;
            cpFiles += (cpFiles.empty() ? "" : ",") + path;
            if (toAsm) {
                if (ASMInstance::instance().copyASMLogFiles(path, todblogdir) != 0)
                    copied = false;
            } else if (!kdrtree::copyFileAt(parent, name, dest))
                copied = false;
        });
    ::close(from);
    if (dest >= 0)
        ::close(dest);
    return ok && copied ? 0 : -1;
}

int OracleMgrAccessor::executeRestoreCommand(const std::string& osuser, const std::string& cmd,
                                             std::string& result) const
{
    return ShellUtil::executeShellSu(cmd, osuser, result, 0, true);
}

int OracleMgrAccessor::executeRecoverCommand(const std::string&, std::string&) const { return 0; }
