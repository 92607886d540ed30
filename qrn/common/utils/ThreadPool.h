#pragma once
// A fixed set of worker threads running submitted callables. submit() hands back a
// Future<R>, or puts the finished task's future into a FutureQueue<R> (results arrive in
// the order tasks finish). A task's exception is thrown again, unchanged, to whoever
// waits for its result; a result can be had once.
//
// close() lets the workers run what is queued and park; reset() (after close) reopens
// the pool with the same threads; shutdown() (also run by the destructor) runs what is
// queued, runs each worker's teardown and joins the threads.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "qrn/common/utils/BlockingQueue.h"

namespace detail {

template <typename RET>
class TaskResult {
public:
    void callAndCaptureReturn(const std::function<RET()>& f) { result_.emplace(f()); }
    RET get() { return std::move(*result_); }

private:
    std::optional<RET> result_;
};

template <>
class TaskResult<void> {
public:
    void callAndCaptureReturn(const std::function<void()>& f) { f(); }
    void get() {}
};

// One unit of work, shared by the queued entry and its futures.
template <typename RET>
class Task {
public:
    explicit Task(std::function<RET()> func) : func_(std::move(func)) {}
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    // Runs once; a second run throws std::logic_error.
    void operator()() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (bCompleted_) {
                throw std::logic_error("Task has already been run");
            }
        }
        std::exception_ptr error;
        try {
            if (!func_) {
                throw std::bad_function_call();
            }
            result_.callAndCaptureReturn(func_);
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        exception_ = error;
        bCompleted_ = true;
        cv_.notify_all();
    }

    // Waits for completion; throws the task's exception if it had one.
    void join() { waitForResultOrThrow(); }

    template <typename RX = RET>
    RX blockForResultOrThrow() {
        waitForResultOrThrow();
        return result_.get();
    }

private:
    void waitForResultOrThrow() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (bResultConsumed_) {
            throw std::logic_error("Task result was already returned");
        }
        cv_.wait(lock, [this] { return bCompleted_; });
        // Another waiter woken by the same completion may have had it first.
        if (bResultConsumed_) {
            throw std::logic_error("Task result was already returned");
        }
        bResultConsumed_ = true;
        if (exception_) {
            std::rethrow_exception(exception_);
        }
    }

    std::function<RET()> func_;
    std::exception_ptr exception_;
    TaskResult<RET> result_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool bCompleted_ = false;
    bool bResultConsumed_ = false;
};

}  // namespace detail

template <typename RET>
class Future {
public:
    Future() = default;
    explicit Future(std::shared_ptr<detail::Task<RET>> task) : task_(std::move(task)) {}

    // The result, or the task's exception; std::logic_error on a second call.
    RET get() { return checked().template blockForResultOrThrow<RET>(); }
    void join() { checked().join(); }

private:
    detail::Task<RET>& checked() {
        if (!task_) {
            throw std::logic_error("Future has no task");
        }
        return *task_;
    }

    std::shared_ptr<detail::Task<RET>> task_;
};

// Futures of finished tasks, in the order the tasks finished.
template <typename T>
class FutureQueue {
public:
    FutureQueue() : queue_(QUEUE_TYPE::Unbounded, 0) {}
    explicit FutureQueue(size_t capacity) : queue_(QUEUE_TYPE::Bounded, capacity) {}

    bool put(Future<T>&& future) { return queue_.put(std::move(future), 0); }

    // Next finished result (or its exception); false once closed and drained.
    template <typename TX, typename U = T, typename = std::enable_if_t<!std::is_void<U>::value>>
    bool take(TX& result) {
        Future<T> f;
        if (!queue_.take(f)) {
            return false;
        }
        result = f.get();
        return true;
    }

    // Next finished task (throws its exception); false once closed and drained.
    bool take() {
        Future<T> f;
        if (!queue_.take(f)) {
            return false;
        }
        f.join();
        return true;
    }

    void setAutoClose(size_t threshold) { queue_.setAutoClose(threshold); }
    bool empty() const { return queue_.empty(); }
    void close() { queue_.close(); }
    void reset() { queue_.reset(); }

private:
    BlockingQueue<Future<T>> queue_;
};

class ThreadPool {
public:
    ThreadPool(size_t threadCount, const std::function<void()>& setup = {},
               const std::function<void()>& teardown = {})
        : ThreadPool(threadCount, QUEUE_TYPE::Unbounded, 0, setup, teardown) {}

    // Bounded task queue: a full queue makes submit wait.
    ThreadPool(size_t threadCount, size_t capacity, const std::function<void()>& setup,
               const std::function<void()>& teardown)
        : ThreadPool(threadCount, QUEUE_TYPE::Bounded, capacity, setup, teardown) {}

    // The general form (also used by the copy engine directly).
    ThreadPool(size_t threadCount, QUEUE_TYPE queueType, size_t capacity,
               const std::function<void()>& setup, const std::function<void()>& teardown)
        : setup_(setup),
          teardown_(teardown),
          inputQueue_(queueType, capacity),
          closedThreadCount_(0),
          shutdown_(false),
          closed_(false),
          submitCount_(0) {
        startWorkerThreads(threadCount);
    }

    virtual ~ThreadPool() { shutdown(); }

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    template <typename CALL, typename... ARGS,
              typename = std::enable_if_t<std::is_invocable<CALL, ARGS...>::value>>
    auto submit(CALL&& call, ARGS&&... args) {
        return submitWithPriority(0, std::forward<CALL>(call), std::forward<ARGS>(args)...);
    }

    template <typename R, typename CALL, typename... ARGS>
    void submit(FutureQueue<R>& results, CALL&& call, ARGS&&... args) {
        submit(0, results, std::forward<CALL>(call), std::forward<ARGS>(args)...);
    }

    // The priority orders only a PriorityThreadPool's queue (larger first).
    template <typename CALL, typename... ARGS,
              typename = std::enable_if_t<std::is_invocable<CALL, ARGS...>::value>>
    auto submit(int priority, CALL&& call, ARGS&&... args) {
        return submitWithPriority(priority, std::forward<CALL>(call), std::forward<ARGS>(args)...);
    }

    // `results` must outlive the task; a closed result queue drops the future.
    template <typename R, typename CALL, typename... ARGS>
    void submit(int priority, FutureQueue<R>& results, CALL&& call, ARGS&&... args) {
        static_assert(std::is_same<std::invoke_result_t<std::decay_t<CALL>, std::decay_t<ARGS>...>, R>::value,
                      "FutureQueue type must match the callable's result");
        std::shared_ptr<detail::Task<R>> task =
            makeTask(std::forward<CALL>(call), std::forward<ARGS>(args)...);
        FutureQueue<R>* queue = &results;
        enqueue(priority, [task, queue]() {
            (*task)();
            queue->put(Future<R>(task));
        });
    }

    // Refuses further submissions; workers run what is queued, then park.
    void close() {
        closed_ = true;
        inputQueue_.close();
    }

    // After close(): waits until every worker has parked, reopens the pool and waits
    // until every worker has resumed.
    void reset() {
        std::unique_lock<std::mutex> lock(stateMutex_);
        if (closed_) {
            stateCondition_.wait(lock, [this] { return shutdown_ || closedThreadCount_ == workerCount_; });
        }
        // Reopening the queue under a shutdown would leave the workers waiting on it.
        if (shutdown_) {
            return;
        }
        inputQueue_.reset();
        closed_ = false;
        stateCondition_.notify_all();
        stateCondition_.wait(lock, [this] { return shutdown_ || closedThreadCount_ == 0; });
    }

    // Runs what is queued, then ends and joins every worker. A second call does nothing.
    void shutdown() {
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            shutdown_ = true;
            inputQueue_.close();
            stateCondition_.notify_all();
        }
        for (auto& t : threads_) {
            if (t->joinable()) {
                t->join();
            }
        }
        std::lock_guard<std::mutex> lock(stateMutex_);
        threads_.clear();
    }

    size_t getSubmitCount() const { return submitCount_.load(); }

private:
    template <typename CALL, typename... ARGS>
    static auto makeTask(CALL&& call, ARGS&&... args) {
        using R = std::invoke_result_t<std::decay_t<CALL>, std::decay_t<ARGS>...>;
        auto bound = [c = std::forward<CALL>(call),
                      tup = std::make_tuple(std::forward<ARGS>(args)...)]() mutable -> R {
            return std::apply(c, tup);
        };
        return std::make_shared<detail::Task<R>>(std::function<R()>(std::move(bound)));
    }

    template <typename CALL, typename... ARGS>
    auto submitWithPriority(int priority, CALL&& call, ARGS&&... args) {
        using R = std::invoke_result_t<std::decay_t<CALL>, std::decay_t<ARGS>...>;
        std::shared_ptr<detail::Task<R>> task =
            makeTask(std::forward<CALL>(call), std::forward<ARGS>(args)...);
        enqueue(priority, [task]() { (*task)(); });
        return Future<R>(task);
    }

    void enqueue(int priority, std::function<void()>&& entry) {
        submitCount_.fetch_add(1);
        if (!inputQueue_.put(std::move(entry), priority)) {
            throw std::runtime_error("ThreadPool submission failed since the thread pool is already closed");
        }
    }

    void startWorkerThreads(size_t threadCount) {
        threads_.reserve(threadCount);
        workerCount_ = threadCount;
        try {
            for (size_t i = 0; i < threadCount; ++i) {
                threads_.push_back(std::make_shared<std::thread>(&ThreadPool::ThreadPoolWorker, this));
            }
        } catch (...) {
            shutdown();
            throw;
        }
    }

    void ThreadPoolWorker() {
        if (setup_) {
            setup_();
        }
        for (;;) {
            std::function<void()> entry;
            if (inputQueue_.take(entry)) {
                entry();
                continue;
            }
            std::unique_lock<std::mutex> lock(stateMutex_);
            if (shutdown_) {
                break;
            }
            if (!closed_) {
                continue;  // reopened between the failed take and the lock
            }
            ++closedThreadCount_;
            if (closedThreadCount_ == workerCount_) {
                stateCondition_.notify_all();
            }
            stateCondition_.wait(lock, [this] { return !closed_ || shutdown_; });
            --closedThreadCount_;
            stateCondition_.notify_all();
        }
        if (teardown_) {
            teardown_();
        }
    }

    const std::function<void()> setup_;
    const std::function<void()> teardown_;
    std::vector<std::shared_ptr<std::thread>> threads_;
    BlockingQueue<std::function<void()>> inputQueue_;
    std::mutex stateMutex_;
    std::condition_variable stateCondition_;
    size_t closedThreadCount_;
    size_t workerCount_ = 0;
    std::atomic<bool> shutdown_;
    std::atomic<bool> closed_;
    std::atomic<uint32_t> submitCount_;
};

// A ThreadPool whose task queue serves higher priorities first (FIFO within one).
class PriorityThreadPool : public ThreadPool {
public:
    PriorityThreadPool(size_t threadCount, const std::function<void()>& setup = {},
                       const std::function<void()>& teardown = {})
        : ThreadPool(threadCount, QUEUE_TYPE::Priority, 0, setup, teardown) {}

    using ThreadPool::submit;
};
