/*
 * Runs the logger in a temporary directory and checks how it rotates, names, compresses and prunes
 * its files. Rotation happens inside the log call, so its result is read at once; compression and
 * deletion are left to a pruner thread, so those checks poll with eventually. Rotated names carry
 * a 14-digit time stamp, and their order decides which logs are kept. KeldoraLoggerTestAccess
 * reaches what the files cannot show, such as the lock and the pruner's state. Where a test has a
 * directory and a logger, the directory is declared first and so outlives the logger.
 */
#include "qrn/common/utils/tests/GzipTestSupport.h"
#include "qrn/common/utils/KeldoraLogger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// Opens the logger's internals to the tests. It stands outside the unnamed namespace, where the
// logger's own declarations can name it; a class of that name inside would be a different type.
class KeldoraLoggerTestAccess {
public:
    static bool isBackupLog(KeldoraLogger& logger, const std::string& name) {
        return logger.isBackupLog(name);
    }
    static void setNames(KeldoraLogger& logger, const std::string& prefix, const std::string& ext) {
        logger.filenamePrefix_ = prefix;
        logger.filenameExtension_ = ext;
    }
    static bool initialized(KeldoraLogger& logger) { return logger.initialized_; }
    // A pruner that was told to stop may still wait in retiredPruners_, so a null pruneThread_
    // alone does not prove it gone. The lock makes both reads belong to the same moment.
    static bool prunerGone(KeldoraLogger& logger) {
        std::lock_guard<std::recursive_mutex> lock(logger.logMutex_);
        return !logger.pruneThread_ && logger.retiredPruners_.empty();
    }
    // Runs f while holding the logger's mutex the way the logger itself holds it.
    template <typename F>
    static void underLock(KeldoraLogger& logger, F f) {
        // Held until f returns. f may itself call logger.log on this thread, as the reopen test
        // does, because the mutex is recursive.
        KeldoraLogger::LogLock lock(logger);
        f();
    }
    static void wakePruner(KeldoraLogger& logger) { logger.pruneSemaphore_.post(); }
    static int logFd(KeldoraLogger& logger) { return ::fileno(logger.outputFile_); }
};

namespace {

class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/kdrrotXXXXXX";
        path_ = ::mkdtemp(name);
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return names;
    }
    while (struct dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(d);
    // readdir promises no order; sorting lets the tests compare the result with a fixed list and
    // read the oldest and newest stamp by position.
    std::sort(names.begin(), names.end());
    return names;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path.c_str());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}


void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path.c_str());
    out << text;
}

uint64_t fileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Polls for about 10 seconds, 500 times 20 ms, and looks once more after the last sleep. The
// condition is called repeatedly, so it has to tolerate files that appear or vanish between calls.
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

// Groups 1 to 6 are year, month, day, hour, minute and second; group 7 is the optional .gz. The
// prefix is fixed, so it fits logs opened as agent.log, and the current file itself does not
// match.
const std::regex ROTATED("agent-(\\d{4})(\\d{2})(\\d{2})(\\d{2})(\\d{2})(\\d{2})\\.log(\\.gz)?");

std::vector<std::string> rotatedNames(const std::string& dir) {
    std::vector<std::string> out;
    for (const std::string& name : listDir(dir)) {
        if (std::regex_match(name, ROTATED)) {
            out.push_back(name);
        }
    }
    return out;
}

TEST(LogRotation, RotatesOnlyAboveTheLimitAndCompresses) {
    TempDir dir;
    const std::string current = dir.path() + "/agent.log";
    KeldoraLogger logger;
    ASSERT_EQ(0, logger.init(dir.path(), "agent.log", 10, 1000, 0xFFFFFFFFu));
    logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "x");
    const uint64_t first = fileSize(current);
    // The first line is header, x and newline, hence the 2. With a 52-character header, first is
    // 54 and the filler 1000 - 54 - 52 - 1 = 893 characters; the second line then has 52 + 893 + 1
    // = 946, and 54 + 946 = 1000.
    const uint64_t header = first - 2;
    // Fill the file to exactly 1000 bytes: no rotation.
    logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s",
               std::string(1000 - first - header - 1, 'f'));
    ASSERT_EQ(1000u, fileSize(current));
    EXPECT_TRUE(rotatedNames(dir.path()).empty());
    const std::string before = readFile(current);

    // This line is written first and pushes the file over the limit, so it ends up in the rotated
    // file, and the new file begins with the rotation message.
    logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "y");
    const std::string lastLine = readFile(current);
    EXPECT_NE(std::string::npos, lastLine.find("LOG-INFO  ")) << lastLine;
    EXPECT_NE(std::string::npos, lastLine.find("] Log has been rotated\n")) << lastLine;

    ASSERT_TRUE(eventually([&] {
        const std::vector<std::string> names = rotatedNames(dir.path());
        return names.size() == 1 && names[0].size() > 3 && names[0].substr(names[0].size() - 3) == ".gz";
    }));
    const std::string packed = dir.path() + "/" + rotatedNames(dir.path())[0];
    const std::string content = gunzip(packed);
    EXPECT_EQ(before, content.substr(0, before.size()));
    EXPECT_NE(std::string::npos, content.find("] y\n"));
    struct stat st;
    ASSERT_EQ(0, ::stat(packed.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777u);
}

KeldoraLogger* g_rolled = nullptr;
// Runs inside the log call that rotated and logs to the same logger. Its line is itself longer
// than the test's limit of 10 bytes, so it must not start another rotation, which would call back
// again without end. Being a plain function it can capture nothing, hence the global pointer.
void rollCallback() {
    g_rolled->log(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "agent 1.2.3 starts a new log");
}

TEST(LogRotation, RollCallbackWritesTheFirstLineOfEachNewFile) {
    TempDir dir;
    KeldoraLogger logger;
    g_rolled = &logger;
    ASSERT_EQ(0, logger.init(dir.path(), "agent.log", 10, 10, 0xFFFFFFFFu));
    logger.setLogRollCallback(&rollCallback);
    logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "fills the file");
    const std::string text = readFile(dir.path() + "/agent.log");
    EXPECT_NE(std::string::npos, text.find("] agent 1.2.3 starts a new log\n")) << text;
    EXPECT_EQ(std::string::npos, text.find("Log has been rotated"));
    EXPECT_EQ(std::string::npos, text.find("fills the file"));
    g_rolled = nullptr;
}

TEST(LogRotation, NoLimitNeverRotates) {
    TempDir dir;
    KeldoraLogger logger;
    ASSERT_EQ(0, logger.init(dir.path(), "agent.log", 10, -1, 0xFFFFFFFFu));
    for (int i = 0; i < 50; ++i) {
        logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s", std::string(100, 'n'));
    }
    EXPECT_EQ(std::vector<std::string>{"agent.log"}, listDir(dir.path()));
}

TEST(LogRotation, NameClashWaitsForTheNextRealSecond) {
    TempDir dir;
    KeldoraLogger logger;
    // With a limit of 0 each message causes a rotation, so two messages in quick succession ask
    // for two names, usually within the same second.
    ASSERT_EQ(0, logger.init(dir.path(), "agent.log", 10, 0, 0xFFFFFFFFu));
    logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "one");
    logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "two");
    // A rotated log being compressed shows for a moment as both its name and its ".gz":
    // one stamp.
    std::set<std::string> stamps;
    for (const std::string& name : rotatedNames(dir.path())) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(name, m, ROTATED));
        // A stamp moved on to avoid a clash must remain a real time: after 20240131235959 comes
        // 20240201000000, not a name ending in 60.
        EXPECT_LE(std::stoi(m[4]), 23);
        EXPECT_LE(std::stoi(m[5]), 59);
        EXPECT_LE(std::stoi(m[6]), 59) << name;
        stamps.insert(m[1].str() + m[2].str() + m[3].str() + m[4].str() + m[5].str() + m[6].str());
    }
    EXPECT_EQ(2u, stamps.size());
}

// Many rotations within one second, from two threads: each takes a free name at once,
// none waits for the clock under the logger's lock.
TEST(LogRotation, RotationsWithinOneSecondNeverWait) {
    TempDir dir;
    KeldoraLogger logger;
    // Keeping up to 1000 logs stops the pruner from deleting any of the 40, which would lower the
    // count of stamps. Each line has 1000 characters plus its header, so it exceeds the limit
    // alone.
    ASSERT_EQ(0, logger.init(dir.path(), "agent.log", 1000, 1000, 0xFFFFFFFFu));
    const std::string line(1000, 'r');
    const auto start = std::chrono::steady_clock::now();
    auto writer = [&] {
        for (int i = 0; i < 20; ++i) {
            logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s", line);
        }
    };
    std::thread a(writer), b(writer);
    a.join();
    b.join();
    const auto took = std::chrono::steady_clock::now() - start;
    // 40 rotations; a wait for each next second would take 39 seconds and more.
    EXPECT_LT(took, std::chrono::seconds(10));
    // One stamp each (a file being packed may show as both forms for a moment).
    std::set<std::string> stamps;
    for (const std::string& name : rotatedNames(dir.path())) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(name, m, ROTATED));
        EXPECT_LE(std::stoi(m[4]), 23) << name;
        EXPECT_LE(std::stoi(m[5]), 59) << name;
        EXPECT_LE(std::stoi(m[6]), 59) << name;
        stamps.insert(m[1].str() + m[2].str() + m[3].str() + m[4].str() + m[5].str() + m[6].str());
    }
    EXPECT_EQ(40u, stamps.size()) << "no rotation took another's name";
}

// A burst of rotations stamps names ahead of the clock; a rotation after it must still get
// a name above them, or the pruner takes the newest log for the oldest and deletes it.
TEST(LogRotation, RotationAfterABurstKeepsTheNewestLog) {
    TempDir dir;
    KeldoraLogger logger;
    ASSERT_EQ(0, logger.init(dir.path(), "agent.log", 2, 0, 0xFFFFFFFFu));
    // If the burst starts at second 10, twelve rotations take the stamps 10 to 21. A later
    // rotation at second 12 that used the clock would sort below 20 and 21 and be the first to go;
    // it has to take 22 instead.
    for (int i = 0; i < 12; ++i) {
        logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "burst %d", i);
    }
    auto settled = [&] {
        const std::vector<std::string> names = rotatedNames(dir.path());
        return names.size() == 2 && names[0].size() > 3 && names[0].substr(names[0].size() - 3) == ".gz" &&
               names[1].substr(names[1].size() - 3) == ".gz";
    };
    ASSERT_TRUE(eventually(settled));
    logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "the newest line");
    ASSERT_TRUE(eventually([&] {
        // The two logs from the burst may still be lying there, packed, before the pruner has run
        // again, so a settled directory is not enough and the text is searched as well. Settling
        // comes first because gunzip needs packed files.
        if (!settled()) {
            return false;
        }
        for (const std::string& name : rotatedNames(dir.path())) {
            if (gunzip(dir.path() + "/" + name).find("] the newest line\n") != std::string::npos) {
                return true;
            }
        }
        return false;
    })) << "kept: " << rotatedNames(dir.path())[0] << " " << rotatedNames(dir.path())[1];
    // Names in the order of the rotations: the newest log has the greatest name.
    const std::vector<std::string> names = rotatedNames(dir.path());
    EXPECT_NE(std::string::npos, gunzip(dir.path() + "/" + names[1]).find("] the newest line\n"));
    EXPECT_NE(std::string::npos, gunzip(dir.path() + "/" + names[0]).find("] burst 11\n"));
}

TEST(LogRotation, PrunerKeepsTheNewestAndCompressesTheRest) {
    TempDir dir;
    const char* names[] = {"agent-20200101000001.log", "agent-20200101000002.log",
                           "agent-20200101000003.log", "agent-20200101000004.log",
                           "agent-20200101000005.log"};
    for (const char* name : names) {
        writeFile(dir.path() + "/" + name, std::string("content of ") + name + "\n");
        ::chmod((dir.path() + "/" + name).c_str(), 0600);
    }
    // A link dressed as a rotated log: neither it nor its target may be touched.
    TempDir outside;
    const std::string target = outside.path() + "/precious";
    writeFile(target, "keep me\n");
    ::chmod(target.c_str(), 0600);
    // Its 2019 stamp makes it the oldest name, so it would be the first one deleted if links
    // counted as rotated logs.
    ASSERT_EQ(0, ::symlink(target.c_str(), (dir.path() + "/agent-20190101000000.log").c_str()));
    writeFile(dir.path() + "/other.txt", "unrelated\n");

    KeldoraLogger logger;
    // No message is logged and there is no size limit, so init alone must set off the pruning.
    ASSERT_EQ(0, logger.init(dir.path(), "agent.log", 2, -1, 0xFFFFFFFFu));
    const std::vector<std::string> expected = {"agent-20190101000000.log", "agent-20200101000004.log.gz",
                                               "agent-20200101000005.log.gz", "agent.log", "other.txt"};
    ASSERT_TRUE(eventually([&] { return listDir(dir.path()) == expected; }));
    EXPECT_EQ("content of agent-20200101000005.log\n",
              gunzip(dir.path() + "/agent-20200101000005.log.gz"));
    EXPECT_EQ("keep me\n", readFile(target));
    // stat follows links, and so would a chmod on the link: an unchanged 0600 shows that the
    // pruner left the target's mode alone.
    struct stat st;
    ASSERT_EQ(0, ::stat(target.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);
    ASSERT_EQ(0, ::stat((dir.path() + "/agent-20200101000004.log.gz").c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777u);
}

TEST(LogRotation, InterruptedCompressionIsDoneAgain) {
    TempDir dir;
    writeFile(dir.path() + "/agent-20200101000001.log", "whole text\n");
    // When both forms exist, the plain log is the complete one, since it is removed only after
    // compression is done. The archive must be replaced, not trusted or counted as a second log.
    writeFile(dir.path() + "/agent-20200101000001.log.gz", "half an archive");
    KeldoraLogger logger;
    ASSERT_EQ(0, logger.init(dir.path(), "agent.log", 5, -1, 0xFFFFFFFFu));
    ASSERT_TRUE(eventually([&] {
        return listDir(dir.path()) ==
               std::vector<std::string>{"agent-20200101000001.log.gz", "agent.log"};
    }));
    EXPECT_EQ("whole text\n", gunzip(dir.path() + "/agent-20200101000001.log.gz"));
}

TEST(LogRotation, CountZeroDeletesEveryRotatedLog) {
    TempDir dir;
    writeFile(dir.path() + "/agent-20200101000001.log", "a\n");
    writeFile(dir.path() + "/agent-20200101000001.log.gz", "half an archive");
    writeFile(dir.path() + "/agent-20200101000002.log.gz", "b");
    KeldoraLogger logger;
    ASSERT_EQ(0, logger.init(dir.path(), "agent.log", 0, 0, 0xFFFFFFFFu));
    ASSERT_TRUE(eventually([&] { return listDir(dir.path()) == std::vector<std::string>{"agent.log"}; }));
    // The first wait covers logs found at init, including a pair with the same stamp; this message
    // covers a log rotated while running.
    logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "rotate me");
    ASSERT_TRUE(eventually([&] { return listDir(dir.path()) == std::vector<std::string>{"agent.log"}; }));
}

TEST(LogRotation, RecognisesRotatedNames) {
    KeldoraLogger logger;
    KeldoraLoggerTestAccess::setNames(logger, "ZERIzoze", ".log");
    // The prefix is compared without regard to case, the extension exactly. The stamp needs 14
    // digits, but they are not checked as a date, so fourteen nines pass while 13 digits, or 13
    // and a letter, do not.
    const struct {
        const char* name;
        bool rotated;
    } cases[] = {
        {"ZERIzoze-20240305140309.log", true},
        {"zerizoze-20240305140309.log", true},
        {"ZERIzoze-20240305140309.log.gz", true},
        {"ZERIzoze-99999999999999.log", true},
        {"ZERIzoze-20240305140309.LOG", false},
        {"ZERIzoze-2024030514030.log", false},
        {"ZERIzoze-20240305140309.log.1", false},
        {"ZERIzoze.log", false},
        {"ZERIzoze_20240305140309.log", false},
        {"ZERIzoze-2024030514030x.log", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.rotated, KeldoraLoggerTestAccess::isBackupLog(logger, c.name)) << c.name;
    }
    // With an empty extension, a name that ends in the bare stamp is not taken as a rotated log;
    // it needs the .gz ending.
    KeldoraLoggerTestAccess::setNames(logger, "ZERIzoze", "");
    EXPECT_FALSE(KeldoraLoggerTestAccess::isBackupLog(logger, "ZERIzoze-20240305140309"));
    EXPECT_TRUE(KeldoraLoggerTestAccess::isBackupLog(logger, "ZERIzoze-20240305140309.gz"));
}

TEST(LogRotation, PermissionsNeverGrantGroupOrOtherWrite) {
    TempDir dir;
    writeFile(dir.path() + "/agent-20200101000001.log.gz", "x");
    ::chmod((dir.path() + "/agent-20200101000001.log.gz").c_str(), 0600);
    KeldoraLogger logger;
    // Write permission for group and others is taken out of the requested 0666, which leaves 0644.
    // The same mode is then applied to an archive already there, raising it from 0600.
    ASSERT_EQ(0, logger.init(dir.path(), "agent.log", 5, -1, 0666));
    struct stat st;
    ASSERT_EQ(0, ::stat((dir.path() + "/agent.log").c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 0777u);
    ASSERT_TRUE(eventually([&] {
        struct stat s;
        return ::stat((dir.path() + "/agent-20200101000001.log.gz").c_str(), &s) == 0 &&
               (s.st_mode & 0777u) == 0644u;
    }));
    EXPECT_NE(std::string::npos,
              readFile(dir.path() + "/agent.log")
                  .find("RotateLogs: Updating permissions on " + dir.path() +
                        "/agent-20200101000001.log.gz from 0600 to 0644"));
}

TEST(LogRotation, FailedRenameIsRetriedAtMostOnceAMinute) {
    TempDir dir;
    const std::string current = dir.path() + "/agent.log";
    KeldoraLogger logger;
    ASSERT_EQ(0, logger.init(dir.path(), "agent.log", 5, 0, 0xFFFFFFFFu));
    ASSERT_EQ(0, ::unlink(current.c_str()));  // the rename then has nothing to move
    // Each message is over the limit of 0, yet one failure is reported. The failed attempt brings
    // agent.log back, so a second attempt would succeed and leave a rotated name in the directory;
    // the listing below shows that none was made.
    for (int i = 0; i < 4; ++i) {
        logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "message %d", i);
    }
    EXPECT_EQ(std::vector<std::string>{"agent.log"}, listDir(dir.path()));
    const std::string text = readFile(current);
    size_t failures = 0;
    for (size_t pos = text.find("Failed to rename"); pos != std::string::npos;
         pos = text.find("Failed to rename", pos + 1)) {
        ++failures;
    }
    EXPECT_EQ(1u, failures) << text;
    EXPECT_NE(std::string::npos, text.find("LOG-WARN  ")) << text;
    EXPECT_NE(std::string::npos, text.find("': No such file or directory [ENOENT]")) << text;
    EXPECT_NE(std::string::npos, text.find("] message 3\n"));
}

TEST(LogRotation, FailedReopenStopsThePrunerWithoutDeadlock) {
    TempDir dir;
    KeldoraLogger logger;
    ASSERT_EQ(0, logger.init(dir.path(), "agent.log", 5, 100, 0xFFFFFFFFu));
    struct rlimit saved;
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
    testing::internal::CaptureStderr();
    {
        // One line to the standard error stream first: the sanitizers' type checks need
        // descriptors the first time they meet a type, and there will be none below.
        KeldoraLogger warmUp;
        warmUp.log(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "warm-up");
    }
    KeldoraLoggerTestAccess::underLock(logger, [&] {
        // No descriptor can be opened: the pruner's listing fails and it waits for the
        // mutex to report that, while this thread rotates and the reopen fails.
        const int probe = ::dup(0);
        const int lowestFree = probe;
        ::close(probe);
        struct rlimit low = saved;
        // The limit is one above the highest number allowed, and numbers below lowestFree are in
        // use. Rotation closes the log, though, and frees its number: with the log at 5 and
        // lowestFree at 7, a limit of 7 would let the reopen take 5 again. The smaller of the two,
        // 5, leaves nothing to take.
        low.rlim_cur = static_cast<rlim_t>(std::min(lowestFree, KeldoraLoggerTestAccess::logFd(logger)));
        ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
        KeldoraLoggerTestAccess::wakePruner(logger);
        // Gives the pruner time to fail and to block on the mutex held here. If the rotation that
        // follows waited for the pruner to end while keeping the mutex, neither thread could go
        // on.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s", std::string(200, 'r'));
        ::setrlimit(RLIMIT_NOFILE, &saved);
    });
    const std::string err = testing::internal::GetCapturedStderr();
    // The pruner's report and the rotation message reach the standard error stream.
    EXPECT_NE(std::string::npos, err.find("RotateLogs: Failed to list")) << err;
    EXPECT_NE(std::string::npos, err.find("Log has been rotated")) << err;
    EXPECT_FALSE(KeldoraLoggerTestAccess::initialized(logger));
    EXPECT_TRUE(KeldoraLoggerTestAccess::prunerGone(logger));
    // The logger can be opened again and rotates as before.
    ASSERT_EQ(0, logger.init(dir.path(), "agent.log", 5, 100, 0xFFFFFFFFu));
    logger.log(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "%s", std::string(200, 's'));
    // Two names, because the earlier rotation had already renamed its file before the reopen
    // failed.
    EXPECT_TRUE(eventually([&] { return rotatedNames(dir.path()).size() == 2; }));
}

TEST(LogRotation, MtimeAndSizeOfTheLinkItself) {
    TempDir dir;
    // Starting at 1 shows that a failed call writes zeros and does not just leave the values
    // alone.
    uint64_t mtime = 1;
    uint64_t size = 1;
    EXPECT_FALSE(GetMtimeAndSize(dir.path() + "/none", &mtime, &size));
    EXPECT_EQ(0u, mtime);
    EXPECT_EQ(0u, size);
    writeFile(dir.path() + "/file", "12345");
    // A link's own size is the length of its target text: "file" gives 4, while following the link
    // would give the 5 bytes of content.
    ASSERT_EQ(0, ::symlink("file", (dir.path() + "/link").c_str()));
    EXPECT_TRUE(GetMtimeAndSize(dir.path() + "/file", &mtime, &size));
    EXPECT_EQ(5u, size);
    // The product is 10^18, so the time must be in nanoseconds: a present-day time is about 1.7 *
    // 10^18 in that unit but only about 1.7 * 10^15 in microseconds.
    EXPECT_GT(mtime, 1000000000ULL * 1000000000ULL);
    EXPECT_TRUE(GetMtimeAndSize(dir.path() + "/link", &mtime, &size));
    EXPECT_EQ(4u, size);
}

}  // namespace
