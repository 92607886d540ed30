#pragma once
// One-shot completion events over ACE futures, the pair a service step hands back to the
// waiting job state, and the set of events a state waits on.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <ace/Future.h>
#include <ace/Future_Set.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/Time_Value.h>

class ExecutionResult;

// Copies share one future: setting any copy completes them all.
template <class T>
class AsyncEvent {
 public:
  AsyncEvent() = default;
  AsyncEvent(const AsyncEvent& other) : future_result_(other.future_result_) {}
  AsyncEvent& operator=(const AsyncEvent& other) {
    future_result_ = other.future_result_;
    return *this;
  }

  // Only the first set of an event takes effect; every observer is told.
  int set(const T& value) { return future_result_.set(value); }
  bool isSet() const { return future_result_.ready() != 0; }
  ACE_Future<T>& future() { return future_result_; }

 private:
  ACE_Future<T> future_result_;
};

// The event that will carry a step's final result, and the live result the service
// thread updates while the step runs.
class ExecutionContext {
 public:
  ExecutionContext() = default;
  ExecutionContext(std::shared_ptr<AsyncEvent<ExecutionResult>> future,
                   std::shared_ptr<ExecutionResult> result)
      : futureresult_(std::move(future)), result_(std::move(result)) {}
  ExecutionContext(const ExecutionContext&) = default;
  ExecutionContext& operator=(const ExecutionContext&) = default;
  virtual ~ExecutionContext() = default;

  std::shared_ptr<AsyncEvent<ExecutionResult>> getFutureResult() const { return futureresult_; }
  std::shared_ptr<ExecutionResult> getResult() const { return result_; }

 private:
  std::shared_ptr<AsyncEvent<ExecutionResult>> futureresult_;
  std::shared_ptr<ExecutionResult> result_;
};

// A set of events waited on by one thread. Events made by newAsyncEvent belong to the
// set; events added with insert stay their owner's.
template <class T>
class AsyncEventCompletionCallback : public ACE_Future_Set<T> {
 public:
  AsyncEventCompletionCallback() = default;
  AsyncEventCompletionCallback(const AsyncEventCompletionCallback&) = delete;
  AsyncEventCompletionCallback& operator=(const AsyncEventCompletionCallback&) = delete;

  ~AsyncEventCompletionCallback() override {
    // No completion may reach the members below once they go: every future is left first
    // (a completion under way on another thread is waited for).
    for (ACE_Future<T>& f : inserted_) f.detach(this);
    for (AsyncEvent<T>* e : asyncs_) delete e;
  }

  // Called on the completing thread (or at once by insert for an event already set).
  void update(const ACE_Future<T>& future) override {
    ACE_Future_Set<T>::update(future);
    {
      std::lock_guard<std::mutex> lock(readyMutex_);
      ++ready_;
    }
    readyCond_.notify_all();
  }

  // 0 when added, 1 when already present, -1 on failure.
  virtual int insert(AsyncEvent<T>& event) { return insertFuture(event.future()); }
  virtual int insert(AsyncEvent<T>* event) { return event ? insertFuture(event->future()) : -1; }

  // True when no event is left to collect.
  virtual bool isEmpty() const { return ACE_Future_Set<T>::is_empty() != 0; }

  virtual AsyncEvent<T>* newAsyncEvent() {
    std::unique_ptr<AsyncEvent<T>> e(new AsyncEvent<T>());
    if (insert(e.get()) == -1) return nullptr;
    asyncs_.push_back(e.get());
    return e.release();
  }

  // Waits until an event of the set is completed or the absolute time `deadline` has
  // passed (null: no limit). 0 with the value when one came; 1 when the set is empty or
  // the deadline passed. The event returned leaves the set. What is left of the time is
  // waited on the monotonic clock, so a step of the wall clock meanwhile neither
  // stretches the wait nor cuts it short.
  virtual int nextEvent(T& value, ACE_Time_Value* deadline) {
    if (isEmpty()) return 1;
    {
      std::unique_lock<std::mutex> lock(readyMutex_);
      auto came = [this] { return ready_ > 0; };
      if (!deadline) {
        readyCond_.wait(lock, came);
      } else {
        ACE_Time_Value left = *deadline - ACE_OS::gettimeofday();
        if (left < ACE_Time_Value::zero) left = ACE_Time_Value::zero;
        // A deadline decades away is no limit (and would overflow the clock's count).
        if (left.sec() > kNoLimitSeconds) {
          readyCond_.wait(lock, came);
        } else {
          const auto until = std::chrono::steady_clock::now() +
                             std::chrono::microseconds(static_cast<int64_t>(left.sec()) * 1000000 + left.usec());
          if (!readyCond_.wait_until(lock, until, came)) return 1;
        }
      }
      --ready_;
    }
    // The set's queue holds the completion by now: taking it does not wait.
    ACE_Time_Value now = ACE_Time_Value::zero;
    ACE_Future<T> ready;
    if (ACE_Future_Set<T>::next_readable(ready, &now) != 1) return 1;
    return ready.get(value) == 0 ? 0 : 1;
  }

 private:
  static constexpr time_t kNoLimitSeconds = 100LL * 366 * 24 * 3600;

  int insertFuture(ACE_Future<T>& future) {
    const int rc = ACE_Future_Set<T>::insert(future);
    if (rc == 0) inserted_.push_back(future);
    return rc;
  }

  std::vector<AsyncEvent<T>*> asyncs_;
  // Every future the set observes, to leave them all before its members go.
  std::vector<ACE_Future<T>> inserted_;
  std::mutex readyMutex_;
  std::condition_variable readyCond_;
  // Completions queued by the base and not yet taken.
  size_t ready_ = 0;
};
