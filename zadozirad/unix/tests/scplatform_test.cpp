#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include <sstream>

#include <gtest/gtest.h>

#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"

#include "zadozirad/unix/SC_Platform.h"

TEST(ScPlatformTest, InitRaisesLimitsClearsMaskAndIgnoresSigpipe) {
    std::stringstream log;
    KeldoraSingleton<KeldoraLogger>::ref().init(&log);
    struct rlimit before;
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &before), 0);
    struct rlimit fsize = {1ull << 40, 1ull << 41};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &fsize), 0);
    ::umask(022);

    SC_LinuxPlatform platform;
    platform.init();

    // Raised when the process may, else one warning and the run goes on.
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &fsize), 0);
    if (fsize.rlim_cur != RLIM_INFINITY) {
        EXPECT_NE(log.str().find("Warning: setrlimit(RLIMIT_FSIZE) failed: "), std::string::npos) << log.str();
    } else {
        EXPECT_EQ(fsize.rlim_max, RLIM_INFINITY);
    }
    struct rlimit as;
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &as), 0);
    if (before.rlim_cur == RLIM_INFINITY) { // already unlimited: left untouched
        EXPECT_EQ(as.rlim_max, before.rlim_max);
    }
    struct rlimit files;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    EXPECT_EQ(files.rlim_cur, files.rlim_max);
    EXPECT_EQ(::umask(0), 0);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    errno = 0;
    EXPECT_EQ(::write(fds[1], "x", 1), -1); // fails instead of ending the process
    EXPECT_EQ(errno, EPIPE);
    ::close(fds[1]);

    EXPECT_EQ(CifsAuthenticate::connect(), 0);
    EXPECT_EQ(CifsAuthenticate::impersonateNetworkService(), 0);
    CifsAuthenticate::logoff();
    CifsAuthenticate::disconnect();
}

namespace {

// Running and not a zombie.
bool running(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t paren = all.rfind(')');
    return paren != std::string::npos && paren + 2 < all.size() && all[paren + 2] != 'Z';
}

bool endsWithin(pid_t pid, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (running(pid) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !running(pid);
}

}  // namespace

TEST(ScPlatformTest, RunEndsSoonAfterTheProcessThatStartedItAndNotBefore) {
    ::setenv("KDR_TEST_TIMESCALE", "0.05", 1);
    KeldoraSingleton<KeldoraLogger>::ref().init(&std::cerr);
    // Parent alive: the run goes on.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t middle = ::fork();
    if (middle == 0) {
        const pid_t run = ::fork();
        if (run == 0) {
            SC_LinuxPlatform().init();
            for (;;) ::pause();
        }
        (void)!::write(fds[1], &run, sizeof run);
        for (;;) ::pause();
    }
    ::close(fds[1]);
    pid_t run = -1;
    ASSERT_EQ(::read(fds[0], &run, sizeof run), static_cast<ssize_t>(sizeof run));
    ::close(fds[0]);
    EXPECT_FALSE(endsWithin(run, std::chrono::seconds(1))) << "ended while its parent lives";
    // The parent killed: the run ends by itself, bounded.
    ::kill(middle, SIGKILL);
    ::waitpid(middle, nullptr, 0);
    const bool ended = endsWithin(run, std::chrono::seconds(10));
    if (!ended) ::kill(run, SIGKILL);
    EXPECT_TRUE(ended) << "the run outlived the process that started it";
}
