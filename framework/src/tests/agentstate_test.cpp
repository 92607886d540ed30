/*
 * Tests the wait loop of an agent state, the service threads it waits for, the controller's texts
 * and saved files, and the adapter between a daemon session and a job session. A typical test
 * queues discovery steps with events from a callback set, lets the service thread run a hook for
 * each, and meanwhile sits in the wait, which sends heartbeats and progress to the fake session.
 * Fake session and hooks are thus used from two threads. Several tests change state that belongs
 * to the process, such as the configuration, the clock step or the session lookup, and those last
 * three are put back at the end.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <dirent.h>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <ctime>
#include <unistd.h>

#include <ace/OS_NS_sys_time.h>

#include "agentutils/AgentDirs.h"
#include "agentutils/ConnectorConfig.h"
#include "framework/src/BaseAgentController.h"
#include "framework/src/DiscoveryService.h"
#include "framework/src/PreflightCheckService.h"
#include "framework/src/SessionJobAdapter.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/framework/tests/SteppedWallClock.h"

namespace {

using Clock = std::chrono::steady_clock;

// Polls `cond` for at most `limit`; the tests never wait forever on a broken build.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // Measured on the steady clock, so the test that steps the wall clock does not shorten or
  // stretch this limit.
  auto end = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Written by the thread that waits and read by hooks on the service thread, hence the atomics and
// the lock around the lists.
class FakeSession : public JobSession {
 public:
  ACE_Reactor* getSessionReactor() override { return nullptr; }
  void endEventLoop() override { loopEnded = true; }
  void setProcessingState(int s) override { processingState = s; }
  void setCancelRequested() override {
    std::lock_guard<std::mutex> lock(m);
    // Set before the flag, so a thread that sees cancelled as true also finds the time written.
    cancelTime = Clock::now();
    cancelled = true;
  }
  bool isCancelRequested() const override { return cancelled; }
  std::string getJobName() const override { return "Job_7"; }
  bool hasEngineMessenger() const override { return true; }
  int sendHeartBeat() override {
    int n = ++heartbeats;
    {
      std::lock_guard<std::mutex> lock(m);
      heartbeatTimes.push_back(Clock::now());
    }
    // The count starts at 1, so the default of 0 matches no heartbeat. With 4 and heartbeatFails
    // set, heartbeats 1 to 3 fail, 4 succeeds and 5 fails again.
    if (succeedOnly == n) return 0;
    return heartbeatFails ? -1 : 0;
  }
  int sendProgress(int p) override {
    std::lock_guard<std::mutex> lock(m);
    progress.push_back(p);
    return 0;
  }
  int sendDataCopied(uint64_t bytes, double) override {
    std::lock_guard<std::mutex> lock(m);
    copied.push_back(bytes);
    return 0;
  }
  bool getJobEndFlag() const override { return jobEnd; }
  void setJobEndFlag(bool f) override { jobEnd = f; }

  // Returns a copy made under the lock, so a test can look at it while the wait is still sending.
  std::vector<int> sentProgress() {
    std::lock_guard<std::mutex> lock(m);
    return progress;
  }
  std::vector<uint64_t> sentCopied() {
    std::lock_guard<std::mutex> lock(m);
    return copied;
  }

  std::atomic<bool> loopEnded{false}, cancelled{false}, jobEnd{false}, heartbeatFails{false};
  std::atomic<int> processingState{0}, heartbeats{0};
  std::atomic<int> succeedOnly{0};  // the one heartbeat that goes through while failing
  std::vector<Clock::time_point> heartbeatTimes;
  Clock::time_point cancelTime;

 private:
  std::mutex m;
  std::vector<int> progress;
  std::vector<uint64_t> copied;
};

// The least a controller needs to be created; the tests use what the base class does.
class TestController : public BaseAgentController {
 public:
  using BaseAgentController::BaseAgentController;
  int invokeScript(ACE_INT32, int, ScriptExecutionResult&) override { return 0; }
  void run() override {}
};

// Short slices and limits so that heartbeat rounds come after milliseconds.
class TestState : public BaseAgentState {
 public:
  using BaseAgentState::BaseAgentState;
  ExecutionResult config() override { return ExecutionResult(RUNNING, 0); }
  ExecutionResult enter() override { return ExecutionResult(COMPLETED, 0); }
  // The wait counts slices, and one slice stands for 5 seconds whatever its real length: an
  // interval of 10 gives a heartbeat every 2 slices, which are 20 ms here.
  ACE_Time_Value getHeartbeatInterval() override { return ACE_Time_Value(heartbeatSeconds, 0); }
  int heartbeatSeconds = 10;  // a heartbeat every 2 slices
  // An hour, so failed heartbeats cancel nothing unless a test lowers the limit.
  ACE_Time_Value lossLimit{3600, 0};

 protected:
  // The second argument is in microseconds: 10000 make a slice of 10 ms.
  ACE_Time_Value waitSlice() const override { return ACE_Time_Value(0, 10000); }
  ACE_Time_Value heartbeatLossLimit() const override { return lossLimit; }
};

typedef std::function<int(std::shared_ptr<ExecutionResult>)> Hook;

// Counts which of the two hooks the service picked. Both then take the next queued function, so a
// test can script the steps without caring about the choice.
class TestDiscovery : public DiscoveryService {
 public:
  explicit TestDiscovery(JobSession* s) : DiscoveryService(nullptr, s) {}
  int doDiscovery_Impl(std::shared_ptr<ExecutionResult> r, DISCOVERY_LEVEL, const char*) override {
    ++simpleCalls;
    return next(r);
  }
  int doDiscovery_Impl(std::shared_ptr<ExecutionResult> r, DISCOVERY_LEVEL, const std::vector<std::string>&,
                       const std::vector<std::string>&, const std::vector<std::string>&, const char*) override {
    ++listCalls;
    return next(r);
  }
  // Hooks run in the order the steps were queued; without one a step succeeds.
  void addHook(Hook h) {
    std::lock_guard<std::mutex> lock(m_);
    hooks_.push_back(std::move(h));
  }
  std::atomic<int> simpleCalls{0}, listCalls{0};

 private:
  int next(std::shared_ptr<ExecutionResult> r) {
    Hook h;
    {
      std::lock_guard<std::mutex> lock(m_);
      if (hooks_.empty()) return 0;
      // Taken out under the lock but called after it is released: a hook may block for seconds,
      // and addHook must not wait for it.
      h = hooks_.front();
      hooks_.erase(hooks_.begin());
    }
    return h(r);
  }
  std::mutex m_;
  std::vector<Hook> hooks_;
};

// A failed ASSERT leaves this helper but not the test that called it.
void startAndAwait(BaseService& s) {
  ASSERT_EQ(0, s.start());
  ASSERT_TRUE(waitFor([&] { return s.IsServiceReady(); }));
}

void stopAndAwait(BaseService& s) {
  s.stop();
  // stop() only asks for the end. The hooks refer to locals of the test, so the thread has to be
  // finished before those go out of scope.
  ASSERT_TRUE(waitFor([&] { return s.IsServiceStopped(); }));
}

class AgentStateTest : public ::testing::Test {
 protected:
  FakeSession session;
  // Controller and state each keep a pointer to the member before them, so the order of the
  // declarations matters.
  TestController controller{&session};
  TestState state{&controller};
};

}  // namespace

// With nothing to wait for there is no slice either, so not even a first heartbeat goes out.
TEST_F(AgentStateTest, EmptyContextSetReturnsAtOnce) {
  AsyncEventCompletionCallback<ExecutionContext> contexts;
  EXPECT_EQ(0, state.waitForAsyncEvents(contexts, false, false, false));
  EXPECT_EQ(0, session.heartbeats.load());
}

TEST_F(AgentStateTest, ProgressIsAveragedAndOnlyRises) {
  auto a = std::make_shared<ExecutionResult>(RUNNING, 0);
  auto b = std::make_shared<ExecutionResult>(RUNNING, 0);
  // The average of 40 and 90 is 65, and that of 100 and 300 bytes is 200. These are the single
  // values expected below.
  a->setProgress(40);
  b->setProgress(90);
  a->setDatacopied(100, 1.0);
  b->setDatacopied(300, 3.0);
  std::vector<std::shared_ptr<ExecutionResult>> live{a, b};
  AsyncEventCompletionCallback<ExecutionResult> results;
  AsyncEvent<ExecutionResult>* done = results.newAsyncEvent();

  std::thread worker([&] {
    // The lower values may be set only after the first average went out; otherwise 60 could be the
    // first value sent.
    waitFor([&] { return !session.sentProgress().empty(); });
    a->setProgress(30);  // average 60: lower than what was sent, so nothing goes out
    // The average falls to 175, below the 200 already sent, so the byte count is held back like
    // the progress.
    a->setDatacopied(50, 1.0);
    // About five slices, in which a wrong second report would have time to appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    done->set(ExecutionResult(COMPLETED, 0));
  });
  EXPECT_EQ(0, state.waitForAsyncEventCompletion(results, live, false, false, true));
  worker.join();
  EXPECT_EQ(std::vector<int>{65}, session.sentProgress());
  EXPECT_EQ(std::vector<uint64_t>{200}, session.sentCopied());
}

TEST_F(AgentStateTest, HeartbeatsGoOutWhileAStepRuns) {
  TestDiscovery svc(&session);
  svc.addHook([&](std::shared_ptr<ExecutionResult>) {
    // The step cannot end before the waiting thread has sent two heartbeats. If it sends none, the
    // hook gives up after 10 seconds and the count below fails.
    waitFor([&] { return session.heartbeats >= 2; });
    return 0;
  });
  startAndAwait(svc);
  AsyncEventCompletionCallback<ExecutionContext> contexts;
  ASSERT_EQ(0, svc.doDiscovery(contexts.newAsyncEvent(), DiscoveryService::WIDE, nullptr));
  EXPECT_EQ(0, state.waitForAsyncEvents(contexts, false, false, false));
  EXPECT_GE(session.heartbeats.load(), 2);
  EXPECT_FALSE(session.cancelled);
  stopAndAwait(svc);
}

TEST_F(AgentStateTest, HeartbeatsGoOutBeforeTheServiceStartsAStep) {
  // Posted before the thread runs: the wait sends its once-a-minute heartbeat (every 12
  // slices) until the service starts, then the step runs.
  TestDiscovery svc(&session);
  AsyncEventCompletionCallback<ExecutionContext> contexts;
  ASSERT_EQ(0, svc.doDiscovery(contexts.newAsyncEvent(), DiscoveryService::WIDE, nullptr));
  // A second thread has to start the service, because this one is blocked in the wait.
  std::thread starter([&] {
    waitFor([&] { return session.heartbeats >= 1; });
    svc.start();
  });
  EXPECT_EQ(0, state.waitForAsyncEvents(contexts, false, false, false));
  starter.join();
  // The step queued before the start was kept and run once.
  EXPECT_EQ(1, svc.simpleCalls.load());
  stopAndAwait(svc);
}

TEST_F(AgentStateTest, LostHeartbeatsCancelTheJobAfterTheLimit) {
  session.heartbeatFails = true;
  // 100 ms, some five heartbeats at the pace of this state.
  state.lossLimit = ACE_Time_Value(0, 100000);
  TestDiscovery svc(&session);
  svc.addHook([&](std::shared_ptr<ExecutionResult>) {
    waitFor([&] { return session.cancelled.load(); });  // the step sees the cancel
    return 0;
  });
  startAndAwait(svc);
  AsyncEventCompletionCallback<ExecutionContext> contexts;
  ASSERT_EQ(0, svc.doDiscovery(contexts.newAsyncEvent(), DiscoveryService::WIDE, nullptr));
  EXPECT_EQ(5017, state.waitForAsyncEvents(contexts, false, false, false));
  EXPECT_TRUE(session.cancelled);
  // The fake's setCancelRequested does not touch this flag, so the wait must have set it.
  EXPECT_TRUE(session.jobEnd);
  EXPECT_GE(session.heartbeats.load(), 2);  // the first failure alone never cancels
  stopAndAwait(svc);
}

TEST_F(AgentStateTest, OneHeartbeatThatGoesThroughRestartsTheLossCount) {
  session.heartbeatFails = true;
  session.succeedOnly = 4;
  // Heartbeats are about 20 ms apart, so the first three failures take far less than these 150 ms
  // and the fourth heartbeat comes in time to end the run.
  state.lossLimit = ACE_Time_Value(0, 150000);
  TestDiscovery svc(&session);
  svc.addHook([&](std::shared_ptr<ExecutionResult>) {
    waitFor([&] { return session.cancelled.load(); });
    return 0;
  });
  startAndAwait(svc);
  AsyncEventCompletionCallback<ExecutionContext> contexts;
  ASSERT_EQ(0, svc.doDiscovery(contexts.newAsyncEvent(), DiscoveryService::WIDE, nullptr));
  EXPECT_EQ(5017, state.waitForAsyncEvents(contexts, false, true, false));
  ASSERT_TRUE(session.cancelled);
  // Heartbeats and the cancel come from the waiting thread, which has returned.
  ASSERT_GE(session.heartbeatTimes.size(), 6u);
  // The run of failures that led to the cancel began with heartbeat 5, after the one
  // that went through, and lasted at least the limit.
  EXPECT_GE(session.cancelTime - session.heartbeatTimes[4], std::chrono::milliseconds(150));
  stopAndAwait(svc);
}

TEST_F(AgentStateTest, HeartbeatsGoOnWhenTheWallClockIsStepped) {
  TestDiscovery svc(&session);
  svc.addHook([&](std::shared_ptr<ExecutionResult>) {
    // A shorter limit than usual: if the heartbeats did stall with the clock, the step would end
    // after 3 seconds and the count below would fail.
    waitFor([&] { return session.heartbeats >= 2; }, std::chrono::seconds(3));
    return 0;
  });
  startAndAwait(svc);
  AsyncEventCompletionCallback<ExecutionContext> contexts;
  ASSERT_EQ(0, svc.doDiscovery(contexts.newAsyncEvent(), DiscoveryService::WIDE, nullptr));
  // Moves the wall clock an hour ahead while the step is running and the heartbeats are being
  // timed.
  gWallClockStep = 3600;
  const int rc = state.waitForAsyncEvents(contexts, false, false, false);
  // Put back before the checks, since the step is global and would reach the tests that follow.
  gWallClockStep = 0;
  EXPECT_EQ(0, rc);
  // Heartbeats are due every 2 slices of 10 ms while the step runs: not an hour later.
  EXPECT_GE(session.heartbeats.load(), 2);
  stopAndAwait(svc);
}

TEST_F(AgentStateTest, AJobEndFlagSetElsewhereEndsTheWait) {
  // Set before the wait begins. The step itself succeeds, so the 5017 can come from the flag
  // alone.
  session.jobEnd = true;
  TestDiscovery svc(&session);
  startAndAwait(svc);
  AsyncEventCompletionCallback<ExecutionContext> contexts;
  ASSERT_EQ(0, svc.doDiscovery(contexts.newAsyncEvent(), DiscoveryService::WIDE, nullptr));
  EXPECT_EQ(5017, state.waitForAsyncEvents(contexts, false, false, false));
  stopAndAwait(svc);
}

TEST_F(AgentStateTest, StepErrorsAreReportedLastOrFirst) {
  struct Case {
    bool exitOnErrors;
    int expected;
  };
  // Both steps fail. Without exitOnErrors the wait goes through all of them and the last code,
  // 5200, remains; with it the first code, 5100, is returned.
  for (Case c : {Case{false, 5200}, Case{true, 5100}}) {
    TestDiscovery svc(&session);
    svc.addHook([](std::shared_ptr<ExecutionResult>) { return 5100; });
    svc.addHook([](std::shared_ptr<ExecutionResult>) { return 5200; });
    AsyncEventCompletionCallback<ExecutionContext> contexts;
    ASSERT_EQ(0, svc.doDiscovery(contexts.newAsyncEvent(), DiscoveryService::WIDE, nullptr));
    ASSERT_EQ(0, svc.doDiscovery(contexts.newAsyncEvent(), DiscoveryService::WIDE, nullptr));
    startAndAwait(svc);
    EXPECT_EQ(c.expected, state.waitForAsyncEvents(contexts, c.exitOnErrors, true, true))
        << "exitOnErrors " << c.exitOnErrors;
    stopAndAwait(svc);
  }
}

// What a hook does decides the result: 0 completes the step, another number fails it with that
// code, and an exception fails it with code 11 and the exception's text.
TEST_F(AgentStateTest, StepResultsFollowTheHook) {
  TestDiscovery svc(&session);
  JobSession* seen = nullptr;
  svc.addHook([&](std::shared_ptr<ExecutionResult> r) {
    // Asked on the service thread, where the service must have bound the session it was created
    // with.
    seen = JobSession::get();
    r->addErrorMsg("noted");  // a text alone does not fail the step
    return 0;
  });
  svc.addHook([](std::shared_ptr<ExecutionResult>) -> int { throw std::runtime_error("disk vanished"); });
  svc.addHook([](std::shared_ptr<ExecutionResult>) { return 5100; });
  startAndAwait(svc);

  AsyncEventCompletionCallback<ExecutionContext> contexts;
  std::vector<ExecutionResult> finals;
  // Each step is followed to its end before the next is queued, so finals[i] belongs to the hook
  // added as number i.
  for (int i = 0; i < 3; ++i) {
    AsyncEvent<ExecutionContext>* e = contexts.newAsyncEvent();
    ASSERT_EQ(0, svc.doDiscovery(e, DiscoveryService::WIDE, nullptr));
    ExecutionContext ctx;
    // There are two futures: the event's gives the context of the step, and the one inside the
    // context gives the step's final result.
    ASSERT_EQ(0, e->future().get(ctx));
    ExecutionResult r;
    ASSERT_EQ(0, ctx.getFutureResult()->future().get(r));
    finals.push_back(r);
  }
  EXPECT_EQ(&session, seen);
  EXPECT_TRUE(finals[0].isCompleted());
  EXPECT_EQ("noted", finals[0].getErrorMsg());
  EXPECT_TRUE(finals[1].isFailed());
  EXPECT_EQ(11, finals[1].getErrorCode());
  EXPECT_EQ("disk vanished", finals[1].getErrorMsg());
  EXPECT_TRUE(finals[2].isFailed());
  EXPECT_EQ(5100, finals[2].getErrorCode());
  stopAndAwait(svc);
}

// A queued step whose service goes away must still answer its event, or the wait would go on
// without end. Such steps report 5042.
TEST_F(AgentStateTest, StepsThatNeverRunFailInsteadOfHanging) {
  AsyncEventCompletionCallback<ExecutionContext> contexts;
  {
    // The service is destroyed at the end of this scope with the step still queued. The contexts
    // are declared outside it, since the wait looks at them later.
    TestDiscovery svc(&session);  // never started
    ASSERT_EQ(0, svc.doDiscovery(contexts.newAsyncEvent(), DiscoveryService::WIDE, nullptr));
  }
  EXPECT_EQ(5042, state.waitForAsyncEvents(contexts, false, true, true));

  // Stopped while a step is queued behind a running one.
  TestDiscovery svc(&session);
  std::atomic<bool> release{false};
  svc.addHook([&](std::shared_ptr<ExecutionResult>) {
    waitFor([&] { return release.load(); });
    return 0;
  });
  AsyncEventCompletionCallback<ExecutionContext> more;
  ASSERT_EQ(0, svc.doDiscovery(more.newAsyncEvent(), DiscoveryService::WIDE, nullptr));
  ASSERT_EQ(0, svc.doDiscovery(more.newAsyncEvent(), DiscoveryService::WIDE, nullptr));
  startAndAwait(svc);
  // Makes sure that the first step is inside its hook, so that the stop finds the second one still
  // in the queue.
  ASSERT_TRUE(waitFor([&] { return svc.simpleCalls == 1; }));
  svc.stop();
  // Let go only after the stop. The other way round, the second step could start before the
  // service was told to end.
  release = true;
  EXPECT_EQ(5042, state.waitForAsyncEvents(more, false, true, true));
  EXPECT_EQ(1, svc.simpleCalls.load());
  // The hook refers to release, which is destroyed before svc, so the thread has to be finished by
  // the end of the test.
  ASSERT_TRUE(waitFor([&] { return svc.IsServiceStopped(); }));
}

// The jobs poll IsServiceStopped() and delete a service as soon as it says yes: by then
// its thread must be done with every part of the object. Seen by the thread sanitizer.
TEST_F(AgentStateTest, AServiceCanBeDeletedTheMomentItSaysStopped) {
  // Repeated because the overlap between the ending thread and the deletion is a matter of timing
  // and may not occur in a single round.
  for (int i = 0; i < 50; ++i) {
    std::unique_ptr<TestDiscovery> svc(new TestDiscovery(&session));
    ASSERT_EQ(0, svc->start());
    while (!svc->IsServiceReady()) std::this_thread::yield();
    svc->stop();
    while (!svc->IsServiceStopped()) std::this_thread::yield();
    svc.reset();
  }
}

// The simple hook is for a discovery without named instances. A list holding one empty string
// counts as no list, and a type alone, such as "oracle", is enough to leave the simple hook.
TEST_F(AgentStateTest, DiscoveryChoosesTheHookByTheInstanceLists) {
  typedef std::vector<std::string> V;
  struct Case {
    V names, types;
    bool simple;
  };
  const Case cases[] = {
      {{}, {}, true},
      {{""}, {}, true},
      {{""}, {""}, true},
      {{"db1"}, {}, false},
      {{""}, {"oracle"}, false},
      {{"a", "b"}, {}, false},
  };
  for (const Case& c : cases) {
    // The operation is asked for its choice but not run. The path list is the same in each case
    // and does not influence the answer.
    doDiscovery_MO op(nullptr, nullptr, DiscoveryService::DEEP, "opts", c.names, c.types, {"/p"});
    EXPECT_EQ(c.simple, op.usesSimpleHook());
  }
}

// The heartbeat loss limit in minutes, counted in seconds in 64 bits: every value the file
// may hold gives its minutes and one more, a refused one the default's.
TEST(AgentStateLimits, HeartbeatLossLimitOfEveryMinuteValue) {
  // Unlike TestState this leaves heartbeatLossLimit as the base class has it, so the value really
  // comes from the configuration; the using-declaration makes it callable here.
  struct Limits : BaseAgentState {
    using BaseAgentState::heartbeatLossLimit;
    ExecutionResult config() override { return ExecutionResult(RUNNING, 0); }
    ExecutionResult enter() override { return ExecutionResult(COMPLETED, 0); }
  } state;
  char tmpl[] = "/tmp/kdr-limits-XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(tmpl));
  ConnectorConfig& config = KeldoraSingleton<ConnectorConfig>::ref();
  config.init(tmpl, true);
  // A limit of 1 gives 60 + 60 = 120 seconds. 2147483647, the largest signed 32-bit number, is
  // accepted and gives 128849018880, far beyond 32 bits. Zero, negative and larger values fall
  // back to the default of 60 minutes, so 61 * 60.
  const struct {
    const char* minutes;
    long long seconds;
  } cases[] = {
      {"0", 61 * 60}, {"-1", 61 * 60}, {"1", 120}, {"2147483647", 2147483647LL * 60 + 60},
      {"2147483648", 61 * 60}, {"99999999999999999999", 61 * 60},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(config.set(ConnectorConfig::QRN_HEARTBEAT_TIMEOUT_MINS, std::string(c.minutes)));
    EXPECT_EQ(c.seconds, static_cast<long long>(state.heartbeatLossLimit().sec())) << c.minutes;
  }
  // The configuration object is shared by the whole process, so it is initialised anew before the
  // folder it was given is deleted.
  config.init("", true);
  ASSERT_EQ(0, std::system((std::string("rm -rf ") + tmpl).c_str()));
}

TEST(AgentControllerTest, QuitEndsTheSessionAndTextsAreKeptOnce) {
  FakeSession session;
  TestController c(&session);
  {
    // Binds the session to this thread for the length of the call and no longer.
    JobSession::Registration bound(&session);
    c.updateStatusAndQuit(5100);
  }
  EXPECT_EQ(1, c.getQuitFlag());
  EXPECT_TRUE(session.loopEnded);
  EXPECT_EQ(1, session.processingState.load());

  // A text is appended without a separator unless it is empty or already contained in what is
  // there: "fir" is part of "first" and is dropped, "second" is added.
  c.setErrorMsg("first");
  c.setErrorMsg("");
  c.setErrorMsg("fir");
  c.setErrorMsg("second");
  EXPECT_EQ("firstsecond", c.getErrorMsg());
  c.setWarningMsg("w");
  c.setWarningMsg("w");
  EXPECT_EQ("w", c.getWarningMsg());
  HostEvent e(HOST_EVENT_WARNING, 3, "text");
  c.addHostEvent(e);
  EXPECT_EQ(1u, c.getHostEvents().size());
  c.clearHostEvents();
  EXPECT_TRUE(c.getHostEvents().empty());
}

TEST(AgentControllerTest, ServiceTextsAndLvmStatusTexts) {
  // No session is needed, as the service is not started and just its texts are used.
  TestDiscovery svc(nullptr);
  svc.setErrorMsg("a");
  svc.setErrorMsg("");
  // Repeated texts are dropped here as they are in the controller, so the result is "ab" and not
  // "aab".
  svc.setErrorMsg("a");
  svc.setErrorMsg("b");
  EXPECT_EQ("ab", svc.getErrorMsg());
  svc.clearErrorMsg();
  EXPECT_EQ("", svc.getErrorMsg());
  EXPECT_EQ("DISCOVERY", svc.serviceType());

  const std::pair<int, const char*> texts[] = {
      {0, "Specified LVM already exists on host"},
      {2, "Specified path is a directory with files within it, so cannot mount to it"},
      {4, "Success"},
      {7, "Unknown error code"},
  };
  for (const auto& t : texts) {
    // The cast lets a row pass a plain number; 7 has no text of its own and gets the fallback.
    EXPECT_EQ(t.second, PreflightCheckService::LvmMigrateStatusToMessage(static_cast<LvmMigrateStatus>(t.first)));
  }
}

// Gives each test a new, empty folder. The save functions take no folder as an argument, so it is
// set as the temporary data folder of the shared AgentDirs object.
class SavedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters.
    char tmpl[] = "/tmp/savedfilesXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
    KeldoraSingleton<AgentDirs>::ref().setTmpDataDir(dir);
  }
  void TearDown() override {
    // rmdir removes empty folders only. names() has finished reading the folder before the first
    // file is unlinked.
    for (const auto& n : names()) unlink((dir + "/" + n).c_str());
    rmdir(dir.c_str());
  }
  // A set, so the comparison does not depend on the order in which readdir returns the files. A
  // folder that cannot be opened gives an empty set.
  std::set<std::string> names() {
    std::set<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.insert(n);
      }
      closedir(d);
    }
    return out;
  }
  std::string dir;
};

// A request is saved as the image name, "_" and the command; a reply has "_response" after that.
TEST_F(SavedFilesTest, RequestsAndRepliesAreSavedAndRemovedByPrefix) {
  EXPECT_EQ(0, BaseAgentController::saveReqToFile("<restore-init/>", "B1", "restore-init"));
  EXPECT_EQ(0, BaseAgentController::saveRespToFile("<restore-mount/>", "B1", "restore-mount"));
  EXPECT_EQ(0, BaseAgentController::saveReqToFile("<restore-init/>", "B10", "restore-init"));
  EXPECT_EQ(0, BaseAgentController::saveReqToFile("new", "B1", "restore-init"));  // replaces
  // Another image whose name begins with "B1_", and a file that is no saved request.
  EXPECT_EQ(0, BaseAgentController::saveReqToFile("<restore-init/>", "B1_x", "restore-init"));
  EXPECT_EQ(0, BaseAgentController::saveRespToFile("<restore-mount/>", "B1_x", "restore-mount"));
  std::ofstream(dir + "/B1_notes") << "kept";
  EXPECT_EQ((std::set<std::string>{"B1_restore-init", "B1_restore-mount_response", "B10_restore-init",
                                   "B1_x_restore-init", "B1_x_restore-mount_response", "B1_notes"}),
            names());
  std::string content;
  TestController c;
  EXPECT_EQ(0, c.readFromFile(dir + "/B1_restore-init", content));
  EXPECT_EQ("new", content);

  // An empty prefix would match every file, so it is refused and all six files stay.
  EXPECT_EQ(-1, BaseAgentController::removeAllFilesWithPrefix(dir, ""));
  EXPECT_EQ(6u, names().size());
  // Two of the six go, B1_restore-init and B1_restore-mount_response. B10 and B1_x are other
  // images although their names begin with the same characters, and B1_notes does not end like a
  // request or a reply.
  EXPECT_EQ(0, BaseAgentController::removeAllFilesWithPrefix(dir, "B1"));
  EXPECT_EQ((std::set<std::string>{"B10_restore-init", "B1_x_restore-init", "B1_x_restore-mount_response", "B1_notes"}),
            names());
  // A folder that does not exist has nothing to remove, which counts as success.
  EXPECT_EQ(0, BaseAgentController::removeAllFilesWithPrefix(dir + "/missing", "B1"));
}

// Both the image name and the command become part of a file name, so an empty name, a dot name or
// a slash in either must be refused before anything is written.
TEST_F(SavedFilesTest, NamesMustBeOnePathComponent) {
  const std::pair<const char*, const char*> bad[] = {
      {"", "restore-init"}, {".", "restore-init"}, {"..", "restore-init"},
      {"../etc", "x"},      {"B1", "a/b"},         {"B1", ".."},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(5581, BaseAgentController::saveReqToFile("x", b.first, b.second)) << b.first << " " << b.second;
    EXPECT_EQ(5581, BaseAgentController::saveRespToFile("x", b.first, b.second));
  }
  // A folder that is missing gives the same code as a bad name.
  EXPECT_EQ(5581, BaseAgentController::saveToFile("x", dir + "/missing/file"));
  EXPECT_TRUE(names().empty());  // no temporary file is left behind
}

// A name as long as the file system holds is saved: the temporary file beside it must not
// need a longer one.
TEST_F(SavedFilesTest, TheLongestNamesTheFolderHoldsAreSaved) {
  // Asked of the folder itself, since the limit depends on the file system.
  const long nameMax = pathconf(dir.c_str(), _PC_NAME_MAX);
  // Keeps the subtractions below from going under zero, and also catches the -1 that pathconf
  // returns when it has no limit to give.
  ASSERT_GT(nameMax, 40);
  // The suffix has 23 characters, so with a limit of 255 the name gets 232 and the finished file
  // name is exactly as long as allowed.
  const std::string respName(static_cast<size_t>(nameMax) - std::string("_restore-mount_response").size(), 'R');
  const std::string reqName(static_cast<size_t>(nameMax) - std::string("_restore-prepare").size(), 'Q');
  EXPECT_EQ(0, BaseAgentController::saveRespToFile("<restore-mount/>", respName, "restore-mount"));
  EXPECT_EQ(0, BaseAgentController::saveReqToFile("<restore-prepare/>", reqName, "restore-prepare"));
  EXPECT_EQ(0, BaseAgentController::saveToFile("x", dir + "/" + std::string(static_cast<size_t>(nameMax), 'F')));
  EXPECT_EQ((std::set<std::string>{respName + "_restore-mount_response", reqName + "_restore-prepare",
                                   std::string(static_cast<size_t>(nameMax), 'F')}),
            names());
  // One past the limit fails and leaves nothing behind.
  EXPECT_EQ(5581, BaseAgentController::saveRespToFile("x", respName + "R", "restore-mount"));
  EXPECT_EQ(3u, names().size());
}

namespace {

// The daemon's session and engine messenger as the adapter sees them.
struct FakeEngine {
  int sendHeartBeat(const std::string& body, const ACE_INT32& reqId, bool makeoffline) {
    // Joined into one string: "/0/0" means an empty body, request id 0 and no request to go
    // offline.
    lastHeartbeat = body + "/" + std::to_string(reqId) + "/" + (makeoffline ? "1" : "0");
    return 0;
  }
  int sendProgress(ACE_UINT32 p, std::string, std::string, ACE_UINT64, bool done) {
    progress = static_cast<int>(p);
    completedFlag = done;
    return 0;
  }
  int sendDataCopied(ACE_UINT64 b, double) {
    bytes = b;
    return 0;
  }
  bool isJobEndFlag() const { return jobEnd; }
  void setJobEndFlag(bool f) { jobEnd = f; }
  std::string lastHeartbeat;
  int progress = 0;
  bool completedFlag = false;
  uint64_t bytes = 0;
  bool jobEnd = false;
};

// Has no base class: the adapter is a template and needs just these member names.
struct DaemonSession {
  ACE_Reactor* getSessionReactor() const { return nullptr; }
  void endEventLoop() { ended = true; }
  void setProcessingState(int s) { state = s; }
  int getProcessingState() const { return state; }
  void setCancelRequested() { cancel = true; }
  bool isCancelRequested() const { return cancel; }
  const std::string& getJobName() const { return name; }
  FakeEngine* getEngineMessenger() const { return engine; }
  static DaemonSession* get() { return current; }
  // Remembers the session that was bound before and puts it back when it is destroyed, so
  // registrations can be nested.
  struct SessionRegistration {
    explicit SessionRegistration(DaemonSession* s) : previous(current) { current = s; }
    ~SessionRegistration() { current = previous; }
    DaemonSession* previous;
  };

  // One for each thread, so a service thread starts without a session until something registers
  // one there.
  static thread_local DaemonSession* current;
  FakeEngine* engine = nullptr;
  std::string name = "Job_9";
  bool ended = false, cancel = false;
  int state = 0;
};
thread_local DaemonSession* DaemonSession::current = nullptr;

}  // namespace

TEST(SessionJobAdapterTest, ForwardsToTheSessionAndItsEngineMessenger) {
  FakeEngine engine;
  DaemonSession daemon;
  SessionJobAdapter<DaemonSession> adapter(&daemon);
  // Without a messenger the adapter answers by itself: a heartbeat fails with -1 instead of
  // reaching for a null pointer.
  EXPECT_FALSE(adapter.hasEngineMessenger());
  EXPECT_EQ(-1, adapter.sendHeartBeat());
  // Given to the session after the adapter was made. The adapter must therefore ask the session
  // for it at each call and not remember the earlier null.
  daemon.engine = &engine;
  EXPECT_EQ(0, adapter.sendHeartBeat());
  EXPECT_EQ("/0/0", engine.lastHeartbeat);
  adapter.sendProgress(65);
  EXPECT_EQ(65, engine.progress);
  EXPECT_TRUE(engine.completedFlag);
  adapter.sendDataCopied(200, 1.0);
  EXPECT_EQ(200u, engine.bytes);
  adapter.setJobEndFlag(true);
  EXPECT_TRUE(adapter.getJobEndFlag());
  EXPECT_EQ("Job_9", adapter.getJobName());

  // A controller owning its adapter quits on the session, and the session thread's
  // session is found through the installed lookup.
  JobSession::setThreadSessionLookup(&SessionJobAdapter<DaemonSession>::current);
  // No session is bound to this thread yet, so the lookup has to give null and not an adapter
  // around nothing.
  EXPECT_EQ(nullptr, JobSession::get());
  DaemonSession::current = &daemon;
  ASSERT_NE(nullptr, JobSession::get());
  {
    // The controller takes over this adapter, while the daemon session behind it stays with the
    // test and is examined after both are gone.
    TestController c(std::unique_ptr<JobSession>(new SessionJobAdapter<DaemonSession>(&daemon)));
    c.updateStatusAndQuit(5017);
  }
  EXPECT_TRUE(daemon.ended);
  EXPECT_EQ(1, daemon.state);
  DaemonSession::current = nullptr;

  // On a service thread both views of the job's session answer.
  engine.jobEnd = false;
  SessionJobAdapter<DaemonSession> bound(&daemon);
  TestDiscovery svc(&bound);
  DaemonSession* seenDaemon = nullptr;
  JobSession* seenJob = nullptr;
  svc.addHook([&](std::shared_ptr<ExecutionResult>) {
    // The service thread has to bind both sessions: the daemon's for code that asks DaemonSession,
    // and the adapter for code that asks JobSession.
    seenDaemon = DaemonSession::get();
    seenJob = JobSession::get();
    return 0;
  });
  startAndAwait(svc);
  AsyncEventCompletionCallback<ExecutionContext> contexts;
  ASSERT_EQ(0, svc.doDiscovery(contexts.newAsyncEvent(), DiscoveryService::WIDE, nullptr));
  TestController c(&bound);
  TestState state(&c);
  // Depends on the job end flag having been cleared above. It was set to true earlier in this
  // test, and a wait that finds it set ends with 5017.
  EXPECT_EQ(0, state.waitForAsyncEvents(contexts, false, true, true));
  EXPECT_EQ(&daemon, seenDaemon);
  // The very adapter that the service was created with, not another one made by the lookup for the
  // same daemon session.
  EXPECT_EQ(&bound, seenJob);
  stopAndAwait(svc);
  // Taken out again, so that later tests do not have their sessions looked up through
  // DaemonSession.
  JobSession::setThreadSessionLookup(nullptr);
}
