/*
 * Checks how Onboarding tracks directories that are started and completed, and the checkpoint file
 * that carries the finished ones to the next run. A test calls init with a path, then startDir
 * before completeDir for each folder, and compares the file as text. Completions may be held in
 * memory for a while, so flush comes before most comparisons. A second init on the same file shows
 * what a later run would skip.
 */
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "zadozirad/src/Onboarding.h"
#include "zadozirad/src/SC_Exc.h"

namespace fs = boost::filesystem;

namespace {

// A file that does not exist reads as an empty string, so the comparison fails instead of the
// read.
std::string slurp(const fs::path& p) {
    std::ifstream in(p.string(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class OnboardingTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/onboarding_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        file_ = dir_ / "onboard-checkpoint";
    }
    void TearDown() override { fs::remove_all(dir_); }
    // The stream is a temporary and closes at the end of the statement, so the content is in the
    // file before init reads it.
    void writeCheckpoint(const std::string& content) { std::ofstream(file_.string(), std::ios::binary) << content; }
    fs::path dir_, file_;
};

} // namespace

TEST_F(OnboardingTest, DirectoriesBecomeDoneBottomUp) {
    Onboarding ob;
    ob.init(file_, false);
    for (const char* d : {"a", "a/b", "a/c"})
        ob.startDir(d);
    ob.completeDir("a/b"); // a/b done, a not yet complete; the first completion saves
    EXPECT_EQ(slurp(file_), "a/b\n");
    ob.completeDir("a");   // complete, but a/c is still open
    ob.flush();
    EXPECT_EQ(slurp(file_), "a/b\n");
    ob.completeDir("a/c"); // a/c done, then a; children of a done parent are dropped
    ob.flush();
    EXPECT_EQ(slurp(file_), "a\n");

    Onboarding next;
    next.init(file_, false);
    EXPECT_EQ(next.wasDoneCount(), 1u);
    EXPECT_TRUE(next.wasDone("a"));
    // Only the topmost finished folder is stored. Its children are not answered for separately,
    // and the root is never reported as done.
    EXPECT_FALSE(next.wasDone("a/b"));
    EXPECT_FALSE(next.wasDone(""));
}

TEST_F(OnboardingTest, AFolderWithAFailedEntryIsNeverDone) {
    Onboarding ob;
    ob.init(file_, false);
    for (const char* d : {"a", "a/b", "a/b/c", "x"})
        ob.startDir(d);
    ob.entryFailed("a//b/");  // the key in any spelling
    ob.entryFailed("");       // the root: nothing to record
    // Children complete before their parents here, so the failure in a/b is the only thing that
    // can keep a/b and a out of the file.
    for (const char* d : {"a/b/c", "a/b", "a", "x"})
        ob.completeDir(d);
    ob.flush();
    // a/b/c is whole and saved; a/b holds the failure, so neither it nor a is done.
    EXPECT_EQ(slurp(file_), "a/b/c\nx\n");
}

TEST_F(OnboardingTest, SavesAreThrottledButFlushAlwaysWrites) {
    Onboarding ob;
    ob.init(file_, false);
    ob.startDir("x");
    ob.startDir("y");
    ob.completeDir("x");
    EXPECT_EQ(slurp(file_), "x\n");
    ob.completeDir("y"); // within 30 seconds of the last save
    EXPECT_EQ(slurp(file_), "x\n");
    ob.flush();
    EXPECT_EQ(slurp(file_), "x\ny\n");
}

TEST_F(OnboardingTest, LoadKeepsTopMostEntriesAndEscapes) {
    // Seven lines give six entries, since a/b falls under a. In byte order a-b/c sorts between a
    // and a/b, so a parent is not always directly before its child; ab shares only letters with a.
    writeCheckpoint("a\na/b\nab\na-b/c\nnew\\nline\nback\\\\slash\nx//y/\n");
    Onboarding ob;
    ob.init(file_, false);
    EXPECT_TRUE(ob.wasDone("a"));
    EXPECT_FALSE(ob.wasDone("a/b"));
    EXPECT_TRUE(ob.wasDone("ab"));
    EXPECT_TRUE(ob.wasDone("a-b/c"));
    EXPECT_TRUE(ob.wasDone("new\nline"));
    EXPECT_TRUE(ob.wasDone("back\\slash"));
    EXPECT_EQ(ob.wasDoneCount(), 6u);
    ob.flush(); // written back escaped and normalised
    EXPECT_EQ(slurp(file_), "a\na-b/c\nab\nback\\\\slash\nnew\\nline\nx/y\n");
}

TEST_F(OnboardingTest, ResetRemovesTheCheckpoint) {
    writeCheckpoint("a\n");
    Onboarding ob;
    // The second argument asks for a new start: the file is deleted and its entries are not
    // loaded.
    ob.init(file_, true);
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_FALSE(ob.wasDone("a"));
    ob.init(dir_ / "none", false);
    EXPECT_EQ(ob.wasDoneCount(), 0u);
}

TEST_F(OnboardingTest, BadLinesAndMisuse) {
    writeCheckpoint("ok\nbad\\x\n");
    Onboarding ob;
    // One bad escape rejects the whole file, although the line before it is fine.
    EXPECT_THROW(ob.init(file_, false), std::runtime_error);

    // The same object can be initialised again after the failure; a path without a file starts
    // empty.
    ob.init(dir_ / "none", false);
    // The root may be started and completed like any folder.
    ob.startDir("");
    ob.completeDir("");
    ob.startDir("d");
    try {
        ob.startDir("d");
        ADD_FAILURE();
    } catch (const ShutdownException& e) {
        EXPECT_EQ(e.exitCode(), 46);
    }
    try {
        // Completing a folder that was never started is an error of the caller, as is starting one
        // twice.
        ob.completeDir("never/started");
        ADD_FAILURE();
    } catch (const ShutdownException& e) {
        EXPECT_EQ(e.exitCode(), 46);
    }
}

TEST_F(OnboardingTest, AFailedWriteLeavesThePreviousCheckpoint) {
    writeCheckpoint("old\n");
    Onboarding ob;
    ob.init(file_, false);
    ob.startDir("new");
    // The new checkpoint cannot be written whole (the disk is full, say).
    struct rlimit was;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
    // By default this signal ends the process. Ignored, it lets the write beyond the limit fail
    // with an error that the code can handle.
    void (*handler)(int) = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = was;
    // The new content "old\nnew\n" has 8 bytes, so it cannot fit in 4. Only the soft limit is
    // lowered, which allows it to be raised again afterwards.
    tiny.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    // The first completion saves at once, so the write fails inside this call, and it must do so
    // without an exception.
    ob.completeDir("new");
    ::setrlimit(RLIMIT_FSIZE, &was);
    ::signal(SIGXFSZ, handler);
    EXPECT_EQ(slurp(file_), "old\n");
    std::vector<std::string> left;
    for (fs::directory_iterator it(dir_), end; it != end; ++it) left.push_back(it->path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"onboard-checkpoint"}) << "nothing half-written is left";
    // The completed folder was kept in memory through the failed save, so the next write contains
    // both entries.
    ob.flush();
    EXPECT_EQ(slurp(file_), "old\nnew\n");
    EXPECT_FALSE(fs::exists(dir_ / "onboard-checkpoint.tmp"));
}

TEST_F(OnboardingTest, TestHookRunsOnItsName) {
    Onboarding ob;
    int calls = 0;
    EXPECT_FALSE(ob.test.notifyFilenameForOnboardingTimeout("x"));
    // A callback alone is not enough: the hook fires only when a name is set too and the offered
    // name equals it.
    ob.test.registerCallback([&] { ++calls; });
    EXPECT_FALSE(ob.test.notifyFilenameForOnboardingTimeout("x")); // no name set
    ob.test.setOnboardingTimeoutFilename("stop-here");
    EXPECT_EQ(ob.test.getOnboardingTimeoutFilename(), "stop-here");
    EXPECT_FALSE(ob.test.notifyFilenameForOnboardingTimeout("x"));
    EXPECT_TRUE(ob.test.notifyFilenameForOnboardingTimeout("stop-here"));
    EXPECT_EQ(calls, 1);
}
