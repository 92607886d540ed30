// Completion of an ASM rebalance or online migration at unmount, against a scripted ASM.

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <list>
#include <string>

#include "providers/oracle/restore/OracleASMCompletion.h"

namespace {

namespace c = oracle_asm_completion;

// Answers from queues (the last answer repeats); records what was done.
class ScriptedAsm : public c::Host {
public:
    int initRc = 0, migrateRc = 0, startRc = 0, disksRc = 0, unmapRc = 0;
    std::string diskgroup = "DATA";
    std::list<std::string> paths = {"/dev/rdsk/keldora1", "/dev/rdsk/keldora2"};
    std::list<std::string> fresh = {"/dev/rdsk/new1"};
    std::deque<int> estimates = {0};
    std::deque<int> statuses = {0};
    long cancelAfter = -1;  // cancelled() turns true after this many calls

    int migrations = 0, starts = 0, refreshes = 0, statusChecks = 0, undrops = 0, unmaps = 0;
    bool completed = false, sessionsStopped = false;
    std::list<std::string> locksDeleted;
    std::string lastDisks;
    long cancelCalls = 0;

    int initializeASMService(const std::string&) override { return initRc; }
    int startMigrate() override { return ++migrations, migrateRc; }
    std::string migrateMountTarget() override { return "DATA_CLN"; }
    std::string rebalanceDiskgroup() override { return diskgroup; }
    std::string power = "4";
    std::string rebalancePower() override { return power; }
    std::list<std::string> newDevices() override { return fresh; }
    int startRebalance() override { return ++starts, startRc; }
    void refreshEstimate(int& minutes) override
    {
        ++refreshes;
        minutes = next(estimates);
    }
    int getASMDisks(const std::string&, std::list<std::string>& out) override
    {
        if (disksRc == 0)
            out = paths;
        return disksRc;
    }
    int diskStatus(const std::string&, const std::string& disks, bool) override
    {
        ++statusChecks;
        lastDisks = disks;
        return next(statuses);
    }
    void undrop(const std::string&, const std::string&) override { ++undrops; }
    int unsetUnmapFlag(const std::string&) override { return ++unmaps, unmapRc; }
    void deleteSwitchLock(const std::string& name) override { locksDeleted.push_back(name); }
    void stopHoldingSessions(const std::list<std::string>&) override { sessionsStopped = true; }
    bool cancelled() override { return cancelAfter >= 0 && ++cancelCalls > cancelAfter; }
    void setCompleted() override { completed = true; }

private:
    static int next(std::deque<int>& q)
    {
        const int v = q.front();
        if (q.size() > 1)
            q.pop_front();
        return v;
    }
};

class AsmCompletionTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("KDR_TEST_TIMESCALE", "0", 1); }
    void TearDown() override { ::unsetenv("KDR_TEST_TIMESCALE"); }
};

TEST_F(AsmCompletionTest, RebalanceOutcomes)
{
    const int guarded = c::kGuardedSuccess, dropping = c::kDropError;
    const struct {
        const char* name;
        int disksRc, startRc;
        std::deque<int> statuses;
        int unmapRc;
        int rc;
        bool completed, unmapped, sessions;
        int undrops;
    } cases[] = {
        {"finished at once", 0, 0, {0}, 0, 0, true, true, true, 0},
        {"dropping, then gone", 0, 0, {dropping, dropping, 0}, 0, 0, true, true, true, 1},
        {"dropping all day", 0, 0, {dropping}, 0, 0, false, false, true, 288},
        {"disks stay all day", 0, 0, {guarded}, 0, guarded, false, false, true, 0},
        {"status query fails", 0, 0, {17}, 0, 17, false, false, true, 0},
        {"rebalance not started", 0, c::kNotMounted, {0}, 0, c::kNotMounted, false, false, false, 0},
        {"disks of the group unknown", 5143, 0, {0}, 0, 5143, false, false, false, 0},
        // Finished, but the lock still reads as before: not completed, and the appliance is told.
        {"lock not updated", 0, 0, {0}, -1, c::kLockNotUpdated, false, true, true, 0},
    };
    for (const auto& k : cases) {
        ScriptedAsm a;
        a.disksRc = k.disksRc;
        a.startRc = k.startRc;
        a.statuses = k.statuses;
        a.unmapRc = k.unmapRc;
        EXPECT_EQ(k.rc, c::completeRebalance(a)) << k.name;
        EXPECT_EQ(k.completed, a.completed) << k.name;
        EXPECT_EQ(k.unmapped, a.unmaps == 1) << k.name;
        EXPECT_EQ(k.sessions, a.sessionsStopped) << k.name;
        EXPECT_EQ(k.undrops, a.undrops) << k.name;
        if (k.disksRc != 0) {
            EXPECT_EQ(0, a.starts) << k.name;
        }
    }
}

TEST_F(AsmCompletionTest, ARebalanceUnderWayIsWaitedForNotStartedAgain)
{
    const struct {
        const char* name;
        std::list<std::string> inGroup, fresh;
        int starts;
        std::string checked;
    } cases[] = {
        {"first run", {"/k/keldora1", "/k/keldora2"}, {"/n/1", "/n/2"}, 1, "'/k/keldora1','/k/keldora2'"},
        {"new devices in", {"/k/keldora1", "/n/1", "/n/2"}, {"/n/1", "/n/2"}, 0, "'/k/keldora1'"},
        {"old disks gone", {"/n/2", "/n/1"}, {"/n/1", "/n/2"}, 0, ""},
        // Half of them in: no run of ours left it so; the start says what is wrong.
        {"one of two in", {"/k/keldora1", "/n/1"}, {"/n/1", "/n/2"}, 1, ""},
        {"no new devices", {"/k/keldora1"}, {}, 1, "'/k/keldora1'"},
    };
    for (const auto& k : cases) {
        ScriptedAsm a;
        a.paths = k.inGroup;
        a.fresh = k.fresh;
        a.startRc = std::string(k.name) == "one of two in" ? 5801 : 0;
        const int rc = c::completeRebalance(a);
        EXPECT_EQ(k.starts, a.starts) << k.name;
        if (a.startRc != 0) {
            EXPECT_EQ(5801, rc) << k.name;
            continue;
        }
        EXPECT_EQ(0, rc) << k.name;
        EXPECT_TRUE(a.completed) << k.name;
        EXPECT_EQ(k.checked, a.lastDisks) << k.name;
    }
}

TEST_F(AsmCompletionTest, OnlyAPowerOfZeroIsRefusedBeforeTheStart)
{
    const struct {
        const char* power;
        int rc, starts;
    } cases[] = {{"0", c::kStartFailed, 0}, {"00", c::kStartFailed, 0}, {"1", 0, 1}, {"10", 0, 1}, {"", 0, 1}};
    for (const auto& k : cases) {
        ScriptedAsm a;
        a.power = k.power;
        EXPECT_EQ(k.rc, c::completeRebalance(a)) << k.power;
        EXPECT_EQ(k.starts, a.starts) << k.power;
        EXPECT_EQ(k.rc == 0, a.completed) << k.power;
    }
    // A rebalance under way is waited for whatever power the request names.
    ScriptedAsm a;
    a.power = "0";
    a.paths.push_back("/dev/rdsk/new1");
    EXPECT_EQ(0, c::completeRebalance(a));
    EXPECT_EQ(0, a.starts);
}

TEST_F(AsmCompletionTest, DropWaitChecksTheSameDisksForADay)
{
    ScriptedAsm a;
    a.statuses = {c::kGuardedSuccess};
    c::completeRebalance(a);
    // The first check and one every 300 s for 86,400 s.
    EXPECT_EQ(1 + 288, a.statusChecks);
    EXPECT_EQ("'/dev/rdsk/keldora1','/dev/rdsk/keldora2'", a.lastDisks);
}

TEST_F(AsmCompletionTest, CancelEndsEitherWait)
{
    const struct {
        const char* name;
        std::deque<int> estimates, statuses;
        long cancelAfter;
    } cases[] = {
        {"during the first pause", {0}, {0}, 10},
        {"while ASM still works", {30}, {0}, 2000},
        {"negative estimate", {-1}, {0}, 2000},
        {"during the drop wait", {0}, {c::kGuardedSuccess}, 2000},
    };
    for (const auto& k : cases) {
        ScriptedAsm a;
        a.estimates = k.estimates;
        a.statuses = k.statuses;
        a.cancelAfter = k.cancelAfter;
        EXPECT_EQ(c::kCanceled, c::completeRebalance(a)) << k.name;
        EXPECT_FALSE(a.completed) << k.name;
        EXPECT_EQ(0, a.unmaps) << k.name;
        EXPECT_FALSE(a.sessionsStopped) << k.name;
        // Every non-zero estimate is followed by a full pause, so a few refreshes fill the time.
        EXPECT_LE(a.refreshes, 8) << k.name;
    }
}

TEST_F(AsmCompletionTest, MigrateOutcomes)
{
    const struct {
        const char* name;
        int initRc, migrateRc, rc;
        bool ran, lockHandled, completed;
    } cases[] = {
        {"moved", 0, 0, 0, true, true, true},
        // The database may still run on the appliance's group: its lock stays.
        {"move failed", 0, 1, c::kMigrateFailed, true, false, false},
        {"checks failed", c::kMigrateFailed, 0, c::kMigrateFailed, false, false, false},
    };
    for (const auto& k : cases) {
        ScriptedAsm a;
        a.initRc = k.initRc;
        a.migrateRc = k.migrateRc;
        EXPECT_EQ(k.rc, c::completeMigrate(a)) << k.name;
        EXPECT_EQ(k.ran, a.migrations == 1) << k.name;
        EXPECT_EQ(k.lockHandled ? std::list<std::string>{"DATA_CLN"} : std::list<std::string>{}, a.locksDeleted)
            << k.name;
        EXPECT_EQ(k.completed, a.completed) << k.name;
    }
}

TEST_F(AsmCompletionTest, RebalanceOfANameThatIsNoDiskGroupTouchesNothing)
{
    ScriptedAsm a;
    a.diskgroup = "../DATA";
    EXPECT_EQ(c::kNotMounted, c::completeRebalance(a));
    EXPECT_EQ(0, a.starts);
    EXPECT_EQ(0, a.unmaps);
}

TEST(AsmCompletionText, FuserOutputGivesTheHoldingPids)
{
    using Pids = std::list<std::string>;
    // The runner takes fuser's standard error with its output: the label and each
    // process's letters (c, o, m, r, t, y) come between and after the ids.
    const struct {
        const char* output;
        Pids pids;
    } cases[] = {
        {"/dev/rdsk/keldora1:  1234\n 5678 \n\n", {"1234", "5678"}},
        {"/dev/rdsk/keldora1:     1234o    5678co\n", {"1234", "5678"}},
        {"/dev/rdsk/c3t600A0B8000d0s6:   917m\n", {"917"}},
        {"/dev/rdsk/keldora1: [sd,dev_path=/pci@0/disk@1] 42t\n", {"42"}},
        {"/dev/rdsk/keldora1: ", {}},
        {"", {}},
    };
    for (const auto& k : cases)
        EXPECT_EQ(k.pids, c::holdingPids(k.output)) << k.output;
    EXPECT_EQ("'a'", c::diskString({"a"}));
    EXPECT_EQ("", c::diskString({}));
}

}  // namespace
