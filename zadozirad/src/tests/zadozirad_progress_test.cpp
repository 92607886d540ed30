// Progress lines of a copy run.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "qrn/common/utils/KeldoraSingleton.h"
#include "zadozirad/src/SC_ZadozIradImpl.h"
#include "zadozirad/src/tests/ZadozIradDriverTestSupport.h"

using namespace driver_test;

namespace {

class ZadozIradProgress : public ::testing::Test {
protected:
    void SetUp() override {
        KeldoraSingleton<ZadozIradConfig>::free();
        run_.reset(new SC_ZadozIrad::impl());
        st_.start = 1000;
    }
    void TearDown() override {
        run_.reset();
        KeldoraSingleton<ZadozIradConfig>::free();
    }
    std::string line(time_t now = 1000) { return run_->formatProgressLine(st_, now); }
    statistics& stats() { return run_->stats_; }

    std::unique_ptr<SC_ZadozIrad::impl> run_;
    SC_ZadozIrad::impl::ProgressState st_;
};

}  // namespace

TEST_F(ZadozIradProgress, ZeroCountersGiveTheExactFirstLine) {
    EXPECT_EQ(line(),
              "[0] 0.00% (0 KiB / 0 KiB; 0 KiB copied; 0.00 examined MiB/s; 0 files/s; 0.00 copied MiB/s) "
              "(f: 0/0/0/0; d: 0/0/0/0/0) (sr: 0/0; tr: 0/0; tw: 0/0) (se: 0/0; te: 0/0; ss: 0/0; ts: 0/0; so: 0/0; "
              "to: 0/0; ac: 0/0) (stats: 0 bytes; duration: 0 secs)\n");
}

TEST_F(ZadozIradProgress, CountersRatesAndTimings) {
    statistics& s = stats();
    s.total_bytes_ = 40ULL << 20;
    s.bytes_examined_ = 10ULL << 20;
    s.bytes_copied_ = 5ULL << 20;
    s.files_examined_ = 25;
    s.copied_ = 2;
    s.files_updated_metadata_ = 3;
    s.files_deleted_ = 4;
    s.dirs_examined_ = 5;
    s.dirs_created_ = 6;
    s.dirs_updated_metadata_ = 7;
    s.dirs_deleted_ = 8;
    s.dirs_skipped_ = 9;
    s.read_source_total_ = 123456;
    s.read_source_count_ = 10;
    s.open_target_total_ = 999;
    s.open_target_count_ = 1;
    s.acl_copy_total_ = 5000;
    st_.line = 3;
    EXPECT_EQ(line(1010),
              "[3] 25.00% (10 MiB / 40 MiB; 5 MiB copied; 1.00 examined MiB/s; 2 files/s; 0.50 copied MiB/s) "
              "(f: 25/2/3/4; d: 5/6/7/8/9) (sr: 123/12.3; tr: 0/0; tw: 0/0) (se: 0/0; te: 0/0; ss: 0/0; ts: 0/0; "
              "so: 0/0; to: 0/0.9; ac: 5/0) (stats: 5242880 bytes; duration: 10 secs)\n");
}

// Every timing pair of the line shows its own operation kind: total milliseconds, then the
// mean per operation.
TEST_F(ZadozIradProgress, EachTimingPairShowsItsOwnCounters) {
    statistics& s = stats();
    struct Pair {
        const char* label;
        kdr_counter& total;
        kdr_counter& count;
    } pairs[] = {
        {"sr", s.read_source_total_, s.read_source_count_},   {"tr", s.read_target_total_, s.read_target_count_},
        {"tw", s.write_target_total_, s.write_target_count_}, {"se", s.enum_source_total_, s.enum_source_count_},
        {"te", s.enum_target_total_, s.enum_target_count_},   {"ss", s.stat_source_total_, s.stat_source_count_},
        {"ts", s.stat_target_total_, s.stat_target_count_},   {"so", s.open_source_total_, s.open_source_count_},
        {"to", s.open_target_total_, s.open_target_count_},   {"ac", s.acl_copy_total_, s.acl_copy_count_},
    };
    unsigned n = 1;
    for (Pair& p : pairs) {
        p.total = n * 1000000ULL + 500;  // n seconds and a half millisecond
        p.count = n;
        ++n;
    }
    const std::string l = line();
    // The mean of n seconds and 0.5 ms over n operations, its tenth of a millisecond cut.
    const char* const means[] = {"1000.5", "1000.2", "1000.1", "1000.1", "1000.1",
                                 "1000.0", "1000.0", "1000.0", "1000.0", "1000.0"};
    n = 1;
    for (const Pair& p : pairs) {
        const std::string want = std::string(p.label) + ": " + std::to_string(n * 1000) + "/" + means[n - 1];
        EXPECT_NE(l.find(want), std::string::npos) << want << "\n" << l;
        ++n;
    }
}

TEST_F(ZadozIradProgress, PercentageNeverFallsAndStopsAtHundred) {
    statistics& s = stats();
    s.total_bytes_ = 100;
    s.bytes_examined_ = 50;
    EXPECT_NE(line().find("] 50.00% ("), std::string::npos);
    s.total_bytes_ = 1000;  // the estimate grew
    EXPECT_NE(line().find("] 50.00% ("), std::string::npos);
    s.bytes_examined_ = 5000;
    EXPECT_NE(line().find("] 100.00% ("), std::string::npos);
}

// A failed space query leaves no estimate: the line then shows no share done at all,
// never a division by zero.
TEST_F(ZadozIradProgress, NoEstimateShowsNothingDone) {
    for (bool verify : {false, true}) {
        SCOPED_TRACE(verify ? "with verification" : "without verification");
        st_ = SC_ZadozIrad::impl::ProgressState();
        run_->props_.props().verify_copy_ = verify;
        stats().total_bytes_ = 0;
        stats().bytes_examined_ = 5ULL << 20;
        stats().bytes_verified_ = verify ? 5ULL << 20 : 0;
        const std::string l = line();
        EXPECT_NE(l.find("[0] 0.00% (5 MiB / 0 KiB; "), std::string::npos) << l;
    }
}

TEST_F(ZadozIradProgress, VerificationCountsHalf) {
    statistics& s = stats();
    run_->props_.props().verify_copy_ = true;
    s.total_bytes_ = 1000;
    s.bytes_examined_ = 1000;
    std::string l = line();
    EXPECT_NE(l.find("] 50.00% ("), std::string::npos) << l;
    EXPECT_EQ(l.find("verified"), std::string::npos);
    s.bytes_verified_ = 2ULL << 20;
    l = line();
    EXPECT_NE(l.find("] 100.00% ("), std::string::npos) << l;
    EXPECT_NE(l.find(" copied; 2 MiB verified; "), std::string::npos) << l;
}

TEST_F(ZadozIradProgress, PlusMarksGrowthHiddenByRounding) {
    statistics& s = stats();
    s.bytes_examined_ = 5ULL << 20;
    EXPECT_NE(line().find("(5 MiB / "), std::string::npos);
    s.bytes_examined_ = (11ULL << 20) / 2;
    EXPECT_NE(line().find("(5 MiB+ / "), std::string::npos);
    EXPECT_NE(line().find("(5 MiB / "), std::string::npos);  // no growth: no mark
}

// The agent takes the duration as the elapsed time of the copy: a clock set back during the
// run must not turn it into a wrapped count of seconds.
TEST_F(ZadozIradProgress, ClockSetBackGivesNoNegativeElapsedTime) {
    statistics& s = stats();
    s.bytes_examined_ = 10ULL << 20;
    s.bytes_copied_ = 5ULL << 20;
    s.files_examined_ = 25;
    const std::string l = line(990);
    EXPECT_NE(l.find("0.00 examined MiB/s; 0 files/s; 0.00 copied MiB/s"), std::string::npos) << l;
    EXPECT_NE(l.find("(stats: 5242880 bytes; duration: 0 secs)\n"), std::string::npos) << l;
}

TEST_F(ZadozIradProgress, ThreadWritesFirstAndLastLine) {
    LogCapture log;
    run_->props_.props().report_progress_ = 30;
    run_->done_mutex_.lock();
    std::thread t([this] { run_->doReportProgress(); });
    // Whether the thread is still starting or already waiting, releasing the mutex
    // before the interval is over gives exactly a first and a last line.
    run_->done_mutex_.unlock();
    t.join();
    EXPECT_EQ(log.count("% ("), 2u) << log.text();
    EXPECT_TRUE(log.has("[0] 0.00% ("));
    EXPECT_TRUE(log.has("[1] 0.00% ("));
}

// While the run holds its mutex the same wait paces the lines: one per interval, not one
// per turn of the loop, and the last one as soon as the run lets go.
TEST_F(ZadozIradProgress, TheIntervalPacesTheLinesWhileTheRunGoesOn) {
    LogCapture log;
    run_->props_.props().report_progress_ = 1;
    run_->done_mutex_.lock();
    std::thread t([this] { run_->doReportProgress(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));  // the interval is real time
    const auto released = std::chrono::steady_clock::now();
    run_->done_mutex_.unlock();
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - released, std::chrono::seconds(1));
    // A line at the start, one a second (fewer when the thread was slow to start), one at the end.
    const size_t lines = log.count("% (");
    EXPECT_GE(lines, 2u) << log.text();
    EXPECT_LE(lines, 4u) << log.text();
}

// The engine keeps logged values on one line (a name with a line feed is escaped): the line
// feed that ends a progress line must end the log line, not show as "\n" inside it.
TEST_F(ZadozIradProgress, LinesEndTheirLogLinesWhenValuesAreKeptOnOneLine) {
    LogCapture log;
    LogCapture::logger().setOneLineArguments(true);
    run_->props_.props().report_progress_ = 30;
    std::thread t([this] { run_->doReportProgress(); });  // the mutex is free: over after one wait
    t.join();
    LogCapture::logger().setOneLineArguments(false);
    const std::string text = log.text();
    EXPECT_EQ(log.count("% ("), 2u) << text;
    EXPECT_EQ(log.count("duration: 0 secs)\n"), 2u) << text;
    EXPECT_EQ(text.find("\\n"), std::string::npos) << text;
}

TEST_F(ZadozIradProgress, SilentLoggerStillEndsTheThread) {
    LogCapture log;
    LogCapture::logger().setLogLevel(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, true);
    run_->props_.props().report_progress_ = 30;
    std::thread t([this] { run_->doReportProgress(); });  // the mutex is free: over after one wait
    t.join();
    EXPECT_EQ(log.text(), "");
}
