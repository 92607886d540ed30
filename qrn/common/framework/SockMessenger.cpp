/*
 * Opens and closes the outgoing connection behind a messenger. makeOnline connects the stream
 * first and only then lets the base class go online, so a failed connect never reaches the base.
 * Both ways of closing, and the destructor, run through goOffline, which undoes the base class's
 * part before it closes the stream.
 */
#include "qrn/common/framework/SockMessenger.h"

#include <ace/Guard_T.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>

#include "qrn/common/framework/EngineLog.h"
#include "qrn/common/utils/Clock.h"
#include "qrn/common/utils/LastError.h"

namespace {
std::string addrText(const ACE_INET_Addr& a) {
  char buf[256] = {0};
  // The last argument asks for the numeric address, so logging a peer needs no name lookup.
  if (a.addr_to_string(buf, sizeof buf, 1) != 0) return "<unknown>";
  return buf;
}
}  // namespace

SockMessenger::SockMessenger(ACE_Reactor* reactor, const ACE_INET_Addr& peer, ACE_INT32 c, ACE_INT32 r, bool mo)
    : Messenger(reactor, OFFLINE, IOHandler::UNKNOWN), endPoint(peer), compId(c), reqId(r), makeoffline(mo) {
  // The peer counts as having passed the challenge from the start, as this side chose whom to
  // connect to.
  bChallengeSuccess = true;
  answersChallenge_ = true;
}

SockMessenger::~SockMessenger() {
  // No close event is asked for, as the object is already being destroyed.
  if (state != OFFLINE) goOffline(false, false);
}

int SockMessenger::makeOnline() {
  std::string peer = addrText(endPoint);
  ENGINE_LOG(QRNLOG_DEBUG, "SockMessenger::makeOnline fd = %d, state = %d mask = %d \n",
             static_cast<int>(get_handle()), static_cast<int>(state), static_cast<int>(getEventNotificationMask()));
  if (state == ONLINE) {
    ENGINE_LOG(QRNLOG_DEBUG, "SockMessenger to %s is already in ONLINE state", peer.c_str());
    return 0;
  }
  // Copied at each connect, so setSslMode must be called before makeOnline to count.
  connector.setSslMode(ssl_mode_);
  // 30 seconds through the clock seam, never below one second.
  const long long limitMs = std::max<long long>(1000, Clock::scaled(std::chrono::seconds(30)).count());
  ACE_Time_Value timeout;
  timeout.msec(static_cast<long>(limitMs));
  int r = connector.connect(stream, endPoint, &timeout);
  if (r != 0) {
    // Captured before closeForce, which could overwrite the error code. The state is left as it
    // was, so the caller may try again.
    LastError err;
    stream.closeForce();
    ENGINE_LOG(QRNLOG_WARN, "SockMessenger has failed to connect to %s, returning EXIT_SOCKET_CONNECT_ERROR: %s\n",
               peer.c_str(), err.c_str());
    return EXIT_SOCKET_CONNECT_ERROR;
  }
  ::fcntl(stream.get_handle(), F_SETFD, FD_CLOEXEC);
  ENGINE_LOG(QRNLOG_INFO, "SockMessenger has established new connection to %s using handle %d", peer.c_str(),
             static_cast<int>(stream.get_handle()));
  return Messenger::makeOnline();
}

int SockMessenger::goOffline(bool triggerCloseEvent, bool force) {
  // Not while the reactor's thread reads the stream (see Messenger::makeOffline).
  ACE_Guard<ACE_Recursive_Thread_Mutex> g(listMutex);
  ENGINE_LOG(QRNLOG_DEBUG, "SockMessenger::makeOffline fd = %d, state = %d mask = %d \n",
             static_cast<int>(get_handle()), static_cast<int>(state), static_cast<int>(getEventNotificationMask()));
  if (state == OFFLINE) {
    ENGINE_LOG(QRNLOG_DEBUG, "SockMessenger::makeOffline is already in OFFLINE state....");
    return 0;
  }
  ENGINE_LOG(QRNLOG_INFO, "SockMessenger is disconnecting connection with %s handle %d", addrText(endPoint).c_str(),
             static_cast<int>(get_handle()));
  // Must come before the close: get_handle() still names this connection here, while a closed
  // descriptor's number can be reused by another open.
  Messenger::makeOffline(triggerCloseEvent);
  if (force) {
    stream.closeForce();
  } else {
    stream.close();
  }
  return 0;
}

int SockMessenger::makeOffline(bool triggerCloseEvent) { return goOffline(triggerCloseEvent, false); }

int SockMessenger::makeOfflineForce(bool triggerCloseEvent) { return goOffline(triggerCloseEvent, true); }
