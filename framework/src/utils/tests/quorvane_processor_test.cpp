#include <gtest/gtest.h>

#include "framework/src/utils/QuorvaneProcessor.h"

namespace {

QuorvaneProcessor parsed(const std::string& options)
{
    QuorvaneProcessor p(options);
    p.init();
    return p;
}

TEST(QuorvaneProcessor, DefaultsWithoutKeys)
{
    const QuorvaneProcessor p = parsed("numberofchannels#3");
    EXPECT_FALSE(p.isQuorvaneEnabled());
    EXPECT_FALSE(p.isDarOnly());
    EXPECT_FALSE(p.useAlterLogLocation());
    EXPECT_EQ(p.getLogStagingSize(), 0u);
    EXPECT_EQ(p.getLogBufferDay(), 2u);
    EXPECT_EQ(p.getLogPurgeRetainMinutes(), 0);
    EXPECT_EQ(p.getBackupType(), "");
    EXPECT_EQ(p.getQuorvaneGeneration(), 0);
}

TEST(QuorvaneProcessor, EnabledLogTypeAndStagingSize)
{
    const QuorvaneProcessor p = parsed("quorvane#true|quorvanetype#log|logstagingdisksize#20");
    EXPECT_TRUE(p.isQuorvaneEnabled());
    EXPECT_EQ(p.getBackupType(), "log");
    EXPECT_EQ(p.getLogStagingSize(), 21474836480ull);
    EXPECT_FALSE(parsed("quorvane#TRUE").isQuorvaneEnabled());
}

TEST(QuorvaneProcessor, AlternateLocationOnlyWithoutStagingSize)
{
    EXPECT_TRUE(parsed("logalterloc#/arch").useAlterLogLocation());
    EXPECT_FALSE(parsed("logstagingdisksize#20|logalterloc#/arch").useAlterLogLocation());
    EXPECT_EQ(parsed("logalterloc#/arch").getAlterLogLocation(), "/arch");
}

TEST(QuorvaneProcessor, PurgeRetentionNeedsBothKeys)
{
    struct Case {
        const char* options;
        int32_t minutes;
    } cases[] = {
        {"logpurgeretention#2|logpurgeretentunit#day", 2880},
        {"logpurgeretention#2|logpurgeretentunit#hour", 120},
        {"logpurgeretention#2", 0},
        {"logpurgeretentunit#day", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(parsed(c.options).getLogPurgeRetainMinutes(), c.minutes) << c.options;
}

TEST(QuorvaneProcessor, SizingNumbersKeepPreviousValueWhenNotNumbers)
{
    EXPECT_EQ(parsed("logsizebuffer#abc").getLogBufferDay(), 2u);
    EXPECT_EQ(parsed("logsizebuffer#0").getLogBufferDay(), 0u);
    EXPECT_EQ(parsed("logsizebuffer#-3").getLogBufferDay(), 2u);
    const QuorvaneProcessor p = parsed("logresizepercent#25|changerate#7x|logbackupretention#14");
    EXPECT_EQ(p.getLogResizePct(), 25u);
    EXPECT_EQ(p.getChangeRate(), 0u);
    EXPECT_EQ(p.getLogBackupRetention(), 14u);
}

// The sizing keys take only a whole number: anything around or after the digits, or a
// number too large for 64 bits, leaves the member as it was.
TEST(QuorvaneProcessor, SizingNumbersMustBeWholeText)
{
    struct Case {
        const char* value;
        bool taken;
        uint64_t number;
    } cases[] = {
        {"3", true, 3},
        {"3x", false, 0},
        {" 3", false, 0},
        {"3 ", false, 0},
        {"", false, 0},
        {"+3", false, 0},
        {"18446744073709551615", true, 18446744073709551615ull},
        {"18446744073709551616", false, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parsed(std::string("logsizebuffer#") + c.value).getLogBufferDay(), c.taken ? c.number : 2u)
            << c.value;
        EXPECT_EQ(parsed(std::string("logbackupretention#") + c.value).getLogBackupRetention(),
                  c.taken ? c.number : 0u)
            << c.value;
        EXPECT_EQ(!c.taken, parsed(std::string("logbackupretention#") + c.value).isLogBackupRetentionRefused())
            << c.value;
    }
}

TEST(QuorvaneProcessor, FeatureSwitchIsExactTrue)
{
    struct Case {
        const char* options;
        bool enabled;
    } cases[] = {
        {"quorvane#true", true}, {"quorvane#TRUE", false}, {"quorvane#", false},
        {"quorvane#true |x#1", false}, {"other#true", false},
    };
    for (const Case& c : cases) EXPECT_EQ(parsed(c.options).isQuorvaneEnabled(), c.enabled) << c.options;
}

// Keys are found with blanks around them; values are taken as written.
TEST(QuorvaneProcessor, KeysTrimmedValuesVerbatim)
{
    const QuorvaneProcessor p = parsed(" quorvanetype #log |  logalterloc# /u01/arch|logstagingdisksize # 2x");
    EXPECT_EQ(p.getBackupType(), "log ");
    EXPECT_EQ(p.getAlterLogLocation(), " /u01/arch");
    EXPECT_EQ(p.getLogStagingSize(), 2147483648ull);
    EXPECT_FALSE(p.useAlterLogLocation());
    EXPECT_EQ(parsed("logstagingdisksize#-4").getLogStagingSize(), 0u);
    EXPECT_EQ(parsed("logstagingdisksize#abc|logalterloc#/a").getLogStagingSize(), 0u);
    EXPECT_TRUE(parsed("logstagingdisksize#abc|logalterloc#/a").useAlterLogLocation());
}

TEST(QuorvaneProcessor, SecondInitKeepsMembersItsTextLacks)
{
    QuorvaneProcessor p("quorvanetype#log|daronly#true");
    p.init();
    p.setOptions("quorvane#true");
    p.init();
    EXPECT_EQ(p.getBackupType(), "log");
    EXPECT_TRUE(p.isDarOnly());
    EXPECT_TRUE(p.isQuorvaneEnabled());
}

TEST(QuorvaneProcessor, FirstEntryWins)
{
    EXPECT_EQ(parsed("quorvanetype#db|quorvanetype#log").getBackupType(), "db");
}

}  // namespace
