#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agentutils/AgentDirs.h"
#include "qrn/common/framework/CallBackMessenger.h"
#include "qrn/common/framework/HeldInput.h"
#include "qrn/common/framework/PollReactor.h"
#include "qrn/common/framework/StateEventDispatchers.h"
#include "qrn/common/framework/SockMessenger.h"
#include "qrn/common/framework/TimeMessenger.h"
#include "qrn/common/framework/ZjmEngineMessenger.h"
#include "qrn/common/framework/tests/MessengerTestKit.h"
#include "qrn/common/framework/tests/TlsTestEnv.h"
#include "qrn/common/utils/EncHelper.h"
#include "qrn/common/utils/Hex.h"

using namespace msgtest;
using namespace tlstest;

namespace {

const int HB = Messenger::HeartBeatCompId;

class Messengers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Env::get(); }
  void SetUp() override { cfg().set(ConnectorConfig::CHALLENGE_CLIENT, std::string("false")); }
};

class SelfDetaching : public MessengerEventObserver {
 public:
  Messenger* m = nullptr;
  int calls = 0;
  void onCallBack(Messenger*) override {
    ++calls;
    m->detachEventObserver(this);
  }
};

TEST_F(Messengers, CallBacksReachEachObserverOnceInOrder) {
  ReactorThread rt;
  CallBackMessenger cb(rt.get());
  Recorder r;
  SelfDetaching d;
  d.m = &cb;
  cb.attachEventObserver(&d);
  cb.attachEventObserver(&r);
  cb.attachEventObserver(&r);  // attached twice, delivered once
  cb.makeOnline();
  ASSERT_EQ(cb.queueCallBackEvent(), 0);
  ASSERT_EQ(cb.queueCallBackEvent(), 0);
  EXPECT_EQ(r.waitFor(2).size(), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(r.events().size(), 2u);
  EXPECT_EQ(d.calls, 1);  // detached itself inside its first call-back
  cb.makeOffline(false);
}

TEST_F(Messengers, TimerRepeatsRestartsOnceAndCancels) {
  ReactorThread rt;
  TimeMessenger tm(rt.get());
  Recorder r;
  tm.attachEventObserver(&r);
  EXPECT_FALSE(tm.scheduleTimer(ACE_Time_Value(0, 30000), reinterpret_cast<const void*>(7)));
  EXPECT_TRUE(tm.cancelTimer());  // nothing held
  tm.makeOnline();
  ASSERT_TRUE(tm.scheduleTimer(ACE_Time_Value(0, 30000), reinterpret_cast<const void*>(7)));
  EXPECT_TRUE(tm.isTimerTicking());
  auto ev = r.waitFor(3);
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev[0].kind, "timeout");
  EXPECT_EQ(ev[0].n1, 7);
  ASSERT_TRUE(tm.restartTimer());
  size_t before = r.events().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  size_t after = r.events().size();
  EXPECT_LE(after - before, 2u);  // at most one expiry in flight plus the single restart
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(r.events().size(), after);
  ASSERT_TRUE(tm.scheduleTimer(ACE_Time_Value(0, 30000), nullptr));
  EXPECT_TRUE(tm.cancelTimer());
  EXPECT_FALSE(tm.isTimerTicking());
  size_t stopped = r.events().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_LE(r.events().size(), stopped + 1);
  tm.makeOffline(false);
}

// An engine messenger over the server side of a TLS pair, on a running reactor.
struct Live {
  std::unique_ptr<StreamPair> pair = makePair(true);
  ReactorThread rt;
  std::unique_ptr<ZjmEngineMessenger> m;
  Recorder rec;
  Live() {
    m = std::make_unique<ZjmEngineMessenger>(rt.get(), pair->server);
    m->attachEventObserver(&rec);
  }
  ~Live() {
    pair->client.closeForce();
    m->makeOffline(false);
    rt.stopNow();
  }
};

TEST_F(Messengers, ControlChannelIsAnsweredAndOrdinaryMessagesDelivered) {
  Live l;
  Peer p(l.pair->client);
  struct {
    int comp, req;
    std::string body;
  } sent[] = {
      {HB, 0, ""},
      {HB, 1, "appliance log line"},
      {HB, 2, ""},
      {HB, 3, "ack"},
      {HB, 4, "<agentProgress percentage=\"40\" message=\"m\" command=\"c\" duration=\"12\" isCompleted=\"false\"/>"},
      {HB, 4, "<agentProgress percentage=\"41\"/>"},
      {HB, 4, "<agentProgress message=\"no percentage\"/>"},
      {HB, 4, "not xml"},
      {HB, 5, "<agentDatacopied bytescopied=\"12345678901\" duration=\"2.5\"/>"},
      {HB, 5, "<other/>"},
      {HB, 9, "ignored"},
      {0, 0, "<discover/>"},
  };
  for (const auto& s : sent) ASSERT_EQ(p.send(s.body, s.comp, s.req), 0);
  auto ev = l.rec.waitFor(7);
  ASSERT_EQ(ev.size(), 7u);
  EXPECT_EQ(ev[0].kind, "heartbeat");
  EXPECT_EQ(ev[1].kind, "abort");
  EXPECT_FALSE(ev[1].flag);
  EXPECT_EQ(ev[2].kind, "abort");
  EXPECT_TRUE(ev[2].flag);
  EXPECT_EQ(ev[3].kind, "progress");
  EXPECT_EQ(ev[3].n1, 40);
  EXPECT_EQ(ev[3].s1, "m");
  EXPECT_EQ(ev[3].s2, "c");
  EXPECT_EQ(ev[3].d, 12);
  EXPECT_FALSE(ev[3].flag);
  EXPECT_EQ(ev[4].kind, "progress");
  EXPECT_EQ(ev[4].n1, 41);
  EXPECT_TRUE(ev[4].flag);  // absent isCompleted means completed
  EXPECT_EQ(ev[5].kind, "datacopied");
  EXPECT_EQ(ev[5].n1, 12345678901LL);
  EXPECT_DOUBLE_EQ(ev[5].d, 2.5);
  EXPECT_EQ(ev[6].kind, "input");
  EXPECT_EQ(ev[6].body, "<discover/>");
}

TEST_F(Messengers, EmptyBodiesGoOnlyToObserversThatWantThem) {
  Live l;
  Recorder wantsNull(true);
  l.m->attachEventObserver(&wantsNull);
  Peer p(l.pair->client);
  ASSERT_EQ(p.send("", 0, 0), 0);
  ASSERT_EQ(p.send("<x/>", 0, 0), 0);
  auto ev = wantsNull.waitFor(2);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].body, "");
  auto plain = l.rec.waitFor(1);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].body, "<x/>");
  l.m->detachEventObserver(&wantsNull);
}

TEST_F(Messengers, TwoFramesInOneRecordAreBothDelivered) {
  Live l;
  Peer p(l.pair->client);
  ASSERT_EQ(p.sendRaw(frame(0, 0, "<one/>") + frame(3, 4, "<two/>")), 0);
  auto ev = l.rec.waitFor(2);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].body, "<one/>");
  EXPECT_EQ(ev[1].body, "<two/>");
  EXPECT_EQ(ev[1].comp, 3);
  EXPECT_EQ(ev[1].req, 4);
}

TEST_F(Messengers, TruncatedMessageIsDroppedAndClosesTheConnection) {
  Live l;
  Peer p(l.pair->client);
  ASSERT_EQ(p.sendRaw("<partial command"), 0);
  l.pair->client.close();
  auto ev = l.rec.waitFor(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, "close");
  EXPECT_TRUE(l.m->isOffline());
}

// The same messenger with nobody running its reactor: every read is synchronous.
struct Idle {
  std::unique_ptr<StreamPair> pair = makePair(true);
  ACE_Reactor reactor{newPollReactorImpl(), true};
  std::unique_ptr<ZjmEngineMessenger> m;
  Idle() { m = std::make_unique<ZjmEngineMessenger>(&reactor, pair->server); }
  ~Idle() {
    pair->client.closeForce();
    m->makeOffline(false);
  }
};

TEST_F(Messengers, SynchronousReceiveSkipsHeartbeatsAndTimesOut) {
  Idle i;
  Peer p(i.pair->client);
  std::string body;
  ACE_INT32 comp = -1, req = -1;
  ACE_Time_Value shortWait(0, 200000);
  EXPECT_EQ(i.m->recv(body, &comp, &req, &shortWait), -2);  // nothing yet, still connected
  ASSERT_EQ(p.send("", HB, 0), 0);
  ASSERT_EQ(p.send("<job-cancel/>", 5, 7), 0);
  ACE_Time_Value tv(5);
  ASSERT_EQ(i.m->recv(body, &comp, &req, &tv), 0);
  EXPECT_EQ(body, "<job-cancel/>");
  EXPECT_EQ(comp, 5);
  EXPECT_EQ(req, 7);
}

// Control messages read before a file's body are not part of it: the file holds the
// body alone, however long what came before it was.
TEST_F(Messengers, FileReceiveHoldsOnlyTheBodyAfterControlMessages) {
  struct {
    const char* name;
    int req;
    std::string before;
    std::string body;
  } cases[] = {
      {"log line longer than the body", Messenger::AgentLogMessageReqId, std::string(100, 'L'), "0123456789"},
      {"heartbeat with a body, empty file", Messenger::AgentHeartBeatReqId, "beat", ""},
      {"body longer than the log line", Messenger::AgentLogMessageReqId, "short", std::string(300, 'B')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Idle i;
    Peer p(i.pair->client);
    ASSERT_EQ(p.send(c.before, HB, c.req), 0);
    ASSERT_EQ(p.send(c.body, 5, 7), 0);
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    uint64_t written = 99;
    ACE_Time_Value tv(5);
    ASSERT_EQ(i.m->recv(f, &written, nullptr, nullptr, &tv), 0);
    EXPECT_EQ(written, c.body.size());
    fflush(f);
    struct stat st;
    ASSERT_EQ(fstat(fileno(f), &st), 0);
    std::string got(static_cast<size_t>(st.st_size), '\0');
    rewind(f);
    EXPECT_EQ(fread(&got[0], 1, got.size(), f), got.size());
    EXPECT_EQ(got, c.body);
    fclose(f);
  }
}

// A file's body is held to the link time-out read by read, not as a whole: one that keeps
// coming over a slow link is received to its end; one that stops is not waited for.
TEST_F(Messengers, FileReceiveOutlastsTheLinkTimeOutWhileTheBodyFlows) {
  cfg().set(ConnectorConfig::SSL_IO_TIMEOUT, std::string("1"));
  struct {
    const char* name;
    int pauseMs;  // before each block of the body after the first
    int result;
  } cases[] = {
      {"flowing for longer than the time-out", 450, 0},
      {"silent for longer than the time-out", 1600, -1},
  };
  const size_t block = 65536;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Idle i;
    Peer p(i.pair->client);
    std::string body(4 * block, 'b');
    for (size_t k = 0; k < body.size(); k += 997) body[k] = static_cast<char>('0' + k % 10);
    const std::string wire = frame(5, 7, body);
    std::thread peer([&]() {
      size_t at = 16 + block;
      if (p.sendRaw(wire.substr(0, at)) != 0) return;
      while (at < wire.size()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
        if (p.sendRaw(wire.substr(at, block)) != 0) break;
        at += block;
        if (c.result != 0) break;  // one pause shows the silence
      }
    });
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    uint64_t written = 0;
    const auto start = std::chrono::steady_clock::now();
    const int r = i.m->recv(f, &written, nullptr, nullptr, nullptr);
    const auto took = std::chrono::steady_clock::now() - start;
    peer.join();
    if (c.result == 0) {
      EXPECT_EQ(r, 0);
      EXPECT_GT(took, std::chrono::milliseconds(1200));
      EXPECT_EQ(written, body.size());
      std::string got(body.size(), '\0');
      rewind(f);
      EXPECT_EQ(fread(&got[0], 1, got.size(), f), got.size());
      EXPECT_TRUE(got == body);
    } else {
      EXPECT_NE(r, 0);
      EXPECT_EQ(written, 0u);
    }
    fclose(f);
  }
  cfg().set(ConnectorConfig::SSL_IO_TIMEOUT, std::string("6"));
}

// A message that cannot be read whole leaves the stream out of step: nothing of it, nor
// what follows it, may reach a synchronous receiver, and the peer sees the end.
TEST_F(Messengers, SynchronousReceiveEndsTheConnectionOnABrokenMessage) {
  struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"text line over the limit", std::string(IOHandler::MAX_TEXT_LINE + 100, 'x') + "\n<next/>\n"},
      {"binary frame cut short", frame(0, 0, std::string(100, 'y')).substr(0, 16 + 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Idle i;
    Peer p(i.pair->client);
    ASSERT_EQ(p.sendRaw(c.bytes), 0);
    std::string body;
    ACE_INT32 comp = -1, req = -1;
    ACE_Time_Value tv(1);
    EXPECT_NE(i.m->recv(body, &comp, &req, &tv), 0);
    EXPECT_EQ(body, "");
    ACE_Time_Value again(1);
    EXPECT_NE(i.m->recv(body, &comp, &req, &again), 0);
    EXPECT_EQ(body, "");
    char byte;
    ACE_Time_Value rtv(5);
    EXPECT_EQ(i.pair->client.recv_n(&byte, 1, &rtv), 0);
  }
}

TEST_F(Messengers, RepliesUseTheFramingOfTheFirstMessage) {
  for (bool text : {true, false}) {
    SCOPED_TRACE(text ? "text first" : "binary first");
    Idle i;
    Peer p(i.pair->client);
    ASSERT_EQ(text ? p.sendRaw("<hello-connector/>\n") : p.send("<hello-connector/>", 0, 0), 0);
    std::string body;
    ACE_Time_Value tv(5);
    ASSERT_EQ(i.m->recv(body, nullptr, nullptr, &tv), 0);
    EXPECT_EQ(i.m->getProtocol(), text ? IOHandler::TEXT : IOHandler::BINARY);
    ASSERT_EQ(i.m->send(std::string("<reply/>"), nullptr, nullptr, false), 0);
    std::string expect = text ? std::string("<reply/>") : frame(0, 0, "<reply/>");
    std::string got(expect.size(), '\0');
    ACE_Time_Value rtv(5);
    ASSERT_EQ(i.pair->client.recv_n(&got[0], got.size(), &rtv), static_cast<ssize_t>(got.size()));
    EXPECT_EQ(got, expect);
  }
}

// Stand-ins for a job state and a controller: they record what reaches them.
struct FakeState {
  std::mutex m;
  std::vector<std::string> seen;
  void note(const std::string& s) {
    std::lock_guard<std::mutex> g(m);
    seen.push_back(s);
  }
  void onInput(Messenger*, const std::string& b, ACE_INT32, ACE_INT32) { note("input:" + b); }
  void onClose(Messenger*) { note("close"); }
  void onTimeOut(Messenger*, const void*) { note("timeout"); }
  void onHeartBeat(Messenger*) { note("heartbeat"); }
  void onSignal(Messenger*, int, siginfo_t*, ucontext_t*) { note("signal"); }
  void onCallBack(Messenger*) { note("callback"); }
  int onStateTransition(Messenger*) {
    note("transition");
    return 0;
  }
  size_t count() {
    std::lock_guard<std::mutex> g(m);
    return seen.size();
  }
};

TEST_F(Messengers, DispatchersForwardToTheStateAndController) {
  Live l;
  FakeState keepsNull, dropsNull;
  StateMessengerEventDispatcherT<FakeState> a(&keepsNull, false), b(&dropsNull, true);
  l.m->attachEventObserver(&a);
  l.m->attachEventObserver(&b);
  Peer p(l.pair->client);
  ASSERT_EQ(p.send("", 0, 0), 0);
  ASSERT_EQ(p.send("", HB, 0), 0);
  ASSERT_EQ(p.send("<x/>", 0, 0), 0);
  l.rec.waitFor(2);
  for (int i = 0; i < 100 && (keepsNull.count() < 3 || dropsNull.count() < 2); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(keepsNull.seen, (std::vector<std::string>{"input:", "heartbeat", "input:<x/>"}));
  EXPECT_EQ(dropsNull.seen, (std::vector<std::string>{"heartbeat", "input:<x/>"}));
  l.m->detachEventObserver(&a);
  l.m->detachEventObserver(&b);

  ReactorThread rt;
  CallBackMessenger cb(rt.get());
  FakeState controller;
  StateTransitionEventDispatcherT<FakeState> t(controller);
  cb.attachEventObserver(&t);
  cb.makeOnline();
  cb.queueCallBackEvent();
  cb.queueCallBackEvent();
  for (int i = 0; i < 100 && controller.count() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(controller.seen, (std::vector<std::string>{"transition", "transition"}));
  cb.makeOffline(false);
}

// --- the challenge ---

std::string hmacHex(const std::string& requestHex, bool upper, const std::string& prefix = "") {
  unsigned char nonce[32] = {0}, d[32];
  EXPECT_TRUE(Hex::decode(requestHex, nonce));
  EXPECT_EQ(EncHelper::hmacSha2(nonce, 32, d, 32), 0);
  return prefix + Hex::encode(d, !upper);
}

std::string attr(const std::string& xml, const std::string& name) {
  size_t i = xml.find(name + "=\"");
  if (i == std::string::npos) return "";
  i += name.size() + 2;
  return xml.substr(i, xml.find('"', i) - i);
}

class Challenge : public Messengers {
 protected:
  void SetUp() override {
    cfg().set(ConnectorConfig::CHALLENGE_CLIENT, std::string("true"));
    KeldoraSingleton<AgentDirs>::ref().setTmpDataDir(spillDir());
  }
  void TearDown() override {
    cfg().set(ConnectorConfig::CHALLENGE_CLIENT, std::string("false"));
    KeldoraSingleton<AgentDirs>::ref().setTmpDataDir("");
  }
  static std::string spillDir() { return Env::get().root() + "/tmpdata"; }
  // Names left in the spill folder.
  static std::vector<std::string> spillNames() {
    std::vector<std::string> names;
    if (DIR* d = opendir(spillDir().c_str())) {
      while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
      closedir(d);
    }
    return names;
  }
  // Descriptors of this process open on files of the spill folder.
  static int openSpills() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
      while (dirent* e = readdir(d)) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
        if (len > 0 && std::string(target, len).compare(0, spillDir().size() + 1, spillDir() + "/") == 0) ++n;
      }
      closedir(d);
    }
    return n;
  }
  static std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
    return s;
  }
  // A file to receive into, read back whole.
  struct FileBody {
    FILE* f = tmpfile();
    ~FileBody() { fclose(f); }
    std::string text() {
      fflush(f);
      std::string s;
      rewind(f);
      char b[65536];
      size_t n;
      while ((n = fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
      return s;
    }
  };
};

TEST_F(Challenge, HelloPassesAndTheNextCommandWaitsForTheAnswer) {
  struct {
    const char* name;
    bool upper;
    const char* prefix;
  } forms[] = {{"lower case", false, ""}, {"upper case with 0X", true, "0X"}};
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    Live l;
    Peer p(l.pair->client);
    ASSERT_EQ(p.send("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hello-connector version=\"4\"/>", 0, 0), 0);
    ASSERT_EQ(p.send("<discover/>", 1, 2), 0);
    ASSERT_EQ(p.send("<second/>", 3, 4), 0);  // arrives before the answer
    std::string body;
    int comp = -1, req = -1;
    ASSERT_EQ(p.recv(body, comp, req), 0);
    EXPECT_EQ(comp, 0);
    EXPECT_EQ(req, 6);
    std::string nonce = attr(body, "request");
    ASSERT_EQ(nonce.size(), 64u);
    ASSERT_EQ(p.send("<challenge response=\"" + hmacHex(nonce, f.upper, f.prefix) + "\"/>", 0, 0), 0);
    auto ev = l.rec.waitFor(3);
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_NE(ev[0].body.find("<hello-connector"), std::string::npos);
    EXPECT_EQ(ev[1].body, "<discover/>");
    EXPECT_EQ(ev[1].comp, 1);
    EXPECT_EQ(ev[2].body, "<second/>");
    EXPECT_EQ(ev[2].req, 4);
    EXPECT_TRUE(l.m->challengePassed());
    ASSERT_EQ(p.send("<third/>", 0, 0), 0);  // no second challenge
    EXPECT_EQ(l.rec.waitFor(4).size(), 4u);
  }
}

TEST_F(Challenge, WrongAnswerGetsTheNoticeAndTheConnectionCloses) {
  Live l;
  Peer p(l.pair->client);
  ASSERT_EQ(p.send("<discover/>", 0, 0), 0);
  std::string body;
  int comp, req;
  ASSERT_EQ(p.recv(body, comp, req), 0);
  ASSERT_EQ(p.send("<challenge response=\"" + std::string(64, '0') + "\"/>", 0, 0), 0);
  ASSERT_EQ(p.recv(body, comp, req), 0);
  EXPECT_EQ(body, "<challenge message=\"Challenge response was not valid\" value=\"failed\"/>");
  EXPECT_EQ(comp, 0);
  EXPECT_EQ(req, 0);
  auto ev = l.rec.waitFor(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, "close");
}

// The body behind an upload request is left on the stream for the job, which receives
// it straight into its file, of any size.
TEST_F(Challenge, UploadBodyIsLeftForTheFileReceiveAndTheMessageAfterItIsChallenged) {
  for (size_t size : {size_t(10), size_t(Messenger::kMaxUnauthenticatedMessage + 1), size_t(3u << 20)}) {
    SCOPED_TRACE(size);
    Live l;
    Peer p(l.pair->client);
    const std::string body = pattern(size);
    ASSERT_EQ(p.send("<upload-start name=\"pkg\"/>", 0, 0), 0);
    std::thread t([&]() {
      p.send(body, 0, 0);
      p.send("<after/>", 0, 0);
    });
    EXPECT_EQ(l.rec.waitFor(1).size(), 1u);
    FileBody file;
    uint64_t written = 0;
    ASSERT_EQ(l.m->recv(file.f, &written, nullptr, nullptr, nullptr), 0);
    t.join();
    EXPECT_EQ(file.text(), body);
    EXPECT_EQ(written, size);
    std::string msg;
    int comp, req;
    ASSERT_EQ(p.recv(msg, comp, req), 0);
    EXPECT_EQ(req, 6);  // the third message is challenged
    auto ev = l.rec.events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].body, "<upload-start name=\"pkg\"/>");
    EXPECT_EQ(HeldInputBudget::diskInUse(), 0u);
  }
}

TEST_F(Challenge, ChallengeRequestIsAnsweredOnlyOnOutgoingConnections) {
  const std::string nonce(64, 'a');
  const std::string request = "<challenge request=\"" + nonce + "\"/>";
  {
    // Accepted: a peer relaying the nonce of another connection gets no proof from us.
    Live l;
    Peer p(l.pair->client);
    ASSERT_EQ(p.send("<hello-connector/>", 0, 0), 0);
    ASSERT_EQ(p.send(request, 0, 6), 0);
    auto ev = l.rec.waitFor(2);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].body, "<hello-connector/>");
    EXPECT_EQ(ev[1].kind, "close");
    std::string body;
    int comp = -1, req = -1;
    EXPECT_NE(p.recv(body, comp, req, 2000), 0);
    EXPECT_EQ(body.find("response"), std::string::npos);
  }
  // Outgoing: answered, on any component, and never delivered.
  OutgoingLink link;
  ASSERT_TRUE(link.connected);
  Peer p(link.server);
  ASSERT_EQ(p.send(request, 77, 6), 0);
  std::string body;
  int comp = -1, req = -1;
  ASSERT_EQ(p.recv(body, comp, req), 0);
  EXPECT_EQ(comp, 0);
  EXPECT_EQ(req, 0);
  EXPECT_EQ(attr(body, "response"), hmacHex(nonce, false));
  EXPECT_TRUE(link.rec.events().empty());
}

// A request longer than the memory share (a backup of a file system with many excluded
// folders) is held on disk like a body behind it, and handed on once the answer is in.
TEST_F(Challenge, LongRequestBeforeTheChallengeWaitsOnDiskForTheAnswer) {
  Live l;
  Peer p(l.pair->client);
  const std::string request = "<backup-start>" + pattern(Messenger::kMaxUnauthenticatedMessage) + "</backup-start>";
  std::thread t([&]() { p.send(request, 0, 0); });
  std::string msg;
  int comp, req;
  ASSERT_EQ(p.recv(msg, comp, req), 0);
  t.join();
  ASSERT_EQ(req, 6);
  EXPECT_EQ(HeldInputBudget::diskInUse(), request.size());
  EXPECT_LE(HeldInputBudget::memoryInUse(), Messenger::kMaxUnauthenticatedMessage);
  EXPECT_EQ(spillNames(), std::vector<std::string>{});
  EXPECT_TRUE(l.rec.events().empty());
  ASSERT_EQ(p.send("<challenge response=\"" + hmacHex(attr(msg, "request"), false) + "\"/>", 0, 0), 0);
  auto ev = l.rec.waitFor(1, 20000);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, "input");
  EXPECT_TRUE(ev[0].body == request);
}

// Served without the challenge (behind an upload request) into memory, a message that
// long is refused, as it always was: only what waits for the answer may be held on disk.
TEST_F(Challenge, LongMessageServedWithoutTheChallengeIntoMemoryIsRefused) {
  Live l;
  Peer p(l.pair->client);
  ASSERT_EQ(p.send("<upload-start name=\"pkg\"/>", 0, 0), 0);
  std::thread t([&]() { p.send(pattern(Messenger::kMaxUnauthenticatedMessage + 1), 0, 0); });
  EXPECT_EQ(l.rec.waitFor(1).size(), 1u);
  std::string body;
  EXPECT_NE(l.m->recv(body, nullptr, nullptr, nullptr), 0);
  t.join();
  EXPECT_TRUE(body.empty());
  EXPECT_EQ(HeldInputBudget::diskInUse(), 0u);
}

// Files sent right behind a request arrive before the answer: held (at most the memory
// share of the connection in memory, the rest in unnamed files) and handed on in order.
TEST_F(Challenge, FilesBehindARequestAreHeldUntilTheAnswerWithinTheMemoryShare) {
  Live l;
  Peer p(l.pair->client);
  const std::string small = pattern(70 * 1024), large = pattern(20u << 20);
  ASSERT_EQ(p.send("<backup-start/>", 0, 0), 0);
  std::thread t([&]() {
    p.send(small, 0, 0);
    p.send(large, 0, 0);
  });
  std::string msg;
  int comp, req;
  ASSERT_EQ(p.recv(msg, comp, req), 0);
  ASSERT_EQ(req, 6);
  t.join();
  for (int i = 0; i < 500 && HeldInputBudget::diskInUse() < small.size() + large.size(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(HeldInputBudget::diskInUse(), small.size() + large.size());
  EXPECT_LE(HeldInputBudget::memoryInUse(), Messenger::kMaxUnauthenticatedMessage);
  EXPECT_EQ(spillNames(), std::vector<std::string>{});  // unnamed: nothing to leave behind
  EXPECT_EQ(openSpills(), 1);  // one file per connection, whatever the number of bodies
  EXPECT_TRUE(l.rec.events().empty());
  ASSERT_EQ(p.send("<challenge response=\"" + hmacHex(attr(msg, "request"), false) + "\"/>", 0, 0), 0);
  auto ev = l.rec.waitFor(3, 20000);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].body, "<backup-start/>");
  EXPECT_TRUE(ev[1].body == small);
  EXPECT_TRUE(ev[2].body == large);
  // The reader gives the held share back once it has handed the last body on, which may be
  // just after the listener has it.
  for (int i = 0; i < 500 && (HeldInputBudget::diskInUse() != 0 || HeldInputBudget::memoryInUse() != 0 ||
                              openSpills() != 0);
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(HeldInputBudget::diskInUse(), 0u);
  EXPECT_EQ(HeldInputBudget::memoryInUse(), 0u);
  EXPECT_EQ(openSpills(), 0);
}

// A restore of an image of many volumes sends one configuration file per volume right
// behind its request, before it has read the challenge.
TEST_F(Challenge, ManyFilesBehindARequestAreAllDeliveredAfterTheAnswer) {
  Live l;
  Peer p(l.pair->client);
  const int files = 200;
  ASSERT_EQ(p.send("<restore-prepare/>", 0, 0), 0);
  std::thread t([&]() {
    for (int i = 0; i < files; ++i) p.send("<file n=\"" + std::to_string(i) + "\">" + pattern(2048) + "</file>", 0, 0);
  });
  std::string msg;
  int comp, req;
  ASSERT_EQ(p.recv(msg, comp, req), 0);
  ASSERT_EQ(req, 6);
  t.join();
  ASSERT_EQ(p.send("<challenge response=\"" + hmacHex(attr(msg, "request"), false) + "\"/>", 0, 0), 0);
  auto ev = l.rec.waitFor(files + 1, 20000);
  ASSERT_EQ(ev.size(), static_cast<size_t>(files + 1));
  EXPECT_EQ(ev[0].body, "<restore-prepare/>");
  for (int i = 0; i < files; ++i) {
    const std::string head = "<file n=\"" + std::to_string(i) + "\">";
    EXPECT_EQ(ev[i + 1].body.substr(0, head.size()), head);
  }
}

TEST_F(Challenge, HeldFilesGoWhenTheChallengeFailsOrTheLimitsArePassed) {
  struct {
    const char* name;
    HeldInputLimits limits;
    bool answerWrong;
  } cases[] = {
      {"wrong answer", HeldInputLimits(), true},
      {"over the connection's disk share", {64 * 1024, 16u << 20, 1u << 20, 8u << 20}, false},
      {"over the disk total", {64 * 1024, 16u << 20, 8u << 20, 1u << 20}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldInputBudget::limits() = c.limits;
    Live l;
    Peer p(l.pair->client);
    ASSERT_EQ(p.send("<packagemgmt/>", 0, 0), 0);
    std::thread t([&]() {
      p.send(pattern(700 * 1024), 0, 0);
      p.send(pattern(700 * 1024), 0, 0);
    });
    std::string msg;
    int comp, req;
    ASSERT_EQ(p.recv(msg, comp, req), 0);
    if (c.answerWrong) {
      t.join();
      ASSERT_EQ(p.send("<challenge response=\"" + std::string(64, '0') + "\"/>", 0, 0), 0);
    }
    auto ev = l.rec.waitFor(1, 20000);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, "close");
    if (!c.answerWrong) {
      ::shutdown(l.pair->client.get_handle(), SHUT_RDWR);  // the sender stops; its stream stays its own
      t.join();
    }
    EXPECT_EQ(HeldInputBudget::diskInUse(), 0u);
    EXPECT_EQ(HeldInputBudget::memoryInUse(), 0u);
    EXPECT_EQ(openSpills(), 0);
    HeldInputBudget::limits() = HeldInputLimits();
  }
}

// A length only announced takes nothing from the shares, and a peer that then falls
// silent is closed after the stall time, long before the link time-out.
TEST_F(Challenge, AnnouncedLengthHoldsNothingAndASilentPeerIsClosed) {
  HeldInputBudget::limits().stallSeconds = 1;
  Live l;
  Peer p(l.pair->client);
  ASSERT_EQ(p.send("<discover/>", 0, 0), 0);
  std::string msg;
  int comp, req;
  ASSERT_EQ(p.recv(msg, comp, req), 0);
  ASSERT_EQ(req, 6);
  std::string header = frame(0, 0, "").substr(0, 12) + std::string("\xff\xff\xff\xff", 4);
  for (int s = 56; s >= 0; s -= 8) header += static_cast<char>(((4ull << 30) >> s) & 0xff);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(p.sendRaw(header), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(HeldInputBudget::diskInUse(), 0u);
  auto ev = l.rec.waitFor(1, 10000);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, "close");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(openSpills(), 0);
  HeldInputBudget::limits() = HeldInputLimits();
}

// A job takes its observer off with its command and receives the body itself: a body
// held in the file waits there, and the receive copies it out in blocks.
TEST_F(Challenge, HeldBodyWaitsInItsFileForTheJobsReceive) {
  Live l;
  l.rec.onInputHook = [&](const std::string&) { l.m->detachEventObserver(&l.rec); };
  Peer p(l.pair->client);
  const std::string body = pattern(3u << 20);
  ASSERT_EQ(p.send("<packagemgmt/>", 0, 0), 0);
  std::thread t([&]() { p.send(body, 0, 0); });
  std::string msg;
  int comp, req;
  ASSERT_EQ(p.recv(msg, comp, req), 0);
  t.join();
  for (int i = 0; i < 500 && HeldInputBudget::diskInUse() < body.size(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(p.send("<challenge response=\"" + hmacHex(attr(msg, "request"), false) + "\"/>", 0, 0), 0);
  auto ev = l.rec.waitFor(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].body, "<packagemgmt/>");
  for (int i = 0; i < 100 && l.m->isMessageListEmpty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(l.m->isMessageListEmpty());
  EXPECT_EQ(openSpills(), 1);  // still in its file, not copied into memory
  FileBody file;
  uint64_t written = 0;
  ASSERT_EQ(l.m->recv(file.f, &written, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(written, body.size());
  EXPECT_TRUE(file.text() == body);
  EXPECT_EQ(openSpills(), 0);
  EXPECT_EQ(HeldInputBudget::diskInUse(), 0u);
}

// The body behind an upload request counts against the disk share while it arrives.
TEST_F(Challenge, UploadBodyOverTheDiskShareIsRefused) {
  HeldInputBudget::limits().diskPerConnection = 1u << 20;
  Live l;
  Peer p(l.pair->client);
  ASSERT_EQ(p.send("<upload-start name=\"pkg\"/>", 0, 0), 0);
  std::thread t([&]() { p.send(pattern(2u << 20), 0, 0); });
  EXPECT_EQ(l.rec.waitFor(1).size(), 1u);
  FileBody file;
  uint64_t written = 7;
  EXPECT_NE(l.m->recv(file.f, &written, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(file.text(), "");
  ::shutdown(l.pair->client.get_handle(), SHUT_RDWR);
  t.join();
  HeldInputBudget::limits() = HeldInputLimits();
  EXPECT_EQ(HeldInputBudget::diskInUse(), 0u);
}

TEST_F(Challenge, TooManyMessagesBeforeTheAnswerCloseTheConnection) {
  Live l;
  Peer p(l.pair->client);
  for (size_t i = 0; i <= Messenger::kMaxHeldDuringChallenge + 1; ++i) ASSERT_EQ(p.send("<m/>", 0, 0), 0);
  auto ev = l.rec.waitFor(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, "close");
}

TEST_F(Challenge, NotAppliedWhenSwitchedOffOrInPlainText) {
  {
    cfg().set(ConnectorConfig::CHALLENGE_CLIENT, std::string("false"));
    Live l;
    Peer p(l.pair->client);
    ASSERT_EQ(p.send("<discover/>", 0, 0), 0);
    EXPECT_EQ(l.rec.waitFor(1).size(), 1u);
    cfg().set(ConnectorConfig::CHALLENGE_CLIENT, std::string("true"));
  }
  auto pair = makePair(false);
  ReactorThread rt;
  ZjmEngineMessenger m(rt.get(), pair->server);
  m.setSslModeForce(false);
  Recorder r;
  m.attachEventObserver(&r);
  Peer p(pair->client);
  ASSERT_EQ(p.send("<discover/>", 0, 0), 0);
  auto ev = r.waitFor(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].body, "<discover/>");
  m.makeOffline(false);
}

TEST_F(Challenge, IndependentPythonClientPassesTheChallenge) {
  std::string dir = Env::get().root();
  EVP_PKEY* k = Pki::newKey();
  X509* c = Pki::newCert("python appliance", k, nullptr, nullptr, 9, false);
  writeFile(dir + "/pyc.crt", Pki::pem(c));
  writeFile(dir + "/pyc.key", Pki::pem(k));
  KDR_SSL_SockAcceptor acc;
  ACE_INET_Addr any(static_cast<u_short>(0), "127.0.0.1");
  ASSERT_EQ(acc.open(any, 1), 0);
  ACE_INET_Addr local;
  acc.get_local_addr(local);
  std::string actions = "[[\"send\", 0, 0, \"<hello-connector/>\"], [\"send\", 0, 0, \"<discover/>\"], [\"answer\", \"" +
                        testHmacKeyHex() + "\"], [\"recv\"], [\"recv\"]]";
  auto out = std::async(std::launch::async, [&]() {
    std::string cmd = std::string(KDR_PYTHON) + " " + KDR_SOURCE_DIR + "/qrn/common/framework/tests/tls_peer.py 127.0.0.1 " +
                      std::to_string(local.get_port_number()) + " " + dir + "/pyc.crt " + dir + "/pyc.key '" +
                      actions + "'";
    FILE* f = popen(cmd.c_str(), "r");
    std::string s;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
    pclose(f);
    return s;
  });
  KDR_SSL_SockStream s;
  ASSERT_EQ(acc.accept(s), 0);
  ASSERT_EQ(s.acceptSslSession(), 0);
  {
    ReactorThread rt;
    ZjmEngineMessenger m(rt.get(), s);
    Recorder r;
    r.onInputHook = [&](const std::string& body) {
      if (body == "<discover/>") {
        m.send(std::string("<discover value=\"OK\"/>"), nullptr, nullptr, false);
        m.sendProgress(50, "half", "", 3, false);
      }
    };
    m.attachEventObserver(&r);
    std::string text = out.get();
    auto ev = r.events();
    ASSERT_GE(ev.size(), 2u) << text;
    EXPECT_EQ(ev[1].body, "<discover/>");
    EXPECT_NE(text.find(R"("body": "<discover value=\"OK\"/>")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"({"comp": 32603300, "req": 4, "body": "<?xml version=\"1.0\" encoding=\"UTF-8\"?>)"),
              std::string::npos)
        << text;
    m.makeOffline(false);
  }
  acc.close();
  X509_free(c);
  EVP_PKEY_free(k);
}

}  // namespace

// Past the bound the oldest connection that has not passed the challenge is shut down;
// one that left (passed) is never touched, and its number is free again.
TEST(UnauthenticatedPeers, PastTheBoundTheNextIsRefusedAndTheOldestShutDown) {
  UnauthenticatedPeers::setBoundForTest(2);
  int a[2], b[2], c[2], d[2];
  for (int* p : {a, b, c, d}) ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
  auto shutDown = [](int peer) {
    char x;
    return ::recv(peer, &x, 1, MSG_DONTWAIT) == 0;  // end of stream, not "would block"
  };
  {
    ASSERT_TRUE(UnauthenticatedPeers::admit(""));
    UnauthenticatedPeers::Ticket ta(a[0], true, true);
    ASSERT_TRUE(UnauthenticatedPeers::admit(""));
    UnauthenticatedPeers::Ticket tb(b[0], true, true);
    tb.leave();  // passed the challenge
    ASSERT_TRUE(UnauthenticatedPeers::admit(""));
    UnauthenticatedPeers::Ticket tc(c[0], true, true);
    EXPECT_EQ(UnauthenticatedPeers::count(), 2u);
    EXPECT_FALSE(shutDown(a[1]));
    // The next is refused, and the oldest goes for it.
    EXPECT_FALSE(UnauthenticatedPeers::admit(""));
    EXPECT_TRUE(shutDown(a[1]));
    EXPECT_FALSE(shutDown(b[1]));
    EXPECT_FALSE(shutDown(c[1]));
    EXPECT_FALSE(shutDown(d[1]));
    EXPECT_EQ(UnauthenticatedPeers::count(), 1u);
  }
  EXPECT_EQ(UnauthenticatedPeers::count(), 0u);
  UnauthenticatedPeers::setBoundForTest(0);
  for (int* p : {a, b, c, d}) {
    ::close(p[0]);
    ::close(p[1]);
  }
}

namespace {

// The agent's side of a loopback connection from `source` to a listener.
struct Accepted {
  int client = -1, server = -1;
  ~Accepted() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
  bool shutDown() const {
    char x;
    return ::recv(client, &x, 1, MSG_DONTWAIT) == 0;
  }
};

int loopbackListener() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 64) != 0) {
    ::close(listener);
    return -1;
  }
  return listener;
}

std::unique_ptr<Accepted> acceptFrom(int listener, const char* source) {
  sockaddr_in to{};
  socklen_t len = sizeof to;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&to), &len);
  auto a = std::make_unique<Accepted>();
  a->client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  if (::bind(a->client, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(a->client, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    return nullptr;
  a->server = ::accept(listener, nullptr, nullptr);
  return a->server >= 0 ? std::move(a) : nullptr;
}

// Connections from chosen addresses as the acceptor takes them in: each is admitted (its
// ticket) or refused (a null ticket); a call gives the connection's index.
struct Arrivals {
  explicit Arrivals(int l) : listener(l) {}
  size_t operator()(const char* source) {
    conns.push_back(acceptFrom(listener, source));
    EXPECT_TRUE(conns.back() != nullptr) << source;
    const std::string from = UnauthenticatedPeers::addressOf(conns.back()->server);
    EXPECT_EQ(source, from);
    tickets.push_back(UnauthenticatedPeers::admit(from)
                          ? std::make_unique<UnauthenticatedPeers::Ticket>(conns.back()->server, true, true)
                          : nullptr);
    return conns.size() - 1;
  }
  int listener;
  std::vector<std::unique_ptr<Accepted>> conns;
  std::vector<std::unique_ptr<UnauthenticatedPeers::Ticket>> tickets;  // go before their connections
};

}  // namespace

// Past its address's share, or past the bound, a newcomer is refused at once, and the
// oldest before its command of that address, or of the address with the most, is shut
// down; a connection in its challenge, or served without one, never is. A connection
// counts until it passes or its session ends (an evicted one still holds descriptors).
TEST(UnauthenticatedPeers, StrangersMakeRoomAmongTheirOwn) {
  UnauthenticatedPeers::setBoundForTest(8, 4);  // four from one address
  const int listener = loopbackListener();
  ASSERT_GE(listener, 0);
  {
    Arrivals admit(listener);
    auto& conns = admit.conns;
    auto& tickets = admit.tickets;
    const size_t appliance = admit("127.0.0.1");
    ASSERT_TRUE(tickets[appliance]);
    tickets[appliance]->challenging();
    std::vector<size_t> crowd;
    for (int i = 0; i < 6; ++i) crowd.push_back(admit("127.0.0.2"));
    // Its fifth and sixth are refused, and its two oldest are shut down for them.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(tickets[crowd[i]]) << i;
    EXPECT_FALSE(tickets[crowd[4]]);
    EXPECT_FALSE(tickets[crowd[5]]);
    EXPECT_TRUE(conns[crowd[0]]->shutDown());
    EXPECT_TRUE(conns[crowd[1]]->shutDown());
    EXPECT_FALSE(conns[crowd[2]]->shutDown());
    EXPECT_FALSE(conns[appliance]->shutDown());
    EXPECT_TRUE(tickets[crowd[0]]->dropped());
    // The sessions of the two end: two more of it come in.
    tickets[crowd[0]].reset();
    tickets[crowd[1]].reset();
    const size_t c6 = admit("127.0.0.2"), c7 = admit("127.0.0.2");
    EXPECT_TRUE(tickets[c6] && tickets[c7]);
    // A second crowd fills the house (1 + 4 + 3): the next is refused and the first
    // crowd, with the most before their command, gives its oldest.
    std::vector<size_t> second;
    for (int i = 0; i < 3; ++i) second.push_back(admit("127.0.0.3"));
    for (size_t i : second) EXPECT_TRUE(tickets[i]);
    const size_t late = admit("127.0.0.3");
    EXPECT_FALSE(tickets[late]);
    EXPECT_TRUE(conns[crowd[2]]->shutDown());
    for (size_t i : second) EXPECT_FALSE(conns[i]->shutDown());
    // In their challenge they stay; served without it (an upload) is no shelter: the first
    // crowd's oldest goes, whatever it is doing.
    for (size_t i : second) tickets[i]->challenging();
    tickets[crowd[3]]->unchallenged();
    EXPECT_FALSE(tickets[admit("127.0.0.1")]);
    EXPECT_TRUE(conns[crowd[3]]->shutDown());
    EXPECT_FALSE(conns[c6]->shutDown());
    EXPECT_FALSE(conns[appliance]->shutDown());
    // The appliance passes its challenge: its place is free, and its next connection gets in.
    tickets[appliance]->leave();
    EXPECT_TRUE(tickets[admit("127.0.0.1")]);
  }
  EXPECT_EQ(0u, UnauthenticatedPeers::count());
  UnauthenticatedPeers::setBoundForTest(0);
  ::close(listener);
}

// A crowd refused past its share shuts its own down until every place here is held by a
// connection shut down whose session has not ended yet: those are on their way out, so a
// newcomer (the appliance's first) gets in, one a second from each prefix; newcomers stay
// within the bound of the connections not shut down, the total within a share past it.
TEST(UnauthenticatedPeers, AHouseOfConnectionsOnTheirWayOutKeepsNoNewcomerOut) {
  UnauthenticatedPeers::setBoundForTest(4, 4);
  const int listener = loopbackListener();
  ASSERT_GE(listener, 0);
  {
    Arrivals admit(listener);
    auto& conns = admit.conns;
    auto& tickets = admit.tickets;
    std::vector<size_t> crowd;
    for (int i = 0; i < 4; ++i) crowd.push_back(admit("127.0.0.2"));
    for (size_t i : crowd) ASSERT_TRUE(tickets[i]);
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(tickets[admit("127.0.0.2")]) << i;
    for (size_t i : crowd) EXPECT_TRUE(conns[i]->shutDown());
    // Their sessions have not ended: each still counts, none can make room.
    const size_t first = admit("127.0.0.1");
    ASSERT_TRUE(tickets[first]);
    tickets[first]->challenging();
    EXPECT_FALSE(tickets[admit("127.0.0.9")]) << "a second of its prefix within the second";
    std::vector<size_t> more;
    for (const char* s : {"127.3.0.1", "127.4.0.1", "127.5.0.1"}) more.push_back(admit(s));
    for (size_t i : more) EXPECT_TRUE(tickets[i]);
    // Four not shut down: the bound. The next is refused.
    EXPECT_FALSE(tickets[admit("127.6.0.1")]);
    // One of the crowd's sessions ends: the total has room, the bound not yet.
    tickets[crowd[0]].reset();
    EXPECT_FALSE(tickets[admit("127.7.0.1")]);
    tickets[more[0]].reset();
    EXPECT_TRUE(tickets[admit("127.8.0.1")]);
    EXPECT_FALSE(tickets[admit("127.9.0.1")]);
    EXPECT_FALSE(conns[first]->shutDown());
  }
  EXPECT_EQ(0u, UnauthenticatedPeers::count());
  UnauthenticatedPeers::setBoundForTest(0);
  ::close(listener);
}

// Strangers from many addresses fill the house: an address with nothing here yet takes
// the place of the oldest of the biggest crowd, and one whose peer passed the challenge
// is bounded only by the bound, takes strangers' places, and is never shut down.
TEST(UnauthenticatedPeers, StrangersFromManyAddressesNeverKeepTheApplianceOut) {
  UnauthenticatedPeers::setBoundForTest(8, 3);
  const int listener = loopbackListener();
  ASSERT_GE(listener, 0);
  {
    Arrivals admit(listener);
    auto& conns = admit.conns;
    auto& tickets = admit.tickets;
    auto shutDownOf = [&](const std::vector<size_t>& which) {
      size_t n = 0;
      for (size_t i : which) n += conns[i]->shutDown();
      return n;
    };
    // Four strangers, two each: the house is full.
    const char* strangers[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    std::vector<size_t> crowd;
    for (const char* s : strangers)
      for (int i = 0; i < 2; ++i) crowd.push_back(admit(s));
    for (size_t i : crowd) ASSERT_TRUE(tickets[i]);
    EXPECT_FALSE(tickets[admit("127.0.0.2")]);  // past the total, its own oldest goes
    EXPECT_TRUE(conns[crowd[0]]->shutDown());
    tickets[crowd[0]].reset();
    crowd.push_back(admit("127.0.0.2"));
    ASSERT_TRUE(tickets[crowd.back()]);

    // The appliance's first connection: not refused, one stranger goes for it.
    const size_t first = admit("127.0.0.1");
    ASSERT_TRUE(tickets[first]);
    EXPECT_EQ(2u, shutDownOf(crowd));  // the one shut down before, and one for the appliance
    tickets[first]->challenging();
    // A second from it, while the first is in its challenge, is refused as any other.
    EXPECT_FALSE(tickets[admit("127.0.0.1")]);
    EXPECT_FALSE(conns[first]->shutDown());
    tickets[first]->passed();

    // Known now: a stranger's share (3) does not bound it, the bound (8) does; the house
    // is full, so each of its connections takes a stranger's place.
    const size_t before = shutDownOf(crowd);
    std::vector<size_t> appliance;
    for (int i = 0; i < 8; ++i) appliance.push_back(admit("127.0.0.1"));
    for (size_t i : appliance) EXPECT_TRUE(tickets[i]);
    EXPECT_EQ(std::min<size_t>(crowd.size(), before + 8), shutDownOf(crowd));
    // Strangers old and new, with a place or without, shut none of the appliance's down,
    // nor does the appliance past the bound: it is refused, its own stay.
    for (size_t i : crowd) tickets[i].reset();
    for (const char* s : {"127.0.0.2", "127.0.0.6", "127.0.0.3", "127.0.0.7", "127.0.0.8", "127.0.0.8"}) admit(s);
    EXPECT_FALSE(tickets[admit("127.0.0.1")]);
    EXPECT_EQ(0u, shutDownOf(appliance));
    tickets[appliance[0]].reset();
    EXPECT_TRUE(tickets[admit("127.0.0.1")]);
    // Its connections leave: the strangers' total is what it was.
    for (size_t i : appliance) tickets[i].reset();
  }
  EXPECT_EQ(0u, UnauthenticatedPeers::count());
  UnauthenticatedPeers::setBoundForTest(0);
  ::close(listener);
}

// A flood from many addresses of one prefix, one connection each, fills the house: an
// address of another prefix takes the place of the flood's oldest, in whatever state,
// and the flood's own newcomers are refused and make room among the flood, never at the
// cost of a lone connection of another prefix (an appliance's first).
TEST(UnauthenticatedPeers, AFloodFromOnePrefixGivesWayToAnother) {
  UnauthenticatedPeers::setBoundForTest(6, 3);
  const int listener = loopbackListener();
  ASSERT_GE(listener, 0);
  {
    Arrivals admit(listener);
    auto& conns = admit.conns;
    auto& tickets = admit.tickets;
    const size_t lone = admit("127.0.0.1");
    ASSERT_TRUE(tickets[lone]);
    std::vector<size_t> flood;
    for (int i = 0; i < 5; ++i) flood.push_back(admit(("127.2." + std::to_string(i) + ".9").c_str()));
    for (size_t i : flood) ASSERT_TRUE(tickets[i]);
    tickets[flood[0]]->challenging();
    // The flood's next, from a new address of its prefix: refused, the flood's oldest
    // before its command goes, the lone one stays.
    EXPECT_FALSE(tickets[admit("127.2.9.9")]);
    EXPECT_TRUE(conns[flood[1]]->shutDown());
    EXPECT_FALSE(conns[flood[0]]->shutDown());
    EXPECT_FALSE(conns[lone]->shutDown());
    // Another prefix: in, for the flood's oldest even in its challenge.
    EXPECT_TRUE(tickets[admit("127.3.0.1")]);
    EXPECT_TRUE(conns[flood[0]]->shutDown());
    EXPECT_FALSE(conns[lone]->shutDown());
  }
  EXPECT_EQ(0u, UnauthenticatedPeers::count());
  UnauthenticatedPeers::setBoundForTest(0);
  ::close(listener);
}

// However it paces its bytes, a connection goes at its deadline from its acceptance,
// before its command, in its challenge, or waiting for the message after one served
// without the challenge; the agent's own work on a served one is not hurried. A body
// keeps the pace instead: one that flows stays past the deadline, one too slow or
// stalled goes.
TEST(UnauthenticatedPeers, EachHasOneDeadlineFromItsAcceptance) {
  HeldInputLimits& l = HeldInputBudget::limits();
  const HeldInputLimits saved = l;
  l.deadlineSeconds = 1;  // scaled up to the 1 s floor for tests
  l.minBodyBytesPerSecond = 64 * 1024;
  l.stallSeconds = 2;
  const int listener = loopbackListener();
  ASSERT_GE(listener, 0);
  {
    enum Kind { Fresh, Challenging, Served, AwaitingAfterServed, BodyAtPace, BodyTooSlow, BodyStalled };
    struct Case {
      const char* name;
      Kind kind;
      bool goes;  // by 2.6 s, with the deadline at 1 s
    } cases[] = {
        {"before its command", Fresh, true},
        {"in its challenge", Challenging, true},
        {"served without the challenge", Served, false},
        {"waiting after a served message", AwaitingAfterServed, true},
        {"a body at the pace", BodyAtPace, false},
        {"a body below the pace", BodyTooSlow, true},
        {"a body that stalls", BodyStalled, true},
    };
    std::vector<std::unique_ptr<Accepted>> conns;
    std::vector<std::unique_ptr<UnauthenticatedPeers::Ticket>> tickets;
    for (const Case& c : cases) {
      conns.push_back(acceptFrom(listener, "127.0.0.2"));
      ASSERT_TRUE(conns.back()) << c.name;
      tickets.push_back(std::make_unique<UnauthenticatedPeers::Ticket>(conns.back()->server));
      UnauthenticatedPeers::Ticket& t = *tickets.back();
      if (c.kind == Challenging) t.challenging();
      if (c.kind == Served || c.kind == AwaitingAfterServed) t.unchallenged();
      if (c.kind >= BodyAtPace) {
        t.unchallenged();
        t.awaitingInput();
        t.bodyBegins(64ull << 20);
      }
    }
    // The stall limit is 2 s; the pace 64 KiB a second after the first second.
    for (int tenth = 1; tenth <= 26; ++tenth) {
      ::usleep(100 * 1000);
      if (tenth == 5) tickets[AwaitingAfterServed]->awaitingInput();  // its deadline from here
      tickets[BodyAtPace]->bodyProgress(16 * 1024);
      if (tenth % 10 == 0) tickets[BodyTooSlow]->bodyProgress(16 * 1024);
      if (tenth <= 3) tickets[BodyStalled]->bodyProgress(128 * 1024);
      if (tenth == 8) {
        // Half way: only the late ones are still short of their time.
        EXPECT_FALSE(conns[Fresh]->shutDown());
        EXPECT_FALSE(conns[AwaitingAfterServed]->shutDown());
      }
    }
    for (const Case& c : cases) {
      EXPECT_EQ(c.goes, conns[c.kind]->shutDown()) << c.name;
      EXPECT_EQ(c.goes, tickets[c.kind]->dropped()) << c.name;
    }
    // Its body done, what follows has the deadline's length again, and then goes.
    tickets[BodyAtPace]->bodyEnds();
    ::usleep(400 * 1000);
    EXPECT_FALSE(conns[BodyAtPace]->shutDown());
    ::usleep(1400 * 1000);
    EXPECT_TRUE(conns[BodyAtPace]->shutDown());
    tickets.clear();
  }
  l = saved;
  ::close(listener);
}

// Strangers coming faster than the rate are refused at the accept, per address and per
// prefix, with refusals at random once half a bucket is gone; an address that passed the
// challenge is never held to the rate.
TEST(UnauthenticatedPeers, StrangersComingTooFastAreRefusedAtTheAccept) {
  HeldInputLimits& l = HeldInputBudget::limits();
  const HeldInputLimits saved = l;
  l.newPerSecondPerAddress = 5;  // bursts of 10
  l.newPerSecondPerPrefix = 20;  // bursts of 40
  UnauthenticatedPeers::setBoundForTest(100000, 100000);
  struct Case {
    const char* name;
    std::vector<std::string> sources;
    size_t tries;
    size_t leastAdmitted, mostAdmitted;
  } cases[] = {
      // Half the burst is sure, the rest only by chance; of a prefix's new addresses one
      // more a second.
      {"one address", {"10.1.0.1"}, 50, 5, 10},
      {"one IPv6 address", {"2001:db8::1"}, 50, 5, 10},
      {"a /16 of addresses", {}, 200, 20, 41},
      {"a /48 of IPv6 addresses", {}, 200, 20, 41},
  };
  for (int i = 0; i < 200; ++i) cases[2].sources.push_back("10.2." + std::to_string(i) + ".7");
  for (int i = 0; i < 200; ++i) cases[3].sources.push_back("2001:db8:1:" + std::to_string(i) + "::7");
  for (const Case& c : cases) {
    size_t admitted = 0;
    for (size_t i = 0; i < c.tries; ++i)
      if (UnauthenticatedPeers::admit(c.sources[i % c.sources.size()])) {
        ++admitted;
        UnauthenticatedPeers::release(c.sources[i % c.sources.size()]);
      }
    EXPECT_GE(admitted, c.leastAdmitted) << c.name;
    EXPECT_LE(admitted, c.mostAdmitted) << c.name;
  }
  // Another prefix is not held back by the full one; the buckets fill again with time:
  // full after two seconds, where the first half of a burst passes without a draw.
  EXPECT_TRUE(UnauthenticatedPeers::admit("10.3.0.1"));
  UnauthenticatedPeers::release("10.3.0.1");
  ::usleep(2100 * 1000);
  size_t again = 0;
  for (int i = 0; i < 5; ++i)
    if (UnauthenticatedPeers::admit("10.1.0.1")) ++again, UnauthenticatedPeers::release("10.1.0.1");
  EXPECT_GE(again, 3u);
  l = saved;
  UnauthenticatedPeers::setBoundForTest(0);
}

// The addresses that passed are kept in a file of root's alone, bounded and aged, and
// are known from it after a restart: never held to the strangers' rate. Lines that are
// not an address and a time, and a file others may write, are not taken.
TEST(UnauthenticatedPeers, AddressesThatPassedAreKnownAfterARestart) {
  HeldInputLimits& l = HeldInputBudget::limits();
  const HeldInputLimits saved = l;
  l.newPerSecondPerAddress = 0.5;  // a stranger's burst: one
  l.newPerSecondPerPrefix = 1000;
  char dir[] = "/tmp/known-peers-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  const std::string path = std::string(dir) + "/passed-peers";
  const long long now = static_cast<long long>(::time(nullptr));
  auto writeFile = [&](const std::string& text, mode_t mode) {
    std::ofstream(path, std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
  };
  // How many of `tries` connections from `source` in a row are admitted.
  auto admitted = [](const std::string& source, int tries = 4) {
    int n = 0;
    for (int i = 0; i < tries; ++i)
      if (UnauthenticatedPeers::admit(source)) ++n, UnauthenticatedPeers::release(source);
    return n;
  };
  std::string table = "10.9.0.1 " + std::to_string(now - 100) + "\n" +                   // known
                      "10.9.0.2 " + std::to_string(now - 31LL * 24 * 3600) + "\n" +      // aged out
                      "$(reboot) " + std::to_string(now) + "\n" + "10.9.0.3 12x\n" +     // not taken
                      "-10.9.0.5 " + std::to_string(now) + "\n" + "10.9.0.6\n" +         // not taken
                      std::string(300, 'x') + "\n" + "10.9.0.4 " + std::to_string(now);  // cut short
  struct Case {
    const char* name;
    mode_t mode;
    const char* source;
    bool known;
  } cases[] = {
      {"kept", 0600, "10.9.0.1", true},
      {"aged out", 0600, "10.9.0.2", false},
      {"a garbled time", 0600, "10.9.0.3", false},
      {"a line cut short", 0600, "10.9.0.4", false},
      {"not an address", 0600, "-10.9.0.5", false},
      {"no time", 0600, "10.9.0.6", false},
      {"a file others may write", 0622, "10.9.0.1", false},
  };
  for (const Case& c : cases) {
    UnauthenticatedPeers::setBoundForTest(100000, 100000);  // forgets what is known
    writeFile(table, c.mode);
    UnauthenticatedPeers::keepKnownIn(path);
    EXPECT_EQ(c.known ? 4 : 1, admitted(c.source)) << c.name;
  }
  // Bounded: of 70 kept, the 64 that passed last.
  UnauthenticatedPeers::setBoundForTest(100000, 100000);
  std::string many;
  for (int i = 0; i < 70; ++i) many += "10.8.0." + std::to_string(i) + " " + std::to_string(now - 1000 + i) + "\n";
  writeFile(many, 0600);
  UnauthenticatedPeers::keepKnownIn(path);
  EXPECT_EQ(1, admitted("10.8.0.5"));
  EXPECT_EQ(4, admitted("10.8.0.6"));
  EXPECT_EQ(4, admitted("10.8.0.69"));
  // A pass is written at once, root's alone; what was kept stays beside it.
  UnauthenticatedPeers::setBoundForTest(100000, 100000);
  writeFile("10.9.0.1 " + std::to_string(now - 100) + "\n", 0600);
  UnauthenticatedPeers::keepKnownIn(path);
  const int listener = loopbackListener();
  ASSERT_GE(listener, 0);
  {
    auto conn = acceptFrom(listener, "127.0.0.9");
    ASSERT_TRUE(conn);
    UnauthenticatedPeers::Ticket t(conn->server);
    t.challenging();
    t.passed();
  }
  struct stat st;
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  EXPECT_NE(std::string::npos, text.str().find("10.9.0.1 " + std::to_string(now - 100) + "\n")) << text.str();
  EXPECT_NE(std::string::npos, text.str().find("127.0.0.9 ")) << text.str();
  // After a restart (all forgotten, the file read again) it is known at once.
  UnauthenticatedPeers::setBoundForTest(100000, 100000);
  UnauthenticatedPeers::keepKnownIn(path);
  EXPECT_EQ(4, admitted("127.0.0.9"));
  ::close(listener);
  ::unlink(path.c_str());
  ::rmdir(dir);
  l = saved;
  UnauthenticatedPeers::setBoundForTest(0);
  UnauthenticatedPeers::keepKnownIn("");
}

// How many strangers may wait for the challenge at once: never more than a quarter of the
// descriptors spare, and never more than an eighth of the host's memory holds. A session's
// reactors do not grow with the open-file limit (which the daemon raises to the hard
// limit), so neither does what a stranger costs: the bound grows with the host.
TEST(UnauthenticatedPeers, BoundKeepsDescriptorsAndMemoryForTheHost) {
  const uint64_t MiB = 1 << 20, GiB = 1ull << 30;
  const struct {
    uint64_t openFiles, memory;
  } hosts[] = {
      {1024, 16 * GiB}, {4096, 1 * GiB}, {20000, 16 * GiB}, {65536, 4 * GiB},
      {524288, 16 * GiB}, {1048576, 64 * GiB}, {1048576, 512 * MiB}, {1u << 30, 16 * GiB},
  };
  for (const auto& h : hosts) {
    SCOPED_TRACE(::testing::Message() << h.openFiles << " files, " << h.memory / MiB << " MiB");
    const uint64_t bound = UnauthenticatedPeers::boundFor(h.openFiles, h.memory);
    const uint64_t each = UnauthenticatedPeers::kFixedBytesEach + 2 * sessionReactorBytes();
    EXPECT_GE(bound, 16u);  // a new peer, perhaps the appliance, still gets in
    if (bound > 16) {
      EXPECT_LE(bound * each, h.memory / 8);
      EXPECT_LE(bound * UnauthenticatedPeers::kDescriptorsEach, std::min<uint64_t>(h.openFiles, 1u << 20) * 3 / 4);
    }
    // Not needlessly low: one more would pass one of the two limits.
    const uint64_t more = bound + 1;
    EXPECT_TRUE(more * each > h.memory / 8 ||
                more * UnauthenticatedPeers::kDescriptorsEach > std::min<uint64_t>(h.openFiles, 1u << 20) * 3 / 4 ||
                bound == 16);
  }
  // More descriptors with the same memory never lower it; 16 GiB and a hard limit of
  // 524,288 hold thousands.
  const uint64_t limits[] = {1024, 4096, 20000, 65536, 524288, 1048576};
  for (uint64_t memory : {1 * GiB, 16 * GiB}) {
    size_t last = 0;
    for (uint64_t files : limits) {
      SCOPED_TRACE(::testing::Message() << files << " files, " << memory / MiB << " MiB");
      const size_t bound = UnauthenticatedPeers::boundFor(files, memory);
      EXPECT_GE(bound, last);
      last = bound;
    }
  }
  EXPECT_GT(UnauthenticatedPeers::boundFor(524288, 16 * GiB), 5000u);
}
