// The discovery-time queries of an Oracle instance: the full refresh, log mode, sizes,
// format, devices, product properties, the pre-protection report and the records of the
// instances running on this host.

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "framework/src/managedservices/BackupService.h"
#include "framework/unix/UnixUtils.h"
#include "providers/oracle/host/ASMInstance.h"
#include "providers/oracle/host/OracleDiscover.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/host/OracleInstanceRuns.h"
#include "providers/oracle/host/OracleProbeLines.h"
#include "providers/oracle/host/OracleQueryRepository.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/host/ShellUtil.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

using namespace oracle_runs;

namespace {

bool pathExists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string baseNameOf(const std::string& path)
{
    if (path.find('/') != std::string::npos)
        return path.substr(path.find_last_of("/\\") + 1);
    if (path.find(':') != std::string::npos)
        return path.substr(path.rfind(':') + 1);
    return path;
}

}  // namespace

namespace {

// A size the database printed, whole, into value; -1 with the text logged otherwise.
int sizeOf(const char* what, const std::string& out, uint64_t& value)
{
    uint64_t v = 0;
    if (!oracle_runs::wholeU64(out, v)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: not a size: %s\n", what, out);
        return -1;
    }
    value = v;
    return 0;
}

}  // namespace

std::string OracleInstance::jobRmanCommandId(const char* fn)
{
    const std::string job = OracleUtil::getCurrentJobName();
    const bool plain = !job.empty() && std::all_of(job.begin(), job.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
    });
    if (!plain) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: no RMAN command id for job name %s\n", fn, job);
        return std::string();
    }
    return OracleUtil::rmanCommandId();
}

int OracleInstance::runNamed(const std::string& name, std::string& out, bool primary, const std::string& args)
{
    std::string query;
    if (OracleQueryRepository::getQueryString(name, query) != 0)
        return -1;
    const int rc = oracleMgrAccessor_->executeSqlScript(getLoginString(false, false, primary && isPhysicalStandby()),
                                                        query + args, out);
    return answered(name.c_str(), rc, out) ? 0 : (rc != 0 ? rc : -1);
}

int OracleInstance::runStatement(const std::string& sql, std::string& out, bool primary)
{
    const int rc = oracleMgrAccessor_->executeSqlQuery(getLoginString(false, false, primary && isPhysicalStandby()),
                                                       sql, out);
    return answered("statement", rc, out) ? 0 : (rc != 0 ? rc : -1);
}

bool OracleInstance::skipDuringLogBackup(const char* fn) const
{
    if (isDbBackup())
        return false;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s skipping processing during log backup.\n", fn);
    return true;
}

bool OracleInstance::skipDuringDbBackup(const char* fn) const
{
    if (!isDbBackup())
        return false;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s skipping processing during db backup.\n", fn);
    return true;
}

int OracleInstance::update()
{
    processEnv();
    processInstanceName(false);
    std::string result;
    if (!validateCredentials(result)) {
        msg_ = result;
        return 1;
    }
    if (checkDBFormat() != 0) {
        msg_ = " unable to determine underlying database running format";
        return 1;
    }
    updateProtectability();
    queryBctStatus();
    queryControlfiles();
    querySpfiles(result);
    queryIncarnation();
    estimateDailyArhivedLogSize();
    queryDiskgroups();
    updateSizeInfo();
    processOMF();
    const std::string name = instanceName_.empty() ? getName() : instanceName_;
    instanceTZ_ = lookupDBTimezone(OracleUtil::getInstanceTZ(name, getOracleHome()));
    return 0;
}

int OracleInstance::updateProtectability()
{
    queryLogMode();
    queryProductProperties(false);
    processDataguardInfo();
    return 0;
}

int OracleInstance::updateProtectability(const OracleInstInfo& info)
{
    queryLogMode(info);
    queryProductProperties(info);
    processDataguardInfo(info);
    checkDBFormat();
    return 0;
}

int OracleInstance::updateSizeInfo() { return querySize(); }

int OracleInstance::queryLogMode()
{
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Processing Archivelog mode on instance %s \n", getName());
    std::string out;
    const int rc = executeQuery("logmode", out, false, false, false);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Archivelog mode: %s \n", out);
    if (hasValue(rc, out) && nameOf("logmode", out, [](const std::string& v) { return isOneOf(v, {"ARCHIVELOG", "NOARCHIVELOG", "MANUAL"}); }))
        setLogMode(out);
    return rc;
}

int OracleInstance::queryLogMode(const OracleInstInfo& info)
{
    setLogMode(info.getLogMode());
    return 0;
}

int OracleInstance::queryBctStatus()
{
    if (skipDuringLogBackup("queryBctStatus"))
        return 0;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Processing Block Change Tracking status on instance %s \n",
            getName());
    std::string out;
    const int rc = executeQuery("bctstatus", out, false, false, false);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Block Change Tracking: %s \n", out);
    if (hasValue(rc, out) && nameOf("bctstatus", out, [](const std::string& v) { return isOneOf(v, {"ENABLED", "DISABLED", "TRANSITION"}); }))
        bctStatus_ = out;
    return rc;
}

int OracleInstance::queryBctFile()
{
    std::string out;
    const int rc = executeQuery("bctfile", out, false, false, false);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Block Change Tracking file of %s: %s \n", getName(), out);
    if (hasValue(rc, out) && nameOf("bctfile", out, isFilePath))
        bctFile_ = out;
    return rc;
}

int OracleInstance::queryControlfiles()
{
    if (skipDuringLogBackup("queryControlfiles"))
        return 0;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Processing controlfile on instance %s \n", getName());
    std::string out;
    const int rc = executeQuery("controlfiles", out, false, false, false);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Controlfile: %s \n", out);
    return rc;
}

int OracleInstance::querySpfiles(std::string& spfile)
{
    if (skipDuringLogBackup("querySpfiles"))
        return 0;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Processing Spfile on instance %s \n", getName());
    std::string out;
    const int rc = executeQuery("spfiles", out, false, false, false);
    strings::trim(out);
    if (!out.empty())
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Spfile: %s \n", out);
    if (hasValue(rc, out) && nameOf("spfiles", out, isFilePath)) {
        spfile = spfilepath_ = out;
        hasSpfile_ = true;
    } else if (rc == 0 && noRows(out)) {
        // Only the database's own "no row" says it runs from a parameter file; a failed
        // run says nothing about it.
        hasSpfile_ = false;
    }
    return rc;
}

int OracleInstance::queryArchivedLogs()
{
    std::string out;
    const int rc = executeQuery("archivedlogs", out, false, false, false);
    if (rc != 0)
        return rc;
    if (strings::trim_copy(out) == "no output")
        return 0;
    // Every row whole: a path, a YYYY-MM-DD_HH24:MI:SS time and a size in whole bytes. A
    // row is one line; the name may hold blanks, the time and the size do not.
    struct Log {
        std::string name, time, size;
    };
    std::vector<Log> logs;
    bool whole = true;
    for (const std::string& row : lines(out)) {
        std::vector<std::string> ends;
        Log log;
        uint64_t size = 0;
        whole = splitRow(row, 0, 2, ends, log.name);
        if (whole) {
            log.time = ends[0];
            log.size = ends[1];
            std::string time = log.time;
            std::replace(time.begin(), time.end(), '_', ' ');
            whole = isFilePath(log.name) && log.time.find('_') == 10 && isTime(time) && wholeU64(log.size, size);
        }
        if (!whole)
            break;
        logs.push_back(log);
    }
    if (!whole || logs.empty()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: not names, times and sizes: %s\n", "queryArchivedLogs",
                out);
        return -1;
    }
    for (const Log& log : logs)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Archived log %s at %s, size %s\n", log.name, log.time,
                log.size);
    return 0;
}

int OracleInstance::estimateDailyArhivedLogSize()
{
    if (skipDuringDbBackup("estimateDailyArhivedLogSize"))
        return 0;
    std::string out;
    const int rc = executeQuery("archivelogdailyaverage", out, false, false, false);
    if (!hasValue(rc, out))
        return rc;
    const std::vector<std::string> w = words(out);
    uint64_t sum = 0;
    for (size_t i = 0; i + 1 < w.size(); i += 2) {
        uint64_t size = 0;
        if (!wholeU64(w[i + 1], size)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: not a size in %s\n", "estimateDailyArhivedLogSize", out);
            return -1;
        }
        sum += size;
    }
    estDailyArchLogSize_ += sum;
    return rc;
}

int OracleInstance::queryASMInstance()
{
    if (skipDuringLogBackup("queryASMInstance"))
        return 0;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Processing ASM information on instance %s \n", getName());
    std::string out;
    const int rc = executeQuery("checkasminstance", out, false, false, false);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "ASM instance: %s \n", out);
    long long value = 0;
    if (rc != 0 || contains(out, "ORA-") || !allDigits(out) || !readBase(out, 0, value))
        return 1;
    if (value >= 1) {
        isASMInstance_ = true;
        powerfactorupper_ = ASMInstance::instance().getPowerFactorCeiling();
    } else {
        isASMInstance_ = false;
    }
    return 0;
}

int OracleInstance::checkDBFormat()
{
    if (dbFormatPropertyLoaded_) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s ASMInstance check already done, skipping\n",
                "checkDBFormat");
        return 0;
    }
    int rc = queryASMInstance();
    if (rc != 0) {
        Clock::sleepSeconds(5);
        rc = queryASMInstance();
    }
    if (rc == 0)
        dbFormatPropertyLoaded_ = true;
    return rc;
}

int OracleInstance::queryIncarnation()
{
    std::string out;
    const int rc = executeQuery("incarnation", out, false, false, false);
    // Base prefixes honoured ("0x", a leading 0), but only a whole number counts.
    const std::string text = strings::trim_copy(out);
    long long value = 0;
    char* end = nullptr;
    errno = 0;
    if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0])))
        value = std::strtoll(text.c_str(), &end, 0);
    const bool parsedAll = end != nullptr && *end == '\0' && errno == 0;
    if (hasValue(rc, out) && parsedAll && value > 0 && value <= INT32_MAX)
        incarnation_ = static_cast<int>(value);
    else if (rc == 0)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: not an incarnation: %s\n", "queryIncarnation", out);
    return rc;
}

int OracleInstance::queryBlockCorruption()
{
    if (skipDuringLogBackup("queryBlockCorruption"))
        return 0;
    std::string out;
    const int rc = executeQuery("blockCorruption", out, false, false, false);
    // The numbers of the datafiles with corrupt blocks, one a line (the RMAN driver's
    // MAXCORRUPT reads the same list).
    const std::vector<std::string> w = hasValue(rc, out) ? words(out) : std::vector<std::string>();
    bool whole = !w.empty(), corrupt = false;
    for (size_t i = 0; whole && i < w.size(); ++i) {
        uint64_t value = 0;
        whole = wholeU64(w[i], value);
        corrupt = corrupt || value >= 1;
    }
    if (whole)
        blockCorruption_ = corrupt;
    else if (rc == 0)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: not a count: %s\n", "queryBlockCorruption", out);
    return rc;
}

int OracleInstance::querySize()
{
    std::string out;
    int rc = executeQuery("databasesize", out, false, false, false);
    if (rc == 0)
        rc = sizeOf("databasesize", out, totalCurrentSize_);
    if (rc == 0 && isDbBackup() && openMode_ == "READ WRITE") {
        out.clear();
        rc = executeQuery("databasefreesize", out, false, false, false);
        if (rc == 0)
            rc = sizeOf("databasefreesize", out, freeSize_);
    }
    if (!isDbBackup())
        return rc;
    std::string factor = "1.5";
    std::string percentage;
    if (OracleUtil::findValue(options_, "stagingdiskoverheadallocationpercentage", percentage) == 0) {
        uint32_t pct = 0;
        const bool valid = BackupService::readOverheadPercent(percentage, pct);
        const int p = valid ? static_cast<int>(pct) : -1;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Found staging disk overhead percentage of %d\n", p);
        if (valid) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%0.2f", static_cast<double>((static_cast<float>(p) + 100.0f) / 100.0f));
            factor = buf;
        }
    }
    std::string query;
    rc = getQueryString("maxdatabasesize", query);
    if (rc == 0) {
        out.clear();
        rc = oracleMgrAccessor_->executeSqlScript(getLoginString(false, false, false), query + " " + factor, out);
        if (!answered("maxdatabasesize", rc, out))
            rc = rc != 0 ? rc : -1;
        else
            rc = sizeOf("maxdatabasesize", out, totalMaxSize_);
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "Total maximum staging disk size is calculated as %llu with overhead value of %s\n",
            static_cast<unsigned long long>(totalMaxSize_), factor);
    return rc;
}

int OracleInstance::queryDevices(bool)
{
    if (skipDuringLogBackup("queryDevices"))
        return 0;
    const std::string name = getName();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Processing device information on instance %s \n", name);
    std::string out;
    const int rc = executeQuery(isASMInstance_ ? "datafileDeviceASM" : "datafileDeviceFS", out, false, false, false);
    if (rc != 0)
        return rc;
    // No datafile row is no device, not the devices "no" and "output".
    const bool none = noRows(out);
    // Oracle file names may hold blanks: a folder is a whole line of the answer, and an ASM
    // disk's row is its name, its path and the label flag, the path being all between.
    struct Disk {
        std::string path, flag;
    };
    std::vector<Disk> disks;
    for (const std::string& row : none ? std::vector<std::string>() : lines(out)) {
        Disk disk;
        std::vector<std::string> ends;
        if (!isASMInstance_)
            disk.path = row;
        else if (splitRow(row, 1, 1, ends, disk.path))
            disk.flag = ends[1];
        else if (!splitRow(row, 1, 0, ends, disk.path))
            continue;  // a disk name alone: no path (a name and a path alone: a row without its flag)
        disks.push_back(disk);
    }
    // Devices are paths: anything else is not a list of them.
    for (const Disk& disk : disks) {
        if (!nameOf("datafile device", disk.path, isFilePath))
            return -1;
    }
    if (!isASMInstance_) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "Processing device information: instance %s is running on filesystem\n", name);
        for (const Disk& device : disks) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Processing device information: processing device %s\n",
                    device.path);
            addAffectedVolume(device.path);
        }
        return 0;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Processing device information: instance %s is running on ASM\n",
            name);
    for (const Disk& disk : disks) {
        const std::string& path = disk.path;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Processing device information: processing device path %s\n",
                path);
        if (disk.flag.empty()) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Processing device information: adding path %s\n", path);
            addAffectedVolume(path);
        } else if (disk.flag == "TRUE") {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Processing device information: using blkid for path %s\n",
                    path);
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Processing device information: using blkid for %s\n",
                    baseNameOf(path));
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "Processing device information: retry with path %s location\n", path);
            if (pathExists(path))
                addAffectedVolume(path);
        } else {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                    "Processing device information: processing device path on none-linux %s\n", path);
            addAffectedVolume(path);
        }
    }
    return 0;
}

namespace {

// The distinct folders of a wallet query's rows; none for a failed run.
std::vector<std::string> walletFolders(int rc, const std::string& out)
{
    std::vector<std::string> folders = rc == 0 && out != "no output" ? lines(out) : std::vector<std::string>();
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    return folders;
}

}  // namespace

int OracleInstance::getWalletlocation(std::string& location)
{
    std::string out = location;
    const int rc = runStatement("select wrl_parameter from v\\\\\\$encryption_wallet where lower(wrl_type) = 'file';",
                                out);
    // A failed query names no wallet folder. From a container database's root the view has
    // a row per container: one whose keystore is the root's names the root's folder or none,
    // so the folder that every row naming one names is the wallet.
    std::vector<std::string> folders = walletFolders(rc, out);
    if (folders.size() > 1) {
        // Containers with keystores of their own (isolated mode) name theirs: the database's
        // keystore is the root's, on the row of container 1 (0 where the row is the whole
        // database's). The containers' own keystores are not the database's to copy.
        std::string root;
        const int rootRc = runStatement(
            "select wrl_parameter from v\\\\\\$encryption_wallet where lower(wrl_type) = 'file' and con_id in (0, 1);",
            root);
        const std::vector<std::string> rootFolders = walletFolders(rootRc, root);
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: keystores of several containers, %s: %s\n",
                "getWalletlocation", rootFolders.size() == 1 ? "the root's taken" : "none taken", out);
        folders = rootFolders;
    }
    location = folders.size() == 1 && nameOf("wrl_parameter", folders[0], isFilePath) ? folders[0] : std::string();
    return rc;
}

int OracleInstance::getFraArchivelogDirectory(std::string& dir)
{
    std::string out;
    const int rc = runStatement("select name from v\\\\\\$recovery_file_dest", out);
    if (hasValue(rc, out) && nameOf("recovery_file_dest", out, isFilePath))
        dir += out + "/" + strings::toUpper(getName()) + "/" + "archivelog";
    return rc;
}

bool OracleInstance::preProtectionCheck(std::string& report)
{
    processEnv();
    processDataguardInfo();
    bool ok = true;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Oracle Protection Pre-Check Start\n");
    if (!osAuth_) {
        report += "Listener Service Check: ";
        std::string out;
        const int rc = ShellUtil::executeShell(
            "ps -f " + oracle_probes::zoneOption(" -e ") + "| grep tnslsnr | grep -v grep ", out, 0, true);
        // A listener is a process of the tnslsnr program: its log under diag/tnslsnr, followed
        // with tail, is not one.
        bool listening = false;
        std::istringstream lines(rc == 0 ? out : std::string());
        for (std::string line; !listening && std::getline(lines, line);) {
            const std::string program = oracle_probes::programOf(line);
            listening = program == "tnslsnr" ||
                        (program.size() > 8 && program.compare(program.size() - 8, 8, "/tnslsnr") == 0);
        }
        if (listening) {
            report += "OK";
        } else {
            report += "Service NOT found";
            ok = false;
        }
        report += ";";
    }
    report += osAuth_ ? "OS user Login Validation: " : "DB user Credentials Validation: ";
    std::string message;
    if (!validateCredentials(message)) {
        report += "FAILED";
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Oracle Credentials Validation Failed: %s \n", message);
        report += ";";
        report += "ArchivelogMode Check: skipped";
        ok = false;
    } else {
        report += "OK";
        report += ";";
        report += "Open Mode Check: ";
        if (isPhysicalStandby() || strings::iequals(openMode_, "read write")) {
            report += "OK";
        } else {
            report += openMode_;
            ok = false;
        }
        report += ";";
        report += "ArchivelogMode Check:";
        if (queryLogMode() == 0) {
            if (isRunningArchiveMode()) {
                report += "OK";
            } else {
                report += "NOARCHIVELOG mode is not supported";
                ok = false;
            }
            report += ";";
        }
        report += ";";
        report += "Block Change Tracking Check: ";
        queryBctStatus();
        report += bctStatus_;
        report += ";";
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Oracle Protection Pre-Check Complete: %s \n", report);
    return ok;
}

int OracleInstance::queryProductProperties(bool skipDbid)
{
    std::string text;
    int rc = executeQuery("productversion", text, false, false, false);
    if (hasValue(rc, text) && nameOf("productversion", text, isReleaseBanner))
        setVersion(text);
    queryDbCompatibility();

    text.clear();
    if (queryNumberOfTablespace(text) == 0) {
        int n = 0;
        if (wholeInt(text, n))
            numOfTbs_ = n;
        else
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "OracleInstance : not a tablespace count: %s\n", text);
    }
    text.clear();
    if (queryNumberOfDatafile(text) == 0) {
        int n = 0;
        if (wholeInt(text, n))
            numOfDbfile_ = n;
        else
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "OracleInstance : not a datafile count: %s\n", text);
    }
    if (!skipDbid) {
        text.clear();
        if (queryDBID(text) == 0)
            dbid_ = text;
    }
    queryIncarnation();
    processRACInfo();

    text.clear();
    rc = executeQuery("temptbssize", text, false, false, false);
    if (rc == 0 && !text.empty()) {
        uint64_t n = 0;
        if (wholeU64(text, n))
            temptbssize_ = n;
        else
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "OracleInstance : not a temporary tablespace size: %s\n",
                    text);
    }
    text.clear();
    rc = executeQuery("cellcount", text, false, false, false);
    if (rc == 0 && allDigits(text)) {
        long long n = 0;
        if (!readBase(text, 10, n) || n > INT32_MAX)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Could not get the cell count on this host\n");
        else if (n > 0)
            cellCount_ = static_cast<int>(n);
    }
    text.clear();
    rc = executeQuery("redoinfo", text, false, false, false);
    if (rc == 0 && !text.empty()) {
        const std::vector<std::string> w = words(text);
        int count = 0;
        uint64_t size = 0;
        bool whole = !w.empty() && w.size() % 2 == 0;
        for (size_t i = 0; whole && i + 1 < w.size(); i += 2)
            whole = wholeInt(w[i], count) && wholeU64(w[i + 1], size);
        if (whole) {
            numOfRedo_ = count;
            redosize_ = size;
        } else {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "OracleInstance : not a redo count and size: %s\n", text);
            rc = -1;
        }
    }
    const int redoRc = rc;
    oracleuser_ = OracleDiscover().getOracleUser(getName());
    text.clear();
    if (queryFRA(text) == 0 && text != "no output" && nameOf("db_recovery_file_dest", text, isFilePath))
        fra_ = text;

    std::string version;
    getVersion(version);
    const size_t dot = version.find('.');
    if (dot != std::string::npos && dot >= 3) {
        const std::string two = version.substr(dot - 2, 2);
        const int major = readInt(two);
        if (major == 0)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                    "%s: stringstream conversion  of major version %s thrown invalid string\n",
                    "queryProductProperties", two);
        majorVersion_ = major;
    }
    return redoRc;
}

int OracleInstance::queryProductProperties(const OracleInstInfo& info)
{
    dbid_ = info.getDBId();
    return queryProductProperties(true);
}

int OracleInstance::gatherRunningInstanceDetails(std::vector<OracleInstInfo>& list)
{
    const char* const fn = "gatherRunningInstanceDetails";
    osAuth_ = true;
    OracleDiscover discover;
    std::string names;
    if (discover.getRunningInstances(names) == 0 && !names.empty()) {
        for (const std::string& name : words(names)) {
            instanceName_ = name;
            OracleInstInfo record;
            record.setInstanceName(name);
            std::string hintHome, hintDb, home, pid;
            discover.getDetailsFromOratabHintFileInstance(name, hintHome, hintDb);
            discover.getOracleHomeFromRunningInstance(name, home, pid);
            struct stat st;
            if (!hintHome.empty() && (home.empty() || UnixUtils::instance().statPath(hintHome, st) == 0)) {
                home = hintHome;
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: using oracle home from the hint file: %s\n", fn,
                        home);
            }
            if (home.empty()) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                        "%s: could n't get the oracle home for the running instance %s\n", fn, name);
                continue;
            }
            oracleHome_ = home;
            record.setOracleHome(home);
            record.setPid(pid);
            std::string out;
            const int rc = runStatement(
                "select NAME,',',DB_UNIQUE_NAME,',',log_mode,',',dbid,',',database_role,',',open_mode from "
                "v\\\\\\$database",
                out);
            if (rc != 0 || out.empty()) {
                KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                        "not able to get all the details for the running instance %s\n", name);
                continue;
            }
            std::string dbname, unique;
            std::vector<std::string> fields = StringUtils::split(out, ',', 0);
            if (fields.size() == 6) {
                dbname = strings::trim_copy(fields[0], " ");
                if (strings::iequals(dbname, hintDb))
                    dbname = hintDb;
                unique = fields[1];
                if (strings::iequals(unique, hintDb))
                    unique = hintDb;
                strings::trim(unique, " ");
                record.setInstanceDBName(dbname);
                record.setDBUniqueName(unique);
                record.setLogMode(strings::trim_copy(fields[2], " "));
                record.setDBId(strings::trim_copy(fields[3], " "));
                record.setDBRole(strings::trim_copy(fields[4], " "));
                record.setOpenMode(strings::trim_copy(fields[5], " "));
            }
            if ((!dbname.empty() && !strings::iequals(dbname, name)) ||
                (!unique.empty() && !strings::iequals(unique, name))) {
                instanceName_ = name;
                std::string clustered;
                if (runStatement("select value from v\\\\\\$parameter where name='cluster_database'", clustered) == 0 &&
                    strings::iequals(clustered, "true"))
                    record.setClusteredState(true);
            }
            list.push_back(record);
        }
    }
    processAuthType();
    return 0;
}
