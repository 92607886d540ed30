#include <gtest/gtest.h>

#include <fcntl.h>
#include <cerrno>
#include <cstring>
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

// The appliance's new connection taken over from another thread while the job's retried
// reply waits: the wait ends at once and the reply goes out once, on the new connection.
TEST_F(EngineMessenger, RsendGoesOnOverAConnectionTakenOverWhileItWaits) {
  PlainLink first, second;
  CountingMessenger m(&reactor, first.stream);
  m.setSslModeForce(false);
  m.setReconnectWait(ACE_Time_Value(30));  // only the take-over can end the pause in time
  first.breakPeer();
  const int newFd = second.fds[0];
  std::chrono::steady_clock::time_point handedAt;
  ZjmEngineMessenger::TakeOver t;
  int rc = 1;
  bool suspended = false;
  std::thread reconnect([&]() {
    // Once the first attempt has failed: the reply is waiting for the reconnect.
    while (m.failures < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    handedAt = std::chrono::steady_clock::now();
    rc = m.takeOverConnection(second.stream, t, std::chrono::seconds(5), [&] { suspended = true; });
  });
  EXPECT_EQ(m.rsend("<backup-freeze value=\"OK\"/>"), 0);
  const auto took = std::chrono::steady_clock::now() - handedAt;
  reconnect.join();
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(suspended);
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(m.attempts, 2);
  EXPECT_FALSE(m.isJobEndFlag());
  // Offline after the failed attempt: a new number, the other stream holds nothing.
  EXPECT_FALSE(t.sameFd);
  EXPECT_EQ(t.newFd, newFd);
  EXPECT_EQ(m.get_handle(), t.usedFd);
  EXPECT_EQ(second.stream.get_handle(), ACE_INVALID_HANDLE);
  EXPECT_EQ(::fcntl(newFd, F_GETFD), -1);  // the new connection's own number is closed
  std::string want = frame(0, 0, "<backup-freeze value=\"OK\"/>");
  EXPECT_EQ(second.read(want.size()), want);
  m.makeOffline(false);
  char c;
  EXPECT_EQ(::read(second.peer(), &c, 1), 0);  // nothing more, and the connection closed
}

// A job idle in its reactor whose link is still up as far as it knows: the new connection
// comes in under the same descriptor number and the reactor delivers its input.
TEST_F(EngineMessenger, OnlineTakeOverKeepsTheNumberAndTheReactorRegistration) {
  PlainLink first, second;
  ACE_Reactor own(newPollReactorImpl(), true);
  CountingMessenger m(&own, first.stream);
  m.setSslModeForce(false);
  Recorder rec;
  m.attachEventObserver(&rec);
  // Served as a session serves its engine reactor.
  std::atomic<bool> stop{false};
  std::thread loop([&]() {
    own.owner(ACE_OS::thr_self());
    while (!stop) {
      m.refreshRegistration();
      serveReactor(&own, ACE_Time_Value(0, 20000));
    }
  });
  std::string hello = frame(0, 0, "<first/>");
  ASSERT_EQ(::write(first.peer(), hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
  ASSERT_EQ(rec.waitFor(1).size(), 1u);
  const int oldFd = m.get_handle();

  ZjmEngineMessenger::TakeOver t;
  ASSERT_EQ(m.takeOverConnection(second.stream, t, std::chrono::seconds(5), nullptr), 0);
  EXPECT_TRUE(t.sameFd);
  EXPECT_EQ(t.oldFd, oldFd);
  EXPECT_EQ(m.get_handle(), oldFd);
  EXPECT_TRUE(m.isOnline());
  EXPECT_EQ(second.stream.get_handle(), ACE_INVALID_HANDLE);
  char c;
  EXPECT_EQ(::read(first.peer(), &c, 1), 0);  // the old connection was let go

  std::string next = frame(0, 0, "<backup-freeze/>");
  ASSERT_EQ(::write(second.peer(), next.data(), next.size()), static_cast<ssize_t>(next.size()));
  std::vector<Event> got = rec.waitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].body, "<backup-freeze/>");
  ASSERT_EQ(m.send(std::string("<backup-freeze value=\"OK\"/>"), nullptr, nullptr, true), 0);
  std::string want = frame(0, 0, "<backup-freeze value=\"OK\"/>");
  EXPECT_EQ(second.read(want.size()), want);
  stop = true;
  loop.join();
  m.detachEventObserver(&rec);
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

// A peer that takes the connection but answers the handshake with plain text: the
// messenger stays offline, the peer sees the link closed with no framed message on it,
// and a later attempt against a peer that completes the handshake goes online; once
// taken offline, it opens a new link when it goes online again.
TEST_F(EngineMessenger, SockMessengerFailedHandshakeSendsNothingAndRetries) {
  KDR_SSL_SockAcceptor acc;
  ACE_INET_Addr any(static_cast<u_short>(0), "127.0.0.1");
  ASSERT_EQ(acc.open(any, 2), 0);
  ACE_INET_Addr local;
  acc.get_local_addr(local);
  ReactorThread rt;
  SockMessenger sm(rt.get(), local, 0, 0, true);
  sm.setSslMode(true);
  auto online = std::async(std::launch::async, [&]() { return sm.makeOnline(); });
  KDR_SSL_SockStream plain;
  ASSERT_EQ(acc.accept(plain), 0);
  const int fd = plain.get_handle();
  char hello = 0;
  ASSERT_EQ(::recv(fd, &hello, 1, MSG_WAITALL), 1);
  EXPECT_EQ(hello, '\x16');  // a TLS record, the client's hello
  const std::string junk = "HTTP/1.0 400 Bad Request\r\n\r\n";
  ASSERT_EQ(::send(fd, junk.data(), junk.size(), 0), static_cast<ssize_t>(junk.size()));
  EXPECT_EQ(online.get(), 200);
  EXPECT_TRUE(sm.isOffline());
  std::string rest;
  char b[4096];
  ssize_t n;
  while ((n = ::recv(fd, b, sizeof b, 0)) > 0) rest.append(b, static_cast<size_t>(n));
  // Closed by the messenger (reset, as the rest of its hello was never read).
  EXPECT_TRUE(n == 0 || errno == ECONNRESET) << strerror(errno);
  EXPECT_EQ(rest.find("\x4A\xC7\x1F\x10"), std::string::npos);
  plain.closeForce();

  auto again = std::async(std::launch::async, [&]() { return sm.makeOnline(); });
  KDR_SSL_SockStream tls;
  ASSERT_EQ(acc.accept(tls), 0);
  EXPECT_EQ(tls.acceptSslSession(), 0);
  EXPECT_EQ(again.get(), 0);
  EXPECT_TRUE(sm.isOnline());
  Peer p(tls);
  ASSERT_EQ(sm.send(std::string("<x/>"), nullptr, nullptr, true), 0);
  std::string body;
  int comp = -1, req = -1;
  ASSERT_EQ(p.recv(body, comp, req), 0);
  EXPECT_EQ(body, "<x/>");
  sm.makeOffline(false);
  tls.closeForce();

  // Offline closed that link; online again opens a new one and uses it.
  auto third = std::async(std::launch::async, [&]() { return sm.makeOnline(); });
  KDR_SSL_SockStream tls2;
  ASSERT_EQ(acc.accept(tls2), 0);
  EXPECT_EQ(tls2.acceptSslSession(), 0);
  EXPECT_EQ(third.get(), 0);
  Peer p2(tls2);
  ASSERT_EQ(sm.send(std::string("<y/>"), nullptr, nullptr, true), 0);
  ASSERT_EQ(p2.recv(body, comp, req), 0);
  EXPECT_EQ(body, "<y/>");
  sm.makeOffline(false);
  tls2.closeForce();
  acc.close();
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
