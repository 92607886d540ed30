// What ASM and the cluster say about ASM, disk groups and databases: running state,
// start and stop, disks, compatibility, sizes and the progress of a rebalance.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "providers/oracle/asm/ASMManager.h"
#include "providers/oracle/host/OracleQueryRepository.h"
#include "providers/oracle/host/OracleUtil.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

namespace {

bool contains(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

uint64_t leadingNumber(const std::string& text)
{
    size_t i = 0;
    uint64_t n = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
        n = n * 10 + static_cast<uint64_t>(text[i++] - '0');
    return n;
}

std::string nodesOption(const std::string& nodes) { return nodes.empty() ? "" : " -n " + ShellUtil::quote(nodes); }

bool asciiAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Letters, digits and "/_.:+-". Checked by hand: a regular-expression match recurses once
// per character and overflows the stack on a long request value.
bool pathCharacter(char c) { return asciiAlnum(c) || (c != '\0' && std::strchr("/_.:+-", c) != nullptr); }

// The ASM paths of a control-file backup folder: no line end, nothing a pattern reads.
bool validAsmDirectory(const std::string& dir)
{
    return !dir.empty() && std::all_of(dir.begin(), dir.end(), pathCharacter);
}

}  // namespace

bool ASMManager::validDiskgroupName(const std::string& name)
{
    if (name.empty() || name.size() > 30 || !std::isalpha(static_cast<unsigned char>(name[0])))
        return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) && c != '_')
            return false;
    return true;
}

bool ASMManager::validNodeList(const std::string& nodes)
{
    // Host names separated by single commas, each starting with a letter or digit.
    bool atStart = true;
    for (char c : nodes) {
        if (c == ',' && !atStart)
            atStart = true;
        else if (atStart ? asciiAlnum(c) : (asciiAlnum(c) || c == '.' || c == '_' || c == '-'))
            atStart = false;
        else
            return false;
    }
    return nodes.empty() || !atStart;
}

bool ASMManager::validDevicePath(const std::string& path)
{
    return path.size() >= 2 && path[0] == '/' && std::all_of(path.begin() + 1, path.end(), pathCharacter);
}

int ASMManager::srvctlProbe(const std::string& command, const char* word)
{
    std::string out;
    const int rc = executeASMCmd(command, out, false, false);
    if (rc == NO_GRID_USER || rc == ASM_NOT_RUNNING)
        return rc;
    if (rc != 0)
        return PROBE_FAILED;
    return contains(out, word) ? 1 : 0;
}

ASMManager::Reach ASMManager::asmReach()
{
    if (isASMInstanceRunning())
        return Reach::Local;
    // Asked as the grid home's owner (no monitor names one here); root runs only a srvctl
    // no other account could have replaced.
    const std::string owner = homeOwner();
    if (owner.empty())
        return Reach::None;
    const bool asroot = rootMayRun(getASMHome() + "/bin/srvctl");
    const bool csh = !asroot && OracleUtil::isCSH(owner);
    const std::string line = environmentPrefix(environment(), csh, false) + "srvctl status asm";
    std::string out;
    const int rc = asroot ? ShellUtil::executeShell(line, out, 0, true)
                          : ShellUtil::executeShellSu(frameCommand(line, csh), owner, out, 0, true);
    std::string said = asroot ? out : framedLines(out);
    said.erase(std::remove_if(said.begin(), said.end(), [](char c) { return c == ' ' || c == '\t'; }), said.end());
    return rc == 0 && contains(said, "ASMisrunningon") ? Reach::FlexRemote : Reach::None;
}

bool ASMManager::isASMRunning()
{
    std::string out;
    return runClusterTool("srvctl", "srvctl status asm", out) == 0 && contains(out, "is running");
}

bool ASMManager::isDiskgroupRunning(const std::string& diskgroup, const std::string& nodes)
{
    static const char* const fn = "isDiskgroupRunning";
    if (!validDiskgroupName(diskgroup) || !validNodeList(nodes))
        return false;
    if (srvctlProbe("srvctl status diskgroup -g " + ShellUtil::quote(diskgroup) + nodesOption(nodes),
                    "isrunningon") != 1)
        return false;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Diskgroup %s is running in the cluster\n", fn, diskgroup);
    return true;
}

int ASMManager::startDiskgroup(const std::string& diskgroup, const std::string& nodes)
{
    if (!validDiskgroupName(diskgroup) || !validNodeList(nodes))
        return -1;
    std::string out;
    return executeASMCmd("srvctl start diskgroup -g " + ShellUtil::quote(diskgroup) + nodesOption(nodes), out, false,
                         false);
}

int ASMManager::stopDiskgroup(const std::string& diskgroup, const std::string& nodes, bool force)
{
    if (!validDiskgroupName(diskgroup) || !validNodeList(nodes))
        return -1;
    const std::string status = "srvctl status diskgroup -g " + ShellUtil::quote(diskgroup) + nodesOption(nodes);
    const int before = srvctlProbe(status, "isrunningon");
    if (before == 0)
        return 0;  // down already
    // A failed status is no "down": the cluster daemon may be out of reach while ASM keeps
    // the group mounted. Then only ASM here can tell (a release without disk-group
    // resources, or a group the cluster never knew, fails the status too).
    if (before == PROBE_FAILED && heldByASMHere(diskgroup) == 0)
        return 0;
    if (before != 1 && before != PROBE_FAILED)
        return before;  // nothing could run
    std::string out;
    const int rc = executeASMCmd("srvctl stop diskgroup -g " + ShellUtil::quote(diskgroup) + nodesOption(nodes) +
                                     (force ? " -f" : ""),
                                 out, false, false);
    // Down only when the cluster says so: a status that failed too tells nothing.
    if (rc == 0 || srvctlProbe(status, "isrunningon") == 0)
        return 0;
    return rc;
}

int ASMManager::heldByASMHere(const std::string& diskgroup)
{
    std::string file, state;
    if (asmReach() != Reach::Local ||
        OracleQueryRepository::getQueryString(OracleQueryRepository::query_name_asm_diskgroup_state, file) != 0 ||
        executeASMSql(file, diskgroup, state, true) != 0)
        return PROBE_FAILED;
    state = strings::trim_copy(state);
    return state.empty() || strings::iequals(state, "dismounted") ? 0 : 1;
}

bool ASMManager::isDatabaseRunning(const std::string& dbname)
{
    static const char* const fn = "isDatabaseRunning";
    if (!OracleUtil::isValidOracleName(dbname))
        return false;
    // Joined words: a stopped instance reads isnotrunning, which holds no isrunning.
    if (srvctlProbe("srvctl status database -d " + ShellUtil::quote(dbname), "isrunning") != 1)
        return false;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Database %s is running\n", fn, dbname);
    return true;
}

int ASMManager::stopDatabase(const std::string& dbname)
{
    if (!OracleUtil::isValidOracleName(dbname))
        return -1;
    const std::string status = "srvctl status database -d " + ShellUtil::quote(dbname);
    const int before = srvctlProbe(status, "isrunning");
    if (before == 0)
        return 0;
    // A failed status is no "stopped": the stop is tried, and judged as any other.
    if (before != 1 && before != PROBE_FAILED)
        return before;
    std::string out;
    const int rc = executeASMCmd("srvctl stop database -d " + ShellUtil::quote(dbname), out, false, false);
    if (rc == 0 || srvctlProbe(status, "isrunning") == 0)
        return 0;
    return rc;
}

int ASMManager::getCandidateDisks(std::list<std::string>& disks)
{
    std::string file, result;
    if (OracleQueryRepository::getQueryString(OracleQueryRepository::query_name_asm_candidate_disks, file) != 0)
        return 5151;
    const int rc = executeASMSql(file, "", result, true);
    if (rc != 0)
        return rc;
    std::istringstream words(result);
    std::string word;
    while (words >> word)
        disks.push_back(word);
    return 0;
}

bool ASMManager::hasASMDiskstring()
{
    static const char* const fn = "hasASMDiskstring";
    std::string file = "asmDiskstring.sql", out;
    if (OracleQueryRepository::getQueryString(OracleQueryRepository::query_name_asm_diskstring, file) != 0)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: unable to get asmDiskstring.sql\n", fn);
    const int rc = executeASMSql(file, "", out, false);
    // A run that never started has no value; a failed one is not read as "empty".
    if (rc != 0 && rc != NO_GRID_USER && rc != ASM_NOT_RUNNING)
        return true;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "%s: query result %s\n", fn, out);
    std::string diskstring;
    const size_t tag = out.find("KDR_SEPARATOR_TAG=");
    if (rc == 0 && tag == std::string::npos)
        return true;
    if (tag != std::string::npos) {
        diskstring = out.substr(out.find('=', tag) + 1);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "%s: diskstring - %s\n", fn, diskstring);
    }
    if (strings::trim_copy(diskstring).empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: ASM_DISKTRING is empty\n", fn);
        return false;
    }
    return true;
}

int ASMManager::compatibilityOf(const char* fn, const std::string& query, const std::string& diskgroup,
                                 std::string& compatibility)
{
    const std::string script = query + ".sql";
    std::string file;
    const int found = OracleQueryRepository::getQueryString(query, file);
    if (found != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Unable to get %s\n", fn, script);
        return found;
    }
    if (!validDiskgroupName(diskgroup))
        return -1;
    const int rc = executeASMSql(file, diskgroup, compatibility, true);
    if (rc != 0)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to run %s\n", fn, script);
    return rc;
}

int ASMManager::getDiskgroupCompatibility(const std::string& diskgroup, std::string& compatibility)
{
    return compatibilityOf("getDiskgroupCompatibility", OracleQueryRepository::query_name_asm_diskgroup_compatibility,
                           diskgroup, compatibility);
}

int ASMManager::getDiskgroupDatabaseCompatibility(const std::string& diskgroup, std::string& compatibility)
{
    return compatibilityOf("getDiskgroupDatabaseCompatibility",
                           OracleQueryRepository::query_name_asm_diskgroup_database_compatibility, diskgroup,
                           compatibility);
}

int ASMManager::sizeOf(const char* fn, const std::string& query, const char* label, const std::string& diskgroup,
                        uint64_t& mb)
{
    mb = 0;
    std::string file, result;
    const int found = OracleQueryRepository::getQueryString(query, file);
    if (found != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: unable to get %s\n", fn, query);
        return found;
    }
    if (!validDiskgroupName(diskgroup))
        return -1;
    const int rc = executeASMSql(file, diskgroup, result, true);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to run %s\n", fn, query);
        return rc;
    }
    mb = leadingNumber(result);
    if (mb == 0 && result.size() > 1) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Unable to get ASM diskgroup %s for %s\n", fn, label,
                diskgroup);
        return 1;
    }
    return 0;
}

int ASMManager::getDiskgroupFreeMB(const std::string& diskgroup, uint64_t& mb)
{
    return sizeOf("getDiskgroupFreeMB", OracleQueryRepository::query_name_asm_diskgroup_freesize, "FREE_MB", diskgroup,
                  mb);
}

int ASMManager::getDiskgroupUsableMB(const std::string& diskgroup, uint64_t& mb)
{
    return sizeOf("getDiskgroupUsableMB", OracleQueryRepository::query_name_asm_diskgroup_usablesize,
                  "USABLE_FILE_MB", diskgroup, mb);
}

int ASMManager::getDiskgroupTotalMB(const std::string& diskgroup, uint64_t& mb)
{
    return sizeOf("getDiskgroupTotalMB", OracleQueryRepository::query_name_asm_diskgroup_totalsize, "TOTAL_MB",
                  diskgroup, mb);
}

uint64_t ASMManager::getDeviceOSSizeMB(const std::string& device)
{
    std::string file, result;
    if (!validDevicePath(device) ||
        OracleQueryRepository::getQueryString(OracleQueryRepository::query_name_asm_device_size, file) != 0 ||
        executeASMSql(file, device, result, true) != 0)
        return 0;
    const uint64_t mb = leadingNumber(result);
    if (mb == 0 && result.size() > 1)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: unable to get ASM device OS_MB for %s\n",
                "getDeviceOSSizeMB", device);
    return mb;
}

int ASMManager::checkRebalanceStatus(const boost::shared_ptr<ASMRebalanceStatus>& status,
                                      const std::string& diskgroup)
{
    static const char* const fn = "checkRebalanceStatus";
    std::string file, result;
    if (OracleQueryRepository::getQueryString(OracleQueryRepository::query_name_asm_restore_rebalance_status, file) !=
            0 ||
        !validDiskgroupName(diskgroup))
        return 5151;
    const int rc = executeASMSql(file, diskgroup, result, true);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s:rebalance result %s\n", fn, result);
    // A failed query is no estimate: what it printed is its error, not minutes.
    if (rc != 0)
        return rc;
    // A row is a pass as STATE:MINUTES. A pass that waits, runs or is being reaped is not
    // over even when its estimate is 0 (a queued pass, or one that has just begun): it counts
    // as at least one minute, and the largest such estimate is the one kept. Ended, halted and
    // failed passes leave nothing to wait for. A bare number is an estimate as it stands.
    std::istringstream words(result);
    std::string word;
    bool any = false;
    int pending = 0;
    bool passes = false;
    while (words >> word) {
        any = true;
        const size_t colon = word.rfind(':');
        const std::string number = colon == std::string::npos ? word : word.substr(colon + 1);
        const int minutes = std::atoi(number.c_str());
        if (minutes == 0 && number.size() > 1)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "ASMManager : getvalue failed\n");
        if (colon == std::string::npos) {
            if (status)
                status->setEstminutes(minutes);
            continue;
        }
        passes = true;
        const std::string state = strings::toUpper(word.substr(0, colon));
        if (state == "WAIT" || state == "RUN" || state == "REAP")
            pending = std::max(pending, std::max(minutes, 1));
    }
    if (passes && status)
        status->setEstminutes(pending);
    if (!any && status)
        status->setEstminutes(0);
    return rc;
}

int ASMManager::checkStatusOfASMDisks(const std::string& diskgroup, const std::string& disks, bool deleteScript)
{
    static const char* const fn = "checkStatusOfASMDisks";
    if (disks.empty())
        return 0;
    if (!validDiskgroupName(diskgroup))
        return -1;
    // Only plain device paths, each one SQL literal, reach the statement.
    for (const std::string& piece : StringUtils::split(disks, ',', 0)) {
        const std::string literal = strings::trim_copy(piece);
        if (literal.size() < 3 || literal.front() != '\'' || literal.back() != '\'' ||
            !validDevicePath(literal.substr(1, literal.size() - 2))) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: refusing disk path %s\n", fn, literal);
            return -1;
        }
    }
    const std::string name = "asmRebalanceDisksStatus_" + diskgroup + ".sql";
    const std::string path = sqlfilePath(name);
    if (deleteScript)
        OracleUtil::deletefile(path);
    if (!OracleUtil::isFileExists(path) &&
        !generateSqlfile(path, "select 'KDR_SEPARATOR_TAG=' || d.path ||':'|| upper(d.header_status) "
                               "||':'||upper(d.state)\nfrom v$asm_disk d\nwhere d.path in (" +
                                   disks + ")\nand d.path like '%keldora%';")) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: failed to generate %s\n", fn, name);
        // Nothing was checked: 0 would read as the appliance's disks having left.
        return 5800;
    }
    std::string result;
    int rc = executeASMSql(name, "", result, true);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s:rebalance keldora disks result %s\n", fn, result);
    if (result.empty())
        return rc;
    std::istringstream values(result);
    std::string value;
    while (values >> value) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s:rebalance keldora disk header_status %s\n", fn, value);
        if (!contains(value, "FORMER"))
            return 5723;
        if (contains(value, "DROPPING"))
            return 5722;
        if (contains(value, "NORMAL"))
            rc = 0;
    }
    return rc;
}

int ASMManager::undropWithRebalanceDiskgroup(const std::string& diskgroup, const std::string& power)
{
    static const char* const fn = "undropWithRebalanceDiskgroup";
    std::string file, result;
    if (OracleQueryRepository::getQueryString(OracleQueryRepository::query_name_undrop_rebalance, file) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: unable to get asmUndropRebalance.sql\n", fn);
        return 0;
    }
    const bool decimal = !power.empty() && power.size() <= 4 &&
                         power.find_first_not_of("0123456789") == std::string::npos;
    if (!validDiskgroupName(diskgroup) || !decimal || std::atoi(power.c_str()) > getPowerFactorCeiling()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: refusing disk group %s with power %s\n", fn, diskgroup,
                power);
        return -1;
    }
    return executeASMSql(file, diskgroup + " " + power, result, true);
}

int ASMManager::findBackupCrtlFileOnASM(const std::string& directory, std::string& controlfile)
{
    if (!validAsmDirectory(directory))
        return 5162;
    std::string out;
    // The first match only: several names would come back joined into one word.
    if (executeASMCmd(getasmcmd() + " ls " + ShellUtil::quote(directory + "/") +
                          " | grep -i cf-d | grep -v _standby | head -1",
                      out, false, false) != 0 ||
        out.empty())
        return 5162;
    controlfile = directory + "/" + out;
    return 0;
}
