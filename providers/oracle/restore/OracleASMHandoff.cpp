#include "providers/oracle/restore/OracleASMHandoff.h"

#include <climits>
#include <cstdlib>
#include <regex>
#include <set>
#include <utility>

#include "agentutils/PolicyOptionsParser.h"
#include "providers/oracle/asm/ASMHostProbes.h"
#include "providers/oracle/asm/ASMManager.h"
#include "providers/oracle/asm/OracleASMRebalanceService.h"
#include "providers/oracle/asm/OracleASMSwitchService.h"
#include "providers/oracle/host/OracleDiscover.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/restore/OracleRestoreLookups.h"
#include "providers/oracle/restore/OracleRestoreService.h"
#include "providers/oracle/restore/OracleRestoreState.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/host/ShellUtil.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

namespace oracle_asm_handoff {

namespace {

// Every direct child of parent named name, in document order.
std::vector<XmlCommand*> childrenNamed(XmlCommand* parent, const std::string& name)
{
    std::vector<XmlCommand*> out;
    for (XmlCommand* c = parent ? parent->children : nullptr; c; c = c->next)
        if (c->name == name)
            out.push_back(c);
    return out;
}

XmlCommand* firstChild(XmlCommand* parent, const std::string& name)
{
    const auto all = childrenNamed(parent, name);
    return all.empty() ? nullptr : all.front();
}

// A present attribute replaces value (and is logged); an absent one leaves it.
void take(XmlCommand* element, const char* attribute, std::string& value, const char* log)
{
    if (element->findValue(attribute, value, nullptr) && log)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, log, value);
}

// Cut to int a number past its range would wrap onto another node's (4294967297 to 1):
// such a number, or a negative one, reads as 0, as no number does.
int parseNumber(const std::string& text)
{
    const long long n = std::strtoll(text.c_str(), nullptr, 10);
    return n < 0 || n > INT_MAX ? 0 : static_cast<int>(n);
}

void readApplication(XmlCommand* application, Common& c)
{
    take(application, "name", c.sid, "RestoreService.Oracle: getSID---=%s");
    take(application, "ORACLE_HOME", c.oraclehome, "RestoreService.Oracle: ORACLE_HOME=%s");
    take(application, "oracleuser", c.oracleuser, "RestoreService.Oracle: oracleuser=%s");
    take(application, "isclustered", c.clustered, "RestoreService.Oracle: isclustered=%s");
    take(application, "databaserole", c.databaserole, "RestoreService.Oracle: databaserole=%s");
    take(application, "incarnation", c.incarnation, "RestoreService.Oracle: incarnation=%s");
    for (XmlCommand* rac : childrenNamed(application, "RAC-Config")) {
        for (XmlCommand* inst : childrenNamed(rac, "instance")) {
            const std::string number = inst->findValue("number", "");
            const int n = parseNumber(number);
            if (n == 0 && number.size() > 1)
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to get the required value from inumber");
            c.racnodes.push_back(std::make_shared<RACInstance>(inst->findValue("name", ""), n,
                                                               inst->findValue("hostname", ""),
                                                               inst->findValue("hostip", "")));
        }
    }
}

}  // namespace

Common readCommon(const std::string& request, const std::string& restoreOptions)
{
    Common c;
    const XmlCommandPtr root(request.empty() ? nullptr : XmlCommand::deserialize(request));
    if (root) {
        for (XmlCommand* meta : childrenNamed(root.get(), "hostObjectMetadata"))
            for (XmlCommand* host : childrenNamed(meta, "backupHost"))
                for (XmlCommand* avs : childrenNamed(host, "applicationsAndVolumesets"))
                    for (XmlCommand* apps : childrenNamed(avs, "applications"))
                        if (XmlCommand* application = firstChild(apps, "application"))
                            readApplication(application, c);
        for (XmlCommand* apps : childrenNamed(root.get(), "applications"))
            if (XmlCommand* vol = firstChild(firstChild(apps, "app"), "vol"))
                take(vol, "mountedvgname", c.diskgroup, "RestoreService.Oracle: diskgroup.rebalance=%s");
        for (XmlCommand* option : childrenNamed(firstChild(root.get(), "restore-options"), "restore-option")) {
            const std::string name = option->findValue("name", "");
            if (name == "volgroupname")
                take(option, "value", c.diskgroup, "RestoreService.Oracle: diskgroup=%s");
            else if (name == "localtarget")
                take(option, "value", c.migrationtarget, "RestoreService.Oracle: migrationtarget=%s");
        }
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: RESTOREOPTIONS for ASM Switch,=%s",
            RestoreService::maskRequestText(restoreOptions));
    if (PolicyOptionsParser(restoreOptions).findValue("recoverytime", c.pit)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: recoverytime=%s", c.pit);
    } else {
        c.pit.clear();
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "RestoreService.Oracle: recoverytime not found in restoreoption, will recover all available logs.");
    }
    return c;
}

Rebalance readRebalance(const std::string& request)
{
    Rebalance r;
    const XmlCommandPtr root(request.empty() ? nullptr : XmlCommand::deserialize(request));
    if (!root || root->name != "restore-init")
        return r;
    const std::string devices = root->findValue("devices", "");
    size_t start = 0;
    while (start <= devices.size()) {
        size_t comma = devices.find(',', start);
        if (comma == std::string::npos)
            comma = devices.size();
        const std::string piece = devices.substr(start, comma - start);
        if (!piece.empty()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: devicepath=%s", piece);
            r.devices.push_back(piece);
        }
        start = comma + 1;
    }
    take(root.get(), "powerfactor", r.power, "RestoreService.Oracle: powerfactor=%s");
    return r;
}

Migrate readMigrate(const std::string& request)
{
    Migrate m;
    const XmlCommandPtr root(request.empty() ? nullptr : XmlCommand::deserialize(request));
    if (!root || root->name != "restore-init")
        return m;
    take(root.get(), "localtarget", m.localtarget, "RestoreService.Oracle: localtarget=%s");
    take(root.get(), "copythreadcount", m.threadcount, "RestoreService.Oracle: copythreadcount=%s");
    return m;
}

int migrationChecks(SpaceQueries& asmq, const std::string& dgname, const std::string& localtarget,
                    std::string& errMsg)
{
    // A disk group ASM could not be asked about is neither there nor missing.
    for (const auto& dg : {std::make_pair("source", &dgname), std::make_pair("target", &localtarget)}) {
        const int exists = asmq.diskgroupExists(*dg.second);
        if (exists < 0) {
            errMsg = std::string("Failed to verify whether migration ") + dg.first + " diskgroup " + *dg.second +
                     " is mounted";
            return kNoSpace;
        }
        if (exists == 0) {
            errMsg = std::string("Migration ") + dg.first + " diskgroup " + *dg.second + " not mounted";
            return kTargetMissing;
        }
    }
    uint64_t total = 0, free = 0, targetFree = 0;
    if (asmq.totalMB(dgname, total) != 0 || asmq.freeMB(dgname, free) != 0) {
        errMsg = "Failed to find used space of migration source diskgroup " + dgname;
        return kNoSpace;
    }
    if (asmq.usableMB(localtarget, targetFree) != 0) {
        errMsg = "Failed to find free space in migration target diskgroup " + localtarget;
        return kNoSpace;
    }
    const uint64_t used = total > free ? total - free : 0;
    if (targetFree < used) {
        errMsg = "Not enough free space in migration target diskgroup " + localtarget;
        return kNoSpace;
    }
    return 0;
}

std::string movedSpfile(const std::string& saved, const std::string& diskgroup, const std::string& db)
{
    static const std::regex plain("^[A-Za-z0-9_$#./-]+$");
    static const std::regex generated("^[A-Za-z0-9_$#-]+\\.[0-9]+\\.[0-9]+$");
    if (!ASMManager::validDiskgroupName(diskgroup) || !OracleUtil::isValidOracleName(db))
        return std::string();
    const size_t slash = saved.find('/');
    std::string kept = slash == std::string::npos || saved.empty() || saved[0] != '+' ? std::string()
                                                                                      : saved.substr(slash);
    if (kept.size() < 2 || kept.back() == '/')
        kept = "/" + db + "/spfile" + db + ".ora";
    else if (std::regex_match(kept.substr(kept.rfind('/') + 1), generated))
        kept = kept.substr(0, kept.rfind('/') + 1) + "spfile" + db + ".ora";
    if (!std::regex_match(kept, plain) || kept.find("..") != std::string::npos || kept.find("//") != std::string::npos)
        return std::string();
    return "+" + diskgroup + kept;
}

int ManagerSpace::diskgroupExists(const std::string& dg) { return asm_.diskgroupExists(dg); }

int ManagerSpace::totalMB(const std::string& dg, uint64_t& mb) { return asm_.getDiskgroupTotalMB(dg, mb); }

int ManagerSpace::freeMB(const std::string& dg, uint64_t& mb) { return asm_.getDiskgroupFreeMB(dg, mb); }

int ManagerSpace::usableMB(const std::string& dg, uint64_t& mb) { return asm_.getDiskgroupUsableMB(dg, mb); }

}  // namespace oracle_asm_handoff

namespace {

std::string instanceNameOf(const std::string& sid)
{
    OracleInstance db(sid);
    db.setOSAuth(true);
    db.processInstanceName(false);
    return db.getInstanceName().empty() ? sid : db.getInstanceName();
}

// The clusterware's resource of a database: "ora." and its db_unique_name in lower case
// (resource names are case-sensitive), as the running instance answers it, else the
// request's name.
std::string crsResourceOf(const std::string& sid, const std::string& home)
{
    std::string name, unique;
    OracleDiscover().getDBNameFromInstance(instanceNameOf(sid), home, name, unique);
    if (!OracleUtil::isValidOracleName(unique))
        unique = sid;
    return "ora." + asm_probes::lowerCase(unique) + ".db";
}

}  // namespace

int OracleRestoreService::migrationChecks(const std::string& dgname, const std::string& localtarget,
                                          std::string& errMsg)
{
    oracle_asm_handoff::ManagerSpace space(ASMManager::instance());
    const int rc = oracle_asm_handoff::migrationChecks(space, dgname, localtarget, errMsg);
    if (rc == 0)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s, retval=%d, errMsg=%s", "migrationChecks", 0, errMsg);
    return rc;
}

int OracleRestoreService::initializeASMService(const std::string& type)
{
    static const char* const fn = "initializeASMService";
    const std::string griduser = OracleUtil::getGridUser();
    const std::string request = getRestoreInitXml();
    const oracle_asm_handoff::Common c = oracle_asm_handoff::readCommon(request, getRestoreOptions());
    ASMManager& asmi = ASMManager::instance();

    if (strings::iequals(type, "switch")) {
        std::string recoverytotime;
        if (!c.pit.empty()) {
            std::string zone;
            bool dst = false;
            oracle_restore::getSourceTimezoneInfo(request, zone, dst);
            recoverytotime = OracleUtil::formatTimeString(c.pit, "%Y%m%d%H%M%S", zone, getDBTimeZone(), dst, false);
            // Without it the switch would recover production to the end of its logs.
            if (recoverytotime.empty()) {
                const std::string shown = c.pit.size() > 64 ? c.pit.substr(0, 64) + "..." : c.pit;
                const std::string text = "Invalid recovery time \"" + shown + "\": no point in time to recover " +
                                         c.sid + " to";
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: %s, no switch", fn, text);
                setErrorMsg(text);
                switchHelper_.reset();
                return -1;
            }
        }
        const std::string mountType = oracle_restore::getMountType(request);
        std::string archivemp, recorded;
        if (OracleRestoreState::takeMountpoint(c.sid, recorded)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "RestoreService.Oracle: getDBMP for %s: initializeASMService mounttype = %s", c.sid, mountType);
            if (mountType.empty() || strings::iequals(mountType, "db"))
                archivemp = recorded;
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "RestoreService.Oracle: getDBMP: initializeASMService archivemount = %s", archivemp);
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: recovery2time=%s", recoverytotime);
        const std::string crsdb = crsResourceOf(c.sid, c.oraclehome);
        std::set<std::string> dependencies;
        const int rc = asmi.getCRSDiskgroups(crsdb.substr(4, crsdb.size() - 7), dependencies);
        switchResource_.reset();
        if (rc != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "%s: Failed to obtain original diskgroup details for %s before restore. Depencies will not be "
                    "modified",
                    fn, c.sid);
        } else {
            // Nothing changes before the switch succeeded: a switch that fails leaves
            // production's resource as the clusterware starts it.
            auto plan = std::make_shared<oracle_asm_handoff::SwitchResource>();
            plan->resource = crsdb;
            const int start = asmi.getCRSAttribute(crsdb, "START_DEPENDENCIES", plan->startDependencies);
            const int spfile = asmi.getCRSAttribute(crsdb, "SPFILE", plan->spfile);
            plan->hadStart = start == 0;
            plan->hadSpfile = spfile == 0;
            bool noted = false;
            for (const std::string& dg : dependencies) {
                if (strings::iequals(dg, c.diskgroup)) {
                    noted = true;
                    continue;
                }
                plan->dropped.push_back(dg);
            }
            if (!(noted && dependencies.size() == 1))
                plan->newSpfile = oracle_asm_handoff::movedSpfile(plan->spfile, c.diskgroup, c.sid);
            if (start < 0 || spfile < 0) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                        "%s: the clusterware resource %s of %s could not be read; it is left as it is", fn, crsdb,
                        c.sid);
            } else if (!plan->dropped.empty() || !plan->newSpfile.empty()) {
                switchResource_ = plan;
            }
        }
        switchHelper_ = std::make_shared<OracleASMSwitchService>(
            c.sid, instanceNameOf(c.sid), c.oraclehome, c.oracleuser, griduser, c.diskgroup, c.migrationtarget,
            archivemp, recoverytotime, !strings::iequals(c.clustered, "true"), std::string(), c.racnodes);
        if (strings::iequals(c.databaserole, "PHYSICAL STANDBY"))
            switchHelper_->setDGNode(true);
        if (!c.incarnation.empty() && OracleUtil::isNumberStr(c.incarnation))
            switchHelper_->setIncarnation(c.incarnation);
        return rc;
    }

    if (strings::iequals(type, "rebalance")) {
        std::list<std::string> names;
        asmi.getASMDiskNames(c.diskgroup, names);
        const oracle_asm_handoff::Rebalance r = oracle_asm_handoff::readRebalance(request);
        rebalanceHelper_ = std::make_shared<OracleASMRebalanceService>(
            c.diskgroup, c.oracleuser, griduser, r.devices, std::vector<std::string>(names.begin(), names.end()),
            r.power);
        return 0;
    }

    if (strings::iequals(type, "migrate")) {
        const oracle_asm_handoff::Migrate m = oracle_asm_handoff::readMigrate(request);
        const std::string dgnameu = strings::toUpper(c.diskgroup);
        const std::string ltargetsu = strings::toUpper(m.localtarget);
        std::string errorMsg;
        const int rc = migrationChecks(dgnameu, ltargetsu, errorMsg);
        if (rc != 0) {
            setErrorMsg(errorMsg);
            return rc;
        }
        migrateHelper_ = std::make_shared<OracleMigrateService>(c.sid, instanceNameOf(c.sid), c.oraclehome, dgnameu,
                                                                ltargetsu, m.threadcount);
    }
    return 0;
}

namespace {

// The spfile the resource will name, made from the switched instance's parameters by its
// owner: the folders on the way first (a folder that is there already stays).
int createSpfileFromMemory(const OracleASMSwitchService& sw, const std::string& path, std::string& out)
{
    const std::string home = sw.getOracleHome(), owner = sw.getOracleUser();
    if (!OracleUtil::ownsOracleHome(owner, home)) {
        out = owner + " does not own " + home;
        return -1;
    }
    ASMManager& asmi = ASMManager::instance();
    for (size_t at = path.find('/', path.find('/') + 1); at != std::string::npos; at = path.find('/', at + 1)) {
        std::string said;
        asmi.executeASMCmd(asmi.getasmcmd() + " mkdir " + ShellUtil::quote(path.substr(0, at)), said, false, false);
    }
    const std::string statement = "create spfile='" + path + "' from memory;";
    const std::string line = "ORACLE_SID=" + ShellUtil::quote(sw.getInstanceName()) + ";export ORACLE_SID;" +
                             "ORACLE_HOME=" + ShellUtil::quote(home) + ";export ORACLE_HOME;" +
                             "PATH=$ORACLE_HOME/bin:$PATH;export PATH;" +
                             "printf '%s\\n' 'whenever sqlerror exit failure' " + ShellUtil::quote(statement) +
                             " exit | sqlplus -s / as sysdba";
    const std::string command = OracleUtil::isCSH(owner) ? "/bin/sh -c " + ShellUtil::quote(line) : line;
    const int rc = ShellUtil::executeShellSu(command, owner, out, 0, true);
    static const std::regex error("(^|\\n)(ORA|SP2)-[0-9]+");
    return rc != 0 || std::regex_search(out, error) ? (rc != 0 ? rc : 1) : 0;
}

}  // namespace

void OracleRestoreService::moveSwitchedResource()
{
    static const char* const fn = "moveSwitchedResource";
    const std::shared_ptr<oracle_asm_handoff::SwitchResource> plan = switchResource_;
    switchResource_.reset();
    if (!plan || !switchHelper_)
        return;
    ASMManager& asmi = ASMManager::instance();
    bool changed = false, failed = false;
    if (!plan->newSpfile.empty()) {
        std::string out;
        if (createSpfileFromMemory(*switchHelper_, plan->newSpfile, out) != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: cannot create spfile %s: %s", fn, plan->newSpfile,
                    out);
            failed = true;
        } else {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "RestoreService.Oracle: update SPfile path in CRS");
            changed = true;
            failed = asmi.setCRSAttribute(plan->resource, "SPFILE", plan->newSpfile) != 0;
        }
    }
    for (const std::string& dg : plan->dropped) {
        if (failed)
            break;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "%s: Removing dependency with original diskgroup %s while switching to diskgroup %s", fn, dg,
                switchHelper_->getDiskgroupName());
        changed = true;
        failed = asmi.removeCRSStartDependency(dg, plan->resource) != 0;
    }
    if (!failed)
        return;
    // Half a change starts production nowhere: what the resource held goes back.
    if (changed) {
        if (plan->hadSpfile && asmi.setCRSAttribute(plan->resource, "SPFILE", plan->spfile) != 0)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: cannot put back SPFILE=%s of %s", fn, plan->spfile,
                    plan->resource);
        if (plan->hadStart &&
            asmi.setCRSAttribute(plan->resource, "START_DEPENDENCIES", plan->startDependencies) != 0)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: cannot put back START_DEPENDENCIES=%s of %s", fn,
                    plan->startDependencies, plan->resource);
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
            "%s: %s runs from the copies in %s, but its clusterware resource %s keeps its former spfile and disk "
            "groups",
            fn, switchHelper_->getDbName(), switchHelper_->getDiskgroupName(), plan->resource);
}
