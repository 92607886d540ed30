#include "qrn/common/utils/CancelObserver.h"

#include <utility>

void CancelObserver::registerObserver(const void* key, std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(m_);
    callbacks_[key] = std::move(callback);
}

void CancelObserver::unregisterObserver(const void* key) {
    std::lock_guard<std::mutex> lock(m_);
    callbacks_.erase(key);
}

void CancelObserver::notify() {
    std::lock_guard<std::mutex> lock(m_);
    for (auto& entry : callbacks_) {
        if (entry.second) {
            entry.second();
        }
    }
}
