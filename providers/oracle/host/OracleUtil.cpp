#include "providers/oracle/host/OracleUtil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>

#include "agentutils/CurrentJobName.h"
#include "agentutils/PolicyOptionsParser.h"
#include "framework/src/entity/Host.h"
#include "providers/oracle/host/OraclePaths.h"
#include "providers/oracle/host/ShellUtil.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/EncHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

namespace {

bool matchesAll(const std::string& text, const char* pattern)
{
    const std::regex re(pattern);
    return std::regex_match(text, re);
}

std::string optionOrAttribute(const std::string& options, const std::string& key)
{
    std::string value;
    if (OracleUtil::findValue(options, key, value) == 0)
        return value;
    std::unique_ptr<XmlCommand> xml(OracleUtil::optionsElement(options));
    if (xml)
        OracleUtil::findValue(*xml, key, value);
    return value;
}

long leadingNumber(const std::string& text)
{
    return std::strtol(text.c_str(), nullptr, 10);
}

}  // namespace

bool OracleUtil::isValidOracleName(const std::string& name)
{
    return matchesAll(name, "[A-Za-z0-9_$#+-]{1,64}");
}

bool OracleUtil::isValidOsUserName(const std::string& name)
{
    return matchesAll(name, "[A-Za-z_][A-Za-z0-9._-]{0,31}");
}

bool OracleUtil::isValidTimeZone(const std::string& zone)
{
    return matchesAll(zone, "[A-Za-z0-9_+:/.,-]+");
}

bool OracleUtil::isValidHostName(const std::string& name)
{
    if (name.empty() || name.size() > 253)
        return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        const std::string label = name.substr(start, dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
                return false;
        }
        start = dot + 1;
    }
    return true;
}

bool OracleUtil::isIpAddress(const std::string& text)
{
    unsigned char b[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, text.c_str(), b) == 1 || ::inet_pton(AF_INET6, text.c_str(), b) == 1;
}

bool OracleUtil::isValidRmanTag(const std::string& tag) { return matchesAll(tag, "[A-Za-z0-9_]{1,30}"); }

bool OracleUtil::isValidIdentifier(const std::string& name)
{
    return matchesAll(name, "[A-Za-z][A-Za-z0-9_$#]{0,127}");
}

bool OracleUtil::isValidDatafileName(const std::string& name)
{
    return !name.empty() && name.find_first_of("'\"\r\n") == std::string::npos;
}

bool OracleUtil::isValidRmanPath(const std::string& path) { return matchesAll(path, "[A-Za-z0-9_./+:%-]+"); }

bool OracleUtil::isValidTimeText(const std::string& text)
{
    return matchesAll(text, "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}");
}

bool OracleUtil::isValidRmanLog(const std::string& path)
{
    const std::string dir = std::string(oracle_paths::logDir()) + "/";
    if (path.compare(0, dir.size(), dir) != 0)
        return false;
    const std::string name = path.substr(dir.size());
    // Beside the logs lie the agent's own records: the stored passwords (hidden files) and
    // the ASM home it found. RMAN's output appended there would spoil them.
    return name[0] != '.' && name != "kdr_asmhome" && matchesAll(name, "[A-Za-z0-9_.+-]{1,200}");
}

int OracleUtil::findValue(const std::string& options, const std::string& key, std::string& value)
{
    return PolicyOptionsParser(options).findValue(key, value) ? 0 : -1;
}

int OracleUtil::findValue(const XmlCommand& element, const std::string& key, std::string& value)
{
    const auto& attrs = element.getAttributes();
    auto it = attrs.find(key);
    if (it == attrs.end())
        return -1;
    value = it->second;
    return 0;
}

std::unique_ptr<XmlCommand> OracleUtil::optionsElement(const std::string& options)
{
    // What the parser recovers of a broken text holds a value up to its flaw ("PROD&TEST"
    // as "PROD") or only the attributes before a cut.
    if (!XmlCommand::isWellFormed(options))
        return nullptr;
    std::unique_ptr<XmlCommand> xml(XmlCommand::deserialize(options));
    if (xml && xml->name.empty())
        xml.reset();
    return xml;
}

bool OracleUtil::isBrokenOptionsElement(const std::string& options)
{
    const size_t first = options.find_first_not_of(" \t\r\n");
    return first != std::string::npos && options[first] == '<' && !XmlCommand::isWellFormed(options);
}

int OracleUtil::getCredentials(const std::string& options, std::string& user, std::string& password)
{
    std::string name;
    if (findValue(options, "username", name) == 0) {
        user = name;
        std::string encoded;
        int rc = findValue(options, "password", encoded);
        if (rc == 0)
            password = EncHelper::decodeDecryptAes256(encoded);
        if (user.empty() || (rc == 0 && password.empty()))
            return -1;
        return rc;
    }
    std::unique_ptr<XmlCommand> xml(optionsElement(options));
    if (!xml)
        return -1;
    std::string u, p;
    bool hasUser = findValue(*xml, "username", u) == 0;
    bool hasPassword = findValue(*xml, "password", p) == 0;
    if (hasUser)
        user = u;
    if (hasPassword)
        password = p;
    return hasUser && hasPassword && !u.empty() && !p.empty() ? 0 : -1;
}

std::string OracleUtil::getUserRole(const std::string& options) { return optionOrAttribute(options, "userrole"); }

std::string OracleUtil::getNamedListener(const std::string& options)
{
    return optionOrAttribute(options, "namedlistener");
}

std::string OracleUtil::serviceNameForAddress(const std::string& options, const std::string& ip)
{
    std::string nodes;
    if (ip.empty() || findValue(options, "clusternodes", nodes) != 0)
        return std::string();
    for (const std::string& entry : StringUtils::split(nodes, ',', 0)) {
        // node:address:service:n; the address is compared whole, so 10.0.0.5 is not 10.0.0.50.
        const size_t last = entry.rfind(':');
        if (last == std::string::npos)
            continue;
        const size_t before = entry.rfind(':', last == 0 ? 0 : last - 1);
        if (before == std::string::npos || before == last)
            continue;
        const size_t first = entry.find(':');
        if (first >= before)
            continue;
        if (strings::trim_copy(entry.substr(first + 1, before - first - 1)) != ip)
            continue;
        return entry.substr(before + 1, last - before - 1);
    }
    return std::string();
}

std::string OracleUtil::getServiceName(const std::string& options)
{
    std::string name = serviceNameForAddress(options, getIPAddress());
    if (name.empty())
        name = optionOrAttribute(options, "servicename");
    return strings::trim_copy(name);
}

std::string OracleUtil::toString(const uint64_t& number) { return std::to_string(number); }

int OracleUtil::toTimeValue(const std::string& millis, ACE_Time_Value& value)
{
    if (millis.empty())
        return -1;
    // strtoull takes "-5" for 2^64 - 5: a sign, or a count past a signed 64-bit one, is
    // no time.
    const size_t first = millis.find_first_not_of(" \t\n\v\f\r");
    if (first == std::string::npos || !std::isdigit(static_cast<unsigned char>(millis[first])))
        return -1;
    errno = 0;
    const unsigned long long ms = std::strtoull(millis.c_str(), nullptr, 0);
    if (errno == ERANGE || ms > static_cast<unsigned long long>(INT64_MAX))
        return -1;
    value.set(static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000));
    return 0;
}

bool OracleUtil::isNumberStr(const std::string& text)
{
    if (text.empty())
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

std::string OracleUtil::generateTag(const std::string& appName) { return appName + "_"; }

std::string OracleUtil::getPathSeparator() { return "/"; }

std::string OracleUtil::normalizeDirctoryPathName(const std::string& dir)
{
    if (dir.empty())
        return dir;
    std::string out = dir;
    if (out.back() == '/' || out.back() == '\\')
        out.pop_back();
    return out + "/";
}

std::string OracleUtil::getDefaultRmanLog(const std::string& appName)
{
    return std::string(oracle_paths::logDir()) + "/" + appName + "_rman.log";
}

std::string OracleUtil::getOraNls(const std::string& home)
{
    const std::string nls = home + "/nls/data";
    return isFileExists(nls) ? nls : std::string();
}

int OracleUtil::compareVers(const std::string& left, const std::string& right)
{
    std::vector<std::string> l = StringUtils::split(left, '.', 0);
    std::vector<std::string> r = StringUtils::split(right, '.', 0);
    const size_t common = std::min(l.size(), r.size());
    for (size_t i = 0; i < common; ++i) {
        long a = leadingNumber(l[i]), b = leadingNumber(r[i]);
        if (a != b)
            return a > b ? 1 : -1;
    }
    for (size_t i = common; i < l.size(); ++i) {
        if (leadingNumber(l[i]) > 0)
            return 1;
    }
    for (size_t i = common; i < r.size(); ++i) {
        if (leadingNumber(r[i]) > 0)
            return -1;
    }
    return 0;
}

bool OracleUtil::isFileExists(const std::string& path)
{
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool OracleUtil::prepareFile(const std::string& path)
{
    if (!isFileExists(path)) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::close(fd);
    }
    return ::fchmodat(AT_FDCWD, path.c_str(), 0755, AT_SYMLINK_NOFOLLOW) == 0;
}

bool OracleUtil::prepareDirectory(const std::string& path)
{
    // mkdir takes the umask of the whole process; the mode is set exactly afterwards.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    return ::fchmodat(AT_FDCWD, path.c_str(), 0755, AT_SYMLINK_NOFOLLOW) == 0;
}

int OracleUtil::getConfigFileContent(const std::string& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    if (in)
        all << in.rdbuf();
    text = all.str();
    return 0;
}

int OracleUtil::getConfigFileContent(FILE* file, std::string& text)
{
    text.clear();
    if (!file)
        return 0;
    if (std::fseek(file, 0, SEEK_END) == 0) {
        long size = std::ftell(file);
        std::rewind(file);
        if (size > 0) {
            text.resize(static_cast<size_t>(size));
            size_t got = std::fread(&text[0], 1, text.size(), file);
            text.resize(got);
        }
    }
    std::rewind(file);
    return 0;
}

void OracleUtil::deletefile(const std::string& path)
{
    boost::system::error_code probe, ec;
    if (boost::filesystem::exists(boost::filesystem::symlink_status(path, probe)))
        boost::filesystem::remove(path, ec);
    if (ec)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s exception while delete file %s, %s\n", "deletefile", path,
                ec.message());
}

int OracleUtil::changeOwnership(const std::string& path, const std::string& owner)
{
    if (path.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "OracleUtil: changeOwnership - can not change ownership without path\n");
        return 0;
    }
    int rc = ::fchmodat(AT_FDCWD, path.c_str(), 0755, AT_SYMLINK_NOFOLLOW);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleUtil: changeOwnership - change %s permission to 0755: %d\n",
            path, rc);
    if (owner.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "OracleUtil: changeOwnership - can not change ownership without user\n");
        return 5992;
    }
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(1024);
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0)
            Clock::sleepSeconds(5);
        found = nullptr;
        if (::getpwnam_r(owner.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found)
            break;
    }
    if (!found)
        return 5992;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleUtil: changeOwnership %s to %s with u:%d g:%d\n", path,
            owner, static_cast<int>(found->pw_uid), static_cast<int>(found->pw_gid));
    return ::lchown(path.c_str(), found->pw_uid, found->pw_gid) == 0 ? 0 : 5992;
}

int OracleUtil::chdirmod(const std::string& dir, mode_t mode)
{
    size_t slash = dir.find('/', 1);
    const std::string top = slash == std::string::npos ? dir : dir.substr(0, slash);
    std::string current = dir;
    for (;;) {
        int rc = ::fchmodat(AT_FDCWD, current.c_str(), mode, AT_SYMLINK_NOFOLLOW);
        if (current == top || rc != 0)
            return rc;
        size_t cut = current.rfind('/');
        if (cut == std::string::npos || cut == 0)
            return rc;
        current.erase(cut);
        if (current.size() < top.size())
            return rc;
    }
}

std::string OracleUtil::getTNSAdminFile(const std::string& sid)
{
    return oracle_paths::installDir() + "/kdr_scripts/TNSADMIN_" + sid + ".tns";
}

std::string OracleUtil::processUserDefinedTNSAdmin(const std::string& options, const std::string& sid,
                                                   const std::string& home)
{
    const std::string dir = optionOrAttribute(options, "tnsadmindir");
    if (dir.empty() || !isValidOracleName(sid))
        return std::string();
    const std::string file = getTNSAdminFile(sid);
    if (isFileExists(file))
        return std::string();
    // The helpers point the database's tools at this folder: it must be one only root or
    // the home's owner can plant files in. The helper scripts judge it by the same rule.
    struct stat st;
    std::string why;
    if (dir[0] != '/')
        why = "is not an absolute path";
    else if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        why = "is not a folder";
    else if (st.st_mode & S_IWOTH)
        why = "is writable by others";
    else {
        struct stat owner;
        // As the helpers read it (ls -ld): the entry's own owner, a link's too.
        const bool known = !home.empty() && (::lstat((home + "/bin/oracle").c_str(), &owner) == 0 ||
                                             ::stat(home.c_str(), &owner) == 0);
        if (st.st_uid != 0 && (!known || st.st_uid != owner.st_uid))
            why = "belongs to uid " + std::to_string(st.st_uid) + ", neither root nor the owner of the Oracle home";
    }
    if (!why.empty()) {
        const std::string refusal = "tnsadmindir " + dir + " of " + sid + " " + why + ": not used";
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s\n", refusal);
        return refusal;
    }
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::string();
    ssize_t n = ::write(fd, dir.data(), dir.size());
    (void)n;
    ::close(fd);
    return std::string();
}

void OracleUtil::cleanupUserTNSAdmin(const std::string& sid)
{
    if (!isValidOracleName(sid))
        return;
    const std::string file = getTNSAdminFile(sid);
    if (isFileExists(file))
        deletefile(file);
}

void OracleUtil::cleanupUserTNSAdmin(const std::string& sid, const std::string& options)
{
    const std::string asked = optionOrAttribute(options, "tnsadmindir");
    if (!asked.empty() && isValidOracleName(sid)) {
        std::ifstream in(getTNSAdminFile(sid));
        const std::string hint((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in && hint == asked)
            return;
    }
    cleanupUserTNSAdmin(sid);
}

std::string OracleUtil::getCurrentJobName() { return CurrentJobName::get()->getJobName(); }

std::string OracleUtil::rmanCommandId() { return "KDR_" + getCurrentJobName(); }

std::string OracleUtil::getOS()
{
    std::string out;
    ShellUtil::executeShell("uname -s", out, 0, true);
    return out;
}

std::string OracleUtil::getIPAddress()
{
    Host host;
    host.discoverHostDetails();
    return host.getPrimaryIP();
}

std::string OracleUtil::getIPAddressByName(const std::string& host)
{
    // Read here rather than through grep: a name is matched as a whole field.
    if (host.empty())
        return std::string();
    std::ifstream in("/etc/hosts");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        size_t hash = line.find('#');
        std::istringstream fields(hash == std::string::npos ? line : line.substr(0, hash));
        std::string address, name;
        if (!(fields >> address))
            continue;
        while (fields >> name) {
            if (name == host)
                return address;
        }
    }
    return std::string();
}

bool OracleUtil::isCSH(const std::string& user)
{
    if (!isValidOsUserName(user))
        return false;
    std::string out;
    ShellUtil::executeShell("grep " + ShellUtil::quote("^" + user + ":") + " /etc/passwd | awk -F: '{print $NF}'", out,
                            0, true);
    return !out.empty() && out.find("csh") != std::string::npos;
}

int OracleUtil::getPidsWithProcessStrings(const std::list<std::string>&, std::list<std::string>&) { return 0; }

int OracleUtil::getRunningPidsAndKillFromList(const std::list<std::string>&, const std::list<std::string>&)
{
    return 0;
}
