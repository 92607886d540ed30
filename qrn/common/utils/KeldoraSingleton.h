#ifndef QRN_COMMON_UTILS_KELDORASINGLETON_H
#define QRN_COMMON_UTILS_KELDORASINGLETON_H

#include <atomic>
#include <memory>
#include <mutex>

// One process-wide T, created on first use and never destroyed unless free() is called.
// Both statics are constant-initialised, so the accessors work from any static
// constructor or destructor.
template <typename T>
class KeldoraSingleton {
public:
    static T* get() {
        T* p = instance_.load(std::memory_order_acquire);
        if (p != nullptr) {
            return p;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        p = instance_.load(std::memory_order_relaxed);
        if (p == nullptr) {
            p = new T();
            instance_.store(p, std::memory_order_release);
        }
        return p;
    }

    static T& ref() { return *get(); }
    static T* instance() { return get(); }

    static T* getIfExists() { return instance_.load(std::memory_order_acquire); }

    // Not synchronised with users of the object: call only when nobody uses it.
    static void free() {
        T* p = instance_.exchange(nullptr);
        delete p;
    }

private:
    static std::atomic<T*> instance_;
    static std::mutex mutex_;
};

template <typename T>
std::atomic<T*> KeldoraSingleton<T>::instance_{nullptr};
template <typename T>
std::mutex KeldoraSingleton<T>::mutex_;

// Hands out shared pointers; free() drops only the holder's own reference, so earlier
// holders keep their object while the next Get() builds a new one.
template <typename T>
class KeldoraSharedSingleton {
public:
    static std::shared_ptr<T> Get() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!instance_) {
            instance_ = std::make_shared<T>();
        }
        return instance_;
    }

    static void free() {
        std::lock_guard<std::mutex> lock(mutex_);
        instance_.reset();
    }

private:
    static std::shared_ptr<T> instance_;
    static std::mutex mutex_;
};

template <typename T>
std::shared_ptr<T> KeldoraSharedSingleton<T>::instance_;
template <typename T>
std::mutex KeldoraSharedSingleton<T>::mutex_;

#endif
