#pragma once

#include "qrn/common/framework/Messenger.h"

// A messenger without a connection whose only event is the call-back queued through
// queueCallBackEvent and delivered on the reactor's thread.
class CallBackMessenger : public Messenger {
 public:
  explicit CallBackMessenger(ACE_Reactor* reactor) : Messenger(reactor, OFFLINE, IOHandler::UNKNOWN) {}
  int makeOnline() override;
  int makeOffline(bool triggerCloseEvent) override;
  int queueCallBackEvent() override;
  ACE_Reactor_Mask getEventNotificationMask() const override { return ACE_Event_Handler::WRITE_MASK; }
};
