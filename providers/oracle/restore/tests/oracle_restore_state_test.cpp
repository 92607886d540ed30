// The mount points and points in time that one job of a multi-step restore leaves for a
// later one: shared by every job of the process, each handed out once.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "providers/oracle/restore/OracleRestoreState.h"

TEST(RestoreState, RecordReplacesAndTakeHandsOutOnce)
{
    OracleRestoreState::recordMountpoint("ORCL", "/kdr/mnt/first");
    OracleRestoreState::recordMountpoint("ORCL", "/kdr/mnt/second");
    OracleRestoreState::recordPointInTime("ORCL", "1700000000000");

    std::string mp, pit;
    EXPECT_TRUE(OracleRestoreState::findMountpoint("ORCL", mp));
    EXPECT_EQ("/kdr/mnt/second", mp);
    EXPECT_FALSE(OracleRestoreState::findMountpoint("orcl", mp)) << "SIDs keep their case";
    EXPECT_TRUE(OracleRestoreState::takeMountpoint("ORCL", mp));
    EXPECT_EQ("/kdr/mnt/second", mp);
    mp = "untouched";
    EXPECT_FALSE(OracleRestoreState::takeMountpoint("ORCL", mp));
    EXPECT_EQ("untouched", mp);

    // The two maps are apart.
    EXPECT_TRUE(OracleRestoreState::takePointInTime("ORCL", pit));
    EXPECT_EQ("1700000000000", pit);
    EXPECT_FALSE(OracleRestoreState::findPointInTime("ORCL", pit));
}

TEST(RestoreState, ConcurrentJobsNeverTakeTheSameEntryTwice)
{
    // Two jobs record, four take; every recorded value is unique, so a value handed out
    // twice shows up as a repeat.
    const int rounds = 500;
    std::vector<std::vector<std::string>> takenBy(4);
    std::vector<std::thread> jobs;
    for (int j = 0; j < 4; ++j) {
        jobs.emplace_back([&, j] {
            for (int i = 0; i < rounds; ++i) {
                const std::string sid = "DB" + std::to_string(i % 7);
                if (j < 2)
                    OracleRestoreState::recordMountpoint(sid, std::to_string(j) + "/" + std::to_string(i));
                std::string mp;
                if (OracleRestoreState::takeMountpoint(sid, mp))
                    takenBy[j].push_back(mp);
            }
        });
    }
    for (std::thread& t : jobs)
        t.join();
    std::set<std::string> seen;
    size_t taken = 0;
    for (const auto& values : takenBy) {
        taken += values.size();
        seen.insert(values.begin(), values.end());
    }
    for (int i = 0; i < 7; ++i) {
        std::string mp;
        if (OracleRestoreState::takeMountpoint("DB" + std::to_string(i), mp)) {
            ++taken;
            seen.insert(mp);
        }
    }
    EXPECT_EQ(seen.size(), taken) << "a mount point was handed out twice";
    EXPECT_GT(taken, 0u);
}

TEST(RestoreState, AnUnmountForgetsALogStemOnlyThroughOneOfItsVolumes)
{
    // A log image's stem (its volumes are the stem, "_" and a number), as a restore to
    // the source records it; a whole mount point is never taken for a stem.
    const struct {
        std::string unmounted;
        bool forgotten;
    } cases[] = {
        {"/kdr/mnt/Log_1", true},    {"/kdr/mnt/Log_12", true},  {"/kdr/mnt/Log", true},
        {"/kdr/mnt/Log_b", false},   {"/kdr/mnt/Log_", false},   {"/kdr/mnt/Logx_1", false},
        {"/kdr/mnt/Lo_1", false},    {"/kdr/mnt/Log_1/x", false},
    };
    for (const auto& c : cases) {
        OracleRestoreState::recordLogStem("STEMDB", "/kdr/mnt/Log");
        OracleRestoreState::recordPointInTime("STEMDB", "1700000000000");
        const std::vector<std::string> dropped = OracleRestoreState::forgetMounts({c.unmounted});
        std::string mp, pit;
        EXPECT_EQ(c.forgotten, !OracleRestoreState::findMountpoint("STEMDB", mp)) << c.unmounted;
        EXPECT_EQ(c.forgotten, !OracleRestoreState::findPointInTime("STEMDB", pit)) << c.unmounted;
        EXPECT_EQ(c.forgotten ? std::vector<std::string>{"STEMDB"} : std::vector<std::string>(), dropped)
            << c.unmounted;
        OracleRestoreState::takeMountpoint("STEMDB", mp);
        OracleRestoreState::takePointInTime("STEMDB", pit);

        // The same text recorded as a whole mount point goes only with itself.
        OracleRestoreState::recordMountpoint("WHOLEDB", "/kdr/mnt/Log");
        OracleRestoreState::forgetMounts({c.unmounted});
        EXPECT_EQ(c.unmounted == "/kdr/mnt/Log", !OracleRestoreState::findMountpoint("WHOLEDB", mp)) << c.unmounted;
        OracleRestoreState::takeMountpoint("WHOLEDB", mp);
    }
}
