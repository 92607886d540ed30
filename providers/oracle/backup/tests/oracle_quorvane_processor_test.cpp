#include <gtest/gtest.h>

#include "providers/oracle/backup/OracleQuorvaneProcessor.h"

namespace {

std::vector<std::pair<std::string, std::string>> sequences(OracleQuorvaneProcessor& p)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& s : p.getLastLogEndSequences()) {
        EXPECT_EQ(s->getEndSequence(), "0");
        out.emplace_back(s->getThreadNumber(), s->getStartSequence());
    }
    return out;
}

TEST(OracleQuorvaneProcessor, LastSequencesPerThread)
{
    using V = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* options;
        V expected;
    } cases[] = {
        {"lsnum#2|lsnt1#120|lsnt2#98", V{{"1", "120"}, {"2", "98"}}},
        {"lsnum#3|lsnt2#98", V{{"2", "98"}}},
        {"lsnum#3|lsnt3#98", V{{"3", "98"}}},
        {"lsnum#4|lsnt1#5|lsnt4#9", V{{"1", "5"}, {"4", "9"}}},
        {"lsnum#0|lsnt1#7", V{{"1", "7"}}},
        {"lsnum#x|lsnt1#7", V{{"1", "7"}}},
        {"lsnum#-2|lsnt1#7", V{}},
        {"lsnt1#7", V{}},
        {"lsnum#2000000000|lsnt1#7", V{{"1", "7"}}},
        // Only the named threads are walked: a high thread does not take as many steps.
        {"lsnum#2147483647|lsnt999999999#5|lsnt1#7", V{{"1", "7"}, {"999999999", "5"}}},
        {"lsnum#999999998|lsnt999999999#5", V{}},
        {"lsnum#2147483647|lsnt2147483647#5", V{}},
        {"lsnum#3|lsnt2#98|lsnt1#4|lsnt0#1", V{{"1", "4"}, {"2", "98"}}},
    };
    for (const Case& c : cases) {
        OracleQuorvaneProcessor p(c.options);
        p.init();
        EXPECT_EQ(sequences(p), c.expected) << c.options;
    }
}

TEST(OracleQuorvaneProcessor, KeepTimeFromPurgeRetention)
{
    OracleQuorvaneProcessor days("logpurgeretention#2|logpurgeretentunit#day");
    days.init();
    EXPECT_EQ(days.getKeeptime(), "2880/(24*60)");
    OracleQuorvaneProcessor none("quorvane#true");
    none.init();
    EXPECT_EQ(none.getKeeptime(), "0/(24*60)");
    // The second init of a job gives the keep time again, not twice.
    days.setOptions("quorvane#true");
    days.init();
    EXPECT_EQ(days.getKeeptime(), "2880/(24*60)");
}

}  // namespace
