// Sessions that carry a job: cancel, reconnect hand-over and replacement of an older job,
// through real TLS connections to an in-process acceptor. The job is a stand-in that
// reports its start and its end on its connection.

#include <ace/Reactor.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "agentutils/ConnectorConfig.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/framework/ZjmEngineMessenger.h"
#include "qrn/common/utils/EncHelper.h"
#include "qrn/common/utils/Hex.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "zerizoze/agent/src/JobDispatcher.h"
#include "zerizoze/agent/src/SessionController.h"
#include "zerizoze/agent/src/SessionContext.h"
#include "zerizoze/agent/src/ZERIzoze.h"
#include "zerizoze/agent/src/tests/AgentSessionTest.h"

// These need root: a private mount namespace, another user or root-owned files.
KDR_ROOT_TESTS("SessionJobs.*");

namespace {

// Says "started", then ends with "cancelled" once its session is asked to stop.
class FakeJob : public DispatchedJob, public ACE_Event_Handler {
 public:
  explicit FakeJob(SessionContext* s) : s_(s) {}
  int init(const std::string& msg) override {
    XmlCommandPtr cmd(XmlCommand::deserialize(msg));
    s_->setJobAppString(cmd->optValue("app", ""));
    return 0;
  }
  int start() override {
    say("started");
    s_->getSessionReactor()->schedule_timer(this, nullptr, ACE_Time_Value(0, 50000), ACE_Time_Value(0, 50000));
    return 0;
  }
  void close() override {
    if (s_->getSessionReactor()) s_->getSessionReactor()->cancel_timer(this);
  }
  int handle_timeout(const ACE_Time_Value&, const void*) override {
    if (done_ || !(s_->isCancelRequested() || s_->getEngineMessenger()->isJobEndFlag())) return 0;
    done_ = true;
    say("cancelled");
    s_->endEventLoop();
    return 0;
  }

 private:
  void say(const char* state) {
    XmlCommand x("fake-job", 0u);
    x.addAttr("state", state);
    x.addAttr("job", s_->getJobName());
    s_->getEngineMessenger()->send(x.serialize(true), nullptr, nullptr, true);
  }
  SessionContext* s_;
  bool done_ = false;
};

// A log job of an in-band database that takes its time to end once cancelled; the newer
// one says whether the older had ended when it started.
std::atomic<bool> slowEnded{false};
class SlowLogJob : public FakeJob {
 public:
  explicit SlowLogJob(SessionContext* s) : FakeJob(s), s_(s) {}
  int init(const std::string& msg) override {
    FakeJob::init(msg);
    name_ = s_->getJobName();
    return 0;
  }
  int start() override {
    XmlCommand x("log-job", 0u);
    x.addAttr("job", name_);
    x.addAttr("olderEnded", slowEnded.load() ? "yes" : "no");
    s_->getEngineMessenger()->send(x.serialize(true), nullptr, nullptr, true);
    s_->getSessionReactor()->schedule_timer(this, nullptr, ACE_Time_Value(0, 50000), ACE_Time_Value(0, 50000));
    return 0;
  }
  int handle_timeout(const ACE_Time_Value&, const void*) override {
    if (!(s_->isCancelRequested() || s_->getEngineMessenger()->isJobEndFlag())) return 0;
    if (!cancelledAt_) cancelledAt_ = std::chrono::steady_clock::now().time_since_epoch().count();
    if (std::chrono::steady_clock::now().time_since_epoch().count() - cancelledAt_ < 3000000000LL) return 0;
    s_->getSessionReactor()->cancel_timer(this);
    slowEnded = true;
    s_->endEventLoop();
    return 0;
  }

 private:
  SessionContext* s_;
  std::string name_;
  long long cancelledAt_ = 0;
};

// Says "started" and ignores the cancel until the test lets it end.
std::atomic<bool> stubbornMayEnd{false};
class StubbornJob : public FakeJob {
 public:
  explicit StubbornJob(SessionContext* s) : FakeJob(s) {}
  int handle_timeout(const ACE_Time_Value& t, const void* a) override {
    return stubbornMayEnd ? FakeJob::handle_timeout(t, a) : 0;
  }
};

// Blocks its session thread in a run of replies, as a state does while it works: the
// reactor is not served until the job ends.
class TickingJob : public DispatchedJob, public ACE_Event_Handler {
 public:
  static const int kTicks = 40;
  explicit TickingJob(SessionContext* s) : s_(s) {}
  int init(const std::string& msg) override {
    XmlCommandPtr cmd(XmlCommand::deserialize(msg));
    s_->setJobAppString(cmd->optValue("app", ""));
    return 0;
  }
  int start() override {
    s_->getSessionReactor()->schedule_timer(this, nullptr, ACE_Time_Value(0, 1000));
    return 0;
  }
  void close() override {
    if (s_->getSessionReactor()) s_->getSessionReactor()->cancel_timer(this);
  }
  int handle_timeout(const ACE_Time_Value&, const void*) override {
    ZjmEngineMessenger* m = s_->getEngineMessenger();
    int n = 1;
    for (; n <= kTicks; ++n) {
      if (m->rsend("<tick n=\"" + std::to_string(n) + "\"/>") != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    m->rsend(n > kTicks ? "<ticks-done/>" : "<ticks-failed/>");
    s_->endEventLoop();
    return 0;
  }

 private:
  SessionContext* s_;
};

// Waits for the appliance's next commands on its connection, as a state that waits for
// its go-ahead does, and answers each; "<end-job/>" ends it.
class ListeningJob : public DispatchedJob, public MessengerEventObserver {
 public:
  explicit ListeningJob(SessionContext* s) : s_(s) {}
  int init(const std::string& msg) override {
    XmlCommandPtr cmd(XmlCommand::deserialize(msg));
    s_->setJobAppString(cmd->optValue("app", ""));
    return 0;
  }
  int start() override {
    s_->getEngineMessenger()->attachEventObserver(this);
    answer("started");
    return 0;
  }
  void close() override {
    if (s_->getEngineMessenger()) s_->getEngineMessenger()->detachEventObserver(this);
  }
  void onInput(Messenger*, const std::string& msg, ACE_INT32, ACE_INT32) override {
    XmlCommandPtr cmd(XmlCommand::deserialize(msg));
    const std::string name = cmd ? cmd->name : std::string();
    answer(name.c_str());
    if (name == "end-job") s_->endEventLoop();
  }

 private:
  void answer(const char* of) {
    XmlCommand x("heard", 0u);
    x.addAttr("of", of);
    s_->getEngineMessenger()->send(x.serialize(true), nullptr, nullptr, true);
  }
  SessionContext* s_;
};

std::string jobState(const char* state, const char* job) {
  return std::string("<fake-job job=\"") + job + "\" state=\"" + state + "\"/>";
}

class SessionJobs : public agent_session_test::AgentSessionTest {
 protected:
  static void SetUpTestSuite() {
    AgentSessionTest::SetUpTestSuite();
    JobDispatcher::jobFactory() = [](JobDispatcher::JOBCLASS jc, SessionContext* s) -> std::unique_ptr<DispatchedJob> {
      if (jc == JobDispatcher::JOBCLASS_BACKUP) return std::unique_ptr<DispatchedJob>(new SlowLogJob(s));
      if (jc == JobDispatcher::JOBCLASS_RESTORE) return std::unique_ptr<DispatchedJob>(new TickingJob(s));
      if (jc == JobDispatcher::JOBCLASS_LOGTRUNCATE) return std::unique_ptr<DispatchedJob>(new StubbornJob(s));
      if (jc == JobDispatcher::JOBCLASS_PREFLIGHT) return std::unique_ptr<DispatchedJob>(new ListeningJob(s));
      if (jc != JobDispatcher::JOBCLASS_DISCOVERY) return nullptr;
      return std::unique_ptr<DispatchedJob>(new FakeJob(s));
    };
  }

  static void TearDownTestSuite() {
    AgentSessionTest::TearDownTestSuite();
    JobDispatcher::jobFactory() = makeJobController;
  }

  // Every session of a test has gone, and left the job list, before the next one starts.
  void TearDown() override {
    AgentSessionTest::TearDown();
    if (!ready_) return;
    ACE_Guard<ACE_Thread_Mutex> g(SessionContext::sclMtx);
    EXPECT_TRUE(SC_List.empty());
  }
};

TEST_F(SessionJobs, CancelReachesTheRunningJobAndIsNeverAnswered) {
  auto job = connected();
  ASSERT_TRUE(job->send("<discover jobname=\"Job_C\" app=\"fs1\"/>"));
  EXPECT_EQ(jobState("started", "Job_C"), job->next());

  auto cancel = connected();
  ASSERT_TRUE(cancel->send("<job-cancel jobname=\"Job_C\"/>"));
  EXPECT_EQ(jobState("cancelled", "Job_C"), job->next());
  std::string m;
  EXPECT_EQ(-2, cancel->recv(m));  // closed without a reply once the job has gone
  EXPECT_EQ(-2, job->recv(m));
}

// A cancel ends the jobs it was sent for, not a later job that happens to bear the same
// name: its last look at the job list, a minute on, finds only what it cancelled.
TEST_F(SessionJobs, CancelEndsOnlyTheJobsItCancelled) {
  stubbornMayEnd = false;
  ::setenv("KDR_TEST_TIMESCALE", "0.05", 1);
  auto older = connected();
  ASSERT_TRUE(older->send("<logtruncate-start jobname=\"Job_D\" app=\"dbA\"/>"));
  EXPECT_EQ(jobState("started", "Job_D"), older->next());
  auto cancel = connected();
  ASSERT_TRUE(cancel->send("<job-cancel jobname=\"Job_D\"/>"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The appliance runs the job again under its name, for another application, while the
  // cancelled one is still ending.
  auto later = connected();
  ASSERT_TRUE(later->send("<discover jobname=\"Job_D\" app=\"dbB\"/>"));
  EXPECT_EQ(jobState("started", "Job_D"), later->next());
  stubbornMayEnd = true;
  EXPECT_EQ(jobState("cancelled", "Job_D"), older->next());
  std::string m;
  EXPECT_EQ(-2, older->recv(m));
  EXPECT_TRUE(cancel->closedByAgent(30));
  EXPECT_EQ(-1, later->recv(m, 2)) << m;  // still running: nothing came
  ::unsetenv("KDR_TEST_TIMESCALE");
  auto own = connected();
  ASSERT_TRUE(own->send("<job-cancel jobname=\"Job_D\"/>"));
  EXPECT_EQ(jobState("cancelled", "Job_D"), later->next());
  EXPECT_EQ(-2, later->recv(m));
}

int tickOf(const std::string& m) {
  XmlCommandPtr x(XmlCommand::deserialize(m));
  return x && x->name == "tick" ? std::stoi(x->optValue("n", "0")) : -1;
}

// The link breaks while the job's session thread is busy sending: its reply waits for the
// reconnect, the reconnect reaches it there, and the job goes on over the new connection.
TEST_F(SessionJobs, ReconnectReachesAJobWaitingInItsRetriedReply) {
  auto first = connected();
  ASSERT_TRUE(first->send("<restore-init jobname=\"Job_R\" app=\"fs2\"/>"));
  int last = tickOf(first->next());
  ASSERT_GE(last, 1);
  first->cut();
  // The cut is seen at the next write or two; then the reply waits out its pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));

  auto second = connected();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(second->send("<reconnect-start jobname=\"Job_R\"/>"));
  std::string m = second->next(20);
  const auto took = std::chrono::steady_clock::now() - asked;
  int n = tickOf(m);
  ASSERT_GT(n, last) << m;
  // One reply may have gone into the dead connection's buffer before the cut was seen.
  EXPECT_LE(n, last + 2) << m;
  // Well before the 5-second pause between attempts would have ended.
  EXPECT_LT(took, std::chrono::seconds(3));
  // The rest in order, each once, then the job ends.
  for (int want = n + 1; want <= TickingJob::kTicks; ++want) ASSERT_EQ(want, tickOf(second->next())) << want;
  EXPECT_EQ("<ticks-done/>", second->next());
  EXPECT_TRUE(second->closedByAgent());
}

// A reconnect that finds no job it may reach is answered "failed" and leaves the job be.
TEST_F(SessionJobs, ReconnectThatFindsNoJobFailsAndChangesNothing) {
  auto job = connected();
  ASSERT_TRUE(job->send("<discover jobname=\"Job_N\" app=\"fs4\"/>"));
  EXPECT_EQ(jobState("started", "Job_N"), job->next());
  auto noApp = connected();
  ASSERT_TRUE(noApp->send("<discover jobname=\"Job_E\"/>"));
  EXPECT_EQ(jobState("started", "Job_E"), noApp->next());
  for (const char* name : {"Job_X", "", "Job_E"}) {
    SCOPED_TRACE(name);
    auto r = connected();
    ASSERT_TRUE(r->send(std::string("<reconnect-start jobname=\"") + name + "\"/>"));
    EXPECT_NE(std::string::npos, r->next(10).find("<reconnect-start value=\"failed\"/>"));
    EXPECT_TRUE(r->closedByAgent());
  }
  // A job without an application string is out of a cancel's reach too.
  {
    auto c = connected();
    ASSERT_TRUE(c->send("<job-cancel jobname=\"Job_E\"/>"));
    EXPECT_TRUE(c->closedByAgent(20));
  }
  // Both jobs still speak on their own connections.
  auto cancel = connected();
  ASSERT_TRUE(cancel->send("<job-cancel jobname=\"Job_N\"/>"));
  EXPECT_EQ(jobState("cancelled", "Job_N"), job->next());
  std::string m;
  EXPECT_EQ(-1, noApp->recv(m, 1));  // not cancelled: nothing came
  {
    ACE_Guard<ACE_Thread_Mutex> g(SessionContext::sclMtx);
    for (SessionContext* s : SC_List)
      if (s->getJobName() == "Job_E") s->setCancelRequested();
  }
  EXPECT_EQ(jobState("cancelled", "Job_E"), noApp->next());
}

// The appliance carries the job on over a new link, whether the agent still holds the old
// one or has seen it close: a command it sends right behind the reconnect, in the same
// write or apart, reaches the job waiting for it.
TEST_F(SessionJobs, CommandBehindTheReconnectReachesTheWaitingJob) {
  const struct {
    bool oldClosed, together;
    const char* what;
  } cases[] = {{false, true, "old link held, in one write"},
               {false, false, "old link held, apart"},
               {true, true, "old link closed, in one write"},
               {true, false, "old link closed, apart"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool together = c.together;
    auto first = connected();
    ASSERT_TRUE(first->send("<preflight jobname=\"Job_L\" app=\"fs5\"/>"));
    EXPECT_EQ("<heard of=\"started\"/>", first->next());
    if (c.oldClosed) {
      first->close();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }

    auto second = connected();
    const std::string reconnect = "<reconnect-start jobname=\"Job_L\"/>";
    if (together) {
      ASSERT_TRUE(second->sendTogether({reconnect, "<go-ahead/>"}));
    } else {
      ASSERT_TRUE(second->send(reconnect));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ASSERT_TRUE(second->send("<go-ahead/>"));
    }
    EXPECT_EQ("<heard of=\"go-ahead\"/>", second->next(5));
    ASSERT_TRUE(second->send("<end-job/>"));
    EXPECT_EQ("<heard of=\"end-job\"/>", second->next(5));
    EXPECT_TRUE(second->closedByAgent());
    first->cut();
  }
}

// The answer to a connection's challenge, from the challenge message's nonce.
std::string challengeAnswer(const std::string& challenge) {
  XmlCommandPtr x(XmlCommand::deserialize(challenge));
  unsigned char nonce[32] = {0}, digest[32];
  if (!x || x->name != "challenge" || !Hex::decode(x->optValue("request", ""), nonce)) return "<no-challenge/>";
  EncHelper::hmacSha2(nonce, sizeof nonce, digest, sizeof digest);
  return "<challenge response=\"" + Hex::encode(digest, true) + "\"/>";
}

// With the challenge on, the appliance's next command may come before its answer to the
// new connection's challenge: held for the answer, it still reaches the job once the
// reconnect has handed the connection over.
TEST_F(SessionJobs, CommandHeldForTheChallengeOfAReconnectReachesTheJob) {
  ConnectorConfig& cfg = KeldoraSingleton<ConnectorConfig>::ref();
  ASSERT_TRUE(cfg.set(ConnectorConfig::CHALLENGE_CLIENT, std::string("true")));
  struct ChallengeOff {
    ~ChallengeOff() { KeldoraSingleton<ConnectorConfig>::ref().set(ConnectorConfig::CHALLENGE_CLIENT, std::string("false")); }
  } off;
  const struct {
    bool oldClosed, together;
    const char* what;
  } cases[] = {{false, true, "old link held, in one write with the reconnect"},
               {false, false, "old link held, apart, before the answer"},
               {true, true, "old link closed, in one write with the reconnect"},
               {true, false, "old link closed, apart, before the answer"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto first = connected();
    ASSERT_TRUE(first->send("<preflight jobname=\"Job_H\" app=\"fs6\"/>"));
    ASSERT_TRUE(first->send(challengeAnswer(first->next(10))));
    EXPECT_EQ("<heard of=\"started\"/>", first->next(10));
    if (c.oldClosed) {
      first->close();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }

    auto second = connected();
    const std::string reconnect = "<reconnect-start jobname=\"Job_H\"/>";
    if (c.together) {
      ASSERT_TRUE(second->sendTogether({reconnect, "<go-ahead/>"}));
    } else {
      ASSERT_TRUE(second->send(reconnect));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ASSERT_TRUE(second->send("<go-ahead/>"));
    }
    ASSERT_TRUE(second->send(challengeAnswer(second->next(10))));
    EXPECT_EQ("<heard of=\"go-ahead\"/>", second->next(5));
    ASSERT_TRUE(second->send("<end-job/>"));
    EXPECT_EQ("<heard of=\"end-job\"/>", second->next(5));
    EXPECT_TRUE(second->closedByAgent());
    first->cut();
  }
}

TEST_F(SessionJobs, NewJobReplacesAnOlderJobOfTheSameApplicationOnly) {
  auto older = connected();
  ASSERT_TRUE(older->send("<discover jobname=\"Job_1\" app=\"db1\"/>"));
  EXPECT_EQ(jobState("started", "Job_1"), older->next());
  auto other = connected();
  ASSERT_TRUE(other->send("<discover jobname=\"Job_X\" app=\"db2\"/>"));
  EXPECT_EQ(jobState("started", "Job_X"), other->next());

  auto newer = connected();
  ASSERT_TRUE(newer->send("<discover jobname=\"Job_2\" app=\"db1\"/>"));
  EXPECT_EQ(jobState("cancelled", "Job_1"), older->next());
  std::string m;
  EXPECT_EQ(-2, older->recv(m));  // the old session has gone ...
  EXPECT_EQ(jobState("started", "Job_2"), newer->next());  // ... before the new job starts
  EXPECT_EQ(-1, other->recv(m, 1));                          // another application is left alone

  auto cancel = connected();
  ASSERT_TRUE(cancel->send("<job-cancel jobname=\"Job_2\"/>"));
  EXPECT_EQ(jobState("cancelled", "Job_2"), newer->next());
  auto cancelX = connected();
  ASSERT_TRUE(cancelX->send("<job-cancel jobname=\"Job_X\"/>"));
  EXPECT_EQ(jobState("cancelled", "Job_X"), other->next());
}

// The newer job is woken by the older one leaving the job list, not by its next look at
// the list: it starts right after the older session has closed.
TEST_F(SessionJobs, NewerJobStartsAsSoonAsTheOlderHasLeft) {
  using Clock = std::chrono::steady_clock;
  for (const char* app : {"fs7", "fs8"}) {
    const std::string olderName = std::string("Job_") + app + "_old";
    const std::string newerName = std::string("Job_") + app + "_new";
    auto older = connected();
    ASSERT_TRUE(older->send("<discover jobname=\"" + olderName + "\" app=\"" + app + "\"/>"));
    EXPECT_EQ(jobState("started", olderName.c_str()), older->next());
    auto newer = connected();
    ASSERT_TRUE(newer->send("<discover jobname=\"" + newerName + "\" app=\"" + app + "\"/>"));
    EXPECT_EQ(jobState("cancelled", olderName.c_str()), older->next());
    std::string m;
    EXPECT_EQ(-2, older->recv(m));
    const Clock::time_point closed = Clock::now();
    EXPECT_EQ(jobState("started", newerName.c_str()), newer->next());
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closed);
    EXPECT_LT(gap.count(), 400) << app << ": the newer job started " << gap.count() << " ms after the older left";
    auto cancel = connected();
    ASSERT_TRUE(cancel->send("<job-cancel jobname=\"" + newerName + "\"/>"));
    EXPECT_EQ(jobState("cancelled", newerName.c_str()), newer->next());
    EXPECT_EQ(-2, newer->recv(m));
  }
}

// An older job that never ends holds the newer one back only for 300 looks a second
// apart (scaled here to 3 s), then the newer starts all the same.
TEST_F(SessionJobs, OlderJobThatNeverEndsHoldsTheNewerOnlyUntilTheBound) {
  stubbornMayEnd = false;
  ::setenv("KDR_TEST_TIMESCALE", "0.01", 1);
  auto older = connected();
  ASSERT_TRUE(older->send("<logtruncate-start jobname=\"Stub_1\" app=\"db9\"/>"));
  EXPECT_EQ(jobState("started", "Stub_1"), older->next());
  const auto asked = std::chrono::steady_clock::now();
  auto newer = connected();
  ASSERT_TRUE(newer->send("<logtruncate-start jobname=\"Stub_2\" app=\"db9\"/>"));
  const std::string started = newer->next(30);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  ::unsetenv("KDR_TEST_TIMESCALE");
  EXPECT_EQ(jobState("started", "Stub_2"), started);
  EXPECT_GE(waited.count(), 2900);
  EXPECT_LT(waited.count(), 20000);
  std::string m;
  EXPECT_EQ(-1, older->recv(m, 1));  // the older one still runs
  stubbornMayEnd = true;
  EXPECT_EQ(jobState("cancelled", "Stub_1"), older->next());
  auto cancel = connected();
  ASSERT_TRUE(cancel->send("<job-cancel jobname=\"Stub_2\"/>"));
  EXPECT_EQ(jobState("cancelled", "Stub_2"), newer->next());
  EXPECT_EQ(-2, older->recv(m));
  EXPECT_EQ(-2, newer->recv(m));
}

// After its last reply a session waits 5 s before it closes, through the clock: the
// close comes after the scaled pause, neither at once nor after the full one.
TEST_F(SessionJobs, TheCloseAfterTheLastReplyWaitsThePauseThroughTheClock) {
  struct Case {
    const char* scale;
    long atLeastMs, belowMs;
  } cases[] = {{"0.01", 0, 2000}, {"0.4", 1900, 4500}};
  for (const Case& c : cases) {
    ::setenv("KDR_TEST_TIMESCALE", c.scale, 1);
    auto job = connected();
    ASSERT_TRUE(job->send("<discover jobname=\"Job_P\" app=\"fs9\"/>"));
    EXPECT_EQ(jobState("started", "Job_P"), job->next());
    auto cancel = connected();
    ASSERT_TRUE(cancel->send("<job-cancel jobname=\"Job_P\"/>"));
    EXPECT_EQ(jobState("cancelled", "Job_P"), job->next());
    const auto replied = std::chrono::steady_clock::now();
    std::string m;
    EXPECT_EQ(-2, job->recv(m, 30)) << c.scale;
    const long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - replied).count());
    ::unsetenv("KDR_TEST_TIMESCALE");
    EXPECT_GE(ms, c.atLeastMs) << c.scale;
    EXPECT_LT(ms, c.belowMs) << c.scale;
  }
}

TEST_F(SessionJobs, NewerInbandLogJobWaitsUntilTheOlderHasLeft) {
  slowEnded = false;
  const char* cmd = "<backup-start jobname=\"%s\" app=\"orcl\" policyoptions=\"logassociatedwithinbanddb#true\"/>";
  char text[256];
  auto older = connected();
  std::snprintf(text, sizeof text, cmd, "Log_1");
  ASSERT_TRUE(older->send(text));
  EXPECT_EQ("<log-job job=\"Log_1\" olderEnded=\"no\"/>", older->next());
  auto newer = connected();
  std::snprintf(text, sizeof text, cmd, "Log_2");
  ASSERT_TRUE(newer->send(text));
  EXPECT_EQ("<log-job job=\"Log_2\" olderEnded=\"yes\"/>", newer->next());
  std::string m;
  EXPECT_EQ(-2, older->recv(m));
  auto cancel = connected();
  ASSERT_TRUE(cancel->send("<job-cancel jobname=\"Log_2\"/>"));
  EXPECT_EQ(-2, newer->recv(m));
}

TEST_F(SessionJobs, ShutdownEndsRunningJobsAndWaitingSessions) {
  auto job = connected();
  ASSERT_TRUE(job->send("<discover jobname=\"Job_S\" app=\"fs4\"/>"));
  EXPECT_EQ(jobState("started", "Job_S"), job->next());
  auto waiting = connected();  // never sends its command
  for (int i = 0; i < 100 && SessionContext::liveSessionCount() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  static ZERIzoze* agent = new ZERIzoze;  // kept for the process: its end finalises ACE
  agent->stopSessions(ACE_Time_Value(30));
  EXPECT_EQ(0, SessionContext::liveSessionCount());
  EXPECT_EQ(jobState("cancelled", "Job_S"), job->next());
  std::string m;
  EXPECT_EQ(-2, waiting->recv(m));
}

TEST_F(SessionJobs, UninstallAnswersThenCancelsTheRunningJobs) {
  JobDispatcher::packageToolPath() = "/bin/true";
  JobDispatcher::uninstallDelaySeconds() = 0;
  auto job = connected();
  ASSERT_TRUE(job->send("<discover jobname=\"Job_U\" app=\"fs3\"/>"));
  EXPECT_EQ(jobState("started", "Job_U"), job->next());

  auto uninstall = connected();
  ASSERT_TRUE(uninstall->send("<uninstall-connector/>"));
  EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><uninstall-connector status=\"OK\"/>", uninstall->next());
  EXPECT_EQ(jobState("cancelled", "Job_U"), job->next());
}

}  // namespace
