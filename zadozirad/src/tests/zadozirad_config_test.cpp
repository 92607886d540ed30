// Configuration object, counters, timers, formatting helpers and the force-low-splash list.

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "zadozirad/src/BlockDeviceSize.h"
#include "zadozirad/src/PrettyFormat.h"
#include "zadozirad/src/ShutdownException.h"
#include "zadozirad/src/ZadozIradConfig.h"
#include "zadozirad/src/tests/ZadozIradDriverTestSupport.h"

using namespace driver_test;

TEST(ZadozIradConfigObject, UnparsedConfigurationIsEmpty) {
    ZadozIradConfig cfg;
    EXPECT_EQ(cfg.getIoThreadCount(), 0u);
    EXPECT_EQ(cfg.getScanThreadCount(), 0u);
    EXPECT_TRUE(cfg.protectedPath().empty());
    EXPECT_EQ(cfg.getMaxIndexFileSize(), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(cfg.getCopyBlocksStrategy(), ZadozIradConfig::CopyBlocksSimple);
    EXPECT_EQ(cfg.getVolumeMap(), nullptr);
    EXPECT_EQ(cfg.getIndexFileIo(), nullptr);
    EXPECT_EQ(cfg.stats().bytes_copied_.load(), 0u);
}

TEST(ZadozIradConfigObject, DerivedAccessors) {
    ZadozIradConfig cfg;
    auto& p = cfg.props();
    p.source_ = "/src";
    p.snapshot_root_ = "/snap";
    EXPECT_EQ(cfg.sourcePath(), "/src");
    p.snapshot_ = true;
    EXPECT_EQ(cfg.sourcePath(), "/snap");
    EXPECT_EQ(cfg.protectedPath(), "/src");

    EXPECT_FALSE(cfg.useRct());
    p.changeId_ = "rct-1";
    EXPECT_TRUE(cfg.useRct());
    cfg.setIgnoreCbt(true, "why");
    EXPECT_FALSE(cfg.useRct());
    EXPECT_EQ(cfg.getIgnoreCbtReason(), "why");

    EXPECT_TRUE(cfg.copyNtfsDedup());
    p.is_restore_ = true;
    EXPECT_FALSE(cfg.copyNtfsDedup());

    p.keldora_dir_ = "/stage/.keldora";
    EXPECT_EQ(cfg.getRctUnmapSupportFilename(), "/stage/.keldora/rct-unmap");
    EXPECT_TRUE(cfg.hasStateFolder());
    p.keldora_dir_ = ".keldora";  // size-only run without a target
    EXPECT_FALSE(cfg.hasStateFolder());
}

TEST(ZadozIradConfigObject, CleanPath) {
    const std::pair<const char*, const char*> cases[] = {
        {"/stage/vol1/", "/stage/vol1"}, {"//x//y/", "/x/y"}, {"/", "/"}, {"///", "/"},
        {"", ""}, {"a//b", "a/b"},       {"/data/x", "/data/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(ZadozIradConfig::cleanPath(c.first), c.second) << c.first;
}

TEST(ZadozIradConfigObject, PathOrderIsByteWise) {
    path_less_than less;
    EXPECT_TRUE(less(std::string("Core"), std::string("core")));
    EXPECT_TRUE(less(std::string("/a"), std::string("/a/b")));
    EXPECT_TRUE(less(std::string("/a/b"), std::string("/ab")));
    EXPECT_TRUE(less(std::string("a"), std::string("\xc3\xa9")));  // bytes compare unsigned
}

TEST(ZadozIradStatistics, SlackRoundsUpToFourKiB) {
    const std::pair<unsigned long long, unsigned long long> cases[] = {
        {0, 0}, {1, 4096}, {4096, 4096}, {4097, 8192}};
    for (const auto& c : cases) {
        statistics s;
        s.addBytesExaminedWithSlack(c.first);
        EXPECT_EQ(s.bytes_examined_with_slack_.load(), c.second) << c.first;
    }
}

TEST(ZadozIradStatistics, CopyTakesCurrentValues) {
    statistics s;
    s.copied_ = 5;
    s.files_updated_metadata_reason_[40] = 3;
    statistics t = s;
    s.copied_ += 1;
    EXPECT_EQ(t.copied_.load(), 5u);
    EXPECT_EQ(t.files_updated_metadata_reason_[40].load(), 3u);
}

TEST(ZadozIradStatistics, ConcurrentUpdatesAreExact) {
    // More threads than a counter keeps slots: some threads share one.
    statistics s;
    std::vector<std::thread> threads;
    for (int t = 0; t < 20; ++t)
        threads.emplace_back([&s] {
            for (int i = 0; i < 10000; ++i) {
                ++s.files_examined_;
                s.bytes_examined_ += 3;
                IOTimer timer = s.readSourceTiming();
                timer.start();
                timer.success();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(s.files_examined_.load(), 200000u);
    EXPECT_EQ(s.bytes_examined_.load(), 600000u);
    EXPECT_EQ(s.read_source_count_.load(), 200000u);
    EXPECT_GE(s.read_source_total_.load(), s.read_source_max_.load());
    statistics copy = s;
    EXPECT_EQ(copy.files_examined_.load(), 200000u);
    s.files_examined_ = 7;  // a reset replaces what every thread added
    EXPECT_EQ(s.files_examined_.load(), 7u);
}

TEST(ZadozIradStatistics, TimersBindTheirCounters) {
    statistics s;
    IOTimer unbound;
    unbound.start();
    unbound.success();  // measures nothing

    IOTimer quick = s.enumSourceTiming();
    quick.start();
    quick.success();
    EXPECT_EQ(s.enum_source_count_.load(), 1u);
    EXPECT_LT(s.enum_source_total_.load(), 1000u);

    IOTimer slow = s.writeTargetTiming();
    slow.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    slow.success();
    EXPECT_EQ(s.write_target_count_.load(), 1u);
    EXPECT_GE(s.write_target_total_.load(), 3000u);
    EXPECT_EQ(s.write_target_max_.load(), s.write_target_total_.load());

    // A shorter call never lowers the maximum.
    IOTimer again = s.writeTargetTiming();
    again.start();
    again.success();
    EXPECT_EQ(s.write_target_count_.load(), 2u);
    EXPECT_GE(s.write_target_max_.load(), 3000u);
    EXPECT_EQ(s.read_source_count_.load() + s.stat_source_count_.load(), 0u);
}

TEST(ZadozIradShutdown, CarriesItsExitCode) {
    ShutdownException e(46);
    EXPECT_EQ(e.exitCode(), 46);
    EXPECT_STREQ(e.what(), "Shutdown with exit code 46");
    EXPECT_STREQ(ShutdownException(-1).what(), "Shutdown with exit code -1");
}

TEST(ZadozIradFormat, PrettySizeTimeAndAverage) {
    const std::pair<uint64_t, const char*> sizes[] = {
        {0, "0 KiB"},           {1023, "0 KiB"},          {1048575, "1023 KiB"}, {1048576, "1 MiB"},
        {1073741823, "1023 MiB"}, {1073741824, "1.00 GiB"}, {1610612736, "1.50 GiB"},
    };
    for (const auto& c : sizes) EXPECT_EQ(prettySize(c.first), c.second) << c.first;

    const std::pair<long, const char*> times[] = {
        {0, "0s"}, {59, "59s"}, {60, "1m"}, {3600, "1h"}, {3661, "1h 1m 1s"}, {7205, "2h 5s"}, {3720, "1h 2m"},
    };
    for (const auto& c : times) EXPECT_EQ(prettyTime(c.first), c.second) << c.first;

    EXPECT_EQ(avg(0, 0), "0");
    EXPECT_EQ(avg(5000, 0), "0");
    EXPECT_EQ(avg(123456, 10), "12.3");
    EXPECT_EQ(avg(999, 1), "0.9");
    EXPECT_EQ(avg(2000, 1), "2.0");
}

// ---------------------------------------------------------------------------
// Force-low-splash list

class ZadozIradLowSplash : public ::testing::Test {
protected:
    void SetUp() override { cfg_.props().keldora_dir_ = dir_.path(); }
    std::string listFile() const { return dir_ / "verify-failure"; }
    TempDir dir_;
    ZadozIradConfig cfg_;
};

TEST_F(ZadozIradLowSplash, MissingListLoadsEmptyAndCreatesNothing) {
    cfg_.loadForceLowSplashList();
    EXPECT_FALSE(cfg_.isForceLowSplash("/a"));
    EXPECT_FALSE(fileExists(listFile()));
}

TEST_F(ZadozIradLowSplash, QuotedLinesAreDroppedAndTheFileRewritten) {
    writeFile(listFile(), "/a\n\"/b\"\n/a/\n//c//d\n");
    cfg_.loadForceLowSplashList();
    EXPECT_TRUE(cfg_.isForceLowSplash("/a"));
    EXPECT_TRUE(cfg_.isForceLowSplash("/c/d"));
    EXPECT_FALSE(cfg_.isForceLowSplash("/b"));
    EXPECT_EQ(readFile(listFile()), "/a\n/c/d\n");
}

TEST_F(ZadozIradLowSplash, CleanListIsNotRewritten) {
    writeFile(listFile(), "/z\n/a\n");
    cfg_.loadForceLowSplashList();
    EXPECT_EQ(readFile(listFile()), "/z\n/a\n");
}

TEST_F(ZadozIradLowSplash, NotifyWritesThroughAndDeletesWhenEmpty) {
    cfg_.notifyVerifyFailure("/b");
    cfg_.notifyVerifyFailure("/a");
    cfg_.notifyVerifyFailure("/a");  // already there: rewritten unchanged
    EXPECT_EQ(readFile(listFile()), "/a\n/b\n");

    cfg_.notifyLowSplash("/not-listed");
    EXPECT_EQ(readFile(listFile()), "/a\n/b\n");
    cfg_.notifyLowSplash("/a");
    EXPECT_EQ(readFile(listFile()), "/b\n");
    cfg_.notifyLowSplash("/b");
    EXPECT_FALSE(fileExists(listFile()));

    // With an empty set nothing on disk is touched.
    writeFile(listFile(), "stale\n");
    cfg_.notifyLowSplash("/b");
    EXPECT_EQ(readFile(listFile()), "stale\n");
}

TEST_F(ZadozIradLowSplash, OddNamesReadBackAsWritten) {
    const std::string name = "/d\xc3\xa9j\xe0 vu\t/x";  // UTF-8 and a stray Latin-1 byte
    cfg_.notifyVerifyFailure(name);
    ZadozIradConfig other;
    other.props().keldora_dir_ = dir_.path();
    other.loadForceLowSplashList();
    EXPECT_TRUE(other.isForceLowSplash(name));
}

TEST_F(ZadozIradLowSplash, ConcurrentNotifiesKeepTheFileConsistent) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < 50; ++i) cfg_.notifyVerifyFailure("/f" + std::to_string(t) + "_" + std::to_string(i));
            for (int i = 0; i < 50; i += 2) cfg_.notifyLowSplash("/f" + std::to_string(t) + "_" + std::to_string(i));
        });
    for (auto& t : threads) t.join();
    ZadozIradConfig other;
    other.props().keldora_dir_ = dir_.path();
    other.loadForceLowSplashList();
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 50; ++i)
            EXPECT_EQ(other.isForceLowSplash("/f" + std::to_string(t) + "_" + std::to_string(i)), i % 2 == 1);
}

TEST_F(ZadozIradLowSplash, NoStateFolderMeansNoFileAccess) {
    cfg_.props().keldora_dir_ = ".keldora";
    cfg_.notifyVerifyFailure("/a");
    EXPECT_FALSE(fileExists(".keldora/verify-failure"));
    EXPECT_TRUE(cfg_.isForceLowSplash("/a"));
}

TEST(ZadozIradBlockDevice, SizeOfImageFilesAndDevices) {
    TempDir dir;
    writeFile(dir / "image", std::string(5000, 'x'));  // not a multiple of 4096
    uint64_t size = 7;
    ASSERT_TRUE(getEngineBlockDeviceSize(dir / "image", &size));
    EXPECT_EQ(size, 5000u);

    size = 7;
    EXPECT_FALSE(getEngineBlockDeviceSize(dir / "missing", &size));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(getEngineBlockDeviceSize("/dev/null", &size));  // a character device
    EXPECT_EQ(size, 7u);
}
