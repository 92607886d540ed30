// Archive-log backups, log switches, and the archive-log queries, crosschecks and expiry.

#include "providers/oracle/rman/RMANProxy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <sstream>

#include "agentutils/ConnectorConfig.h"
#include "framework/src/entity/Host.h"
#include "qrn/common/utils/TreeFiles.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/host/OracleMgrAccessor.h"
#include "providers/oracle/host/OracleQueryRepository.h"
#include "providers/oracle/host/OracleInstanceRuns.h"
#include "providers/oracle/host/OracleUtil.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/StringUtils.h"

namespace {

const char* const kTimeFormat = "', 'yyyy-mm-dd hh24:mi:ss')";
const int kSwitchLogFailed = 5546;

bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

bool optionIs(const std::string& options, const char* key, const char* value)
{
    std::string v;
    return OracleUtil::findValue(options, key, v) == 0 && strings::iequals(v, value);
}

int fromTimeOffset() { return KeldoraSingleton<ConnectorConfig>::ref().get<int>(ConnectorConfig::ARCHIVELOG_RMAN_OFFSET); }

// The host's wall-clock text as an instant. In the hour the clocks go back the text names
// two instants, and mktime picks either by what it last saw: the earlier one is taken, so
// that the backup reaches back over the whole hour rather than skip an hour of logs.
time_t earliestLocal(const struct tm& parsed)
{
    bool found = false;
    time_t best = 0;
    for (const int dst : {0, 1}) {
        struct tm reading = parsed;
        reading.tm_isdst = dst;
        const time_t seconds = ::mktime(&reading);
        struct tm back = {};
        if (seconds == static_cast<time_t>(-1) || !::localtime_r(&seconds, &back) || back.tm_isdst != dst ||
            back.tm_year != parsed.tm_year || back.tm_mon != parsed.tm_mon || back.tm_mday != parsed.tm_mday ||
            back.tm_hour != parsed.tm_hour || back.tm_min != parsed.tm_min || back.tm_sec != parsed.tm_sec)
            continue;
        if (!found || seconds < best)
            best = seconds;
        found = true;
    }
    if (found)
        return best;
    // A text the clocks skipped over: as the host's own rules read it.
    struct tm reading = parsed;
    reading.tm_isdst = -1;
    return ::mktime(&reading);
}

}  // namespace

std::string RMANProxy::archiveLogTag() const
{
    return oracleInstance_->getName() + (rmanOptions_->isLogbackup() ? "_arc_log" : "_arc_db");
}

std::string RMANProxy::convertFromTime(const char* fn, const std::string& fromtime, bool skipTzConvert)
{
    const OracleInstance& db = *oracleInstance_;
    if (db.isPhysicalStandby() || skipTzConvert)
        return fromtime;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "%s non-dataguard node, check for timezone conversion for from time %s\n", fn, fromtime);
    const std::string dbZone = db.getInstanceTZ();
    if (dbZone.empty())
        return fromtime;
    Host host;
    host.discoverHostDetails();
    const std::string hostZone = host.getTimezone();
    std::string pattern = "%Y-%m-%d %T";
    std::string text = fromtime;
    if (hostZone.size() == 8) {
        pattern += " %z";
        text += hostZone.substr(hostZone.size() - 5);
    }
    struct tm parts = {};
    const char* end = ::strptime(text.c_str(), pattern.c_str(), &parts);
    if (!end || *end != '\0') {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "RMANProxy::backupArchiveLog - Failed to parse time format string. fromtime: %s, format string %s\n",
                text, pattern);
        return fromtime;
    }
    const time_t seconds = earliestLocal(parts);
    struct tm utc = {};
    ::gmtime_r(&seconds, &utc);
    char buf[32];
    const size_t n = ::strftime(buf, sizeof buf, "%Y-%m-%d %T", &utc);
    if (!OracleUtil::isValidTimeZone(dbZone)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: refusing time zone %s\n", fn, dbZone);
        return fromtime;
    }
    std::string converted;
    const int rc = runSql(db.getLoginString(false, false, false),
                          "@/kdr/kdr_scripts/TZconvert.sql '" + std::string(buf, n) + "' '" + dbZone + "'", converted);
    // Only a time text goes on into the script.
    if (rc != 0 || has(converted, "ORA-") || has(converted, "SP2-") || !OracleUtil::isValidTimeText(converted))
        return fromtime;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s converted dbfromtime=%s\n", fn, converted);
    return converted;
}

std::string RMANProxy::archiveLogChannels(const std::string& destination, std::string& release)
{
    const std::string alloc =
        getAllocateChannelStr(true, rmanOptions_->useASM() ? "%u" : "%d_%U", "d", destination, true);
    if (!alloc.empty())
        getReleaseChannelStr("d", release, true);
    return alloc;
}

namespace {

std::string filesPerSetAndTag(const RmanBackupOptions& o, const std::string& tag)
{
    const int fps = o.getfilesperset();
    return " FILESPERSET " + std::to_string(fps > 0 ? fps : 1) + " tag " + tag + " force" +
           (o.skipInaccessibleLogs() ? " skip inaccessible" : "") + ";";
}

}  // namespace

int RMANProxy::backupArchivelog(const std::string& fromtime, const std::string& totime, bool bSkipPurge,
                                const std::string& destination, std::string& result, bool skipTzConvert)
{
    static const char* const fn = "backupArchivelog";
    const RmanBackupOptions& o = *rmanOptions_;
    const OracleInstance& db = *oracleInstance_;
    const std::string tag = archiveLogTag();
    const std::string notBackedUp = o.getNotBackedupTime();
    const std::string retention = o.getLogpurgeretention();
    const std::string successful = o.getSuccessfulBackups();
    // Every outside value is checked before anything runs, the time-zone query included.
    admit(OracleUtil::isValidTimeText(fromtime), fn, "from time", fromtime);
    admit(totime.empty() || OracleUtil::isValidTimeText(totime), fn, "until time", totime);
    admitTag(fn, tag);
    admit(notBackedUp.empty() || OracleUtil::isNumberStr(notBackedUp), fn, "count", notBackedUp);
    admit(retention.empty() || OracleUtil::isNumberStr(retention), fn, "retention", retention);
    admit(successful.empty() || OracleUtil::isNumberStr(successful), fn, "count", successful);
    std::string release;
    const std::string channels = archiveLogChannels(destination, release);
    if (takeRefusal())
        return -1;
    const std::string from = convertFromTime(fn, fromtime, skipTzConvert);
    // The until time of a split backup is the next part's from time: both in one clock, or the
    // logs between the two readings go into neither part.
    const std::string until = totime.empty() ? totime : convertFromTime(fn, totime, skipTzConvert);
    std::string script = "run {" + getCommandId() + channels;
    if (o.isLogbackup() && o.crosscheckArchlog())
        script += "crosscheck archivelog all;";
    if (db.isChild()) {
        if (!has(script, "crosscheck archivelog all;"))
            script += "crosscheck archivelog all;";
        script += "delete noprompt expired archivelog all;";
    }
    script += std::string("backup ") + (o.compressArchivelog() ? "as compressed backupset" : "as backupset");
    const int offset = fromTimeOffset();
    script += " archivelog from time \"to_date('" + from + kTimeFormat;
    if (o.isLogbackup() && totime.empty() && offset > 0)
        script += " - " + std::to_string(offset) + "/24\"";
    else
        script += "\"";
    if (!totime.empty())
        script += " until time \"to_date('" + until + kTimeFormat + "\"";
    if (!notBackedUp.empty() && notBackedUp != "0") {
        script += " NOT BACKED UP " + notBackedUp + " TIMES";
    }
    script += filesPerSetAndTag(o, tag);

    const std::string options = db.getOptions();
    if ((o.isLogbackup() || !optionIs(options, "quorvane", "true")) && optionIs(options, "truncatelog", "yes") &&
        !bSkipPurge) {
        std::string base;
        if (oracleInstance_->getDBSystemTimeStr(base) != 0 || !OracleUtil::isValidTimeText(base))
            base = from;
        if (!retention.empty()) {
            script += "delete noprompt archivelog until time \"to_date('" + base + "', 'yyyy-mm-dd hh24:mi:ss') - " +
                      retention + "/24\"";
        } else {
            script += "delete noprompt archivelog until time 'sysdate-1'";
        }
        if (successful.empty()) {
            script += " backed up 1 times to device type disk;";
        } else if (successful == "0") {
            script += ";";
        } else {
            script += " backed up " + successful + " times to device type disk;";
        }
    }
    script += release + "}";
    return runRcvFile("r_backuparchlog.rcv", script, getRmanLoginString(false, false, false, false), result);
}

int RMANProxy::catchupArchivelogBackup(const std::string& fromtime, const std::string& destination,
                                       std::string& result, bool skipTzConvert)
{
    static const char* const fn = "catchupArchivelogBackup";
    const RmanBackupOptions& o = *rmanOptions_;
    const std::string tag = archiveLogTag();
    admit(OracleUtil::isValidTimeText(fromtime), fn, "from time", fromtime);
    admitTag(fn, tag);
    std::string release;
    const std::string channels = archiveLogChannels(destination, release);
    if (takeRefusal())
        return -1;
    const std::string from = convertFromTime(fn, fromtime, skipTzConvert);
    std::string script = "run {" + getCommandId() + channels + "backup " +
                         (o.compressArchivelog() ? "as compressed backupset" : "as backupset");
    const int offset = fromTimeOffset();
    script += " archivelog from time \"to_date('" + from + kTimeFormat;
    script += offset > 0 ? " - " + std::to_string(offset) + "/24\"" : std::string("\"");
    script += " not backed up 1 times" + filesPerSetAndTag(o, tag) + release + "}";
    return runRcvFile("r_catchbackuparchlog.rcv", script, getRmanLoginString(false, false, false, false), result);
}

int RMANProxy::archiveLogCurrent(std::string& result)
{
    if (oracleInstance_->isPhysicalStandby()) {
        const int rc = runSql(oracleInstance_->getLoginString(false, false, true), "alter system archive log current",
                              result);
        return has(result, "SP2-") || has(result, "ORA-") ? kSwitchLogFailed : rc;
    }
    const std::string stamp = timestampLine();
    return runRman("run {" + stamp + "sql \\\\\\\"alter system archive log current\\\\\\\";" + stamp + "}", result);
}

int RMANProxy::getLogSequenceNumber(std::string& result, bool received)
{
    const OracleInstance& db = *oracleInstance_;
    std::string name = OracleQueryRepository::query_name_log_sequences;
    if (db.isNoneActiveStandby())
        name = received ? OracleQueryRepository::query_name_get_dataguard_standby_log_received
                        : OracleQueryRepository::query_name_get_dataguard_standby_log_applied;
    else if (db.isActiveStandby() && !received)
        name = OracleQueryRepository::query_name_get_active_dg_begin_logseq;
    const int rc = runQuery(name, "", result);
    if (rc != 0)
        return rc;
    // No archived log of the incarnation yet (just opened with RESETLOGS, or a standby that
    // has received none): an answer without ranges, not a failed query.
    if (oracle_runs::noRows(result)) {
        result.clear();
        return 0;
    }
    // "thread sequence" per redo thread, whole numbers.
    const std::vector<std::string> w = oracle_runs::words(result);
    bool pairs = !w.empty() && w.size() % 2 == 0;
    for (const std::string& n : w)
        pairs = pairs && oracle_runs::allDigits(n);
    if (!pairs) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "getLogSequenceNumber: not threads and sequences: %s\n", result);
        return -1;
    }
    return 0;
}

int RMANProxy::getLogPointInTime(const std::string& threadnum, const std::string& bseqnum,
                                 const std::string& eseqnum, std::string& result)
{
    static const char* const fn = "getLogPointInTime";
    for (const std::string* v : {&threadnum, &bseqnum, &eseqnum})
        admit(OracleUtil::isNumberStr(*v), fn, "number", *v);
    const int rc = runQuery(OracleQueryRepository::query_name_archivelog_begin_end_time,
                            " '" + threadnum + "' '" + bseqnum + "' '" + eseqnum + "'", result);
    if (rc != 0)
        return rc;
    const std::vector<std::string> w = oracle_runs::words(result);
    if (w.size() != 4 || !oracle_runs::isTime(w[0] + " " + w[1]) || !oracle_runs::isTime(w[2] + " " + w[3])) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: not two times: %s\n", fn, result);
        return -1;
    }
    return 0;
}

uint64_t RMANProxy::getArchivelogCompletionTime()
{
    std::string out;
    uint64_t seconds = 0;
    if (runQuery(OracleQueryRepository::query_name_archivelog_completion_time, "", out) != 0 ||
        !oracle_runs::wholeU64(out, seconds)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: no completion time: %s\n", "getArchivelogCompletionTime",
                out);
        return 0;
    }
    return seconds;
}

bool RMANProxy::hasValidLogBackup(const std::string& handle, const std::string& thread, const std::string& minSeq,
                                  const std::string& maxSeq)
{
    static const char* const fn = "hasValidLogBackup";
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "RmanProxy.hasValidLogBackup handle=%s, thread=%s, minSeq=%s, maxSeq=%s\n", handle, thread, minSeq, maxSeq);
    if (strings::iequals(minSeq, maxSeq))
        return true;
    const long mins = std::strtol(minSeq.c_str(), nullptr, 10);
    if (mins == 0 && minSeq.size() > 1)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "RMANProxy : Failed to get mins from minSeq\n");
    const long maxs = std::strtol(maxSeq.c_str(), nullptr, 10);
    if (maxs == 0 && maxSeq.size() > 1)
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "RMANProxy : Failed to get maxs from maxSeq\n");
    if (mins >= maxs)
        return true;
    admitPath(fn, handle);
    for (const std::string* v : {&thread, &minSeq, &maxSeq})
        admit(OracleUtil::isNumberStr(*v), fn, "number", *v);
    std::string out;
    // A check that cannot tell has not shown the chain whole.
    if (runQuery(OracleQueryRepository::query_name_validate_log_backup,
                 " " + handle + " " + thread + " " + minSeq + " " + maxSeq, out) != 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "RMANProxy : log backups not counted: %s\n", out);
        return false;
    }
    uint64_t count = 0;
    if (!oracle_runs::wholeU64(out, count)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "RMANProxy : not a count of log backups: %s\n", out);
        return false;
    }
    return count > 1;
}

int RMANProxy::unavailableLogs(const std::string& thread, const std::string& minSeq, const std::string& maxSeq,
                               std::vector<std::string>& missing)
{
    static const char* const fn = "unavailableLogs";
    missing.clear();
    for (const std::string* v : {&thread, &minSeq, &maxSeq})
        admit(OracleUtil::isNumberStr(*v), fn, "number", *v);
    if (takeRefusal())
        return -1;
    std::string out;
    if (runQuery(OracleQueryRepository::query_name_unavailable_logs, " " + thread + " " + minSeq + " " + maxSeq, out) !=
        0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: archived logs of thread %s not read: %s\n", fn, thread, out);
        return -1;
    }
    std::istringstream in(out);
    for (std::string seq; in >> seq;) {
        uint64_t n = 0;
        if (seq == "END" && !(in >> seq))
            return 0;
        if (!oracle_runs::wholeU64(seq, n))
            break;
        missing.push_back(seq);
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "%s: not a whole list of sequences: %s\n", fn, out);
    missing.clear();
    return -1;
}

int RMANProxy::crosscheckArchiveBackup(std::string& result, bool tryOnly)
{
    const RmanBackupOptions& o = *rmanOptions_;
    bool due = o.crosscheckBackupOfArchlog();
    if (o.crosscheckArchBackupDaily()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: prevDbEndPit=%llu prevLogEndPit=%llu\n",
                "crosscheckArchiveBackup", static_cast<unsigned long long>(o.getPrevDbEndPit()),
                static_cast<unsigned long long>(o.getPrevLogEndPit()));
        due = o.canCrosscheck() && o.getPrevDbEndPit() != 0 && o.getPrevLogEndPit() != 0 &&
              o.getPrevLogEndPit() < o.getPrevDbEndPit();
    }
    if (tryOnly) {
        result = due ? "true" : "false";
        return 0;
    }
    if (!due)
        return 0;
    return runRman("run {" + getCommandId() +
                       "allocate channel d1 device type disk;allocate channel d2 device type disk;"
                       "crosscheck backup of archivelog all;delete noprompt expired backup of archivelog all;"
                       "release channel d1;release channel d2;}",
                   result);
}

int RMANProxy::deleteArchivelogBackup(const std::string& untiltime, std::string& result)
{
    static const char* const fn = "deleteArchivelogBackup";
    const RmanBackupOptions& o = *rmanOptions_;
    const std::string days = untiltime == "0" ? std::string("7") : untiltime;
    admit(OracleUtil::isNumberStr(days), fn, "days", days);
    const std::string dest = o.getArchiveLogDestination();
    admitPath(fn, dest);
    std::string tagClause;
    if (o.isLogbackup()) {
        const std::string tag = oracleInstance_->getName() + "_arc_log";
        admitTag(fn, tag);
        tagClause = " tag " + tag;
    }
    const std::string script = "run {" + getCommandId() +
                               "allocate channel d1 device type disk;allocate channel d2 device type disk;" +
                               (o.crosscheckArchlog() ? "crosscheck archivelog all;" : "") + "catalog start with '" +
                               dest + "' noprompt;" + "DELETE FORCE NOPROMPT BACKUP OF ARCHIVELOG until time 'SYSDATE - " +
                               days + "'" + tagClause + ";release channel d1;release channel d2;}";
    const int rc = runRman(script, result);
    if (rc != 0)
        return rc;
    return deleteArchivelogBackupFromFilesystem(days, result);
}

int RMANProxy::deleteArchivelogBackupFromFilesystem(const std::string& untiltime, std::string&)
{
    static const char* const fn = "deleteArchivelogBackupFromFilesystem";
    const RmanBackupOptions& o = *rmanOptions_;
    if (!o.crosscheckBackupOfArchlog()) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "%s: Not attempting to delete archivelog backups at filesystem level as cross check backup of "
                "archivelog option is not set\n",
                fn);
        return 0;
    }
    const std::string dest = o.getArchiveLogDestination();
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "%s: Attempting to delete archivelog backups at filesystem level for %s\n", fn, dest);
    const long days = std::strtol(untiltime.c_str(), nullptr, 10);
    const int64_t age = (static_cast<int64_t>(days) + 1) * 86400;
    unsigned long count = 0;
    // Opened without following a link at any step; entries are looked at, never through.
    int dirfd = kdrtree::openDirNoLinks(dest);
    int listfd = dirfd >= 0 ? ::dup(dirfd) : -1;
    DIR* dir = listfd >= 0 ? ::fdopendir(listfd) : nullptr;
    if (!dir && listfd >= 0)
        ::close(listfd);
    if (dir) {
        const time_t now = ::time(nullptr);
        while (struct dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            struct stat st;
            if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
                continue;
            if (static_cast<int64_t>(now) - static_cast<int64_t>(st.st_mtime) < age)
                continue;
            const std::string path = dest + "/" + name;
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Deleting archivelog backup file %s at filesystem level\n",
                    fn, path);
            ::unlinkat(dirfd, name.c_str(), 0);
            ++count;
        }
        ::closedir(dir);
    }
    if (dirfd >= 0)
        ::close(dirfd);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s: Deleted %lu archivelog backup files at filesystem level for %s\n",
            fn, count, dest);
    return 0;
}

int RMANProxy::purgeLogs(const std::string& keeptime, std::string& result)
{
    admit(OracleUtil::isNumberStr(keeptime), "purgeLogs", "days", keeptime);
    return runRman("run {" + getCommandId() + "allocate channel d1 device type disk;" +
                       "delete noprompt archivelog until time  'SYSDATE - " + keeptime + "';release channel d1;}",
                   result);
}

int RMANProxy::uncatalogArchivelog()
{
    if (!oracleInstance_->isActiveStandby())
        return 0;
    std::string out;
    return runRman("change archivelog all uncatalog;", out);
}
