/*
 * Exercises a logger whose settings come from a watched key-value file, driving real files and a
 * running watcher. Each test writes a configuration into one temporary directory, starts the
 * logger on another, and then polls, because changes are applied some time after the file is
 * replaced. Results are read in three ways: level queries, stored values, and the text and mode of
 * the log file itself. The log is cumulative within a test, so a message count covers everything
 * since the start.
 */
#include "qrn/common/utils/KeldoraLogger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

// Exposes the values the logger currently holds, so a test can tell a setting that was refused or
// kept from one that was applied, even when no message is logged.
class KeldoraLoggerTestAccess {
public:
    static int32_t count(KeldoraLogger& logger) { return logger.numberOfLogsToKeep_; }
    static int64_t sizeLimit(KeldoraLogger& logger) { return logger.logSizeLimit_; }
    static uint32_t permissions(KeldoraLogger& logger) { return logger.logPermissions_; }
};

namespace {

typedef KeldoraLoggerTestAccess Access;

// Owns a fresh directory and removes it with its contents on destruction. An instance must not be
// copied, since the first copy destroyed would delete the directory under the other.
class TempDir {
public:
    TempDir() {
        // Must be a writable array, because mkdtemp replaces the trailing X characters in place.
        char name[] = "/tmp/kdrcfgXXXXXX";
        path_ = ::mkdtemp(name);
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path.c_str());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the file by rename, so a watcher reading at any moment finds either the old text or the
// new one, never a half-written file. The inner scope closes the stream, and so flushes it, before
// the rename.
void writeFile(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".new";
    {
        std::ofstream out(tmp.c_str());
        out << text;
    }
    ::rename(tmp.c_str(), path.c_str());
}

// Advances by one character after a hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        ++n;
    }
    return n;
}

// Polls for about ten seconds (500 rounds of 20 ms) and checks one last time after the final
// sleep. The condition may run many times, so it must have no side effects.
template <typename F>
bool eventually(F condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// Ties the watcher's lifetime to the directories. The destructor body stops watching first, then
// the members go in reverse order, so the logger is gone before the directories it uses are
// deleted; keep the logger declared last.
struct Watched {
    TempDir logDir;
    TempDir configDir;
    KeldoraLogger logger;
    std::string log() const { return readFile(logDir.path() + "/agent.log"); }
    std::string config() const { return configDir.path() + "/connector.conf"; }
    void start() {
        // The starting values matter to the tests: 5 logs, 100 << 20 = 104857600 bytes and mode
        // 0644, which is the "from" value in the permissions message. A failed assertion here
        // leaves only start(), not the calling test.
        ASSERT_EQ(0, logger.init(logDir.path(), "agent.log", 5, 100 << 20, 0644));
        logger.watchForConfigChanges(configDir.path(), "connector.conf", 1, "LogCount", "LogSize",
                                     "LogPermissions");
    }
    ~Watched() { logger.stopWatchingForConfigChanges(); }
};

TEST(LogSettings, AppliedAtStartAndAfterEachChange) {
    Watched w;
    // Covers the line syntax: a commented key is ignored, keys and level names match in any case,
    // blanks and a carriage return around a value are dropped, and a line without an equals sign
    // is skipped. LogCount appears twice and the first one, 3, wins.
    writeFile(w.config(),
              "# LogCount = 99\n"
              "  log.generic = trace  \r\n"
              "Log.Pool=DEBUG\n"
              "Log.Cbt = 4\n"
              "Log.Bitmap = DEBUG # remark\n"
              "no equals sign\n"
              "LogCount = 3\n"
              "LogCount=7\n"
              "LogSize = 10MB\n"
              "LogPermissions=0640\n");
    w.start();
    // The checks that follow do not wait, so they count on the other settings being in force by
    // the time the new mode is visible.
    ASSERT_TRUE(eventually([&] { return Access::permissions(w.logger) == 0640u; }));
    EXPECT_TRUE(w.logger.isLogEnabled(KELDORA_CATEGORY_GENERIC, KELDORA_TRACE));
    EXPECT_TRUE(w.logger.isLogEnabled(KELDORA_CATEGORY_POOL, KELDORA_DEBUG));
    EXPECT_FALSE(w.logger.isLogEnabled(KELDORA_CATEGORY_CBT, KELDORA_DEBUG));
    // A remark after a value is not stripped, so the whole text "DEBUG # remark" is looked up as a
    // level name and refused.
    EXPECT_FALSE(w.logger.isLogEnabled(KELDORA_CATEGORY_BITMAP, KELDORA_DEBUG));
    EXPECT_EQ(3, Access::count(w.logger));
    // The leading number of "10MB" is taken as megabytes: 10 << 20 = 10485760 bytes.
    EXPECT_EQ(10LL << 20, Access::sizeLimit(w.logger));
    struct stat st;
    ASSERT_EQ(0, ::stat((w.logDir.path() + "/agent.log").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777u);
    std::string log = w.log();
    EXPECT_EQ(1u, occurrences(log, "Log level for GENERIC changed from DEBUG to TRACE"));
    EXPECT_EQ(1u, occurrences(log, "Config file has an invalid value of '4' for log setting Log.Cbt"));
    EXPECT_EQ(1u, occurrences(log, "Config file has an invalid value of 'DEBUG # remark' for log setting Log.Bitmap"));
    EXPECT_EQ(1u, occurrences(log, "Configuration changed to keep 3 logs"));
    EXPECT_EQ(1u, occurrences(log, "Configuration changed to rotate logs at 10 MB"));
    EXPECT_EQ(1u, occurrences(log, "Configuration changed to set log file permissions from 0644 to 0640"));
    // Setting a level to the one already in force must not be logged as a change.
    EXPECT_EQ(0u, occurrences(log, "changed from INFO to INFO"));

    // Same invalid text again: no second warning. A size below 1 MB and unreadable
    // permissions keep the values in force.
    writeFile(w.config(),
              "Log.Pool=ERROR\n"
              "Log.Cbt = 4\n"
              "LogSize = 0\n"
              "LogPermissions = 9\n");
    ASSERT_TRUE(eventually([&] { return !w.logger.isLogEnabled(KELDORA_CATEGORY_POOL, KELDORA_WARN); }));
    // The Log.Generic key is gone from the new text. A level without its key falls back to its
    // default, whereas count, size and mode keep their last values.
    ASSERT_TRUE(eventually([&] { return !w.logger.isLogEnabled(KELDORA_CATEGORY_GENERIC, KELDORA_TRACE); }));
    EXPECT_TRUE(w.logger.isLogEnabled(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG)) << "back to the default";
    EXPECT_EQ(3, Access::count(w.logger)) << "a removed key keeps its value";
    EXPECT_EQ(10LL << 20, Access::sizeLimit(w.logger));
    EXPECT_EQ(0640u, Access::permissions(w.logger));
    log = w.log();
    // The same bad value has now been read from two versions of the file, yet the count stays at
    // 1.
    EXPECT_EQ(1u, occurrences(log, "for log setting Log.Cbt"));
    EXPECT_EQ(1u, occurrences(log, "Config file has an invalid value of '0' for log setting LogSize"));
    EXPECT_EQ(1u, occurrences(log, "Config file has an invalid value of '9' for log setting LogPermissions"));

    // A large size is held in 64 bits; one that cannot be held is refused.
    writeFile(w.config(), "LogSize = 2048\nLog.Cbt = PASS\n");
    // 2048 << 20 is 2147483648, one more than a signed 32-bit integer can hold.
    ASSERT_TRUE(eventually([&] { return Access::sizeLimit(w.logger) == (2048LL << 20); }));
    writeFile(w.config(), "LogSize = -1\nLog.Cbt = PASS\nLogPermissions = 0666\n");
    ASSERT_TRUE(eventually([&] { return Access::permissions(w.logger) == 0666u; }));
    EXPECT_EQ(2048LL << 20, Access::sizeLimit(w.logger));
    // Waited for separately, so the test does not depend on whether this warning is logged before
    // or after the mode changes.
    ASSERT_TRUE(eventually([&] {
        return occurrences(w.log(), "Config file has an invalid value of '-1' for log setting LogSize") == 1;
    }));
    log = w.log();
    EXPECT_EQ(1u, occurrences(log, "Configuration changed to rotate logs at 2048 MB"));
    EXPECT_EQ(1u, occurrences(log, "invalid value of 'PASS' for log setting Log.Cbt"));
    ASSERT_EQ(0, ::stat((w.logDir.path() + "/agent.log").c_str(), &st));
    // The stored setting stays 0666; the write bits for group and others are dropped only when the
    // mode is put on the file, giving 0644.
    EXPECT_EQ(0644u, st.st_mode & 0777u) << "never writable by group or others";
}

TEST(LogSettings, MissingFileIsReportedOnceAndReadOnceItAppears) {
    Watched w;
    w.start();
    // The expected message contains the full path, so it also proves that directory and file name
    // were joined as config() joins them.
    ASSERT_TRUE(eventually([&] {
        return occurrences(w.log(), "Config file " + w.config() +
                                        " does not exist but will be read when available") == 1;
    }));
    writeFile(w.config(), "Log.Testing = TRACE2\n");
    ASSERT_TRUE(eventually([&] { return w.logger.isLogEnabled(KELDORA_CATEGORY_TESTING, KELDORA_TRACE2); }));
    // Counted after the file has appeared and been read, so a notice repeated on each polling
    // round would show here.
    EXPECT_EQ(1u, occurrences(w.log(), "does not exist"));
}

TEST(LogSettings, StartStopAndRestart) {
    Watched w;
    w.logger.stopWatchingForConfigChanges();  // none running: nothing happens
    writeFile(w.config(), "Log.Csv = WARN\n");
    w.start();
    ASSERT_TRUE(eventually([&] { return !w.logger.isLogEnabled(KELDORA_CATEGORY_CSV, KELDORA_INFO); }));
    // A second start while one runs changes nothing, not even the keys.
    w.logger.watchForConfigChanges(w.configDir.path(), "other.conf", 1, "A", "B", "C");
    w.logger.stopWatchingForConfigChanges();
    // Written while no watcher runs; the ERROR level can only arrive through the restarted one.
    writeFile(w.config(), "Log.Csv = ERROR\n");
    w.logger.watchForConfigChanges(w.configDir.path(), "connector.conf", 1, "LogCount", "LogSize",
                                   "LogPermissions");
    ASSERT_TRUE(eventually([&] { return !w.logger.isLogEnabled(KELDORA_CATEGORY_CSV, KELDORA_WARN); }));
    // Had the second start taken effect, its absent file would have been reported by name.
    EXPECT_EQ(0u, occurrences(w.log(), "other.conf"));
}

// A NUL byte ends no key and no value: "Log.Pool" followed by a NUL and more is another
// key, as the configuration's own reader sees it, and "DEBUG" with more after a NUL is no
// severity name.
TEST(LogSettings, TextAfterANulStillCounts) {
    Watched w;
    // The explicit length keeps the NUL bytes, where a plain C string would end at the first one.
    // The 55 bytes stop right after the 4, so the last line is also read without a line break at
    // its end.
    writeFile(w.config(), std::string("Log.Pool\0junk = TRACE\nLog.Cbt = DEBUG\0junk\nLogCount = 4\n", 55));
    w.start();
    // LogCount stands on the last line, so seeing 4 shows that the NUL bytes did not end the
    // reading early.
    ASSERT_TRUE(eventually([&] { return Access::count(w.logger) == 4; }));
    EXPECT_FALSE(w.logger.isLogEnabled(KELDORA_CATEGORY_POOL, KELDORA_DEBUG));
    EXPECT_FALSE(w.logger.isLogEnabled(KELDORA_CATEGORY_CBT, KELDORA_DEBUG));
    EXPECT_EQ(0u, occurrences(w.log(), "Log level for")) << w.log();
    EXPECT_EQ(1u, occurrences(w.log(), "for log setting Log.Cbt")) << w.log();
}

}  // namespace
