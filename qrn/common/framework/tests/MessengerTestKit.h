/*
 * Runs a messenger against a live reactor and lets a test thread look at what came out. The
 * reactor loop has its own thread, whose callbacks append events to a mutex-guarded list, while
 * the test thread blocks on a condition variable until enough have arrived. The far end of the
 * connection is driven synchronously by the test, either through the framing layer or with
 * hand-built bytes. The link at the end ties these together over loopback and depends on a fixed
 * teardown order.
 */
#pragma once
// Reactor thread and recording observer shared by the messenger tests.

#include <ace/OS_NS_Thread.h>
#include <ace/Reactor.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qrn/common/framework/IOHandler.h"
#include "qrn/common/framework/Messenger.h"
#include "qrn/common/framework/KDR_SSL_SockAcceptor.h"
#include "qrn/common/framework/PollReactor.h"
#include "qrn/common/framework/SockMessenger.h"

namespace msgtest {

// A private reactor, of the kind the sessions use, run by its own thread.
class ReactorThread {
 public:
  // The second argument hands the poll implementation to the reactor, which deletes it.
  ReactorThread() : reactor_(newPollReactorImpl(), true) {
    thread_ = std::thread([this]() {
      // ACE lets only the owning thread run the event loop, so ownership moves here from the
      // constructing thread.
      reactor_.owner(ACE_OS::thr_self());
      while (!stop_) serveReactor(&reactor_, ACE_Time_Value(0, 20000));
    });
  }
  ~ReactorThread() { stopNow(); }
  void stopNow() {
    // Makes a second call harmless: OutgoingLink stops the thread itself, then this destructor
    // calls again.
    if (!thread_.joinable()) return;
    stop_ = true;
    // Wakes a loop that is waiting for events; stop_ is set first so that the woken loop sees it.
    reactor_.notify();
    thread_.join();
  }
  ACE_Reactor* get() { return &reactor_; }

 private:
  ACE_Reactor reactor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Which fields carry a value depends on kind; the others keep their defaults. n1 holds the timer
// argument, the percentage or the byte count.
struct Event {
  std::string kind;
  std::string body;
  int comp = 0;
  int req = 0;
  long long n1 = 0;
  double d = 0;
  bool flag = false;
  std::string s1, s2;
};

class Recorder : public MessengerEventObserver {
 public:
  explicit Recorder(bool wantNull = false) : wantNull_(wantNull) {}
  void onInput(Messenger*, const std::string& body, ACE_INT32 comp, ACE_INT32 req) override {
    Event e;
    e.kind = "input";
    e.body = body;
    e.comp = comp;
    e.req = req;
    add(e);
    // Runs on the delivering thread after add has released m_, so a hook may call events(). A
    // waiter can wake before the hook has finished.
    if (onInputHook) onInputHook(body);
  }
  void onClose(Messenger*) override { add(kind("close")); }
  void onTimeOut(Messenger*, const void* arg) override {
    Event e = kind("timeout");
    // The pointer's own value is recorded as a number; it is never dereferenced.
    e.n1 = reinterpret_cast<long long>(arg);
    add(e);
  }
  void onHeartBeat(Messenger*) override { add(kind("heartbeat")); }
  void onCallBack(Messenger*) override { add(kind("callback")); }
  void onProgressUpdate(Messenger*, ACE_INT32 pct, const std::string& m, const std::string& c, ACE_UINT64 dur,
                        bool done) override {
    Event e = kind("progress");
    e.n1 = pct;
    e.s1 = m;
    e.s2 = c;
    e.d = static_cast<double>(dur);
    e.flag = done;
    add(e);
  }
  void onHostStatsUpdate(Messenger*, ACE_UINT64 bytes, double dur) override {
    Event e = kind("datacopied");
    e.n1 = static_cast<long long>(bytes);
    e.d = dur;
    add(e);
  }
  void onAbort(Messenger*, bool ack) override {
    Event e = kind("abort");
    e.flag = ack;
    add(e);
  }
  bool notifyNullInputMsg() override { return wantNull_; }

  // Waits until at least n events are recorded; the events so far.
  std::vector<Event> waitFor(size_t n, int ms = 5000) {
    // A time-out is not reported: waitFor(2) with one event recorded returns that one after ms, so
    // callers check the size.
    std::unique_lock<std::mutex> l(m_);
    cv_.wait_for(l, std::chrono::milliseconds(ms), [&]() { return events_.size() >= n; });
    return events_;
  }
  std::vector<Event> events() {
    std::lock_guard<std::mutex> l(m_);
    return events_;
  }

  std::function<void(const std::string&)> onInputHook;

 private:
  static Event kind(const char* k) {
    Event e;
    e.kind = k;
    return e;
  }
  void add(const Event& e) {
    std::lock_guard<std::mutex> l(m_);
    events_.push_back(e);
    cv_.notify_all();
  }
  bool wantNull_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// The appliance's side of a connection, written with the framing layer directly.
struct Peer {
  KDR_SSL_SockStream& s;
  explicit Peer(KDR_SSL_SockStream& st) : s(st) {}
  int send(const std::string& body, int comp, int req) {
    IOHandler io(&s, &s);
    io.setMessageType(IOHandler::BINARY);
    return io.sendMessage(body, &comp, &req);
  }
  int sendRaw(const std::string& bytes) {
    // A short write counts as failure.
    return s.send_n(bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) ? 0 : -1;
  }
  // -1 on failure or time-out.
  int recv(std::string& body, int& comp, int& req, int ms = 5000) {
    IOHandler io(&s, &s);
    // ACE normalizes the microseconds: 5000 ms becomes 5 s and 0 us.
    ACE_Time_Value tv(0, ms * 1000);
    return io.recvMessage(body, &comp, &req, &tv);
  }
};

// Builds a 16-byte header, then the body. The integers go out high byte first: a 5-byte body gives
// the length 00 00 00 05 and 21 bytes in total.
inline std::string frame(int comp, int req, const std::string& body) {
  std::string h = "\x4A\xC7\x1F\x10";
  auto put = [&h](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) h += static_cast<char>((v >> s) & 0xff);
  };
  put(static_cast<uint32_t>(comp));
  put(static_cast<uint32_t>(req));
  put(static_cast<uint32_t>(body.size()));
  return h + body;
}

// An outgoing messenger on a reactor of its own, connected over TLS to a stream accepted
// here: the agent's side of a call it makes, and the peer's end of it.
struct OutgoingLink {
  ReactorThread rt;
  std::unique_ptr<SockMessenger> client;
  Recorder rec;
  KDR_SSL_SockStream server;
  bool connected = false;
  OutgoingLink() {
    KDR_SSL_SockAcceptor acc;
    ACE_INET_Addr any(static_cast<u_short>(0), "127.0.0.1");
    // Leaves client null and connected false, so tests check connected before using the link.
    if (acc.open(any, 1) != 0) return;
    ACE_INET_Addr local;
    acc.get_local_addr(local);
    client = std::make_unique<SockMessenger>(rt.get(), local, 0, 0, true);
    client->attachEventObserver(&rec);
    client->setSslMode(true);
    // The handshake needs both ends active at once, so the client goes online on another thread
    // while this one accepts.
    auto online = std::async(std::launch::async, [&]() { return client->makeOnline(); });
    const bool accepted = acc.accept(server) == 0 && server.acceptSslSession() == 0;
    connected = online.get() == 0 && accepted;
    acc.close();
  }
  ~OutgoingLink() {
    // The messenger leaves the reactor while its thread still runs; joining that thread next
    // ensures no callback reaches rec, which is destroyed before client.
    if (client) client->makeOffline(false);
    rt.stopNow();
    server.closeForce();
  }
};

}  // namespace msgtest
