#include "qrn/common/framework/ZjmEngineMessenger.h"

#include <ace/Guard_T.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Reactor.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/config/XmlOperations.h"
#include "qrn/common/framework/EngineLog.h"
#include "qrn/common/utils/Clock.h"

namespace {
const char* tf(bool b) { return b ? "true" : "false"; }

// The appliance has closed its end (or reset it). A write would still be taken into the
// kernel's buffer and then lost with the connection, never retried: fail it up front.
bool peerGone(ACE_HANDLE fd) {
#ifdef POLLRDHUP
  const short gone = POLLRDHUP | POLLHUP | POLLERR;
#else
  const short gone = POLLHUP | POLLERR;
#endif
  pollfd p{fd, gone, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & gone) != 0;
}
}  // namespace

ReactiveSockMessenger::ReactiveSockMessenger(ACE_Reactor* reactor, KDR_SSL_SockStream& stream)
    : Messenger(reactor, ONLINE, IOHandler::UNKNOWN), stream_(stream) {
  if (reactor_) reactor_->register_handler(this, getEventNotificationMask());
  setSslMode(stream_.inSslMode());
}

ReactiveSockMessenger::~ReactiveSockMessenger() {
  // An owner that forgot to take it offline must not leave the reactor a dangling handler.
  if (state != OFFLINE && reactor_) reactor_->remove_handler(this, getEventNotificationMask() | ACE_Event_Handler::DONT_CALL);
}

void ReactiveSockMessenger::setSslMode(bool /*on*/) {
  ssl_mode_ = true;
  stream_.setSslMode(true);
}

void ReactiveSockMessenger::setSslModeForce(bool on) {
  ssl_mode_ = on;
  stream_.setSslMode(on);
}

int ReactiveSockMessenger::makeOffline(bool triggerCloseEvent) {
  ENGINE_LOG(QRNLOG_DEBUG, "ReactiveSockMessenger::makeOffline fd = %d, state = %d mask = %d \n",
             static_cast<int>(get_handle()), static_cast<int>(state), static_cast<int>(getEventNotificationMask()));
  // Not while the reactor's thread reads the stream (see Messenger::makeOffline).
  ACE_Guard<ACE_Recursive_Thread_Mutex> g(listMutex);
  if (state == OFFLINE) {
    ENGINE_LOG(QRNLOG_DEBUG, "ReactiveSockMessenger::makeOffline is already in OFFLINE state....");
    return 0;
  }
  // A take-over whose renewal has not run yet: the kernel's set has forgotten the
  // descriptor, and a removal would fail and leave the reactor holding this handler.
  if (reregister_.exchange(false) && reactor_) renewRegistration();
  Messenger::makeOffline(triggerCloseEvent);
  if (reactor_ && stillRegistered()) {
    reactor_->mask_ops(this, getEventNotificationMask(), ACE_Reactor::ADD_MASK);
    reactor_->remove_handler(this, getEventNotificationMask() | ACE_Event_Handler::DONT_CALL);
  }
  stream_.close();
  return 0;
}

int ReactiveSockMessenger::makeOnline() {
  ACE_Guard<ACE_Recursive_Thread_Mutex> g(listMutex);
  if (retired_) return -1;
  return Messenger::makeOnline();
}

void ReactiveSockMessenger::retire() {
  ACE_Guard<ACE_Recursive_Thread_Mutex> g(listMutex);
  retired_ = true;
  makeOffline(false);
}

bool ReactiveSockMessenger::stillRegistered() {
  const ACE_HANDLE fd = get_handle();
  if (fd == ACE_INVALID_HANDLE) return false;
  ACE_Event_Handler* known = nullptr;
  const bool bound = reactor_->handler(fd, getEventNotificationMask(), &known) == 0 && known == this;
  if (known) known->remove_reference();
  return bound;
}

void ReactiveSockMessenger::set_handle(ACE_HANDLE fd) {
  bool wasOffline;
  {
    ACE_Guard<ACE_Recursive_Thread_Mutex> g(ioMutex);
    wasOffline = state == OFFLINE;
    // Drop the registration of the old descriptor without a close event, then serve
    // the new one: a messenger left awaiting the reconnect must not stay wedged.
    if (!wasOffline && reactor_)
      reactor_->remove_handler(this, getEventNotificationMask() | ACE_Event_Handler::DONT_CALL);
    state = OFFLINE;
    stream_.set_handle(fd);
  }
  if (!wasOffline) makeOnline();
}

int ReactiveSockMessenger::takeOverConnection(KDR_SSL_SockStream& from, TakeOver& out,
                                              std::chrono::milliseconds patience,
                                              const std::function<void()>& suspended,
                                              std::list<MessagePayloadPtr> undelivered) {
  using steady = std::chrono::steady_clock;
  const steady::time_point start = steady::now();
  out = TakeOver();
  out.newFd = from.get_handle();
  if (out.newFd == ACE_INVALID_HANDLE) return -1;
  bool cut = false;
  for (;;) {
    const steady::duration held = steady::now() - start;
    if (held >= patience) return -1;
    // Still held after a moment: a write may be stuck on the dead connection (a cut
    // cable leaves the send buffer full). The appliance has given that connection up.
    if (!cut && held >= std::chrono::milliseconds(200)) {
      const ACE_HANDLE fd = stream_.get_handle();
      if (fd != ACE_INVALID_HANDLE) ::shutdown(fd, SHUT_RDWR);
      cut = true;
    }
    // Sends hold ioMutex only while they write; reads and the messenger's callbacks hold
    // listMutex. Neither is waited for under the other: try both, back off, try again.
    if (ioMutex.tryacquire() != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // Offline, nothing reads the stream, and its callback (a close being retried) may
    // hold listMutex for as long as it waits for us.
    const bool offline = state == OFFLINE || stream_.get_handle() == ACE_INVALID_HANDLE;
    if (!offline && listMutex.tryacquire() != 0) {
      ioMutex.release();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (suspended) suspended();
    out.oldFd = stream_.get_handle();
    int rc = 0;
    if (!offline) {
      // The new connection under the old number: the reactor keeps the handler as it is.
      if (::dup2(out.newFd, out.oldFd) < 0) {
        rc = -1;
      } else {
        ::fcntl(out.oldFd, F_SETFD, FD_CLOEXEC);
        ::close(out.newFd);
        out.usedFd = out.oldFd;
        out.sameFd = true;
        stream_.swapSSLContext(from);
        from.abandon();
        if (stream_.updateSSLFD() != 0) rc = -2;
        messageList.clear();
        inputOutOfStep_ = false;
        if (state == AWAITING_RECONNECT) state = ONLINE;
        reregister_ = true;
      }
      listMutex.release();
    } else {
      const int fd = ::fcntl(out.newFd, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) {
        rc = -1;
      } else {
        if (out.oldFd != ACE_INVALID_HANDLE) stream_.closeForce();
        ::close(out.newFd);
        stream_.swapSSLContext(from);
        from.abandon();
        stream_.set_handle(fd);
        out.usedFd = fd;
        if (stream_.updateSSLFD() != 0) rc = -2;
        reregister_ = true;
      }
    }
    ioMutex.release();
    if (rc == 0) {
      receiveHandedInput(std::move(undelivered));
      takenOverInput_ = true;
      connectionTakenOver();
    }
    return rc;
  }
}

void ReactiveSockMessenger::refreshRegistration() {
  if (!reregister_.exchange(false) || !reactor_) return;
  ACE_Guard<ACE_Recursive_Thread_Mutex> g(listMutex);
  if (state == OFFLINE || retired_) return;
  renewRegistration();
}

void ReactiveSockMessenger::serveTakenOverInput() {
  if (!takenOverInput_ || !reactor_) return;
  // A receive in progress elsewhere reads those bytes itself.
  if (listMutex.tryacquire() != 0) return;
  // A connection handed to an offline messenger is served from now on, not only after
  // the job's next send: the job may be waiting for the appliance.
  if (!retired_ && state == OFFLINE) makeOnline();
  takenOverInput_ = false;
  if (!retired_ && state == ONLINE && !bPrevMessageWasUpload_ && stream_.get_handle() == get_handle() &&
      moreInputBuffered() && handle_input(get_handle()) == -1)
    handle_close(get_handle(), getEventNotificationMask());
  listMutex.release();
}

void ReactiveSockMessenger::renewRegistration() {
  ACE_Event_Handler* known = nullptr;
  int r;
  if (reactor_->handler(get_handle(), getEventNotificationMask(), &known) != 0 || known != this) {
    r = reactor_->register_handler(this, getEventNotificationMask());
  } else {
    // Unchanged mask: the reactor renews the kernel's entry for the descriptor's new file.
    r = reactor_->mask_ops(this, getEventNotificationMask(), ACE_Reactor::ADD_MASK);
  }
  if (known) known->remove_reference();
  if (r == -1)
    ENGINE_LOG(QRNLOG_WARN, "ReactiveSockMessenger::refreshRegistration fd = %d failed errno %d\n",
               static_cast<int>(get_handle()), errno);
}

ZjmEngineMessenger::ZjmEngineMessenger(ACE_Reactor* reactor, KDR_SSL_SockStream& stream)
    : ReactiveSockMessenger(reactor, stream) {}

void ZjmEngineMessenger::setJobEndFlag(bool b) {
  quitJob_ = b;
  std::lock_guard<std::mutex> g(reconnectMtx_);
  reconnectCv_.notify_all();
}

void ZjmEngineMessenger::connectionTakenOver() {
  std::lock_guard<std::mutex> g(reconnectMtx_);
  ++takeOvers_;
  lastTakeOver_ = std::chrono::steady_clock::now();
  reconnectCv_.notify_all();
}

bool ZjmEngineMessenger::takenOverWithin(std::chrono::milliseconds d) {
  std::chrono::steady_clock::time_point at;
  {
    std::lock_guard<std::mutex> g(reconnectMtx_);
    if (takeOvers_ == 0) return false;
    at = lastTakeOver_;
  }
  if (std::chrono::steady_clock::now() - at >= d) return false;
  const ACE_HANDLE fd = get_handle();
  return fd != ACE_INVALID_HANDLE && !peerGone(fd);
}

void ZjmEngineMessenger::waitForReconnect(unsigned seen) {
  std::unique_lock<std::mutex> lk(reconnectMtx_);
  reconnectCv_.wait_for(lk, Clock::scaled(std::chrono::milliseconds(reconnectWait_.msec())),
                        [&] { return takeOvers_ != seen || quitJob_; });
}

int ZjmEngineMessenger::send(const std::string& msg, const ACE_INT32* compId, const ACE_INT32* reqId,
                             bool makeoffline) {
  return send(msg.data(), static_cast<ssize_t>(msg.size()), compId, reqId, makeoffline);
}

int ZjmEngineMessenger::send(const char* buf, ssize_t len, const ACE_INT32* compId, const ACE_INT32* reqId,
                             bool makeoffline) {
  return guardedSend(makeoffline, "sendMessage", [&](IOHandler& io, const ACE_INT32* c, const ACE_INT32* r) {
    return io.sendMessage(buf, static_cast<size_t>(len < 0 ? 0 : len), c, r);
  }, compId, reqId);
}

int ZjmEngineMessenger::send(ACE_HANDLE fd, off_t* offset, uint64_t size, const ACE_INT32* compId,
                             const ACE_INT32* reqId, bool makeoffline) {
  return guardedSend(makeoffline, "sendFile", [&](IOHandler& io, const ACE_INT32* c, const ACE_INT32* r) {
    return io.sendFile(fd, offset, size, c, r);
  }, compId, reqId);
}

// One send under ioMutex on an online messenger; a failed write takes the messenger
// offline or leaves it awaiting a reconnect.
template <class F>
int ZjmEngineMessenger::guardedSend(bool makeoffline, const char* what, F write, const ACE_INT32* compId,
                                    const ACE_INT32* reqId) {
  // Going online takes listMutex: never while holding ioMutex, which a reactor
  // callback holding listMutex may be waiting for.
  if (state == OFFLINE) makeOnline();
  ACE_Guard<ACE_Recursive_Thread_Mutex> g(ioMutex);
  ENGINE_LOG(QRNLOG_DEBUG, "ZjmEngineMessenger::send() get_handle() = %d state %d makeoffline %s Messenger ptr: %p\n",
             static_cast<int>(get_handle()), static_cast<int>(state), tf(makeoffline), static_cast<void*>(this));
  if (state != ONLINE) {
    ENGINE_LOG(QRNLOG_WARN,
               "ZjmEngineMessenger::send() failed since Messenger is not online, get_handle() = %d state %d "
               "makeoffline %s returning -1\n",
               static_cast<int>(get_handle()), static_cast<int>(state), tf(makeoffline));
    return -1;
  }
  if (get_handle() == ACE_INVALID_HANDLE) {
    ENGINE_LOG(QRNLOG_WARN,
               "ZjmEngineMessenger::send() failed because of invalid handle, get_handle() = %d state %d makeoffline "
               "%s returning -1\n",
               static_cast<int>(get_handle()), static_cast<int>(state), tf(makeoffline));
    return -1;
  }
  std::unique_ptr<IOHandler> io = newIOHandler();
  io->setMessageType(protocol == IOHandler::UNKNOWN ? IOHandler::BINARY : protocol);
  int zero = 0;
  int r = peerGone(get_handle()) ? -2 : write(*io, compId ? compId : &zero, reqId ? reqId : &zero);
  if (r == 0) return 0;
  ENGINE_LOG(QRNLOG_WARN,
             "ZjmEngineMessenger::send() %s() failed with ret %d, get_handle() = %d state %d makeoffline %s\n", what,
             r, static_cast<int>(get_handle()), static_cast<int>(state), tf(makeoffline));
  if (makeoffline) {
    ENGINE_LOG(QRNLOG_WARN, "ZjmEngineMessenger::send() %s() attempting makeOffline()\n", what);
    g.release();  // going offline takes listMutex, never under ioMutex
    makeOffline(false);
  } else {
    makeAwaitingReconnect();
  }
  return r;
}

template <class F>
int ZjmEngineMessenger::retrying(F attempt, const char* waitText, const char* okText, bool logJobEnd) {
  auto takeOvers = [this]() {
    std::lock_guard<std::mutex> g(reconnectMtx_);
    return takeOvers_;
  };
  unsigned seen = takeOvers();
  int r = attempt();
  int attempts = 0;
  while (r != 0 && !quitJob_ && attempts < kReconnectRetries) {
    ENGINE_LOG(QRNLOG_INFO, "%s", waitText);
    waitForReconnect(seen);
    seen = takeOvers();
    r = attempt();
    ++attempts;
  }
  if (quitJob_ && logJobEnd) ENGINE_LOG(QRNLOG_INFO, "ZjmEngineMessenger::rsend job end detected");
  if (r == 0 && attempts > 0) ENGINE_LOG(QRNLOG_INFO, "%s", okText);
  if (r != 0) quitJob_ = true;
  return r;
}

int ZjmEngineMessenger::rsend(const std::string& msg) {
  return retrying([&]() { return send(msg, nullptr, nullptr, true); },
                  "ZjmEngineMessenger::rsend Waiting for Reconnect to happen",
                  "ZjmEngineMessenger::rsend - Reconnect Successful", true);
}

int ZjmEngineMessenger::rsendHeartBeat() {
  return retrying([&]() { return sendHeartBeat("", AgentHeartBeatReqId, true); },
                  "ZjmEngineMessenger::rsendHeartBeat Waiting for Reconnect to happen",
                  "ZjmEngineMessenger::rsendHeartBeat - Reconnect Successful", false);
}

int ZjmEngineMessenger::sendProgress(ACE_UINT32 percentage, std::string message, std::string command,
                                     ACE_UINT64 duration, bool isCompleted) {
  XmlCommand x(AGENT_PROGRESS, 0u);
  x.addAttrUint32(AGENT_PROGRESS_PERCENTAGE, percentage);
  x.addAttr(LONG_RUNNING_CMD_MESSAGE, message);
  x.addAttr(LONG_RUNNING_CMD, command);
  x.addAttrUint64(LONG_RUNNING_CMD_DURATION, duration);
  x.addAttrBool(LONG_RUNNING_CMD_COMPLETED, isCompleted);
  return sendHeartBeat(x.serialize(false), AgentProgressReqId, false);
}

int ZjmEngineMessenger::sendDataCopied(ACE_UINT64 bytes, double duration) {
  XmlCommand x(AGENT_DATACOPIED, 0u);
  x.addAttrUint64(AGENT_DATACOPIED_BYTES, bytes);
  char d[64];
  snprintf(d, sizeof d, "%g", duration);
  x.addAttr(AGENT_DATACOPIED_DURATION, std::string(d));
  return sendHeartBeat(x.serialize(false), AgentDatacopiedReqId, false);
}

int ZjmEngineMessenger::sendErrorMessage(ACE_INT32 code, const std::string& message) {
  return sendErrorMessage(code, message, "");
}

int ZjmEngineMessenger::sendErrorMessage(ACE_INT32 code, const std::string& message, const std::string& warning) {
  XmlCommand x("agentError", 0u);
  x.addAttrInt32("errorcode", code);
  x.addAttr("errormessage", message);
  x.addAttr("warningmessage", warning);
  return send(x.serialize(false), nullptr, nullptr, true);
}
