// The saved-mount replay: the request it builds, the images the re-mount service picks,
// and whole replays against a scripted listener over real TLS.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/src/RebootRemount.h"
#include "framework/src/vdsmanager/DefaultVdsManager.h"
#include "qrn/common/framework/KDR_SSL_SockAcceptor.h"
#include "qrn/common/framework/tests/MessengerTestKit.h"
#include "zerizoze/agent/src/remount/RemountController.h"
#include "zerizoze/agent/src/tests/AgentSessionTest.h"

// These need root: a private mount namespace, another user or root-owned files.
KDR_ROOT_TESTS("Replay.*");

namespace {

using agent_session_test::AgentSessionTest;
using agent_session_test::readFile;
using agent_session_test::writeFile;

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

TEST(ReplayedInit, MarksTheRequestAndCarriesTheMountedVolumes) {
  const std::string map = RemountController::mountedMapOf(
      "<restore-mount value=\"OK\"><applications><app name=\"a\"><vol mountedvolumeid=\"v1\"/><vol/>"
      "<vol mountedvolumeid=\"\"/><other mountedvolumeid=\"x\"/></app><app><vol mountedvolumeid=\"v2\"/></app>"
      "</applications></restore-mount>");
  EXPECT_EQ(kDecl + "<applications><app name=\"a\"><vol mountedvolumeid=\"v1\"/><vol/><vol/>"
                    "<other mountedvolumeid=\"x\"/></app><app><vol mountedvolumeid=\"v2\"/></app></applications>",
            map);
  std::vector<std::string> volumes;
  EXPECT_EQ(kDecl + "<restore-init backupname=\"N\" rebootRemount=\"true\" remount=\"true\"><applications>"
                    "<app name=\"a\"><vol mountedvolumeid=\"v1\"/><vol/><vol/><other mountedvolumeid=\"x\"/></app>"
                    "<app><vol mountedvolumeid=\"v2\"/></app></applications><sending filename=\"f\"/></restore-init>",
            RemountController::replayedInit(
                "<restore-init backupname=\"N\" remount=\"false\"><sending filename=\"f\"/></restore-init>", map,
                volumes));
  EXPECT_EQ((std::vector<std::string>{"v1", "v2"}), volumes);

  // A saved reply without "applications": only the two marks.
  EXPECT_EQ("", RemountController::mountedMapOf("<restore-mount value=\"OK\"/>"));
  volumes.clear();
  EXPECT_EQ(kDecl + "<restore-init rebootRemount=\"true\" remount=\"true\"/>",
            RemountController::replayedInit("<restore-init/>", "", volumes));
  EXPECT_TRUE(volumes.empty());
  EXPECT_EQ("", RemountController::replayedInit("", "", volumes));
}

TEST(RemountImages, FoundByTheirSavedReply) {
  char tmpl[] = "/tmp/remount_test.XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(tmpl));
  const std::string dir = tmpl;
  const struct {
    const char* name;
    const char* text;
  } files[] = {
      {"A_restore-mount_response", "<restore-mount/>"},
      {"A_restore-init", "<restore-init/>"},
      {"B_restore-mount_response", "<restore-mount/>"},
      {"B_restore-init", "<restore-init hasAsm=\"yes\"/>"},
      {"C_restore-mount_response", "<restore-mount/>"},
      {"C_restore-init", "<restore-init hasAsm=\"false\"/>"},
      {"D_restore-mount_response", "<restore-mount/>"},  // no saved init
      {"E_restore-mount_response", "<restore-mount/>"},
      {"E_restore-init", ""},
      {"F_restore-mount_response_restore-mount_response", "<restore-mount/>"},
      {"F_restore-mount_response_restore-init", "not xml"},
      {"G_restore-mount", "<restore-mount/>"},
  };
  for (const auto& f : files) writeFile(dir + "/" + f.name, f.text);
  std::vector<std::string> images = RebootRemount::findImages(dir);
  std::sort(images.begin(), images.end());
  EXPECT_EQ((std::vector<std::string>{"A", "C", "F_restore-mount_response"}), images);
  EXPECT_TRUE(RebootRemount::findImages(dir + "/missing").empty());
  for (const auto& f : files) ::unlink((dir + "/" + f.name).c_str());
  ::rmdir(dir.c_str());
}

// The restore job's side of one replay: each received request recorded, then the
// scripted answer (heartbeats first, then the reply; an empty reply closes).
struct Answer {
  std::string reply;
  int heartbeats = 0;
  int delayMs = 0;
};

class ScriptedListener {
 public:
  explicit ScriptedListener(std::vector<Answer> script, const char* address = "127.0.0.1")
      : script_(std::move(script)) {
    ACE_INET_Addr any(static_cast<u_short>(0), address);
    if (acceptor_.open(any, 1) != 0) return;
    ACE_INET_Addr local;
    acceptor_.get_local_addr(local);
    port_ = local.get_port_number();
    thread_ = std::thread([this]() { serve(); });
  }
  ~ScriptedListener() {
    if (thread_.joinable()) thread_.join();
    acceptor_.close();
  }
  int port() const { return port_; }
  // What arrived, once the replay is over.
  std::vector<std::string> requests() {
    if (thread_.joinable()) thread_.join();
    return requests_;
  }
  bool connected() const { return connected_; }

 private:
  void serve() {
    KDR_SSL_SockStream s;
    // A replay that never connects ends the listener too.
    ACE_Time_Value limit(20);
    if (acceptor_.accept(s, nullptr, &limit) != 0 || s.acceptSslSession() != 0) return;
    connected_ = true;
    msgtest::Peer peer(s);
    for (const Answer& a : script_) {
      std::string body;
      int comp = 0, req = 0;
      if (peer.recv(body, comp, req, 20000) != 0) break;
      requests_.push_back(body);
      for (int i = 0; i < a.heartbeats; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(a.delayMs));
        peer.send("", 32603300, 0);
      }
      if (a.reply.empty()) {
        s.close();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(a.delayMs));
      peer.send(a.reply, 0, 0);
    }
    // Whatever else comes (nothing, when the script fits), until the replay closes.
    std::string body;
    int comp = 0, req = 0;
    while (peer.recv(body, comp, req, 20000) == 0) requests_.push_back(body);
    s.close();
  }

  std::vector<Answer> script_;
  KDR_SSL_SockAcceptor acceptor_;
  std::thread thread_;
  int port_ = 0;
  bool connected_ = false;
  std::vector<std::string> requests_;
};

class Replay : public AgentSessionTest {
 protected:
  void SetUp() override {
    AgentSessionTest::SetUp();
    if (IsSkipped()) return;
    MakeDirectoryAll(tmp(), 0755);
    KeldoraSingleton<ConnectorConfig>::ref().set(ConnectorConfig::LISTEN_IP, "127.0.0.1");
  }
  void TearDown() override {
    // The folder outlives the case: what one case saved would be replayed by the next.
    for (const std::string& f : saved()) ::unlink(f.c_str());
    saved().clear();
    AgentSessionTest::TearDown();
    KeldoraSingleton<ConnectorConfig>::ref().remove(ConnectorConfig::LISTEN_IP);
  }
  static std::string tmp() { return agent_session_test::dirs().tmpDataDir(); }
  static std::vector<std::string>& saved() {
    static std::vector<std::string> files;
    return files;
  }
  static void save(const std::string& image, const std::string& suffix, const std::string& text) {
    saved().push_back(tmp() + "/" + image + suffix);
    writeFile(saved().back(), text);
  }
  static void saveAll(const std::string& image) {
    save(image, "_restore-init", "<restore-init jobname=\"R\" backupname=\"" + image + "\" remount=\"false\"/>");
    save(image, "_restore-prepare", "<restore-prepare>as saved</restore-prepare>");
    save(image, "_restore-mount", "<restore-mount/>");
    save(image, "_restore-mount_response",
         "<restore-mount value=\"OK\"><applications><app><vol mountedvolumeid=\"/kdr/mnt/m1\"/></app>"
         "</applications></restore-mount>");
  }
  // Runs one replay to its end against the listener; the code it ended with.
  static int replay(const std::string& image, int port, int receiveLimit = 60) {
    KeldoraSingleton<ConnectorConfig>::ref().set(ConnectorConfig::PORT, port);
    std::unique_ptr<RemountController> c(new RemountController(image, "127.0.0.1"));
    c->setReceiveLimitSeconds(receiveLimit);
    RemountContext ctx(c.get());
    if (ctx.open() != 0 || ctx.start() != 0) return -100;
    ctx.wait();
    const int outcome = c->outcome();
    c.reset();
    return outcome;
  }
};

TEST_F(Replay, TheSavedDialogueInOrder) {
  saveAll("IMG1");
  ScriptedListener l({{"<restore-init value=\"OK\"/>", 2, 50},
                      {kDecl + "<restore-prepare value=\"OK\"/>", 0, 0},
                      {"<restore-mount value=\"OK\"/>", 1, 0}});
  ASSERT_NE(0, l.port());
  EXPECT_EQ(0, replay("IMG1", l.port()));
  const std::vector<std::string> got = l.requests();
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ(kDecl + "<restore-init backupname=\"IMG1\" jobname=\"R\" rebootRemount=\"true\" remount=\"true\">"
                    "<applications><app><vol mountedvolumeid=\"/kdr/mnt/m1\"/></app></applications></restore-init>",
            got[0]);
  EXPECT_EQ("<restore-prepare>as saved</restore-prepare>", got[1]);
  EXPECT_EQ("<restore-mount/>", got[2]);
}

// The replay finds the agent wherever the agent's "ip" makes it listen.
TEST_F(Replay, FollowsTheListenerAddress) {
  saveAll("IMG4");
  const struct {
    const char* listenOn;
    const char* ip;
  } cases[] = {{"127.0.0.1", ""}, {"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}, {"::1", "[::1]"}};
  for (const auto& c : cases) {
    KeldoraSingleton<ConnectorConfig>::ref().set(ConnectorConfig::LISTEN_IP, c.ip);
    ScriptedListener l({{"<restore-init value=\"OK\"/>"}, {"<restore-prepare value=\"OK\"/>"},
                        {"<restore-mount value=\"OK\"/>"}},
                       c.listenOn);
    ASSERT_NE(0, l.port()) << c.listenOn;
    EXPECT_EQ(0, replay("IMG4", l.port())) << "ip " << c.ip;
    EXPECT_EQ(3u, l.requests().size()) << "ip " << c.ip;
  }
}

TEST_F(Replay, EndsAtTheFirstFailure) {
  saveAll("IMG2");
  struct Case {
    std::vector<Answer> script;
    int outcome;
    size_t requests;
  } cases[] = {
      {{{"<restore-init value=\"failed\"/>"}}, 176, 1},
      {{{"<restore-init value=\"failed\" errorcode=\"5060\" errormessage=\"no LUN\"/>"}}, 5060, 1},
      {{{"<restore-prepare value=\"OK\"/>"}}, 709, 1},
      {{{"not xml"}}, 709, 1},
      {{{"<restore-init value=\"OK\"/>"}, {"<restore-prepare value=\"OK\"/>"}, {"<restore-mount value=\"x\"/>"}},
       176,
       3},
  };
  for (const Case& c : cases) {
    ScriptedListener l(c.script);
    EXPECT_EQ(c.outcome, replay("IMG2", l.port()));
    EXPECT_EQ(c.requests, l.requests().size());
  }
  // The agent closes without a reply.
  {
    ScriptedListener l({{""}});
    const int outcome = replay("IMG2", l.port());
    EXPECT_NE(0, outcome);
    EXPECT_EQ(1u, l.requests().size());
  }
  // A saved file gone: the replay stops before sending it.
  ::unlink((tmp() + "/IMG2_restore-prepare").c_str());
  {
    ScriptedListener l({{"<restore-init value=\"OK\"/>"}});
    EXPECT_EQ(5582, replay("IMG2", l.port()));
    EXPECT_EQ(1u, l.requests().size());
  }
  // An empty saved reply: nothing is sent at all.
  save("IMG2", "_restore-mount_response", "");
  {
    ScriptedListener l({{"<restore-init value=\"OK\"/>"}});
    EXPECT_EQ(5582, replay("IMG2", l.port()));
    EXPECT_TRUE(l.requests().empty());
  }
  // Nobody listens.
  int port = 0;
  {
    KDR_SSL_SockAcceptor a;
    ACE_INET_Addr any(static_cast<u_short>(0), "127.0.0.1"), local;
    ASSERT_EQ(0, a.open(any, 1));
    a.get_local_addr(local);
    port = local.get_port_number();
    a.close();
  }
  EXPECT_EQ(200, replay("IMG2", port));
}

TEST_F(Replay, OnlyASilentAgentEndsTheWait) {
  saveAll("IMG3");
  {
    // Heartbeats for longer than the limit keep the replay waiting for its reply.
    ScriptedListener l({{"<restore-init value=\"OK\"/>", 4, 400},
                        {"<restore-prepare value=\"OK\"/>"},
                        {"<restore-mount value=\"OK\"/>"}});
    EXPECT_EQ(0, replay("IMG3", l.port(), 1));
  }
  {
    ScriptedListener l({{"<restore-init value=\"OK\"/>", 0, 2500}});
    EXPECT_NE(0, replay("IMG3", l.port(), 1));
    EXPECT_EQ(1u, l.requests().size());
  }
}

// A host that did or did not reboot since the agent's last start, and re-mounts.
class BootedHost : public DefaultVdsManager {
 public:
  explicit BootedHost(bool rebooted) : rebooted_(rebooted), previous_(&vdsManager()) { setVdsManager(this); }
  ~BootedHost() override { setVdsManager(previous_); }
  bool didWeReboot() override { return rebooted_; }
  bool rebootRemountReqd() override { return true; }

 private:
  bool rebooted_;
  VdsManager* previous_;
};

// What a pass of the re-mount service replays, and what it leaves owed at each replay
// (as a start cut short there would find it).
TEST_F(Replay, WhatAStartAfterAnUnfinishedPassStillOwes) {
  const std::string pending = tmp() + "/.rebootremount";
  const char* scale = std::getenv("KDR_TEST_TIMESCALE");
  const std::string savedScale = scale ? scale : "";
  ::setenv("KDR_TEST_TIMESCALE", "0.001", 1);
  RebootRemount::listenerReady();
  for (const char* image : {"A", "B", "C"}) saveAll(image);
  std::vector<std::string> replayed, owedAtReplay;
  RebootRemount::setReplayer([&](const std::string& image) {
    replayed.push_back(image);
    owedAtReplay.push_back(readFile(pending));
  });
  struct Case {
    bool rebooted;
    const char* owed;  // the record an earlier start left; null for none
    std::vector<std::string> replays;
    bool unrecordable = false;  // the record cannot be written
  } cases[] = {
      {true, nullptr, {"A", "B", "C"}},
      {false, nullptr, {}},
      {false, "listed\nB\n", {"B"}},
      {false, "all\n", {"A", "B", "C"}},
      // A reboot since: every saved image again.
      {true, "listed\nB\n", {"A", "B", "C"}},
      // Without a record the replays still run.
      {true, nullptr, {"A", "B", "C"}, true},
  };
  for (const Case& c : cases) {
    const std::string label = std::string(c.rebooted ? "rebooted" : "restarted") + ", owed " + (c.owed ? c.owed : "-") + (c.unrecordable ? ", no record" : "");
    ::unlink(pending.c_str());
    if (c.owed) writeFile(pending, c.owed);
    if (c.unrecordable) ::mkdir((pending + ".tmp").c_str(), 0700);
    replayed.clear();
    owedAtReplay.clear();
    {
      BootedHost host(c.rebooted);
      RebootRemount service;
      RebootRemount::run(&service);
    }
    std::vector<std::string> sorted = replayed;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(c.replays, sorted) << label;
    // At each replay the record names that image and every one after it, nothing before.
    for (size_t i = 0; i < replayed.size() && !c.unrecordable; ++i) {
      std::string expected = "listed\n";
      for (size_t j = i; j < replayed.size(); ++j) expected += replayed[j] + "\n";
      EXPECT_EQ(expected, owedAtReplay[i]) << label << ", replay " << i;
    }
    // A pass that went through owes nothing.
    struct stat st;
    EXPECT_NE(0, ::stat(pending.c_str(), &st)) << label;
    ::rmdir((pending + ".tmp").c_str());
  }
  for (const char* image : {"A", "B", "C"})
    for (const char* suffix : {"_restore-init", "_restore-prepare", "_restore-mount", "_restore-mount_response"})
      ::unlink((tmp() + "/" + image + suffix).c_str());

  // Names that hold a line break or a backslash: a start cut short at the second replay
  // leaves the next start exactly the images from that one on.
  const std::vector<std::string> odd = {"A", "A\nB", "B", "C\\nA", "C\\"};
  for (const std::string& image : odd) saveAll(image);
  std::string leftAtSecond;
  RebootRemount::setReplayer([&](const std::string& image) {
    if (replayed.size() == 1) leftAtSecond = readFile(pending);
    replayed.push_back(image);
  });
  replayed.clear();
  ::unlink(pending.c_str());
  {
    BootedHost host(true);
    RebootRemount service;
    RebootRemount::run(&service);
  }
  ASSERT_EQ(odd.size(), replayed.size());
  const std::vector<std::string> rest(replayed.begin() + 1, replayed.end());
  writeFile(pending, leftAtSecond);
  replayed.clear();
  {
    BootedHost host(false);
    RebootRemount service;
    RebootRemount::run(&service);
  }
  EXPECT_EQ(rest, replayed);
  for (const std::string& image : odd)
    for (const char* suffix : {"_restore-init", "_restore-prepare", "_restore-mount", "_restore-mount_response"})
      ::unlink((tmp() + "/" + image + suffix).c_str());
  RebootRemount::setReplayer(RebootRemount::Replayer());
  if (scale)
    ::setenv("KDR_TEST_TIMESCALE", savedScale.c_str(), 1);
  else
    ::unsetenv("KDR_TEST_TIMESCALE");
}

}  // namespace
