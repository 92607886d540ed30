#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "zadozirad/src/ChangeListFile.h"

namespace fs = boost::filesystem;

namespace {

const std::string kSummary0 = "total: 0 create: 0 delete: 0 content: 0 metadata: 0 rename: 0 fullscan: 0\n";

std::string summary(int total, int deletes) {
    return "total: " + std::to_string(total) + " create: x delete: " + std::to_string(deletes) +
           " content: 0 metadata: 0 rename: 0 fullscan: 0\n";
}

class ChangeListFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/changelistfile_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        KeldoraLogger& logger = KeldoraSingleton<KeldoraLogger>::ref();
        logger.init(&log_);
        for (int c = 0; c < KELDORA_CATEGORY_COUNT; ++c)
            logger.setLogLevel(static_cast<KELDORA_LOGGER_CATEGORY>(c), KELDORA_WARN, true);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Validates and replays `content`; the records seen are kept in records_.
    int replay(const std::string& content) {
        log_.str("");
        records_.clear();
        waits_ = 0;
        const fs::path file = dir_ / "changes";
        std::ofstream(file.string(), std::ios::binary | std::ios::trunc) << content;
        ChangeListFile list(file, stop_);
        int r = list.validate();
        if (r != 0)
            return r;
        return list.readRecords(
            [this](char type, uint64_t line, const fs::path& old, const fs::path& name) {
                records_.push_back(std::string(1, type) + std::to_string(line) + " " + old.string() + "|" + name.string());
                if (stopAfter_ && records_.size() == stopAfter_)
                    stop_ = true;
                return 0;
            },
            [this] {
                ++waits_;
                return true;
            });
    }
    bool logged(const std::string& text) const { return log_.str().find(text) != std::string::npos; }

    fs::path dir_;
    std::stringstream log_;
    std::vector<std::string> records_;
    int waits_ = 0;
    size_t stopAfter_ = 0;
    std::atomic<bool> stop_{false};
};

} // namespace

TEST_F(ChangeListFileTest, FramingFailures) {
    const struct {
        std::string content;
        const char* message;
    } cases[] = {
        {"", "Failed to read the first line in"},
        {"DOC_START 3\n" + kSummary0 + "DOC_END\n", "Unrecognized header (DOC_START 3) in"},
        {"DOC_START 4\nDOC_END\n", "Failed seeking backwards in"},
        {"DOC_START 4\n" + kSummary0 + "DOC_END\n\n", "Unrecognized footer () in"},
        {"DOC_START 4\n" + kSummary0 + "DOC_ENX\n", "Unrecognized footer (DOC_ENX)"},
        {"DOC_START 4\ntotal:  0 create: 0 delete: 0 content: 0 metadata: 0 rename: 0 fullscan: 0\nDOC_END\n",
         "Unrecognized summary"},
        {"DOC_START 4\ntotal: 0 create: 0 delete: 0 content: 0 metadata: 0 rename: 0 full: 0\nDOC_END\n",
         "Unrecognized summary"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        EXPECT_EQ(replay(c.content), 51);
        EXPECT_TRUE(logged(c.message)) << log_.str();
    }
    ChangeListFile missing(dir_ / "none", stop_);
    EXPECT_EQ(missing.validate(), 51);
}

TEST_F(ChangeListFileTest, ValidFiles) {
    EXPECT_EQ(replay("DOC_START 4\n" + kSummary0 + "DOC_END\n"), 0);
    EXPECT_TRUE(records_.empty());
    EXPECT_EQ(replay("DOC_START 42 more\n" + kSummary0 + "DOC_END"), 0); // prefix tests, no final newline

    EXPECT_EQ(replay("DOC_START 4\nD\t\t/gone\nCxyz\t\t/a\nR\t/old\\tname\t/new\\101\\777\n*\t\t\n*\t\t\nM\t\t\n" +
                     summary(4, 1) + "DOC_END\n"),
              0);
    EXPECT_EQ(records_, (std::vector<std::string>{"D0 |/gone", "C1 |/a", "R2 /old\tname|/newA\xff", "M5 |"}));
    EXPECT_EQ(waits_, 0); // two toggles leave waiting off
}

TEST_F(ChangeListFileTest, RecordFailures) {
    const struct {
        std::string records;
        int total, deletes;
        const char* message;
    } cases[] = {
        {"X\t\t/a\n", 1, 0, "Error: Unrecognized change type X found: X\t\t/a"},
        {"\n", 1, 0, "Error: Malformed line () in"},
        {"C\t/a\n", 1, 0, "Error: Malformed line (C\t/a) in"},
        {"C\t\t/a\t\n", 1, 0, "Error: Malformed line, more than two tabs"},
        {"D\t\t/a\nD\t\t/b\n", 2, 1, "Error: Found a delete on line 1 when one is not expected: D\t\t/b"},
        {"=\t\t\nD\t\t/b\n", 1, 1, "Error: Found a delete on line 1 when one is not expected"},
        {"C\t\t/a\n*\t\t\n=\t\t\n", 2, 0, "Error: Change list should have 2 total entries but 1 were found"},
        {"C\t\t/a/../../etc\n", 1, 0, "Error: Malformed line (C\t\t/a/../../etc) in"},
        {"C\t\t/a\\0b\n", 1, 0, "Error: Malformed line"},
        {"R\t..\t/b\n", 1, 0, "Error: Malformed line"},
        // A summary is the last line but one: records after another one are not dropped.
        {"C\t\t/a\n" + summary(1, 0) + "C\t\t/b\n", 1, 0, "Error: Malformed line (total: 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.records);
        EXPECT_EQ(replay("DOC_START 4\n" + c.records + summary(c.total, c.deletes) + "DOC_END\n"), 51);
        EXPECT_TRUE(logged(c.message)) << log_.str();
    }
}

TEST_F(ChangeListFileTest, WaitsAndStop) {
    EXPECT_EQ(replay("DOC_START 4\nC\t\t/a\n=\t\t\n*\t\t\nC\t\t/b\nC\t\t/c\n" + summary(3, 0) + "DOC_END\n"), 0);
    EXPECT_EQ(waits_, 3); // the barrier, then one wait per record while waiting is on
    EXPECT_EQ(records_.size(), 3u);

    // Stopped: the count test is not made.
    stopAfter_ = 1;
    EXPECT_EQ(replay("DOC_START 4\nC\t\t/a\nC\t\t/b\n" + summary(5, 0) + "DOC_END\n"), 0);
    EXPECT_EQ(records_.size(), 1u);
    stop_ = false;
    stopAfter_ = 0;

    EXPECT_THROW(replay("DOC_START 4\nC\t\t/a\\q\n" + summary(1, 0) + "DOC_END\n"), std::runtime_error);
    EXPECT_THROW(replay("DOC_START 4\n" + std::string("total: x create: 0 delete: 0 content: 0 metadata: 0 rename: 0 fullscan: 0\n") +
                        "DOC_END\n"),
                 std::invalid_argument);
}

TEST_F(ChangeListFileTest, CountsAreDecimalDigitsOnly) {
    // A minus sign would wrap to 2^64 - 1 and let a delete stand anywhere in the list.
    for (const char* count : {"-1", "1x", "+1", "0x1", ""}) {
        SCOPED_TRACE(count);
        const std::string bad = std::string("total: 2 create: 0 delete: ") + count +
                                " content: 0 metadata: 0 rename: 0 fullscan: 0\n";
        EXPECT_THROW(replay("DOC_START 4\nC\t\t/a\nD\t\t/b\n" + bad + "DOC_END\n"), std::invalid_argument);
        EXPECT_TRUE(records_.empty());
    }
    EXPECT_EQ(replay("DOC_START 4\nD\t\t/a\n" + std::string("total: 1 create: 0 delete: 18446744073709551615 content: 0 "
                                                          "metadata: 0 rename: 0 fullscan: 0\nDOC_END\n")),
              0);
    EXPECT_EQ(records_, std::vector<std::string>{"D0 |/a"});
    EXPECT_THROW(replay("DOC_START 4\n" + std::string("total: 18446744073709551616 create: 0 delete: 0 content: 0 "
                                                     "metadata: 0 rename: 0 fullscan: 0\nDOC_END\n")),
                 std::out_of_range);
}
