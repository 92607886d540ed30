#pragma once
// An in-process agent for dialogue tests: private /kdr, /opt/kdr and /var/kdr, test keys,
// the real acceptor, dispatcher and job controllers on 127.0.0.1, and a client that
// speaks the appliance's framing. Needs root (the tests skip without it).

#include <gtest/gtest.h>

#include <ace/INET_Addr.h>
#include <ace/Reactor.h>
#include <ace/Thread.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include "agentutils/AgentDirs.h"
#include "agentutils/ConnectorConfig.h"
#include "agentutils/tests/PrivateRoots.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/framework/IOHandler.h"
#include "qrn/common/framework/KDR_SSL_Context.h"
#include "qrn/common/framework/KDR_SSL_SockConnector.h"
#include "qrn/common/utils/EncHelper.h"
#include "qrn/common/utils/EncKeys.h"
#include "qrn/common/utils/FileUtils.h"
#include "qrn/common/utils/Hex.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "zerizoze/agent/src/SessionContext.h"

namespace agent_session_test {

// One appliance connection.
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
  // 0 with the next message off the control channel, -2 when the agent closed the
  // connection, -1 on time-out or error.
  int recv(std::string& m, int seconds = 60) {
    for (;;) {
      ACE_Time_Value t(seconds);
      int comp = 0;
      const int r = io_.recvMessage(m, &comp, nullptr, &t);
      if (r != 0 || comp == 0) return r;
    }
  }
  std::string next(int seconds = 60) {
    std::string m;
    return recv(m, seconds) == 0 ? m : "<none/>";
  }
  // The next message parsed; null when none came or it does not parse.
  XmlCommandPtr nextXml(int seconds = 60) { return XmlCommandPtr(XmlCommand::deserialize(next(seconds))); }
  // True once the agent has closed the connection (nothing else arrives first).
  bool closedByAgent(int seconds = 60) {
    std::string m;
    return recv(m, seconds) == -2;
  }
  // Several messages in one write, as a peer that buffers its output sends them: they
  // come in one TLS record.
  bool sendTogether(const std::vector<std::string>& ms) {
    int p[2];
    if (::pipe(p) != 0) return false;
    std::string bytes;
    {
      IOHandler framer(p[0], p[1]);
      int zero = 0;
      for (const std::string& m : ms)
        if (framer.sendMessage(m, &zero, &zero) != 0) bytes.clear();
      ::close(p[1]);
      char b[4096];
      for (ssize_t n; (n = ::read(p[0], b, sizeof b)) > 0;) bytes.append(b, static_cast<size_t>(n));
      ::close(p[0]);
    }
    return !bytes.empty() && stream_.send_n(bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  void close() { stream_.close(); }
  // Drops the connection as a cut cable would: no TLS close, the socket just goes.
  void cut() {
    const ACE_HANDLE fd = stream_.get_handle();
    stream_.abandon();
    if (fd != ACE_INVALID_HANDLE) ::close(fd);
  }
  ~Client() { stream_.close(); }

 private:
  KDR_SSL_SockStream stream_;
  IOHandler io_{&stream_, &stream_};
};

inline std::string readFile(const std::string& path) {
  // In one piece: some tests read a copy of the agent's program, and a character at a
  // time without optimisation took a minute for that.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  return text.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// HMAC-SHA-1 with the test keys, in lower-case hexadecimal.
inline std::string hmacHex(const std::string& data) {
  unsigned char md[20];
  EncHelper::hmacSha1(data.data(), static_cast<unsigned>(data.size()), md, sizeof md);
  return Hex::encode(md, true);
}

inline AgentDirs& dirs() { return KeldoraSingleton<AgentDirs>::ref(); }

class AgentSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (ready_ || !enterPrivateRoots()) return;
    dirs().init();
    MakeDirectoryAll(dirs().configDir(), 0755);
    MakeDirectoryAll(dirs().logDir(), 0755);
    std::ofstream(dirs().configDir() + "/connector.conf") << "ChallengeClient = false\n";
    KeldoraSingleton<ConnectorConfig>::ref().init(dirs().configDir(), true);
    unsigned char bf[16], aes[32], hmac[64];
    for (unsigned i = 0; i < sizeof hmac; ++i) hmac[i] = static_cast<unsigned char>(i * 7 + 1);
    for (unsigned i = 0; i < sizeof bf; ++i) bf[i] = static_cast<unsigned char>(i + 3);
    for (unsigned i = 0; i < sizeof aes; ++i) aes[i] = static_cast<unsigned char>(i + 5);
    EncKeys::instance().setClear(0x5a, bf, aes, hmac);
    if (!SSL_CONTEXT()->getInitStatus()) return;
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
      reactorThread_ = nullptr;
    }
    if (acceptor_) acceptor_->close();
    delete acceptor_;
    acceptor_ = nullptr;
    ready_ = false;
    stop_ = false;
  }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "needs root for a private mount namespace and a TLS context";
  }

  // Every session of a test has ended before the next test starts.
  void TearDown() override {
    if (!ready_) return;
    for (int i = 0; i < 600 && SessionContext::liveSessionCount() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(0, SessionContext::liveSessionCount());
  }

  static std::unique_ptr<Client> connected() {
    std::unique_ptr<Client> c(new Client);
    EXPECT_TRUE(c->connect(port_));
    return c;
  }

  static std::string agentError(int code, const std::string& text) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><agentError errorcode=\"" + std::to_string(code) +
           "\" errormessage=\"" + text + "\"/>";
  }

  // Sessions linger for seconds after their job: table cases run side by side. Each
  // command goes on a connection of its own; the replies come back in case order, and
  // every connection must then be closed by the agent.
  static std::vector<std::string> replies(const std::vector<std::string>& commands, bool expectReply = true) {
    std::vector<std::unique_ptr<Client>> clients;
    for (const std::string& c : commands) clients.push_back(request(c));
    std::vector<std::string> out;
    for (auto& c : clients) out.push_back(expectReply ? c->next() : std::string());
    for (size_t i = 0; i < clients.size(); ++i) EXPECT_TRUE(clients[i]->closedByAgent()) << commands[i];
    return out;
  }

  // Sends one command on a new connection and returns the connection.
  static std::unique_ptr<Client> request(const std::string& command) {
    std::unique_ptr<Client> c = connected();
    EXPECT_TRUE(c->send(command));
    return c;
  }

  static inline SessionAcceptor* acceptor_ = nullptr;
  static inline std::thread* reactorThread_ = nullptr;
  static inline std::atomic<bool> stop_{false};
  static inline int port_ = 0;
  static inline bool ready_ = false;
};

}  // namespace agent_session_test
