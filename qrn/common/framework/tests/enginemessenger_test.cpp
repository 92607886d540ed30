#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <future>
#include <string>
#include <thread>

#include "qrn/common/framework/SockMessenger.h"
#include "qrn/common/framework/ZjmEngineMessenger.h"
#include "qrn/common/framework/tests/MessengerTestKit.h"
#include "qrn/common/framework/tests/TlsTestEnv.h"

using namespace msgtest;
using namespace tlstest;

namespace {

// Counts the attempts of the retrying sends.
class CountingMessenger : public ZjmEngineMessenger {
 public:
  using ZjmEngineMessenger::ZjmEngineMessenger;
  using ZjmEngineMessenger::send;
  int send(const std::string& msg, const ACE_INT32* c, const ACE_INT32* r, bool mo) override {
    ++attempts;
    int rc = ZjmEngineMessenger::send(msg, c, r, mo);
    if (rc != 0) ++failures;
    return rc;
  }
  std::atomic<int> attempts{0};
  std::atomic<int> failures{0};  // attempts that have returned their error
};

// A plain stream over one end of a socket pair; `peer` is the appliance's end.
struct PlainLink {
  int fds[2];
  KDR_SSL_SockStream stream;
  PlainLink() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    stream.set_handle(fds[0]);
  }
  ~PlainLink() {
    if (fds[1] >= 0) ::close(fds[1]);
    stream.closeForce();
  }
  int peer() const { return fds[1]; }
  void breakPeer() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  std::string read(size_t n) {
    std::string s(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fds[1], &s[got], n - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    s.resize(got);
    return s;
  }
};

class EngineMessenger : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Env::get();
    cfg().set(ConnectorConfig::CHALLENGE_CLIENT, std::string("false"));
  }
  ACE_Reactor reactor{newPollReactorImpl(), true};
};

std::string decl() { return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"; }

TEST_F(EngineMessenger, WritesProgressDataCopiedAndErrorMessages) {
  PlainLink link;
  ZjmEngineMessenger m(&reactor, link.stream);
  m.setSslModeForce(false);
  struct {
    const char* name;
    std::function<int()> send;
    std::string wire;
  } cases[] = {
      {"error without warning", [&]() { return m.sendErrorMessage(5002, "Unknown command"); },
       frame(0, 0, decl() + "<agentError errorcode=\"5002\" errormessage=\"Unknown command\"/>")},
      {"error with warning", [&]() { return m.sendErrorMessage(-3, "bad", "careful"); },
       frame(0, 0, decl() + "<agentError errorcode=\"-3\" errormessage=\"bad\" warningmessage=\"careful\"/>")},
      {"progress with an empty message", [&]() { return m.sendProgress(50, "", "zadozirad", 3, true); },
       frame(HeartBeatCompId, 4,
             decl() + "<agentProgress command=\"zadozirad\" duration=\"3\" isCompleted=\"true\" percentage=\"50\"/>")},
      {"data copied", [&]() { return m.sendDataCopied(18446744073709551615ULL, 2.5); },
       frame(HeartBeatCompId, 5, decl() + "<agentDatacopied bytescopied=\"18446744073709551615\" duration=\"2.5\"/>")},
      {"data copied, small duration", [&]() { return m.sendDataCopied(7, 0.00001234); },
       frame(HeartBeatCompId, 5, decl() + "<agentDatacopied bytescopied=\"7\" duration=\"1.234e-05\"/>")},
      {"heartbeat", [&]() { return m.rsendHeartBeat(); }, frame(HeartBeatCompId, 0, "")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.send(), 0);
    EXPECT_EQ(link.read(c.wire.size()), c.wire);
  }
  m.makeOffline(false);
}

TEST_F(EngineMessenger, SslModeOnlyForcedOff) {
  PlainLink link;
  ZjmEngineMessenger m(&reactor, link.stream);
  EXPECT_TRUE(m.getSslMode());  // on from the start, even over a plain stream
  m.setSslMode(false);
  EXPECT_TRUE(m.getSslMode());
  EXPECT_TRUE(link.stream.inSslMode());
  m.setSslModeForce(false);
  EXPECT_FALSE(m.getSslMode());
  EXPECT_FALSE(link.stream.inSslMode());
  EXPECT_EQ(m.makeOffline(false), 0);
  EXPECT_TRUE(m.isOffline());
  EXPECT_EQ(m.makeOffline(false), 0);  // already offline: nothing changes
  EXPECT_TRUE(m.isOffline());
}

TEST_F(EngineMessenger, RsendWaitsForTheReconnect) {
  PlainLink first, second;
  CountingMessenger m(&reactor, first.stream);
  m.setSslModeForce(false);
  m.setReconnectWait(ACE_Time_Value(0, 100000));
  first.breakPeer();
  int newFd = ::dup(second.fds[0]);
  std::thread reconnect([&]() {
    // Only once the second attempt has failed: handing over while it is still under way
    // would let that attempt succeed.
    while (m.failures < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    m.set_handle(newFd);  // the hand-over of the new connection
  });
  EXPECT_EQ(m.rsend("<backup-freeze value=\"OK\"/>"), 0);
  reconnect.join();
  EXPECT_GE(m.attempts, 3);
  EXPECT_FALSE(m.isJobEndFlag());
  std::string want = frame(0, 0, "<backup-freeze value=\"OK\"/>");
  EXPECT_EQ(second.read(want.size()), want);
  m.makeOffline(false);
}

TEST_F(EngineMessenger, RsendGivesUpAfterEightAttemptsAndEndsTheJob) {
  PlainLink link;
  CountingMessenger m(&reactor, link.stream);
  m.setSslModeForce(false);
  m.setReconnectWait(ACE_Time_Value(0, 10000));
  link.breakPeer();
  EXPECT_NE(m.rsend("<x/>"), 0);
  EXPECT_EQ(m.attempts, 8);
  EXPECT_TRUE(m.isJobEndFlag());

  // With the flag already set there is one attempt only.
  m.attempts = 0;
  m.setReconnectWait(ACE_Time_Value(30));
  EXPECT_NE(m.rsend("<y/>"), 0);
  EXPECT_EQ(m.attempts, 1);
}

TEST_F(EngineMessenger, FailedProgressAwaitsTheReconnectUntilAHandOver) {
  PlainLink first, second;
  ZjmEngineMessenger m(&reactor, first.stream);
  m.setSslModeForce(false);
  first.breakPeer();
  EXPECT_NE(m.sendProgress(10, "m", "c", 1, false), 0);
  EXPECT_TRUE(m.isAwaitingReconnect());
  int fd = m.get_handle();
  EXPECT_EQ(m.send(std::string("<reply/>"), nullptr, nullptr, false), -1);  // "not online"
  EXPECT_EQ(m.get_handle(), fd);  // the stream was not touched
  m.set_handle(::dup(second.fds[0]));
  EXPECT_TRUE(m.isOnline());
  ASSERT_EQ(m.send(std::string("<reply/>"), nullptr, nullptr, false), 0);
  std::string want = frame(0, 0, "<reply/>");
  EXPECT_EQ(second.read(want.size()), want);
  ::close(fd);
  m.makeOffline(false);
}

TEST_F(EngineMessenger, FilesGoOutAsOneFrameAndComeInToAFile) {
  PlainLink link;
  ZjmEngineMessenger m(&reactor, link.stream);
  m.setSslModeForce(false);
  std::string path = Env::get().root() + "/upload.bin";
  writeFile(path, "package bytes");
  ACE_INT32 comp = 0, req = 9;
  ASSERT_EQ(m.sendFile(path, &comp, &req, false), 0);
  std::string want = frame(0, 9, "package bytes");
  EXPECT_EQ(link.read(want.size()), want);
  EXPECT_EQ(m.sendFile(Env::get().root() + "/missing.bin", &comp, &req, false), -1);

  // The other way: a frame received straight into a file.
  std::string in = frame(4, 5, "file body");
  ASSERT_EQ(::write(link.peer(), in.data(), in.size()), static_cast<ssize_t>(in.size()));
  std::string target = Env::get().root() + "/received.bin";
  FILE* f = fopen(target.c_str(), "w+");
  uint64_t size = 0;
  ACE_Time_Value tv(5);
  ASSERT_EQ(m.recv(f, &size, &comp, &req, &tv), 0);
  fclose(f);
  EXPECT_EQ(size, 9u);
  EXPECT_EQ(comp, 4);
  EXPECT_EQ(req, 5);
  std::ifstream r(target);
  std::string got((std::istreambuf_iterator<char>(r)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "file body");
  m.makeOffline(false);
}

TEST_F(EngineMessenger, SockMessengerRetriesAndNeverSendsUnconnected) {
  ACE_INET_Addr closed;
  {
    KDR_SSL_SockAcceptor acc;
    ACE_INET_Addr any(static_cast<u_short>(0), "127.0.0.1");
    ASSERT_EQ(acc.open(any, 1), 0);
    acc.get_local_addr(closed);
    acc.close();
  }
  SockMessenger sm(&reactor, closed, 0, 0, true);
  sm.setSslMode(true);
  EXPECT_EQ(sm.makeOnline(), 200);
  EXPECT_EQ(sm.makeOnline(), 200);
  EXPECT_TRUE(sm.isOffline());
  EXPECT_EQ(sm.send(std::string("<x/>"), nullptr, nullptr, true), -1);
  EXPECT_EQ(sm.makeOffline(false), 0);
}

TEST_F(EngineMessenger, SockMessengerAnswersTheAgentsChallenge) {
  cfg().set(ConnectorConfig::CHALLENGE_CLIENT, std::string("true"));
  OutgoingLink link;
  ASSERT_TRUE(link.connected);
  SockMessenger& client = *link.client;
  ReactorThread serverReactor;
  ZjmEngineMessenger server(serverReactor.get(), link.server);
  Recorder serverRec;
  serverRec.onInputHook = [&](const std::string&) { server.send(std::string("<done/>"), nullptr, nullptr, false); };
  server.attachEventObserver(&serverRec);

  ASSERT_EQ(client.send(std::string("<remote-call-start/>"), nullptr, nullptr, true), 0);
  auto got = serverRec.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "<remote-call-start/>");
  EXPECT_TRUE(server.challengePassed());
  auto back = link.rec.waitFor(1);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].body, "<done/>");

  client.makeOffline(false);
  EXPECT_EQ(client.makeOffline(false), 0);
  server.makeOffline(false);
  serverReactor.stopNow();
  cfg().set(ConnectorConfig::CHALLENGE_CLIENT, std::string("false"));
}

}  // namespace
