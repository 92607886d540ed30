#pragma once
// The state machine of one job. A state finishes, the controller queues one reactor
// notification, and the next state runs on a later turn of the reactor, never from the
// stack of the state before it.

#include <atomic>
#include <csignal>
#include <memory>
#include <string>

#include <ace/Basic_Types.h>
#include <ace/os_include/os_ucontext.h>

#include "qrn/common/framework/ExecutionResult.h"

class ACE_Reactor;
class CallBackMessenger;
class Messenger;
template <class Controller>
class StateTransitionEventDispatcherT;

class BaseController {
 public:
  BaseController();
  BaseController(const BaseController&) = delete;
  BaseController& operator=(const BaseController&) = delete;
  virtual ~BaseController();

  virtual ACE_Reactor* getReactor() = 0;
  virtual int init(const char* commandText);
  virtual ExecutionResult doPrechecks(bool& flag);
  virtual int start();
  virtual int getQuitFlag() const { return quitFlag.load(); }
  virtual void setQuitFlag(int flag) { quitFlag.store(flag); }
  virtual void close() {}
  virtual void triggerStateChange();
  virtual void updateStatusAndQuit(ACE_INT32 errorCode) = 0;
  virtual void updateStatusAndQuit(ExecutionResult result);
  virtual void onStateTransition(Messenger* messenger);
  virtual int processExecutionResult(ExecutionResult result);
  virtual void onSignal(Messenger*, int, siginfo_t*, ucontext_t*) {}
  virtual void onClose(Messenger*) {}
  virtual ExecutionResult getLastStateExecResult() const { return lastStateExecResult; }
  virtual int createMessengers() { return 0; }
  virtual int configMessengers() { return 0; }
  virtual int createStates() { return 0; }
  virtual int configStates() { return 0; }
  virtual int configStateTransitionDispatcher();
  virtual void setupCancelMessenger() {}
  virtual void run() = 0;
  virtual void moveToNextState() {}
  virtual void moveToCleanupState() {}
  virtual void moveToStartState() {}
  virtual bool cleanupStateExists() { return false; }
  virtual bool restartableError(ExecutionResult) { return false; }
  // 0 with the whole file in `content`; 5582 when it cannot be opened or fully read.
  virtual int readFromFile(const std::string& path, std::string& content);

 private:
  // The transition channel: each queued call-back runs onStateTransition on the reactor's
  // thread. The reactor must outlive the controller.
  std::unique_ptr<StateTransitionEventDispatcherT<BaseController>> stateTransitionDispatcher;
  std::unique_ptr<CallBackMessenger> stateTransitionMessenger;
  std::atomic<int> quitFlag;

 protected:
  ExecutionResult lastStateExecResult;
};

class BaseState {
 public:
  explicit BaseState(BaseController* owner = nullptr) : controller(owner) {}
  virtual ~BaseState() = default;

  // RUNNING: ready to work; COMPLETED: nothing to do in this job; or a failure.
  virtual ExecutionResult config() = 0;
  // COMPLETED: done; RUNNING: waits for events and reports later; or a failure.
  virtual ExecutionResult enter() = 0;
  virtual void changeState() {
    if (controller) controller->triggerStateChange();
  }
  virtual void onInput(Messenger*, const std::string&, ACE_INT32, ACE_INT32) {}
  virtual void onClose(Messenger*) {}
  virtual void onTimeOut(Messenger*, const void*) {}
  virtual void onHeartBeat(Messenger*) {}
  virtual void onSignal(Messenger*, int, siginfo_t*, ucontext_t*) {}
  virtual void onCallBack(Messenger*) {}
  virtual void onAbort(Messenger*, bool) {}

 protected:
  BaseController* controller;
};
