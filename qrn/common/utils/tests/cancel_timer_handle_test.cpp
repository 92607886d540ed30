#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "qrn/common/utils/CancelObserver.h"
#include "qrn/common/utils/Impersonator.h"
#include "qrn/common/utils/SmartHandle.h"
#include "qrn/common/utils/Timer.h"

namespace {

using namespace std::chrono_literals;

bool fdOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

TEST(CancelObserver, CallsEachCallbackOnceInKeyOrder) {
    CancelObserver obs;
    obs.notify();  // nothing registered
    int keys[3] = {0, 0, 0};
    std::vector<int> calls;
    obs.registerObserver(&keys[2], [&] { calls.push_back(2); });
    obs.registerObserver(&keys[0], [&] { calls.push_back(0); });
    obs.registerObserver(&keys[1], [&] { calls.push_back(1); });
    obs.registerObserver(&keys[1], [&] { calls.push_back(11); });  // replaces
    obs.notify();
    EXPECT_EQ((std::vector<int>{0, 11, 2}), calls);
    calls.clear();
    obs.unregisterObserver(&keys[0]);
    obs.unregisterObserver(&keys[0]);  // absent: nothing happens
    obs.notify();
    EXPECT_EQ((std::vector<int>{11, 2}), calls);
}

TEST(CancelObserver, ThrowingCallbackStopsTheWalkAndReleasesTheLock) {
    CancelObserver obs;
    int keys[2] = {0, 0};
    int later = 0;
    obs.registerObserver(&keys[0], [] { throw std::runtime_error("stop"); });
    obs.registerObserver(&keys[1], [&] { ++later; });
    EXPECT_THROW(obs.notify(), std::runtime_error);
    EXPECT_EQ(0, later);
    obs.unregisterObserver(&keys[0]);  // would deadlock if the lock were kept
    obs.notify();
    EXPECT_EQ(1, later);
}

TEST(Timer, MeasuresMicrosecondsAndKeepsRunning) {
    AutoStartTimer outer;
    Timer t;
    t.start();
    std::this_thread::sleep_for(2500us);
    const int64_t first = t.stop();
    EXPECT_GE(first, 2500);
    std::this_thread::sleep_for(1ms);
    EXPECT_GT(t.stop(), first);
    t.start();  // restarts from 0: now behind a timer started before the first start
    const int64_t restarted = t.stop();
    EXPECT_LT(restarted, outer.stop() - 2500);
    AutoStartTimer a;
    EXPECT_GE(a.stop(), 0);
}

TEST(SmartHandle, DescriptorOwnership) {
    int p[2];
    ASSERT_EQ(0, pipe(p));
    {
        SmartHandleT<int, FileDescriptorHelper> h;
        EXPECT_FALSE(h.IsValid());
        EXPECT_TRUE(!h);
        EXPECT_TRUE(h.Close());  // nothing held
        h = p[0];
        EXPECT_TRUE(h.IsValid());
        EXPECT_EQ(p[0], static_cast<int>(h));
        h = p[1];  // closes the old one first
        EXPECT_FALSE(fdOpen(p[0]));
        EXPECT_TRUE(fdOpen(p[1]));
        EXPECT_TRUE(h.Close());
        EXPECT_FALSE(fdOpen(p[1]));
        EXPECT_TRUE(h.Close());  // second close does not close again
    }
    for (int invalid : {-1, -5}) {
        SmartHandleT<int, FileDescriptorHelper> h;
        h = invalid;
        EXPECT_FALSE(h.IsValid());
        EXPECT_TRUE(h.Close());
    }
    EXPECT_TRUE(FileDescriptorHelper::IsValid(0));
    const int fd = dup(1);
    {
        SmartHandleT<int, FileDescriptorHelper> scoped(fd);
    }
    EXPECT_FALSE(fdOpen(fd));
}

TEST(SmartHandle, StdioAndSmartFile) {
    {
        SmartFile f(nullptr);
        EXPECT_TRUE(!f);
    }
    FILE* fp = tmpfile();
    ASSERT_NE(nullptr, fp);
    {
        SmartFile f(fp);
        EXPECT_FALSE(!f);
        EXPECT_EQ(fp, static_cast<FILE*>(f));
        f.close();
        EXPECT_TRUE(!f);
        f.close();
    }
    SmartHandleT<FILE*, StdioFileHelper> h;
    EXPECT_FALSE(h.IsValid());
    h = tmpfile();
    EXPECT_TRUE(h.IsValid());
    EXPECT_TRUE(h.Close());
    EXPECT_FALSE(h.IsValid());
}

TEST(Impersonator, NeverChangesIdentity) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    LinuxImpersonator imp;
    ImpersonatorBase& base = imp;
    ImpersonatorBase::token_type token = 77;
    EXPECT_FALSE(base.logon("nobody", "pw", &token));
    EXPECT_EQ(77, token);
    EXPECT_FALSE(base.impersonate(0));
    EXPECT_FALSE(base.impersonate("nobody", "pw"));
    base.unimpersonate();
    EXPECT_EQ(uid, geteuid());
    EXPECT_EQ(gid, getegid());
}

}  // namespace
