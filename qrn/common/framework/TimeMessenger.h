#pragma once

#include "qrn/common/framework/Messenger.h"

// A messenger without a connection, used only for its reactor timer.
class TimeMessenger : public Messenger {
 public:
  explicit TimeMessenger(ACE_Reactor* reactor) : Messenger(reactor, OFFLINE, IOHandler::UNKNOWN) {}
  int makeOnline() override {
    state = ONLINE;
    return 0;
  }
  // A scheduled timer keeps running; cancelTimer stops it.
  int makeOffline(bool /*triggerCloseEvent*/) override {
    state = OFFLINE;
    return 0;
  }
  ACE_Reactor_Mask getEventNotificationMask() const override { return ACE_Event_Handler::TIMER_MASK; }
};
