// Who owns ASM and its devices, which release runs, and what follows from it.

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <regex>
#include <vector>

#include "agentutils/ConnectorConfig.h"
#include "framework/src/entity/Host.h"
#include "providers/oracle/asm/ASMHostProbes.h"
#include "providers/oracle/asm/ASMManager.h"
#include "providers/oracle/host/OracleUtil.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/StringUtils.h"

namespace {

// An entry larger than the buffer is no missing entry: a dba group of a directory may list
// thousands of members, and a user's comment field has no fixed size.
constexpr size_t kEntryLimit = 1 << 24;

bool groupId(const std::string& name, gid_t& gid)
{
    struct group gr;
    struct group* found = nullptr;
    std::vector<char> buf(4096);
    int rc;
    while ((rc = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found)) == ERANGE &&
           buf.size() < kEntryLimit)
        buf.resize(buf.size() * 2);
    if (rc != 0 || !found)
        return false;
    gid = found->gr_gid;
    return true;
}

bool userIds(const std::string& name, uid_t& uid, gid_t& gid)
{
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(1024);
    int rc;
    while ((rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE &&
           buf.size() < kEntryLimit)
        buf.resize(buf.size() * 2);
    if (rc != 0 || !found)
        return false;
    uid = found->pw_uid;
    gid = found->pw_gid;
    return true;
}

// The leading decimal of field, or -1 when it has none.
long field(const std::vector<std::string>& fields, size_t i)
{
    if (i >= fields.size() || fields[i].empty() || !std::isdigit(static_cast<unsigned char>(fields[i][0])))
        return -1;
    return std::strtol(fields[i].c_str(), nullptr, 10);
}

}  // namespace

int ASMManager::getGridUserName(std::string& user) const
{
    user = asm_probes::getGridUser();
    return user.empty() ? 1 : 0;
}

int ASMManager::getGridOwner(uid_t& uid, gid_t& gid)
{
    std::string user;
    if (getGridUserName(user) != 0)
        return 1;
    setUsername(user);
    return getUserProperties(user, uid, gid);
}

int ASMManager::getUserProperties(const std::string& user, uid_t& uid, gid_t& gid)
{
    static const char* const fn = "getUserProperties";
    uid_t uidFound;
    gid_t gidFound;
    if (user.empty() || !userIds(user, uidFound, gidFound)) {
        if (getOSRelease().find("uek") == std::string::npos) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to get user details for %s\n", fn, user);
            return NO_GRID_USER;
        }
    } else {
        uid = uidFound;
        gid = gidFound;
    }
    static const char* const asmlib = "/etc/sysconfig/oracleasm";
    if (OracleUtil::isFileExists(asmlib)) {
        std::string name;
        if (ShellUtil::executeShell(std::string("grep -w ORACLEASM_GID ") + asmlib +
                                        " | grep -v '^#' | awk -F= '{print $NF}' | tr -d '\"' | tr -d \"'\"",
                                    name, 0, true) == 0 &&
            !name.empty()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: found user group name as %s\n", fn, name);
            groupId(name, gid);
        }
    }
    const std::string configured =
        KeldoraSingleton<ConnectorConfig>::ref().getValue(ConnectorConfig::ORACLE_GROUP_NAME);
    if (!configured.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "%s: Using ASM user group name as %s from configuration file\n", fn, configured);
        if (!groupId(configured, gid))
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "%s: Failed to find group id for ASM user group name %s from configuration file\n", fn,
                    configured);
    }
    return 0;
}

std::string ASMManager::getOSRelease()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!osrelease_.empty())
            return osrelease_;
    }
    Host host;
    host.discoverHostDetails();
    std::lock_guard<std::mutex> lock(mutex_);
    osrelease_ = host.getOSRelease();
    return osrelease_;
}

bool ASMManager::is12cOrHigherVersion(const std::string& version)
{
    std::smatch m;
    const std::string text = strings::trim_copy(version);
    static const std::regex pattern("([0-9]+).+");
    // Searched, not matched whole: "12" alone reads as major 1.
    if (!std::regex_search(text, m, pattern))
        return false;
    return std::strtol(m[1].str().c_str(), nullptr, 10) > 11;
}

bool ASMManager::is12cOrHigher()
{
    processVersion();
    const std::string version = getVersion();
    if (version.empty())
        return false;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s:ASM version %s\n", "is12cOrHigher", version);
    return is12cOrHigherVersion(version);
}

std::string ASMManager::getClientVersion() const
{
    std::string version;
    asm_probes::getSqlplusVersion(getASMHome(), version);
    return version;
}

bool ASMManager::is10g() const
{
    const std::string version = getClientVersion();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: ASM Client Version %s\n", "is10g", version);
    return strings::starts_with(version, "Release 10.");
}

std::string ASMManager::getRole()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!role_.empty())
            return role_;
    }
    // Kept only once sqlplus named its release: a probe that could not run would otherwise
    // fix "sysasm" for good, which release 10 refuses.
    const std::string version = getClientVersion();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: ASM Client Version %s\n", "is10g", version);
    const std::string role = strings::starts_with(version, "Release 10.") ? "sysdba" : "sysasm";
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: ASM login role %s\n", "getRole", role);
    if (version.empty())
        return role;
    std::lock_guard<std::mutex> lock(mutex_);
    role_ = role;
    return role_;
}

std::string ASMManager::getOracleBase()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!oraclebase_.empty())
            return oraclebase_;
    }
    // The ORACLE_BASE the grid home's inventory records; empty when it names none.
    std::string base;
    const std::string home = getASMHome();
    if (home.empty() || !ASMHelper::getORACLEBASE(home, base))
        return std::string();
    std::lock_guard<std::mutex> lock(mutex_);
    oraclebase_ = base;
    return oraclebase_;
}

std::string ASMManager::getasmcmd() { return is12cOrHigher() ? "asmcmd --nocp" : "asmcmd"; }

int ASMManager::powerFactorCeiling(const std::string& version)
{
    if (version.empty())
        return 11;
    const std::vector<std::string> fields = StringUtils::split(version, '.', 0);
    const long major = field(fields, 0);
    if (major > 11)
        return 1024;
    if (major != 11)
        return 11;
    const long minor = field(fields, 1);
    if (minor > 2)
        return 1024;
    if (minor != 2)
        return 11;
    return field(fields, 3) > 1 ? 1024 : 11;
}

int ASMManager::getPowerFactorCeiling() const
{
    return powerFactorCeiling(const_cast<ASMManager*>(this)->readVersion());
}

std::string ASMManager::readVersion()
{
    // The release is read on first need: a discovery may come before any job asked ASM.
    if (getVersion().empty())
        processVersion();
    return getVersion();
}
