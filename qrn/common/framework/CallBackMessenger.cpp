#include "qrn/common/framework/CallBackMessenger.h"

#include <ace/Reactor.h>

int CallBackMessenger::makeOnline() {
  if (state != ONLINE) {
    // There is no descriptor: the registration only ties the handler to the reactor.
    if (reactor_) reactor_->register_handler(this, getEventNotificationMask());
    state = ONLINE;
  }
  return 0;
}

int CallBackMessenger::makeOffline(bool triggerCloseEvent) {
  if (state == ONLINE) {
    ACE_Reactor_Mask m = getEventNotificationMask();
    if (!triggerCloseEvent) m |= ACE_Event_Handler::DONT_CALL;
    if (reactor_) reactor_->remove_handler(this, m);
    state = OFFLINE;
  }
  return 0;
}

int CallBackMessenger::queueCallBackEvent() { return reactor_->notify(this, ACE_Event_Handler::WRITE_MASK); }
