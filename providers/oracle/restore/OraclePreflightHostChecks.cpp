// Checks of the host, the Oracle user, the Oracle home, the versions, the TNS folder,
// the memory options and the state of a database.
//
// User names must be plain account names before any command sees them, and request
// paths read by the mount's own rule; every value goes into a command as one quoted word.

#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "providers/oracle/host/OracleDiscover.h"
#include "providers/oracle/restore/OracleMountOptions.h"
#include "providers/oracle/restore/OraclePreflightCheckService.h"
#include "providers/oracle/restore/OraclePreflightReport.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/host/ShellUtil.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

using namespace preflight;

namespace {

const char* const kMissingUserText = "Missing OS User";

int fail(std::string& errMsg, const std::string& text, int rc)
{
    errMsg = text;
    return rc;
}

std::string q(const std::string& word) { return ShellUtil::quote(word); }

int shell(const std::string& cmd)
{
    std::string out;
    return ShellUtil::executeShell(cmd, out, 0, true);
}

// A look at a path in a tree the Oracle user writes, as that user when one is named: a
// link of hers then leads only where she may look herself, never into root's folders.
int ownerShell(const std::string& cmd, const std::string& ouser)
{
    if (!OracleUtil::isValidOsUserName(ouser))
        return shell(cmd);
    std::string out;
    return ShellUtil::executeShellSu(cmd, ouser, out, 0, true);
}

// The request's folder by the rule the mount reads it with; "" when refused.
std::string folderOf(const std::string& path) { return appmount::requestFolder(path); }

std::string notPlain(const char* what, const std::string& path)
{
    return std::string(what) + " " + path + " is not an absolute path without \".\" or \"..\" components";
}

// Why a command for `user` cannot run as that account (su refuses a missing account and
// root); empty when it can, or when it runs as the agent's user (no plain account name).
std::string whyNotAs(const std::string& user)
{
    if (!OracleUtil::isValidOsUserName(user))
        return std::string();
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(4096);
    if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
        return "Oracle user " + user + " does not exist on this host";
    return found->pw_uid == 0 ? "the check could not run as Oracle user " + user : std::string();
}

// The folder is the account's own, by number; no owner name merely containing it.
bool ownedBy(const std::string& path, const std::string& user)
{
    struct stat st;
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(4096);
    return ::stat(path.c_str(), &st) == 0 &&
           ::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
           found->pw_uid == st.st_uid;
}

std::string homeOf(const std::string& sid)
{
    std::string home;
    OracleDiscover().getOracleHome(sid, home);
    return home;
}

// The first two components as numbers, a missing one as 0.
uint64_t component(const std::vector<std::string>& parts, size_t i)
{
    return i < parts.size() ? std::strtoull(parts[i].c_str(), nullptr, 10) : 0;
}

}  // namespace

int OraclePreflightCheckService::verifyUser(const std::string& ouser, std::string& errMsg)
{
    if (ouser.empty())
        return fail(errMsg, kMissingUserText, MISSING_USER);
    int rc = 0;
    if (!OracleUtil::isValidOsUserName(ouser) || shell("id " + q(ouser)) != 0)
        rc = fail(errMsg, "specified oracle user " + ouser + " does not exist", NO_SUCH_USER);
    return resultLine("verifyUser", rc, errMsg);
}

int OraclePreflightCheckService::suOk(const std::string& ouser, std::string& errMsg)
{
    if (ouser.empty())
        return fail(errMsg, kMissingUserText, MISSING_USER);
    // The runner refuses a name that is no plain account, and root.
    std::string out;
    int rc = 0;
    if (ShellUtil::executeShellSu("ls >/dev/null", ouser, out, 0, true) != 0)
        rc = fail(errMsg, "root user can not su to the user " + ouser, CANNOT_SU);
    return resultLine("suOk", rc, errMsg);
}

int OraclePreflightCheckService::ownOracleHome(const std::string& ouser, const std::string& sid,
                                               const std::string& orahome, std::string& errMsg)
{
    // The home first, then its owner.
    std::string home = orahome;
    if (!sid.empty() && orahome.empty()) {
        home = homeOf(sid);
        if (home.empty())
            return fail(errMsg, "Failed to get ORACLE_HOME for " + sid + " from oratab", NO_HOME);
    } else if (sid.empty() && orahome.empty()) {
        return fail(errMsg, "Failed to pass the ORACLE_HOME", NO_HOME);
    }
    const std::string given = home;
    home = folderOf(given);
    if (home.empty())
        return fail(errMsg, notPlain("ORACLE_HOME", given), NO_HOME);
    if (sid.empty()) {
        const std::string sqlplus = home + "/bin/sqlplus ";
        if (shell("ls -l " + q(home + "/bin/sqlplus") + " ") != 0)
            return fail(errMsg, "ORACLE_HOME/bin/sqlplus binary " + sqlplus + "does not exist", BAD_OWNERSHIP);
    }
    if (ouser.empty())
        return fail(errMsg, kMissingUserText, MISSING_USER);
    int rc = 0;
    if (!OracleUtil::isValidOsUserName(ouser) || !ownedBy(home, ouser))
        rc = fail(errMsg,
                  "Oracle user " + ouser + " does not have correct ownership and permission for ORACLE_HOME " + home,
                  BAD_OWNERSHIP);
    return resultLine("ownOracleHome", rc, errMsg);
}

int OraclePreflightCheckService::checkVersionCompatibility(const std::string& sVersion, const std::string& tarVersion,
                                                           std::string& errMsg)
{
    static const char* const fn = "checkVersionCompatibility";
    if (sVersion.empty() || tarVersion.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Missing source or target version", fn);
        return resultLine(fn, 0, errMsg);
    }
    const std::vector<std::string> source = StringUtils::split(sVersion, '.', 0);
    const std::vector<std::string> target = StringUtils::split(tarVersion, '.', 0);
    for (size_t i = 0; i < 2; ++i) {
        const uint64_t s = component(source, i);
        const uint64_t t = component(target, i);
        if (s > t)
            return fail(errMsg, "Oracle Source version is greater than Target", VERSION_NOT_COMPATIBLE);
        if (s < t)
            break;
    }
    return resultLine(fn, 0, errMsg);
}

int OraclePreflightCheckService::isExistsTNSNamesOra(const std::string& ouser, const std::string& tnsdir,
                                                     const std::string& orahome, std::string& errMsg)
{
    static const char* const fn = "isExistsTNSNamesOra";
    if (tnsdir.empty() && orahome.empty()) {
        errMsg = "TNSADMIN directory not provided and ORACLE_HOME is not provided";
        return resultLine(fn, NO_TNSNAMES, errMsg);
    }
    const std::string sep = OracleUtil::getPathSeparator();
    const std::string base = folderOf(tnsdir.empty() ? orahome : tnsdir);
    if (base.empty()) {
        errMsg = tnsdir.empty() ? notPlain("ORACLE_HOME", orahome) : notPlain("TNSADMIN directory", tnsdir);
        return resultLine(fn, NO_TNSNAMES, errMsg);
    }
    const std::string dir = tnsdir.empty() ? base + sep + "network" + sep + "admin" : base;
    int rc = 0;
    // A check that cannot run as the user says nothing about the file: it says why.
    const std::string unchecked = whyNotAs(ouser);
    if (!unchecked.empty()) {
        rc = fail(errMsg, "tnsnames.ora in " + dir + " could not be checked: " + unchecked, NO_TNSNAMES);
    } else if (ownerShell("ls -l " + q(dir + sep + "tnsnames.ora"), ouser) != 0) {
        rc = tnsdir.empty()
                 ? fail(errMsg,
                        "tnsnames.ora file does not exist in default ORACLE_HOME/network/admin " + dir +
                            ". Please provide the valid TNSADMIN path.",
                        NO_TNSNAMES)
                 : fail(errMsg, "tnsnames.ora file does not exist in provided TNSAMDIN " + dir, NO_TNSNAMES);
    }
    return resultLine(fn, rc, errMsg);
}

int OraclePreflightCheckService::ownDiagDestDir(const std::string& ouser, const std::string& diagdest,
                                                std::string& errMsg)
{
    static const char* const fn = "ownDiagDestDir";
    if (ouser.empty())
        return fail(errMsg, kMissingUserText, MISSING_USER);
    const std::string notOwned = "Oracle user " + ouser + " does not has correct ownership and permission for " +
                                 "diagnostic destination " + diagdest;
    if (!OracleUtil::isValidOsUserName(ouser))
        return resultLine(fn, fail(errMsg, notOwned, BAD_OWNERSHIP), errMsg);
    int rc = 0;
    const std::string dest = folderOf(diagdest);
    if (dest.empty())
        rc = fail(errMsg, notPlain("diagnostic destination", diagdest), NO_HOME);
    else if (shell("ls -ld " + q(dest)) != 0)
        rc = fail(errMsg, "provided diagnostic destination directory " + diagdest + " does not exists", NO_HOME);
    else if (!ownedBy(dest, ouser))
        rc = fail(errMsg, notOwned, BAD_OWNERSHIP);
    return resultLine(fn, rc, errMsg);
}

int OraclePreflightCheckService::checkOracleMemory(const std::string& sgapct, const std::string& totaldbmemory,
                                                   const std::string& dbcachesz, const std::string& sharedpoolsz,
                                                   bool isdbnkcacheset, std::string& errMsg)
{
    const uint64_t sgapctl = memorySize(sgapct);
    const uint64_t totaldbmemoryl = memorySize(totaldbmemory);
    const uint64_t dbcacheszl = memorySize(dbcachesz);
    const uint64_t sharedpoolszl = memorySize(sharedpoolsz);
    if (!sgapct.empty() && totaldbmemory.empty())
        return fail(errMsg, "Database memory Size must be specified in order to use SGA percentage",
                    BAD_PROVISION_OPTIONS);
    if (!sgapct.empty() && (sgapctl == 0 || sgapctl > 99))
        return fail(errMsg, "SGA percentage specified should be in between 0 and 100", BAD_PROVISION_OPTIONS);
    // Neither may wrap round: the percentage is taken of the hundredths, and the sum stops at
    // the largest size.
    const uint64_t sgaSize = totaldbmemoryl / 100 * sgapctl + totaldbmemoryl % 100 * sgapctl / 100;
    const uint64_t cacheAndPool = dbcacheszl > UINT64_MAX - sharedpoolszl ? UINT64_MAX : dbcacheszl + sharedpoolszl;
    if (isdbnkcacheset && cacheAndPool == 0)
        return fail(errMsg,
                    "db_cache_size needs to be set when db_nk_cache parameter was set in the source db pfile/spfile",
                    BAD_PROVISION_OPTIONS);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "%s, sgapctl=%lld, totaldbmemoryl=%lld, dbcacheszl=%lld, sharedpoolszl=%lld", "checkOracleMemory", sgapctl,
            totaldbmemoryl, dbcacheszl, sharedpoolszl);
    if ((sgaSize != 0 && cacheAndPool != 0 && cacheAndPool > sgaSize) ||
        (totaldbmemoryl != 0 && cacheAndPool > totaldbmemoryl)) {
        std::string text = "db_cache_size+shared_poolsize in MB " + OracleUtil::toString(cacheAndPool);
        text += sgaSize != 0 ? " should be less than SGA size " + OracleUtil::toString(sgaSize)
                             : " should be less than Total memory " + OracleUtil::toString(totaldbmemoryl);
        return fail(errMsg, text, BAD_PROVISION_OPTIONS);
    }
    return 0;
}

int OraclePreflightCheckService::checkSystemMemory(uint64_t totaldbmemory, std::string& errMsg)
{
    // The clones' total memory (MB) must fit in the host's physical memory.
    const long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
    if (totaldbmemory == 0 || pages <= 0 || size <= 0)
        return 0;
    const uint64_t hostMB = static_cast<uint64_t>(pages) / (1024 * 1024 / static_cast<uint64_t>(size));
    if (totaldbmemory <= hostMB)
        return 0;
    return fail(errMsg,
                "total memory in MB " + std::to_string(totaldbmemory) + " should be less than the host's memory " +
                    std::to_string(hostMB),
                BAD_PROVISION_OPTIONS);
}

int OraclePreflightCheckService::isDatabaseRunning(const std::string& sid, const std::string& oracleuser,
                                                   const std::string& orahome, bool israc, std::string& errMsg)
{
    if (!orahome.empty() && folderOf(orahome).empty())
        return fail(errMsg, notPlain("ORACLE_HOME", orahome), NO_HOME);
    const std::string home = orahome.empty() ? homeOf(sid) : folderOf(orahome);
    if (home.empty())
        return fail(errMsg, "Failed to get ORACLE_HOME for " + sid + " from oratab", NO_HOME);
    std::string instance;
    OracleDiscover().getInstanceFromDB(sid, instance);
    if (instance.empty())
        instance = sid;
    const std::map<std::string, std::string> env = {{"orahome", home}};
    if (OracleUtil::instanceExists(sid, instance, oracleuser, env, israc))
        return fail(errMsg, "Database " + sid + " is running", DATABASE_RUNNING);
    // The home given may be another's (a clone's, for the source database): a database of
    // another software owner of this host runs as the owner of a home oratab lists.
    if (!orahome.empty() && OracleUtil::instanceExists(sid, instance, oracleuser, {}, false))
        return fail(errMsg, "Database " + sid + " is running", DATABASE_RUNNING);
    return 0;
}

int OraclePreflightCheckService::hasDatabaseDropped(const std::string& sid, const std::string& oracleuser,
                                                    std::string& errMsg)
{
    const std::string home = homeOf(sid);
    if (home.empty())
        return fail(errMsg, "Failed to get ORACLE_HOME for " + sid + " from oratab", NO_HOME);
    std::string cmd = "ORACLE_HOME=" + q(home) + ";" + "export ORACLE_HOME;";
    const std::string nls = OracleUtil::getOraNls(home);
    if (!nls.empty())
        cmd += "ORA_NLS10=" + q(nls) + ";" + "export ORA_NLS10" + ";";
    cmd += "PATH=$ORACLE_HOME/bin:$PATH;export PATH;";
    cmd += "LD_LIBRARY_PATH_64=$ORACLE_HOME/lib;export LD_LIBRARY_PATH_64;";
    cmd += "LD_LIBRARY_PATH=$ORACLE_HOME/lib;export LD_LIBRARY_PATH;";
    cmd += "srvctl config database -d " + q(sid) + " | grep \"does not exist\"" + " | grep -iv \".dg\"" +
           " | grep -iv \"asm disk group\"";
    std::string out;
    const int rc = ShellUtil::executeShellSu(cmd, oracleuser, out, 0, true);
    if (rc == 0 || out.find("does not exist") != std::string::npos)
        return fail(errMsg, "Database " + sid + " might have been dropped, missing resources from srvctl",
                    DATABASE_DROPPED);
    return 0;
}
