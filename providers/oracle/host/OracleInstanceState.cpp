// The state of an Oracle instance on this host (instance name, home, backup node, Data
// Guard, RAC members, authentication) and the small queries the backup and restore
// layers ask before and during a job.

#include <memory>
#include <sstream>

#include "providers/oracle/host/OracleDiscover.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/host/OracleInstanceRuns.h"
#include "providers/oracle/host/OracleProbeLines.h"
#include "providers/oracle/host/OracleQueryRepository.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/host/ShellUtil.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

using namespace oracle_runs;

namespace {

// The version that compares lowest; ties keep the earlier one.
std::string lowestVersion(const std::vector<std::string>& versions)
{
    std::string choice;
    for (const std::string& v : versions) {
        if (choice.empty() || OracleUtil::compareVers(v, choice) < 0)
            choice = v;
    }
    return choice;
}

const char* const kClusterDatabase = "select value from v\\\\\\$parameter where name='cluster_database'";

}  // namespace

int OracleInstance::processInstanceName(const OracleInstInfo& info)
{
    instanceName_ = info.getInstanceName();
    clustered_ = info.getClusteredState();
    setLogMode(info.getLogMode());
    dbid_ = info.getDBId();
    databaseRole_ = info.getDBRole();
    openMode_ = info.getOpenMode();
    return 0;
}

int OracleInstance::processInstanceName(bool test)
{
    if (test && !osAuth_)
        return 0;
    const std::string name = acquireInstanceName(getName());
    if (name.empty())
        return 0;
    instanceName_ = name;
    std::string out;
    const int rc = runStatement(kClusterDatabase, out);
    if (rc == 0 && strings::iequals(out, "true"))
        clustered_ = true;
    return rc;
}

std::string OracleInstance::acquireInstanceName(const std::string& dbname)
{
    std::string name;
    OracleDiscover().getInstanceFromDB(dbname, name);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "acquireInstanceName: instancename %s\n", name);
    return name;
}

void OracleInstance::processEnv()
{
    std::string home;
    if (OracleDiscover().getOracleHome(getName(), home) == 0 && !home.empty())
        oracleHome_ = home;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "processEnv: Oracle Home %s \n", oracleHome_);
}

bool OracleInstance::isCurrentBackupNode()
{
    std::string message;
    if (!validateCredentials(message)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "isCurrentBackupNode: Oracle credentials validation failed: %s \n",
                message);
        return false;
    }
    OracleDiscover discover;
    std::string instance = instanceName_;
    if (instance.empty())
        discover.getInstanceFromDB(getName(), instance);
    std::string pid;
    if (instance.empty() || discover.getPidFromRunningInstace(instance, pid) != 0 || pid.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "isCurrentBackupNode: Oracle DB - %s Instance - %s is not running on this node\n", getName(), instance);
        return false;
    }
    return true;
}

void OracleInstance::processDataguardInfo(const OracleInstInfo& info)
{
    databaseRole_ = info.getDBRole();
    openMode_ = info.getOpenMode();
    primaryName_ = info.getInstanceDBName();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "database has open_mode=%s, database_role=%s\n", openMode_,
            databaseRole_);
}

void OracleInstance::processDataguardInfo()
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "process database for open_mode, database_role\n");
    std::string out;
    int rc = executeQuery("checkDataguard", out, false, false, false);
    if (hasValue(rc, out) && nameOf("database_role", out, [](const std::string& v) {
            return isOneOf(v, {"PRIMARY", "PHYSICAL STANDBY", "LOGICAL STANDBY", "SNAPSHOT STANDBY", "FAR SYNC"});
        }))
        databaseRole_ = out;
    out.clear();
    rc = executeQuery("checkOpenMode", out, false, false, false);
    if (hasValue(rc, out) && nameOf("open_mode", out, [](const std::string& v) {
            return isOneOf(v, {"MOUNTED", "READ WRITE", "READ ONLY", "READ ONLY WITH APPLY", "MIGRATE"});
        }))
        openMode_ = out;
    out.clear();
    if (queryPrimaryName(out) == 0 && nameOf("db_name", out, isIdentifier))
        primaryName_ = out;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "database has open_mode=%s, database_role=%s, primary_name=%s\n",
            openMode_, databaseRole_, primaryName_);
}

int OracleInstance::cancelDataguardRecovery()
{
    static const char* const cancel = "alter database recover managed standby database cancel";
    std::string out;
    if (!hasDGbrokerRunning())
        return runStatement(cancel, out);
    const int rc = runStatement("alter system set dg_broker_start = false", out);
    if (rc != 0)
        return rc;
    // The broker still runs: recovery must not be cancelled under it.
    if (contains(out, "ORA-"))
        return 1;
    turnedOffDGbroker_ = true;
    out.clear();
    return runStatement(cancel, out);
}

int OracleInstance::resumeDataguardRecovery()
{
    std::string out;
    const int rc = runStatement("ALTER DATABASE RECOVER MANAGED STANDBY DATABASE USING CURRENT LOGFILE DISCONNECT", out);
    if (rc == 0 && !contains(out, "ORA-") && turnedOffDGbroker_) {
        out.clear();
        return runStatement("alter system set dg_broker_start = true", out);
    }
    return rc;
}

bool OracleInstance::hasDGbrokerRunning()
{
    std::string out;
    const int rc =
        ShellUtil::executeShell("ps -f " + oracle_probes::zoneOption(" -e ") + "| grep -i ora_dmon | grep -v grep", out,
                                0, true);
    if (rc != 0 || out.empty())
        return false;
    // The monitor of this instance only, not of another whose name holds this one, and a
    // process of the home's owner named so, not one that names it or another user's: the
    // agent stops a broker it finds and starts it again after the backup.
    const std::string wanted = "ora_dmon_" + (instanceName_.empty() ? getName() : instanceName_);
    std::string home = oracleHome_;
    if (home.empty())
        OracleDiscover().getOracleHome(getName(), home);
    const std::vector<uid_t> owners = ASMHelper::softwareOwners(home);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (oracle_probes::soleCommand(line) != wanted)
            continue;
        const uid_t owner = oracle_probes::psLineOwner(line);
        for (uid_t o : owners)
            if (o != static_cast<uid_t>(-1) && o == owner)
                return true;
    }
    return false;
}

int OracleInstance::processRACInfo()
{
    if (!clustered_ || !racinstances_.empty())
        return 0;
    std::string out;
    const int rc = executeQuery("racinfo", out, false, false, false);
    if (rc != 0)
        return rc;
    const std::vector<std::string> w = words(out);
    for (size_t i = 0; i + 2 < w.size(); i += 3) {
        auto member = std::make_shared<RACInstance>();
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleInstance.processRacInfo: %s\n", w[i]);
        member->setName(w[i]);
        int number = 0;
        if (!wholeInt(w[i + 1], number)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "OracleInstance : not an instance number in %s\n", out);
            racinstances_.clear();
            return -1;
        }
        member->setNumber(number);
        member->setHostname(w[i + 2]);
        member->setHostip(OracleUtil::getIPAddressByName(w[i + 2]));
        racinstances_.push_back(member);
    }
    return rc;
}

void OracleInstance::setOptions(const std::string& options)
{
    options_ = options;
    userRole_ = OracleUtil::getUserRole(options);
    processAuthType();
}

void OracleInstance::processAuthType()
{
    if (options_.empty())
        return;
    std::string type;
    if (OracleUtil::findValue(options_, "authtype", type) != 0) {
        std::unique_ptr<XmlCommand> xml(OracleUtil::optionsElement(options_));
        if (!xml || OracleUtil::findValue(*xml, "authtype", type) != 0)
            return;
    }
    if (strings::iequals(type, "DB")) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleInstance::setOptions - setting auth type to %s\n", type);
        osAuth_ = false;
    }
}

bool OracleInstance::isDbBackup() const
{
    std::string type;
    return options_.empty() || OracleUtil::findValue(options_, "quorvanetype", type) != 0 ||
           !strings::iequals(type, "log");
}

int OracleInstance::getDatafileDetails(std::string& datafiles)
{
    if (skipDuringLogBackup("getDatafileDetails"))
        return 0;
    return executeQuery("datafilesCatalog", datafiles, false, false, false);
}

int OracleInstance::queryDiskgroups()
{
    if (!isDbBackup())
        return 0;
    std::string out;
    const int rc = executeQuery("diskgroupNames", out, false, false, false);
    const std::vector<std::string> names = hasValue(rc, out) ? words(out) : std::vector<std::string>();
    for (const std::string& dg : names)
        if (!nameOf("diskgroupNames", dg, isIdentifier))
            return -1;
    if (hasValue(rc, out)) {
        for (const std::string& dg : names) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OracleInstance.processDiskgroup: adding diskgroup details %s\n",
                    dg);
            diskgroups_.insert(dg);
        }
    }
    return rc;
}

uint64_t OracleInstance::queryArchiveHistoryDays()
{
    if (skipDuringDbBackup("queryArchiveHistoryDays"))
        return 0;
    std::string out;
    const int rc = executeQuery("logHistoryDays", out, false, false, false);
    if (rc != 0 || out.empty())
        return 0;
    const uint64_t days = readU64(out);
    if (days == 0 && out.size() > 1)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: stringstream  of days thrown invalid string\n",
                "queryArchiveHistoryDays");
    return days;
}

uint64_t OracleInstance::queryArchiveSize(const std::string& fromtime)
{
    if (skipDuringDbBackup("queryArchiveSize"))
        return 0;
    if (!isTime(fromtime)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: refusing time %s\n", "queryArchiveSize", fromtime);
        return 0;
    }
    std::string out;
    const int rc = runNamed("archiveFromTime", out, false, quotedArg(fromtime));
    if (rc != 0 || out.empty())
        return 0;
    const uint64_t size = readU64(out);
    if (size == 0 && out.size() > 1)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: stringstream  of days thrown invalid string\n",
                "queryArchiveSize");
    return size;
}

uint64_t OracleInstance::queryArchiveSize(int retentiondays)
{
    if (skipDuringDbBackup("queryArchiveSize"))
        return 0;
    const std::string days = std::to_string(retentiondays);
    std::string out;
    const int rc = runNamed("archiveAveFromRetention", out, false, " " + days + " " + days);
    if (rc != 0 || out.empty())
        return 0;
    const uint64_t size = readU64(out);
    if (size == 0 && out.size() > 1)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: stringstream  of days %s thrown invalid string\n",
                "queryArchiveSize", days);
    return size;
}

int OracleInstance::queryNumberOfTablespace(std::string& result)
{
    if (skipDuringLogBackup("queryNumberOfTablespace"))
        return 0;
    return runStatement(std::string("select trim(count(ts#)) from ") + "v\\\\\\$tablespace", result);
}

int OracleInstance::queryNumberOfDatafile(std::string& result)
{
    if (skipDuringLogBackup("queryNumberOfDatafile"))
        return 0;
    return runStatement(std::string("select trim(count(file#)) from ") + "v\\\\\\$datafile where status != 'OFFLINE'",
                        result);
}

int OracleInstance::queryDBID(std::string& result)
{
    const int rc = runStatement(std::string("select DBID from ") + "v\\\\\\$database", result);
    if (!OracleUtil::isNumberStr(result)) {
        result.clear();
        return -1;
    }
    return rc;
}

std::vector<std::string> OracleInstance::getDatafilesWithBC()
{
    std::string out;
    const int rc = executeQuery("blockCorruption", out, false, false, false);
    return hasValue(rc, out) ? words(out) : std::vector<std::string>();
}

int OracleInstance::getReadonlyDatafiles(std::string& datafiles)
{
    return runNamed("datafilesReadonlyCatalog", datafiles, true);
}

int OracleInstance::queryPrimaryName(std::string& result)
{
    return runStatement(std::string("select value from ") + "v\\\\\\$parameter where upper(name)='DB_NAME'", result);
}

int OracleInstance::queryFRA(std::string& result)
{
    if (skipDuringLogBackup("queryFRA"))
        return 0;
    return runStatement(std::string("select value from ") + "v\\\\\\$parameter where upper(name)='DB_RECOVERY_FILE_DEST'",
                        result);
}

int OracleInstance::queryDGDBLogMaxAppliedTime(std::string& stime)
{
    if (!isPhysicalStandby())
        return 1;
    const int rc = executeQuery("dgDBAppliedLogMaxTime", stime, false, false, false);
    if (rc != 0 || !isTime(stime))
        stime.clear();
    return stime.empty() ? 1 : rc;
}

int OracleInstance::getRunningRmanSessions(std::list<std::string>& runningsessions)
{
    // The calling job's own sessions only: another job's RMAN, of this database or
    // another, runs on.
    const std::string id = jobRmanCommandId("getRunningRmanSessions");
    if (id.empty())
        return -1;
    std::string out;
    const int rc = runNamed("runningRmanSessions", out, false, " " + id);
    // "no output" is no session, not two of them.
    if (rc != 0 || noRows(out))
        return rc;
    const std::vector<std::string> sessions = words(out);
    for (const std::string& w : sessions) {
        if (!isSidSerial(w)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: not sid,serial pairs: %s\n", "getRunningRmanSessions", out);
            return -1;
        }
    }
    runningsessions.insert(runningsessions.end(), sessions.begin(), sessions.end());
    return 0;
}

int OracleInstance::cancelRmanJobs()
{
    const char* const fn = "cancelRmanJobs";
    std::list<std::string> sessions;
    int rc = getRunningRmanSessions(sessions);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s received job cancel, canceling running rman session\n", fn);
    if (rc != 0)
        return rc;
    for (std::string session : sessions) {
        strings::trim(session, " ");
        if (session.empty())
            continue;
        if (!isSidSerial(session)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: refusing session %s\n", fn, session);
            rc = -1;
            continue;
        }
        std::string out;
        rc = runNamed("killRmanSessions", out, false, " " + session);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s cancel running rman session %s\n", fn, session);
    }
    return rc;
}

bool OracleInstance::dataMigrationRunning()
{
    std::string out;
    const int rc = executeQuery("checkmigration", out, false, false, false);
    if (rc != 0 || out.empty() || readInt(out) < 1)
        return false;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Found %s migration jobs\n", "dataMigrationRunning", out);
    return true;
}

int OracleInstance::getMinAsmDiskgroupCompatibility(std::string& dgcompat)
{
    const char* const fn = "getMinAsmDiskgroupCompatibility";
    dgcompat.clear();
    std::string out;
    const int rc = executeQuery("asmDatabaseDiskgroupCompatibility", out, false, false, false);
    if (hasValue(rc, out)) {
        const std::vector<std::string> versions = words(out);
        for (const std::string& v : versions)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s : Found diskgroup compatibility %s\n", fn, v);
        dgcompat = lowestVersion(versions);
    }
    return rc;
}

int OracleInstance::getAsmDatabaseCompatibility(std::string& dbcompat)
{
    const char* const fn = "getAsmDatabaseCompatibility";
    std::string fromOptions;
    if (OracleUtil::findValue(options_, "databasecompatibility", fromOptions) == 0) {
        dbcompat = fromOptions;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "OracleInstance::getAsmDatabaseCompatibility - Using ASM database compatibility of %s from options\n",
                dbcompat);
        return 0;
    }
    dbcompat.clear();
    std::string out;
    const int rc = executeQuery("asmDatabaseCompatibility", out, false, false, false);
    if (hasValue(rc, out)) {
        const std::vector<std::string> versions = words(out);
        for (const std::string& v : versions)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s : Found database compatibility %s\n", fn, v);
        dbcompat = lowestVersion(versions);
    }
    if (!dbcompat.empty()) {
        const std::vector<std::string> parts = StringUtils::split(dbcompat, '.', 0);
        bool zeros = true;
        for (size_t i = 1; i < parts.size(); ++i)
            zeros = zeros && parts[i] == "0";
        if (zeros) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "%s: Not using unsupported RDBMS compatibility %s, using empty string to let ASM use the default "
                    "instead\n",
                    fn, dbcompat);
            dbcompat.clear();
        } else {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: RDBMS compatibility is %s\n", fn, dbcompat);
        }
    }
    return rc;
}
