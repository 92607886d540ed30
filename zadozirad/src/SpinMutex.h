#pragma once
// A mutex that spins briefly before it sleeps, with its condition variable. For locks
// that many threads take for very short moments (the work queue, the live-item set),
// where handing a sleeping lock from thread to thread costs more than the work under it.

#include <pthread.h>

#include <chrono>
#include <ctime>
#include <mutex>

class SpinMutex {
public:
    SpinMutex() {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&m_, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~SpinMutex() { pthread_mutex_destroy(&m_); }
    SpinMutex(const SpinMutex&) = delete;
    SpinMutex& operator=(const SpinMutex&) = delete;
    void lock() { pthread_mutex_lock(&m_); }
    void unlock() { pthread_mutex_unlock(&m_); }
    bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }
    pthread_mutex_t* native() { return &m_; }

private:
    pthread_mutex_t m_;
};

class SpinCondition {
public:
    SpinCondition() {
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&c_, &attr);
        pthread_condattr_destroy(&attr);
    }
    ~SpinCondition() { pthread_cond_destroy(&c_); }
    SpinCondition(const SpinCondition&) = delete;
    SpinCondition& operator=(const SpinCondition&) = delete;
    void wait(std::unique_lock<SpinMutex>& lock) { pthread_cond_wait(&c_, lock.mutex()->native()); }
    // False when the time ran out.
    bool wait_for(std::unique_lock<SpinMutex>& lock, std::chrono::nanoseconds d) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        long long ns = ts.tv_nsec + static_cast<long long>(d.count());
        ts.tv_sec += static_cast<time_t>(ns / 1000000000);
        ts.tv_nsec = static_cast<long>(ns % 1000000000);
        return pthread_cond_timedwait(&c_, lock.mutex()->native(), &ts) == 0;
    }
    void notify_one() { pthread_cond_signal(&c_); }
    void notify_all() { pthread_cond_broadcast(&c_); }

private:
    pthread_cond_t c_;
};
