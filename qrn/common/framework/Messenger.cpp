/*
 * Carries framed messages over one connection: sends run under ioMutex, while input is taken under
 * listMutex, either by reactor callbacks that pass it to observers or by blocking recv calls. Both
 * input paths meet in readInputMessage, which serves queued messages before the socket and runs
 * the challenge gate. Until a peer that must be challenged has answered, its request is held
 * within memory and disk limits, and what follows the request waits in readInputMessageQueue_.
 * listMutex is taken before ioMutex and not the other way round, because a callback holding
 * listMutex may send. Once inputOutOfStep_ is set, the socket is not read again until makeOnline
 * starts a new connection.
 */
#include "qrn/common/framework/Messenger.h"

#include <ace/Guard_T.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/Reactor.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "agentutils/AgentDirs.h"
#include "agentutils/ConnectorConfig.h"
#include "qrn/common/config/XmlCommand.h"
#include "qrn/common/config/XmlOperations.h"
#include "qrn/common/framework/EngineLog.h"
#include "qrn/common/utils/EncHelper.h"
#include "qrn/common/utils/Hex.h"
#include "qrn/common/utils/KeldoraLogger.h"
#include "qrn/common/utils/KeldoraSingleton.h"
#include "qrn/common/utils/WithheldLogLines.h"
#include "qrn/common/utils/LastError.h"

namespace {

// The mutex is recursive because callbacks run with listMutex held and call back into the
// messenger: handle_close, for one, goes on to makeOffline, which locks it again.
typedef ACE_Guard<ACE_Recursive_Thread_Mutex> Guard;

const char* const XML_HEADER = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
// Beginnings of messages that readInputMessage serves without a challenge. The space in the first
// keeps a longer element name from matching.
const char* const BYPASS_CHALLENGE[] = {"<hello-connector ", "<hello-connector/>"};
const char* const kChallenge = "challenge";

const char* tf(bool b) { return b ? "true" : "false"; }

// The text after a leading XML declaration and the white space behind it.
std::string withoutDeclaration(const std::string& s) {
  size_t hl = strlen(XML_HEADER);
  // Matched to the letter: a declaration with other quotes or another encoding stays in front, and
  // the prefix tests in readInputMessage then do not match.
  if (s.compare(0, hl, XML_HEADER) != 0) return s;
  size_t i = hl;
  while (i < s.size() && isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// A text shorter than p compares as unequal, so no check of the length is needed.
bool startsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// Where bodies held before the challenge go once they are too large for memory.
std::string spillDir() { return KeldoraSingleton<AgentDirs>::ref().tmpDataDir(); }

// A file received before the challenge: what arrives counts against the disk share and
// never takes its file system below the reserve.
class DiskBounded : public IOHandler::ReceiveBuffer {
 public:
  DiskBounded(IOHandler::ReceiveBuffer& to, std::shared_ptr<HeldInputAccount> account)
      : to_(to), account_(std::move(account)) {}
  // Refuses an announced length over either limit before a byte is written. The reservation starts
  // at 0 and grows in write() with what really comes, so an announcement alone uses up nothing.
  bool expect(uint64_t length) override {
    const HeldInputLimits& l = HeldInputBudget::limits();
    reservation_ = account_->takeDisk(0);
    if (!reservation_ || length > l.diskPerConnection || length > l.diskTotal) {
      ENGINE_LOG(QRNLOG_WARN, "Refusing a file of %llu bytes before the challenge: over what may be held",
                 static_cast<unsigned long long>(length));
      return false;
    }
    return to_.expect(length);
  }
  void write(const void* data, size_t len) override {
    // After one refusal the rest of the message is dropped, and failed() reports it. A later piece
    // that happened to fit would leave a gap in the file.
    if (failed_) return;
    // Covers data that comes without a call of expect() before it.
    if (!reservation_) reservation_ = account_->takeDisk(0);
    if (!reservation_ || !reservation_->grow(len)) {
      ENGINE_LOG(QRNLOG_WARN, "Refusing more of a file before the challenge: over what may be held");
      failed_ = true;
      return;
    }
    // The share of the file system needs an open descriptor; a target without one counts against
    // the reservation alone.
    auto* file = dynamic_cast<FileReceiveBuffer*>(&to_);
    if (file && file->descriptor() >= 0) {
      if (!share_) share_.reset(new HeldDiskShare(file->descriptor(), account_->source()));
      if (!share_->take(len, "a received file")) {
        failed_ = true;
        return;
      }
    }
    to_.write(data, len);
  }
  bool failed() override { return failed_ || to_.failed(); }
  uint64_t size() override { return to_.size(); }
  void swap(std::string& s) override { to_.swap(s); }
  void clear() override { to_.clear(); }
  std::string toString() override { return to_.toString(); }

 private:
  // Not owned: the wrapped buffer must outlive this object, which readInputMessage builds for a
  // single receive.
  IOHandler::ReceiveBuffer& to_;
  std::shared_ptr<HeldInputAccount> account_;
  std::unique_ptr<HeldInputAccount::Reservation> reservation_;
  std::unique_ptr<HeldDiskShare> share_;
  bool failed_ = false;
};

// The request of a peer that has not passed yet: in memory up to what may be kept there
// for it, a longer one held on disk, as a body behind it is, until the answer is in.
class RequestBeforeChallenge : public IOHandler::ReceiveBuffer {
 public:
  RequestBeforeChallenge(IOHandler::ReceiveBuffer& to, std::shared_ptr<HeldInputAccount> account)
      : to_(to), held_(std::move(account), spillDir()) {}
  bool expect(uint64_t length) override {
    // The place is chosen by the announced length, and the other methods follow long_ until
    // clear(). A length equal to the limit still goes to memory, one byte more goes to held_.
    long_ = length > Messenger::kMaxUnauthenticatedMessage;
    return long_ ? held_.expect(length) : to_.expect(length);
  }
  void write(const void* data, size_t len) override {
    if (long_)
      held_.write(data, len);
    else
      to_.write(data, len);
  }
  bool failed() override { return long_ ? held_.failed() : to_.failed(); }
  uint64_t size() override { return long_ ? held_.size() : to_.size(); }
  void swap(std::string& s) override {
    if (long_)
      held_.swap(s);
    else
      to_.swap(s);
  }
  void clear() override {
    // Both places are emptied and long_ falls back, so the next message is judged by its own
    // length.
    held_.clear();
    to_.clear();
    long_ = false;
  }
  std::string toString() override { return long_ ? held_.toString() : to_.toString(); }
  // Asked before deliver(): a short request is in the caller's buffer already and held_ has
  // nothing to copy.
  bool isLong() const { return long_; }
  // The long request into the caller's buffer; false when it cannot be read back.
  bool deliver() { return held_.copyTo(to_); }

 private:
  IOHandler::ReceiveBuffer& to_;
  HeldBody held_;
  bool long_ = false;
};

// A file receive that notes whether it was rewound for a message that was not the body.
class WatchedFileReceive : public FileReceiveBuffer {
 public:
  using FileReceiveBuffer::FileReceiveBuffer;
  bool rewound = false;
  void clear() override {
    rewound = true;
    FileReceiveBuffer::clear();
  }
};

// The body of a queued message into `to`: a held one from its file, in blocks.
bool deliver(Messenger::MessagePayload& m, IOHandler::ReceiveBuffer& to) {
  if (HeldBody* h = m.held()) return h->copyTo(to);
  // swap may take the text out of the message, so a message is delivered once and then dropped.
  to.swap(m.getData());
  return true;
}

}  // namespace

bool fillRandom(void* buf, size_t len) {
  // RAND_bytes returns 1 on success. After any other result the buffer must not be used as random
  // data. len has to fit an int.
  return RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(len)) == 1;
}

Messenger::Messenger(ACE_Reactor* reactor, ConnectedState s, IOHandler::protocolType p)
    : state(s), protocol(p), reactor_(reactor) {
  // ACE reaches the reactor through the base class; the code here uses reactor_, where null stands
  // for a messenger without callbacks.
  this->reactor(reactor);
}

Messenger::~Messenger() {
  // Nothing of this object may stay behind in the reactor: timers and notifications
  // would otherwise call into freed memory.
  if (reactor_) {
    // The 1 keeps handle_close from being called on an object that is being destroyed. The
    // registration of the descriptor is not taken back here; makeOffline does that.
    if (timerId != -1) reactor_->cancel_timer(this, 1);
    reactor_->purge_pending_notifications(this);
  }
}

// Callers hold listMutex, so the list can change during the loop only through the callbacks
// themselves.
template <class F>
void Messenger::forEachObserver(F f) {
  // Observers may detach themselves (or others) from inside a callback.
  std::vector<MessengerEventObserver*> snapshot(observers.begin(), observers.end());
  for (MessengerEventObserver* o : snapshot) {
    // Looked up again in the live list: an observer detached by an earlier callback of this round
    // may be deleted already, so its pointer is compared and not followed.
    if (std::find(observers.begin(), observers.end(), o) != observers.end()) f(o);
  }
}

void Messenger::attachEventObserver(MessengerEventObserver* o) {
  Guard g(listMutex);
  // Attaching the same observer twice leaves one entry, so it gets an event once.
  if (std::find(observers.begin(), observers.end(), o) == observers.end()) observers.push_back(o);
}

void Messenger::detachEventObserver(MessengerEventObserver* o) {
  // On another thread this waits for a running callback to return, so once it is through, o is not
  // called any more.
  Guard g(listMutex);
  observers.remove(o);
}

bool Messenger::isMessageListEmpty() {
  Guard g(listMutex);
  return messageList.empty();
}

int Messenger::makeOnline() {
  ENGINE_LOG(QRNLOG_DEBUG, "Messenger::makeOnline fd = %d, state = %d mask = %d \n", static_cast<int>(get_handle()),
             static_cast<int>(state), static_cast<int>(getEventNotificationMask()));
  if (state == ONLINE) return 0;
  ACE_HANDLE fd = get_handle();
  if (fd == ACE_INVALID_HANDLE) return -1;
  {
    Guard g(listMutex);
    // Messages nobody took from the earlier connection must not be delivered as the new one's.
    messageList.clear();
    inputOutOfStep_ = false;  // a new connection starts in step
  }
  // Without a reactor there is nothing to register: the state alone changes, and the messenger is
  // used through send and recv.
  if (!reactor_) {
    state = ONLINE;
    ENGINE_LOG(QRNLOG_DEBUG, "Messenger::makeOnline ONLINE succeeded");
    return 0;
  }
  // Standard input goes through ACE's own registration for it; other descriptors go straight into
  // the reactor with the messenger's event mask.
  int r = fd == 0 ? ACE_Event_Handler::register_stdin_handler(this, reactor_, nullptr)
                  : reactor_->register_handler(this, getEventNotificationMask());
  if (r == -1) {
    ENGINE_LOG(QRNLOG_WARN, "Messenger::makeOnline register_handler() FAILED with err %d errno %d \n", r, errno);
    return r;
  }
  // Set after the registration went through, so a failure leaves the state as it was and the next
  // send tries again.
  state = ONLINE;
  ENGINE_LOG(QRNLOG_DEBUG, "Messenger::makeOnline ONLINE succeeded");
  return 0;
}

int Messenger::makeOffline(bool triggerCloseEvent) {
  ENGINE_LOG(QRNLOG_DEBUG, "Messenger::makeOffline fd = %d, state = %d mask = %d triggerCloseEvent = %d \n",
             static_cast<int>(get_handle()), static_cast<int>(state), static_cast<int>(getEventNotificationMask()),
             triggerCloseEvent ? 1 : 0);
  // A delivery running on the reactor's thread finishes first: the epoll reactor, unlike
  // the select one, does not hold a removal back until the running callback returns.
  Guard g(listMutex);
  // Ends the circle: makeOffline(true) has the reactor call handle_close, which calls
  // makeOffline(false), which returns here.
  if (state == OFFLINE) return 0;
  // Offline before the reactor calls back, so that the close notification does not
  // remove the handler a second time.
  ConnectedState was = state;
  state = OFFLINE;
  if (reactor_ && was != OFFLINE) {
    int r;
    if (get_handle() == 0) {
      r = ACE_Event_Handler::remove_stdin_handler(reactor_, nullptr);
    } else {
      ACE_Reactor_Mask m = getEventNotificationMask();
      // With DONT_CALL the reactor makes no handle_close, so the observers get no onClose from
      // this call.
      if (!triggerCloseEvent) m |= ACE_Event_Handler::DONT_CALL;
      r = reactor_->remove_handler(this, m);
    }
    // Just logged, because it also happens in a normal close: when the reactor removed the handler
    // itself and then called handle_close, there is nothing left to remove.
    if (r == -1) {
      ENGINE_LOG(QRNLOG_DEBUG, "Messenger::makeOffline remove_handler() FAILED with err %d errno %d \n", r, errno);
    }
  }
  return 0;
}

int Messenger::queueCallBackEvent() {
  if (!reactor_) return -1;
  // The notice comes back as handle_output on the reactor's thread, which calls onCallBack on the
  // observers. Another thread can hand work over this way.
  return reactor_->notify(this, ACE_Event_Handler::WRITE_MASK);
}

std::unique_ptr<IOHandler> Messenger::newIOHandler() {
  ENGINE_LOG(QRNLOG_DEBUG, "Messenger newIOHandler");
  ACE_HANDLE fd = get_handle();
  KDR_SSL_SockStream* s = getSockStreamPtr();
  // The stream is used only for its own descriptor; the standard descriptors are read and written
  // directly.
  if (fd != 0 && fd != 1 && fd != 2 && s && fd == s->get_handle()) {
    // The stream enters SSL mode at its first use here. As a handler is made for each message, the
    // check keeps a stream already in that mode from being switched again.
    if (!s->inSslMode() && ssl_mode_) s->setSslMode(true);
    return std::make_unique<IOHandler>(s, s);
  }
  // Descriptor 0 is paired with 1, so a messenger on standard input answers on standard output.
  // Other descriptors serve both ways.
  return std::make_unique<IOHandler>(static_cast<int>(fd), static_cast<int>(fd == 0 ? 1 : fd));
}

int Messenger::send(const char* buf, ssize_t len, const ACE_INT32* compId, const ACE_INT32* reqId,
                    bool makeoffline) {
  return guardedSend(makeoffline, "sendMessage", [&](IOHandler& io, const ACE_INT32* c, const ACE_INT32* r) {
    // A negative length is sent as an empty message, where the plain cast would turn -1 into a
    // huge size.
    return io.sendMessage(buf, static_cast<size_t>(len < 0 ? 0 : len), c, r);
  }, compId, reqId);
}

int Messenger::send(const std::string& msg, const ACE_INT32* compId, const ACE_INT32* reqId, bool makeoffline) {
  return send(msg.data(), static_cast<ssize_t>(msg.size()), compId, reqId, makeoffline);
}

int Messenger::send(ACE_HANDLE fd, off_t* offset, uint64_t size, const ACE_INT32* compId, const ACE_INT32* reqId,
                    bool makeoffline) {
  return guardedSend(makeoffline, "sendFile", [&](IOHandler& io, const ACE_INT32* c, const ACE_INT32* r) {
    return io.sendFile(fd, offset, size, c, r);
  }, compId, reqId);
}

// One send under ioMutex on an online messenger; a failed write may take it offline.
template <class F>
int Messenger::guardedSend(bool makeoffline, const char* what, F write, const ACE_INT32* compId,
                           const ACE_INT32* reqId) {
  // Going online takes listMutex: never while holding ioMutex, which a reactor
  // callback holding listMutex may be waiting for.
  if (state == OFFLINE) makeOnline();
  ACE_Guard<ACE_Recursive_Thread_Mutex> g(ioMutex);
  ENGINE_LOG(QRNLOG_DEBUG, "Messenger::send() get_handle() = %d state %d makeoffline %s\n",
             static_cast<int>(get_handle()), static_cast<int>(state), tf(makeoffline));
  // Whether makeOnline worked is judged by the state, read under ioMutex: another thread may have
  // taken the messenger offline in between.
  if (state != ONLINE || get_handle() == ACE_INVALID_HANDLE) {
    ENGINE_LOG(QRNLOG_WARN,
               "Messenger::send() after attempting unsuccessful makeOnline(), get_handle() = %d state %d makeoffline "
               "%s returning -1\n",
               static_cast<int>(get_handle()), static_cast<int>(state), tf(makeoffline));
    return -1;
  }
  std::unique_ptr<IOHandler> io = newIOHandler();
  // UNKNOWN means that no message has come in yet to show which framing the peer uses. Binary is
  // used then, but protocol stays UNKNOWN, so the first message received can still settle it.
  io->setMessageType(protocol == IOHandler::UNKNOWN ? IOHandler::BINARY : protocol);
  // Ids the caller leaves out go out as 0.
  int zero = 0;
  int r = write(*io, compId ? compId : &zero, reqId ? reqId : &zero);
  if (r == 0) return 0;
  ENGINE_LOG(QRNLOG_WARN, "Messenger::send() %s() failed with ret %d, get_handle() = %d state %d makeoffline %s\n",
             what, r, static_cast<int>(get_handle()), static_cast<int>(state), tf(makeoffline));
  if (makeoffline) {
    ENGINE_LOG(QRNLOG_WARN, "Messenger::send() %s() attempting makeOffline()\n", what);
    g.release();  // going offline takes listMutex, never under ioMutex
    // No close event: the caller learns of the failure from the return value.
    makeOffline(false);
  }
  return r;
}

int Messenger::sendFile(const std::string& path, const ACE_INT32* compId, const ACE_INT32* reqId,
                        bool makeoffline) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    LastError e;
    ENGINE_LOG(QRNLOG_WARN, "Messenger::sendFile: Cannot open %s for reading: %s", path.c_str(), e.c_str());
    return -1;
  }
  struct stat st;
  // The size is taken from the open descriptor and not from the path, so it belongs to the file
  // being sent even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    LastError e;
    ENGINE_LOG(QRNLOG_WARN, "Messenger::sendFile: Cannot stat %s: %s", path.c_str(), e.c_str());
    ::close(fd);
    return -1;
  }
  off_t off = 0;
  int r = send(fd, &off, static_cast<uint64_t>(st.st_size), compId, reqId, makeoffline);
  ::close(fd);
  return r;
}

int Messenger::sendHeartBeat(const std::string& msg, const ACE_INT32& reqId, bool makeoffline) {
  // This component id marks a control message: handleOneInput sorts it by request id and recv
  // skips it, so it is not taken for a request or a body.
  ACE_INT32 comp = HeartBeatCompId;
  int r = send(msg, &comp, &reqId, makeoffline);
  if (reqId == AgentHeartBeatReqId) {
    if (r == 0) {
      ENGINE_LOG(QRNLOG_INFO, "Messenger::sendHeartBeat(): Sent heartbeat successfully");
    } else {
      ENGINE_LOG(QRNLOG_WARN, "Messenger::sendHeartBeat(): Failed sending heartbeat");
    }
  }
  return r;
}

int Messenger::sendAbort(const std::string& msg, bool makeoffline) {
  // A messenger that reads this from its reactor calls onAbort with false; the acknowledgement has
  // an id of its own and gives true.
  ACE_INT32 comp = HeartBeatCompId, req = AbortReqId;
  int r = send(msg, &comp, &req, makeoffline);
  if (r == 0) {
    ENGINE_LOG(QRNLOG_INFO, "Messenger::sendAbort(): Sent abort successfully");
  } else {
    ENGINE_LOG(QRNLOG_WARN, "Messenger::sendAbort(): Failed sending abort");
  }
  return r;
}

bool Messenger::scheduleTimer(const ACE_Time_Value& delay, const void* arg) {
  if (state == OFFLINE || !reactor_) return false;
  // Kept for restartTimer, which uses the same delay and argument.
  timeoutDelay = delay;
  timerArg = arg;
  if (timerId != -1) reactor_->cancel_timer(this, 1);
  // The delay is the interval as well: 30 s fires after 30, 60, 90 s and so on until it is
  // cancelled. The earlier timer went just above, so the two do not run side by side.
  timerId = reactor_->schedule_timer(this, arg, delay, delay);
  return timerId != -1;
}

bool Messenger::cancelTimer() {
  if (!reactor_) return false;
  // No timer set counts as success. False after this means that the reactor had none left to
  // cancel.
  if (timerId == -1) return true;
  timerId = -1;
  return reactor_->cancel_timer(this, 1) > 0;
}

bool Messenger::restartTimer() {
  if (!reactor_) return false;
  reactor_->cancel_timer(this, 1);
  timerId = reactor_->schedule_timer(this, timerArg, timeoutDelay);
  return timerId != -1;
}

int Messenger::handle_output(ACE_HANDLE fd) {
  Guard g(listMutex);
  ENGINE_LOG(QRNLOG_DEBUG, "Messenger::handle_output handle = %d get_handle() = %d state %d \n",
             static_cast<int>(fd), static_cast<int>(get_handle()), static_cast<int>(state));
  // Usually reached through the notice of queueCallBackEvent, where fd is the invalid handle. The
  // 0 returned keeps the registration whatever the observers did.
  forEachObserver([this](MessengerEventObserver* o) { o->onCallBack(this); });
  return 0;
}

int Messenger::handle_timeout(const ACE_Time_Value&, const void* arg) {
  Guard g(listMutex);
  ENGINE_LOG(QRNLOG_DEBUG, "Messenger::handle_timeout get_handle() = %d state %d \n", static_cast<int>(get_handle()),
             static_cast<int>(state));
  forEachObserver([this, arg](MessengerEventObserver* o) { o->onTimeOut(this, arg); });
  // A -1 would make ACE cancel the timer and call handle_close.
  return 0;
}

int Messenger::handle_signal(int signum, siginfo_t* info, ucontext_t* context) {
  Guard g(listMutex);
  ENGINE_LOG(QRNLOG_DEBUG, "Messenger::handle_signal get_handle() = %d state %d \n", static_cast<int>(get_handle()),
             static_cast<int>(state));
  forEachObserver([&](MessengerEventObserver* o) { o->onSignal(this, signum, info, context); });
  return 0;
}

int Messenger::handle_close(ACE_HANDLE fd, ACE_Reactor_Mask) {
  Guard g(listMutex);
  ENGINE_LOG(QRNLOG_DEBUG, "Messenger::handle_close handle = %d get_handle() = %d state %d \n",
             static_cast<int>(fd), static_cast<int>(get_handle()), static_cast<int>(state));
  // Input not yet delivered is dropped before the observers hear of the close. Whoever wants to
  // keep it must call takeUndeliveredInput earlier.
  messageList.clear();
  readInputMessageQueue_.clear();
  makeOffline(false);
  forEachObserver([this](MessengerEventObserver* o) { o->onClose(this); });
  return 0;
}

void Messenger::notifyInput() {
  // With no observer the messages stay in the list, where recv finds them.
  if (observers.empty()) return;
  while (!messageList.empty()) {
    MessagePayloadPtr m = messageList.front();
    // Taken off the list before the callbacks, because an observer may call recv, which reads the
    // front of the same list.
    messageList.pop_front();
    if (HeldBody* h = m->held()) {
      // Observers take text: a held body is read back for them (a job's own receive
      // takes it from its file instead).
      IOHandler::StringReceiveBuffer text(m->getData());
      // A body that cannot be read back is passed over, and the loop goes on with the next
      // message.
      if (!h->copyTo(text)) continue;
    }
    const std::string& body = m->getData();
    forEachObserver([&](MessengerEventObserver* o) {
      // An empty message reaches just those observers that ask for such messages.
      if (body.empty() && !o->notifyNullInputMsg()) return;
      o->onInput(this, body, m->getCompId(), m->getReqId());
    });
    // When the last observer has detached itself in a callback, the messages behind this one stay
    // for recv.
    if (observers.empty()) break;
  }
}

std::list<Messenger::MessagePayloadPtr> Messenger::takeUndeliveredInput() {
  Guard g(listMutex);
  takeHandedInput();
  std::list<MessagePayloadPtr> out;
  // Messages move from readInputMessageQueue_ to messageList, so those in messageList are the
  // older ones and go first. The splices leave both lists empty.
  out.splice(out.end(), messageList);
  out.splice(out.end(), readInputMessageQueue_);
  return out;
}

void Messenger::receiveHandedInput(std::list<MessagePayloadPtr> messages) {
  if (messages.empty()) return;
  // Only handedMtx_ is taken, so another thread need not wait for a callback or a blocking recv
  // that holds listMutex. Nothing is woken here: the messages are picked up by the next read or
  // input callback.
  std::lock_guard<std::mutex> g(handedMtx_);
  handedInput_.splice(handedInput_.end(), messages);
  handedWaiting_ = true;
}

void Messenger::takeHandedInput() {
  // Spares the lock in the usual case, with nothing handed over.
  if (!handedWaiting_) return;
  std::lock_guard<std::mutex> g(handedMtx_);
  readInputMessageQueue_.splice(readInputMessageQueue_.end(), handedInput_);
  handedWaiting_ = false;
}

bool Messenger::moreInputBuffered() {
  // A callback made for the message just read may have taken the messenger offline, which ends the
  // loop in handle_input.
  if (state != ONLINE) return false;
  takeHandedInput();
  if (!readInputMessageQueue_.empty()) return true;
  KDR_SSL_SockStream* s = getSockStreamPtr();
  return s && s->get_handle() == get_handle() && s->hasPendingInput();
}

int Messenger::handle_input(ACE_HANDLE fd) {
  ENGINE_LOG(QRNLOG_DEBUG, "Messenger::handle_input handle = %d get_handle() = %d state %d \n",
             static_cast<int>(fd), static_cast<int>(get_handle()), static_cast<int>(state));
  Guard g(listMutex);
  if (state == OFFLINE) return 0;
  // A READ_MASK notice comes without a descriptor, so there is nothing to read; it is treated like
  // a call back.
  if (fd == ACE_INVALID_HANDLE) {
    forEachObserver([this](MessengerEventObserver* o) { o->onCallBack(this); });
    return 0;
  }
  // The message behind an upload request is left to the job's receive, which writes it
  // straight into its file.
  if (bPrevMessageWasUpload_) return 0;
  // Decrypted bytes (or held messages) do not make the socket readable again: keep
  // going while they are there, so a second message in one TLS record is not stalled.
  int r;
  // Two messages in one TLS record take two rounds here. An upload request ends the loop even with
  // more bytes waiting, because those belong to the file.
  do {
    r = handleOneInput();
  } while (r == 0 && !bPrevMessageWasUpload_ && moreInputBuffered());
  // A -1 makes the reactor remove the handler and call handle_close.
  return r;
}

int Messenger::handleOneInput() {
  takeHandedInput();
  // A body held in a file before the challenge waits in its file for the job's receive.
  if (!readInputMessageQueue_.empty() && !challengeRequired()) {
    // While the challenge is still open, queued messages take the way through readInputMessage and
    // its gate instead.
    MessagePayloadPtr m = readInputMessageQueue_.front();
    if (m->held() && m->held()->spilled() && m->getCompId() != HeartBeatCompId) {
      readInputMessageQueue_.pop_front();
      // Queued with its body still on disk. With no observer attached, recv copies it from there
      // in blocks and not through one large string.
      messageList.push_back(m);
      notifyInput();
      return 0;
    }
  }
  std::string msg;
  ACE_INT32 comp = 0, req = 0;
  IOHandler::StringReceiveBuffer buf(msg);
  // The null time-out marks the reactor path: for a stream out of step readInputMessage returns
  // -1, which removes the handler, while a caller with a time-out gets -2 and a socket that is
  // shut down.
  int r = readInputMessage(buf, &comp, &req, nullptr);
  if (r != 0) {
    ENGINE_LOG(QRNLOG_DEBUG, "Messenger::handle_input returning ret %d \n", r);
    return r;
  }
  if (comp == HeartBeatCompId) {
    // Control messages go to callbacks of their own and not into messageList. An unknown request
    // id is ignored.
    switch (req) {
      case AgentHeartBeatReqId:
        forEachObserver([this](MessengerEventObserver* o) { o->onHeartBeat(this); });
        break;
      case AgentLogMessageReqId:
        if (!msg.empty()) ENGINE_LOG(QRNLOG_INFO, "ZERIzozeMsg:%s", msg.c_str());
        break;
      case AbortReqId:
        forEachObserver([this](MessengerEventObserver* o) { o->onAbort(this, false); });
        break;
      case AbortAckReqId:
        forEachObserver([this](MessengerEventObserver* o) { o->onAbort(this, true); });
        break;
      case AgentProgressReqId: {
        if (msg.empty()) break;
        std::unique_ptr<XmlCommand> x(XmlCommand::deserialize(msg));
        // A progress message that does not parse is dropped without ending the connection: its
        // frame was read in full, so the stream is still in step.
        if (!x || x->name != AGENT_PROGRESS) break;
        std::string pct;
        if (!x->findValue(AGENT_PROGRESS_PERCENTAGE, pct, nullptr)) break;
        // Reads the leading digits: "45%" gives 45, and a text without digits gives 0.
        ACE_INT32 percentage = static_cast<ACE_INT32>(strtol(pct.c_str(), nullptr, 10));
        std::string message = x->optValue(LONG_RUNNING_CMD_MESSAGE, "");
        std::string command = x->optValue(LONG_RUNNING_CMD, "");
        ACE_UINT64 duration = x->optValueUInt64(LONG_RUNNING_CMD_DURATION, 0);
        std::string completed;
        // A missing value counts as completed; only the text "false" says otherwise.
        bool isCompleted = !(x->findValue(LONG_RUNNING_CMD_COMPLETED, completed, nullptr) && completed == "false");
        forEachObserver([&](MessengerEventObserver* o) {
          o->onProgressUpdate(this, percentage, message, command, duration, isCompleted);
        });
        break;
      }
      case AgentDatacopiedReqId: {
        if (msg.empty()) break;
        std::unique_ptr<XmlCommand> x(XmlCommand::deserialize(msg));
        if (!x || x->name != AGENT_DATACOPIED) break;
        ACE_UINT64 bytes = x->optValueUInt64(AGENT_DATACOPIED_BYTES, 0);
        std::string d = x->optValue(AGENT_DATACOPIED_DURATION, "");
        // A missing duration is passed on as 0, and the byte count is still reported.
        double duration = d.empty() ? 0.0 : strtod(d.c_str(), nullptr);
        forEachObserver([&](MessengerEventObserver* o) { o->onHostStatsUpdate(this, bytes, duration); });
        break;
      }
      default:
        break;
    }
    ENGINE_LOG(QRNLOG_DEBUG, "Messenger::handle_input returning ret %d \n", 0);
    return 0;
  }
  messageList.push_back(std::make_shared<MessagePayload>(std::move(msg), comp, req));
  notifyInput();
  return 0;
}

int Messenger::recv(std::string& msg, ACE_INT32* compId, ACE_INT32* reqId, ACE_Time_Value* timeout) {
  msg.clear();
  IOHandler::StringReceiveBuffer b(msg);
  return recv(b, compId, reqId, timeout);
}

int Messenger::recv(FILE* file, uint64_t* size, ACE_INT32* compId, ACE_INT32* reqId, ACE_Time_Value* timeout,
                    uint64_t* received) {
  WatchedFileReceive b(file);
  int r = recv(b, compId, reqId, timeout);
  // A control message read first was written to the file and rewound: its bytes past the
  // body's end are not the body's.
  if (r == 0 && b.rewound && file) {
    // A control message of 300 bytes ahead of a body of 100 leaves bytes 100 to 299 in the file,
    // and the cut to b.size() takes them off. The flush comes first because ftruncate works
    // beneath the stream's buffer.
    if (fflush(file) != 0 || ftruncate(fileno(file), static_cast<off_t>(b.size())) != 0) {
      LastError e;
      ENGINE_LOG(QRNLOG_WARN, "Messenger::recv() cannot cut the file to its body: %s", e.c_str());
      r = -1;
    }
  }
  // Both counts are 0 after a failure, so a part of a body is not reported as one.
  if (size) *size = r == 0 ? b.size() : 0;
  if (received) *received = r == 0 ? b.received() : 0;
  return r;
}

int Messenger::recv(IOHandler::ReceiveBuffer& buffer, ACE_INT32* compId, ACE_INT32* reqId, ACE_Time_Value* timeout) {
  ENGINE_LOG(QRNLOG_DEBUG, "Messenger::recv() get_handle() = %d state %d \n", static_cast<int>(get_handle()),
             static_cast<int>(state));
  // Held during the whole wait, so callbacks of this messenger on the reactor's thread stand still
  // until the message is in.
  Guard g(listMutex);
  if (state != ONLINE || get_handle() == ACE_INVALID_HANDLE) {
    ENGINE_LOG(QRNLOG_WARN,
               "Messenger::recv() failed. Session is already offline, get_handle() = %d state %d  returning -1\n",
               static_cast<int>(get_handle()), static_cast<int>(state));
    return -1;
  }
  ACE_INT32 comp = 0, req = 0;
  int r = 0;
  // What a callback left in the list was read before anything still on the socket, so it is served
  // first and the time-out is not used.
  if (!messageList.empty()) {
    MessagePayloadPtr m = messageList.front();
    messageList.pop_front();
    if (!deliver(*m, buffer)) {
      ENGINE_LOG(QRNLOG_WARN, "Messenger::recv() a held message could not be read back");
      buffer.clear();
      return -1;
    }
    comp = m->getCompId();
    req = m->getReqId();
  } else {
    for (;;) {
      r = readInputMessage(buffer, &comp, &req, timeout);
      if (r != 0) break;
      if (comp != HeartBeatCompId) break;
      // Control messages are skipped here and reach no observer. The buffer is emptied so that
      // their bytes do not end up in the message the caller waits for.
      buffer.clear();
    }
  }
  // The caller's ids are left untouched on failure.
  if (r == 0) {
    if (compId) *compId = comp;
    if (reqId) *reqId = req;
  }
  ENGINE_LOG(QRNLOG_DEBUG, "Messenger::recv() returning ret %d \n", r);
  return r;
}

bool Messenger::challengeRequired() {
  return ssl_mode_ && !bChallengeSuccess &&
         KeldoraSingleton<ConnectorConfig>::ref().isEnabled(ConnectorConfig::CHALLENGE_CLIENT);
}

// Returns 0 with one message in the buffer, -1 on a failure, and -2 to a caller with a time-out
// when it ran out or the connection was ended. The loop goes round for what is used up here: a
// challenge request that was answered, and a request found empty once the peer has passed.
int Messenger::readInputMessage(IOHandler::ReceiveBuffer& buffer, ACE_INT32* compId, ACE_INT32* reqId,
                                ACE_Time_Value* timeout) {
  takeHandedInput();
  // A stream out of step: what is buffered is dropped and the connection ends. On the
  // reactor path the result closes the handler; a synchronous receiver's reactor sees the
  // end of the stream, and bytes already buffered are never read as a message.
  auto endConnection = [&]() {
    buffer.clear();
    inputOutOfStep_ = true;
    if (!timeout) return -1;
    ACE_HANDLE h = get_handle();
    if (h != ACE_INVALID_HANDLE) ::shutdown(h, SHUT_RDWR);
    return -2;
  };
  for (;;) {
    ENGINE_LOG(QRNLOG_DEBUG, "Messenger::readInputMessage get_handle() = %d state %d \n",
               static_cast<int>(get_handle()), static_cast<int>(state));
    std::unique_ptr<IOHandler> io = newIOHandler();
    int comp = 0, req = 0;
    std::unique_ptr<RequestBeforeChallenge> request;
    // Queued messages arrived before what is on the socket. They pass the same gate below as those
    // just read.
    if (!readInputMessageQueue_.empty()) {
      MessagePayloadPtr m = readInputMessageQueue_.front();
      readInputMessageQueue_.pop_front();
      if (HeldBody* h = m->held()) {
        if (!h->copyTo(buffer)) {
          ENGINE_LOG(QRNLOG_WARN, "Messenger::readInputMessage a held message could not be read back");
          buffer.clear();
          return -1;
        }
      } else {
        buffer.write(m->data(), m->size());
      }
      comp = m->getCompId();
      req = m->getReqId();
    } else {
      // Messages already queued were still served above; just the socket is closed to reading.
      if (inputOutOfStep_) {
        buffer.clear();
        return -1;
      }
      // An unauthenticated peer cannot make us hold more than this in memory: a longer
      // request, and a body that goes to a file, count against the disk share instead.
      const bool toMemory = dynamic_cast<FileReceiveBuffer*>(&buffer) == nullptr;
      const bool unauthenticated = challengeRequired();
      if (toMemory && unauthenticated) request.reset(new RequestBeforeChallenge(buffer, heldAccount_));
      if (unauthenticated) io->setStallLimit(HeldInputBudget::stallLimit().count());
      // A file from a trusted peer may take longer than the link time-out to come.
      if (!toMemory && !unauthenticated) io->setIdleBound(true);
      if (unauthenticated && admission_) {
        admission_->awaitingInput();
        io->setBodyWatch(admission_);
      }
      // Without a passed challenge a request for memory goes through `request` and one for a file
      // through `bounded`; otherwise the caller's buffer is filled directly. `bounded` is built in
      // each case but reserves nothing until it is used.
      DiskBounded bounded(buffer, heldAccount_);
      IOHandler::ReceiveBuffer& into = request ? static_cast<IOHandler::ReceiveBuffer&>(*request)
                                       : !toMemory && unauthenticated ? static_cast<IOHandler::ReceiveBuffer&>(bounded)
                                                                      : buffer;
      int r = io->recvMessage(into, &comp, &req, timeout);
      if (r == -2) return -1;
      // A message cut short, or a text line cut at the limit, leaves the stream out of
      // step: drop it and end the connection.
      if (r == -3) {
        ENGINE_LOG(QRNLOG_WARN, "Messenger::readInputMessage Suspecting DOS attack, terminating session");
        return endConnection();
      }
      if (r == -1) {
        // Kept before the log call can change it; the test for a time-out below depends on it.
        int e = errno;
        ENGINE_LOG(QRNLOG_WARN, "Messenger::readInputMessage recvMessage() failed with ret %d errno %d  \n", r, e);
        buffer.clear();
        // Nothing arrived within the caller's time-out: the connection is still in step.
        if (timeout && io->bytesConsumed() == 0 && e == ETIME) return -2;
        // Part of a message was read: what is left of it would be taken for the start of the next
        // one.
        return endConnection();
      }
      // The first message that comes in settles the framing, which guardedSend then uses for what
      // goes out.
      if (protocol == IOHandler::UNKNOWN) protocol = io->getMessageType();
    }

    // The challenge gate.
    if (reqId && req == AgentChallengeReqId) {
      ENGINE_LOG(QRNLOG_INFO, "readInputMessage: Received Challenge request");
      // An answer would give a peer that has not shown the key an HMAC over a value of its own
      // choice, which is just what challengeClient asks such a peer to produce.
      if (!answersChallenge_) {
        ENGINE_LOG(QRNLOG_WARN, "readInputMessage: A challenge request on an accepted connection is never answered, "
                                "closing the connection");
        buffer.clear();
        inputOutOfStep_ = true;
        ACE_HANDLE h = get_handle();
        if (h != ACE_INVALID_HANDLE) ::shutdown(h, SHUT_RDWR);
        return timeout ? -2 : -1;
      }
      int a = challengeResponse(buffer.toString(), *io);
      buffer.clear();
      if (a != 0) return a;
      // The challenge is not handed to the caller, who still waits for a message.
      continue;
    }
    // Used for the prefix tests alone. A message over the limit gives an empty text, which matches
    // none of them, and is not copied for nothing.
    std::string text = buffer.size() <= kMaxUnauthenticatedMessage ? withoutDeclaration(buffer.toString()) : "";
    const bool trusted = bChallengeSuccess || !ssl_mode_ ||
                         !KeldoraSingleton<ConnectorConfig>::ref().isEnabled(ConnectorConfig::CHALLENGE_CLIENT);
    // A connection that needs no challenge counts no longer as one awaiting it.
    if (trusted && admission_) admission_->leave();
    if (trusted) releaseThreadLogLines();
    bool pass = trusted;
    for (const char* p : BYPASS_CHALLENGE) {
      if (startsWith(text, p)) pass = true;
    }
    // The message right behind an upload request is its body and passes whatever it contains. The
    // request sets the flag and the body clears it, so the message after the body meets the gate
    // again. handle_input reads the flag too, to leave the body to recv.
    if (bPrevMessageWasUpload_) {
      pass = true;
      bPrevMessageWasUpload_ = false;
    } else if (startsWith(text, "<" + UPLOAD_ELEMENT_START + " ")) {
      pass = true;
      bPrevMessageWasUpload_ = true;
    }
    const bool held = request && request->isLong();
    if (held && pass && !trusted) {
      // Served without the challenge it would be kept in memory: never a long one.
      ENGINE_LOG(QRNLOG_WARN, "readInputMessage: refusing a message of %llu bytes served without the challenge",
                 static_cast<unsigned long long>(request->size()));
      return endConnection();
    }
    if (pass && !trusted) {
      if (admission_) admission_->unchallenged();
      // A stranger served without the challenge still writes nothing; its lines come out
      // once it shows the key (an upload's valid HMAC).
      if (!admission_ || admission_->fromKnownAddress()) releaseThreadLogLines();
    }
    // The request stays where it is while the challenge runs and is handed on only after the right
    // answer.
    if (!pass) {
      ENGINE_LOG(QRNLOG_DEBUG, "readInputMessage: Connection is not yet authorized, starting challenge protocol");
      if (admission_) admission_->challenging();
      // The request itself counts against what may be held in memory meanwhile.
      const bool inMemory = dynamic_cast<FileReceiveBuffer*>(&buffer) == nullptr;
      // A long one is counted where it is held.
      std::unique_ptr<HeldInputAccount::Reservation> counted;
      // A null reservation means that the limit is reached. A granted one lasts to the end of this
      // block, so it covers the whole wait for the answer.
      if (inMemory && !held && !(counted = heldAccount_->takeCommand(buffer.size()))) {
        ENGINE_LOG(QRNLOG_WARN, "readInputMessage: Too much input held for unauthenticated peers, closing");
        buffer.clear();
        return -1;
      }
      // On success this request is returned now and the messages queued during the wait by later
      // calls, so the order of arrival is kept.
      if (challengeClient(*io) != 0) {
        buffer.clear();
        readInputMessageQueue_.clear();  // what was held for an unknown peer goes
        return -1;
      }
      // A long request reaches the caller's buffer only now that the peer has passed.
      if (held && !request->deliver()) {
        ENGINE_LOG(QRNLOG_WARN, "Messenger::readInputMessage a held message could not be read back");
        buffer.clear();
        return -1;
      }
      // An empty message has done its part by starting the challenge; the next one is served, a
      // queued one first.
      if (buffer.size() == 0) continue;
    }
    if (compId) *compId = comp;
    if (reqId) *reqId = req;
    return 0;
  }
}

// Sends 32 random bytes in hex and compares the peer's HMAC of them with its own. The key itself
// does not travel, and as the bytes are drawn anew, an answer from an earlier connection does not
// fit. Returns 0 only when the two are equal.
int Messenger::challengeClient(IOHandler& io) {
  unsigned char nonce[32];
  if (!fillRandom(nonce, sizeof nonce)) {
    ENGINE_LOG(QRNLOG_WARN, "challengeClient: Unable to draw random bytes for the challenge");
    return -1;
  }
  XmlCommand req(kChallenge, 0u);
  req.addAttr("request", Hex::encode(nonce, true));
  std::string text = req.serialize(true);
  ENGINE_LOG(QRNLOG_DEBUG, "Sending Challenge request: %s", text.c_str());
  ACE_INT32 comp = 0, rid = AgentChallengeReqId;
  // Sent without going offline on failure: the -1 below leaves the closing to the caller.
  int r = send(text, &comp, &rid, false);
  if (r != 0) {
    ENGINE_LOG(QRNLOG_WARN, "challengeClient: Failed sending heartbeat challenge message: %d", r);
    return -1;
  }
  ENGINE_LOG(QRNLOG_DEBUG, "Waiting for challenge response");
  std::string answer;
  // The whole wait is bounded by the link time-out, however many messages come first.
  const std::chrono::seconds link = KDR_SSL_SockStream::linkIoTimeout();
  ACE_Time_Value deadline = ACE_OS::gettimeofday() + ACE_Time_Value(static_cast<time_t>(link.count()));
  for (;;) {
    // Files sent right behind the request come before the answer: held in memory while
    // they fit this connection's share, else in a file, within the held-input limits.
    std::unique_ptr<HeldBody> held(new HeldBody(heldAccount_, spillDir()));
    int c = 0, q = 0;
    io.setMaxMessageSize(0);
    io.setStallLimit(HeldInputBudget::stallLimit().count());
    ACE_Time_Value left = deadline - ACE_OS::gettimeofday();
    // Past the deadline 1 ms is left (1000 microseconds), enough to take an answer that is already
    // there. A negative time is not handed down.
    if (left <= ACE_Time_Value::zero) left = ACE_Time_Value(0, 1000);
    int rr = io.recvMessage(*held, &c, &q, &left);
    if (rr != 0) {
      ENGINE_LOG(QRNLOG_WARN, "challengeClient: Failed to receive a response to the challenge request: %d", rr);
      return -1;
    }
    if (!held->settle()) {
      ENGINE_LOG(QRNLOG_WARN, "challengeClient: Too much input before the challenge response, closing");
      return -1;
    }
    // An empty message is neither queued nor counted, but the deadline runs on.
    if (held->size() == 0) continue;
    // Anything else, or anything longer, is taken for a message sent ahead of the answer and
    // queued.
    if (held->size() <= kMaxUnauthenticatedMessage && held->startsWith("<challenge ")) {
      IOHandler::StringReceiveBuffer text(answer);
      held->copyTo(text);
      break;
    }
    // Bounds the number of queued messages besides their bytes: many tiny ones would stay below
    // the byte limits.
    if (readInputMessageQueue_.size() >= kMaxHeldDuringChallenge) {
      ENGINE_LOG(QRNLOG_WARN, "challengeClient: Too many messages before the challenge response, closing");
      return -1;
    }
    // The ids are kept with the body, so a later read returns it as if it had just arrived.
    readInputMessageQueue_.push_back(std::make_shared<MessagePayload>(std::move(held), c, q));
  }
  ENGINE_LOG(QRNLOG_DEBUG, "Received challenge response");
  std::unique_ptr<XmlCommand> x(XmlCommand::deserialize(answer));
  if (!x || x->name.empty()) {
    ENGINE_LOG(QRNLOG_WARN, "challengeClient: Challenge response could not be parsed as XML: %s", answer.c_str());
    return -1;
  }
  if (x->name != kChallenge) {
    ENGINE_LOG(QRNLOG_WARN, "challengeClient: Challenge response is '%s' but '%s' is expected", x->name.c_str(),
               kChallenge);
    return -1;
  }
  std::string resp;
  if (!x->findValue("response", resp, nullptr)) {
    ENGINE_LOG(QRNLOG_WARN, "challengeClient: Challenge response is missing the %s attribute", "response");
    return -1;
  }
  unsigned char got[32] = {0};
  if (!Hex::decode(resp, got)) {
    ENGINE_LOG(QRNLOG_WARN, "challengeClient: Unable to decode the response attribute (%s)", resp.c_str());
    return -1;
  }
  unsigned char want[32];
  if (EncHelper::hmacSha2(nonce, sizeof nonce, want, sizeof want) != 0) {
    ENGINE_LOG(QRNLOG_WARN, "challengeClient: Unable to calculate the HMAC-SHA2 of the random value");
    return -1;
  }
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so the time to a refusal
  // does not tell how many bytes were right.
  bool equal = CRYPTO_memcmp(want, got, sizeof want) == 0;
  // An ordinary memset of an array not read again may be left out by the compiler; this call is
  // not.
  OPENSSL_cleanse(want, sizeof want);
  if (!equal) {
    ENGINE_LOG(QRNLOG_WARN,
               "challengeClient: The challange failed, this client will not be trusted and the socket will be closed");
    XmlCommand fail(kChallenge, 0u);
    fail.addAttr("value", "failed");
    fail.addAttr("message", "Challenge response was not valid");
    ACE_INT32 zero = 0;
    // The peer is told why, but the connection ends either way, so a failure here is just logged.
    int s = send(fail.serialize(true), &zero, &zero, false);
    if (s != 0) ENGINE_LOG(QRNLOG_WARN, "challengeClient: Failed sending message about failed challenge to client: %d", s);
    return -1;
  }
  ENGINE_LOG(QRNLOG_INFO, "The session has successfully passed the challenge protocol");
  // From here on challengeRequired is false, and messages go into the caller's buffer without
  // being held first.
  bChallengeSuccess = true;
  if (admission_) admission_->passed();
  releaseThreadLogLines();
  return 0;
}

// The other end of challengeClient: decodes the value under "request" and returns its HMAC under
// "response". With 0 readInputMessage goes on to the next message, with -1 it gives up the read.
int Messenger::challengeResponse(const std::string& msg, IOHandler& /*io*/) {
  static const char* fn = "challengeResponse";
  std::unique_ptr<XmlCommand> x(XmlCommand::deserialize(msg));
  if (!x || x->name != kChallenge) {
    ENGINE_LOG(QRNLOG_WARN, "%s: Input message for challenge is not valid: %s", fn, msg.c_str());
    return -1;
  }
  std::string request;
  if (!x->findValue("request", request, nullptr)) {
    ENGINE_LOG(QRNLOG_WARN, "%s: Unable to find %s element in challenge: %s", fn, "request", msg.c_str());
    return -1;
  }
  ENGINE_LOG(QRNLOG_DEBUG, "Got challenge request: %s", request.c_str());
  unsigned char value[32] = {0};
  if (!Hex::decode(request, value)) {
    ENGINE_LOG(QRNLOG_WARN, "%s: Unable to decode the request value: %s", fn, request.c_str());
    return -1;
  }
  unsigned char digest[32];
  if (EncHelper::hmacSha2(value, sizeof value, digest, sizeof digest) != 0) {
    ENGINE_LOG(QRNLOG_WARN, "%s: Unable to calculate the HMAC-SHA2 of the request value %s", fn, request.c_str());
    return -1;
  }
  XmlCommand ans(kChallenge, 0u);
  ans.addAttr("response", Hex::encode(digest, true));
  std::string text = ans.serialize(true);
  ENGINE_LOG(QRNLOG_INFO, "Sending Challenge Response");
  ENGINE_LOG(QRNLOG_DEBUG, "Sending Challenge Response: %s", text.c_str());
  // The ids play no part: challengeClient knows the answer by its text.
  ACE_INT32 zero = 0;
  int r = send(text, &zero, &zero, false);
  if (r != 0) {
    ENGINE_LOG(QRNLOG_WARN, "%s: Failed sending challenge respone: %d", fn, r);
    return -1;
  }
  return 0;
}
