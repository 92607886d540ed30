#pragma once

#include <ace/Lock_Adapter_T.h>
#include <ace/Recursive_Thread_Mutex.h>
#include <ace/Reactor_Impl.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>

// An epoll reactor for one session's thread whose handler table is keyed by descriptor,
// not indexed by it: what it holds grows with the handlers it serves (a session has a
// few), not with the open-file limit. It dispatches as the library's epoll reactor does:
// expired timers first, then the ready descriptors (an upcall returning more than 0 is
// called again, less than 0 removes the handler for that event), then notifications;
// handle_events serves what is due and returns how many it served. Other threads may
// register, remove, notify and schedule; only one thread serves it.
// Signals are not handled here (the main reactor takes them).
class KeyedPollReactor : public ACE_Reactor_Impl {
 public:
  KeyedPollReactor();
  ~KeyedPollReactor() override;

  int open(size_t size, bool restart = false, ACE_Sig_Handler* = nullptr, ACE_Timer_Queue* = nullptr,
           int disable_notify_pipe = 0, ACE_Reactor_Notify* = nullptr) override;
  int current_info(ACE_HANDLE, size_t&) override;
  int set_sig_handler(ACE_Sig_Handler*) override;
  int timer_queue(ACE_Timer_Queue* tq) override;
  ACE_Timer_Queue* timer_queue() const override;
  int close() override;
  int work_pending(const ACE_Time_Value& max_wait_time = ACE_Time_Value::zero) override;
  int handle_events(ACE_Time_Value* max_wait_time = nullptr) override;
  int alertable_handle_events(ACE_Time_Value* max_wait_time = nullptr) override;
  int handle_events(ACE_Time_Value& max_wait_time) override;
  int alertable_handle_events(ACE_Time_Value& max_wait_time) override;
  int deactivated() override;
  void deactivate(int do_stop) override;

  int register_handler(ACE_Event_Handler* eh, ACE_Reactor_Mask mask) override;
  int register_handler(ACE_HANDLE io_handle, ACE_Event_Handler* eh, ACE_Reactor_Mask mask) override;
  int register_handler(ACE_HANDLE event_handle, ACE_HANDLE io_handle, ACE_Event_Handler* eh,
                       ACE_Reactor_Mask mask) override;
  int register_handler(const ACE_Handle_Set& handles, ACE_Event_Handler* eh, ACE_Reactor_Mask mask) override;
  int register_handler(int signum, ACE_Event_Handler* new_sh, ACE_Sig_Action* new_disp = nullptr,
                       ACE_Event_Handler** old_sh = nullptr, ACE_Sig_Action* old_disp = nullptr) override;
  int register_handler(const ACE_Sig_Set& sigset, ACE_Event_Handler* new_sh,
                       ACE_Sig_Action* new_disp = nullptr) override;
  int remove_handler(ACE_Event_Handler* eh, ACE_Reactor_Mask mask) override;
  int remove_handler(ACE_HANDLE handle, ACE_Reactor_Mask mask) override;
  int remove_handler(const ACE_Handle_Set& handle_set, ACE_Reactor_Mask mask) override;
  int remove_handler(int signum, ACE_Sig_Action* new_disp, ACE_Sig_Action* old_disp = nullptr,
                     int sigkey = -1) override;
  int remove_handler(const ACE_Sig_Set& sigset) override;
  int suspend_handler(ACE_Event_Handler* eh) override;
  int suspend_handler(ACE_HANDLE handle) override;
  int suspend_handler(const ACE_Handle_Set& handles) override;
  int suspend_handlers() override;
  int resume_handler(ACE_Event_Handler* eh) override;
  int resume_handler(ACE_HANDLE handle) override;
  int resume_handler(const ACE_Handle_Set& handles) override;
  int resume_handlers() override;
  int resumable_handler() override;
  bool uses_event_associations() override;

  long schedule_timer(ACE_Event_Handler* eh, const void* arg, const ACE_Time_Value& delay,
                      const ACE_Time_Value& interval = ACE_Time_Value::zero) override;
  int reset_timer_interval(long timer_id, const ACE_Time_Value& interval) override;
  int cancel_timer(ACE_Event_Handler* eh, int dont_call_handle_close = 1) override;
  int cancel_timer(long timer_id, const void** arg = nullptr, int dont_call_handle_close = 1) override;

  int schedule_wakeup(ACE_Event_Handler* eh, ACE_Reactor_Mask masks_to_be_added) override;
  int schedule_wakeup(ACE_HANDLE handle, ACE_Reactor_Mask masks_to_be_added) override;
  int cancel_wakeup(ACE_Event_Handler* eh, ACE_Reactor_Mask masks_to_be_cleared) override;
  int cancel_wakeup(ACE_HANDLE handle, ACE_Reactor_Mask masks_to_be_cleared) override;

  int notify(ACE_Event_Handler* eh = nullptr, ACE_Reactor_Mask mask = ACE_Event_Handler::EXCEPT_MASK,
             ACE_Time_Value* = nullptr) override;
  void max_notify_iterations(int n) override;
  int max_notify_iterations() override;
  int purge_pending_notifications(ACE_Event_Handler* eh = nullptr,
                                  ACE_Reactor_Mask mask = ACE_Event_Handler::ALL_EVENTS_MASK) override;

  ACE_Event_Handler* find_handler(ACE_HANDLE handle) override;
  int handler(ACE_HANDLE handle, ACE_Reactor_Mask mask, ACE_Event_Handler** eh = nullptr) override;
  int handler(int signum, ACE_Event_Handler** = nullptr) override;
  bool initialized() override;
  size_t size() const override;
  ACE_Lock& lock() override;
  void wakeup_all_threads() override;
  int owner(ACE_thread_t new_owner, ACE_thread_t* old_owner = nullptr) override;
  int owner(ACE_thread_t* owner) override;
  bool restart() override;
  bool restart(bool r) override;
  void requeue_position(int) override;
  int requeue_position() override;
  int mask_ops(ACE_Event_Handler* eh, ACE_Reactor_Mask mask, int ops) override;
  int mask_ops(ACE_HANDLE handle, ACE_Reactor_Mask mask, int ops) override;
  int ready_ops(ACE_Event_Handler* eh, ACE_Reactor_Mask mask, int ops) override;
  int ready_ops(ACE_HANDLE handle, ACE_Reactor_Mask, int ops) override;
  void dump() const override;

  // What one such reactor holds from its creation, and for each handler it serves.
  static uint64_t fixedBytes();
  static uint64_t bytesPerHandler();
  // Handlers registered now.
  size_t handlerCount();

 private:
  struct Entry {
    ACE_Event_Handler* handler;
    ACE_Reactor_Mask mask;
    bool suspended;
  };
  struct Notice {
    ACE_Event_Handler* handler;
    ACE_Reactor_Mask mask;
  };

  int registerLocked(ACE_HANDLE handle, ACE_Event_Handler* eh, ACE_Reactor_Mask mask);
  // Takes `mask` off the handle's handler; the whole entry when nothing is left. The
  // handler, when one was found and handle_close is due, comes back in `closeFor`.
  int removeLocked(ACE_HANDLE handle, ACE_Reactor_Mask mask, ACE_Event_Handler** closeFor);
  int removeAndClose(ACE_HANDLE handle, ACE_Reactor_Mask mask);
  int applyLocked(ACE_HANDLE handle, const Entry& e);
  int maskOpsLocked(ACE_HANDLE handle, ACE_Reactor_Mask mask, int ops);
  int setSuspended(ACE_HANDLE handle, bool suspended);
  // Of `handles`, or (null) of every handler registered.
  int setSuspended(const ACE_Handle_Set* handles, bool suspended);
  int dispatchIo(ACE_HANDLE handle, uint32_t events);
  int dispatchNotices();
  int expireTimers();
  void wake();

  std::mutex mtx_;  // the table and the notices
  std::unordered_map<ACE_HANDLE, Entry> table_;
  std::deque<Notice> notices_;
  int epoll_ = -1;
  int wakeFd_ = -1;  // an eventfd: notifications and deactivation wake the wait
  ACE_Timer_Queue* timers_ = nullptr;
  bool ownTimers_ = false;
  bool restart_ = false;
  std::atomic<bool> deactivated_{false};
  int maxNotices_ = -1;
  std::atomic<ACE_thread_t> owner_{};
  ACE_Lock_Adapter<ACE_Recursive_Thread_Mutex> lock_;
};
