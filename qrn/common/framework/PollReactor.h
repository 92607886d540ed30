#pragma once
#include <cstdint>

// Reactors on epoll. The select-based default takes no descriptor at or above FD_SETSIZE
// (1024) and aborts the whole process when one shows up; these take any descriptor the
// open-file limit allows.

class ACE_Reactor;
class ACE_Reactor_Impl;

// Sized for the open-file limit in force when called: raise the limit first.
ACE_Reactor_Impl* newPollReactorImpl();
// A reactor that owns its implementation.
ACE_Reactor* newPollReactor();

// Memory one such reactor holds resident from its creation: its handler table has an
// entry for every descriptor number the open-file limit allows, used or not.
uint64_t pollReactorBytes(uint64_t openFileLimit);

// A reactor for one session's thread: its table is keyed by descriptor, so what it holds
// does not grow with the open-file limit (KeyedPollReactor.h).
ACE_Reactor* newSessionReactor();
// What one such reactor holds with a session's few handlers.
uint64_t sessionReactorBytes();

class ACE_Time_Value;
// Waits up to `wait` for an event, then serves the events already due. The epoll reactor
// dispatches one event per call and expired timers first: a loop of single timed calls
// would starve input behind a short repeating timer.
void serveReactor(ACE_Reactor* reactor, const ACE_Time_Value& wait);
