// The reactors the agent runs on: descriptors past FD_SETSIZE, input served beside a
// timer that is always due, what a session's reactor calls back, and what each holds.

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

// The main reactor, and the one each session's thread serves.
const struct Kind {
  const char* name;
  ACE_Reactor* (*make)();
} kKinds[] = {{"main", newPollReactor}, {"session", newSessionReactor}};

TEST(PollReactor, ServesDescriptorsPastTheSelectLimit) {
  ASSERT_EQ(raiseOpenFileLimit(), 0);
  struct rlimit files;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 2100) GTEST_SKIP() << "open-file limit " << files.rlim_cur;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // Far up, and the highest number the limit allows.
  for (int at : {2000, static_cast<int>(files.rlim_cur) - 1}) {
    const int high = ::fcntl(pair[0], F_DUPFD_CLOEXEC, at);
    ASSERT_GE(high, at);
    for (const Kind& kind : kKinds) {
      SCOPED_TRACE(::testing::Message() << kind.name << " reactor, descriptor " << high);
      std::unique_ptr<ACE_Reactor> r(kind.make());
      Reader reader(high);
      ASSERT_EQ(r->register_handler(&reader, ACE_Event_Handler::READ_MASK), 0);
      ASSERT_EQ(::write(pair[1], "x", 1), 1);
      serveReactor(r.get(), ACE_Time_Value(2));
      EXPECT_EQ(reader.reads, 1);
      r->remove_handler(&reader, ACE_Event_Handler::READ_MASK | ACE_Event_Handler::DONT_CALL);
    }
    ::close(high);
  }
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(PollReactor, InputIsServedBesideATimerThatIsAlwaysDue) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    std::unique_ptr<ACE_Reactor> r(kind.make());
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
}

namespace {

// Records what the reactor called; reads one byte a call, and ends at the stream's end.
class Probe : public ACE_Event_Handler {
 public:
  explicit Probe(int fd) : fd_(fd) {}
  ACE_HANDLE get_handle() const override { return fd_; }
  int handle_input(ACE_HANDLE) override {
    char c;
    const ssize_t n = ::read(fd_, &c, 1);
    if (n == 1) ++reads;
    return n == 0 ? -1 : 0;
  }
  int handle_output(ACE_HANDLE h) override {
    if (h == ACE_INVALID_HANDLE) ++notified;
    return 0;
  }
  int handle_timeout(const ACE_Time_Value&, const void*) override {
    ++ticks;
    return 0;
  }
  int handle_close(ACE_HANDLE h, ACE_Reactor_Mask m) override {
    ++closes;
    closedWith = m;
    closedHandle = h;
    return 0;
  }
  int fd_;
  int reads = 0, notified = 0, ticks = 0, closes = 0;
  ACE_Reactor_Mask closedWith = 0;
  ACE_HANDLE closedHandle = ACE_INVALID_HANDLE;
};

bool bound(ACE_Reactor& r, Probe& p) {
  ACE_Event_Handler* known = nullptr;
  const bool b = r.handler(p.get_handle(), ACE_Event_Handler::READ_MASK, &known) == 0 && known == &p;
  if (known) known->remove_reference();
  return b;
}

void serve(ACE_Reactor& r, int turns = 3) {
  for (int i = 0; i < turns; ++i) serveReactor(&r, ACE_Time_Value(0, 20 * 1000));
}

}  // namespace

// What the sessions' messengers count on: the end of the stream removes the handler with
// one handle_close; a removal calls it unless told not to; a second handler is not let
// onto a descriptor; notifications and timers reach their handler and can be taken back.
TEST(PollReactor, SessionReactorCallsBackAsTheSessionsExpect) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::unique_ptr<ACE_Reactor> r(newSessionReactor());
  ASSERT_TRUE(r->initialized());
  Probe p(pair[0]), other(pair[0]);
  ASSERT_EQ(r->register_handler(&p, ACE_Event_Handler::READ_MASK), 0);
  EXPECT_EQ(-1, r->register_handler(&other, ACE_Event_Handler::READ_MASK));
  EXPECT_TRUE(bound(*r, p));

  // Notifications: each reaches the handler, at most the set number a turn; purged ones never.
  r->max_notify_iterations(2);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(0, r->notify(&p, ACE_Event_Handler::WRITE_MASK));
  ASSERT_EQ(0, r->notify(&other, ACE_Event_Handler::WRITE_MASK));
  ACE_Time_Value turn(1);
  EXPECT_EQ(2, r->handle_events(turn));
  EXPECT_EQ(2, p.notified);
  EXPECT_EQ(1, r->purge_pending_notifications(&other));
  serve(*r);
  EXPECT_EQ(5, p.notified);
  EXPECT_EQ(0, other.notified);
  ASSERT_EQ(0, r->notify(&p, ACE_Event_Handler::WRITE_MASK));
  ASSERT_EQ(0, r->notify(&other, ACE_Event_Handler::WRITE_MASK));
  EXPECT_EQ(2, r->purge_pending_notifications(nullptr, ACE_Event_Handler::ALL_EVENTS_MASK));
  serve(*r);
  EXPECT_EQ(5, p.notified);
  EXPECT_EQ(0, other.notified);

  // Timers: a single one once, a repeating one until cancelled.
  ASSERT_NE(-1, r->schedule_timer(&p, nullptr, ACE_Time_Value(0, 1000)));
  serve(*r);
  EXPECT_EQ(1, p.ticks);
  ASSERT_NE(-1, r->schedule_timer(&p, nullptr, ACE_Time_Value(0, 1000), ACE_Time_Value(0, 1000)));
  serve(*r);
  EXPECT_GT(p.ticks, 1);
  EXPECT_EQ(1, r->cancel_timer(&p));
  const int ticks = p.ticks;
  serve(*r);
  EXPECT_EQ(ticks, p.ticks);

  // Input, then the end of the stream: removed, with one handle_close for the reading.
  ASSERT_EQ(2, ::write(pair[1], "ab", 2));
  serve(*r);
  EXPECT_EQ(2, p.reads);
  EXPECT_EQ(0, p.closes);
  ::shutdown(pair[1], SHUT_WR);
  serve(*r);
  EXPECT_EQ(1, p.closes);
  EXPECT_EQ(ACE_Event_Handler::READ_MASK, p.closedWith);
  EXPECT_EQ(pair[0], p.closedHandle);
  EXPECT_FALSE(bound(*r, p));

  // Removal with and without the close call.
  ASSERT_EQ(r->register_handler(&other, ACE_Event_Handler::READ_MASK), 0);
  EXPECT_EQ(0, r->remove_handler(&other, ACE_Event_Handler::READ_MASK | ACE_Event_Handler::DONT_CALL));
  EXPECT_EQ(0, other.closes);
  EXPECT_EQ(-1, r->remove_handler(&other, ACE_Event_Handler::READ_MASK));
  ASSERT_EQ(r->register_handler(&other, ACE_Event_Handler::READ_MASK), 0);
  EXPECT_EQ(0, r->remove_handler(&other, ACE_Event_Handler::READ_MASK));
  EXPECT_EQ(1, other.closes);

  // One left registered when the reactor goes gets its handle_close, as with the library's.
  ASSERT_EQ(r->register_handler(&other, ACE_Event_Handler::READ_MASK), 0);
  r.reset();
  EXPECT_EQ(2, other.closes);
  ::close(pair[0]);
  ::close(pair[1]);
}

// A reconnect puts a new connection under the session's descriptor number (dup2): the
// kernel forgets the old file's registration. Renewed (the same mask added again), the
// new connection's input is served; not renewed, a removal still takes the handler out,
// so that the reactor never calls a messenger that has gone.
TEST(PollReactor, SessionReactorFollowsANewConnectionUnderTheSameNumber) {
  for (bool renewed : {true, false}) {
    SCOPED_TRACE(renewed ? "renewed" : "not renewed");
    int first[2], second[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, first), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, second), 0);
    std::unique_ptr<ACE_Reactor> r(newSessionReactor());
    auto p = std::make_unique<Probe>(first[0]);
    ASSERT_EQ(r->register_handler(p.get(), ACE_Event_Handler::READ_MASK), 0);
    ASSERT_EQ(first[0], ::dup2(second[0], first[0]));
    ::close(second[0]);
    if (renewed) {
      ASSERT_NE(-1, r->mask_ops(p.get(), ACE_Event_Handler::READ_MASK, ACE_Reactor::ADD_MASK));
      ASSERT_EQ(1, ::write(second[1], "x", 1));
      serve(*r);
      EXPECT_EQ(1, p->reads);
    }
    EXPECT_EQ(0, r->remove_handler(p.get(), ACE_Event_Handler::READ_MASK | ACE_Event_Handler::DONT_CALL));
    EXPECT_FALSE(bound(*r, *p));
    p.reset();  // the messenger is deleted before its reactor
    r.reset();
    ::close(first[0]);
    ::close(first[1]);
    ::close(second[1]);
  }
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

// What the main reactor holds resident grows with the open-file limit in force when it is
// made; a session's does not. The admission of strangers counts on these figures, so
// they must not fall short.
TEST(PollReactor, ResidentCostOfEachKind) {
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  for (rlim_t limit : {rlim_t(4096), rlim_t(16384), rlim_t(262144)}) {
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < limit) continue;
    struct rlimit rl = saved;
    rl.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
    for (const Kind& kind : kKinds) {
      SCOPED_TRACE(::testing::Message() << kind.name << " reactor, limit " << limit);
      const bool session = kind.make == newSessionReactor;
      const int kReactors = session ? 64 : 24;
      const long before = residentBytes();
      std::vector<std::unique_ptr<ACE_Reactor>> reactors;
      for (int i = 0; i < kReactors; ++i) reactors.emplace_back(kind.make());
      const long each = (residentBytes() - before) / kReactors;
      reactors.clear();
      const double estimate = static_cast<double>(session ? sessionReactorBytes() : pollReactorBytes(limit));
      if (!session) {
        EXPECT_GE(each, 0.75 * estimate) << each << " bytes each";
      }
      EXPECT_LE(each, 2.0 * estimate + 65536) << each << " bytes each";
      if (session) {
        EXPECT_LE(each, 64 << 10) << each << " bytes each";
      }
    }
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}
