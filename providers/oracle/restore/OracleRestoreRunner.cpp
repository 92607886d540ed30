/*
 * Carries the restore service's actions out on the Oracle host. Stops, starts and queries go to
 * the OracleInstance passed in, restore, recovery and opening to an RMANProxy made for the one
 * call, disk groups to the shared ASMInstance, and look-ups of homes and owners to the discovery.
 * The object holds no state between calls, so doing things in the right order is the caller's
 * concern.
 */
#include "providers/oracle/restore/OracleRestoreRunner.h"

#include <pwd.h>

#include <vector>

#include "providers/oracle/host/ASMInstance.h"
#include "providers/oracle/host/OracleDiscover.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/rman/RMANProxy.h"
#include "providers/oracle/host/ShellUtil.h"

void OracleRestoreRunner::processEnv(OracleInstance& db) { db.processEnv(); }

int OracleRestoreRunner::processInstanceName(OracleInstance& db) { return db.processInstanceName(false); }

std::string OracleRestoreRunner::homeOfStoppedDatabase(const OracleInstance& db, const std::string& recorded)
{
    return OracleDiscover().getHomeOfStoppedDatabase(db.getName(), db.getInstanceName(), recorded);
}

std::string OracleRestoreRunner::oracleUser(const std::string& sid) { return OracleDiscover().getOracleUser(sid); }

// Goes from the home's owner by uid to an account name, and gives an empty string when the home is
// not trusted, the uid has no account, or isValidOsUserName refuses the name.
std::string OracleRestoreRunner::softwareOwner(const OracleInstance& db)
{
    uid_t uid = 0;
    if (!OracleDiscover::trustedHomeOwner(db.getOracleHome(), uid))
        return std::string();
    struct passwd pw;
    struct passwd* found = nullptr;
    // The passwd strings live in this buffer, so the name is copied out before it goes. An entry
    // too large for 16384 bytes makes getpwuid_r fail and counts as no owner.
    std::vector<char> buf(16384);
    // A uid without an account is not an error to getpwuid_r: it returns 0 with found null, so
    // both are tested.
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_name)
        return std::string();
    const std::string name = found->pw_name;
    return OracleUtil::isValidOsUserName(name) ? name : std::string();
}

// A stop is how a failed or cancelled restore leaves the database: a cancel does not cut
// it short.
int OracleRestoreRunner::stopDatabase(OracleInstance& db)
{
    ShellUtil::CancelShield shield;
    return db.stopDatabase();
}

int OracleRestoreRunner::stopDatabase(OracleInstance& db, const std::string& name, bool clustered)
{
    ShellUtil::CancelShield shield;
    return db.stopDatabase(name, clustered);
}

int OracleRestoreRunner::startDatabase(OracleInstance& db, std::string& output) { return db.startDatabase(output); }

int OracleRestoreRunner::startDatabase(OracleInstance& db, const std::string& name, bool clustered,
                                       std::string& output)
{
    return db.startDatabase(name, clustered, output);
}

int OracleRestoreRunner::mountEndBackup(OracleInstance& db) { return db.mountEndBackup(); }

std::string OracleRestoreRunner::openMode(OracleInstance& db)
{
    std::string out;
    if (db.executeQuery("checkOpenMode", out, false, false, false) != 0)
        return std::string();
    const size_t first = out.find_first_not_of(" \t\r\n");
    const size_t last = out.find_last_not_of(" \t\r\n");
    // For output made of a line break, READ WRITE and another line break, first is 1 and last is
    // 10, which cuts out 10 characters. Blank output leaves first at npos and mode empty.
    const std::string mode = first == std::string::npos ? std::string() : out.substr(first, last - first + 1);
    // Only an exact match counts, so an error text the query printed is not taken for an open
    // mode.
    for (const char* known : {"MOUNTED", "READ WRITE", "READ ONLY", "READ ONLY WITH APPLY", "MIGRATE"})
        if (mode == known)
            return mode;
    return std::string();
}

bool OracleRestoreRunner::instanceExists(const std::string& sid, const std::string& osuser,
                                         const std::map<std::string, std::string>& env, bool clustered)
{
    return OracleUtil::instanceExists(sid, "", osuser.empty() ? OracleUtil::getOracleOsuser(sid) : osuser, env,
                                      clustered);
}

void OracleRestoreRunner::logOperationName(const std::shared_ptr<OracleInstance>& db,
                                           const std::shared_ptr<RmanBackupOptions>& options,
                                           const std::string& marker)
{
    RMANProxy(db, options).logOperationName(marker, options->getRmanLog());
}

int OracleRestoreRunner::restoreDatabase(const std::shared_ptr<OracleInstance>& db,
                                         const std::shared_ptr<RmanBackupOptions>& options,
                                         const std::string& recoverytime, const std::string& osuser,
                                         const std::vector<std::shared_ptr<LogSeq>>& logseqs, std::string& output,
                                         const std::string& hosttz, const std::string& dbtz, bool useDST,
                                         bool& ran)
{
    // The proxy works on a copy of the vector, so the caller's list keeps its length and order;
    // the LogSeq objects themselves are shared.
    std::vector<std::shared_ptr<LogSeq>> ranges = logseqs;
    RMANProxy proxy(db, options);
    const int rc = proxy.restoreDatabase(recoverytime, osuser, ranges, output, hosttz, dbtz, useDST);
    // Asked of the same proxy after the run, and set for a failed run too, so the caller can tell
    // a refusal from a script that failed.
    ran = proxy.restoreScriptRan();
    return rc;
}

int OracleRestoreRunner::recoverInbandDatabase(const std::shared_ptr<OracleInstance>& db,
                                               const std::shared_ptr<RmanBackupOptions>& options,
                                               const std::string& recoverytime, const std::string& osuser,
                                               const std::string& hosttz, const std::string& dbtz, bool useDST,
                                               std::string& output)
{
    return RMANProxy(db, options).recoverInbandDatabase(recoverytime, osuser, hosttz, dbtz, useDST, output);
}

int OracleRestoreRunner::uncatalogRestoredImages(const std::shared_ptr<OracleInstance>& db,
                                                 const std::shared_ptr<RmanBackupOptions>& options,
                                                 std::string& output)
{
    return RMANProxy(db, options).uncatalogRestoredImages(output);
}

int OracleRestoreRunner::openDatabase(const std::shared_ptr<OracleInstance>& db,
                                      const std::shared_ptr<RmanBackupOptions>& options, const std::string& osuser,
                                      std::string& output)
{
    return RMANProxy(db, options).openDatabase(osuser, output);
}

int OracleRestoreRunner::startDiskgroup(const std::string& diskgroup)
{
    return ASMInstance::instance().startDiskgroup(diskgroup, "");
}

int OracleRestoreRunner::stopDiskgroup(const std::string& diskgroup)
{
    return ASMInstance::instance().stopDiskgroup(diskgroup, "", true);
}

// The steps depend on their order: the start dependency goes before the unmount, the drop follows
// the unmount, and the clusterware resource is cleared last. No result is tested, so a step that
// reports failure does not hold up the next. The shield spans all four, so a cancel does not cut
// the sequence short.
void OracleRestoreRunner::removeStagingDiskgroup(const std::string& diskgroup)
{
    ShellUtil::CancelShield shield;
    ASMInstance& asmi = ASMInstance::instance();
    asmi.removeCRSStartDependency(diskgroup);
    asmi.unmountDiskgroup(diskgroup, false, false);
    asmi.dropDiskgroup(diskgroup);
    asmi.clearCRSResource(diskgroup);
}
