/*
 * Checks how large the staging disk for Oracle archive logs is made, when it is shrunk, split or
 * resized, and which volumes a full disk touches. SizingMgr replaces the manager's database and
 * file system queries with plain fields, so the tests run the real arithmetic on chosen numbers. A
 * test puts the previous run's figures on a service object, builds a manager on that service,
 * calls one sizing method and compares the size, which the shrink and segment checks change in
 * place. The later tests replace volume sets with recording ones, or use real sets, to see which
 * databases are reached. Sizes are bytes, except the file system limits, which are in GiB.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/src/tests/StubJobSession.h"
#include "framework/src/volumes/BackupStagingVolume.h"
#include "framework/src/volumes/BackupVolumeSet.h"
#include "providers/oracle/backup/OracleBackupService.h"
#include "providers/oracle/host/OracleInstance.h"
#include "providers/oracle/backup/OracleLogBackupMgr.h"

namespace {

// The 64-bit literal matters: table entries such as 262144 GiB are 2^48 bytes and would not fit in
// 32 bits.
const uint64_t GiB = 1ull << 30;

// The database's archive history and the largest file system as the sizing sees them.
class SizingMgr : public OracleLogBackupMgr {
public:
    // The processor starts from an empty option text, while the options of a test go in through
    // setOptions(). Tests that need a retention, buffer or change rate of their own set them on
    // getQuorvaneProcessor() afterwards.
    SizingMgr(OracleBackupService* service, const std::string& options = "")
        : OracleLogBackupMgr(std::make_shared<OracleInstance>("PROD"), service,
                             std::make_shared<OracleQuorvaneProcessor>(""))
    {
        // The piece has to exist before a test stores an existing staging size in it through
        // getBackupPiece().
        backupPiece_ = std::make_shared<OracleBackupPiece>();
        rmanOptions_ = std::make_shared<RmanBackupOptions>(1, "/stage", "PROD_", "/tmp/PROD_rman.log");
        setOptions(options);
    }
    uint64_t history = 0;
    // The key is the window the manager asks about, so a table entry also pins that choice: a
    // query for another number of days gets 0, as if nothing had been archived.
    std::map<int, uint64_t> averageOver;  // days -> bytes a day
    uint64_t sinceBytes = 0;
    std::string sinceText;
    uint64_t dbSize = 0;
    bool capableAnswers = true;
    uint64_t capableGiB = 262144, granularityGiB = 65536;
    // Zero is the marker for "use the real calculation", so an estimate of 0 bytes cannot be faked
    // through this field.
    uint64_t computed = 0;  // non-zero: the first estimate, taken as given

    uint64_t calculateStagingSize(const std::string& options) override
    {
        return computed != 0 ? computed : OracleLogBackupMgr::calculateStagingSize(options);
    }

protected:
    uint64_t archiveHistoryDays() override { return history; }
    uint64_t archiveDailyAverage(int days) override { return averageOver.count(days) ? averageOver[days] : 0; }
    // Keeps the time text it was asked with, so a test can check its form as well as the answer.
    uint64_t archiveSizeSince(const std::string& text) override
    {
        sinceText = text;
        return sinceBytes;
    }
    uint64_t databaseSize() override { return dbSize; }
    // Both values are filled in even when the answer is false. A caller that ignored the return
    // value would therefore calculate with plausible limits, and the failing case in the segment
    // test would show it.
    bool maxFsCapabilities(uint64_t& size, uint64_t& granularity) override
    {
        size = capableGiB;
        granularity = granularityGiB;
        return capableAnswers;
    }
};

class LogMgrTest : public ::testing::Test {
protected:
    // Declared before service_, which takes its address: members are built in this order and
    // destroyed in reverse, so the session outlives the service.
    StubJobSession session_{"Job_L"};
    OracleBackupService service_{nullptr, &session_};
};

// Sizes go up in 10 GiB steps, and a value exactly on a step moves to the next one. With retention
// 3 and buffer 2 the expected sizes fit six days of logs: 6 x 3 = 18 gives 20, a 5 % change rate
// on 100 GiB gives 6 x 5 = 30 and so 40, and 6 x 2 = 12 gives 20. Without any archive history the
// result is one step, 10 GiB.
TEST_F(LogMgrTest, FirstEstimate)
{
    struct Case {
        uint64_t retention, buffer, changeRate, history;
        std::map<int, uint64_t> averages;
        uint64_t dbSize;
        uint64_t size;
    } cases[] = {
        {3, 2, 0, 30, {{4, 3 * GiB}}, 0, 20 * GiB},   // 18 GiB, next step
        {0, 0, 0, 3, {{3, 1 * GiB}}, 0, 20 * GiB},    // 9 + 1 GiB extrapolated: exactly 10, next step
        {3, 2, 0, 0, {}, 0, 10 * GiB},                // no archive volume
        {3, 2, 5, 30, {{4, 2 * GiB}}, 100 * GiB, 40 * GiB},  // the change rate lifts 2 to 5 GiB a day
        {3, 2, 1, 30, {{4, 2 * GiB}}, 100 * GiB, 20 * GiB},  // 1 GiB by rate stays below the average
    };
    for (const Case& c : cases) {
        SizingMgr mgr(&service_);
        auto p = mgr.getQuorvaneProcessor();
        p->setLogBackupRetention(c.retention);
        p->setLogBufferDay(c.buffer);
        p->setChangeRate(c.changeRate);
        mgr.history = c.history;
        mgr.averageOver = c.averages;
        mgr.dbSize = c.dbSize;
        EXPECT_EQ(c.size, mgr.calculateStagingSize("")) << c.retention << "/" << c.buffer << "/" << c.history;
    }
}

// The first case is the one that shrinks: 400 GiB with 300 free, logs spanning the full three days
// of retention, and an estimate of 150 that fits into half the old disk, so the size becomes 200.
// The other cases each break one condition, and then the estimate must come back unchanged. An
// estimate of 250 does not fit the half, and a 256 GiB disk is not big enough to be shrunk,
// however empty it is.
TEST_F(LogMgrTest, ShrinkOnlyAMostlyEmptyBigDisk)
{
    const uint64_t day = 86400;
    struct Case {
        // An end before the begin must not be subtracted blindly: 4000 - 5000 in uint64_t is close
        // to 2^64 and would pass for a very long span.
        uint64_t prev, free, begin, end;
        uint64_t estimate;
        uint64_t capableGiB;
        bool shrink;
        uint64_t size;
    } cases[] = {
        {400 * GiB, 300 * GiB, 1000, 1000 + 3 * day, 150 * GiB, 262144, true, 200 * GiB},
        {400 * GiB, 300 * GiB, 1000, 1000 + 3 * day, 250 * GiB, 262144, false, 250 * GiB},
        {256 * GiB, 250 * GiB, 1000, 1000 + 3 * day, 10 * GiB, 262144, false, 10 * GiB},
        {400 * GiB, 300 * GiB, 1000, 1000 + day, 150 * GiB, 262144, false, 150 * GiB},   // span short of 95 %
        {400 * GiB, 200 * GiB, 1000, 1000 + 3 * day, 150 * GiB, 262144, false, 150 * GiB},  // half used
        {400 * GiB, 300 * GiB, 5000, 5000, 150 * GiB, 262144, false, 150 * GiB},  // log end = begin: no span
        {400 * GiB, 300 * GiB, 5000, 4000, 150 * GiB, 262144, false, 150 * GiB},  // end before begin
        {400 * GiB, 300 * GiB, 1000, 1000 + 3 * day, 150 * GiB, 150, false, 150 * GiB},  // near the FS limit
    };
    for (const Case& c : cases) {
        service_.setPrevLogDiskSize(c.prev);
        service_.setPrevLogFreeSpace(c.free);
        service_.setPrevLogBeginPit(c.begin);
        service_.setPrevLogEndPit(c.end);
        SizingMgr mgr(&service_, "logbackupretention#3");
        mgr.capableGiB = c.capableGiB;
        // In and out parameter: it enters as the estimate and holds the size to use after the
        // call.
        uint64_t size = c.estimate;
        EXPECT_EQ(c.shrink, mgr.calculateShrinkNeed(size)) << c.prev / GiB << " " << c.estimate / GiB;
        EXPECT_EQ(c.size, size) << c.prev / GiB << " " << c.estimate / GiB;
    }
}

// The split starts above 80 % of the file system limit: 80 % of 16384 is 13107.2, so 13000 stays
// whole and 14000 is halved, and 209715 lies just below 80 % of 262144. A half is rounded up to a
// multiple of 256 GiB: 7000 becomes 28 x 256 = 7168 and 10000 becomes 40 x 256 = 10240. With a
// granularity of 0, or no answer about the limits, the size is left alone.
TEST_F(LogMgrTest, SegmentsNearTheFileSystemLimit)
{
    struct Case {
        uint64_t capableGiB, granularityGiB;
        bool answers;
        uint64_t sizeGiB;
        bool segmented;
        uint64_t resultGiB;
    } cases[] = {
        {16384, 2048, true, 14000, true, 7168},
        {16384, 2048, true, 20000, true, 10240},
        {16384, 2048, true, 13000, false, 13000},
        {16384, 0, true, 14000, false, 14000},
        {16384, 2048, false, 14000, false, 14000},
        {262144, 65536, true, 209715, false, 209715},
    };
    for (const Case& c : cases) {
        SizingMgr mgr(&service_);
        mgr.capableGiB = c.capableGiB;
        mgr.granularityGiB = c.granularityGiB;
        mgr.capableAnswers = c.answers;
        uint64_t size = c.sizeGiB * GiB;
        EXPECT_EQ(c.segmented, mgr.calculateSegmentNeed(size)) << c.sizeGiB;
        EXPECT_EQ(c.resultGiB * GiB, size) << c.sizeGiB;
    }
}

// The base is the largest of the previous disk (200), the existing one (300) and the new estimate
// (100), raised by 20 % unless a percentage is given: 300 x 1.2 = 360, and with 50 % it is 450. An
// explicit disk size wins over the percentage. Values that are not plain numbers, such as "abc" or
// "5x", count as not given. Switching expiration off works from either option text and in any
// letter case.
TEST_F(LogMgrTest, RecomputedSizeAfterAFullDisk)
{
    struct Case {
        const char* options;
        const char* dataMovement;
        uint64_t resultGiB;
    } cases[] = {
        {"", "", 360},
        {"", "logexpirationoff#TRUE", 512},
        {"logexpirationoff#True", "", 512},
        {"logexpirationoff#false", "logexpirationoff#x", 360},
        {"logresizepercent#50", "", 450},
        {"logresizepercent#abc", "", 360},
        {"logstagingdisksize#500|logresizepercent#50", "", 500},
        {"logstagingdisksize#5x", "", 360},
    };
    for (const Case& c : cases) {
        service_.setPrevLogDiskSize(200 * GiB);
        service_.setDataMovementOptions(c.dataMovement);
        SizingMgr mgr(&service_, c.options);
        mgr.getBackupPiece()->setExistingLogStagingSize(300 * GiB);
        mgr.computed = 100 * GiB;
        EXPECT_EQ(c.resultGiB * GiB, mgr.recomputeLogStagingDiskSize()) << c.options << " " << c.dataMovement;
        EXPECT_FALSE(mgr.newDiskUnit());
    }
    service_.setDataMovementOptions("");

    // A percentage, retention or change rate too large for the arithmetic asks for the
    // largest disk the file system takes, in segments, never for a wrapped or 0-byte one.
    for (const char* huge : {"logresizepercent#67108764", "logresizepercent#18446744073709551515"}) {
        // Both percentages are chosen for the step after adding 100. The first becomes 67108864,
        // which is 2^26, so its product with the existing size would wrap to exactly 0; the second
        // becomes 2^64 - 1, the largest value that still fits.
        SizingMgr mgr(&service_, huge);
        mgr.getBackupPiece()->setExistingLogStagingSize(256 * GiB);  // 2^38 bytes: times 2^26 is 2^64
        mgr.computed = 100 * GiB;
        const uint64_t n = mgr.recomputeLogStagingDiskSize();
        EXPECT_GT(n, 256 * GiB) << huge;
        EXPECT_LE(n, mgr.capableGiB * GiB) << huge;
        EXPECT_TRUE(mgr.newDiskUnit()) << huge;
    }
    {
        SizingMgr mgr(&service_);
        // Two overflows at once: one day added to this retention wraps to 0, and 2^32 percent of a
        // 2^40 byte database needs a product of 2^72.
        mgr.getQuorvaneProcessor()->setOptions("logbackupretention#18446744073709551615|changerate#4294967296");
        mgr.getQuorvaneProcessor()->init();
        mgr.averageOver[7] = GiB;
        mgr.dbSize = 1024 * GiB;
        EXPECT_GT(mgr.calculateStagingSize(""), 300 * GiB) << "saturated, not wrapped";
    }

    SizingMgr big(&service_);
    // 20000 GiB plus 20 % is 24000, which exceeds the limit of 16384. Half of it, 12000, goes up
    // to 47 x 256 = 12032.
    big.computed = 20000 * GiB;
    big.capableGiB = 16384;
    big.granularityGiB = 2048;
    EXPECT_EQ(12032 * GiB, big.recomputeLogStagingDiskSize()) << "24000 GiB in two segments";
    EXPECT_TRUE(big.newDiskUnit());
}

// The preconditions are added one at a time. Without an earlier database end time or an earlier
// disk size the answer is no, although 50 GiB of new logs already exceed the 10 GiB free. Once
// both are known the comparison decides: 50 against 10 resizes, 50 against 60 does not.
TEST_F(LogMgrTest, ResizeOnlyWhenTheLogsOutgrewTheFreeSpace)
{
    SizingMgr mgr(&service_);
    mgr.sinceBytes = 50 * GiB;
    service_.setPrevLogFreeSpace(10 * GiB);
    EXPECT_FALSE(mgr.needResize()) << "no previous points in time";
    service_.setPrevDBEndPit(1699990000);
    EXPECT_FALSE(mgr.needResize()) << "no previous disk";
    service_.setPrevLogDiskSize(100 * GiB);
    EXPECT_TRUE(mgr.needResize());
    // 19 characters is the length of a "YYYY-MM-DD HH:MM:SS" text.
    EXPECT_EQ(19u, mgr.sinceText.size()) << mgr.sinceText;
    service_.setPrevLogFreeSpace(60 * GiB);
    EXPECT_FALSE(mgr.needResize());
}

// A size given by the user is taken as it is and not enforced. A computed size is enforced only
// while log expiration is on, since without it the logs may grow past any estimate.
TEST_F(LogMgrTest, StagingDiskDetails)
{
    SizingMgr given(&service_);
    EXPECT_EQ(0, given.setCustomStagingdiskDetails("quorvane#true|quorvanetype#log|logstagingdisksize#20|stagingdiskfstype#zfs"));
    EXPECT_EQ(20 * GiB, given.getStagingdiskSize());
    EXPECT_EQ("zfs", given.getStagingdiskFsType());
    EXPECT_FALSE(given.getEnforceDiskSize());

    SizingMgr computed(&service_);
    computed.averageOver = {{7, 1 * GiB}};
    EXPECT_EQ(0, computed.setCustomStagingdiskDetails("quorvane#true|quorvanetype#log"));
    EXPECT_EQ(10 * GiB, computed.getStagingdiskSize());
    EXPECT_TRUE(computed.getEnforceDiskSize()) << "with log expiration on the estimate is enforced";

    // Switched off in the application's options only: the purge keeps every log, so the
    // estimate for a retention window is not enforced on the appliance either.
    const std::string appOptions = "quorvane#true|quorvanetype#log|logexpirationoff#TRUE";
    SizingMgr appOff(&service_, appOptions);
    appOff.averageOver = {{7, 1 * GiB}};
    EXPECT_EQ(0, appOff.setCustomStagingdiskDetails(appOptions));
    EXPECT_FALSE(appOff.getEnforceDiskSize());

    service_.setDataMovementOptions("logexpirationoff#true");
    SizingMgr noExpiry(&service_);
    noExpiry.computed = 14000 * GiB;
    noExpiry.capableGiB = 16384;
    noExpiry.granularityGiB = 2048;
    // A disk size of 0 counts as not given, so the estimate of 14000 GiB is used and then split by
    // the segment rule.
    EXPECT_EQ(0, noExpiry.setCustomStagingdiskDetails("logstagingdisksize#0"));
    EXPECT_EQ(7168 * GiB, noExpiry.getStagingdiskSize());
    EXPECT_TRUE(noExpiry.newDiskUnit());
    EXPECT_FALSE(noExpiry.getEnforceDiskSize());
}

// Here 0 means "not supported", unlike the 0 for success in the test above. The empty error text
// shows that these refusals are quiet ones.
TEST_F(LogMgrTest, EarlyRefusalsTouchNoDatabase)
{
    SizingMgr mgr(&service_);
    EXPECT_EQ(0, mgr.isAppSupported("PROD", "FileSystem", ""));
    EXPECT_EQ(0, mgr.isAppSupported("PROD", "Oracle", "quorvanetype#log")) << "no log staging disk, no location";
    EXPECT_EQ("", mgr.getErrorMsg());
}

// Stands in for a volume set: it notes the size passed to each prepare call, counts the unmounts
// and returns whatever result the test chose.
class RecordingSet : public BackupVolumeSet {
public:
    int prepareUnmountMappedVolumes(uint64_t required) override
    {
        prepared.push_back(required);
        return 0;
    }
    int unmountMappedVolumes(bool) override
    {
        ++unmounts;
        return unmountResult;
    }
    std::vector<uint64_t> prepared;
    int unmounts = 0;
    int unmountResult = 0;
};

// Two databases in one log job, PROD's disk full: only PROD's disks are unmounted and resized.
TEST_F(LogMgrTest, FullDiskUnmountAndResizeRequest)
{
    // Session and service are built anew for each generation, so resize requests noted in one pass
    // cannot show up in the next.
    for (int generation : {1, 2}) {
        StubJobSession session("Job_L");
        OracleBackupService service(nullptr, &session);
        auto a = std::make_shared<RecordingSet>();
        a->setUuid("PROD_archivelog");
        // The first of PROD's two sets fails to unmount. The second must still be handled and the
        // whole call must still return 0.
        a->unmountResult = 3;
        auto a2 = std::make_shared<RecordingSet>();
        a2->setUuid("PROD_archivelog_2");
        auto b = std::make_shared<RecordingSet>();
        b->setUuid("TEST_archivelog");
        // The service knows the sets of both databases, with TEST's between PROD's, while the
        // manager is given PROD's only. Walking the service's list without a filter would reach b.
        service.getTargets() = {a, b, a2};
        service.setQuorvaneGeneration(generation);
        SizingMgr mgr(&service, "logstagingdisksize#40");
        mgr.getBackupTargets() = {a, a2};
        mgr.setNewDiskUnit(true);
        EXPECT_EQ(0, mgr.unmountStagingDisks(5519));
        // Only a generation above 1 passes on the new size and registers resize and new-disk
        // requests; the first generation unmounts with 0 and requests nothing.
        const uint64_t required = generation > 1 ? 40 * GiB : 0;
        EXPECT_EQ(std::vector<uint64_t>{required}, a->prepared);
        EXPECT_EQ(std::vector<uint64_t>{required}, a2->prepared) << "a failed unmount does not stop the walk";
        EXPECT_EQ(1, a2->unmounts);
        EXPECT_TRUE(b->prepared.empty()) << "another database's disk is left alone";
        EXPECT_EQ(0, b->unmounts);
        if (generation > 1) {
            EXPECT_EQ((std::map<std::string, uint64_t>{{"PROD_archivelog", required}, {"PROD_archivelog_2", required}}),
                      service.getResizeApps());
            EXPECT_EQ((std::vector<std::string>{"PROD_archivelog", "PROD_archivelog_2"}), service.getNewDiskUnits());
        } else {
            EXPECT_TRUE(service.getResizeApps().empty());
            EXPECT_TRUE(service.getNewDiskUnits().empty());
        }
    }
}

// The arguments are free space, total size and daily average. The used figure is derived: 20 - 4 =
// 16 GiB. The other database's set comes first in the service's list, so writing to the first log
// volume found would change its 7 GiB.
TEST_F(LogMgrTest, SpaceFiguresLandOnTheLogStagingVolumes)
{
    auto set = std::make_shared<BackupVolumeSet>();
    set->setUuid("PROD_archivelog");
    auto volume = std::make_shared<BackupStagingVolume>();
    volume->setUuid("PROD_archivelog");
    set->addStagingVolume(volume);
    auto other = std::make_shared<BackupVolumeSet>();
    other->setUuid("TEST_archivelog");
    auto otherVolume = std::make_shared<BackupStagingVolume>();
    otherVolume->setUuid("TEST_archivelog");
    otherVolume->setFreeSpace(7 * GiB);
    other->addStagingVolume(otherVolume);
    service_.getTargets() = {other, set};
    SizingMgr mgr(&service_);
    mgr.getBackupTargets() = {set};
    mgr.setLogSpaceParams(4 * GiB, 20 * GiB, 0);
    EXPECT_EQ(4 * GiB, volume->getFreeSpace());
    EXPECT_EQ(16 * GiB, volume->getUsedSpace());
    EXPECT_EQ(0u, volume->getDailyAverage());
    EXPECT_EQ(7 * GiB, otherVolume->getFreeSpace()) << "another database's figures stay";
}

}  // namespace
