/*
 * Builds the login record for an Oracle database, runs named queries with it, judges release and
 * standby state, and writes the entity XML. executeQuery looks up the SQL text, gets the record
 * from getLoginString and passes both to the accessor; validateCredentials is built on top of it.
 * The predicates and saveAsXml run no query: they read fields filled earlier, so their answers are
 * only as fresh as the last refresh.
 */
#include "providers/oracle/host/OracleInstance.h"

#include <cctype>
#include <memory>

#include "providers/oracle/host/OracleInstanceRuns.h"
#include "providers/oracle/host/OracleQueryRepository.h"
#include "providers/oracle/host/OracleUtil.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

namespace {

// An element holding the XML of each record; each goes in front of the ones before it,
// and a record that gives no element tree is left out.
template <typename List>
XmlCommand* elementOf(const char* name, const List& records)
{
    XmlCommand* parent = new XmlCommand(name, 0u);
    for (const auto& record : records) {
        // A null record leaves text empty and is skipped before any parsing. Without a usable
        // record the caller still gets an element, just one with no children.
        std::string text;
        if (record)
            record->saveAsXml(text);
        if (XmlCommand* element = text.empty() ? nullptr : XmlCommand::deserialize(text))
            parent->addChild(element);
    }
    return parent;
}

}  // namespace

OracleInstance::OracleInstance() : oracleMgrAccessor_(new OracleMgrAccessor) { setType("Oracle"); }

OracleInstance::OracleInstance(const std::string& name)
    : Database(name, "", "Oracle", "", "", ""), oracleMgrAccessor_(new OracleMgrAccessor)
{
}

OracleInstance::OracleInstance(const std::string& name, const std::string& username, const std::string& password)
    : Database(name, "", "Oracle", "", username, password), oracleMgrAccessor_(new OracleMgrAccessor)
{
}

// The role and credentials matter only for a database login. osAuth_ starts as true, so until it
// is changed getLoginString ignores them, except when it goes to the primary's service.
OracleInstance::OracleInstance(const std::string& name, const std::string& username, const std::string& password,
                               const std::string& userrole, const std::string& namedlistener)
    : Database(name, "", "Oracle", "", username, password),
      oracleMgrAccessor_(new OracleMgrAccessor),
      userRole_(userrole),
      namedListener_(namedlistener)
{
}

OracleInstance::~OracleInstance() = default;

int OracleInstance::majorVersionOf(const std::string& version)
{
    size_t dot = version.find('.');
    // The two characters before the dot must exist and not be the very start of the text: "Release
    // 19.3" has its dot at 10 and gives 19, while a bare "19.3" has it at 2 and gives 0.
    if (dot == std::string::npos || dot < 3)
        return 0;
    const std::string two = version.substr(dot - 2, 2);
    size_t i = 0;
    // Skips the blank before a one-digit release: "Release 9.2" yields " 9" and so 9.
    while (i < two.size() && two[i] == ' ')
        ++i;
    int number = 0;
    for (; i < two.size() && std::isdigit(static_cast<unsigned char>(two[i])); ++i)
        number = number * 10 + (two[i] - '0');
    return number;
}

bool OracleInstance::isProtectable() const
{
    // A database the host's SAP exclusion list names stays unprotectable whatever its release.
    if (!Database::isProtectable())
        return false;
    std::string version;
    getVersion(version);
    // A version that is empty or cannot be read counts as 0, so such a database is not
    // protectable.
    return majorVersionOf(version) > 9;
}

bool OracleInstance::isRunningArchiveMode()
{
    std::string mode;
    getLogMode(mode);
    // The comparison is exact and case-sensitive; a log mode not yet queried counts as not
    // archiving.
    return mode == "ARCHIVELOG";
}

bool OracleInstance::isPhysicalStandby() const { return strings::iequals(databaseRole_, "PHYSICAL STANDBY"); }

bool OracleInstance::isActiveStandby() const
{
    // A substring search, so "READ ONLY WITH APPLY" counts as well as plain "READ ONLY". A standby
    // whose open mode is still empty is neither active nor non-active.
    return isPhysicalStandby() && openMode_.find("READ ONLY") != std::string::npos;
}

bool OracleInstance::isNoneActiveStandby() const { return isPhysicalStandby() && strings::iequals(openMode_, "MOUNTED"); }

int OracleInstance::getQueryString(const std::string& name, std::string& query) const
{
    if (OracleQueryRepository::getQueryString(name, query) == 0)
        return 0;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "query: %s not found\n", name);
    return -1;
}

int OracleInstance::executeQuery(const std::string& name, std::string& result, bool useOSAuth, bool useLocalCx,
                                 bool usePrimaryCx)
{
    std::string query;
    if (OracleQueryRepository::getQueryString(name, query) != 0)
        return -1;
    // A nonzero code of the run is passed on. A run that ended with 0 but whose output is not
    // accepted becomes -1, so 0 always means an accepted answer.
    const int rc =
        oracleMgrAccessor_->executeSqlScript(getLoginString(useOSAuth, useLocalCx, usePrimaryCx), query, result);
    // SQL*Plus ends with 0 also when a statement failed: an error line is a failed run.
    return oracle_runs::answered(name.c_str(), rc, result) ? 0 : (rc != 0 ? rc : -1);
}

// The first argument has no effect: osAuth_ decides how to log in. With name ORCL, instance orcl1,
// home /u01/db and no listener, an OS login gives "/ as sysdba|/u01/db|ORCL|orcl1|os|" in double
// quotes; a database login as scott begins with "scott/xxx@orcl1 as sysdba" and has "db" in the
// fifth field.
std::string OracleInstance::getLoginString(bool, bool useLocalCx, bool usePrimaryCx) const
{
    std::string user, password;
    getCredentials(user, password);
    bool auth = osAuth_;
    // Keeps the instance's own setting, because auth may be switched off below for the primary.
    const bool dbAuth = !osAuth_;
    std::string service;
    // The first service that is set wins, in this order: local, primary, configured service,
    // instance name, database name. It reaches the record only in a database login.
    if (useLocalCx && !localService_.empty()) {
        service = localService_;
    } else if (usePrimaryCx && !primaryNodeServiceName_.empty()) {
        service = primaryNodeServiceName_;
        auth = false;  // the primary is reached as a database user
    } else if (!serviceName_.empty()) {
        service = serviceName_;
    } else if (!instanceName_.empty()) {
        service = instanceName_;
    } else {
        service = getName();
    }
    const std::string instance = instanceName_.empty() ? getName() : instanceName_;
    std::string login;
    if (auth) {
        login = "/ as sysdba";
    } else {
        login = user + "/xxx@" + service;
        // True only for an OS-authenticated instance that goes to the primary with no role set: it
        // logs in there without an "as" clause. A database-authenticated one falls back to sysdba.
        const bool dropRole = usePrimaryCx && userRole_.empty() && !dbAuth;
        if (!dropRole)
            login += " as " + (userRole_.empty() ? std::string("sysdba") : userRole_);
    }
    return "\"" + login + "|" + oracleHome_ + "|" + getName() + "|" + instance + "|" + (auth ? "os" : "db") + "|" +
           namedListener_ + "\"";
}

bool OracleInstance::validateCredentials(std::string& result)
{
    // A folder the helpers would pass over is refused here, by its own reason.
    const std::string refusal = OracleUtil::processUserDefinedTNSAdmin(options_, getName(), oracleHome_);
    if (!refusal.empty()) {
        result = refusal;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Oracle credentials validation failed: %s \n", result);
        return false;
    }
    // With all flags false this tests the ordinary connection, not the local or primary one.
    const int rc = executeQuery("validatecredentials", result, false, false, false);
    // A clean exit is not enough: the answer must be exactly this word. Otherwise result keeps the
    // output for the caller to report.
    if (rc == 0 && result == "keldora")
        return true;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Oracle credentials validation failed: %s \n", result);
    // Reached only after a failed query; on success the user's TNS settings are left in place for
    // later runs.
    OracleUtil::cleanupUserTNSAdmin(getName(), options_);
    return false;
}

int OracleInstance::saveAsXml(std::string& xml)
{
    std::string base;
    Database::saveAsXml(base);
    // The base class delivers text, so it is parsed back into a tree to take the Oracle
    // attributes. If that fails, the method returns 1 and leaves xml untouched.
    std::unique_ptr<XmlCommand> root(XmlCommand::deserialize(base));
    if (!root)
        return 1;
    root->addAttrInt32("majorReleaseVersion", majorVersion_);
    root->addAttrBool("archiveLodMode", isRunningArchiveMode());
    root->addAttrInt32("incarnation", incarnation_);
    root->addAttrUint64("Application-Reserved-size", totalMaxSize_);
    // Current size minus free space, or 0 when free space is the larger: 100 with 30 free gives
    // 70, 30 with 40 free gives 0.
    root->addAttrUint64("Application-size", getUsedSize());
    root->addAttrUint64("Application-Allocated-Size", totalCurrentSize_);
    root->addAttr("databaserole", databaseRole_);
    root->addAttrBool("isclustered", clustered_);
    root->addAttrBool("isASMInstance", isASMInstance_);
    root->addAttr("DBID", dbid_);
    root->addAttr("ORACLE_HOME", oracleHome_);
    root->addAttr("db_name", dbname_);
    root->addAttr("db_unique_name", dbUniqueName_);
    root->addAttr("instance_name", instanceName_);
    root->addAttr("oracleuser", oracleuser_);
    root->addAttrInt32("TablespaceCount", numOfTbs_);
    root->addAttrInt32("DatafileCount", numOfDbfile_);
    root->addAttrInt32("CellCount", cellCount_);
    root->addAttrUint64("temptablespacesize", temptbssize_);
    root->addAttrInt32("numberofredo", numOfRedo_);
    root->addAttrUint64("redosize", redosize_);
    root->addAttr("DBTimeZone", instanceTZ_);
    root->addAttrBool("asm-switch-capable", asmSwitchCapable_);
    root->addAttrBool("useomf", useOMF_);
    if (isASMInstance_)
        root->addAttrInt32("powerfactor", powerfactorupper_);

    // The RAC element appears only for a clustered database, whereas LogSequences is written even
    // when there are no sequences.
    if (clustered_) {
        root->addChild(elementOf("RAC-Config", racinstances_));
    }
    root->addChild(elementOf("LogSequences", logSeqVec_));
    xml = root->serializeWithlibxml();
    return 0;
}

// Ignores its argument and changes no field; callers get -1 every time.
int OracleInstance::loadFromXml(const std::string&) { return -1; }
