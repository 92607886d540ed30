#include "framework/src/utils/QuorvaneProcessor.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "agentutils/PolicyOptionsParser.h"

namespace {

// The whole text as an unsigned decimal number; false when it is empty, holds anything
// but digits or does not fit.
bool readUnsigned(const std::string& text, uint64_t& out)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE) return false;
    out = v;
    return true;
}

}  // namespace

int32_t QuorvaneProcessor::leadingInt(const std::string& text)
{
    errno = 0;
    const long v = std::strtol(text.c_str(), nullptr, 10);
    if (errno == ERANGE || v > INT32_MAX || v < INT32_MIN) return v < 0 ? INT32_MIN : INT32_MAX;
    return static_cast<int32_t>(v);
}

void QuorvaneProcessor::init()
{
    const PolicyOptionsParser parser(options);
    std::string value;
    if (parser.findValue("quorvane", value)) setQuorvaneEnabled(value == "true");
    if (parser.findValue("logstagingdisksize", value)) {
        const int64_t gib = leadingInt(value);
        setLogStagingSize(gib > 0 ? static_cast<uint64_t>(gib) << 30 : 0);
    }
    if (parser.findValue("logalterloc", value)) {
        setAlterLogLocation(value);
        if (!alterloglocation.empty() && logstagingsize == 0) usealterloglocation = true;
    }
    if (parser.findValue("quorvanetype", value)) setBackupType(value);
    if (parser.findValue("daronly", value) && value == "true") setDarOnly(true);
    std::string unit;
    if (parser.findValue("logpurgeretention", value) && parser.findValue("logpurgeretentunit", unit)) {
        const int64_t minutes = static_cast<int64_t>(leadingInt(value)) * (unit == "day" ? 1440 : 60);
        setPurgeRetainMinutes(minutes > INT32_MAX ? INT32_MAX : minutes < INT32_MIN ? INT32_MIN
                                                                                    : static_cast<int32_t>(minutes));
    }
    uint64_t number = 0;
    if (parser.findValue("logsizebuffer", value) && readUnsigned(value, number)) setLogBufferDay(number);
    if (parser.findValue("logresizepercent", value) && readUnsigned(value, number)) setLogResizePct(number);
    if (parser.findValue("changerate", value) && readUnsigned(value, number)) setChangeRate(number);
    if (parser.findValue("logbackupretention", value)) {
        logBackupRetentionRefused = !readRetentionDays(value, number);
        if (!logBackupRetentionRefused) setLogBackupRetention(number);
    }
}

bool QuorvaneProcessor::readRetentionDays(const std::string& text, uint64_t& days)
{
    return readUnsigned(text, days);
}
