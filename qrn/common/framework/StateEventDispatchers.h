#pragma once
// Observers that hand messenger events to the job state machine. They are templates over
// the state and controller types so that this layer does not depend on the job
// framework; the job framework uses the two aliases at the end.

#include "qrn/common/framework/Messenger.h"

// Forwards a messenger's events to one job state (not owned).
template <class State>
class StateMessengerEventDispatcherT : public MessengerEventObserver {
 public:
  StateMessengerEventDispatcherT(State* state, bool ignoreNullMsgs)
      : stateObject(state), ignoreNullMsgs(ignoreNullMsgs) {}

  void onInput(Messenger* m, const std::string& body, ACE_INT32 compId, ACE_INT32 reqId) override {
    stateObject->onInput(m, body, compId, reqId);
  }
  void onClose(Messenger* m) override { stateObject->onClose(m); }
  void onTimeOut(Messenger* m, const void* arg) override { stateObject->onTimeOut(m, arg); }
  void onHeartBeat(Messenger* m) override { stateObject->onHeartBeat(m); }
  void onSignal(Messenger* m, int signum, siginfo_t* info, ucontext_t* ctx) override {
    stateObject->onSignal(m, signum, info, ctx);
  }
  void onCallBack(Messenger* m) override { stateObject->onCallBack(m); }
  bool notifyNullInputMsg() override { return !ignoreNullMsgs; }

 private:
  State* stateObject;
  bool ignoreNullMsgs;
};

// Turns call-back events into the controller's state transitions.
template <class Controller>
class StateTransitionEventDispatcherT : public MessengerEventObserver {
 public:
  explicit StateTransitionEventDispatcherT(Controller& controller) : baseController(controller) {}
  void onCallBack(Messenger* m) override { baseController.onStateTransition(m); }

 private:
  Controller& baseController;
};

class BaseState;
class BaseController;
using StateMessengerEventDispatcher = StateMessengerEventDispatcherT<BaseState>;
using StateTransitionEventDispatcher = StateTransitionEventDispatcherT<BaseController>;
