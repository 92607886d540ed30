#pragma once
// What test fakes were asked to do, in order; safe to add to from several threads.

#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

// Entries such as "mount /srv/data RETAINLOG".
class Journal {
public:
    void add(const std::string& entry) {
        std::lock_guard<std::mutex> lock(m_);
        entries_.push_back(entry);
    }
    std::vector<std::string> entries() const {
        std::lock_guard<std::mutex> lock(m_);
        return entries_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_);
        entries_.clear();
    }

private:
    mutable std::mutex m_;
    std::vector<std::string> entries_;
};

}  // namespace testsupport
