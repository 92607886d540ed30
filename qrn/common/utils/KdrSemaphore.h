#ifndef QRN_COMMON_UTILS_KDRSEMAPHORE_H
#define QRN_COMMON_UTILS_KDRSEMAPHORE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// Counting semaphore: a post made while nobody waits is kept until a wait takes it.
class semaphore {
public:
    explicit semaphore(uint32_t initialCount = 0) : count_(initialCount) {}
    semaphore(const semaphore&) = delete;
    semaphore& operator=(const semaphore&) = delete;

    void post() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        condition_.notify_one();
    }

    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        condition_.wait(lock, [this] { return count_ != 0; });
        --count_;
    }

    bool try_wait() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (count_ == 0) {
            return false;
        }
        --count_;
        return true;
    }

    template <class Rep, class Period>
    bool wait_for(const std::chrono::duration<Rep, Period>& relTime) {
        std::unique_lock<std::mutex> lock(mutex_);
        // wait_for with a predicate tests it once more at the deadline.
        if (!condition_.wait_for(lock, relTime, [this] { return count_ != 0; })) {
            return false;
        }
        --count_;
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    uint32_t count_;
};

#endif
