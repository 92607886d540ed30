#include "qrn/common/framework/PollReactor.h"

#include <ace/Dev_Poll_Reactor.h>
#include <ace/Reactor.h>

#include "qrn/common/framework/KeyedPollReactor.h"

ACE_Reactor_Impl* newPollReactorImpl() { return new ACE_Dev_Poll_Reactor; }

uint64_t pollReactorBytes(uint64_t openFileLimit) {
  // An entry is a handler pointer, a mask and two flags.
  const uint64_t entry = sizeof(void*) + sizeof(ACE_Reactor_Mask) + sizeof(void*);
  return openFileLimit * entry;
}

ACE_Reactor* newPollReactor() {
  ACE_Reactor* reactor = new ACE_Reactor(newPollReactorImpl(), true);
  // A signal (SIGTERM on its way to the main thread) only interrupts the wait, which goes
  // on, rather than ending it with an error line.
  reactor->restart(true);
  return reactor;
}

ACE_Reactor* newSessionReactor() {
  ACE_Reactor* reactor = new ACE_Reactor(new KeyedPollReactor, true);
  reactor->restart(true);
  return reactor;
}

uint64_t sessionReactorBytes() {
  // A session registers its connection and a handler or two of its job.
  return KeyedPollReactor::fixedBytes() + 8 * KeyedPollReactor::bytesPerHandler();
}

void serveReactor(ACE_Reactor* reactor, const ACE_Time_Value& wait) {
  // Bounded, so that a flood on one reactor does not starve the other of a session.
  const int kMaxDueEvents = 256;
  ACE_Time_Value w(wait);
  if (reactor->handle_events(w) <= 0) return;
  for (int i = 0; i < kMaxDueEvents; ++i) {
    ACE_Time_Value none(ACE_Time_Value::zero);
    if (reactor->handle_events(none) <= 0) return;
  }
}
