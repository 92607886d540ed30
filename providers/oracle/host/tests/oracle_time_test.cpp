// Millisecond texts to wall-clock texts and back.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include "providers/oracle/host/OracleUtil.h"

namespace {

// 2020-09-13 12:26:40 UTC
const char* const kInstant = "1600000000000";

// Switches the time zone of the whole process while it lives. tzset() follows each change of TZ
// because the C library may go on using the zone it read before. Objects of this class must end in
// the reverse order of their creation, as scopes ensure.
class LocalZone {
public:
    explicit LocalZone(const char* zone)
    {
        const char* old = ::getenv("TZ");
        // Copies the old value into a string, since the pointer from getenv() need not stay valid
        // once setenv() has changed the variable.
        saved_ = old ? old : "";
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~LocalZone()
    {
        ::setenv("TZ", saved_.c_str(), 1);
        ::tzset();
    }

private:
    std::string saved_;
};

}  // namespace

TEST(OracleTimeFormat, ZonesFlagsAndBadInput)
{
    const char* const f = "%Y-%m-%d %H:%M:%S";
    // The zone offset and one hour of daylight time are added to the instant: with GMT+0530 and
    // dst, 12:26:40 becomes 18:56:40. With skip set, both are ignored. 2147483648000 is the first
    // second beyond a signed 32-bit count. The last row leaves only 615 milliseconds below the
    // 64-bit limit, so the daylight hour alone overflows it.
    const struct {
        const char* millis;
        const char* zone;
        bool dst, skip;
        const char* text;
    } cases[] = {
        {"", "", false, false, ""},
        {"0", "", false, true, "1970-01-01 00:00:00"},
        {"00", "", false, true, ""},
        {"x", "", false, true, "1970-01-01 00:00:00"},
        {kInstant, "GMT-0500", false, false, "2020-09-13 07:26:40"},
        {kInstant, "GMT+0530", true, false, "2020-09-13 18:56:40"},
        {kInstant, "GMT", false, false, "2020-09-13 12:26:40"},
        {kInstant, "GMT-0500", true, true, "2020-09-13 12:26:40"},
        {"1000", "GMT-0500", false, false, ""},  // the offset would take it before 1970
        {"4102444800000", "GMT", false, false, "2100-01-01 00:00:00"},
        {"2147483648000", "", false, true, "2038-01-19 03:14:08"},
        {"  1600000000000abc", "GMT", false, false, "2020-09-13 12:26:40"},
        // An offset or the daylight hour that takes it past 64 bits names no instant.
        {"18446744073709551615", "GMT+0530", false, false, ""},
        {"18446744073709551000", "GMT", true, false, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, OracleUtil::formatTimeString(c.millis, f, c.zone, "", c.dst, c.skip))
            << c.millis << " " << c.zone;

    // From here on the result depends on the zone of the host, so it is pinned: 12:26:40 plus 5:30
    // gives 17:56:40.
    LocalZone zone("Asia/Kolkata");
    EXPECT_EQ("2020-09-13 17:56:40", OracleUtil::formatTimeString(kInstant)) << "no zone: this host's local time";
    // More digits than 64 bits hold give an empty text, not a time at the limit.
    EXPECT_EQ("", OracleUtil::formatTimeString("99999999999999999999999"));
}

TEST(OracleTimeParse, SourceZoneWhateverTheHostZone)
{
    const char* const f = "%Y-%m-%d %H:%M:%S";
    // Parsing takes the offset and the daylight hour off again: 18:56:40 in GMT+0530 with dst is
    // 6:30 ahead of 12:26:40. A text that does not fit the format, or a time before 1970, gives an
    // empty result.
    const struct {
        const char* text;
        const char* zone;
        bool dst;
        const char* millis;
    } cases[] = {
        {"2020-09-13 12:26:40", "GMT", false, kInstant},
        // No standard offset, in summer time (London): the wall clock is an hour ahead.
        {"2020-09-13 13:26:40", "GMT", true, kInstant},
        {"2020-09-13 07:26:40", "GMT-0500", false, kInstant},
        {"2020-09-13 18:56:40", "GMT+0530", true, kInstant},
        {"2040-01-01 00:00:00", "", false, "2208988800000"},
        {"13/09/2020", "GMT", false, ""},
        {"1969-12-31 23:00:00", "GMT", false, ""},
    };
    // Each row has to give the same number on hosts west of, at and east of Greenwich, so a
    // conversion that let the host's own zone in would fail on at least one of them.
    for (const char* host : {"UTC", "America/New_York", "Asia/Kolkata"}) {
        LocalZone zone(host);
        for (const auto& c : cases)
            EXPECT_EQ(c.millis, OracleUtil::convertTimeStringToMillis(c.text, f, c.zone, c.dst))
                << c.text << " " << c.zone << " on a host in " << host;
    }
    // Formatting with a source zone and parsing back are inverse.
    const struct {
        const char* zone;
        bool dst;
    } zones[] = {{"GMT-0330", true}, {"GMT-0500", false}, {"GMT", true}, {"GMT", false}, {"GMT+0530", true}};
    for (const auto& z : zones) {
        const std::string there = OracleUtil::formatTimeString(kInstant, f, z.zone, "", z.dst, false);
        EXPECT_EQ(kInstant, OracleUtil::convertTimeStringToMillis(there, f, z.zone, z.dst))
            << there << " " << z.zone << (z.dst ? " in summer time" : "");
    }
}

TEST(OracleTimeZone, UnknownInstancesAndZoneForms)
{
    // An unknown instance, an invalid name and an empty one all give an empty zone, so the caller
    // has to handle that case.
    EXPECT_EQ("", OracleUtil::getInstanceTZ("NO_SUCH_SID_KDR"));
    EXPECT_EQ("", OracleUtil::getInstanceTZ("../x"));
    EXPECT_EQ("", OracleUtil::getInstanceTZ(""));
    // When the zones are unknown or there is no instance, the text comes back unchanged instead of
    // empty.
    EXPECT_EQ("12:00", OracleUtil::convertTime("12:00", "A", "B"));
    EXPECT_EQ("12:00", OracleUtil::convertTime("12:00", std::shared_ptr<OracleInstance>()));
    // The bound is kInstant in seconds.
    EXPECT_GT(OracleUtil::getUTCSystemtime(), 1600000000u);
}
