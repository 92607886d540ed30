// The application-aware mount precheck: the request read into provisioning records, then
// the checks of every record and of the host.

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "framework/src/NameValueCollection.h"
#include "providers/oracle/restore/OracleMountOptions.h"
#include "providers/oracle/restore/OraclePreflightCheckService.h"
#include "providers/oracle/restore/OraclePreflightReport.h"
#include "providers/oracle/host/OracleUtil.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

using namespace preflight;

namespace {

const char* const kGlobalEntry = "globalentry";

// A decimal text as a number; 0 when it is empty or holds no leading digits.
uint64_t decimal(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 10); }

// The eleven text options of a record, from one option set with another as fallback.
void readOptions(const NameValueCollection& options, const ProvisionEntity& fallback, ProvisionEntity& record)
{
    record.sid = options.find("databasesid", fallback.sid);
    record.orahome = options.find("orahome", fallback.orahome);
    record.osuser = options.find("username", fallback.osuser);
    record.tnsdir = options.find("tnsadmindir", fallback.tnsdir);
    record.diagdest = options.find("diagnostic_dest", fallback.diagdest);
    record.rachostnames = options.find("rachostnames", fallback.rachostnames);
    record.totalmemory = options.find("totalmemory", fallback.totalmemory);
    record.sgapct = options.find("sgapct", fallback.sgapct);
    record.sharepoolsize = options.find("shared_pool_size", fallback.sharepoolsize);
    record.dbcachesize = options.find("db_cache_size", fallback.dbcachesize);
    record.pdbprefix = options.find("pdbprefix", fallback.pdbprefix);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Every run of four dot-separated groups of digits, left to right and without overlap, as
// a greedy search for \d+\.\d+\.\d+\.\d+ finds them. Scanned by hand: a regular-expression
// search recurses once per character and overflows the stack on a long request text.
std::vector<std::string> dottedVersions(const std::string& text)
{
    std::vector<std::string> found;
    const size_t n = text.size();
    size_t pos = 0;
    while (pos < n) {
        if (!isDigit(text[pos])) {
            ++pos;
            continue;
        }
        size_t q = pos;
        size_t firstRunEnd = 0;
        bool whole = true;
        for (int group = 0; group < 4 && whole; ++group) {
            const size_t start = q;
            while (q < n && isDigit(text[q]))
                ++q;
            if (group == 0)
                firstRunEnd = q;
            if (q == start)
                whole = false;
            else if (group < 3 && (q < n && text[q] == '.'))
                ++q;
            else if (group < 3)
                whole = false;
        }
        if (whole) {
            found.push_back(text.substr(pos, q - pos));
            pos = q;
        } else {
            pos = firstRunEnd;  // a later start inside the same digits fails the same way
        }
    }
    return found;
}

// "name:version" entries separated by ","; a bare version belongs to the global entry.
void readVersions(AppawareRequest& req)
{
    static const char* const fn = "OraclePreflightCheckService::appawarePrecheck";
    for (const std::string& piece : StringUtils::split(req.sVersion, ',', 0)) {
        const std::vector<std::string> parts = StringUtils::split(piece, ':', 0);
        if (parts.size() != 1 && parts.size() != 2) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "%s - Failed in parsing the oracle version string with the delimiter", fn);
            continue;
        }
        const std::string name = parts.size() == 2 ? parts[0] : kGlobalEntry;
        const std::string& text = parts.back();
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s - DB name: %s,version string: %s", fn, name, text);
        for (const std::string& found : dottedVersions(text)) {
            const std::string major = found.substr(0, found.find('.'));
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s - Oracle version: %s, major version: %s", fn, found,
                    major);
            req.srcOraVersion = found;
            req.oracleMajorVersion = decimal(major);
            req.peVersionMap.emplace(name, req.oracleMajorVersion);
            req.peSourceVersionMap.emplace(name, found);
        }
    }
}

bool startsAlphanumeric(const std::string& text)
{
    const unsigned char c = text.empty() ? 0 : static_cast<unsigned char>(text[0]);
    return c < 0x80 && std::isalnum(c);
}

}  // namespace

bool OraclePreflightCheckService::readAppawareRequest(const char* options, AppawareRequest& req)
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "OraclePreflightCheckService: appawarePrecheck");
    XmlCommandPtr root(XmlCommand::deserialize(options ? options : ""));
    if (!root || root->name != "preflight")
        return false;
    req = AppawareRequest();
    req.type = root->optValue("type", "");
    req.nodenum = root->optValueInt64("number", 0);
    req.olddatabasesid = root->optValue("olddatabasesid", "");
    const std::string isasm = root->optValue("isasm", "");
    req.sVersion = root->optValue("sourceversion", "");
    const std::string isdbnkcacheset = root->optValue("isdbnkcacheset", "");
    for (XmlCommand* e = root->findChild("restore-option"); e; e = root->findNext()) {
        req.diskgroup = e->optValue("volgroupname", "");
        req.asmracnodelist = e->optValue("asmracnodelist", "");
    }

    // Without provisioning options the request-wide flags keep their starting values.
    ProvisionEntity global;
    XmlCommand* prov = root->findChild("provisioning-options");
    if (prov) {
        const bool hasGroup = prov->findChild("ConsistencyGroupName") != nullptr;
        const NameValueCollection options(prov);
        readOptions(options, ProvisionEntity(), global);
        if (appmount::flagIsTrue(options.find("standalone", ""))) {
            req.isstandalone = true;
            req.israc = false;
        }
        req.isasm = isasm == "true";
        req.isdbnkcacheset = isdbnkcacheset == "true";
        req.isCG = hasGroup;
        for (XmlCommand* e = prov->findChild("restorableobject"); e; e = prov->findNext()) {
            ProvisionEntity record;
            record.rosdbname = e->optValue("name", "");
            const NameValueCollection own(e);
            readOptions(own, global, record);
            record.isstandalone = appmount::flagIsTrue(own.find("standalone", req.isstandalone ? "true" : "false"));
            record.israc = !record.isstandalone;
            record.isasm = isasm == "true";
            // The first element of a name wins.
            req.provisionEntitiesMap.emplace(record.rosdbname, record);
        }
    }
    if (req.provisionEntitiesMap.empty()) {
        global.rosdbname = kGlobalEntry;
        global.isstandalone = req.isstandalone;
        global.israc = req.israc;
        global.isasm = req.isasm;
        req.provisionEntitiesMap.emplace(kGlobalEntry, global);
    }
    if (!req.sVersion.empty())
        readVersions(req);
    return true;
}

std::string OraclePreflightCheckService::targetVersion(const ProvisionEntity& record)
{
    if (record.orahome.empty())
        return OracleUtil::getSqlplusClientVersion("");
    // The release is the home's alone: a new SID the name rule refuses must not leave it unknown.
    return OracleUtil::getSqlplusClientVersionOfHome(record.orahome, "");
}

int OraclePreflightCheckService::appawarePrecheck(std::shared_ptr<ExecutionResult> result, const char* options)
{
    AppawareRequest req;
    if (!readAppawareRequest(options, req))
        return 0;

    PreflightReport report(*this);
    std::string errorMsg;
    uint64_t totaldbmemory = 0;
    bool isCGStandaloneConflict = false;
    bool isPrevStandalone = false;
    bool first = true;
    for (const auto& entry : req.provisionEntitiesMap) {
        const ProvisionEntity& pe = entry.second;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "OraclePreflightCheckService: appawarePrecheck for sid=%s, type=%s, user=%s, dg=%s, nodenumber=%d",
                pe.sid, req.type, pe.osuser, req.diskgroup, req.nodenum);
        // All databases of a group in ASM must be alike; said once, at the first change.
        if (req.isasm && !first && !isCGStandaloneConflict && pe.isstandalone != isPrevStandalone) {
            std::string text = "Standalone/RAC settings should be same for all applications in a consistency group";
            report.add("Verify Standalone/RAC settings ,", RAC_CONFLICT, text, "", "", true);
            isCGStandaloneConflict = true;
        }
        first = false;
        isPrevStandalone = pe.isstandalone;
        const std::string sdbname = req.isCG ? pe.rosdbname + " DB: " : std::string();
        // Only the first node of a cluster checks the databases.
        if (req.nodenum != 1)
            continue;

        int rc = verifyUser(pe.osuser, errorMsg);
        report.add("verify user " + pe.osuser + ",", rc, errorMsg, sdbname, sdbname, true);
        rc = suOk(pe.osuser, errorMsg);
        report.add("verify execution rights to user " + pe.osuser + ",", rc, errorMsg, sdbname, sdbname);
        rc = ownOracleHome(pe.osuser, "", pe.orahome, errorMsg);
        report.add("verify ORACLE_HOME ownership for " + pe.osuser + ",", rc, errorMsg, sdbname, sdbname);
        // A database of a group is compared by its own version, not by the one listed last.
        const auto own = req.peSourceVersionMap.find(pe.rosdbname);
        const std::string& source = own != req.peSourceVersionMap.end() ? own->second : req.srcOraVersion;
        const std::string target = targetVersion(pe);
        rc = checkVersionCompatibility(source, target, errorMsg);
        report.add("verify Oracle Versions compatibility source " + source + " target " + target + ",", rc, errorMsg,
                   sdbname, sdbname);
        rc = isExistsTNSNamesOra(pe.osuser, pe.tnsdir, pe.orahome, errorMsg);
        report.add("verify tnsdir " + pe.tnsdir + ",", rc, errorMsg, sdbname, sdbname);
        rc = isDatabaseRunning(pe.sid, pe.osuser, pe.orahome, pe.israc, errorMsg);
        report.add("verify database " + pe.sid + " status,", rc, errorMsg, sdbname);
        if (!req.olddatabasesid.empty()) {
            rc = isDatabaseRunning(req.olddatabasesid, pe.osuser, pe.orahome, pe.israc, errorMsg);
            report.add("verify old databasesid " + req.olddatabasesid + " status,", rc, errorMsg, sdbname);
        }
        // Read as the memory rule reads it; the sum stops at the largest size.
        const uint64_t dbmemory = memorySize(pe.totalmemory);
        totaldbmemory = dbmemory > UINT64_MAX - totaldbmemory ? UINT64_MAX : totaldbmemory + dbmemory;
        if (!pe.sgapct.empty() || !pe.totalmemory.empty() || !pe.dbcachesize.empty() || !pe.sharepoolsize.empty()) {
            rc = checkOracleMemory(pe.sgapct, pe.totalmemory, pe.dbcachesize, pe.sharepoolsize, req.isdbnkcacheset,
                                   errorMsg);
            report.add("verify oracle memory paramters,", rc, errorMsg, sdbname, sdbname);
        }
        if (!pe.rachostnames.empty()) {
            rc = 0;
            if (!req.isstandalone && !pe.isstandalone && req.asmracnodelist.empty()) {
                errorMsg = "RAC Node Host Names are selected, but RAC NODE LIST in Mapping Options is empty";
                rc = BAD_PROVISION_OPTIONS;
            }
            report.add("verify asmracnodelist and rac host names,", rc, errorMsg, sdbname);
        }

        if (req.sVersion.empty())
            continue;
        const auto version = req.peVersionMap.find(pe.rosdbname);
        if (version == req.peVersionMap.end()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "OraclePreflightCheckService: appawarePrecheck oracle major version not found for %s",
                    pe.rosdbname);
            continue;
        }
        const uint64_t oracleMV = version->second;
        rc = 0;
        if (pe.sid.size() > 8 && oracleMV <= 11) {
            errorMsg = "sid length > 8 is not supported for below 12c versions";
            rc = BAD_PROVISION_OPTIONS;
        } else if (pe.sid.size() > 30) {
            errorMsg = "sid length > 30 is not supported";
            rc = BAD_PROVISION_OPTIONS;
        }
        report.add("verify oracle sid length " + pe.sid + ",", rc, errorMsg, sdbname, sdbname);
        if (!pe.pdbprefix.empty() && oracleMV >= 12) {
            rc = 0;
            if (!startsAlphanumeric(pe.pdbprefix)) {
                errorMsg = "pdbprefix is not started with alpha numeric";
                rc = BAD_PROVISION_OPTIONS;
            }
            report.add("verify pdb prefix " + pe.pdbprefix + ",", rc, errorMsg, sdbname, sdbname);
        }
    }

    int rc = checkSystemMemory(totaldbmemory, errorMsg);
    report.add("verify system memory parameters,", rc, errorMsg);
    if (req.isasm) {
        rc = !req.isstandalone && !isPrevStandalone ? checkASMRacNode(errorMsg) : 0;
        report.add("verify standalone and asmracnodelist,", rc, errorMsg);
        rc = isASMRunning(errorMsg);
        report.add("verify ASM status,", rc, errorMsg);
        if (!req.diskgroup.empty()) {
            rc = isDiskgroupInUse(req.diskgroup, errorMsg);
            report.add("verify diskgroup " + req.diskgroup + ",", rc, errorMsg);
        }
    }
    return report.finish(result);
}
