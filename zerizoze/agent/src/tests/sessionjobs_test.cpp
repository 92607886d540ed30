// Sessions that carry a job: cancel, reconnect hand-over and replacement of an older job,
// through real TLS connections to an in-process acceptor. The job is a stand-in that
// reports its start and its end on its connection.

#include <gtest/gtest.h>

#include <ace/INET_Addr.h>
#include <ace/Reactor.h>
#include <ace/Thread.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "agentutils/AgentDirs.h"
#include "agentutils/ConnectorConfig.h"
#include "agentutils/tests/PrivateRoots.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/framework/IOHandler.h"
#include "qrn/common/framework/KDR_SSL_Context.h"
#include "qrn/common/framework/KDR_SSL_SockConnector.h"
#include "qrn/common/framework/ZjmEngineMessenger.h"
#include "qrn/common/utils/FileUtils.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "zerizoze/agent/src/JobDispatcher.h"
#include "zerizoze/agent/src/SessionContext.h"
#include "zerizoze/agent/src/ZERIzoze.h"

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

class Client {
 public:
  bool connect(int port) {
    KDR_SSL_SockConnector c;
    c.setSslMode(true);
    return c.connect(stream_, ACE_INET_Addr(static_cast<u_short>(port), "127.0.0.1")) == 0;
  }
  bool send(const std::string& m) {
    int zero = 0;
    return io_.sendMessage(m, &zero, &zero) == 0;
  }
  // 0 with a message, -2 when the agent closed the connection, -1 on time-out or error.
  int recv(std::string& m, int seconds = 60) {
    ACE_Time_Value t(seconds);
    return io_.recvMessage(m, nullptr, nullptr, &t);
  }
  std::string next(int seconds = 60) {
    std::string m;
    return recv(m, seconds) == 0 ? m : "<none/>";
  }
  ~Client() { stream_.close(); }

 private:
  KDR_SSL_SockStream stream_;
  IOHandler io_{&stream_, &stream_};
};

std::string jobState(const char* state, const char* job) {
  return std::string("<fake-job job=\"") + job + "\" state=\"" + state + "\"/>";
}

class SessionJobs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!enterPrivateRoots()) return;
    AgentDirs& dirs = KeldoraSingleton<AgentDirs>::ref();
    dirs.init();
    MakeDirectoryAll(dirs.configDir(), 0755);
    std::ofstream(dirs.configDir() + "/connector.conf") << "ChallengeClient = false\n";
    KeldoraSingleton<ConnectorConfig>::ref().init(dirs.configDir(), true);
    if (!SSL_CONTEXT()->getInitStatus()) return;
    JobDispatcher::jobFactory() = [](JobDispatcher::JOBCLASS jc, SessionContext* s) -> std::unique_ptr<DispatchedJob> {
      if (jc != JobDispatcher::JOBCLASS_DISCOVERY) return nullptr;
      return std::unique_ptr<DispatchedJob>(new FakeJob(s));
    };
    acceptor_ = new SessionAcceptor;
    if (acceptor_->open(ACE_INET_Addr(static_cast<u_short>(0), "127.0.0.1"), ACE_Reactor::instance(), 0, 1, 1) != 0)
      return;
    ACE_INET_Addr local;
    acceptor_->acceptor().get_local_addr(local);
    port_ = local.get_port_number();
    reactorThread_ = new std::thread([]() {
      ACE_Reactor::instance()->owner(ACE_Thread::self());
      while (!stop_) {
        ACE_Time_Value slice(0, 100000);
        ACE_Reactor::instance()->handle_events(slice);
      }
    });
    ready_ = true;
  }

  static void TearDownTestSuite() {
    if (reactorThread_) {
      stop_ = true;
      reactorThread_->join();
      delete reactorThread_;
    }
    if (acceptor_) acceptor_->close();
    JobDispatcher::jobFactory() = nullptr;
  }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "needs root for a private mount namespace and a TLS context";
  }

  // Every session of a test has gone before the next one starts.
  void TearDown() override {
    if (!ready_) return;
    for (int i = 0; i < 600 && SessionContext::liveSessionCount() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(0, SessionContext::liveSessionCount());
    ACE_Guard<ACE_Thread_Mutex> g(SessionContext::sclMtx);
    EXPECT_TRUE(SC_List.empty());
  }

  static std::unique_ptr<Client> connected() {
    std::unique_ptr<Client> c(new Client);
    EXPECT_TRUE(c->connect(port_));
    return c;
  }

  static SessionAcceptor* acceptor_;
  static std::thread* reactorThread_;
  static std::atomic<bool> stop_;
  static int port_;
  static bool ready_;
};

SessionAcceptor* SessionJobs::acceptor_ = nullptr;
std::thread* SessionJobs::reactorThread_ = nullptr;
std::atomic<bool> SessionJobs::stop_{false};
int SessionJobs::port_ = 0;
bool SessionJobs::ready_ = false;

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

TEST_F(SessionJobs, ReconnectMovesTheJobOntoTheNewConnection) {
  auto first = connected();
  ASSERT_TRUE(first->send("<discover jobname=\"Job_R\" app=\"fs2\"/>"));
  EXPECT_EQ(jobState("started", "Job_R"), first->next());

  auto second = connected();
  ASSERT_TRUE(second->send("<reconnect-start jobname=\"Job_R\"/>"));
  std::string m;
  EXPECT_EQ(-1, second->recv(m, 2));  // a hand-over is not answered

  auto cancel = connected();
  ASSERT_TRUE(cancel->send("<job-cancel jobname=\"Job_R\"/>"));
  // The job now speaks on the second connection; the first one only closes.
  EXPECT_EQ(jobState("cancelled", "Job_R"), second->next());
  EXPECT_EQ(-2, first->recv(m));
  EXPECT_EQ(-2, second->recv(m));
  EXPECT_EQ(-2, cancel->recv(m));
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
