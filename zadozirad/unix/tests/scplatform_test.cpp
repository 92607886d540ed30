#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
