#include "providers/oracle/asm/ASMManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "framework/unix/UnixUtils.h"
#include "providers/oracle/host/ASMHelper.h"
#include "providers/oracle/asm/ASMHostProbes.h"
#include "providers/oracle/host/OraclePaths.h"
#include "providers/oracle/host/OracleQueryRepository.h"
#include "providers/oracle/host/OracleUtil.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

namespace {

const char* const kBannerTag = "KDR_SEPARATOR_TAG=";
const char* const kEndTag = "KDR_ENDSEPARATOR_TAG";

}  // namespace

ASMManager& ASMManager::instance()
{
    static ASMManager one;
    return one;
}

ASMManager::ASMManager(const std::string& username, const std::string& password)
    : username_(username), password_(password)
{
    if (username_.empty())
        ASMHelper::getASMUser(username_);
}

void ASMManager::setName(const std::string& name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = name;
}

void ASMManager::setUsername(const std::string& name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    username_ = name;
}

void ASMManager::setPassword(const std::string& password)
{
    std::lock_guard<std::mutex> lock(mutex_);
    password_ = password;
}

void ASMManager::setVersion(const std::string& version)
{
    std::lock_guard<std::mutex> lock(mutex_);
    version_ = version;
}

void ASMManager::setOracleBase(const std::string& base)
{
    std::lock_guard<std::mutex> lock(mutex_);
    oraclebase_ = base;
}

std::string ASMManager::getUsername() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return username_;
}

std::string ASMManager::getVersion() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return version_;
}

void ASMManager::setAUSize(int mb)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ausize_ = mb;
}

int ASMManager::getAUSize() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ausize_ == 0 ? 4 : ausize_;
}

void ASMManager::setMajorVersion(int major)
{
    std::lock_guard<std::mutex> lock(mutex_);
    majorVersion_ = major;
}

int ASMManager::getMajorVersion() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return majorVersion_;
}

void ASMManager::setCredentials(const std::string& user, const std::string& password)
{
    static const char* const fn = "setCredentials";
    std::string taken = user;
    if (!ASMHelper::checkASMUser(user)) {
        // A user that does not own the running ASM would run ASM's tools without its rights.
        std::string owner;
        taken = ASMHelper::getASMUser(owner) ? owner : std::string();
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: %s does not own the ASM instance, using grid user %s\n",
                fn, user, taken.empty() ? "<none>" : taken);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!taken.empty())
            username_ = taken;
        password_ = password;
    }
    if (!taken.empty())
        asm_probes::keepGridUser(taken);
}

bool ASMManager::isASMInstanceRunning() const { return ASMHelper::isASMInstanceRunning(); }

std::string ASMManager::getName()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!name_.empty())
            return name_;
    }
    // Only the monitor of the ASM instance itself, run by the grid home's owner: a
    // database's pmon, or a process a local user named so, gives no ASM SID.
    std::string sid;
    if (!ASMHelper::getASMSid(sid))
        return std::string();
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = sid;
    return name_;
}

std::string ASMManager::getASMHome() const
{
    const std::string home = asm_probes::getASMOracleHome();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: ASM_HOME %s\n", "getASMHome", home);
    return home;
}

int ASMManager::getASMOwner(uid_t& uid, gid_t& gid)
{
    return getUserProperties(gridUser("getASMOwner", "the owner lookup"), uid, gid);
}

void ASMManager::processVersion()
{
    static const char* const fn = "processVersion";
    std::string file, result;
    if (getMajorVersion() == 0 &&
        OracleQueryRepository::getQueryString(OracleQueryRepository::query_name_asm_software_version_major, file) == 0 &&
        executeASMSql(file, "", result, true) == 0 && result.size() == 2) {
        int major = std::atoi(result.c_str());
        if (major == 0)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "%s: stringstream conversion  of major version %s thrown invalid string\n", fn, result);
        setMajorVersion(major);
    }
    if (!getVersion().empty())
        return;
    const std::string& name = getMajorVersion() > 17 ? OracleQueryRepository::query_name_asm_software_version_18c
                                                     : OracleQueryRepository::query_name_asm_software_version;
    file.clear();
    result.clear();
    if (OracleQueryRepository::getQueryString(name, file) == 0 && executeASMSql(file, "", result, true) == 0 &&
        !result.empty())
        setVersion(result);
}

bool ASMManager::generateSqlfile(const std::string& path, const std::string& statement)
{
    OracleUtil::deletefile(path);
    // Made anew, never written through a link planted after the delete.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    {
        std::ostringstream out;
        out << "set pages 0\n"
               "set head off\n"
               "set feed off\n"
               "set timing off\n"
               "set echo off\n"
               "set verify off\n"
               "set linesize 32767\n"
               "WHENEVER SQLERROR EXIT FAILURE\n"
            << statement << "\nexit;";
        const std::string text = out.str();
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        // A script cut short (a full disk) would run half a statement, or none, as success.
        if (done < text.size()) {
            ::close(fd);
            ::unlink(path.c_str());
            return false;
        }
    }
    const bool ok = ::fchmod(fd, 0755) == 0;
    return ::close(fd) == 0 && ok;
}

std::string ASMManager::sqlfilePath(const std::string& file)
{
    return oracle_paths::installDir() + "/kdr_scripts/" + file;
}

namespace {

// path and every folder above it are root's, and none but a link is writable by others.
bool rootOwnedChain(std::string path)
{
    while (true) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || st.st_uid != 0 ||
            (!S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0))
            return false;
        if (path == "/")
            return true;
        const size_t slash = path.rfind('/');
        path = slash == 0 ? std::string("/") : path.substr(0, slash);
    }
}

}  // namespace

bool ASMManager::rootMayRun(const std::string& tool)
{
    // Both the path as named (a link in another account's folder can be swapped) and
    // what it leads to.
    char resolved[PATH_MAX];
    if (tool.empty() || tool[0] != '/' || !::realpath(tool.c_str(), resolved))
        return false;
    return rootOwnedChain(tool) && rootOwnedChain(resolved);
}

std::string ASMManager::environmentPrefix(const Env& env, bool csh, bool crsFlag)
{
    std::string line;
    auto set = [&](const char* name, const std::string& value) {
        if (csh)
            line += std::string("setenv ") + name + " " + value + ";";
        else
            line += std::string(name) + "=" + value + ";export " + name + ";";
    };
    set("ORACLE_SID", ShellUtil::quote(env.sid));
    set("ORACLE_HOME", ShellUtil::quote(env.home));
    if (!env.nls.empty())
        set("ORA_NLS10", ShellUtil::quote(env.nls));
    if (!csh && !env.base.empty())
        set("ORACLE_BASE", ShellUtil::quote(env.base));
    if (csh) {
        line += "setenv PATH ${ORACLE_HOME}/bin:${PATH};";
        line += "setenv LD_LIBRARY_PATH ${ORACLE_HOME}/lib;";
        line += "setenv LD_LIBRARY_PATH_64 ${ORACLE_HOME}/lib;";
    } else {
        line += "PATH=$ORACLE_HOME/bin:$PATH;export PATH;";
        line += "LD_LIBRARY_PATH_64=$ORACLE_HOME/lib;export LD_LIBRARY_PATH_64;";
        line += "LD_LIBRARY_PATH=$ORACLE_HOME/lib;export LD_LIBRARY_PATH;";
    }
    if (crsFlag)
        line += csh ? "setenv ORA_CRSCTL_UNSUPPORTED_FLAG true;"
                    : "ORA_CRSCTL_UNSUPPORTED_FLAG=true;export ORA_CRSCTL_UNSUPPORTED_FLAG;";
    return line;
}

bool ASMManager::escapeParams(const std::string& params, std::string& escaped)
{
    static const std::string special = ";'\"\\|&$`<>()*?[]{}~#!";
    escaped.clear();
    for (char c : params) {
        if (c == '\n' || c == '\r')
            return false;
        if (special.find(c) != std::string::npos)
            escaped += '\\';
        escaped += c;
    }
    return true;
}

std::string ASMManager::frameCommand(const std::string& line, bool csh)
{
    return std::string("echo ") + kBannerTag + ";" + line + (csh ? ";set rc=$status" : ";rc=$?") + ";echo " + kEndTag +
           ";exit $rc";
}

std::string ASMManager::gridUser(const char* fn, const std::string& what)
{
    std::string user = getUsername();
    if (user.empty() && ASMHelper::getASMUser(user))
        setUsername(user);
    // A Flex ASM node has no instance of its own: the cluster's ASM is the grid home's owner's.
    if (user.empty() && asmReach() == Reach::FlexRemote)
        user = homeOwner();
    if (user.empty())
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: failed to acquire grid user, not executing %s\n", fn,
                what);
    return user;
}

std::string ASMManager::homeOwner()
{
    const uid_t owner = ASMHelper::binaryOwner(ASMHelper::asmHome());
    return owner == static_cast<uid_t>(-1) || owner == 0 ? std::string() : ASMHelper::accountName(owner);
}

bool ASMManager::clientInstance(Env& env, std::string& owner)
{
    for (const auto& entry : ASMHelper::oratabEntries()) {
        const std::string& name = entry.first;
        if (name.empty() || name[0] == '+' || !OracleUtil::isValidOracleName(name))
            continue;
        const uid_t uid = ASMHelper::binaryOwner(entry.second);
        // A name of its own, not a shared lookup answer: the listing below looks up every
        // account it lists.
        const std::string ownerName =
            uid == static_cast<uid_t>(-1) || uid == 0 ? std::string() : ASMHelper::accountName(uid);
        if (ownerName.empty())
            continue;
        // A RAC instance has its number after the name oratab gives.
        const auto found = ASMHelper::monitors("ora_pmon_", "ora_pmon_" + name, ASMHelper::Tail::Digits, {uid});
        if (found.empty())
            continue;
        env.sid = found.front().name.substr(std::string("ora_pmon_").size());
        env.home = entry.second;
        env.nls = OracleUtil::getOraNls(env.home);
        env.base.clear();
        ASMHelper::getORACLEBASE(env.home, env.base);
        owner = ownerName;
        return true;
    }
    return false;
}

ASMManager::Env ASMManager::environment()
{
    Env env;
    env.sid = getName();
    env.home = getASMHome();
    env.nls = OracleUtil::getOraNls(env.home);
    env.base = getOracleBase();
    return env;
}

int ASMManager::executeASMSql(const std::string& file, std::string params, std::string& result, bool processResults)
{
    static const char* const fn = "executeASMSql";
    const std::string user = gridUser(fn, file);
    if (user.empty())
        return NO_GRID_USER;
    const Reach reach = asmReach();
    if (reach == Reach::None)
        return ASM_NOT_RUNNING;
    std::string escaped;
    if (!escapeParams(params, escaped)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: parameters of %s hold a line end, not executing\n", fn,
                file);
        return -1;
    }
    Env env = environment();
    std::string role = getRole(), runAs = user;
    // Without an instance here, ASM's views are read through a database instance of this
    // node, a client of the cluster's ASM; statements on disk groups it refuses.
    if (reach == Reach::FlexRemote) {
        if (!clientInstance(env, runAs)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "%s: no ASM instance here and no database instance to reach the cluster's ASM through, not "
                    "executing %s\n",
                    fn, file);
            return ASM_NOT_RUNNING;
        }
        role = "sysdba";
    }
    std::string sql = "sqlplus -s / as " + role + " @" + getSqlfileDirpath() + file;
    if (!escaped.empty())
        sql += " " + escaped;
    const bool csh = OracleUtil::isCSH(runAs);
    const std::string line = environmentPrefix(env, csh, false) + sql;
    std::string out;
    int rc = ShellUtil::executeShellSu(line, runAs, out, 0, true);
    result = processResults ? OracleUtil::processBanner(out, false) : out;
    return rc;
}

int ASMManager::runASMCmd(const char* fn, const std::string& command, bool asroot, bool skipchecking,
                           std::string& out)
{
    const std::string user = gridUser(fn, command);
    if (user.empty())
        return NO_GRID_USER;
    // The cluster's tools run on a Flex ASM node too.
    if (!skipchecking && asmReach() == Reach::None)
        return ASM_NOT_RUNNING;
    const bool csh = !asroot && OracleUtil::isCSH(user);
    const std::string line = environmentPrefix(environment(), csh, is12cOrHigher()) + command;
    if (asroot)
        return ShellUtil::executeShell(line, out, 0, true);
    return ShellUtil::executeShellSu(frameCommand(line, csh), user, out, 0, true);
}

int ASMManager::executeASMCmd(const std::string& command, std::string& result, bool asroot, bool skipchecking)
{
    std::string out;
    const int rc = runASMCmd("executeASMCmd", command, asroot, skipchecking, out);
    if (rc == NO_GRID_USER || rc == ASM_NOT_RUNNING)
        return rc;
    if (asroot)
        result += out;
    else
        result = OracleUtil::processBanner(out, true);
    return rc;
}

int ASMManager::executeASMCmdLines(const std::string& command, std::string& output, bool skipchecking)
{
    std::string out;
    const int rc = runASMCmd("executeASMCmdLines", command, false, skipchecking, out);
    if (rc == NO_GRID_USER || rc == ASM_NOT_RUNNING)
        return rc;
    output = framedLines(out);
    return rc;
}

std::string ASMManager::framedLines(const std::string& output)
{
    std::istringstream lines(output);
    std::string line, text;
    bool open = false;
    while (std::getline(lines, line)) {
        if (line.find(kEndTag) != std::string::npos)
            break;
        if (open)
            text += line + "\n";
        else if (line.find(kBannerTag) != std::string::npos)
            open = true;
    }
    ShellUtil::trim(text);
    return text;
}

int ASMManager::runClusterTool(const std::string& tool, const std::string& command, std::string& output)
{
    // Root runs only a tool no other account could have replaced.
    if (rootMayRun(getASMHome() + "/bin/" + tool))
        return executeASMCmd(command, output, true, false);
    return executeASMCmdLines(command, output);
}

int ASMManager::processShOutput(const std::string& output, const std::string& prefix, std::string& result,
                                 bool firstOnly)
{
    if (output.empty() || prefix.empty())
        return -1;
    bool kept = false;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        // The skipped attributes are known by their names: a value may name a disk group
        // or resource that holds the same words.
        const std::string name = line.substr(0, line.find_first_of("=:"));
        if (line.size() < prefix.size() || !strings::iequals(line.substr(0, prefix.size()), prefix) ||
            name.find("_TEMPLATE") != std::string::npos || name.find("_RTE_INTERNAL") != std::string::npos)
            continue;
        result += line;
        if (firstOnly)
            return 0;
        result += "\n";
        kept = true;
    }
    return kept ? 0 : -1;
}
