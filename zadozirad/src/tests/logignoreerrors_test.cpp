/*
 * Offers failures on source files to a LogIgnoreErrors and checks what it counts, writes, logs and
 * throws. The fixture builds a new source and target tree and sets up the shared ZadozIradConfig
 * and KeldoraLogger singletons; a test then sets its threshold before it constructs the log.
 * Accepted failures can be read from errors.gz after closeLog, and copyOutputToStagingDisk, called
 * after that, brings the copy below the target's .keldora folder into line.
 * LastBackupErrorsIterator closes the circle by reading the names back from such a file.
 */
#include "qrn/common/utils/tests/GzipTestSupport.h"
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "qrn/common/utils/KdrError.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/LastError.h"
#include "zadozirad/src/LogIgnoreErrors.h"
#include "zadozirad/src/SC_Exc.h"
#include "zadozirad/src/ZadozIradConfig.h"
#include "zadozirad/src/path_filter.h"

// These need root: they give files other owners.
KDR_ROOT_TESTS("LogIgnoreErrorsTest.UnlistableDirectoryCountsOnce");

namespace fs = boost::filesystem;

namespace {

// One object for the whole process: what a test sets here stays set until the next SetUp
// overwrites it.
ZadozIradConfig& config() { return KeldoraSingleton<ZadozIradConfig>::ref(); }


// Replaces p with a gzip file of content, to play the part of a log left by an earlier run.
void gzipTo(const fs::path& p, const std::string& content) {
    gzFile f = gzopen(p.c_str(), "wb");
    gzwrite(f, content.data(), static_cast<unsigned>(content.size()));
    gzclose(f);
}

class LogIgnoreErrorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/logignoreerrors_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        src_ = dir_ / "src";
        fs::create_directories(src_ / "dir");
        fs::create_directories(dir_ / "tgt/.keldora");
        // The only file that exists in the source. Records for it get the type "file", while names
        // that were never created get "unknown".
        std::ofstream((src_ / "dir/f1").string()) << "x";
        auto& p = config().props();
        p.bdd_ = true;
        p.cifs_ = false;
        p.snapshot_ = false;
        p.source_ = src_;
        p.target_ = dir_ / "tgt";
        p.keldora_dir_ = dir_ / "tgt/.keldora";
        p.ignored_error_file_ = (dir_ / "errors.gz").string();
        // With 0 the first failure already throws, so tests that want failures accepted raise this
        // first.
        p.ignored_error_threshold_ = 0;
        // A new filter forgets the roots of the preceding test. The roots set below are what turn
        // a full path into the source-relative name of a record.
        p.path_filter_.reset(new path_filter());
        config().pathFilter().setSourcePath(src_);
        config().pathFilter().setTargetPath(dir_ / "tgt");
        KeldoraLogger& logger = KeldoraSingleton<KeldoraLogger>::ref();
        // log_ belongs to this fixture object, so each test searches only the messages it caused
        // itself.
        logger.init(&log_);
        // Every category is opened to debug level, otherwise a message that a test looks for could
        // be filtered out.
        for (int c = 0; c < KELDORA_CATEGORY_COUNT; ++c)
            logger.setLogLevel(static_cast<KELDORA_LOGGER_CATEGORY>(c), KELDORA_DEBUG, true);
    }
    // The mode comes back first because one test takes all permissions from src/locked, and
    // remove_all has to list a folder to empty it. In the other tests the folder does not exist
    // and the chmod has no effect.
    void TearDown() override {
        ::chmod((src_ / "locked").c_str(), 0755);
        fs::remove_all(dir_);
    }
    // rel is joined to the source root as plain text, so it must begin with a slash. The code is
    // the exit code that an IgnoredErrorException later carries.
    KdrError failure(const std::string& rel, int code = 49, int err = EIO) {
        return KdrError(src_.string() + rel, code, "stat failed", LastError(err));
    }
    fs::path dir_, src_;
    std::stringstream log_;
};

} // namespace

TEST_F(LogIgnoreErrorsTest, OnlyBddRunsAreLogged) {
    config().props().bdd_ = false;
    LogIgnoreErrors log;
    // Outside a bdd run the refusal is a return value, not an exception, and it comes before any
    // output file is opened.
    EXPECT_FALSE(log.logError(failure("/dir/f1")));
    EXPECT_FALSE(log.isInitialized());
    EXPECT_FALSE(fs::exists(dir_ / "errors.gz.tmp"));
}

TEST_F(LogIgnoreErrorsTest, ThresholdCountsDistinctFiles) {
    // Three distinct files fit: f1, b and a. The repeated f1 leaves the count at 1, so only
    // /dir/c, the fourth name, goes over the limit.
    config().props().ignored_error_threshold_ = 3;
    LogIgnoreErrors log;
    EXPECT_TRUE(log.logError(failure("/dir/f1")));
    EXPECT_TRUE(log.logError(failure("/dir/f1"))); // already logged: not counted again
    EXPECT_TRUE(log.logError(failure("/dir/b")));
    EXPECT_TRUE(log.logError(failure("/dir/a")));
    // Reaching the threshold is still accepted; only exceeding it throws.
    EXPECT_NE(log_.str().find("3 errors out of 3 allowed"), std::string::npos);
    EXPECT_NE(log_.str().find("Already logged an error for file " + src_.string() + "/dir/f1"), std::string::npos);
    try {
        log.logError(failure("/dir/c", 49, EIO));
        ADD_FAILURE();
    } catch (const IgnoredErrorException& e) {
        // The exit code is the one of the failure that crossed the limit, not a code of its own.
        EXPECT_EQ(e.exitCode(), 49);
        EXPECT_STREQ(e.what(), "IgnoredError with exit code 49");
    }
    // The two byte-wise smallest names, not the first two in time.
    EXPECT_NE(log_.str().find("ErrorInfo: The Backup Error Threshold is 3 but more than 3 files have failed "
                              "backup.  To see the full list, search for \"Failed file: \" in ZERIzoze.log.  "
                              "The first two files are: /dir/a, /dir/b\n"),
              std::string::npos)
        << log_.str();

    // Closing is still needed after the exception: the failure that crossed the limit is part of
    // the log as well, and errors.gz is complete only from here on.
    log.closeLog();
    EXPECT_FALSE(fs::exists(dir_ / "errors.gz.tmp"));
    const std::string msg = "stat failed (" + LastError(EIO).str() + ")";
    // Records stand in order of arrival, unlike the sorted names in the message above. Each is
    // name, type and message, separated by tabs.
    EXPECT_EQ(gunzip(dir_ / "errors.gz"), "/dir/f1\tfile\t" + msg + "\n/dir/b\tunknown\t" + msg +
                                              "\n/dir/a\tunknown\t" + msg + "\n/dir/c\tunknown\t" + msg + "\n");
    log.copyOutputToStagingDisk();
    EXPECT_EQ(gunzip(dir_ / "tgt/.keldora/ignored_errors.gz"), gunzip(dir_ / "errors.gz"));
}

TEST_F(LogIgnoreErrorsTest, NoThresholdFailsOnTheFirstFailure) {
    LogIgnoreErrors log;
    EXPECT_THROW(log.logError(failure("/dir/f1", 28)), IgnoredErrorException);
    // Only one file has failed, so the place of the second name stays empty after the comma.
    EXPECT_NE(log_.str().find("The first two files are: /dir/f1, \n"), std::string::npos) << log_.str();
}

// Two ways to refuse. Where logging is not possible for the run, the failure's own code 49 comes
// back in an IgnoredErrorException; where the path cannot be named relative to the source, a
// ShutdownException with 46 is thrown.
TEST_F(LogIgnoreErrorsTest, RunsThatCannotBeLogged) {
    const struct {
        bool cifs;
        const char* file;
        int err;
        const char* path;
        int shutdown; // 0: IgnoredErrorException
    } cases[] = {
        {false, "", EIO, "/dir/x", 0},          // no log file named
        {true, "errors.gz", ENOTDIR, "/dir/x", 0}, // NAS snapshot gone
        {false, "errors.gz", EIO, "", 46},      // no file name
        {false, "errors.gz", EIO, "OUTSIDE", 46}, // not below the source
        {false, "errors.gz", EIO, "ROOT", 46},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.path);
        config().props().cifs_ = c.cifs;
        // The empty name must stay empty: joined to dir_ it would name the temporary folder
        // instead of no file.
        config().props().ignored_error_file_ = *c.file ? (dir_ / c.file).string() : "";
        config().props().ignored_error_threshold_ = 10;
        std::string p = c.path;
        // Appending "x" gives a sibling such as /tmp/T/srcx/f, which begins with the same letters
        // as the source /tmp/T/src but is not below it. A plain prefix comparison would accept it.
        if (p == "OUTSIDE")
            p = src_.string() + "x/f";
        else if (p == "ROOT")
            p = src_.string();
        else if (!p.empty())
            p = src_.string() + p;
        KdrError e(fs::path(p), 49, "stat failed", LastError(c.err));
        LogIgnoreErrors log;
        try {
            log.logError(e);
            ADD_FAILURE() << "accepted";
        } catch (const IgnoredErrorException& x) {
            EXPECT_EQ(c.shutdown, 0);
            EXPECT_EQ(x.exitCode(), 49);
        } catch (const ShutdownException& x) {
            EXPECT_EQ(x.exitCode(), c.shutdown);
        }
    }
}

TEST_F(LogIgnoreErrorsTest, UnlistableDirectoryCountsOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: it gives files other owners";
    fs::create_directories(src_ / "locked/inner");
    // mkdtemp gives the folder to its owner alone. Without wider modes the other user could
    // neither reach the source nor create the error log.
    for (const fs::path& p : {dir_, src_, dir_ / "tgt", dir_ / "tgt/.keldora"})
        ::chmod(p.c_str(), 0777);
    ::chmod((src_ / "locked").c_str(), 0);
    config().props().ignored_error_threshold_ = 5;
    LogIgnoreErrors log;
    // Root lists anything: take another identity while the failures are offered.
    ASSERT_EQ(::seteuid(65534), 0);
    // Both results are kept and checked later, so that only the logging itself runs under the
    // other identity.
    bool first = log.logError(failure("/locked/inner/f", 49, EACCES));
    bool second = log.logError(failure("/locked/inner/g", 49, EACCES));
    log.closeLog();
    ASSERT_EQ(::seteuid(0), 0);
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    // Both failures are put down to /locked, the folder that denies access, so two files make one
    // record and one count.
    EXPECT_EQ(gunzip(dir_ / "errors.gz"),
              "/locked\tdirectory\tstat failed (" + LastError(EACCES).str() + ")\n");
    EXPECT_NE(log_.str().find("no access to " + src_.string() + "/locked; 1 errors out of 5 allowed"),
              std::string::npos);
    // The second message names the same folder but carries no count, because nothing was added.
    EXPECT_NE(log_.str().find("Failed file: " + src_.string() + "/locked/inner/g; stat failed (" +
                              LastError(EACCES).str() + "); no access to " + src_.string() + "/locked\n"),
              std::string::npos);
}

// An access error alone does not blame the folder. /dir can be listed, so each file gets its own
// record.
TEST_F(LogIgnoreErrorsTest, AccessErrorOnAListableDirectoryNamesTheFile) {
    config().props().ignored_error_threshold_ = 5;
    LogIgnoreErrors log;
    EXPECT_TRUE(log.logError(failure("/dir/f1", 49, EACCES)));
    EXPECT_TRUE(log.logError(failure("/dir/f2", 49, EACCES)));
    log.closeLog();
    const std::string text = gunzip(dir_ / "errors.gz");
    EXPECT_EQ(text.substr(0, text.find('\t')), "/dir/f1");
    EXPECT_NE(text.find("/dir/f2\t"), std::string::npos);
}

TEST_F(LogIgnoreErrorsTest, EngineExceptionsAndEscapes) {
    config().props().ignored_error_threshold_ = 5;
    LogIgnoreErrors log;
    // Holds a real tab, a real newline and one backslash, the three characters that would break or
    // blur a record of tab-separated lines.
    const std::string odd = src_.string() + "/dir/tab\there\nnl\\bs";
    SC_ExcT<SC_FILEOP_FAILED> e(SC_FormatT<SC_FILEOP_FAILED>(ENOTDIR).init("open(Read, OpenExisting)", odd),
                                __FILE__, __LINE__);
    config().props().cifs_ = true; // no OS error number in a converted exception: no snapshot rule
    EXPECT_TRUE(log.logError(e));
    config().props().cifs_ = false;
    log.closeLog();
    const std::string text = gunzip(dir_ / "errors.gz");
    // Only the start is compared: the escaped name, the type and the operation. The rest of the
    // message is left open.
    const std::string expected = "/dir/tab\\there\\nnl\\\\bs\tunknown\topen(Read, OpenExisting):";
    EXPECT_EQ(text.substr(0, expected.size()), expected);

    std::vector<std::string> names;
    for (LastBackupErrorsIterator it(BEGIN, dir_ / "errors.gz"), end(END, dir_ / "errors.gz"); it != end; ++it)
        names.push_back((*it).string());
    // Reading undoes the escapes, so the name equals the one on disk again.
    EXPECT_EQ(names, (std::vector<std::string>{"/dir/tab\there\nnl\\bs"}));
}

TEST_F(LogIgnoreErrorsTest, ARecordOfAnyLengthIsReadBackWhole) {
    // Names below the engine's long-path limit of the system calls are copied too, so their
    // failures are recorded whole and the next run must read them back so.
    config().props().ignored_error_threshold_ = 5;
    LogIgnoreErrors log;
    const std::vector<size_t> lengths = {100, 16383, 16384, 40000};
    std::vector<std::string> expected;
    for (size_t n : lengths) {
        // Adds folders of 200 letters until the name has at least n characters. For n = 100 one
        // round is enough: 5 + 201 = 206, and the last element "f\100" makes it 211.
        std::string rel = "/dir/";
        while (rel.size() < n) rel += std::string(200, 'a' + static_cast<char>(rel.size() % 26)) + "/";
        rel += "f\\" + std::to_string(n);  // backslashes grow the record beyond the name
        EXPECT_TRUE(log.logError(failure(rel)));
        expected.push_back(rel);
    }
    log.closeLog();
    std::vector<std::string> names;
    for (LastBackupErrorsIterator it(BEGIN, dir_ / "errors.gz"), end(END, dir_ / "errors.gz"); it != end; ++it)
        names.push_back((*it).string());
    EXPECT_EQ(names, expected);
}

TEST_F(LogIgnoreErrorsTest, CompletedRunWithoutFailuresDeletesTheOldCopy) {
    gzipTo(dir_ / "tgt/.keldora/ignored_errors.gz", "/old\tfile\tx\n");
    LogIgnoreErrors log;
    // With no failure recorded, closing leaves no errors.gz, and the copy step then removes the
    // old copy, so the next run does not read outdated names.
    log.closeLog();
    log.copyOutputToStagingDisk();
    EXPECT_FALSE(fs::exists(dir_ / "errors.gz"));
    EXPECT_FALSE(fs::exists(dir_ / "tgt/.keldora/ignored_errors.gz"));
}

TEST_F(LogIgnoreErrorsTest, ReaderOfThePreviousLog) {
    const fs::path prev = dir_ / "prev.gz";
    // A log that does not exist reads as an empty one: the begin iterator already equals the end.
    EXPECT_TRUE(LastBackupErrorsIterator(BEGIN, prev) == LastBackupErrorsIterator(END, prev));

    // The first name holds an escaped tab, which must not split the field. The second record has
    // an empty name and still counts as a record.
    gzipTo(prev, "a\\tb\tfile\tmsg\n\tdirectory\tx\n");
    LastBackupErrorsIterator it(BEGIN, prev);
    EXPECT_EQ((*it).string(), "a\tb");
    ++it;
    EXPECT_EQ((*it).string(), "");
    ++it;
    EXPECT_TRUE(it == LastBackupErrorsIterator(END, prev));

    // A record needs exactly three fields; these have two, four and one.
    for (const char* bad : {"a\tb\n", "a\tb\tc\td\n", "\n"}) {
        gzipTo(prev, bad);
        // Constructed outside the try block: a malformed record may be reported only when it is
        // dereferenced.
        LastBackupErrorsIterator b(BEGIN, prev);
        try {
            *b;
            ADD_FAILURE() << bad;
        } catch (const ShutdownException& e) {
            EXPECT_EQ(e.exitCode(), 59);
        }
    }
    // The number of fields is right here, but \q is no known escape, which gives a different
    // exception.
    gzipTo(prev, "a\\q\tfile\tx\n");
    EXPECT_THROW(*LastBackupErrorsIterator(BEGIN, prev), std::runtime_error);
}
