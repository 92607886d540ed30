// The RMAN script frame, the login, the running of scripts and queries, and the reading
// of RMAN's results.

#include "providers/oracle/rman/RMANProxy.h"

#include <fcntl.h>
#include <pwd.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>

#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/host/OracleMgrAccessor.h"
#include "providers/oracle/host/OraclePaths.h"
#include "providers/oracle/host/OracleInstanceRuns.h"
#include "providers/oracle/host/OracleQueryRepository.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/host/ShellUtil.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

namespace {

const char* const kOracleConf = "/kdr/config/oracle.conf";

// The decimal number at the start of text, as strtol reads it.
long leadingLong(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

// A count the database printed, whole; false (the text logged) for anything else.
bool wholeCount(const std::string& out, uint64_t& count)
{
    if (oracle_runs::wholeU64(out, count))
        return true;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "RMANProxy: not a count: %s\n", out);
    return false;
}

bool plainJobName(const std::string& job)
{
    return std::all_of(job.begin(), job.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
    });
}

bool matchesBasic(const regex_t& re, const std::string& line) { return ::regexec(&re, line.c_str(), 0, nullptr, 0) == 0; }

// One lock per command file path, for the life of the process.
std::mutex& cmdFileLock(const std::string& path)
{
    static std::mutex tableLock;
    static std::map<std::string, std::mutex> locks;
    std::lock_guard<std::mutex> hold(tableLock);
    return locks[path];
}

}  // namespace

bool RMANProxy::anyLine(const std::string& path, const std::function<bool(const std::string&)>& line)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool found = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        std::string pending;
        char buf[8192];
        ssize_t n;
        while (!found && (n = ::read(fd, buf, sizeof buf)) > 0) {
            pending.append(buf, static_cast<size_t>(n));
            size_t start = 0;
            for (size_t nl; !found && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
                found = line(pending.substr(start, nl - start));
            pending.erase(0, start);
        }
        if (!found && !pending.empty())
            found = line(pending);
    }
    ::close(fd);
    return found;
}

RMANProxy::RMANProxy() : oracleMgrAccessor_(new OracleMgrAccessor) {}

RMANProxy::RMANProxy(const std::shared_ptr<OracleInstance>& instance, const std::shared_ptr<RmanBackupOptions>& options)
    : oracleMgrAccessor_(new OracleMgrAccessor), oracleInstance_(instance), rmanOptions_(options)
{
}

RMANProxy::~RMANProxy() { delete oracleMgrAccessor_; }

void RMANProxy::setAccessor(OracleMgrAccessor* accessor)
{
    delete oracleMgrAccessor_;
    oracleMgrAccessor_ = accessor;
}

std::string RMANProxy::int2String(int number) { return std::to_string(number); }

std::string RMANProxy::getPathSeparator() const { return OracleUtil::getPathSeparator(); }

bool RMANProxy::admit(bool ok, const char* fn, const char* what, const std::string& value)
{
    if (!ok) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: refusing %s %s\n", fn, what, value);
        refused_ = true;
    }
    return ok;
}

bool RMANProxy::admitTag(const char* fn, const std::string& tag)
{
    return admit(OracleUtil::isValidRmanTag(tag), fn, "tag", tag);
}

bool RMANProxy::admitPath(const char* fn, const std::string& path)
{
    return admit(OracleUtil::isValidRmanPath(path), fn, "path", path);
}

bool RMANProxy::takeRefusal()
{
    const bool was = refused_;
    refused_ = false;
    return was;
}

std::string RMANProxy::getCommandId() const
{
    // The appliance's job name stands between quotes of the script: a quote, separator or
    // line end in it would end the statement and start one of the sender's.
    const std::string job = OracleUtil::getCurrentJobName();
    if (!job.empty() && !plainJobName(job)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: refusing %s %s\n", "getCommandId", "job name", job);
        refused_ = true;
        return "SET COMMAND ID TO 'KDR_';";
    }
    return "SET COMMAND ID TO '" + OracleUtil::rmanCommandId() + "';";
}

std::string RMANProxy::timestampLine() const
{
    return OracleMgrAccessor::getRmanLogTimestamp(rmanOptions_->getRmanLog()) + ";";
}

std::string RMANProxy::getTimstampForLog() const { return timestampLine(); }

std::string RMANProxy::getAllocateChannelStr(bool specifyFormat, const std::string& pattern,
                                             const std::string& channelName, const std::string& destination,
                                             bool islog)
{
    std::string format;
    if (specifyFormat) {
        const std::string dir = normalizeTargetDestination(destination);
        admitPath("getAllocateChannelStr", dir + pattern);
        format = " format '" + dir + pattern + "' ";
    }
    const int n = islog ? rmanOptions_->getNumberOfArchiveChannels() : rmanOptions_->getNumberOfChannels();
    // RMAN allocates at most 255 channels; a larger count from the job would only make the
    // script grow without bound.
    if (!admit(n <= kMaxRmanChannels, "getAllocateChannelStr", "channel count", std::to_string(n)))
        return std::string();
    std::string text;
    for (int i = 0; i < n; ++i)
        text += "allocate channel " + channelName + int2String(i) + " device type disk" + format + getRmanRateClause() +
                ";";
    return text;
}

int RMANProxy::getReleaseChannelStr(const std::string& channelName, std::string& text, bool islog) const
{
    const int n = islog ? rmanOptions_->getNumberOfArchiveChannels() : rmanOptions_->getNumberOfChannels();
    for (int i = 0; i < n; ++i)
        text += "release channel " + channelName + std::to_string(i) + ";";
    return 0;
}

std::string RMANProxy::getRmanLoginString(bool, bool useLocalCx, bool usePrimaryCx, bool skipCatalogDB) const
{
    const OracleInstance& db = *oracleInstance_;
    std::string user, password;
    db.getCredentials(user, password);
    bool osAuth = db.isOSAuth();
    std::string service;
    if (useLocalCx && !db.getLocalService().empty()) {
        service = db.getLocalService();
    } else if (usePrimaryCx && !db.getPrimaryNodeServiceName().empty()) {
        service = db.getPrimaryNodeServiceName();
        osAuth = false;
    } else if (!db.getServiceName().empty()) {
        service = db.getServiceName();
    } else if (!db.getInstanceName().empty()) {
        service = db.getInstanceName();
    } else {
        service = db.getName();
    }
    std::string text = "\"";
    if (osAuth) {
        text += "/ ";
    } else {
        text += user + "/xxx@" + service;
        if (strings::iequals(db.getUserRole(), "sysbackup"))
            text += " as " + db.getUserRole();
    }
    const bool catalog = !skipCatalogDB && rmanOptions_->useCatalogDB() &&
                         !rmanOptions_->getCatalogDBUserName().empty() && !rmanOptions_->getCatalogDBPwd().empty();
    if (catalog)
        text += " CATALOG " + rmanOptions_->getCatalogDBUserName() + "/zzz@" + rmanOptions_->getCatalogDBSid();
    else
        text += " NOCATALOG";
    const std::string instance = db.getInstanceName().empty() ? db.getName() : db.getInstanceName();
    text += "|" + db.getOracleHome() + "|" + db.getName() + "|" + instance + "|" + (osAuth ? "os" : "db") + "|" +
            db.getNamedListener() + "\"";
    return text;
}

std::string RMANProxy::normalizeTargetDestination(const std::string& dir) const
{
    std::string path = dir.empty() ? rmanOptions_->getDestination() : dir;
    if (!path.empty() && (path.back() == '/' || path.back() == '\\'))
        path.pop_back();
    return path + "/";
}

std::string RMANProxy::getDataDestination() const
{
    const std::string dest = rmanOptions_->getDestination();
    if (!rmanOptions_->useASM())
        return dest + "/datafile";
    if (!dest.empty())
        return "+" + dest + "/datafile";
    std::string group = "+kdr" + oracleInstance_->getName();
    for (char& c : group)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return group + "/datafile";
}

bool RMANProxy::writeCmdFile(const std::string& path, const std::string& text)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "createRmanCmdFile: cannot write %s\n", path);
        return false;
    }
    // The helper runs only root's files.
    bool ok = ::fchown(fd, 0, 0) == 0 || ::geteuid() != 0;
    ok = ::fchmod(fd, 0644) == 0 && ok;
    size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    ok = ::close(fd) == 0 && ok;
    if (!ok)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "createRmanCmdFile: cannot write %s\n", path);
    return ok;
}

void RMANProxy::createRmanCmdFile(const std::string& path, const std::string& text) { writeCmdFile(path, text); }

int RMANProxy::runRman(const std::string& login, const std::string& script, const std::string& rlog,
                       std::string& result)
{
    if (takeRefusal())
        return -1;
    if (!OracleUtil::isValidRmanLog(rlog)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "RMANProxy: refusing RMAN log %s\n", rlog);
        return -1;
    }
    return oracleMgrAccessor_->executeRmanCmd(login, script, rlog, result);
}

int RMANProxy::runRman(const std::string& script, std::string& result)
{
    return runRman(getRmanLoginString(false, false, false, false), script, rmanOptions_->getRmanLog(), result);
}

int RMANProxy::runRcvFile(const std::string& name, const std::string& script, const std::string& login,
                          std::string& result)
{
    if (takeRefusal())
        return -1;
    const std::string path = std::string(oracle_paths::scriptsDir()) + "/" + rmanOptions_->getTag() + name;
    // Jobs of one database share the tag and so the file: it stays this run's until RMAN
    // has read it.
    std::lock_guard<std::mutex> hold(cmdFileLock(path));
    if (!writeCmdFile(path, script))
        return -1;
    return runRman(login, path, rmanOptions_->getRmanLog(), result);
}

int RMANProxy::runQuery(const std::string& name, const std::string& args, std::string& result)
{
    std::string query;
    const int found = OracleQueryRepository::getQueryString(name, query);
    if (found != 0)
        return found;
    if (takeRefusal())
        return -1;
    const int rc = oracleMgrAccessor_->executeSqlScript(oracleInstance_->getLoginString(false, false, false),
                                                        query + args, result);
    // SQL*Plus ends with 0 also when a statement failed: an error line is a failed run.
    return oracle_runs::answered(name.c_str(), rc, result) ? 0 : (rc != 0 ? rc : -1);
}

int RMANProxy::runSql(const std::string& login, const std::string& sql, std::string& result)
{
    if (takeRefusal())
        return -1;
    const int rc = oracleMgrAccessor_->executeSqlQuery(login, sql, result);
    return oracle_runs::answered("statement", rc, result) ? 0 : (rc != 0 ? rc : -1);
}

bool RMANProxy::isRmanRunning()
{
    std::string out;
    uint64_t count = 0;
    if (runQuery(OracleQueryRepository::query_name_detect_running_rman, "", out) != 0 || !wholeCount(out, count))
        return false;
    return count >= 1;
}

int RMANProxy::getWaitTimeoutValue()
{
    if (!OracleUtil::isFileExists(kOracleConf))
        return -1;
    std::string text;
    if (ShellUtil::executeShell(std::string("cat ") + kOracleConf, text, 0, true) != 0)
        return -1;
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
        if (word.find("wait_timeout") == std::string::npos)
            continue;
        size_t eq = word.find('=');
        const std::string value = eq == std::string::npos ? word : word.substr(eq + 1);
        // Cut to int a value past its range would wrap: 4294967296 to 0, no wait at all.
        const long seconds = leadingLong(value);
        return seconds > INT_MAX ? INT_MAX : seconds < INT_MIN ? INT_MIN : static_cast<int>(seconds);
    }
    return -1;
}

int RMANProxy::monitorRmanJob(std::string& result)
{
    return runQuery(OracleQueryRepository::query_name_monitor_rman, "", result);
}

std::string RMANProxy::getOracleDBVersion()
{
    if (!dbVersion_.empty())
        return dbVersion_;
    std::string out;
    if (runQuery(OracleQueryRepository::query_name_asm_software_version, "", out) == 0 && !out.empty() &&
        out != "no output") {
        dbVersion_ = OracleUtil::processBanner(out, false);
        return dbVersion_;
    }
    // A failed query gives no version, never its error text.
    return std::string();
}

bool RMANProxy::is12cOrHigher()
{
    std::string version = getOracleDBVersion();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s:Oracle DB version %s\n", "is12cOrHigher", version);
    ShellUtil::trim(version);
    std::smatch m;
    static const std::regex major("([0-9]+).+");
    if (!std::regex_search(version, m, major))
        return false;
    return leadingLong(m[1].str()) > 11;
}

std::string RMANProxy::ownSessions(const char* fn)
{
    // The job's own RMAN sessions are those of its command id: a log job of the same
    // database runs its own meanwhile.
    const std::string id = OracleUtil::rmanCommandId();
    const std::string job = OracleUtil::getCurrentJobName();
    if (job.empty() || !plainJobName(job)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: no RMAN command id of this job: %s\n", fn, id);
        return std::string();
    }
    return " " + id;
}

int RMANProxy::getRmanStatus(std::string& status)
{
    const std::string own = ownSessions("getRmanStatus");
    if (own.empty())
        return -1;
    const int rc = runQuery(OracleQueryRepository::query_name_rman_status, own, status);
    if (rc != 0 || status == "no output")
        return rc;
    if (!oracle_runs::isOneOf(status, {"RUNNING", "RUNNING WITH WARNINGS", "RUNNING WITH ERRORS", "COMPLETED",
                                        "COMPLETED WITH WARNINGS", "COMPLETED WITH ERRORS", "FAILED"})) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "getRmanStatus: not a status: %s\n", status);
        return -1;
    }
    return 0;
}

bool RMANProxy::checkRmanOutput(std::string&)
{
    std::string out, own;
    uint64_t count = 0;
    if ((own = ownSessions("checkRmanOutput")).empty() ||
        runQuery(OracleQueryRepository::query_name_rmanoutput_errorwarning, own, out) != 0 ||
        !wholeCount(out, count))
        return false;
    return count > 0;
}

bool RMANProxy::hasRetriableErrorInLog()
{
    std::string out, own;
    uint64_t count = 0;
    if ((own = ownSessions("hasRetriableErrorInLog")).empty() ||
        runQuery(OracleQueryRepository::query_name_rman_retriable_error, own, out) != 0 ||
        !wholeCount(out, count))
        return false;
    return count >= 1;
}

bool RMANProxy::hasIgnorableErrorInLog()
{
    std::string out, own;
    if ((own = ownSessions("hasIgnorableErrorInLog")).empty() ||
        runQuery(OracleQueryRepository::query_name_rman_ignorable_error, own, out) != 0)
        return false;
    std::istringstream words(out);
    std::string ignorable, fatal, more;
    uint64_t nIgnorable = 0, nFatal = 0;
    if (!(words >> ignorable >> fatal) || (words >> more) || !wholeCount(ignorable, nIgnorable) ||
        !wholeCount(fatal, nFatal)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "hasIgnorableErrorInLog: not two counts: %s\n", out);
        return false;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Ignorable error count %s and fatal error count %s\n", ignorable,
            fatal);
    return nIgnorable >= 1 && nFatal == 0;
}

int RMANProxy::getSystemDate(std::string& date)
{
    const int rc = runQuery(OracleQueryRepository::query_name_get_system_date, "", date);
    // YYYYMMDDHH24MISS
    if (rc == 0 && (date.size() != 14 || !oracle_runs::allDigits(date))) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "getSystemDate: not a time: %s\n", date);
        return -1;
    }
    return rc;
}

bool RMANProxy::getRmanOutputBytes(const std::string& timestr, uint64_t& bytes)
{
    // The database time as systemDate prints it: digits only, so each copy is one argument.
    if (!OracleUtil::isNumberStr(timestr)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "getRmanOutputBytes: refusing time %s\n", timestr);
        return false;
    }
    std::string out;
    if (runQuery(OracleQueryRepository::query_name_rman_output_bytes, " " + timestr + " " + timestr + " " + timestr,
                 out) != 0)
        return false;
    // One sum per line: datafile copies, backup pieces, proxy copies.
    std::istringstream lines(out);
    uint64_t sum = 0;
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        if (strings::trim_copy(line).empty())
            continue;
        uint64_t value = 0;
        if (!oracle_runs::wholeU64(line, value) || value > UINT64_MAX - sum) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "getRmanOutputBytes: not a byte count: %s\n", out);
            return false;
        }
        sum += value;
        ++count;
    }
    if (count == 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "getRmanOutputBytes: no byte count: %s\n", out);
        return false;
    }
    bytes = sum;
    return true;
}

bool RMANProxy::hasFatalErrorInLog(const std::string& logfilePath, const std::string& startPattern,
                                   const std::string& endPattern, const std::string& errors)
{
    std::vector<std::string> codes;
    for (const std::string& piece : StringUtils::split(errors, ';', 0)) {
        if (!piece.empty())
            codes.push_back(piece);
    }
    regex_t start, end;
    if (::regcomp(&start, startPattern.c_str(), REG_NOSUB) != 0)
        return false;
    if (::regcomp(&end, endPattern.c_str(), REG_NOSUB) != 0) {
        ::regfree(&start);
        return false;
    }
    // The lines sed -n '/start/,/end/p' would print, searched as they come.
    bool inside = false;
    const bool fatal = !codes.empty() && anyLine(logfilePath, [&](const std::string& line) {
        if (!inside) {
            if (!matchesBasic(start, line))
                return false;
            inside = true;
        } else if (matchesBasic(end, line)) {
            inside = false;
        }
        for (const std::string& code : codes) {
            if (line.find(code) != std::string::npos)
                return true;
        }
        return false;
    });
    ::regfree(&start);
    ::regfree(&end);
    return fatal;
}

void RMANProxy::logOperationName(const std::string& opname, const std::string& rmanLog)
{
    if (!OracleUtil::isValidRmanLog(rmanLog)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "logOperationName: refusing RMAN log %s\n", rmanLog);
        return;
    }
    bool created = true;
    int fd = ::open(rmanLog.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) {
        created = false;
        fd = ::open(rmanLog.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0)
        return;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    // A log made here belongs to the home's owner, as one the helper makes: RMAN, run as
    // that owner, appends its date lines to it.
    struct stat home;
    if (created && oracleInstance_ && ::stat(oracleInstance_->getOracleHome().c_str(), &home) == 0 &&
        home.st_uid != 0) {
        struct passwd pw;
        struct passwd* found = nullptr;
        char buf[4096];
        gid_t group = home.st_gid;
        if (::getpwuid_r(home.st_uid, &pw, buf, sizeof buf, &found) == 0 && found)
            group = found->pw_gid;
        if (::fchown(fd, home.st_uid, group) != 0)
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "logOperationName: cannot hand %s to the owner\n", rmanLog);
    }
    const std::string line = opname + "\n";
    ssize_t n = ::write(fd, line.data(), line.size());
    (void)n;
    ::close(fd);
}
