#pragma once

#include <ace/Event_Handler.h>
#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Time_Value.h>

#include <sys/types.h>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "qrn/common/framework/HeldInput.h"
#include "qrn/common/framework/IOHandler.h"
#include "qrn/common/framework/KDR_SSL_SockStream.h"

class Messenger;

// Control channel: component id and request ids.
constexpr ACE_INT32 HeartBeatCompId = 32603300;
constexpr ACE_INT32 AgentHeartBeatReqId = 0;
constexpr ACE_INT32 AgentLogMessageReqId = 1;
constexpr ACE_INT32 AbortReqId = 2;
constexpr ACE_INT32 AbortAckReqId = 3;
constexpr ACE_INT32 AgentProgressReqId = 4;
constexpr ACE_INT32 AgentDatacopiedReqId = 5;
constexpr ACE_INT32 AgentChallengeReqId = 6;

// Receiver of a messenger's events; every operation does nothing unless overridden.
class MessengerEventObserver {
 public:
  virtual ~MessengerEventObserver() = default;
  virtual void onInput(Messenger*, const std::string& /*body*/, ACE_INT32 /*compId*/, ACE_INT32 /*reqId*/) {}
  virtual void onClose(Messenger*) {}
  virtual void onTimeOut(Messenger*, const void* /*arg*/) {}
  virtual void onHeartBeat(Messenger*) {}
  virtual void onSignal(Messenger*, int /*signum*/, siginfo_t*, ucontext_t*) {}
  virtual void onCallBack(Messenger*) {}
  virtual void onProgressUpdate(Messenger*, ACE_INT32 /*percentage*/, const std::string& /*message*/,
                                const std::string& /*command*/, ACE_UINT64 /*duration*/, bool /*isCompleted*/) {}
  virtual void onHostStatsUpdate(Messenger*, ACE_UINT64 /*bytesCopied*/, double /*duration*/) {}
  virtual void onAbort(Messenger*, bool /*acknowledgement*/) {}
  // Whether the observer wants messages with an empty body.
  virtual bool notifyNullInputMsg() { return false; }
};

// A message endpoint on one reactor: frames, sends and receives messages, answers the
// control channel, queues ordinary messages for its observers, runs one timer.
class Messenger : public ACE_Event_Handler {
 public:
  enum ConnectedState { OFFLINE = 0, ONLINE = 1, AWAITING_RECONNECT = 2 };

  // Control channel (also at namespace scope above).
  static constexpr ACE_INT32 HeartBeatCompId = ::HeartBeatCompId;
  static constexpr ACE_INT32 AgentHeartBeatReqId = ::AgentHeartBeatReqId;
  static constexpr ACE_INT32 AgentLogMessageReqId = ::AgentLogMessageReqId;
  static constexpr ACE_INT32 AbortReqId = ::AbortReqId;
  static constexpr ACE_INT32 AbortAckReqId = ::AbortAckReqId;
  static constexpr ACE_INT32 AgentProgressReqId = ::AgentProgressReqId;
  static constexpr ACE_INT32 AgentDatacopiedReqId = ::AgentDatacopiedReqId;
  static constexpr ACE_INT32 AgentChallengeReqId = ::AgentChallengeReqId;

  // Before the peer has passed the challenge: the largest first command or challenge
  // answer, and the number of messages held while the answer is awaited. Files sent
  // right behind a request (one per volume of an image) are held within the
  // HeldInputBudget limits and its deadline; the count only bounds the bookkeeping.
  static constexpr uint64_t kMaxUnauthenticatedMessage = 64 * 1024;
  static constexpr size_t kMaxHeldDuringChallenge = 4096;

  // One received message waiting in a queue.
  class MessagePayload {
   public:
    MessagePayload(std::string&& msg, ACE_INT32 compId, ACE_INT32 reqId)
        : message(std::move(msg)), compId_(compId), reqId_(reqId) {}
    MessagePayload(std::unique_ptr<HeldBody> held, ACE_INT32 compId, ACE_INT32 reqId)
        : compId_(compId), reqId_(reqId), held_(std::move(held)) {}
    // A body held before the challenge: the data is there, not in getData().
    HeldBody* held() { return held_.get(); }
    std::string& getData() { return message; }
    ACE_INT32 getCompId() const { return compId_; }
    ACE_INT32 getReqId() const { return reqId_; }
    const char* data() const { return message.data(); }
    size_t size() const { return message.size(); }

   private:
    std::string message;
    ACE_INT32 compId_;
    ACE_INT32 reqId_;
    std::unique_ptr<HeldBody> held_;
  };
  typedef std::shared_ptr<MessagePayload> MessagePayloadPtr;

  Messenger(ACE_Reactor* reactor, ConnectedState state, IOHandler::protocolType protocol);
  virtual ~Messenger();

  // ACE_Event_Handler
  ACE_HANDLE get_handle() const override { return ACE_INVALID_HANDLE; }
  int handle_input(ACE_HANDLE fd = ACE_INVALID_HANDLE) override;
  int handle_output(ACE_HANDLE fd = ACE_INVALID_HANDLE) override;
  int handle_timeout(const ACE_Time_Value& now, const void* arg = nullptr) override;
  int handle_close(ACE_HANDLE fd, ACE_Reactor_Mask mask) override;
  int handle_signal(int signum, siginfo_t* info = nullptr, ucontext_t* context = nullptr) override;

  virtual void attachEventObserver(MessengerEventObserver* o);
  virtual void detachEventObserver(MessengerEventObserver* o);
  virtual ACE_HANDLE get_output_handle() const { return get_handle(); }
  virtual KDR_SSL_SockStream& get_sock_stream() { return invalid_stream_; }
  virtual KDR_SSL_SockStream* getSockStreamPtr() { return &invalid_stream_; }
  virtual bool isOnline() const { return state == ONLINE; }
  virtual bool isOffline() const { return state == OFFLINE; }
  virtual bool isAwaitingReconnect() const { return state == AWAITING_RECONNECT; }
  virtual int makeOnline();
  virtual int makeOffline(bool triggerCloseEvent);
  virtual void makeAwaitingReconnect() { state = AWAITING_RECONNECT; }
  virtual int queueCallBackEvent();
  virtual int send(const char* buf, ssize_t len, const ACE_INT32* compId, const ACE_INT32* reqId, bool makeoffline);
  virtual int send(const std::string& msg, const ACE_INT32* compId, const ACE_INT32* reqId, bool makeoffline);
  virtual int send(ACE_HANDLE fd, off_t* offset, uint64_t size, const ACE_INT32* compId, const ACE_INT32* reqId,
                   bool makeoffline);
  virtual int sendFile(const std::string& path, const ACE_INT32* compId, const ACE_INT32* reqId, bool makeoffline);
  virtual int recv(std::string& msg, ACE_INT32* compId, ACE_INT32* reqId, ACE_Time_Value* timeout);
  // `size`: the bytes written to the file; `received`: the body's own length, which a
  // short write (a full disk) leaves above it.
  virtual int recv(FILE* file, uint64_t* size, ACE_INT32* compId, ACE_INT32* reqId, ACE_Time_Value* timeout,
                   uint64_t* received = nullptr);
  virtual int sendHeartBeat(const std::string& msg, const ACE_INT32& reqId, bool makeoffline);
  virtual int sendAbort(const std::string& msg, bool makeoffline);
  virtual ACE_Reactor* getReactor() const { return reactor_; }
  virtual bool isMessageListEmpty();
  virtual void setSslMode(bool on) { ssl_mode_ = on; }
  virtual bool getSslMode() const { return ssl_mode_; }
  virtual bool scheduleTimer(const ACE_Time_Value& delay, const void* arg);
  virtual bool cancelTimer();
  virtual bool restartTimer();
  virtual bool isTimerTicking() const { return timerId != -1; }
  virtual ACE_Time_Value getTimerDelay() const { return timeoutDelay; }
  virtual int recv(IOHandler::ReceiveBuffer& buffer, ACE_INT32* compId, ACE_INT32* reqId, ACE_Time_Value* timeout);
  virtual std::unique_ptr<IOHandler> newIOHandler();
  virtual int readInputMessage(IOHandler::ReceiveBuffer& buffer, ACE_INT32* compId, ACE_INT32* reqId,
                               ACE_Time_Value* timeout);
  virtual ACE_Reactor_Mask getEventNotificationMask() const {
    return ACE_Event_Handler::READ_MASK | ACE_Event_Handler::WRITE_MASK | ACE_Event_Handler::TIMER_MASK |
           ACE_Event_Handler::SIGNAL_MASK;
  }

  // Messages read off the connection and not yet delivered (those held while the peer
  // answered the challenge among them): a connection handed to another messenger takes
  // them along. Leaves none here.
  std::list<MessagePayloadPtr> takeUndeliveredInput();
  // Messages of a connection handed to this messenger: read before anything more of the
  // connection itself. From any thread.
  void receiveHandedInput(std::list<MessagePayloadPtr> messages);

  int challengeClient(IOHandler& io);
  int challengeResponse(const std::string& msg, IOHandler& io);
  ConnectedState getState() const { return state; }
  IOHandler::protocolType getProtocol() const { return protocol; }
  bool challengePassed() const { return bChallengeSuccess; }
  // Whether a message read now must pass the challenge first.
  bool challengeRequired();
  // The connection's place among those that have not passed the challenge; left when
  // the peer passes.
  void setAdmission(UnauthenticatedPeers::Ticket* t) {
    admission_ = t;
    if (t) heldAccount_->setSource(t->source());
  }

 private:
  template <class F>
  int guardedSend(bool makeoffline, const char* what, F write, const ACE_INT32* compId, const ACE_INT32* reqId);

 protected:
  // Delivery helpers; callers hold listMutex.
  template <class F>
  void forEachObserver(F f);
  void notifyInput();
  int handleOneInput();
  bool moreInputBuffered();
  // Moves handed messages into the queue that readInputMessage reads first.
  void takeHandedInput();

  ConnectedState state;
  IOHandler::protocolType protocol;
  std::list<MessengerEventObserver*> observers;
  std::list<MessagePayloadPtr> messageList;
  std::list<MessagePayloadPtr> readInputMessageQueue_;
  bool bPrevMessageWasUpload_ = false;
  bool inputOutOfStep_ = false;  // a message was cut short: nothing more is read
  ACE_Recursive_Thread_Mutex listMutex;
  ACE_Recursive_Thread_Mutex ioMutex;
  ACE_Time_Value timeoutDelay = ACE_Time_Value::zero;
  const void* timerArg = nullptr;
  long timerId = -1;
  KDR_SSL_SockStream invalid_stream_;
  bool ssl_mode_ = false;
  std::atomic<bool> bChallengeSuccess{false};
  // Only a connection this agent opened answers the peer's challenge: on an accepted one
  // the answer would hand any caller our proof for a nonce it relays from elsewhere.
  bool answersChallenge_ = false;
  std::shared_ptr<HeldInputAccount> heldAccount_ = std::make_shared<HeldInputAccount>();
  UnauthenticatedPeers::Ticket* admission_ = nullptr;
  std::mutex handedMtx_;
  std::list<MessagePayloadPtr> handedInput_;  // guarded by handedMtx_
  std::atomic<bool> handedWaiting_{false};
  ACE_Reactor* reactor_;
};

// Random bytes for challenges; false when the system's generator fails.
bool fillRandom(void* buf, size_t len);
