// Whether an instance runs, the clusterware's view and removal of a database, and the
// grid user kept across restarts.

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <boost/algorithm/string/predicate.hpp>

#include "providers/oracle/host/ASMHelper.h"
#include "providers/oracle/host/OracleDiscover.h"
#include "providers/oracle/host/OracleProbeLines.h"
#include "providers/oracle/host/OraclePaths.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/host/ShellUtil.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

namespace oracle_probes {

namespace {

bool isShellName(const std::string& name)
{
    if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_'))
        return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_'))
            return false;
    return true;
}

std::string q(const std::string& value) { return ShellUtil::quote(value); }

// A password among the provisioning options is the clone scripts' alone: a command line
// shows it to every local user through ps, and the log shows it too.
bool secretName(const std::string& name)
{
    std::string low = name;
    for (char& c : low)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return low.find("pass") != std::string::npos || low.find("pwd") != std::string::npos ||
           low.find("secret") != std::string::npos;
}

}  // namespace

std::string bourneBase(const std::string& home, bool onlyDirectory)
{
    std::string base;
    if (!ASMHelper::getORACLEBASE(home, base))
        return std::string();
    struct stat st;
    if (onlyDirectory && (::stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
        return std::string();
    return "ORACLE_BASE=" + q(base) + ";" + "export ORACLE_BASE" + ";";
}

std::string bourneNls(const std::string& home)
{
    const std::string nls = OracleUtil::getOraNls(home);
    return nls.empty() ? std::string() : "ORA_NLS10=" + q(nls) + ";" + "export ORA_NLS10" + ";";
}

std::string zoneOption(const std::string& otherwise)
{
    return ASMHelper::isGlobalZone(true) ? " -z0 " : otherwise;
}

std::string soleCommand(const std::string& psLine)
{
    std::istringstream in(psLine);
    std::vector<std::string> w;
    for (std::string word; in >> word;)
        w.push_back(word);
    if (w.size() < 3)
        return std::string();
    // The cumulative CPU time (0:01, 00:00:01, 1-02:03:04) stands just before the command.
    const std::string& time = w[w.size() - 2];
    const bool isTime =
        time.find(':') != std::string::npos && time.find_first_not_of("0123456789:-.") == std::string::npos;
    return isTime ? w.back() : std::string();
}

std::string programOf(const std::string& psLine)
{
    std::istringstream in(psLine);
    std::vector<std::string> w;
    for (std::string word; in >> word;)
        w.push_back(word);
    // UID PID PPID C STIME TTY TIME CMD, where a start of another day reads "Dec 28".
    const auto month = [](const std::string& s) {
        return s.size() == 3 && std::isupper(static_cast<unsigned char>(s[0])) &&
               std::islower(static_cast<unsigned char>(s[1])) && std::islower(static_cast<unsigned char>(s[2]));
    };
    const size_t time = w.size() > 5 && month(w[4]) ? 7 : 6;
    if (w.size() <= time + 1)
        return std::string();
    const std::string& t = w[time];
    if (t.find(':') == std::string::npos || t.find_first_not_of("0123456789:-.") != std::string::npos)
        return std::string();
    return w[time + 1];
}

uid_t psLineOwner(const std::string& psLine)
{
    std::istringstream in(psLine);
    std::string user;
    in >> user;
    const uid_t none = static_cast<uid_t>(-1);
    if (user.empty())
        return none;
    if (user.find_first_not_of("0123456789") == std::string::npos)
        return user.size() <= 9 ? static_cast<uid_t>(std::strtoul(user.c_str(), nullptr, 10)) : none;
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &found) != 0 || !found)
        return none;
    return found->pw_uid;
}

std::string racStatusLine(const std::string& sid, const std::map<std::string, std::string>& env, bool csh)
{
    if (!OracleUtil::isValidOracleName(sid))
        return std::string();
    std::string line;
    for (const auto& kv : env) {
        if (kv.second.empty() || secretName(kv.first))
            continue;
        if (boost::algorithm::iequals(kv.first, "orahome")) {
            const std::string& home = kv.second;
            if (csh) {
                const std::string nls = OracleUtil::getOraNls(home);
                std::string base;
                line += "setenv ORACLE_HOME " + ShellUtil::quote(home, true) + ";";
                if (!nls.empty())
                    line += "setenv ORA_NLS10 " + ShellUtil::quote(nls, true) + ";";
                if (ASMHelper::getORACLEBASE(home, base))
                    line += "setenv ORACLE_BASE " + ShellUtil::quote(base, true) + ";";
            } else {
                line += "ORACLE_HOME=" + q(home) + ";" + "export ORACLE_HOME;" + bourneNls(home) + bourneBase(home);
            }
        } else if (isShellName(kv.first)) {
            line += csh ? "setenv " + kv.first + " " + ShellUtil::quote(kv.second, true) + ";"
                        : kv.first + "=" + q(kv.second) + ";" + "export " + kv.first + ";";
        }
    }
    line += csh ? "setenv PATH ${ORACLE_HOME}/bin:${PATH};" : "PATH=$ORACLE_HOME/bin:$PATH;export PATH;";
    return line + "srvctl status database -d " + q(sid) + " | " + kTagEveryLine;
}

std::vector<std::string> pmonOwners(const std::string& instance, ASMHelper::Tail tail, const std::vector<uid_t>& owners,
                                    bool ignoreCase)
{
    std::vector<std::string> users;
    if (!OracleUtil::isValidOracleName(instance))
        return users;
    for (const auto& m : ASMHelper::monitors("ora_pmon_", "ora_pmon_" + instance, tail, owners, ignoreCase))
        users.push_back(m.owner);
    return users;
}

std::string srvctlPrefix(const std::string& home, const std::string& sid, bool baseOnlyDirectory)
{
    return bourneBase(home, baseOnlyDirectory) + "ORACLE_SID=" + q(sid) + ";" + "export ORACLE_SID" + ";" +
           "ORACLE_HOME=" + q(home) + ";" + "export ORACLE_HOME" + ";" + bourneNls(home) +
           "PATH=$ORACLE_HOME/bin:$PATH" + ";" + "export PATH" + ";";
}

int runAsHomeOwner(const std::string& home, const std::string& line, std::string& out)
{
    uid_t uid = 0;
    if (!OracleDiscover::trustedHomeOwner(home, uid)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: not running tools of untrusted oracle home %s\n",
                "runAsHomeOwner", home);
        return -1;
    }
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) != 0 || !found)
        return -1;
    const std::string owner = found->pw_name;
    out.clear();
    return ShellUtil::executeShellSu(OracleUtil::isCSH(owner) ? "/bin/sh -c " + q(line) : line, owner, out, 0, true);
}

const char* const kTagEveryLine = "awk '{ print \"KDR_SEPARATOR_TAG=\" $0 }'";

std::vector<std::string> taggedLines(const std::string& out)
{
    static const std::string tag = "KDR_SEPARATOR_TAG=";
    std::istringstream in(out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, tag.size(), tag) == 0)
            lines.push_back(line.substr(tag.size()));
    return lines;
}

const char* const kVersionBannerFilter =
    "awk '/^SQL\\*Plus: / { print \"KDR_SEPARATOR_TAG=\" substr($0, 11) }'";

bool taggedValue(const std::string& out, std::string& value)
{
    static const std::string tag = "KDR_SEPARATOR_TAG=";
    std::istringstream in(out);
    bool found = false;
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, tag.size(), tag) != 0)
            continue;
        std::string rest = line.substr(tag.size());
        strings::trim(rest);
        found = !rest.empty();
        if (found)
            value = rest;
    }
    return found;
}

}  // namespace oracle_probes

using namespace oracle_probes;

namespace {

const char* const kGridKeeper = "grid.keeper";

std::string gridKeeperPath() { return oracle_paths::touchDir() + "/" + kGridKeeper; }

}  // namespace

bool OracleUtil::instanceExists(const std::string& sid, const std::string& instName, const std::string& osuser,
                                const std::map<std::string, std::string>& env, bool isRAC)
{
    const std::string instance = instName.empty() ? sid : instName;
    std::string out;
    if (isRAC && isValidOracleName(sid)) {
        const std::string line = racStatusLine(sid, env, isCSH(osuser));
        if (!line.empty() && ShellUtil::executeShellSu(line, osuser, out, 0, true) == 0)
            for (const std::string& answer : taggedLines(out))
                if (answer.find("is running on") != std::string::npos)
                    return true;
    }
    // Any local user can start a process of that name, also through the owner's setuid
    // oracle binary: only one that the Oracle user or the software's owner runs counts.
    std::string home;
    for (const auto& kv : env)
        if (boost::algorithm::iequals(kv.first, "orahome") && !kv.second.empty())
            home = kv.second;
    std::vector<uid_t> owners = ASMHelper::softwareOwners(home);
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwnam_r(osuser.c_str(), &pw, buf, sizeof buf, &found) == 0 && found)
        owners.push_back(found->pw_uid);
    return !pmonOwners(instance, ASMHelper::Tail::None, owners).empty();
}

int OracleUtil::removeDatabase(const std::string& home, const std::string& osuser, const std::string& sid)
{
    if (!isValidOracleName(sid))
        return -1;
    std::string out;
    // Bourne text: under a csh owner's login shell it goes through sh.
    const bool csh = isCSH(osuser);
    const auto bourne = [csh](const std::string& line) { return csh ? "/bin/sh -c " + ShellUtil::quote(line) : line; };
    // A database that is already down makes the stop fail; the removal still counts.
    ShellUtil::executeShellSu(
        bourne(srvctlPrefix(home, sid, false) + "srvctl stop database -d " + ShellUtil::quote(sid) + " -f"), osuser,
        out, 0, true);
    out.clear();
    return ShellUtil::executeShellSu(
        bourne(srvctlPrefix(home, sid, true) + "srvctl remove database -d " + ShellUtil::quote(sid) + " -f"), osuser,
        out, 0, true);
}

int OracleUtil::getDatabaseConfig(const std::string& home, const std::string& osuser, const std::string& sid,
                                  std::string& config)
{
    if (!isValidOracleName(sid))
        return -1;
    // srvctl's own status, and only its lines: the text is kept with the backup, and the
    // owner's login profile may print anything before it.
    const std::string line = srvctlPrefix(home, sid, false) + "out=$(srvctl config database -d " +
                             ShellUtil::quote(sid) + ");rc=$?;[ -n \"$out\" ] && printf '%s\\n' \"$out\" | " +
                             kTagEveryLine + ";exit $rc";
    std::string out;
    const int rc =
        ShellUtil::executeShellSu(isCSH(osuser) ? "/bin/sh -c " + ShellUtil::quote(line) : line, osuser, out, 0, true);
    std::string answer;
    for (const std::string& l : taggedLines(out))
        answer += (answer.empty() ? "" : "\n") + l;
    config = answer;
    return rc;
}

int OracleUtil::keepGridUser(const std::string& user)
{
    const std::string path = gridKeeperPath();
    if (user.empty() || isFileExists(path))
        return 0;
    if (!prepareDirectory(oracle_paths::touchDir())) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s: Failed to create /kdr/touch directory for creating grid keeper file\n", "keepGridUser");
        return 5159;
    }
    // Never through a planted link; a keeper that appeared meanwhile stays the first one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return 0;
    const ssize_t written = ::write(fd, user.data(), user.size());
    (void)written;
    ::close(fd);
    return 0;
}

std::string OracleUtil::getGridUser()
{
    std::string text;
    getConfigFileContent(gridKeeperPath(), text);
    const size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos)
        return std::string();
    return text.substr(start, text.find_first_of(" \t\r\n", start) - start);
}
