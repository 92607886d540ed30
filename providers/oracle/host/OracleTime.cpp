// Millisecond texts to wall-clock texts and back, and the time zone of an instance.

#include <strings.h>
#include <time.h>

#include <cctype>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <vector>

#include "framework/src/entity/Host.h"
#include "providers/oracle/host/ASMHelper.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/host/OracleInstanceRuns.h"
#include "providers/oracle/host/OracleMgrAccessor.h"
#include "providers/oracle/host/OracleUtil.h"
#include "providers/oracle/host/ShellUtil.h"
#include "qrn/common/utils/EscapeHelper.h"
#include "qrn/common/utils/KeldoraLogger.h"

namespace {

const char* const kDefaultFormat = "%Y-%m-%d %H:%M:%S";

// Offset of an 8-character "GMT+hhmm" text in seconds, east positive.
bool zoneOffset(const std::string& zone, long& seconds)
{
    if (zone.size() != 8)
        return false;
    long hours = std::atol(zone.substr(4, 2).c_str());
    long minutes = std::atol(zone.substr(6, 2).c_str());
    long magnitude = (hours * 60 + minutes) * 60;
    seconds = zone[3] == '-' ? -magnitude : (zone[3] == '+' ? magnitude : 0);
    return true;
}

const char* yesNo(bool v) { return v ? "YES" : "NO"; }

// A zone text of the host's own form, "GMT" with or without an offset.
bool isGmtZone(const std::string& zone) { return zone.size() >= 3 && ::strncasecmp(zone.c_str(), "GMT", 3) == 0; }

// Digits after leading white space, as an unsigned 64-bit number; stops at the first
// non-digit. False for a number too large for 64 bits.
bool leadingUnsigned(const std::string& text, uint64_t& value)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        unsigned digit = static_cast<unsigned>(text[i] - '0');
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

}  // namespace

std::string OracleUtil::formatTimeString(const std::string& millis)
{
    return formatTimeString(millis, kDefaultFormat, "", "", false, false);
}

std::string OracleUtil::formatTimeString(const std::string& millis, const std::string& format,
                                         const std::string& hostTimezone, const std::string& dbTimezone, bool isDST,
                                         bool skipConvertUTC)
{
    static const char* const fn = "formatTimeString";
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO,
            "%s timestr=%s, format=%s, timezone=%s, dbtimezone=%s, isDST=%s, skipConvertUTC=%s\n", fn, millis, format,
            hostTimezone, dbTimezone, yesNo(isDST), yesNo(skipConvertUTC));
    if (millis.empty())
        return std::string();
    uint64_t ms = 0;
    if (!leadingUnsigned(millis, ms) || (ms == 0 && millis.size() > 1)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "formatTimeString: encountered bad_lexical_cast exception where cast string to ACE_UINT64\n");
        return std::string();
    }
    const auto noInstant = [] {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "formatTimeString: encountered bad_lexical_cast exception where cast ACE_UINT64 to time_t\n");
        return std::string();
    };
    const uint64_t most = std::numeric_limits<uint64_t>::max();
    long offset = 0;
    if (!skipConvertUTC) {
        if (zoneOffset(hostTimezone, offset)) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s timezone size = 8, %s\n", fn, hostTimezone);
            const uint64_t shift = static_cast<uint64_t>(offset < 0 ? -offset : offset) * 1000;
            // Before 1970 or past 64 bits the sum would wrap to some other time.
            if ((offset < 0 && ms < shift) || (offset > 0 && ms > most - shift))
                return noInstant();
            ms = offset < 0 ? ms - shift : ms + shift;
        }
        if (isDST && ms > most - 3600000)
            return noInstant();
        if (isDST)
            ms += 3600000;
    }
    const uint64_t secs = ms / 1000;
    struct tm parts = {};
    const bool utc = skipConvertUTC || isGmtZone(hostTimezone);
    const time_t t = static_cast<time_t>(secs);
    if (secs > static_cast<uint64_t>(std::numeric_limits<time_t>::max()) ||
        (utc ? ::gmtime_r(&t, &parts) : ::localtime_r(&t, &parts)) == nullptr)
        return noInstant();
    char buf[32];
    size_t n = ::strftime(buf, sizeof buf, format.c_str(), &parts);
    std::string text(buf, n);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s formatted=%s\n", fn, text);
    return text;
}

std::string OracleUtil::convertTimeStringToMillis(const std::string& dateTime, const std::string& format,
                                                  const std::string& sourceTimezone, bool sourceDST)
{
    static const char* const fn = "convertTimeStringToMillis";
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s datetimestring %s\n", fn, dateTime);
    struct tm parts = {};
    const char* end = ::strptime(dateTime.c_str(), format.c_str(), &parts);
    if (!end) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "convertTimeStringToMillis: strptime failed to convert string to time\n");
        return std::string();
    }
    // The text is the source's wall clock: read as UTC, then moved by the source offset,
    // so this host's own zone plays no part.
    int64_t secs = static_cast<int64_t>(::timegm(&parts));
    long offset = 0;
    const bool hasOffset = zoneOffset(sourceTimezone, offset);
    if (hasOffset) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s source server timezone %s\n", fn, sourceTimezone);
        secs -= offset;
    }
    // "GMT" alone is a zone of no standard offset that may keep summer time (London):
    // its daylight hour comes off as formatting puts it on.
    if (sourceDST && (hasOffset || isGmtZone(sourceTimezone)))
        secs -= 3600;
    if (secs < 0) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "convertTimeStringToMillis: mktime failed to convert time structure\n");
        return std::string();
    }
    const uint64_t result = static_cast<uint64_t>(secs) * 1000;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "convertTimeStringToMillis: timestr : %s. millisec : %llu\n",
            dateTime, result);
    return std::to_string(result);
}

uint64_t OracleUtil::getUTCSystemtime() { return static_cast<uint64_t>(::time(nullptr)); }

std::string OracleUtil::getInstanceTZ(const std::string& sid, const std::string& home)
{
    if (!isValidOracleName(sid))
        return std::string();
    // Only a monitor run by the owner of the instance's Oracle software: any local user can
    // start a process named "ora_pmon_<SID>" with a TZ of its choosing.
    const std::vector<ASMHelper::Monitor> found =
        ASMHelper::monitors("ora_pmon_", "ora_pmon_" + sid, ASMHelper::Tail::None, ASMHelper::softwareOwners(home));
    if (found.empty())
        return std::string();
    const std::string pid = found.front().pid;
    if (!isNumberStr(pid))
        return std::string();
    std::string env;
    if (ShellUtil::executeShell("pargs -e " + pid, env, 0, true) != 0 || env.empty())
        return std::string();
    std::istringstream lines(env);
    std::string line;
    while (std::getline(lines, line)) {
        // "envp[3]: TZ=US/Pacific"
        size_t colon = line.find(": ");
        if (line.compare(0, 5, "envp[") != 0 || colon == std::string::npos)
            continue;
        const std::string assignment = line.substr(colon + 2);
        if (assignment.compare(0, 3, "TZ=") != 0)
            continue;
        std::string zone = assignment.substr(3);
        ShellUtil::trim(zone);
        if (zone.empty() || zone == "localtime" || !isValidTimeZone(zone))
            return std::string();
        return zone;
    }
    return std::string();
}

std::string OracleUtil::convertTime(const std::string& time, const std::shared_ptr<OracleInstance>& instance)
{
    static const char* const fn = "convertTime";
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s pre timezone conversion for time %s\n", fn, time);
    const std::string tz = instance ? instance->getInstanceTZ() : std::string();
    if (tz.empty() || !isValidTimeZone(tz))
        return time;
    Host host;
    host.discoverHostDetails();
    const std::string hostZone = host.getTimezone();
    std::string format = "%Y-%m-%d %T";
    std::string text = time;
    if (hostZone.size() == 8) {
        format += " %z";
        text += " " + hostZone.substr(3);
    }
    struct tm parts = {};
    if (!::strptime(text.c_str(), format.c_str(), &parts)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s - Failed to parse time format string. fromtime: %s, format string %s\n", fn, text, format);
        return time;
    }
    parts.tm_isdst = -1;
    time_t secs = ::mktime(&parts);
    struct tm utcParts = {};
    char buf[32];
    size_t n = ::gmtime_r(&secs, &utcParts) ? ::strftime(buf, sizeof buf, "%Y-%m-%d %T", &utcParts) : 0;
    const std::string utc(buf, n);
    std::string result;
    OracleMgrAccessor accessor;
    int rc = accessor.executeSqlQuery(instance->getLoginString(false, false, false),
                                      "@/kdr/kdr_scripts/TZconvert.sql '" + utc + "' '" + tz + "'", result);
    if (!oracle_runs::answered("TZconvert", rc, result) || !OracleUtil::isValidTimeText(result)) {
        KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
                "%s - Failed to convert time based on TZ, reset dbfromtime to original from time, %s\n", fn, time);
        result = time;
    }
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s post timezone conversion time %s\n", fn, result);
    return result;
}

std::string OracleUtil::convertTime(const std::string& time, const std::string&, const std::string&) { return time; }
