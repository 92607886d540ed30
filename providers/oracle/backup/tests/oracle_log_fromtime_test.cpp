// Where an archive-log run starts and where it splits around a running database job.

#include <gtest/gtest.h>

#include <time.h>

#include <string>
#include <vector>

#include "providers/oracle/backup/OracleLogFromTime.h"

using namespace oracle_logtime;

namespace {

const uint64_t kNow = 1700000000;  // 2023-11-14 22:13:20 UTC; tests run with TZ=UTC
const uint64_t kArchive = kNow * 1000 - 60000;

class FakeStaging : public StagingLogBackups {
public:
    int files = 0;
    int timeRc = 0;
    std::string latest;
    int firstRc = 0;
    std::string first;
    std::vector<std::string> calls;

    int fileCount() override
    {
        calls.push_back("count");
        return files;
    }
    int latestBackupTime(const std::string& tag, std::string& time) override
    {
        calls.push_back("latest " + tag);
        time = latest;
        return timeRc;
    }
    int firstUnbackedTime(const std::string& from, const std::string& backedUp, std::string& out) override
    {
        calls.push_back("first " + from + " / " + backedUp);
        out = first;
        return firstRc;
    }
};

const ToDatabaseClock sameClock = [](const std::string& hostText) { return hostText; };

FromTimeInputs inputs()
{
    FromTimeInputs in;
    in.archivetime = kArchive;
    in.logretentionday = 7;
    in.nowSeconds = kNow;
    in.dbName = "prod";
    return in;
}

TEST(LogFromTime, FirstRunsStartBeforePreviousDatabaseOrADayAgo)
{
    FakeStaging staging;
    FromTimeInputs in = inputs();
    FromTime t = computeFromTime(in, staging);
    EXPECT_EQ(t.predbtime, 1699913600000ull);
    EXPECT_EQ(t.fromtimenoconv, 1699913600000ull);
    EXPECT_EQ(t.fromtime, "2023-11-13 22:13:20");
    EXPECT_FALSE(t.skipTzConvert);
    EXPECT_FALSE(t.useRetention);

    in.prevDBBeginPit = 1699990000;
    t = computeFromTime(in, staging);
    EXPECT_EQ(t.predbtime, 1699968400000ull);
    EXPECT_EQ(t.fromtime, "2023-11-14 13:26:40");
}

TEST(LogFromTime, SourcesByCase)
{
    struct Case {
        const char* name;
        uint64_t lastArchive;
        const char* nextFrom;
        int files;
        const char* latest;
        const char* first;
        const char* fromtime;
        bool skipTz;
        bool retention;
        bool asksStaging;
    } cases[] = {
        // Ten days old with a 7-day retention: the window's start, nothing else is asked.
        {"older than window", kArchive - 10 * 86400000ull, "2023-11-14 21:00:00", 4, "2023-11-14 20:00:00", "",
         "2023-11-07 22:12:20", false, true, false},
        {"within window", kArchive - 3600000, "", 0, "", "", "2023-11-14 21:12:20", false, false, true},
        {"next from time", kArchive - 3600000, "2023-11-14 21:00:00", 0, "", "", "2023-11-14 21:00:00", true, false,
         true},
        {"staging backup, database names a first time", kArchive - 3600000, "2023-11-14 21:00:00", 3,
         "2023-11-14 20:45:00", "2023-11-14 20:30:00", "2023-11-14 20:30:00", true, false, true},
        {"staging backup, database names none", kArchive - 3600000, "2023-11-14 21:00:00", 3,
         "2023-11-14 20:45:00", "", "2023-11-14 20:45:00", true, false, true},
        // The logs after the staging's newest were backed up to tape by the DBA: still copied.
        {"staging backup, first unbacked log after it", kArchive - 3600000, "2023-11-14 21:00:00", 3,
         "2023-11-14 20:45:00", "2023-11-14 21:10:00", "2023-11-14 20:45:00", true, false, true},
        {"staging answer is an error", kArchive - 3600000, "", 3, "ORA-00942: table or view does not exist", "",
         "2023-11-14 21:12:20", false, false, true},
        {"staging answer empty", kArchive - 3600000, "2023-11-14 21:00:00", 3, "", "", "2023-11-14 21:00:00",
         true, false, true},
    };
    for (const Case& c : cases) {
        FakeStaging staging;
        staging.files = c.files;
        staging.latest = c.latest;
        staging.first = c.first;
        FromTimeInputs in = inputs();
        in.lastArchiveTime = c.lastArchive;
        in.nextFromTime = c.nextFrom;
        const FromTime t = computeFromTime(in, staging);
        EXPECT_EQ(t.fromtime, c.fromtime) << c.name;
        EXPECT_EQ(t.skipTzConvert, c.skipTz) << c.name;
        EXPECT_EQ(t.useRetention, c.retention) << c.name;
        EXPECT_EQ(!staging.calls.empty(), c.asksStaging) << c.name;
        if (c.files > 0 && c.asksStaging) {
            EXPECT_EQ(staging.calls[1], "latest PROD_ARC_LOG") << c.name;
        }
    }
}

TEST(LogFromTime, FirstUnbackedTimeIsAskedWithTheCurrentFromTime)
{
    FakeStaging staging;
    staging.files = 2;
    staging.latest = "2023-11-14 20:45:00";
    staging.first = "2023-11-14 20:30:00";
    FromTimeInputs in = inputs();
    in.lastArchiveTime = kArchive - 3600000;
    in.nextFromTime = "2023-11-14 21:00:00";
    const FromTime t = computeFromTime(in, staging);
    ASSERT_EQ(staging.calls.size(), 3u);
    EXPECT_EQ(staging.calls[2], "first 2023-11-14 21:00:00 / 2023-11-14 20:45:00");
    // The database's text is not a host time: no millisecond value stands for it.
    EXPECT_EQ(t.fromtimenoconv, 0u);

    // A failed first-time query falls back to the staging backup's time.
    staging.calls.clear();
    staging.firstRc = 1;
    EXPECT_EQ(computeFromTime(in, staging).fromtime, "2023-11-14 20:45:00");
}

TEST(LogFromTime, RetentionLongerThanTheEpochDoesNotWrap)
{
    FakeStaging staging;
    FromTimeInputs in = inputs();
    in.lastArchiveTime = kArchive - 3600000;
    in.logretentionday = 300000000000ull;
    const FromTime t = computeFromTime(in, staging);
    EXPECT_FALSE(t.useRetention);
    EXPECT_EQ(t.fromtime, "2023-11-14 21:12:20");
}

TEST(LogFromTime, BreakOnlyForADatabaseJobStartedAfterTheFromTime)
{
    struct Case {
        const char* name;
        const char* fromtime;
        uint64_t noconv;
        uint64_t dbStart;
        const char* brk;
    } cases[] = {
        {"no database job", "2023-11-14 21:00:00", 0, 0, ""},
        {"database started an hour after the from time", "2023-11-14 21:00:00", 0, 1699999200,
         "2023-11-14 22:00:00"},
        {"computed from time", "", 1699995600000ull, 1699999200, "2023-11-14 22:00:00"},
        {"database started before the from time", "2023-11-14 21:00:00", 0, 1699990000, ""},
        {"database started at the from time", "2023-11-14 21:00:00", 0, 1699995600, ""},
        {"from time that does not parse", "14.11.2023 21:00", 0, 1699999200, ""},
        {"from time with trailing text", "2023-11-14 21:00:00x", 0, 1699999200, ""},
    };
    for (const Case& c : cases) {
        FromTime t;
        t.fromtime = c.fromtime;
        t.fromtimenoconv = c.noconv;
        EXPECT_EQ(computeBreakTime(t, c.dbStart, sameClock), c.brk) << c.name;
    }
}

// A from time of the database's clock is set against the database job's start read in that
// clock, and the split lies there: the driver takes both parts' texts unconverted.
TEST(LogFromTime, BreakOfADatabaseFromTimeIsInTheDatabasesClock)
{
    // The database's clock runs `shift` seconds ahead of the host's (UTC here).
    auto clockAhead = [](int64_t shift) {
        return [shift](const std::string& hostText) {
            struct tm parts = {};
            if (::strptime(hostText.c_str(), "%Y-%m-%d %H:%M:%S", &parts) == nullptr)
                return std::string("ORA-01861: literal does not match format string");
            const time_t t = ::timegm(&parts) + shift;
            ::gmtime_r(&t, &parts);
            char buf[32];
            return std::string(buf, ::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &parts));
        };
    };
    const ToDatabaseClock unusable = [](const std::string&) {
        return std::string("ORA-01882: timezone region not found");
    };
    struct Case {
        const char* name;
        uint64_t noconv;
        uint64_t dbStart;
        ToDatabaseClock clock;
        const char* brk;
    } cases[] = {
        // 21:35 UTC is 16:35 in New York, before the from time of 21:00 there.
        {"database clock five hours behind", 0, 1699997700, clockAhead(-5 * 3600), ""},
        // 16:05 UTC is 21:35 in India, after its 21:00.
        {"database clock five and a half hours ahead", 0, 1699977900, clockAhead(19800), "2023-11-14 21:35:00"},
        {"same clock", 0, 1699997700, sameClock, "2023-11-14 21:35:00"},
        // A host value left beside the database's text does not decide: 20:16:40 is before
        // the from time, and a split there would end before it begins.
        {"host value kept beside the text", 1699990000000ull, 1699993000, sameClock, ""},
        {"start the database cannot convert", 0, 1699997700, unusable, ""},
    };
    for (const Case& c : cases) {
        FromTime t;
        t.fromtime = "2023-11-14 21:00:00";
        t.fromtimenoconv = c.noconv;
        t.skipTzConvert = true;
        EXPECT_EQ(computeBreakTime(t, c.dbStart, c.clock), c.brk) << c.name;
    }
}

}  // namespace
