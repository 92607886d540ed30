// The reactors the agent runs on: descriptors past FD_SETSIZE, and input served beside a
// timer that is always due.

#include <gtest/gtest.h>

#include <ace/Event_Handler.h>
#include <ace/Reactor.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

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
