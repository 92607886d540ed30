// The reactors the agent runs on: descriptors past FD_SETSIZE, and input served beside a
// timer that is always due.

#include <gtest/gtest.h>

#include <ace/Event_Handler.h>
#include <ace/Reactor.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "qrn/common/framework/PollReactor.h"
#include "qrn/common/utils/ProcessLimits.h"

namespace {

class Reader : public ACE_Event_Handler {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  ACE_HANDLE get_handle() const override { return fd_; }
  int handle_input(ACE_HANDLE) override {
    char c;
    if (::read(fd_, &c, 1) == 1) ++reads;
    return 0;
  }
  int reads = 0;

 private:
  int fd_;
};

class Ticker : public ACE_Event_Handler {
 public:
  int handle_timeout(const ACE_Time_Value&, const void*) override {
    ++ticks;
    return 0;
  }
  int ticks = 0;
};

}  // namespace

TEST(PollReactor, ServesDescriptorsPastTheSelectLimit) {
  ASSERT_EQ(raiseOpenFileLimit(), 0);
  struct rlimit files;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 2100) GTEST_SKIP() << "open-file limit " << files.rlim_cur;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const int high = ::fcntl(pair[0], F_DUPFD_CLOEXEC, 2000);
  ASSERT_GE(high, 2000);
  {
    std::unique_ptr<ACE_Reactor> r(newPollReactor());
    Reader reader(high);
    ASSERT_EQ(r->register_handler(&reader, ACE_Event_Handler::READ_MASK), 0);
    ASSERT_EQ(::write(pair[1], "x", 1), 1);
    serveReactor(r.get(), ACE_Time_Value(2));
    EXPECT_EQ(reader.reads, 1);
    r->remove_handler(&reader, ACE_Event_Handler::READ_MASK | ACE_Event_Handler::DONT_CALL);
  }
  ::close(high);
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(PollReactor, InputIsServedBesideATimerThatIsAlwaysDue) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::unique_ptr<ACE_Reactor> r(newPollReactor());
  Reader reader(pair[0]);
  Ticker ticker;
  ASSERT_EQ(r->register_handler(&reader, ACE_Event_Handler::READ_MASK), 0);
  ASSERT_NE(r->schedule_timer(&ticker, nullptr, ACE_Time_Value(0, 1000), ACE_Time_Value(0, 1000)), -1);
  ASSERT_EQ(::write(pair[1], "abc", 3), 3);
  // Slices with pauses between them, as a session gives its other reactor its turn.
  for (int i = 0; i < 5 && reader.reads < 3; ++i) {
    ::usleep(20 * 1000);
    serveReactor(r.get(), ACE_Time_Value(0, 50 * 1000));
  }
  EXPECT_EQ(reader.reads, 3);
  EXPECT_GT(ticker.ticks, 0);
  r->cancel_timer(&ticker);
  r->remove_handler(&reader, ACE_Event_Handler::READ_MASK | ACE_Event_Handler::DONT_CALL);
  ::close(pair[0]);
  ::close(pair[1]);
}

namespace {
long residentBytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  return n == 2 ? resident * ::sysconf(_SC_PAGESIZE) : -1;
}
}  // namespace

// What a reactor holds resident grows with the open-file limit in force when it is made;
// the admission of strangers counts on that figure, so it must not fall short of it.
TEST(PollReactor, ResidentCostFollowsTheOpenFileLimit) {
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  for (rlim_t limit : {rlim_t(4096), rlim_t(16384)}) {
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < limit) continue;
    SCOPED_TRACE(limit);
    struct rlimit rl = saved;
    rl.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
    const int kReactors = 24;
    const long before = residentBytes();
    std::vector<std::unique_ptr<ACE_Reactor>> reactors;
    for (int i = 0; i < kReactors; ++i) reactors.emplace_back(newPollReactor());
    const long each = (residentBytes() - before) / kReactors;
    reactors.clear();
    const double estimate = static_cast<double>(pollReactorBytes(limit));
    EXPECT_GE(each, 0.75 * estimate) << each << " bytes each";
    EXPECT_LE(each, 2.0 * estimate + 65536) << each << " bytes each";
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}
