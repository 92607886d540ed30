/*
 * Serves ACE event handlers from an epoll set, a timer queue and a queue of notices, on one
 * thread. Registration calls change table_ under mtx_ and carry the change into the epoll set;
 * handle_events waits there, looks each ready descriptor up again and makes the upcall with mtx_
 * let go. wakeFd_, an eventfd in the same set, ends a wait when another thread posts a notice,
 * schedules a timer or deactivates the reactor. A table entry and a queued notice each hold a
 * reference on their handler, given back once the entry or notice is gone. The constructor already
 * calls open, and initialized() tells whether it worked.
 */
#include "qrn/common/framework/KeyedPollReactor.h"

#include <ace/ACE.h>
#include <ace/Event_Handler.h>
#include <ace/Functor.h>
#include <ace/Handle_Set.h>
#include <ace/OS_NS_Thread.h>
#include <ace/Reactor.h>
#include <ace/Thread.h>
#include <ace/Timer_Heap.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace {

// The bits that need a descriptor watched. Once an entry has none of them left, removeLocked drops
// it, so a leftover timer or signal bit does not keep it alive.
constexpr ACE_Reactor_Mask kIoMasks = ACE_Event_Handler::READ_MASK | ACE_Event_Handler::WRITE_MASK |
                                      ACE_Event_Handler::EXCEPT_MASK | ACE_Event_Handler::ACCEPT_MASK |
                                      ACE_Event_Handler::CONNECT_MASK;

// EPOLLET is not set, so the events are level-triggered: input a handler leaves unread is reported
// again by the next wait. READ_MASK | WRITE_MASK gives EPOLLIN | EPOLLOUT. A mask without I/O bits
// gives 0, for which the kernel still reports EPOLLERR and EPOLLHUP.
uint32_t epollEvents(ACE_Reactor_Mask mask) {
  uint32_t ev = 0;
  if (mask & (ACE_Event_Handler::READ_MASK | ACE_Event_Handler::ACCEPT_MASK)) ev |= EPOLLIN;
  if (mask & ACE_Event_Handler::CONNECT_MASK) ev |= EPOLLIN | EPOLLOUT;
  if (mask & ACE_Event_Handler::WRITE_MASK) ev |= EPOLLOUT;
  if (mask & ACE_Event_Handler::EXCEPT_MASK) ev |= EPOLLPRI;
  return ev;
}

int fail(int err) {
  errno = err;
  return -1;
}

}  // namespace

KeyedPollReactor::KeyedPollReactor() { open(0); }

// Handlers still registered get their handle_close from here, so they must still exist when the
// reactor goes.
KeyedPollReactor::~KeyedPollReactor() { close(); }

int KeyedPollReactor::open(size_t, bool restart, ACE_Sig_Handler*, ACE_Timer_Queue* tq, int, ACE_Reactor_Notify*) {
  // An open reactor must be closed before it is opened again; otherwise its descriptors and table
  // would be lost.
  if (epoll_ >= 0) return fail(EBUSY);
  restart_ = restart;
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) return -1;
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  // handle_events tells a wake from a handler's event by this number.
  ev.data.fd = wakeFd_;
  if (wakeFd_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeFd_, &ev) != 0) {
    // The system calls in close() may overwrite errno, so the cause is kept across it.
    const int err = errno;
    close();
    return fail(err);
  }
  // A queue passed in stays the caller's; close() deletes only the heap made here.
  if (tq) {
    timers_ = tq;
  } else {
    timers_ = new (std::nothrow) ACE_Timer_Heap;
    ownTimers_ = true;
    if (!timers_) {
      close();
      return fail(ENOMEM);
    }
  }
  deactivated_ = false;
  return 0;
}

int KeyedPollReactor::close() {
  // A second close finds nothing to do, so the destructor may follow an explicit one.
  if (epoll_ < 0 && wakeFd_ < 0 && !timers_) return 0;
  // As the library's reactors do: what is still registered gets its handle_close.
  std::unordered_map<ACE_HANDLE, Entry> left;
  std::deque<Notice> notices;
  {
    // Both containers are emptied under the lock and the upcalls made after it: mtx_ is not
    // recursive, and a handle_close may well call the reactor. A remove_handler from there finds
    // the table empty and gets ENOENT.
    std::lock_guard<std::mutex> g(mtx_);
    left.swap(table_);
    notices.swap(notices_);
  }
  for (const Notice& n : notices)
    if (n.handler) n.handler->remove_reference();
  for (auto& e : left) {
    e.second.handler->handle_close(e.first, e.second.mask);
    e.second.handler->remove_reference();
  }
  // After the upcalls, since a handle_close may still cancel its timers.
  if (ownTimers_) delete timers_;
  timers_ = nullptr;
  ownTimers_ = false;
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (epoll_ >= 0) ::close(epoll_);
  wakeFd_ = epoll_ = -1;
  return 0;
}

bool KeyedPollReactor::initialized() { return epoll_ >= 0 && timers_ != nullptr; }

// The number of descriptors the process may have, not what is registered; handlerCount gives that.
size_t KeyedPollReactor::size() const { return static_cast<size_t>(ACE::max_handles()); }

size_t KeyedPollReactor::handlerCount() {
  std::lock_guard<std::mutex> g(mtx_);
  return table_.size();
}

uint64_t KeyedPollReactor::fixedBytes() {
  // The object, the timer heap's first nodes and the table's first buckets.
  return sizeof(KeyedPollReactor) + 8192;
}

uint64_t KeyedPollReactor::bytesPerHandler() {
  // A node of the table: the key, the entry, the link and the bucket.
  return sizeof(std::pair<const ACE_HANDLE, Entry>) + 3 * sizeof(void*);
}

// Adds 1 to the eventfd's counter, which keeps it readable until handle_events reads it. Several
// wakes before that read merge into one. A full counter fails with EAGAIN, but the descriptor is
// readable then anyway, so the result is not looked at.
void KeyedPollReactor::wake() {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  ssize_t r;
  do {
    r = ::write(wakeFd_, &one, sizeof one);
  } while (r < 0 && errno == EINTR);
}

// ---------------------------------------------------------------- registration

int KeyedPollReactor::applyLocked(ACE_HANDLE handle, const Entry& e) {
  epoll_event ev{};
  // A suspended handler stays in the kernel's set with no events asked for. Errors and hang-ups
  // are reported even so, which is why dispatchIo checks the flag again.
  ev.events = e.suspended ? 0 : epollEvents(e.mask);
  ev.data.fd = handle;
  if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, handle, &ev) == 0) return 0;
  // Not in the kernel's set (a new file under the number drops the old entry): add it.
  if (errno == ENOENT && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, handle, &ev) == 0) return 0;
  return -1;
}

// The caller holds mtx_. The kernel comes first and the table second, so a descriptor epoll
// refuses (a regular file gives EPERM) leaves the table as it was.
int KeyedPollReactor::registerLocked(ACE_HANDLE handle, ACE_Event_Handler* eh, ACE_Reactor_Mask mask) {
  if (handle == ACE_INVALID_HANDLE || handle < 0 || eh == nullptr || epoll_ < 0) return fail(EINVAL);
  auto it = table_.find(handle);
  if (it != table_.end()) {
    // Another handler's descriptor is not taken over; the same handler adds to its mask.
    if (it->second.handler != eh) return fail(EEXIST);
    // The old mask that comes back on success is turned into 0. READ_MASK registered first and
    // WRITE_MASK now gives an entry with both, and no second reference is taken.
    return maskOpsLocked(handle, mask, ACE_Reactor::ADD_MASK) == -1 ? -1 : 0;
  }
  // DONT_CALL tells a removal to skip handle_close; it is no event, so it is not stored.
  Entry e{eh, mask & ~ACE_Event_Handler::DONT_CALL, false};
  epoll_event ev{};
  ev.events = epollEvents(e.mask);
  ev.data.fd = handle;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, handle, &ev) != 0) {
    // Left there by a file closed and reopened under the number: renew it.
    if (errno != EEXIST || ::epoll_ctl(epoll_, EPOLL_CTL_MOD, handle, &ev) != 0) return -1;
  }
  try {
    table_.emplace(handle, e);
  } catch (const std::bad_alloc&) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, handle, nullptr);
    return fail(ENOMEM);
  }
  // One reference for each entry, not for each event. removeAndClose or close() gives it back. ACE
  // counts only for handlers whose reference counting policy is enabled.
  eh->add_reference();
  return 0;
}

int KeyedPollReactor::register_handler(ACE_Event_Handler* eh, ACE_Reactor_Mask mask) {
  if (!eh) return fail(EINVAL);
  return register_handler(eh->get_handle(), eh, mask);
}

int KeyedPollReactor::register_handler(ACE_HANDLE io_handle, ACE_Event_Handler* eh, ACE_Reactor_Mask mask) {
  std::lock_guard<std::mutex> g(mtx_);
  return registerLocked(io_handle, eh, mask);
}

int KeyedPollReactor::register_handler(ACE_HANDLE, ACE_HANDLE io_handle, ACE_Event_Handler* eh,
                                       ACE_Reactor_Mask mask) {
  return register_handler(io_handle, eh, mask);
}

int KeyedPollReactor::register_handler(const ACE_Handle_Set& handles, ACE_Event_Handler* eh, ACE_Reactor_Mask mask) {
  // Stops at the first failure; handles registered before it stay registered.
  ACE_Handle_Set_Iterator it(handles);
  for (ACE_HANDLE h; (h = it()) != ACE_INVALID_HANDLE;)
    if (register_handler(h, eh, mask) == -1) return -1;
  return 0;
}

int KeyedPollReactor::register_handler(int, ACE_Event_Handler*, ACE_Sig_Action*, ACE_Event_Handler**,
                                       ACE_Sig_Action*) {
  return fail(ENOTSUP);
}

int KeyedPollReactor::register_handler(const ACE_Sig_Set&, ACE_Event_Handler*, ACE_Sig_Action*) {
  return fail(ENOTSUP);
}

// The caller holds mtx_, and makes the upcall and drops the reference after letting it go. Returns
// 1 when the entry went, 0 when an I/O bit is left, -1 when there was none. Of READ_MASK |
// WRITE_MASK, taking WRITE_MASK off returns 0, and READ_MASK after it returns 1.
int KeyedPollReactor::removeLocked(ACE_HANDLE handle, ACE_Reactor_Mask mask, ACE_Event_Handler** closeFor) {
  *closeFor = nullptr;
  auto it = table_.find(handle);
  if (it == table_.end()) return fail(ENOENT);
  Entry& e = it->second;
  ACE_Event_Handler* eh = e.handler;
  e.mask &= ~(mask & ~ACE_Event_Handler::DONT_CALL);
  const bool whole = (e.mask & kIoMasks) == 0;
  if (whole) {
    // Out of the table whatever the kernel says: a descriptor whose file changed has no
    // entry there any more, and the handler must not stay behind.
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, handle, nullptr);
    table_.erase(it);
  } else {
    applyLocked(handle, e);
  }
  // A partial removal is followed by handle_close as well, not only the last one.
  if (!(mask & ACE_Event_Handler::DONT_CALL)) *closeFor = eh;
  // The reference the table held goes after the handle_close, by the caller.
  return whole ? 1 : 0;
}

int KeyedPollReactor::removeAndClose(ACE_HANDLE handle, ACE_Reactor_Mask mask) {
  ACE_Event_Handler* closeFor = nullptr;
  ACE_Event_Handler* removed = nullptr;
  int r;
  {
    std::lock_guard<std::mutex> g(mtx_);
    auto it = table_.find(handle);
    // Read before removeLocked, which may erase the entry.
    if (it != table_.end()) removed = it->second.handler;
    r = removeLocked(handle, mask, &closeFor);
  }
  if (r == -1) return -1;
  // Made without mtx_, because a handler may call the reactor from here: Messenger::handle_close
  // goes on to remove_handler.
  if (closeFor) closeFor->handle_close(handle, mask & ~ACE_Event_Handler::DONT_CALL);
  // Comes last, since dropping the last reference may delete the handler.
  if (r == 1) removed->remove_reference();
  return 0;
}

int KeyedPollReactor::remove_handler(ACE_Event_Handler* eh, ACE_Reactor_Mask mask) {
  if (!eh) return fail(EINVAL);
  const ACE_HANDLE handle = eh->get_handle();
  {
    std::lock_guard<std::mutex> g(mtx_);
    auto it = table_.find(handle);
    // The number may have been closed and taken by another handler's descriptor; that handler must
    // not be removed in place of eh.
    if (it == table_.end() || it->second.handler != eh) return fail(ENOENT);
  }
  return removeAndClose(handle, mask);
}

int KeyedPollReactor::remove_handler(ACE_HANDLE handle, ACE_Reactor_Mask mask) { return removeAndClose(handle, mask); }

int KeyedPollReactor::remove_handler(const ACE_Handle_Set& handle_set, ACE_Reactor_Mask mask) {
  ACE_Handle_Set_Iterator it(handle_set);
  int result = 0;
  // Unlike the registration of a set, this goes on after a failure and reports it at the end.
  for (ACE_HANDLE h; (h = it()) != ACE_INVALID_HANDLE;)
    if (remove_handler(h, mask) == -1) result = -1;
  return result;
}

int KeyedPollReactor::remove_handler(int, ACE_Sig_Action*, ACE_Sig_Action*, int) { return fail(ENOTSUP); }

int KeyedPollReactor::remove_handler(const ACE_Sig_Set&) { return fail(ENOTSUP); }

int KeyedPollReactor::setSuspended(ACE_HANDLE handle, bool suspended) {
  std::lock_guard<std::mutex> g(mtx_);
  auto it = table_.find(handle);
  if (it == table_.end()) return fail(ENOENT);
  // The mask is kept while suspended, so a resume brings back the same events.
  it->second.suspended = suspended;
  return applyLocked(handle, it->second);
}

int KeyedPollReactor::setSuspended(const ACE_Handle_Set* handles, bool suspended) {
  // The handles are collected first because the call for a single handle locks mtx_ itself. When
  // all were asked for, one removed in between gives ENOENT, so the result is 0 in that case.
  std::vector<ACE_HANDLE> which;
  if (handles) {
    ACE_Handle_Set_Iterator it(*handles);
    for (ACE_HANDLE h; (h = it()) != ACE_INVALID_HANDLE;) which.push_back(h);
  } else {
    std::lock_guard<std::mutex> g(mtx_);
    for (const auto& e : table_) which.push_back(e.first);
  }
  int result = 0;
  for (ACE_HANDLE h : which)
    if (setSuspended(h, suspended) == -1) result = -1;
  return handles ? result : 0;
}

int KeyedPollReactor::suspend_handler(ACE_Event_Handler* eh) { return eh ? setSuspended(eh->get_handle(), true) : fail(EINVAL); }
int KeyedPollReactor::suspend_handler(ACE_HANDLE handle) { return setSuspended(handle, true); }
int KeyedPollReactor::suspend_handler(const ACE_Handle_Set& handles) { return setSuspended(&handles, true); }
int KeyedPollReactor::suspend_handlers() { return setSuspended(nullptr, true); }
int KeyedPollReactor::resume_handler(ACE_Event_Handler* eh) { return eh ? setSuspended(eh->get_handle(), false) : fail(EINVAL); }
int KeyedPollReactor::resume_handler(ACE_HANDLE handle) { return setSuspended(handle, false); }
int KeyedPollReactor::resume_handler(const ACE_Handle_Set& handles) { return setSuspended(&handles, false); }
int KeyedPollReactor::resume_handlers() { return setSuspended(nullptr, false); }
// Handlers are not suspended around their upcalls, so there is nothing for them to resume.
int KeyedPollReactor::resumable_handler() { return 0; }
bool KeyedPollReactor::uses_event_associations() { return false; }

// The caller holds mtx_. Returns the mask from before the change: with READ_MASK stored, adding
// WRITE_MASK returns READ_MASK and leaves both. Clearing the last bit erases nothing and makes no
// handle_close, unlike removeLocked.
int KeyedPollReactor::maskOpsLocked(ACE_HANDLE handle, ACE_Reactor_Mask mask, int ops) {
  auto it = table_.find(handle);
  if (it == table_.end()) return fail(ENOENT);
  Entry& e = it->second;
  const ACE_Reactor_Mask old = e.mask;
  mask &= ~ACE_Event_Handler::DONT_CALL;
  switch (ops) {
    case ACE_Reactor::GET_MASK:
      return static_cast<int>(old);
    case ACE_Reactor::SET_MASK:
      e.mask = mask;
      break;
    case ACE_Reactor::ADD_MASK:
      e.mask |= mask;
      break;
    case ACE_Reactor::CLR_MASK:
      e.mask &= ~mask;
      break;
    default:
      return fail(EINVAL);
  }
  // Applied even when unchanged: it renews the kernel's entry for a new file under the
  // same number.
  if (applyLocked(handle, e) != 0) return -1;
  return static_cast<int>(old);
}

int KeyedPollReactor::mask_ops(ACE_Event_Handler* eh, ACE_Reactor_Mask mask, int ops) {
  if (!eh) return fail(EINVAL);
  // One lock covers the check of the owner and the change, so the entry checked is the entry
  // changed.
  std::lock_guard<std::mutex> g(mtx_);
  auto it = table_.find(eh->get_handle());
  if (it == table_.end() || it->second.handler != eh) return fail(ENOENT);
  return maskOpsLocked(eh->get_handle(), mask, ops);
}

int KeyedPollReactor::mask_ops(ACE_HANDLE handle, ACE_Reactor_Mask mask, int ops) {
  std::lock_guard<std::mutex> g(mtx_);
  return maskOpsLocked(handle, mask, ops);
}

// Adds events to a handler already registered; an unknown one gives ENOENT and is not registered
// by this.
int KeyedPollReactor::schedule_wakeup(ACE_Event_Handler* eh, ACE_Reactor_Mask m) {
  return mask_ops(eh, m, ACE_Reactor::ADD_MASK) == -1 ? -1 : 0;
}
int KeyedPollReactor::schedule_wakeup(ACE_HANDLE h, ACE_Reactor_Mask m) {
  return mask_ops(h, m, ACE_Reactor::ADD_MASK) == -1 ? -1 : 0;
}
int KeyedPollReactor::cancel_wakeup(ACE_Event_Handler* eh, ACE_Reactor_Mask m) {
  return mask_ops(eh, m, ACE_Reactor::CLR_MASK) == -1 ? -1 : 0;
}
int KeyedPollReactor::cancel_wakeup(ACE_HANDLE h, ACE_Reactor_Mask m) {
  return mask_ops(h, m, ACE_Reactor::CLR_MASK) == -1 ? -1 : 0;
}

int KeyedPollReactor::ready_ops(ACE_Event_Handler*, ACE_Reactor_Mask, int) { return fail(ENOTSUP); }
int KeyedPollReactor::ready_ops(ACE_HANDLE, ACE_Reactor_Mask, int) { return fail(ENOTSUP); }

ACE_Event_Handler* KeyedPollReactor::find_handler(ACE_HANDLE handle) {
  std::lock_guard<std::mutex> g(mtx_);
  auto it = table_.find(handle);
  if (it == table_.end()) return nullptr;
  // The caller must give this reference back. It is taken under mtx_, so a removal on another
  // thread cannot drop the last one first.
  it->second.handler->add_reference();
  return it->second.handler;
}

int KeyedPollReactor::handler(ACE_HANDLE handle, ACE_Reactor_Mask mask, ACE_Event_Handler** eh) {
  std::lock_guard<std::mutex> g(mtx_);
  auto it = table_.find(handle);
  mask &= ~ACE_Event_Handler::DONT_CALL;
  // Each bit asked for must be there: READ_MASK | WRITE_MASK against an entry with READ_MASK alone
  // gives -1. A mask of 0 matches a registered handle whatever its events.
  if (it == table_.end() || (it->second.mask & mask) != mask) return -1;
  if (eh) {
    *eh = it->second.handler;
    it->second.handler->add_reference();
  }
  return 0;
}

int KeyedPollReactor::handler(int, ACE_Event_Handler**) { return fail(ENOTSUP); }

// ---------------------------------------------------------------- timers

int KeyedPollReactor::timer_queue(ACE_Timer_Queue* tq) {
  // No timer is carried over to the new queue. Null asks for a fresh heap that the reactor owns.
  if (ownTimers_) delete timers_;
  ownTimers_ = tq == nullptr;
  timers_ = tq ? tq : new (std::nothrow) ACE_Timer_Heap;
  return timers_ ? 0 : fail(ENOMEM);
}

ACE_Timer_Queue* KeyedPollReactor::timer_queue() const { return timers_; }

long KeyedPollReactor::schedule_timer(ACE_Event_Handler* eh, const void* arg, const ACE_Time_Value& delay,
                                      const ACE_Time_Value& interval) {
  if (!timers_ || !eh) return fail(EINVAL);
  // The queue holds absolute times of its own clock: a delay of 5 s at 100 s is due at 105 s.
  const long id = timers_->schedule(eh, arg, timers_->gettimeofday() + delay, interval);
  // A wait already under way learns of an earlier timer.
  if (id != -1 && !ACE_OS::thr_equal(ACE_Thread::self(), owner_)) wake();
  return id;
}

int KeyedPollReactor::reset_timer_interval(long timer_id, const ACE_Time_Value& interval) {
  return timers_ ? timers_->reset_interval(timer_id, interval) : fail(EINVAL);
}

int KeyedPollReactor::cancel_timer(ACE_Event_Handler* eh, int dont_call_handle_close) {
  return timers_ && eh ? timers_->cancel(eh, dont_call_handle_close) : 0;
}

int KeyedPollReactor::cancel_timer(long timer_id, const void** arg, int dont_call_handle_close) {
  return timers_ ? timers_->cancel(timer_id, arg, dont_call_handle_close) : 0;
}

// ---------------------------------------------------------------- notifications

int KeyedPollReactor::notify(ACE_Event_Handler* eh, ACE_Reactor_Mask mask, ACE_Time_Value*) {
  if (wakeFd_ < 0) return fail(EINVAL);
  // A null handler queues nothing and just ends a wait.
  if (eh) {
    std::lock_guard<std::mutex> g(mtx_);
    try {
      notices_.push_back(Notice{eh, mask});
    } catch (const std::bad_alloc&) {
      return fail(ENOMEM);
    }
    // Still under mtx_, so dispatchNotices cannot pop the notice and give the reference back
    // before it is taken.
    eh->add_reference();
  }
  // After the notice is queued: a wake sent first could be used up on an empty queue, and the
  // notice would lie there until some other event.
  wake();
  return 0;
}

// A negative number means no limit. 0 would serve nothing, so it becomes 1.
void KeyedPollReactor::max_notify_iterations(int n) { maxNotices_ = n == 0 ? 1 : n; }

int KeyedPollReactor::max_notify_iterations() { return maxNotices_; }

// Returns the number of notices erased, not of those trimmed: one for READ_MASK | WRITE_MASK
// purged of READ_MASK stays for WRITE_MASK and is not counted.
int KeyedPollReactor::purge_pending_notifications(ACE_Event_Handler* eh, ACE_Reactor_Mask mask) {
  std::vector<ACE_Event_Handler*> gone;
  {
    std::lock_guard<std::mutex> g(mtx_);
    for (auto it = notices_.begin(); it != notices_.end();) {
      if (it->handler && (eh == nullptr || it->handler == eh) && (it->mask & mask)) {
        it->mask &= ~mask;
        if (it->mask == 0) {
          gone.push_back(it->handler);
          it = notices_.erase(it);
          continue;
        }
      }
      ++it;
    }
  }
  // Outside the lock, because the last reference may run a destructor that calls the reactor, as
  // Messenger's does with this very method.
  for (ACE_Event_Handler* h : gone) h->remove_reference();
  return static_cast<int>(gone.size());
}

// Takes one notice at a time, so that an upcall may post or purge others. Each gets one upcall:
// READ_MASK goes before WRITE_MASK, and whatever has neither ends in handle_exception.
int KeyedPollReactor::dispatchNotices() {
  const int limit = maxNotices_ > 0 ? maxNotices_ : INT_MAX;
  int served = 0;
  while (served < limit) {
    Notice n;
    {
      std::lock_guard<std::mutex> g(mtx_);
      if (notices_.empty()) return served;
      n = notices_.front();
      notices_.pop_front();
    }
    int r;
    if (n.mask & ACE_Event_Handler::READ_MASK)
      r = n.handler->handle_input(ACE_INVALID_HANDLE);
    else if (n.mask & ACE_Event_Handler::WRITE_MASK)
      r = n.handler->handle_output(ACE_INVALID_HANDLE);
    else
      r = n.handler->handle_exception(ACE_INVALID_HANDLE);
    // The invalid handle tells the handler that no descriptor is meant; its registration is left
    // alone.
    if (r == -1) n.handler->handle_close(ACE_INVALID_HANDLE, ACE_Event_Handler::EXCEPT_MASK);
    n.handler->remove_reference();
    ++served;
  }
  // The rest on the next turn.
  std::lock_guard<std::mutex> g(mtx_);
  // The eventfd was emptied before this ran, so a backlog needs a new wake or the next wait would
  // sleep on it. With a limit of 10, 25 notices take turns of 10, 10 and 5.
  if (!notices_.empty()) wake();
  return served;
}

// ---------------------------------------------------------------- the event loop

int KeyedPollReactor::expireTimers() {
  // One at a time, the queue's lock let go for each upcall: a handler may take locks that
  // a thread scheduling a timer holds.
  ACE_Noop_Command none;
  int served = 0;
  // At most 64 in one call, so it ends even if timers fall due as fast as they are served. Those
  // left make the next time-out 0.
  for (int i = 0; i < 64 && timers_->expire_single(none) > 0; ++i) ++served;
  return served;
}

// Serves one kind of event for a descriptor in a turn: output, then exception, then input.
// Whatever else is ready is reported again by the next wait. Returns 1 when something was served.
int KeyedPollReactor::dispatchIo(ACE_HANDLE handle, uint32_t events) {
  Entry e;
  {
    std::lock_guard<std::mutex> g(mtx_);
    auto it = table_.find(handle);
    // Removed, or suspended, by an upcall served before it in this turn.
    if (it == table_.end() || it->second.suspended) return 0;
    // Copied, since the entry may be erased once the lock is let go.
    e = it->second;
  }
  int (ACE_Event_Handler::*callback)(ACE_HANDLE) = nullptr;
  ACE_Reactor_Mask disp = 0;
  const uint32_t gone = EPOLLHUP | EPOLLERR;
  // An error counts as writable here, so a failed connect reaches handle_output. A handler that
  // asked for input alone gets the same error through handle_input.
  if ((events & (EPOLLOUT | EPOLLERR)) && (e.mask & (ACE_Event_Handler::WRITE_MASK | ACE_Event_Handler::CONNECT_MASK))) {
    callback = &ACE_Event_Handler::handle_output;
    disp = ACE_Event_Handler::WRITE_MASK;
  } else if ((events & EPOLLPRI) && (e.mask & ACE_Event_Handler::EXCEPT_MASK)) {
    callback = &ACE_Event_Handler::handle_exception;
    disp = ACE_Event_Handler::EXCEPT_MASK;
  } else if ((events & (EPOLLIN | gone)) && (e.mask & (ACE_Event_Handler::READ_MASK | ACE_Event_Handler::ACCEPT_MASK))) {
    // A hang-up is read as the end of the stream.
    callback = &ACE_Event_Handler::handle_input;
    disp = ACE_Event_Handler::READ_MASK;
  } else if (events & gone) {
    // Nothing asked for what happened: the descriptor is done with.
    removeAndClose(handle, ACE_Event_Handler::ALL_EVENTS_MASK);
    return 1;
  } else {
    return 0;
  }
  int status;
  do {
    status = (e.handler->*callback)(handle);
  } while (status > 0);
  if (status < 0) {
    // The upcall may have removed the handler, or the number may belong to another one by now. The
    // pointer is only compared, so a handler deleted meanwhile does no harm here.
    bool still;
    {
      std::lock_guard<std::mutex> g(mtx_);
      auto it = table_.find(handle);
      still = it != table_.end() && it->second.handler == e.handler;
    }
    // Just the event that failed is given up: -1 from handle_input leaves WRITE_MASK registered.
    if (still) removeAndClose(handle, disp);
  }
  return 1;
}

// Returns the number served, 0 when the time ran out, -1 on an error or once deactivated. The
// caller's time is cut to what is left of it: 2 s with an event after 0.5 s comes back as 1.5 s.
// Null waits without a limit.
int KeyedPollReactor::handle_events(ACE_Time_Value* max_wait_time) {
  if (epoll_ < 0) return fail(EINVAL);
  if (deactivated_) return -1;
  const ACE_Time_Value start = ACE_OS::gettimeofday();
  const ACE_Time_Value budget = max_wait_time ? *max_wait_time : ACE_Time_Value::zero;
  auto left = [&]() {
    ACE_Time_Value l = budget - (ACE_OS::gettimeofday() - start);
    return l < ACE_Time_Value::zero ? ACE_Time_Value::zero : l;
  };
  auto settle = [&](int r) {
    if (max_wait_time) *max_wait_time = left();
    return r;
  };
  int served = expireTimers();
  // Expired timers end the turn without a wait; ready descriptors are left to the next call.
  if (served > 0) return settle(served);
  epoll_event events[64];
  int n;
  for (;;) {
    // Worked out again in each round, so that signals do not stretch the wait.
    ACE_Time_Value wait = left();
    // The shorter of the time left and the time to the earliest timer. Null, when there is
    // neither, leaves ms at -1: wait until something happens.
    ACE_Time_Value* until = timers_->calculate_timeout(max_wait_time ? &wait : nullptr);
    int ms = -1;
    if (until) {
      const ACE_UINT64 usec = static_cast<ACE_UINT64>(until->sec()) * 1000000 + until->usec();
      // Rounded up: 1 microsecond gives (1 + 999) / 1000 = 1 ms. Rounded down it would be 0, and
      // the loop would spin until the timer is due. The cap keeps the value within epoll_wait's
      // int.
      ms = static_cast<int>(std::min<ACE_UINT64>((usec + 999) / 1000, INT_MAX));
    }
    n = ::epoll_wait(epoll_, events, 64, ms);
    if (n >= 0) break;
    if (errno != EINTR || !restart_) return settle(-1);
  }
  bool woken = false;
  for (int i = 0; i < n; ++i) {
    if (events[i].data.fd == wakeFd_) {
      uint64_t count;
      // Emptied before the notices are served, so a wake that comes in the meantime is seen by the
      // next wait.
      while (::read(wakeFd_, &count, sizeof count) > 0) {
      }
      woken = true;
      continue;
    }
    served += dispatchIo(events[i].data.fd, events[i].events);
  }
  // Wherever the wake stood among the events, notices come after all the descriptors.
  if (woken) served += dispatchNotices();
  served += expireTimers();
  // What this turn served is reported first; the next call returns the -1.
  if (deactivated_ && served == 0) return settle(-1);
  return settle(served);
}

int KeyedPollReactor::handle_events(ACE_Time_Value& max_wait_time) { return handle_events(&max_wait_time); }
int KeyedPollReactor::alertable_handle_events(ACE_Time_Value* max_wait_time) { return handle_events(max_wait_time); }
int KeyedPollReactor::alertable_handle_events(ACE_Time_Value& max_wait_time) { return handle_events(&max_wait_time); }

// Looks without serving anything. A raised wakeFd_ counts as a ready descriptor, so a waiting
// notice gives 1 too.
int KeyedPollReactor::work_pending(const ACE_Time_Value& max_wait_time) {
  if (epoll_ < 0) return fail(EINVAL);
  ACE_Time_Value wait(max_wait_time);
  ACE_Time_Value* until = timers_->calculate_timeout(&wait);
  const int ms = until ? static_cast<int>(until->msec()) : 0;
  epoll_event ev[1];
  const int n = ::epoll_wait(epoll_, ev, 1, ms);  // level-triggered: what it saw stays ready
  if (n < 0) return -1;
  return n > 0 || (!timers_->is_empty() && timers_->earliest_time() <= timers_->gettimeofday()) ? 1 : 0;
}

int KeyedPollReactor::deactivated() { return deactivated_ ? 1 : 0; }

void KeyedPollReactor::deactivate(int do_stop) {
  // Set before the wake, so the wait it ends already sees the flag.
  deactivated_ = do_stop != 0;
  wake();
}

void KeyedPollReactor::wakeup_all_threads() { wake(); }

// ---------------------------------------------------------------- the rest

int KeyedPollReactor::current_info(ACE_HANDLE, size_t&) { return fail(ENOTSUP); }
int KeyedPollReactor::set_sig_handler(ACE_Sig_Handler*) { return 0; }
// The table and the notices are guarded by mtx_, so holding this lock does not keep a registration
// out.
ACE_Lock& KeyedPollReactor::lock() { return lock_; }

int KeyedPollReactor::owner(ACE_thread_t new_owner, ACE_thread_t* old_owner) {
  if (old_owner) *old_owner = owner_;
  // schedule_timer compares its caller with this thread, so it has to be the one that runs
  // handle_events: another thread named here would set an earlier timer without waking the wait.
  owner_ = new_owner;
  return 0;
}

int KeyedPollReactor::owner(ACE_thread_t* owner) {
  if (owner) *owner = owner_;
  return 0;
}

bool KeyedPollReactor::restart() { return restart_; }

bool KeyedPollReactor::restart(bool r) {
  const bool old = restart_;
  restart_ = r;
  return old;
}

void KeyedPollReactor::requeue_position(int) {}
int KeyedPollReactor::requeue_position() { return 0; }
void KeyedPollReactor::dump() const {}
