// The mount points and points in time that one job of a multi-step restore leaves for a
// later one: shared by every job of the process, each handed out once.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "providers/oracle/OracleRestoreState.h"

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
    const int rounds = 200;
    std::atomic<int> taken{0};
    std::vector<std::thread> jobs;
    for (int j = 0; j < 4; ++j) {
        jobs.emplace_back([&, j] {
            for (int i = 0; i < rounds; ++i) {
                const std::string sid = "DB" + std::to_string(i);
                if (j % 2 == 0)
                    OracleRestoreState::recordMountpoint(sid, "/kdr/mnt/" + std::to_string(j));
                std::string mp;
                if (OracleRestoreState::takeMountpoint(sid, mp)) {
                    EXPECT_TRUE(mp == "/kdr/mnt/0" || mp == "/kdr/mnt/2") << mp;
                    ++taken;
                }
            }
        });
    }
    for (std::thread& t : jobs)
        t.join();
    // Each record is taken at most once; whatever is left can still be taken once.
    int left = 0;
    for (int i = 0; i < rounds; ++i) {
        std::string mp;
        left += OracleRestoreState::takeMountpoint("DB" + std::to_string(i), mp) ? 1 : 0;
    }
    EXPECT_LE(taken + left, 2 * rounds);
    EXPECT_GE(taken + left, rounds);
}
