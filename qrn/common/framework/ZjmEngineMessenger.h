#pragma once

#include <ace/Basic_Types.h>
#include <ace/Time_Value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "qrn/common/framework/KDR_SSL_SockStream.h"
#include "qrn/common/framework/Messenger.h"

// A messenger over an already accepted stream; registers for input as soon as it exists.
class ReactiveSockMessenger : public Messenger {
 public:
  ReactiveSockMessenger(ACE_Reactor* reactor, KDR_SSL_SockStream& stream);
  ~ReactiveSockMessenger() override;

  int makeOffline(bool triggerCloseEvent) override;
  // Refused once retired.
  int makeOnline() override;
  // For the session's teardown: offline for good, out of the reactor whatever a
  // take-over left pending; nothing brings it online again.
  void retire();
  ACE_HANDLE get_handle() const override { return stream_.get_handle(); }
  // Takes over a new descriptor for the same session (the appliance reconnected). A
  // messenger that was online or awaiting the reconnect goes online on it at once; an
  // offline one registers it with its next makeOnline.
  virtual void set_handle(ACE_HANDLE fd) override;
  KDR_SSL_SockStream& get_sock_stream() override { return stream_; }
  KDR_SSL_SockStream* getSockStreamPtr() override { return &stream_; }
  // TLS stays on whatever is asked: only setSslModeForce can switch it off.
  void setSslMode(bool on) override;
  ACE_Reactor_Mask getEventNotificationMask() const override { return ACE_Event_Handler::READ_MASK; }
  virtual void setSslModeForce(bool on);

  // What a takeOverConnection did with the two connections.
  struct TakeOver {
    int oldFd = -1;   // this messenger's descriptor before
    int newFd = -1;   // the other stream's descriptor before (closed after)
    int usedFd = -1;  // this messenger's descriptor after
    bool sameFd = false;  // the new connection came in under the old number
  };
  // Moves the connection of `from` (the appliance's new connection) into this messenger,
  // from another thread than the one that serves it, while this one's sends and reads are
  // held (`suspended` runs then). An online or waiting messenger keeps its descriptor
  // number and reactor registration; an offline one gets a new number that its next
  // makeOnline registers. `from` is left holding nothing. Waits at most `patience` for
  // the messenger's locks; a blocked write on the old connection is cut short. 0, or -1
  // when the locks could not be had (nothing changed) or -2 when the TLS session could
  // not be bound to the descriptor.
  // `undelivered`: what the other messenger read off that connection and has not yet
  // delivered; it comes here ahead of the connection's further input.
  int takeOverConnection(KDR_SSL_SockStream& from, TakeOver& out, std::chrono::milliseconds patience,
                         const std::function<void()>& suspended,
                         std::list<MessagePayloadPtr> undelivered = std::list<MessagePayloadPtr>());
  // On the thread that serves the reactor, before it waits: the reactor's kernel set
  // forgot the descriptor when a take-over gave its number to the new connection.
  void refreshRegistration();
  // On the same thread, while its event loop runs: a connection handed to an offline
  // messenger goes online, and input the taken-over TLS session had already read off the
  // socket (it never makes the descriptor readable) is read here.
  void serveTakenOverInput();

 protected:
  // A connection has been taken over: wake whoever waits for one.
  virtual void connectionTakenOver() {}

  KDR_SSL_SockStream& stream_;
  std::atomic<bool> reregister_{false};
  std::atomic<bool> takenOverInput_{false};

 private:
  // Renews the reactor's entry for the descriptor's current file; callers hold listMutex.
  void renewRegistration();
  // The reactor still holds this handler for the descriptor (a removal failed).
  bool stillRegistered();

  bool retired_ = false;  // guarded by listMutex
};

// The job's messenger to the appliance: sends that wait for a reconnect, the job-end
// flag, and the agent's progress, data-copied and error messages.
class ZjmEngineMessenger : public ReactiveSockMessenger {
 public:
  static const int kReconnectRetries = 7;

  ZjmEngineMessenger(ACE_Reactor* reactor, KDR_SSL_SockStream& stream);

  virtual void setJobEndFlag(bool b);
  virtual bool isJobEndFlag() const { return quitJob_; }
  virtual int rsend(const std::string& msg);
  virtual int rsendHeartBeat();
  virtual int sendProgress(ACE_UINT32 percentage, std::string message, std::string command, ACE_UINT64 duration,
                           bool isCompleted);
  virtual int sendDataCopied(ACE_UINT64 bytes, double duration);
  virtual int sendErrorMessage(ACE_INT32 code, const std::string& message);
  virtual int sendErrorMessage(ACE_INT32 code, const std::string& message, const std::string& warning);

  using Messenger::send;
  int send(const char* buf, ssize_t len, const ACE_INT32* compId, const ACE_INT32* reqId,
           bool makeoffline) override;
  int send(const std::string& msg, const ACE_INT32* compId, const ACE_INT32* reqId, bool makeoffline) override;
  int send(ACE_HANDLE fd, off_t* offset, uint64_t size, const ACE_INT32* compId, const ACE_INT32* reqId,
           bool makeoffline) override;

  // The job has sent its last reply: the appliance expects nothing more of it, and no
  // reconnect or cancel reaches it.
  void markLastReplySent() { lastReplySent_ = true; }
  bool isLastReplySent() const { return lastReplySent_; }
  // A connection was handed over less than `d` ago and is still up.
  bool takenOverWithin(std::chrono::milliseconds d);

  // Pause between the attempts of rsend and rsendHeartBeat (5 seconds).
  void setReconnectWait(const ACE_Time_Value& t) { reconnectWait_ = t; }

 protected:
  void connectionTakenOver() override;

 private:
  // Waits the pause between two attempts; a connection taken over or the job-end flag
  // cuts it short. `seen` is the count of take-overs before the failed attempt.
  void waitForReconnect(unsigned seen);

  template <class F>
  int retrying(F attempt, const char* waitText, const char* okText, bool logJobEnd);
  template <class F>
  int guardedSend(bool makeoffline, const char* what, F write, const ACE_INT32* compId, const ACE_INT32* reqId);

  std::atomic<bool> quitJob_{false};
  std::atomic<bool> lastReplySent_{false};
  std::chrono::steady_clock::time_point lastTakeOver_;  // guarded by reconnectMtx_
  ACE_Time_Value reconnectWait_{5};
  std::mutex reconnectMtx_;
  std::condition_variable reconnectCv_;
  unsigned takeOvers_ = 0;  // guarded by reconnectMtx_
};
