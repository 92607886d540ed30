#include "qrn/common/utils/CaptureStdHandle.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/StackTrace.h"

namespace {

std::mutex g_mutex;
std::vector<std::string> g_lines;
std::vector<std::string> g_other;

void collect(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.push_back(line);
}

void collectOther(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_other.push_back(line);
}

std::vector<std::string> taken() {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<std::string> out;
    out.swap(g_lines);
    return out;
}

size_t count() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines.size();
}

bool waitForLines(size_t n) {
    for (int i = 0; i < 2000 && count() < n; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return count() >= n;
}

void put(int fd, const std::string& text) {
    ASSERT_EQ(static_cast<ssize_t>(text.size()), ::write(fd, text.data(), text.size()));
}

std::string readFile(const std::string& path) {
    std::ifstream in(path.c_str());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Points a standard descriptor at a scratch file for the test and back afterwards.
class Redirect {
public:
    explicit Redirect(int fd) : fd_(fd) {
        char name[] = "/tmp/kdrcapXXXXXX";
        const int file = ::mkstemp(name);
        path_ = name;
        std::fflush(fd == 1 ? stdout : stderr);
        saved_ = ::dup(fd);
        ::dup2(file, fd);
        ::close(file);
    }
    ~Redirect() {
        std::fflush(fd_ == 1 ? stdout : stderr);
        ::dup2(saved_, fd_);
        ::close(saved_);
        ::unlink(path_.c_str());
    }
    std::string text() const { return readFile(path_); }

private:
    int fd_;
    int saved_;
    std::string path_;
};

TEST(CaptureStd, LinesReachTheCallbackWhole) {
    // The test runner's own buffered output must not land in the capture.
    std::fflush(stdout);
    Redirect file(1);
    ASSERT_EQ(CAPTURE_SUCCESS, captureStdOut(&collect));
    EXPECT_EQ(CAPTURE_ALREADY_CAPTURED, captureStdOut(&collectOther));

    put(1, "a\nb");
    ASSERT_TRUE(waitForLines(1));
    put(1, "c\n\n\nx\r\nfirst\nsecond\n");
    put(1, "split ");
    put(1, "over writes\n");
    const std::string longLine(10000, 'L');
    put(1, longLine + "\n");
    // A line that never ends is handed on in pieces of the longest line.
    const std::string endless(CAPTURE_MAX_LINE + 100, 'E');
    put(1, endless);
    std::printf("via stdio\n");
    std::fflush(stdout);
    ASSERT_TRUE(waitForLines(11));
    restoreStdOut();
    restoreStdOut();  // idle: nothing happens

    const std::vector<std::string> got = taken();
    const std::vector<std::string> expected = {
        "a", "bc", "", "", "x\r", "first", "second", "split over writes", longLine,
        std::string(CAPTURE_MAX_LINE, 'E'),
        std::string(100, 'E') + "via stdio"};
    ASSERT_EQ(expected.size(), got.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i], got[i]) << i;
    }
    EXPECT_TRUE(g_other.empty());

    // Restored: the earlier destination receives the text again; nothing captured
    // leaked into it, and a new capture works with a new pipe.
    put(1, "after\n");
    EXPECT_EQ("after\n", file.text());
    ASSERT_EQ(CAPTURE_SUCCESS, captureStdOut(&collect));
    put(1, "again\n");
    ASSERT_TRUE(waitForLines(1));
    restoreStdOut();
    EXPECT_EQ(std::vector<std::string>{"again"}, taken());
    EXPECT_EQ("after\n", file.text());
}

// Lines at the length where the reader starts cutting: a line of exactly the limit is
// one log line, not that line and an empty one after it; one byte more is two lines.
TEST(CaptureStd, LinesAtTheLengthLimit) {
    const size_t max = CAPTURE_MAX_LINE;
    struct Case {
        size_t length;
        std::vector<size_t> pieces;
    } cases[] = {
        {max - 1, {max - 1}},
        {max, {max}},
        {max + 1, {max, 1}},
        {max + 2, {max, 2}},
        {2 * max, {max, max}},
        {2 * max + 1, {max, max, 1}},
    };
    // Checked once standard output is back: the test runner reports there.
    std::vector<std::vector<std::string>> got;
    std::string leaked;
    std::fflush(stdout);
    {
        Redirect file(1);
        for (const auto& c : cases) {
            // Whole in one write, and again in writes that end at the edge of the limit.
            for (int split = 0; split < 2; ++split) {
                if (captureStdOut(&collect) != CAPTURE_SUCCESS) break;
                const std::string line(c.length, 'M');
                if (split == 0) {
                    put(1, line + "\nend\n");
                } else {
                    put(1, line.substr(0, max - 1));
                    put(1, line.substr(max - 1, 1));
                    if (c.length > max) put(1, line.substr(max));
                    put(1, "\n");
                    put(1, "end\n");
                }
                waitForLines(c.pieces.size() + 1);
                restoreStdOut();
                got.push_back(taken());
            }
        }
        leaked = file.text();
    }
    ASSERT_EQ(2 * (sizeof(cases) / sizeof(cases[0])), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        const Case& c = cases[i / 2];
        std::vector<size_t> sizes;
        for (const std::string& line : got[i]) sizes.push_back(line.size());
        std::vector<size_t> expected = c.pieces;
        expected.push_back(3);
        EXPECT_EQ(expected, sizes) << "line of " << c.length << (i % 2 ? ", split" : ", one write");
        for (size_t j = 0; j + 1 < got[i].size(); ++j) {
            EXPECT_EQ(std::string::npos, got[i][j].find_first_not_of('M')) << j;
        }
        EXPECT_EQ("end", got[i].empty() ? std::string() : got[i].back());
    }
    EXPECT_EQ("", leaked);
}

// What the log receives, as the daemon wires it: every captured byte, none of them cut
// away by the logger's own length limit.
KeldoraLogger* g_log = nullptr;

void logLine(const std::string& line) {
    g_log->log(KELDORA_CATEGORY_STDOUT, KELDORA_INFO, "%s", line.c_str());
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.push_back(line);
}

TEST(CaptureStd, LongLinesReachTheLogWhole) {
    std::ostringstream text;
    KeldoraLogger logger;
    logger.init(&text);
    logger.enableLogHeader(false);
    g_log = &logger;
    std::string lines;
    std::fflush(stdout);
    {
        Redirect file(1);
        for (size_t length : {CAPTURE_MAX_LINE, size_t(64 * 1024), size_t(64 * 1024 + 1), size_t(200 * 1024)}) {
            if (captureStdOut(&logLine) != CAPTURE_SUCCESS) break;
            std::string line(length, 'L');
            line[length - 1] = 'Z';
            put(1, line + "\n");
            waitForLines((length + CAPTURE_MAX_LINE - 1) / CAPTURE_MAX_LINE);
            restoreStdOut();
            taken();
            lines += line;
        }
    }
    g_log = nullptr;
    // Pieces of a long line follow each other in the log; joined, they are the line.
    std::string logged = text.str();
    logged.erase(std::remove(logged.begin(), logged.end(), '\n'), logged.end());
    EXPECT_EQ(std::string::npos, logged.find("..."));
    EXPECT_EQ(lines.size(), logged.size());
    EXPECT_TRUE(lines == logged);
}

TEST(CaptureStd, FailedDuplicateChangesNothing) {
    std::fflush(stdout);
    const int saved = ::dup(1);
    ::close(1);
    EXPECT_EQ(CAPTURE_DUP_FAILED, captureStdOut(&collect));
    ::dup2(saved, 1);
    ::close(saved);
    ASSERT_EQ(CAPTURE_SUCCESS, captureStdOut(&collect));
    restoreStdOut();
}

TEST(CaptureStd, LoggerFallbackWritesToTheSavedStandardError) {
    Redirect file(2);
    ASSERT_EQ(CAPTURE_SUCCESS, captureStdErr(&collect));
    KeldoraLogger logger;  // not initialised: lines go to the standard error stream
    logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "fallback line");
    put(2, "raw\n");
    ASSERT_TRUE(waitForLines(1));
    restoreStdErr();
    EXPECT_EQ(std::vector<std::string>{"raw"}, taken());
    const std::string text = file.text();
    EXPECT_NE(std::string::npos, text.find("GEN-WARN  ")) << text;
    EXPECT_NE(std::string::npos, text.find("] fallback line\n")) << text;
    EXPECT_EQ(std::string::npos, text.find("raw"));
}

TEST(CaptureStd, StackTraceIsEmptyHere) {
    EXPECT_TRUE(GetStackTrace(true, 1, 16).empty());
}

}  // namespace
