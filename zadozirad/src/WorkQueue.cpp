#include "zadozirad/src/WorkQueue.h"

#include <algorithm>

#include "qrn/common/utils/KeldoraLogger.h"

namespace {

thread_local WorkQueue* t_deferring = nullptr;  // the queue whose wake-ups this thread holds back
thread_local bool t_wakePending = false;

}  // namespace

WorkQueue::DeferredWakes::DeferredWakes(WorkQueue& queue) : previous_(t_deferring) {
    wakeDeferred();
    t_deferring = &queue;
}

WorkQueue::DeferredWakes::~DeferredWakes() {
    wakeDeferred();
    t_deferring = previous_;
}

void WorkQueue::wakeDeferred() {
    if (t_deferring && t_wakePending) {
        t_wakePending = false;
        t_deferring->notify();
    }
}

WorkQueue::WorkQueue(size_t capacity)
    : capacity_(capacity ? capacity : 1), refill_(std::max<size_t>(1, capacity_ / 8)), elements_(capacity_) {
    total_timer_.start();
    empty_timer_.start();
}

WorkQueue::~WorkQueue() = default;

bool WorkQueue::putLocked(std::unique_lock<SpinMutex>& lock, const WorkItemPtr& item) {
    for (;;) {
        if (closed_) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "Cannot add items to a closed WorkQueue, returning false\n");
            return false;
        }
        if (count_ < capacity_) break;
        if (t_deferring == this && t_wakePending) {  // the workers must drain the queue
            t_wakePending = false;
            not_empty_.notify_one();
        }
        not_full_.wait(lock);
    }
    insertLocked(item);
    return true;
}

WorkItemPtr WorkQueue::finished(WorkItemPtr item) {
    WorkItemPtr next = item->takeSuccessor();
    item.reset();
    if (!next || next->isReady()) return next;
    std::lock_guard<SpinMutex> lock(mutex_);
    if (closed_) return WorkItemPtr();
    if (count_ == elements_.size()) elements_.emplace_back();
    insertLocked(next);
    return WorkItemPtr();
}

void WorkQueue::insertLocked(const WorkItemPtr& item) {
    if (count_ == 0) {
        int64_t e = empty_timer_.stop();
        if (e > 0) empty_time_ += static_cast<uint64_t>(e);
    }
    at(count_).item = item;
    at(count_).blocker = InvalidWorkItemId;
    ++count_;
    // An entry that still waits for another item wakes nobody: the worker that completes
    // that item scans the queue itself before it waits again.
    if (!item->isReady()) return;
    if (t_deferring == this)
        t_wakePending = true;
    else
        not_empty_.notify_one();
}

bool WorkQueue::put(const WorkItemPtr& item) {
    std::unique_lock<SpinMutex> lock(mutex_);
    return putLocked(lock, item);
}

bool WorkQueue::put(std::vector<WorkItemPtr>& items) {
    if (items.empty()) return true;
    // The entries go in order; the lock is held across as many as fit without waiting.
    std::unique_lock<SpinMutex> lock(mutex_);
    for (WorkItemPtr& item : items) {
        if (!putLocked(lock, item)) return false;
        item.reset();
    }
    lock.unlock();
    items.clear();
    return true;
}

bool WorkQueue::take(WorkItemPtr& item) {
    std::unique_lock<SpinMutex> lock(mutex_);
    for (;;) {
        if (count_ != 0) {
            size_t found = count_;
            bool another = false;
            for (size_t i = 0; i < count_; ++i) {
                Entry& e = at(i);
                if (e.blocker != InvalidWorkItemId && WorkItem::isLive(e.blocker)) continue;
                e.blocker = e.item->blocker();
                if (e.blocker == InvalidWorkItemId) {
                    if (found == count_) {
                        found = i;
                    } else {
                        another = true;
                        break;
                    }
                }
            }
            if (found != count_) {
                item = std::move(at(found).item);
                for (size_t i = found; i + 1 < count_; ++i) at(i) = std::move(at(i + 1));
                --count_;
                // Producers wait for a batch of free places, not for each one: one wake-up
                // then lets a producer put several entries without waiting again.
                if (count_ + refill_ == capacity_) not_full_.notify_all();
                // Wake one more taker only when there is more ready work for it.
                if (another) not_empty_.notify_one();
                if (count_ == 0) empty_timer_.start();
                return true;
            }
        } else if (closed_) {
            return false;
        }
        not_empty_.wait(lock);
    }
}

// A completed item may have made entries ready. One taker is woken; a taker that finds
// more than one ready entry wakes the next, so wake-ups follow the ready work.
void WorkQueue::notify() {
    std::lock_guard<SpinMutex> lock(mutex_);
    not_empty_.notify_one();
}

void WorkQueue::notifyAll() {
    std::lock_guard<SpinMutex> lock(mutex_);
    not_empty_.notify_all();
}

void WorkQueue::close() {
    std::lock_guard<SpinMutex> lock(mutex_);
    not_empty_.notify_all();
    not_full_.notify_all();
    closed_ = true;
}

uint64_t WorkQueue::getTotalTime() const {
    int64_t t = total_timer_.stop();
    return t > 0 ? static_cast<uint64_t>(t) : 0;
}

size_t WorkQueue::size() const {
    std::lock_guard<SpinMutex> lock(mutex_);
    return count_;
}

void WorkQueue::reset() {
    std::vector<WorkItemPtr> dropped;
    {
        std::lock_guard<SpinMutex> lock(mutex_);
        for (size_t i = 0; i < count_; ++i) dropped.push_back(std::move(at(i).item));
        count_ = 0;
        not_full_.notify_all();
    }
}
