// The preflight service: dispatch by operation, the report entries, and the ASM switch
// and rebalance prechecks.

#include "providers/oracle/restore/OraclePreflightCheckService.h"

#include "providers/oracle/asm/ASMManager.h"
#include "providers/oracle/restore/OraclePreflightReport.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

using namespace preflight;

namespace {

// The request, or null when it does not parse or is not a "preflight" one.
XmlCommandPtr preflightRequest(const char* options)
{
    XmlCommandPtr cmd(XmlCommand::deserialize(options ? options : ""));
    if (!cmd || cmd->name != "preflight")
        return nullptr;
    return cmd;
}

// The values the switch and rebalance prechecks take from "restore-option": the last
// element sets them all, an absent attribute giving "".
struct RestoreOption {
    std::string diskgroup, localtarget, osuser, oraclehome;

    explicit RestoreOption(XmlCommand* root)
    {
        if (!root)
            return;
        for (XmlCommand* e = root->findChild("restore-option"); e; e = root->findNext()) {
            diskgroup = e->optValue("preferred-diskgroup", "");
            localtarget = e->optValue("localtarget", "");
            osuser = e->optValue("osuser", "");
            oraclehome = e->optValue("oraclehome", "");
        }
    }
};

}  // namespace

OraclePreflightCheckService::OraclePreflightCheckService(ServiceProvider* provider, JobSession* session)
    : PreflightCheckService(provider, session)
{
}

ASMManager& OraclePreflightCheckService::asmManager() { return ASMManager::instance(); }

int OraclePreflightCheckService::preCheck_Impl(std::shared_ptr<ExecutionResult> result, OPERATION_TYPE type,
                                               const char* options)
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OraclePreflightCheckService: preCheck_Impl");
    switch (type) {
        case SWITCH: return switchPrecheck(result, options);
        case REBALANCE: return rebalancePrecheck(result, options);
        case APPAWAREMOUNT: return appawarePrecheck(result, options);
        default: return 0;
    }
}

void OraclePreflightCheckService::appendMessage(const std::string& msg, std::string& msgbus)
{
    msgbus += msg;
    msgbus += ";";
}

int OraclePreflightCheckService::switchPrecheck(std::shared_ptr<ExecutionResult> result, const char* options)
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OraclePreflightCheckService: switchPrecheck");
    XmlCommandPtr root = preflightRequest(options);
    if (!root)
        return 0;
    const std::string sid = root->optValue("name", "");
    const std::string type = root->optValue("type", "");
    const int64_t nodenum = root->optValueInt64("number", 0);
    const bool israc = root->optValueBool("isclustered", false);
    const RestoreOption opt(root.get());
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "OraclePreflightCheckService: switchPrecheck for sid=%s, type=%s, user=%s, oraclehome=%s, dg=%s, "
            "nodenumber=%d, isRAC=%s",
            sid, type, opt.osuser, opt.oraclehome, opt.diskgroup, nodenum, israc ? "true" : "false");

    PreflightReport report(*this);
    std::string errorMsg;
    // The user and its home are checked once, on the first node of a cluster.
    if (nodenum == 1) {
        int rc = verifyUser(opt.osuser, errorMsg);
        report.add("verify user " + opt.osuser + ",", rc, errorMsg);
        rc = suOk(opt.osuser, errorMsg);
        report.add("verify execution rights to user " + opt.osuser + ",", rc, errorMsg);
        rc = ownOracleHome(opt.osuser, sid, opt.oraclehome, errorMsg);
        report.add("verify ORACLE_HOME ownership for " + opt.osuser + ",", rc, errorMsg);
    }
    int rc = isASMRunning(errorMsg);
    report.add("verify ASM status,", rc, errorMsg);
    if (israc) {
        rc = isCRSRunning(errorMsg);
        report.add("verify CRS status,", rc, errorMsg);
    }
    rc = isDiskgroupInUse(opt.diskgroup, errorMsg);
    report.add("verify diskgroup " + opt.diskgroup + ",", rc, errorMsg);
    rc = isDatabaseRunning(sid, opt.osuser, opt.oraclehome, israc, errorMsg);
    report.add("verify database " + sid + " status,", rc, errorMsg);
    if (!opt.localtarget.empty()) {
        rc = isDiskgroupAvailable(opt.localtarget, errorMsg);
        report.add("verify target diskgroup " + opt.localtarget + " available,", rc, errorMsg);
    }
    return report.finish(result);
}

int OraclePreflightCheckService::rebalancePrecheck(std::shared_ptr<ExecutionResult> result, const char* options)
{
    static const char* const fn = "rebalancePrecheck";
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s", fn);
    // Unreadable options leave every value empty: the candidate-disk path.
    XmlCommandPtr root = preflightRequest(options);
    std::string sid, type, nodenum, israc, onlinemigrate;
    if (root) {
        sid = root->optValue("name", "");
        type = root->optValue("type", "");
        nodenum = root->optValue("number", "");
        israc = root->optValue("isclustered", "");
        onlinemigrate = root->optValue("onlinemigrate", "");
    }
    const RestoreOption opt(root.get());
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "%s for sid=%s, type=%s, user=%s, dg=%s, localtarget=%s, nodenumber=%s, isRAC=%s", fn, sid, type,
            opt.osuser, opt.diskgroup, opt.localtarget, nodenum, israc);

    if (onlinemigrate == "true") {
        std::string report = "Online migration checks,";
        std::string errormsg;
        if (migrationChecks(strings::toUpper(opt.diskgroup), strings::toUpper(opt.localtarget), errormsg) == 0) {
            report += "OK,";
            setErrorMessage(report);
            if (result)
                result->setStatus(COMPLETED);
            return 0;
        }
        if (result)
            result->setStatus(FAILED);
        report += "Failed," + errormsg;
        setErrorMessage(report);
        return MIGRATION_CHECKS_FAILED;
    }

    const int rc = queryASMDisks();
    if (rc != 0 || getDisks().empty()) {
        if (result)
            result->setStatus(FAILED);
        setErrorMessage("query ASM Disks,Failed,"
                        "Found 0 usable ASM disks with status of CANDIDATE, PROVISIONED or FORMER for Rebalance");
        return NO_USABLE_DISKS;
    }
    if (result)
        result->setStatus(COMPLETED);
    return 0;
}
