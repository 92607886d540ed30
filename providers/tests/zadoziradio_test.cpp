// The copy engine's standard input and the parsing of its output lines.

#include <gtest/gtest.h>

#include "providers/ZadozIradIO.h"
#include "providers/tests/SyncerTestSupport.h"
#include "qrn/common/utils/tests/LogCapture.h"

using namespace syncer_test;

namespace {

TEST(ZadozIradStdInTest, KeysInByteOrderValuesInTheirOwnOrder) {
    ZadozIradStdIn in;
    EXPECT_FALSE(in.hasData());
    EXPECT_EQ("\n", in.read());
    in.add("--start", "/srv/data").add("--exclude", std::vector<std::string>{"*.o", "core"});
    in.add("--Z", "upper");
    EXPECT_TRUE(in.hasData());
    EXPECT_EQ("--Z\nupper\n--exclude\n*.o\n--exclude\ncore\n--start\n/srv/data\n\n", in.read());
}

TEST(ZadozIradStdInTest, ALaterListReplacesAnEarlierOneButEmptyOrUnreadableValuesDoNot) {
    test_support::LogCapture log(KELDORA_WARN);
    ZadozIradStdIn in;
    in.add("--prune", std::vector<std::string>{"/a"});
    in.add("--prune", std::vector<std::string>{});
    EXPECT_EQ("--prune\n/a\n\n", in.read());
    in.add("--prune", std::vector<std::string>{"/b", "", "/c\n--password\nx"});
    EXPECT_EQ("--prune\n/b\n\n", in.read());
    in.add("--prune", std::vector<std::string>{"", "two\nlines"});
    EXPECT_EQ("--prune\n/b\n\n", in.read());
    EXPECT_EQ(4u, log.count("leaving out an empty or multi-line value of --prune"));
    EXPECT_FALSE(log.has("--password\nx"));
}

class StdOutTest : public ::testing::Test {
protected:
    StdOutTest() : syncer_(volumeSet("v", {}), "", {}), out_(syncer_, syncer_.liveResult(), skipped_) {}
    ExecutionResult result() {
        ExecutionResult r;
        syncer_.getExecutionResult(r);
        return r;
    }

    TestSyncer syncer_;
    std::map<std::string, std::vector<std::string>> skipped_;
    ZadozIradStdOut out_;
};

TEST_F(StdOutTest, TheMessageStartsAfterTheEnginesOwnHeader) {
    const std::pair<const char*, size_t> cases[] = {
        {"2026-12-27 04:00:00 [INFO]   Copied 1 files (5 bytes)", 29},
        {"2026-x [INFO] y", 14},
        {"2026- no bracket", 0},
        {"Copied 1 files (5 bytes)", 0},
        {"202", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.second, ZadozIradStdOut::findStartOfMessage(c.first)) << c.first;
    const std::pair<const char*, bool> progress[] = {
        {"[1] 12.34% (x)", true}, {"[12] .5%", true}, {"[1] 7.%", true}, {"[] 1.0%", false},
        {"[1]  1.0%", false},     {"[1] 10%", false}, {"1] 1.0%", false}, {"[1] 1.0", false},
    };
    for (const auto& c : progress) EXPECT_EQ(c.second, ZadozIradStdOut::isProgressMessage(c.first)) << c.first;
}

TEST_F(StdOutTest, SizesAndCountsKeepTheLastNonZeroFigure) {
    for (const char* line : {"Application-size: 100\n", "Application-size: 0\n", "Application-Reserved-size: 200\n",
                             "Bytes Copied: 300 bytes\n", "Copied 2 files (400 bytes)\n", "Copied 2 files (0 bytes)\n",
                             "Copied files (999 bytes)\n", "Examined 5 directories\n", "Examined 0 directories\n",
                             "Examined 6 files (600 bytes)\n", "Byte count with files rounded up to 4K: 8192 bytes\n"})
        out_.write(line);
    EXPECT_EQ(100u, syncer_.getMdlApplicationSize());
    EXPECT_EQ(200u, syncer_.getMdlApplicationReservedSpace());
    EXPECT_EQ(400u, syncer_.getMdlBytesCopied());
    EXPECT_EQ(0u, syncer_.getDirsExamined());
    EXPECT_EQ(6u, syncer_.getFilesExamined());
    EXPECT_EQ(600u, syncer_.getFileBytesExamined());
    EXPECT_EQ(8192u, syncer_.getFileBytesExaminedRounded());
}

TEST_F(StdOutTest, ProgressNeverFallsAndBytesOnlyGrow) {
    out_.write("[1] 0.50% (a) (stats: 100 bytes; duration: 2 secs)\n");
    EXPECT_EQ(0, result().getProgress());
    EXPECT_EQ(100u, result().getDatacopied());
    out_.write("[1] 10.00% (a) (stats: 90 bytes; duration: 9 secs)\n");
    EXPECT_EQ(10, result().getProgress());
    EXPECT_EQ(100u, result().getDatacopied());
    EXPECT_EQ(2.0, result().getDuration());
    out_.write("[1] 9.99% (a) (stats: 500 bytes)\n");
    EXPECT_EQ(10, result().getProgress());
    EXPECT_EQ(100u, result().getDatacopied());
    out_.write("2026-12-27 [INFO] [1] 55.10% (stats: 700 bytes; duration: 4 secs)\n");
    EXPECT_EQ(55, result().getProgress());
    EXPECT_EQ(700u, result().getDatacopied());
    EXPECT_EQ(4.0, result().getDuration());
}

// A whole progress line as the engine writes it, behind its own log header.
TEST_F(StdOutTest, AnEngineProgressLineBehindItsLogHeaderIsRead) {
    out_.write("2026-12-29 18:07:30.159 GEN-INFO  [140324087260864] [3] 42.73% (3.05 GiB / 7.14 GiB; 286 MiB "
               "copied; 286 MiB verified; 286.10 examined MiB/s; 1 files/s; 286.10 copied MiB/s) (f: 1/1/1/0; d: "
               "1/0/1/0/0) (sr: 12/0.1; tr: 0/0; tw: 3/0.0) (se: 0/0; te: 0/0; ss: 0/0; ts: 0/0; so: 0/0; to: 0/0; "
               "ac: 0/0) (stats: 300000000 bytes; duration: 3 secs)\n");
    EXPECT_EQ(42, result().getProgress());
    EXPECT_EQ(300000000u, result().getDatacopied());
    EXPECT_EQ(3.0, result().getDuration());
}

TEST_F(StdOutTest, ErrorsAreAddedOnceAndSkippedFilesNeedAReason) {
    out_.write("ErrorInfo:  disk full \r\n");
    out_.write("ErrorInfo: disk full\n");
    out_.write("ErrorInfo: \n");
    out_.write("ErrorInfo: bad inode\n");
    EXPECT_EQ("disk full. bad inode", result().getErrorMsg());
    out_.write("SkippedFile: /a b\topen by another\n");
    out_.write("SkippedFile: /c\n");
    out_.write("SkippedFile:/d\topen by another\n");
    EXPECT_EQ((std::map<std::string, std::vector<std::string>>{{"open by another", {"/a b", "/d"}}}), skipped_);
}

TEST_F(StdOutTest, TwoLinesInOneWriteAreLoggedAndNotParsed) {
    test_support::LogCapture log(KELDORA_INFO);
    out_.write("Copied 1 files (5 bytes)\nApplication-size: 9\n");
    EXPECT_TRUE(log.has("More than one line of output was passed to ZadozIradStdOut::write"));
    EXPECT_TRUE(log.has("Application-size: 9"));
    EXPECT_EQ(0u, syncer_.getMdlBytesCopied());
    EXPECT_EQ(0u, syncer_.getMdlApplicationSize());
    out_.write("Copied 1 files (5 bytes)");  // a last line without its line end
    EXPECT_EQ(5u, syncer_.getMdlBytesCopied());
}

}  // namespace
