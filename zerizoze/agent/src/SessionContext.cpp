#include "zerizoze/agent/src/SessionContext.h"

#include <ace/INET_Addr.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Reactor.h>
#include <ace/Thread.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "agentutils/AgentDirs.h"
#include "agentutils/ConnectorConfig.h"
#include "agentutils/CurrentJobName.h"
#include "qrn/common/framework/PollReactor.h"
#include "qrn/common/framework/ZjmEngineMessenger.h"
#include "qrn/common/utils/CancelObserver.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/LastError.h"
#include "qrn/common/utils/WithheldLogLines.h"
#include "zerizoze/agent/src/JobDispatcher.h"

std::list<SessionContext*> SC_List;
ACE_Thread_Mutex SessionContext::sclMtx;

namespace {

thread_local SessionContext* threadSessionContext_ = nullptr;

uint64_t nextSerial() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

// Every session whose thread runs; used only to end and await them at shutdown.
std::mutex liveMtx;
std::set<SessionContext*> liveSessions;
std::atomic<int> sessionThreads{0};

// Session threads are joined, not left detached: a thread's libraries free their
// per-thread state only as it exits, after its last statement, and the process must not
// end them (or end at all) before that. A finished thread is joined by the next session
// that starts, and by the stop; the list is never destroyed, so no joinable thread is.
struct SessionThreadList {
  std::mutex m;
  std::map<std::thread::id, std::thread> running;
  std::vector<std::thread::id> finished;
};
SessionThreadList& threadList() {
  static SessionThreadList* list = new SessionThreadList;
  return *list;
}

// Joins the threads that have reached their end.
void joinFinishedThreads() {
  std::vector<std::thread> done;
  {
    SessionThreadList& l = threadList();
    std::lock_guard<std::mutex> g(l.m);
    for (const std::thread::id& id : l.finished) {
      auto it = l.running.find(id);
      if (it == l.running.end()) continue;
      done.push_back(std::move(it->second));
      l.running.erase(it);
    }
    l.finished.clear();
  }
  for (std::thread& t : done) t.join();
}

// Pause between the end of a session's event loop and the closing of its connection.
ACE_Time_Value sessionLingerTime() {
  ACE_Time_Value linger;
  linger.msec(static_cast<long>(Clock::scaled(std::chrono::seconds(5)).count()));
  return linger;
}

}  // namespace

bool SessionContext::withDBLogStates(const DBLogStatesFn& fn) {
  ACE_Guard<ACE_Thread_Mutex> g(sclMtx);
  std::vector<DBLogPeer> peers;
  // Jobs sent without an application id are of one database only when they name the same
  // applications: every other job without one may be of any database.
  const auto sameDatabase = [this](const SessionContext& s) {
    if (!appId_.empty() || !s.getJobAppId().empty()) return s.getJobAppId() == appId_;
    return !jobAppString_.empty() && s.getJobAppKey() == getJobAppKey();
  };
  for (SessionContext* s : SC_List) {
    if (s == nullptr || s == this || !sameDatabase(*s)) continue;
    peers.push_back(DBLogPeer{s->getJobName(), s->getDbType(), &s->getDBLogSyncState()});
  }
  fn(dblogState_, peers);
  return true;
}

SessionContext::SessionContext(ACE_Thread_Manager* tm, ACE_Message_Queue<ACE_NULL_SYNCH>* mq, ACE_Reactor* reactor)
    : super(tm, mq, reactor ? reactor : ACE_Reactor::instance()), serial_(nextSerial()) {}

SessionContext::~SessionContext() {
  // Admitted, but its thread never took the admission over.
  if (admitted_) UnauthenticatedPeers::release(admittedSource_);
}

SessionContext* SessionContext::get() { return threadSessionContext_; }

int SessionContext::open(void*) {
  {
    std::lock_guard<std::mutex> g(liveMtx);
    liveSessions.insert(this);
  }
  joinFinishedThreads();
  ++sessionThreads;
  try {
    SessionThreadList& l = threadList();
    std::lock_guard<std::mutex> g(l.m);
    std::thread t([this]() {
      svc();
      {
        std::lock_guard<std::mutex> g(liveMtx);
        liveSessions.erase(this);
      }
      close(0);
      {
        SessionThreadList& l = threadList();
        std::lock_guard<std::mutex> g(l.m);
        l.finished.push_back(std::this_thread::get_id());
      }
      --sessionThreads;
    });
    const std::thread::id id = t.get_id();
    l.running.emplace(id, std::move(t));
  } catch (const std::system_error& e) {
    --sessionThreads;
    reportConnectionSetupFailure("open Session Context", e.code().value());
    std::lock_guard<std::mutex> g(liveMtx);
    liveSessions.erase(this);
    return -1;
  } catch (const std::exception&) {
    --sessionThreads;
    reportConnectionSetupFailure("open Session Context", ENOMEM);
    std::lock_guard<std::mutex> g(liveMtx);
    liveSessions.erase(this);
    // The acceptor closes and releases a session whose open fails.
    return -1;
  }
  return 0;
}

int SessionContext::close(u_long) {
  destroy();
  return 0;
}

bool SessionContext::takesJobRequests() const {
  const ZjmEngineMessenger* m = engineMessenger_;
  return m && !quitEventLoop_ && !handOversClosed_ && !m->isLastReplySent() && !m->isJobEndFlag();
}

int SessionContext::sessionThreadCount() { return sessionThreads.load(); }

void SessionContext::joinEndedThreads() { joinFinishedThreads(); }

int SessionContext::liveSessionCount() {
  std::lock_guard<std::mutex> g(liveMtx);
  return static_cast<int>(liveSessions.size());
}

void SessionContext::endAllWithoutJob() {
  std::lock_guard<std::mutex> g(liveMtx);
  for (SessionContext* s : liveSessions) {
    if (s->hasJob_) continue;
    s->endEventLoop();
    // A peer that never completes its handshake must not hold the shutdown; the
    // descriptor stays open (and its number taken) until the session closes it.
    if (s->handshaking_) ::shutdown(s->peer().get_handle(), SHUT_RDWR);
  }
}

std::string SessionContext::ipOf(const std::string& addrText) {
  std::string ip;
  if (!addrText.empty() && addrText[0] == '[') {
    // An IPv6 address is bracketed ahead of its port: its own colons are no separator.
    const auto close = addrText.find(']');
    ip = addrText.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  } else {
    const auto colon = addrText.find(':');
    ip = colon == std::string::npos ? addrText : addrText.substr(0, colon);
  }
  // An IPv4 peer of a listener on every IPv6 address comes mapped: it is the same
  // appliance, and the same host address, as over IPv4.
  static const char kMapped[] = "::ffff:";
  const size_t n = sizeof kMapped - 1;
  if (ip.size() > n && ::strncasecmp(ip.c_str(), kMapped, n) == 0 && ip.find(':', n) == std::string::npos &&
      ip.find('.', n) != std::string::npos)
    ip.erase(0, n);
  return ip;
}

int SessionContext::svc() {
  SessionRegistration registration(this);
  quitEventLoop_ = false;

  // Until the peer has passed, or is served without the challenge, its lines wait: a
  // stranger's are dropped and only counted, once a minute.
  const bool challenged = KeldoraSingleton<ConnectorConfig>::ref().isEnabled(ConnectorConfig::CHALLENGE_CLIENT);
  if (challenged) withholdThreadLogLines();
  std::string localName, localAddr, peerName, peerAddr;
  getLocalHostDetails(localName, localAddr);
  getRemoteHostDetails(peerName, peerAddr);

  // Counted among the connections awaiting the challenge until the peer passes; it
  // leaves before its descriptor is closed.
  UnauthenticatedPeers::Ticket admission(peer().get_handle(), challenged, admitted_.exchange(false));
  handshaking_ = true;
  const int handshake = peer().acceptSslSession();
  handshaking_ = false;
  if (handshake != 0) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_ERROR,
            "KDR_SSL_SockAcceptor: Could not setup SSL session. Closing connection.\n");
    peer().setQuietClose(threadLogLinesWithheld());
    dropThreadLogLines();
    admission.leaveUnpassed();
    peer().close();
    reactor(nullptr);
    return -1;
  }

  engine_reactor = newSessionReactor();
  session_reactor = newSessionReactor();
  if (!engine_reactor->initialized() || !session_reactor->initialized()) {
    // Out of descriptors or memory: this connection goes, the agent keeps serving.
    reportConnectionSetupFailure("set up a session", errno);
    delete engine_reactor;
    engine_reactor = nullptr;
    delete session_reactor;
    session_reactor = nullptr;
    peer().setQuietClose(threadLogLinesWithheld());
    dropThreadLogLines();
    admission.leaveUnpassed();
    peer().close();
    reactor(nullptr);
    return -1;
  }
  reactor(session_reactor);
  session_reactor->owner(ACE_Thread::self());
  engine_reactor->owner(ACE_Thread::self());
  engine_reactor->max_notify_iterations(2);
  session_reactor->max_notify_iterations(2);

  const int fd = peer().get_handle();
  const int fdFlags = ::fcntl(fd, F_GETFD);
  if (fdFlags == -1 || ::fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) == -1)
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, "Failed to set close_on_exec flag on accepted socket");

  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Accepted %s connection from host %s (from %s to %s)",
          peer().getConnectionDetails().c_str(), peerName.c_str(), peerAddr.c_str(), localAddr.c_str());
  remoteIPAddr_ = ipOf(peerAddr);
  localIPAddr_ = ipOf(localAddr);

  engineMessenger_ = new ZjmEngineMessenger(engine_reactor, peer());
  engineMessenger_->setAdmission(&admission);
  if (!engineMessenger_->isOnline()) {
    reportConnectionSetupFailure("set up a session", errno);
    quitEventLoop_ = true;
  }
  JobDispatcher* dispatcher = new JobDispatcher(this);
  dispatcher_ = dispatcher;

  const ACE_Time_Value slice(0, 200 * 1000);
  while (!quitEventLoop_) {
    serveReactor(session_reactor, slice);
    engineMessenger_->refreshRegistration();
    engineMessenger_->serveTakenOverInput();
    serveReactor(engine_reactor, slice);
  }

  // From here on the connection is this thread's alone: no reconnect finds the session
  // any more, and one that found it before finishes first.
  {
    ACE_Guard<ACE_Thread_Mutex> g(sclMtx);
    handOversClosed_ = true;
  }
  { std::lock_guard<std::mutex> g(handOverMtx_); }
  engineMessenger_->refreshRegistration();

  // The pause lets the appliance read the last reply before the close; a peer that never
  // passed the challenge gets none, and gives its descriptors back at once.
  if (!engineMessenger_->challengeRequired()) ACE_OS::sleep(sessionLingerTime());

  // Out of the count before the descriptor closes: the number may go to another
  // connection right after.
  if (threadLogLinesWithheld())
    admission.leaveUnpassed();
  else
    admission.leave();
  engineMessenger_->retire();
  engine_reactor->purge_pending_notifications(nullptr, ACE_Event_Handler::ALL_EVENTS_MASK);
  session_reactor->purge_pending_notifications(nullptr, ACE_Event_Handler::ALL_EVENTS_MASK);

  // Readers of SC_List use a session's messenger only under sclMtx: take it out of reach
  // first, then delete it.
  ZjmEngineMessenger* messenger = nullptr;
  {
    ACE_Guard<ACE_Thread_Mutex> g(sclMtx);
    messenger = engineMessenger_;
    engineMessenger_ = nullptr;
  }
  delete messenger;
  dispatcher_ = nullptr;
  delete dispatcher;

  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_INFO, "Terminated connection with host %s (ipaddress %s) ",
          peerName.c_str(), peerAddr.c_str());

  delete engine_reactor;
  engine_reactor = nullptr;
  delete session_reactor;
  session_reactor = nullptr;
  reactor(nullptr);
  // Closed after this: a stranger's close writes no line either.
  peer().setQuietClose(threadLogLinesWithheld());
  dropThreadLogLines();
  return 0;
}

void SessionContext::setJobName(const std::string& name) {
  jobName_ = name;
  CurrentJobName::get()->setJobName(name);
}

void SessionContext::setCancelRequested() {
  cancelRequested_ = true;
  KeldoraSingleton<CancelObserver>::ref().notify();
}

int SessionContext::getRemoteHostIP(uint32_t& ip) {
  ACE_INET_Addr addr;
  if (peer().get_remote_addr(addr) == -1) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, " get_remote_addr failed.");
    return -1;
  }
  ip = addr.get_ip_address();
  return 0;
}

int SessionContext::getLocalHostIP(uint32_t& ip) {
  ACE_INET_Addr addr;
  if (peer().get_local_addr(addr) == -1) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, " get_local_addr failed.");
    return -1;
  }
  ip = addr.get_ip_address();
  return 0;
}

int SessionContext::hostDetails(bool remote, std::string& hostName, std::string& hostAddrString) {
  ACE_INET_Addr addr;
  const int r = remote ? peer().get_remote_addr(addr) : peer().get_local_addr(addr);
  if (r == -1) {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, remote ? " get_remote_addr failed." : " get_local_addr failed.");
    return -1;
  }
  char text[256] = {0};
  if (addr.addr_to_string(text, sizeof text, 1) == 0) hostAddrString = text;
  // The form without a buffer shares one static buffer among all session threads: another
  // connection's address could be logged, or taken, for this one.
  char hostText[INET6_ADDRSTRLEN + 1] = {0};
  const char* host = addr.get_host_addr(hostText, sizeof hostText);
  if (host) {
    hostName = host;
  } else {
    KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN, remote ? "Failed to get peer addr" : "Failed to get local addr");
    hostName = "Unknown";
  }
  return 0;
}

int SessionContext::getRemoteHostDetails(std::string& hostName, std::string& hostAddrString) {
  return hostDetails(true, hostName, hostAddrString);
}

int SessionContext::getLocalHostDetails(std::string& hostName, std::string& hostAddrString) {
  return hostDetails(false, hostName, hostAddrString);
}

SessionContext::SessionRegistration::SessionRegistration(SessionContext* context) : context_(context) {
  if (context_) {
    threadSessionContext_ = context_;
    jobName_ = context_->getJobName();
    CurrentJobName::get()->setJobName(jobName_);
  }
}

SessionContext::SessionRegistration::~SessionRegistration() {
  if (context_) threadSessionContext_ = nullptr;
}

void SessionContext::SessionRegistration::addToHeader(KELDORA_LOGGER_CATEGORY, KELDORA_LOGGER_SEVERITY,
                                                      char* buffer, size_t length) {
  if (jobName_.empty() && context_) jobName_ = context_->getJobName();
  if (jobName_.empty() || length == 0) return;
  const size_t n = std::min(jobName_.size(), length - 1);
  std::memcpy(buffer, jobName_.data(), n);
  buffer[n] = '\0';
}

// ---------------------------------------------------------------- the listening acceptor

namespace {

std::mutex setupFailureMtx;
std::chrono::steady_clock::time_point lastSetupFailureReport;
bool setupFailureReported = false;
unsigned setupFailuresHeld = 0;

bool outOfResources(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

}  // namespace

void reportConnectionSetupFailure(const char* what, int err) {
  unsigned held = 0;
  {
    std::lock_guard<std::mutex> g(setupFailureMtx);
    const auto now = std::chrono::steady_clock::now();
    if (setupFailureReported && now - lastSetupFailureReport < std::chrono::minutes(1)) {
      ++setupFailuresHeld;
      return;
    }
    setupFailureReported = true;
    lastSetupFailureReport = now;
    held = setupFailuresHeld;
    setupFailuresHeld = 0;
  }
  KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_WARN,
          "Unable to %s: %s; the connection is closed (%u more such failures since the last report)", what,
          LastError(err).c_str(), held);
}

SessionAcceptor::~SessionAcceptor() { releaseSpares(); }

void SessionAcceptor::reserveSpares() {
  for (int& fd : spare_)
    if (fd < 0) fd = ::fcntl(get_handle(), F_DUPFD_CLOEXEC, 0);
}

void SessionAcceptor::releaseSpares() {
  for (int& fd : spare_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

int SessionAcceptor::open(const ACE_INET_Addr& addr, ACE_Reactor* reactor, int flags, int use_select,
                          int reuse_addr) {
  if (super::open(addr, reactor, flags, use_select, reuse_addr) != 0) return -1;
  reserveSpares();
  // The appliance is known at its first connection after a restart.
  UnauthenticatedPeers::keepKnownIn(KeldoraSingleton<AgentDirs>::ref().configDir() + "/passed-peers");
  return 0;
}

int SessionAcceptor::close() {
  releaseSpares();
  return super::close();
}

int SessionAcceptor::make_svc_handler(SessionContext*& sh) {
  try {
    if (super::make_svc_handler(sh) == 0) return 0;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  }
  dropPendingConnection(errno, nullptr);
  return -1;
}

int SessionAcceptor::accept_svc_handler(SessionContext* sh) {
  if (!reactor()) {  // closed
    sh->close(CLOSE_DURING_NEW_CONNECTION);
    errno = EINVAL;
    return -1;
  }
  if (acceptor().accept(sh->peer(), nullptr, nullptr, true, false) == 0) {
    reserveSpares();  // taken back once descriptors are free again
    // Counted from here, before a thread is spent on it: an address past its share, or
    // a full house, is refused at once.
    const std::string source = UnauthenticatedPeers::addressOf(sh->peer().get_handle());
    if (UnauthenticatedPeers::admit(
            source, KeldoraSingleton<ConnectorConfig>::ref().isEnabled(ConnectorConfig::CHALLENGE_CLIENT))) {
      sh->admitted(source);
      return 0;
    }
    sh->peer().setQuietClose(true);  // counted in the once-a-minute report instead
    sh->close(CLOSE_DURING_NEW_CONNECTION);
    errno = EAGAIN;
    return -1;
  }
  const int err = errno;
  if (outOfResources(err)) {
    dropPendingConnection(err, sh);
  } else {
    if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR && err != ECONNABORTED)
      reportConnectionSetupFailure("accept a connection", err);
    sh->close(CLOSE_DURING_NEW_CONNECTION);
  }
  errno = err;
  return -1;
}

void SessionAcceptor::dropPendingConnection(int err, SessionContext* sh) {
  reportConnectionSetupFailure("accept a connection", err);
  reserveSpares();
  if (spare_[0] < 0 && spare_[1] < 0) {
    // Other threads took the spares: give them a moment to let descriptors go rather
    // than spin on a listener that stays readable.
    if (sh) sh->close(CLOSE_DURING_NEW_CONNECTION);
    ACE_OS::sleep(ACE_Time_Value(0, 50 * 1000));
    reserveSpares();
    return;
  }
  releaseSpares();
  const ACE_HANDLE listener = get_handle();
  if (listener != ACE_INVALID_HANDLE) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  if (sh) sh->close(CLOSE_DURING_NEW_CONNECTION);
  reserveSpares();
}
