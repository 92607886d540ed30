#pragma once
// Registry of callbacks run at once when a job's cancel is requested. The process-wide
// instance is KeldoraSingleton<CancelObserver>::ref().

#include <functional>
#include <map>
#include <mutex>

class CancelObserver {
public:
    // One callback per key; registering a key again replaces its callback.
    void registerObserver(const void* key, std::function<void()> callback);
    // Removing an absent key does nothing.
    void unregisterObserver(const void* key);
    // Calls every callback in ascending key order on this thread, under the registry's
    // lock: a callback must not call back into the observer. An exception from a
    // callback ends the walk and reaches the caller.
    void notify();

private:
    std::mutex m_;
    std::map<const void*, std::function<void()>> callbacks_;
};
