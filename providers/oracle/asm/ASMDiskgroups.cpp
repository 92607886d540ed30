// Creating, mounting, dismounting, dropping and reshaping ASM disk groups.

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include "agentutils/ConnectorConfig.h"
#include "framework/src/MountRecords.h"
#include "framework/unix/UnixUtils.h"
#include "providers/oracle/asm/ASMManager.h"
#include "providers/oracle/host/OracleQueryRepository.h"
#include "providers/oracle/host/OracleUtil.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/StringUtils.h"

namespace {

bool validVersion(const std::string& version)
{
    static const std::regex pattern("^[0-9.]+$");
    return std::regex_match(version, pattern);
}

// Each path as a quoted literal, joined by ",", then a line end; false for a path that
// is not a plain absolute path.
bool literalList(const std::list<std::string>& paths, std::string& list)
{
    list.clear();
    for (const std::string& path : paths) {
        if (!ASMManager::validDevicePath(path))
            return false;
        list += (list.empty() ? "'" : ",'") + path + "'";
    }
    list += "\n";
    return true;
}

}  // namespace

bool ASMManager::validPower(const std::string& power) const
{
    return !power.empty() && power.size() <= 4 && power.find_first_not_of("0123456789") == std::string::npos &&
           std::atoi(power.c_str()) <= getPowerFactorCeiling();
}

int ASMManager::runQuery(const std::string& query, const std::string& params, int failure)
{
    std::string file, result;
    if (OracleQueryRepository::getQueryString(query, file) != 0)
        return failure;
    return executeASMSql(file, params, result, true) == 0 ? 0 : failure;
}

bool ASMManager::isASMDiskgroup(const std::string& diskgroup) { return diskgroupExists(diskgroup) == 1; }

int ASMManager::diskgroupExists(const std::string& diskgroup)
{
    std::string file, result;
    if (!validDiskgroupName(diskgroup))
        return 0;
    if (OracleQueryRepository::getQueryString(OracleQueryRepository::query_name_asm_diskgroup_exists, file) != 0 ||
        executeASMSql(file, diskgroup, result, true) != 0 || result.empty())
        return -1;
    const int count = std::atoi(result.c_str());
    if (count == 0 && result.size() > 1)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "ASMManager : getmountedcnt  failed\n");
    if (result.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return count > 0 ? 1 : 0;
}

bool ASMManager::isDiskgroupMounted(const std::string& diskgroup, const std::string& devpath)
{
    static const char* const fn = "isDiskgroupMounted";
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "%s diskgroup %s, devpath %s\n", fn, diskgroup, devpath);
    if (!validDiskgroupName(diskgroup))
        return false;
    // Without an instance here, the clusterware tells where the cluster's ASM has it mounted.
    if (devpath.empty() && asmReach() == Reach::FlexRemote)
        return isDiskgroupRunning(diskgroup, "");
    std::string file, result;
    int rc;
    if (devpath.empty()) {
        rc = OracleQueryRepository::getQueryString(OracleQueryRepository::query_name_asm_diskgroup_state, file);
        if (rc == 0)
            rc = executeASMSql(file, diskgroup, result, true);
    } else {
        if (!validDevicePath(devpath))
            return false;
        rc = OracleQueryRepository::getQueryString(OracleQueryRepository::query_name_asm_diskgroup_state_via_devpath,
                                                   file);
        if (rc == 0)
            rc = executeASMSql(file, devpath, result, true);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "%s query %s, result %s\n", fn, file, result);
    }
    return rc == 0 && strings::iequals(strings::trim_copy(result), "mounted");
}

int ASMManager::createDiskgroup(const std::list<std::string>& devices, const std::string& diskgroup,
                                 const std::string&, const std::string& dbCompatibility,
                                 const std::string& asmCompatibility, int auSize)
{
    static const char* const fn = "createDiskgroup";
    std::string disks;
    if (!validDiskgroupName(diskgroup) || devices.empty() || !literalList(devices, disks) ||
        (!dbCompatibility.empty() && !validVersion(dbCompatibility)) ||
        (!asmCompatibility.empty() && !validVersion(asmCompatibility))) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: refusing to create diskgroup %s\n", fn, diskgroup);
        return 5145;
    }
    if (isASMDiskgroup(diskgroup))
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: diskgroup %s already exists\n", fn, diskgroup);
    std::string statement = "create diskgroup " + diskgroup + " external redundancy disk " + disks;
    if (!is10g()) {
        statement += " ATTRIBUTE  'au_size' = '" + std::to_string(auSize != 0 ? auSize : getAUSize()) + "M'";
        processVersion();
        std::string asmCompat = asmCompatibility.empty() ? getVersion() : asmCompatibility;
        if (!asmCompat.empty() && validVersion(asmCompat))
            statement += ",'COMPATIBLE.ASM' = '" + asmCompat + "'";
        if (!dbCompatibility.empty())
            statement += ",'COMPATIBLE.RDBMS' = '" + dbCompatibility + "'";
    }
    statement += ";";
    const std::string name = "asmCreateDiskGroup_" + diskgroup + ".sql";
    if (!generateSqlfile(sqlfilePath(name), statement)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: failed to generate createDiskGroup sql file\n", fn);
        return 5145;
    }
    std::string result;
    if (executeASMSql(name, "", result, true) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: creating diskgroup %s failed with message %s\n", fn,
                diskgroup, result);
        return 5145;
    }
    return 0;
}

int ASMManager::mountDiskgroup(const std::string& diskgroup)
{
    if (!validDiskgroupName(diskgroup))
        return 5146;
    if (mount_records::recording() && !isDiskgroupMounted(diskgroup, ""))
        mount_records::noteDiskgroup(diskgroup);
    // Without an instance here the clusterware mounts it where the cluster's ASM runs.
    if (asmReach() == Reach::FlexRemote)
        return startDiskgroup(diskgroup, "") == 0 ? 0 : 5146;
    return runQuery(OracleQueryRepository::query_name_asm_mount_diskgroup, diskgroup, 5146);
}

int ASMManager::unmountDiskgroup(const std::string& diskgroup, bool skipgetasmdisks, bool forceCleanup)
{
    return dismount(diskgroup, skipgetasmdisks, forceCleanup, false);
}

int ASMManager::dismount(const std::string& diskgroup, bool skipgetasmdisks, bool forceCleanup, bool keepStartupList)
{
    static const char* const fn = "unmountDiskgroup";
    if (!validDiskgroupName(diskgroup))
        return 5147;
    if (usedInSwitch(diskgroup))
        return 0;
    if (asmReach() == Reach::FlexRemote) {
        if (!isDiskgroupRunning(diskgroup, ""))
            return 5147;
        return stopDiskgroup(diskgroup, "", false) == 0 || stopDiskgroup(diskgroup, "", true) == 0 ? 0 : 5147;
    }
    std::list<std::string> disks;
    if (!skipgetasmdisks)
        getASMDisks(diskgroup, disks, "");
    int rc = runQuery(OracleQueryRepository::query_name_asm_dismount_diskgroup, diskgroup, 5147);
    if (rc != 0)
        rc = runQuery(OracleQueryRepository::query_name_asm_dismount_diskgroup_force, diskgroup, 5147);
    if (rc != 0 && isDiskgroupMounted(diskgroup, ""))
        return 5147;
    for (int pass = 0; pass < 5; ++pass) {
        bool held = false;
        for (const std::string& disk : disks) {
            uint32_t holders = 0;
            UnixUtils::instance().checkFSProcs(disk, holders);
            if (holders > 0) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                        "%s: %s is held by %u processes even after dismounting the diskgroup successfully\n", fn, disk,
                        holders);
                held = true;
                break;
            }
        }
        if (!held)
            break;
        Clock::sleepSeconds(60);
    }
    const std::string terminate =
        KeldoraSingleton<ConnectorConfig>::ref().getValue(ConnectorConfig::ASM_UNMOUNT_TERMINATE_PROCESSES);
    if (forceCleanup && !terminate.empty()) {
        std::list<std::string> tags;
        for (const std::string& piece : StringUtils::split(terminate, ',', 0)) {
            const std::string tag = strings::trim_copy(piece);
            if (tag.empty())
                continue;
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Adding process with substring %s to the list\n", fn,
                    tag);
            tags.push_back(tag);
        }
        cleanupHoldingProcess(disks, tags);
    }
    if (!keepStartupList)
        cleanupDiskgroup(diskgroup);
    return rc == 0 ? 0 : 5147;
}

int ASMManager::startupDiskgroups(const char* fn, std::vector<std::string>& names)
{
    std::string file, out;
    const int found = OracleQueryRepository::getQueryString(OracleQueryRepository::query_name_asm_diskgroups, file);
    if (found != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: unable to get asmDiskgroups.sql\n", fn);
        return found;
    }
    const int rc = executeASMSql(file, "", out, false);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: unable to get asmDiskgroups\n", fn);
        return rc;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "%s: query result %s\n", fn, out);
    std::string text = out;
    const size_t tag = out.find("KDR_SEPARATOR_TAG=");
    if (tag != std::string::npos) {
        text = out.substr(out.find('=', tag) + 1);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "%s: diskgroups - %s\n", fn, text);
    }
    names.clear();
    for (const std::string& piece : StringUtils::split(text, ',', 0)) {
        const std::string name = strings::trim_copy(piece);
        if (!name.empty())
            names.push_back(name);
    }
    return 0;
}

int ASMManager::cleanupDiskgroup(const std::string& diskgroup)
{
    static const char* const fn = "cleanupDiskgroup";
    // The list is read, rewritten and set through scripts of fixed names: one job at a
    // time, or one job's update runs the other's statement, or puts its group back.
    static std::mutex one;
    std::lock_guard<std::mutex> lock(one);
    std::vector<std::string> names;
    const int read = startupDiskgroups(fn, names);
    if (read != 0)
        return read;
    if (names.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: No disk groups found for cleanup\n", fn);
        return 0;
    }
    bool listed = false;
    std::string list;
    for (const std::string& name : names) {
        if (strings::iequals(name, diskgroup)) {
            listed = true;
            continue;
        }
        // Names are written back only as ASM accepts them; anything else would alter the statement.
        if (!validDiskgroupName(name)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: unexpected diskgroup entry %s\n", fn, name);
            return 5147;
        }
        list += (list.empty() ? "'" : ",'") + name + "'";
    }
    if (!listed)
        return 0;
    // An emptied list is written as an empty text, which clears the parameter.
    if (list.empty())
        list = "''";
    const struct {
        const char* name;  // of the .sql file
        const char* step;
        std::string statement;
    } attempts[] = {
        {"asmUpdateDiskgroups", "updateDiskgroups", "alter system set asm_diskgroups=" + list + ";"},
        {"asmUpdateDiskgroupsScope", "updateDiskgroupsScope", "alter system set asm_diskgroups=" + list + " SCOPE=BOTH;"},
    };
    int status = 0;
    for (const auto& attempt : attempts) {
        const std::string file = std::string(attempt.name) + ".sql";
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "%s: %s %s\n", fn, attempt.step, attempt.statement);
        const std::string path = sqlfilePath(file);
        if (!generateSqlfile(path, attempt.statement)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: failed to generate %s sql file\n", fn, attempt.name);
            OracleUtil::deletefile(path);
            return 5147;
        }
        std::string result;
        status = executeASMSql(file, "", result, true);
        OracleUtil::deletefile(path);
        if (status == 0)
            return 0;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to update diskgroups using scope\n", fn);
    return status;
}

int ASMManager::dropDiskgroup(const std::string& diskgroup)
{
    if (!validDiskgroupName(diskgroup))
        return 5148;
    if (usedInSwitch(diskgroup))
        return 0;
    if (runQuery(OracleQueryRepository::query_name_asm_drop_diskgroup, diskgroup, 5148) == 0)
        return 0;
    return runQuery(OracleQueryRepository::query_name_asm_drop_diskgroup_force, diskgroup, 5148);
}

int ASMManager::addDiskToDiskgroup(const std::string& diskgroup, const std::string& disk)
{
    if (!validDiskgroupName(diskgroup) || !validDevicePath(disk))
        return 5149;
    return runQuery(OracleQueryRepository::query_name_asm_add_disk_diskgroup, diskgroup + " " + disk, 5149);
}

int ASMManager::dropDiskFromDiskgroup(const std::string& diskgroup, const std::string& diskname)
{
    if (!validDiskgroupName(diskgroup) || !validDiskgroupName(diskname))
        return 5150;
    return runQuery(OracleQueryRepository::query_name_asm_drop_disk_diskgroup, diskgroup + " " + diskname, 5150);
}

int ASMManager::rebalanceDiskgroup(const std::string& diskgroup, const std::string& power)
{
    if (!validDiskgroupName(diskgroup) || !validPower(power))
        return 5151;
    return runQuery(OracleQueryRepository::query_name_asm_rebalance_diskgroup, diskgroup + " " + power, 5151);
}

int ASMManager::rebalanceDiskgroup(const std::string& diskgroup, const std::string& power,
                                    const std::list<std::string>& newDisks, const std::list<std::string>& oldDisks)
{
    static const char* const fn = "rebalanceDiskgroup";
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: newdisk.size %d\n", fn, static_cast<int>(newDisks.size()));
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: olddisk.size %d\n", fn, static_cast<int>(oldDisks.size()));
    std::string added;
    bool valid = validDiskgroupName(diskgroup) && validPower(power) && literalList(newDisks, added);
    std::string dropped;
    for (const std::string& disk : oldDisks) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: olddisk %s\n", fn, disk);
        // Dropped disks are ASM disk names, which the statement takes unquoted.
        valid = valid && validDiskgroupName(disk);
        dropped += (dropped.empty() ? "" : ",") + disk;
    }
    for (const std::string& disk : newDisks)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: newdisk %s\n", fn, disk);
    const std::string name = "asmRebalance_" + diskgroup + ".sql";
    if (!valid) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: failed to generate %s\n", fn, name);
        return 5800;
    }
    const std::string statement = "alter diskgroup " + diskgroup + " add disk  " + added + " drop disk  " + dropped +
                                  "\n rebalance power " + power + " nowait;";
    if (!generateSqlfile(sqlfilePath(name), statement)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: failed to generate %s\n", fn, name);
        return 5800;
    }
    std::string result;
    if (executeASMSql(name, "", result, true) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: failed to rebalance for diskgroup %s, with message %s\n",
                fn, diskgroup, result);
        return 5801;
    }
    return 0;
}

int ASMManager::updateAttribute(const std::string& diskgroup, const std::string& attribute, const std::string& value)
{
    static const char* const fn = "updateAttribute";
    const bool known = strings::iequals(attribute, "compatible.asm") || strings::iequals(attribute, "compatible.rdbms");
    if (!validDiskgroupName(diskgroup) || !known || !validVersion(value)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to generate updateDiskGroup sql file\n", fn);
        return 5478;
    }
    const std::string name = "asmUpdateDiskGroup_" + diskgroup + ".sql";
    const std::string path = sqlfilePath(name);
    if (!generateSqlfile(path, "alter diskgroup " + diskgroup + " set attribute '" + attribute + "'='" + value + "';")) {
        OracleUtil::deletefile(path);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to generate updateDiskGroup sql file\n", fn);
        return 5478;
    }
    std::string result;
    const int rc = executeASMSql(name, "", result, true);
    OracleUtil::deletefile(path);
    if (rc != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s: Updating ASM attribute %s for diskgroup %s to %s failed with error %s\n", fn, attribute, diskgroup,
                value, result);
        return 5478;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: ASM attribute %s for diskgroup %s is %s\n", fn, attribute,
            diskgroup, value);
    return 0;
}

int ASMManager::updateAsmCompatibility(const std::string& diskgroup, const std::string& asmCompatibility,
                                        const std::string& dbCompatibility)
{
    static const char* const fn = "updateAsmCompatibility";
    if (is10g()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Not updating compatibility for diskgroup %s on 10g\n", fn,
                diskgroup);
        return 0;
    }
    struct Kind {
        const char* label;
        const char* attribute;
        std::string target;
        bool database;
    };
    processVersion();
    const Kind kinds[] = {
        {"ASM", "compatible.asm", asmCompatibility.empty() ? getVersion() : asmCompatibility, false},
        {"ASM database", "compatible.rdbms", dbCompatibility, true},
    };
    int result = 0;
    for (const Kind& k : kinds) {
        if (k.target.empty() || (k.database && result != 0))
            continue;
        std::string current;
        const int read = k.database ? getDiskgroupDatabaseCompatibility(diskgroup, current)
                                    : getDiskgroupCompatibility(diskgroup, current);
        if (read != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "%s: Failed to get current diskgroup %sversion compatibility value for %s with error %d. "
                    "Continuing with update..\n",
                    fn, k.database ? "database " : "", diskgroup, read);
        } else {
            const int order = OracleUtil::compareVers(current, k.target);
            if (order == 0) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                        "%s: Not updating existing %s version compatibility %s to the same value %s for diskgroup %s\n",
                        fn, k.label, current, k.target, diskgroup);
                continue;
            }
            if (order > 0) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                        "%s: Not updating existing %s version compatibility %s to a smaller value %s for diskgroup %s\n",
                        fn, k.label, current, k.target, diskgroup);
                continue;
            }
        }
        result = updateAttribute(diskgroup, k.attribute, k.target);
    }
    return result;
}

std::string ASMManager::generateDGName(const std::string& base)
{
    static const char* const fn = "generateDGName";
    for (int attempt = 0; attempt < 511; ++attempt) {
        std::string name = base.empty() ? std::string() : base.substr(0, 6) + "_";
        while (name.size() < 17)
            name += static_cast<char>('a' + std::rand() % 25);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s:generated diskgroupname %s from name %s\n", fn, name, base);
        const int exists = diskgroupExists(name);
        if (exists == 0)
            return name;
        if (exists < 0) {
            // A name ASM could not be asked about may be taken; asking again will not help.
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: Failed to verify whether diskgroup %s exists\n", fn,
                    name);
            return std::string();
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Generated random diskgroupname %s already exists. Retry %d\n",
                fn, name, attempt);
    }
    return std::string();
}

int ASMManager::listDisks(const char* fn, const std::string& query, const std::string& diskgroup,
                           std::list<std::string>& disks, const std::string& devpath)
{
    std::string file;
    if (!validDiskgroupName(diskgroup) || OracleQueryRepository::getQueryString(query, file) != 0)
        return 5143;
    // A database instance shows only the disks of the groups it uses: without an instance
    // here, the disks are read from their headers.
    if (query == OracleQueryRepository::query_name_asm_diskgroup_disks && asmReach() == Reach::FlexRemote)
        return headerDisks(fn, diskgroup, disks);
    const bool mounted = isDiskgroupMounted(diskgroup, devpath);
    // The mount for the listing adds the group to ASM's start-up list; its dismount takes
    // it out again only when it was not there before (or the list could not be read).
    bool wasListed = true;
    if (!mounted) {
        std::vector<std::string> names;
        if (startupDiskgroups(fn, names) == 0)
            wasListed = std::any_of(names.begin(), names.end(),
                                    [&](const std::string& n) { return strings::iequals(n, diskgroup); });
        if (mountDiskgroup(diskgroup) != 0)
            return 5143;
    }
    std::string result;
    int rc = executeASMSql(file, diskgroup, result, true) == 0 ? 0 : 5143;
    if (rc == 0) {
        std::istringstream words(result);
        std::string word;
        while (words >> word)
            disks.push_back(word);
    }
    if (!mounted && dismount(diskgroup, true, false, wasListed) != 0)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: failed to unmount diskgroup %s \n", fn, diskgroup);
    return rc;
}

int ASMManager::headerDisks(const char* fn, const std::string& diskgroup, std::list<std::string>& disks)
{
    std::set<std::string> patterns;
    if (getASMDiskstring("profile", patterns) != 0)
        return 5143;
    std::list<std::string> found;
    for (const std::string& pattern : patterns) {
        std::string out;
        if (executeASMCmdLines(getasmcmd() + " lsdsk -I --suppressheader -G " + ShellUtil::quote(diskgroup) + " " +
                                   ShellUtil::quote(pattern),
                               out) != 0) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: failed to read the disk headers of %s under %s\n", fn,
                    diskgroup, pattern);
            return 5143;
        }
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            ShellUtil::trim(line);
            if (validDevicePath(line) && std::find(found.begin(), found.end(), line) == found.end())
                found.push_back(line);
        }
    }
    if (found.empty())
        return 5143;
    disks.insert(disks.end(), found.begin(), found.end());
    return 0;
}

int ASMManager::getASMDisks(const std::string& diskgroup, std::list<std::string>& disks, const std::string& devpath)
{
    return listDisks("getASMDisks", OracleQueryRepository::query_name_asm_diskgroup_disks, diskgroup, disks, devpath);
}

int ASMManager::getASMDiskNames(const std::string& diskgroup, std::list<std::string>& names)
{
    return listDisks("getASMDiskNames", OracleQueryRepository::query_name_asm_diskgroup_disknames, diskgroup, names,
                     "");
}
