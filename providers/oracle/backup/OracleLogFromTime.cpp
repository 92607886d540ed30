#include "providers/oracle/backup/OracleLogFromTime.h"

#include <time.h>

#include <limits>

#include "providers/oracle/host/OracleUtil.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StringUtils.h"

namespace oracle_logtime {

namespace {

const char* const kFn = "syncFilesets";
const uint64_t kDayMillis = 86400000ull;
const uint64_t kSixHoursMillis = 21600000ull;

uint64_t minusOrZero(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

uint64_t retentionMillis(uint64_t days)
{
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    return days > max / kDayMillis ? max : days * kDayMillis;
}

bool answeredWithError(const std::string& text)
{
    return text.find("ORA-") != std::string::npos || text.find("SP2-") != std::string::npos;
}

// Local calendar text to epoch seconds; 0 when it does not match the format exactly.
uint64_t localSeconds(const std::string& text)
{
    struct tm tm = {};
    const char* end = ::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    if (end == nullptr || *end != '\0')
        return 0;
    tm.tm_isdst = -1;
    const time_t t = ::mktime(&tm);
    return t <= 0 ? 0 : static_cast<uint64_t>(t);
}

}  // namespace

std::string timeText(uint64_t millis) { return OracleUtil::formatTimeString(XmlCommand::toString(millis)); }

FromTime computeFromTime(const FromTimeInputs& in, StagingLogBackups& staging)
{
    FromTime out;
    out.predbtime = in.prevDBBeginPit * 1000;
    if (in.lastArchiveTime == 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "OracleLogVolumeSyncer: synchronizing staging volume, previous log time is 0\n");
        out.predbtime = out.predbtime == 0 ? minusOrZero(in.nowSeconds * 1000, kDayMillis)
                                           : minusOrZero(out.predbtime, kSixHoursMillis);
        out.fromtimenoconv = out.predbtime;
    } else {
        // A window reaching back past the epoch starts at the epoch.
        const uint64_t windowStart = minusOrZero(in.archivetime, retentionMillis(in.logretentionday));
        uint64_t fromMillis = in.lastArchiveTime;
        if (in.lastArchiveTime < windowStart) {
            fromMillis = windowStart;
            out.useRetention = true;
        }
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "OracleLogVolumeSyncer: calculate fromtime --retentionFromNow=%llu, --lastArchiveTime=%llu, "
                "--lastDBTime=%llu\n",
                windowStart, in.lastArchiveTime, out.predbtime);
        out.fromtimenoconv = fromMillis;
    }
    out.fromtime = timeText(out.fromtimenoconv);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s, from time from UTC time in seconds, %s\n", kFn,
            out.fromtime);

    if (!in.nextFromTime.empty() && !out.useRetention) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "%s, using last first_time at the beginning of archivelog backup as from time, %s\n", kFn,
                in.nextFromTime);
        out.fromtime = in.nextFromTime;
        out.skipTzConvert = true;
        out.fromtimenoconv = 0;
    }
    if (out.useRetention || staging.fileCount() == 0)
        return out;

    const std::string tag = strings::toUpper(in.dbName) + "_ARC_LOG";
    std::string onBackup;
    if (staging.latestBackupTime(tag, onBackup) != 0 || onBackup.empty() || answeredWithError(onBackup))
        return out;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s, found backed up archivelog first_time %s\n", kFn, onBackup);
    std::string firstUnbacked;
    // BACKUP_COUNT counts the DBA's own backups too: a log taken to tape after the staging's
    // newest one is still one to copy here, so a first unbacked log only moves the start back.
    if (staging.firstUnbackedTime(out.fromtime, onBackup, firstUnbacked) == 0 && !firstUnbacked.empty() &&
        !answeredWithError(firstUnbacked) && firstUnbacked < onBackup) {
        out.fromtime = firstUnbacked;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "%s, found different first_time with backup_count 0, %s will be replacing first_time of %s from "
                "the staging backup\n",
                kFn, firstUnbacked, onBackup);
    } else {
        out.fromtimenoconv = 0;
        out.fromtime = onBackup;
    }
    out.skipTzConvert = true;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s, using updated from time %s\n", kFn, out.fromtime);
    return out;
}

std::string computeBreakTime(FromTime& from, uint64_t dbStartPit, const ToDatabaseClock& toDatabaseClock)
{
    if (dbStartPit == 0)
        return std::string();
    if (from.fromtimenoconv == 0)
        from.fromtimenoconv = localSeconds(from.fromtime) * 1000;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "OracleLogVolumeSyncer: synchronizing staging volume, fromtime epoch %llu, dbstime %llu\n",
            from.fromtimenoconv / 1000, dbStartPit);
    if (from.skipTzConvert) {
        // The from time is the database's own text, and the driver converts neither part:
        // a host time here would put the split hours off where the zones differ, and the
        // logs from the database job's start on would miss its staging disk. Both texts
        // are "YYYY-MM-DD HH24:MI:SS" of one clock, so their order is the times' order.
        const std::string hostText = timeText(dbStartPit * 1000);
        const std::string dbText = toDatabaseClock ? toDatabaseClock(hostText) : hostText;
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
                "OracleLogVolumeSyncer: synchronizing staging volume, database job start %s in the database's "
                "clock %s, from time %s\n",
                hostText, dbText, from.fromtime);
        if (!OracleUtil::isValidTimeText(dbText) || !OracleUtil::isValidTimeText(from.fromtime))
            return std::string();
        return from.fromtime < dbText ? dbText : std::string();
    }
    if (from.fromtimenoconv != 0 && from.fromtimenoconv / 1000 < dbStartPit)
        return timeText(dbStartPit * 1000);
    return std::string();
}

bool dbClockToUtc(const std::string& when, const std::string& dbNow, uint64_t nowUtc, uint64_t& utc)
{
    auto seconds = [](const std::string& text, int64_t& out) {
        struct tm parts = {};
        const char* end = ::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &parts);
        if (end == nullptr || *end != '\0')
            return false;
        out = static_cast<int64_t>(::timegm(&parts));
        return true;
    };
    int64_t at = 0, now = 0;
    if (!seconds(when, at) || !seconds(dbNow, now))
        return false;
    const uint64_t behind = now > at ? static_cast<uint64_t>(now - at) : 0;
    utc = behind < nowUtc ? nowUtc - behind : 0;
    return true;
}

}  // namespace oracle_logtime
