#include "qrn/common/framework/ZjmEngineMessenger.h"

#include <ace/Guard_T.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Reactor.h>

#include <chrono>
#include <cstdio>

#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/config/XmlOperations.h"
#include "qrn/common/framework/EngineLog.h"
#include "qrn/common/utils/Clock.h"

namespace {
const char* tf(bool b) { return b ? "true" : "false"; }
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
  Messenger::makeOffline(triggerCloseEvent);
  stream_.close();
  return 0;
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

ZjmEngineMessenger::ZjmEngineMessenger(ACE_Reactor* reactor, KDR_SSL_SockStream& stream)
    : ReactiveSockMessenger(reactor, stream) {}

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
  int r = write(*io, compId ? compId : &zero, reqId ? reqId : &zero);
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
  int r = attempt();
  int attempts = 0;
  while (r != 0 && !quitJob_ && attempts < kReconnectRetries) {
    ENGINE_LOG(QRNLOG_INFO, "%s", waitText);
    Clock::sleepFor(std::chrono::milliseconds(reconnectWait_.msec()));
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
