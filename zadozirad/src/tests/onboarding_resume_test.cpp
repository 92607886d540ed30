// An onboarding copy killed with SIGKILL and run again: the checkpoint left behind is whole
// and the second run skips what the first completed. The real executable on real trees, in a
// private mount namespace with its own /tmp (the pause marker lives there).


#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "agentutils/tests/PrivateRoots.h"

// These need root: a private mount namespace, another user or root-owned files.
KDR_ROOT_TESTS("OnboardingResumeTest.*");

namespace fs = boost::filesystem;

namespace {

const std::string kEngine = std::string(KDR_BINARY_DIR) + "/zerizoze/agent/src/zadozirad";

bool privateTmp() {
    static int state = -1;
    if (state < 0)
        state = enterPrivateTmp() ? 1 : 0;
    return state == 1;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p.string(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The engine with its output in a file; the caller waits or kills it.
pid_t start(const std::vector<std::string>& args, const fs::path& err) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        std::vector<char*> argv;
        std::vector<std::string> all = {kEngine};
        all.insert(all.end(), args.begin(), args.end());
        for (auto& a : all)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        ::execv(kEngine.c_str(), argv.data());
        ::_exit(127);
    }
    return pid;
}

int waitFor(pid_t pid) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

} // namespace

TEST(OnboardingResumeTest, KilledRunLeavesAWholeCheckpointThatTheNextRunUses) {
    if (!privateTmp())
        GTEST_SKIP() << "needs root for a private mount namespace";
    // The root file system is read from its snapshot: its source root "/" names no target path.
    const struct {
        const char* name;
        bool rootSource;
    } cases[] = {{"a source folder", false}, {"the root file system from its snapshot", true}};
    for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = std::string("/tmp/onboarding_resume") + (c.rootSource ? "_root" : "");
    const fs::path src = dir / "src", stage = dir / "stage";
    for (int d = 0; d < 20; ++d)
        for (int f = 0; f < 5; ++f) {
            fs::create_directories(src / ("d" + std::to_string(d)) / "sub");
            std::ofstream((src / ("d" + std::to_string(d)) / "sub" / ("f" + std::to_string(f))).string()) << d << f;
        }
    fs::create_directories(stage);
    const std::vector<std::string> args =
        c.rootSource ? std::vector<std::string>{"--source", "/", "--snapshot", src.string(), "--target",
                                                stage.string(), "--onboard"}
                     : std::vector<std::string>{"--source", src.string(), "--target", stage.string(), "--onboard"};

    // The run holds after copying; the checkpoint it saved on the way is all that is left.
    std::ofstream("/tmp/pause-zadozirad-end").close();
    pid_t pid = start(args, dir / "first.log");
    for (int i = 0; i < 3000 && slurp(dir / "first.log").find("Pausing while") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(slurp(dir / "first.log").find("Pausing while"), std::string::npos) << slurp(dir / "first.log");
    ::kill(pid, SIGKILL);
    EXPECT_EQ(waitFor(pid), 128 + SIGKILL);
    ::unlink("/tmp/pause-zadozirad-end");

    const std::string checkpoint = slurp(stage / ".keldora/onboard-checkpoint");
    ASSERT_FALSE(checkpoint.empty());
    EXPECT_EQ(checkpoint.back(), '\n');
    std::istringstream lines(checkpoint);
    size_t done = 0;
    for (std::string line; std::getline(lines, line); ++done)
        EXPECT_TRUE(fs::is_directory(src / line)) << line;

    pid = start(args, dir / "second.log");
    ASSERT_EQ(waitFor(pid), 0) << slurp(dir / "second.log");
    const std::string second = slurp(dir / "second.log");
    EXPECT_NE(second.find("Onboarding: Found previously saved checkpoint file"), std::string::npos);
    EXPECT_NE(second.find("Skipped " + std::to_string(done) + " directories completed in a previous onboarding job"),
              std::string::npos)
        << second;
    for (int d = 0; d < 20; ++d)
        for (int f = 0; f < 5; ++f) {
            const std::string rel = "d" + std::to_string(d) + "/sub/f" + std::to_string(f);
            EXPECT_EQ(slurp(stage / rel), std::to_string(d) + std::to_string(f)) << rel;
        }
    }
}


TEST(OnboardingResumeTest, ATimeLimitOfManyYearsDoesNotEndTheRunAtOnce) {
    if (!privateTmp())
        GTEST_SKIP() << "needs root for a private mount namespace";
    const fs::path dir = "/tmp/onboarding_long_limit";
    const fs::path src = dir / "src";
    fs::create_directories(src / "d");
    std::ofstream((src / "d" / "f").string()) << "data";
    // 2^64 - 1 seconds, past what the clock adds in nanoseconds, and a plain hour.
    for (const char* limit : {"18446744073709551615", "10000000000", "3600"}) {
        SCOPED_TRACE(limit);
        const fs::path stage = dir / (std::string("stage") + limit);
        fs::create_directories(stage);
        pid_t pid = start({"--source", src.string(), "--target", stage.string(), "--bdd",
                           std::string("--onboard=") + limit},
                          dir / "run.log");
        const int rc = waitFor(pid);
        const std::string log = slurp(dir / "run.log");
        EXPECT_EQ(rc, 0) << log;
        EXPECT_EQ(log.find("Onboarding timeout reached"), std::string::npos) << log;
        EXPECT_EQ(slurp(stage / "d" / "f"), "data");
    }
}

TEST(OnboardingResumeTest, AFolderWhoseFileFailedIsScannedAgainByTheNextRun) {
    if (!privateTmp())
        GTEST_SKIP() << "needs root for a private mount namespace";
    const fs::path dir = "/tmp/onboarding_failed_entry";
    const fs::path src = dir / "src", stage = dir / "stage";
    fs::create_directories(src / "d");
    {
        std::ofstream out((src / "d" / "f").string(), std::ios::binary);
        // One byte past whole pieces: the hook fails one piece at random, at the latest the last.
        for (int i = 0; i < (2 << 20) + 1; ++i) out.put(static_cast<char>(i * 7));
    }
    fs::create_directories(stage);
    const std::vector<std::string> args = {"--source", src.string(), "--target", stage.string(), "--bdd",
                                           "--onboard=3600", "--ignored-error-file", (dir / "errors").string()};
    // The first run's read of d/f fails part way and is passed over.
    std::vector<std::string> first = args;
    first.insert(first.end(), {"--copy-blocks", "threadpool", "--force-exception-source-read"});
    ASSERT_EQ(waitFor(start(first, dir / "first.log")), 0) << slurp(dir / "first.log");
    ASSERT_NE(slurp(dir / "first.log").find("Ignoring failure on " + (src / "d" / "f").string()), std::string::npos)
        << slurp(dir / "first.log");
    const std::string checkpoint = slurp(stage / ".keldora/onboard-checkpoint");
    EXPECT_EQ(checkpoint.find("d\n"), std::string::npos) << checkpoint;

    ASSERT_EQ(waitFor(start(args, dir / "second.log")), 0) << slurp(dir / "second.log");
    EXPECT_NE(slurp(dir / "second.log").find("Skipped 0 directories completed in a previous onboarding job"),
              std::string::npos)
        << slurp(dir / "second.log");
    EXPECT_TRUE(slurp(stage / "d" / "f") == slurp(src / "d" / "f")) << "d/f is not copied whole";
}
