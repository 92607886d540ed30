/*
 * Runs KeldoraLogger against a string stream or a temporary file, splits what it wrote into lines
 * and compares them with regular expressions or exact text. Most tests build their own logger; the
 * macro test has to use the shared singleton, because KDR_LOG names no logger. init comes before
 * the logging, and after a failed init the lines go to standard error. Header modifiers act by
 * being alive, so the nested scopes in the tests are part of what is tested. Clearing the stream
 * with str("") between cases keeps the line counts to one case.
 */
#include "qrn/common/utils/KeldoraLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

namespace {

// A closing newline adds no empty element and empty text gives an empty vector, so the size is the
// number of log lines. Blank lines in the middle stay as empty strings.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        out.push_back(line);
    }
    return out;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path.c_str());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Includes the blank after the milliseconds, so a match is 24 characters long: 10 for the date, 1
// blank, 12 for the time, 1 blank. The modifier test cuts its lines there.
const std::string TIME_RE = "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} ";

std::string tid() {
    return std::to_string(KeldoraLogger::getThreadId());
}

bool matches(const std::string& line, const std::string& pattern) {
    return std::regex_match(line, std::regex(pattern));
}

// Deletes the directory with its contents at the end of the scope. A logger writing there is
// declared after it, so that reverse destruction ends the logger first.
class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/kdrlogXXXXXX";
        path_ = ::mkdtemp(name);
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class Modifier : public KeldoraLoggerHeaderModifier {
public:
    explicit Modifier(const std::string& text) : text_(text) {}
    void addToHeader(KELDORA_LOGGER_CATEGORY, KELDORA_LOGGER_SEVERITY, char* header,
                     size_t length) override {
        // Passing the text as an argument keeps a percent sign in it from being read as a format.
        // snprintf writes at most length - 1 characters and a closing zero, so long text cannot
        // overrun the header.
        std::snprintf(header, length, "%s", text_.c_str());
    }

private:
    std::string text_;
};

TEST(Logger, HeaderLineHasTheFixedForm) {
    KeldoraLogger logger;
    std::ostringstream out;
    logger.init(&out);
    logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "hello %s %d", "x", 5);
    logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR, "bad");
    logger.log(KELDORA_CATEGORY_ZADOZIRAD, KELDORA_WARN, "w");
    logger.log(KELDORA_CATEGORY_CSV, KELDORA_INFO, "c");
    const std::vector<std::string> got = lines(out.str());
    ASSERT_EQ(4u, got.size());
    // Severity names are padded to five characters: INFO and WARN are followed by two blanks,
    // ERROR by one, and the bracket stays in the same column.
    EXPECT_TRUE(matches(got[0], TIME_RE + "GEN-INFO  \\[" + tid() + "\\] hello x 5")) << got[0];
    EXPECT_TRUE(matches(got[1], TIME_RE + "GEN-ERROR \\[" + tid() + "\\] bad")) << got[1];
    EXPECT_TRUE(matches(got[2], TIME_RE + "SCP-WARN  \\[\\d+\\] w")) << got[2];
    EXPECT_TRUE(matches(got[3], TIME_RE + "CSV-INFO  \\[\\d+\\] c")) << got[3];
    // glibc thread ids are 64-bit values, printed whole.
    EXPECT_EQ(static_cast<int64_t>(static_cast<uint64_t>(pthread_self())), KeldoraLogger::getThreadId());
}

TEST(Logger, SeverityNamesAndTable) {
    EXPECT_STREQ("TRACE3", SeverityAsString(KELDORA_TRACE3));
    EXPECT_STREQ("ERROR", SeverityAsString(KELDORA_ERROR));
    EXPECT_STREQ("<unknown>", SeverityAsString(KELDORA_PASSTHROUGH));
    EXPECT_STREQ("<unknown>", SeverityAsString(static_cast<KELDORA_LOGGER_SEVERITY>(0)));
    for (int i = 0; i < KELDORA_CATEGORY_COUNT; ++i) {
        EXPECT_EQ(i, CATEGORY_INFO[i].category);
        EXPECT_EQ(3u, std::strlen(CATEGORY_INFO[i].abbreviation));
    }
    EXPECT_STREQ("Log.ZadozIrad", CATEGORY_INFO[KELDORA_CATEGORY_ZADOZIRAD].configName);
}

TEST(Logger, MessageIsSplitCleanedAndCut) {
    KeldoraLogger logger;
    std::ostringstream out;
    logger.init(&out);
    // A newline splits, a carriage return vanishes without splitting, closing newlines are dropped
    // and an empty line in the middle stays. Text that is empty or nothing but newlines still
    // gives one line, with an empty body.
    struct Case {
        std::string text;
        std::vector<std::string> bodies;
    } cases[] = {
        {"a\r\nb", {"a", "b"}},
        {"x\ry", {"xy"}},
        {"t\n\n\n", {"t"}},
        {"one\n\nthree", {"one", "", "three"}},
        {"", {""}},
        {"\n\n", {""}},
    };
    for (const Case& c : cases) {
        out.str("");
        logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s", c.text);
        const std::vector<std::string> got = lines(out.str());
        ASSERT_EQ(c.bodies.size(), got.size()) << c.text;
        for (size_t i = 0; i < got.size(); ++i) {
            // The body becomes part of a pattern, so its special characters are escaped first: $&
            // stands for the matched character, which would turn a.b into a\.b.
            EXPECT_TRUE(matches(got[i], TIME_RE + "GEN-INFO  \\[\\d+\\] " + std::regex_replace(c.bodies[i], std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&")))
                << got[i];
        }
        // Every line of one message carries the same header.
        if (got.size() > 1) {
            // The compared part includes the milliseconds, so the header has to be made once per
            // message; made anew for each line, it could differ.
            EXPECT_EQ(got[0].substr(0, got[0].find(']') + 2), got[1].substr(0, got[1].find(']') + 2));
        }
    }

    // The longest body that passes whole has 65535 characters. One more is cut to 65532 plus three
    // dots, again 65535, so the dots count towards the limit.
    const std::string exact(65535, 'a');
    out.str("");
    logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s", exact);
    std::string body = lines(out.str())[0];
    body = body.substr(body.find(']') + 2);
    EXPECT_EQ(exact, body);

    out.str("");
    logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s", exact + "b");
    body = lines(out.str())[0];
    body = body.substr(body.find(']') + 2);
    EXPECT_EQ(std::string(65532, 'a') + "...", body);
}

TEST(Logger, OneLineArgumentsKeepAValueOnItsLine) {
    KeldoraLogger logger;
    std::ostringstream out;
    logger.init(&out);
    logger.setOneLineArguments(true);
    const boost::filesystem::path name("/d/b\nBytes Copied: 5 bytes");
    logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s", std::string("a\nb"));
    // The format's own line break still splits; only the value's is written out.
    logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Processing %s\n  done", name);
    logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s", "x\n\ny");
    // Three calls give four lines, because the second call's format has a break of its own. A
    // break inside a value shows as a backslash and an n, and two in a row show as two such pairs.
    const std::vector<std::string> want = {"a\\nb", "Processing /d/b\\nBytes Copied: 5 bytes", "  done",
                                           "x\\n\\ny"};
    const std::vector<std::string> got = lines(out.str());
    ASSERT_EQ(want.size(), got.size()) << out.str();
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(want[i], got[i].substr(got[i].find(']') + 2));
    }
    // Outside the logger, and with the setting off, a text is formatted as it is.
    EXPECT_EQ("a\nb", strings::format("%s", std::string("a\nb")));
    logger.setOneLineArguments(false);
    out.str("");
    logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s", name);
    EXPECT_EQ(2u, lines(out.str()).size());
}

TEST(Logger, FiltersByCategoryAndSeverity) {
    KeldoraLogger logger;
    std::ostringstream out;
    logger.init(&out);
    EXPECT_TRUE(logger.isLogEnabled(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG));
    EXPECT_FALSE(logger.isLogEnabled(KELDORA_CATEGORY_GENERIC, KELDORA_TRACE));
    EXPECT_FALSE(logger.isLogEnabled(KELDORA_CATEGORY_POOL, KELDORA_DEBUG));
    EXPECT_TRUE(logger.isLogEnabled(KELDORA_CATEGORY_POOL, KELDORA_INFO));
    EXPECT_TRUE(logger.isLogEnabled(static_cast<KELDORA_LOGGER_CATEGORY>(42), KELDORA_TRACE3));
    logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_TRACE, "hidden");
    EXPECT_EQ("", out.str());

    for (int i = 0; i < KELDORA_CATEGORY_COUNT; ++i) {
        logger.setLogLevel(static_cast<KELDORA_LOGGER_CATEGORY>(i), KELDORA_ERROR, true);
    }
    EXPECT_EQ("", out.str()) << "silent changes log nothing";
    // PASSTHROUGH gets through even with the category at ERROR, where WARN is stopped.
    EXPECT_TRUE(logger.isLogEnabled(KELDORA_CATEGORY_CBT, KELDORA_PASSTHROUGH));
    EXPECT_FALSE(logger.isLogEnabled(KELDORA_CATEGORY_CBT, KELDORA_WARN));

    // Change messages are INFO lines of the LOGGER category, so its level must admit INFO first.
    // GENERIC is at ERROR already, so the next call writes nothing; the move to TRACE then writes
    // one line.
    logger.setLogLevel(KELDORA_CATEGORY_LOGGER, KELDORA_INFO, true);
    logger.setLogLevel(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR, false);
    EXPECT_EQ("", out.str()) << "no change, no line";
    logger.setLogLevel(KELDORA_CATEGORY_GENERIC, KELDORA_TRACE, false);
    std::vector<std::string> got = lines(out.str());
    ASSERT_EQ(1u, got.size());
    EXPECT_TRUE(matches(got[0], TIME_RE + "LOG-INFO  \\[\\d+\\] Log level for GENERIC changed from ERROR to TRACE"))
        << got[0];
    logger.setLogLevel(KELDORA_CATEGORY_LOGGER, KELDORA_WARN, true);
    logger.setLogLevel(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, false);
    EXPECT_EQ(1u, lines(out.str()).size()) << "LOGGER above INFO hides the change";
}

TEST(Logger, PassLinesAndHeaderSwitch) {
    KeldoraLogger logger;
    std::ostringstream out;
    logger.init(&out);
    Modifier job("JOB7");
    const std::string copied = "2024-01-31 13:45:07.123 SCP-INFO  [99] ";
    // Modifier text goes into a passed line only behind a complete copied header. If the blank
    // after the bracket or the milliseconds are missing, the line is taken as plain text and goes
    // out unchanged.
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {"plain child line", "plain child line"},
        {copied + "copied", copied + "JOB7 copied"},
        {"2024-01-31 13:45:07.123 SCP-INFO  [99]x", "2024-01-31 13:45:07.123 SCP-INFO  [99]x"},
        {"2024-01-31 13:45:07 no millis] x", "2024-01-31 13:45:07 no millis] x"},
    };
    for (const Case& c : cases) {
        out.str("");
        logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_PASSTHROUGH, "%s", c.text);
        EXPECT_EQ(c.expected + "\n", out.str());
    }
    // The modifier is still alive here, so switching the header off drops its text too.
    logger.enableLogHeader(false);
    out.str("");
    logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "bare");
    EXPECT_EQ("bare\n", out.str());
}

TEST(Logger, HeaderModifiersFollowTheThreadId) {
    KeldoraLogger logger;
    std::ostringstream out;
    logger.init(&out);
    {
        Modifier a("A");
        // Stands between A and B, yet the expected line has a single blank there: an empty text
        // must leave no gap. The others appear in order of construction.
        Modifier empty("");
        {
            Modifier b("B");
            logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "both");
            // Modifiers belong to the thread that made them, so this line shows neither A nor B.
            // Joining at once keeps it second in the stream, where got[1] expects it.
            std::thread other([&logger] { logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "other"); });
            other.join();
        }
        logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "outer");
        // A modifier that fills the header is cut within the 256-byte buffer.
        Modifier big(std::string(400, 'z'));
        logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "big");
    }
    logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "none");
    const std::vector<std::string> got = lines(out.str());
    ASSERT_EQ(5u, got.size());
    EXPECT_TRUE(matches(got[0], TIME_RE + "GEN-INFO  \\[\\d+\\] A B both")) << got[0];
    EXPECT_TRUE(matches(got[1], TIME_RE + "GEN-INFO  \\[\\d+\\] other")) << got[1];
    EXPECT_TRUE(matches(got[2], TIME_RE + "GEN-INFO  \\[\\d+\\] A outer")) << got[2];
    // The buffer's last byte is the closing zero, which leaves 255 characters. The run of z also
    // takes the room of the separating blank, so the text starts directly at position 255.
    EXPECT_EQ(255u + 3u, got[3].size()) << "255 header characters, then the text";
    EXPECT_EQ("big", got[3].substr(255));
    EXPECT_TRUE(matches(got[4], TIME_RE + "GEN-INFO  \\[\\d+\\] none")) << got[4];
}

TEST(Logger, HeaderModifierTextStaysOnTheHeaderLine) {
    // A job name comes from a request: whatever it holds, every line written still
    // starts with the logger's own header.
    KeldoraLogger logger;
    std::ostringstream out;
    logger.init(&out);
    // A control character becomes one question mark, so a carriage return and newline give two.
    // Printable characters, brackets included, are kept.
    struct Case {
        std::string name;
        std::string shown;
    } cases[] = {
        {"J\n2024-01-31 13:45:07.123 GEN-ERROR [1] forged", "J?2024-01-31 13:45:07.123 GEN-ERROR [1] forged"},
        {"a\r\nb", "a??b"},
        {"\x1b[2Kx\x7f", "?[2Kx?"},
        {"Job_12\t", "Job_12?"},
        {"plain Job_5", "plain Job_5"},
    };
    for (const Case& c : cases) {
        out.str("");
        {
            Modifier job(c.name);
            logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "text");
            logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_PASSTHROUGH, "%s",
                       "2024-01-31 13:45:07.123 SCP-INFO  [99] child");
        }
        const std::vector<std::string> got = lines(out.str());
        ASSERT_EQ(2u, got.size()) << out.str();
        EXPECT_TRUE(matches(got[0].substr(0, 24), TIME_RE)) << got[0];
        EXPECT_EQ("GEN-INFO  [" + tid() + "] " + c.shown + " text", got[0].substr(24)) << got[0];
        EXPECT_EQ("2024-01-31 13:45:07.123 SCP-INFO  [99] " + c.shown + " child", got[1]);
    }
}

TEST(Logger, MacroKeepsErrnoAndSkipsArgumentsWhenOff) {
    KeldoraLogger& logger = KeldoraSingleton<KeldoraLogger>::ref();
    std::ostringstream out;
    logger.init(&out);
    int evaluated = 0;
    auto count = [&evaluated]() { return ++evaluated; };
    errno = 42;
    // GENERIC stops TRACE here, so the macro must check the level before it evaluates the
    // arguments; otherwise count() would run.
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_TRACE, "off %d", count());
    EXPECT_EQ(0, evaluated);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "on %d", count());
    EXPECT_EQ(1, evaluated);
    EXPECT_EQ(42, errno);
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "no arguments");
    EXPECT_EQ(2u, lines(out.str()).size());
    EXPECT_TRUE(KeldoraLogger::isInitialized());

    // A file whose writes fail: errno is still what it was.
    ASSERT_EQ(0, logger.init("/dev", "full", 1, -1, 0xFFFFFFFFu));
    errno = 7;
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "lost");
    EXPECT_EQ(7, errno);
    // The singleton outlives this test, so it is left on a stream that does too.
    logger.init(&std::cerr);
}

TEST(Logger, FileSinkAppendsAndFailedInitFallsBack) {
    TempDir dir;
    const std::string path = dir.path() + "/agent.log";
    {
        std::ofstream pre(path.c_str());
        pre << "earlier\n";
    }
    KeldoraLogger logger;
    std::ostringstream out;
    ASSERT_EQ(0, logger.init(&out, dir.path(), "agent.log", 3, -1, 0xFFFFFFFFu));
    logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "both sinks");
    // The logger still has the file open, so the line must have reached the file by the time log
    // returns.
    std::vector<std::string> file = lines(readFile(path));
    ASSERT_EQ(2u, file.size());
    EXPECT_EQ("earlier", file[0]);
    EXPECT_TRUE(matches(file[1], TIME_RE + "GEN-INFO  \\[\\d+\\] both sinks"));
    EXPECT_EQ(file[1] + "\n", out.str());
    struct stat st;
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777u);
    // Closed again before the shell below starts: this descriptor lacks O_CLOEXEC, so the child
    // would inherit it and the search for the path could find it.
    const int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    ::close(fd);

    // The log descriptor is not inherited by child processes.
    EXPECT_EQ(0, std::system(("test -z \"$(ls -l /proc/self/fd 2>/dev/null | grep '" + path + "')\"").c_str()));

    testing::internal::CaptureStderr();
    EXPECT_EQ(ENOENT, logger.init(dir.path() + "/missing", "agent.log", 3, -1, 0xFFFFFFFFu));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ("Keldora Logger failed to create a log file named agent.log at " + dir.path() +
                  "/missing: No such file or directory [ENOENT]\n",
              err);

    // Not initialised: full header lines on the standard error stream.
    testing::internal::CaptureStderr();
    logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "to stderr");
    const std::string fallback = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(matches(fallback, TIME_RE + "GEN-WARN  \\[\\d+\\] to stderr\n")) << fallback;
}

}  // namespace
