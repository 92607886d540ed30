#include "zadozirad/src/WorkQueue.h"

#include <algorithm>
#include <atomic>

#include "qrn/common/utils/KeldoraLogger.h"

namespace {

thread_local WorkQueue* t_deferring = nullptr;  // the queue whose wake-ups this thread holds back
thread_local bool t_wakePending = false;
// The chains held back for t_deferring: their first step, the last step and their count.
thread_local WorkItemPtr t_heldHead;
thread_local WorkItem* t_heldTail = nullptr;
thread_local size_t t_heldCount = 0;

// Enough files to spread the wake-ups thin and to keep the creates of a folder of the
// usual size on one worker (creates in one folder take its lock in turn, and workers
// that meet there spin for it); few enough that a batch keeps workers busy.
constexpr size_t kHeldLimit = 64;

// Takers of every queue that wait while their queue holds entries none of which is ready;
// an item completing outside a worker wakes them. The queues are listed for that.
std::atomic<size_t> g_blockedTakers{0};
// Never destroyed: items may outlive statics.
SpinMutex& queuesLock() {
    static auto* lock = new SpinMutex();
    return *lock;
}
std::vector<WorkQueue*>& queues() {
    static auto* list = new std::vector<WorkQueue*>();
    return *list;
}
thread_local bool t_finishing = false;  // the item going is one a worker has just run

}  // namespace

void WorkQueue::itemCompleted() {
    if (t_finishing || g_blockedTakers.load() == 0) return;
    std::lock_guard<SpinMutex> g(queuesLock());
    for (WorkQueue* q : queues()) {
        std::lock_guard<SpinMutex> lock(q->mutex_);
        if (q->blocked_ != 0) q->not_empty_.notify_all();
    }
}

WorkQueue::DeferredWakes::DeferredWakes(WorkQueue& queue) : previous_(t_deferring) {
    wakeDeferred();
    t_deferring = &queue;
}

WorkQueue::DeferredWakes::~DeferredWakes() {
    wakeDeferred();
    t_deferring = previous_;
}

bool WorkQueue::wakeDeferred() {
    bool ok = true;
    if (t_deferring && t_heldHead) ok = t_deferring->putHeld();
    if (t_deferring && t_wakePending) {
        t_wakePending = false;
        t_deferring->notify();
    }
    return ok;
}

bool WorkQueue::deferringQueueClosed() { return t_deferring && t_deferring->isClosed(); }

bool WorkQueue::isClosed() const {
    std::lock_guard<SpinMutex> lock(mutex_);
    return closed_;
}

bool WorkQueue::putChained(const WorkItemPtr& head) {
    if (t_deferring != this) return put(head);
    if (t_heldHead)
        t_heldTail->setSuccessor(head);
    else
        t_heldHead = head;
    t_heldTail = head->lastInChain();
    if (++t_heldCount < kHeldLimit) return true;
    return putHeld();
}

bool WorkQueue::putHeld() {
    WorkItemPtr chain = std::move(t_heldHead);
    const size_t files = t_heldCount;
    t_heldTail = nullptr;
    t_heldCount = 0;
    return putFiles(chain, files);
}

WorkQueue::WorkQueue(size_t capacity)
    : capacity_(capacity ? capacity : 1), refill_(std::max<size_t>(1, capacity_ / 8)), elements_(capacity_) {
    total_timer_.start();
    empty_timer_.start();
    std::lock_guard<SpinMutex> g(queuesLock());
    queues().push_back(this);
}

WorkQueue::~WorkQueue() {
    std::lock_guard<SpinMutex> g(queuesLock());
    auto& list = queues();
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

bool WorkQueue::putLocked(std::unique_lock<SpinMutex>& lock, const WorkItemPtr& item, size_t files) {
    for (;;) {
        if (closed_) {
            KDR_LOG(KELDORA_CATEGORY_GENERIC, KELDORA_DEBUG, "Cannot add items to a closed WorkQueue, returning false\n");
            return false;
        }
        if (files_ == 0 || files_ + files <= capacity_) break;
        if (t_deferring == this && t_wakePending) {  // the workers must drain the queue
            t_wakePending = false;
            not_empty_.notify_one();
        }
        wantRoom_ = std::max(wantRoom_, files);
        not_full_.wait(lock);
    }
    insertLocked(item, files);
    return true;
}

bool WorkQueue::putFiles(const WorkItemPtr& chain, size_t files) {
    std::unique_lock<SpinMutex> lock(mutex_);
    return putLocked(lock, chain, files);
}

WorkItemPtr WorkQueue::finished(WorkItemPtr item) {
    WorkItemPtr next = item->takeSuccessor();
    // The worker scans the queue itself before it waits again.
    t_finishing = true;
    item.reset();
    t_finishing = false;
    if (!next || next->isReady()) return next;
    std::lock_guard<SpinMutex> lock(mutex_);
    if (closed_) return WorkItemPtr();
    insertLocked(next, 1);
    return WorkItemPtr();
}

void WorkQueue::insertLocked(const WorkItemPtr& item, size_t files) {
    if (count_ == 0) {
        int64_t e = empty_timer_.stop();
        if (e > 0) empty_time_ += static_cast<uint64_t>(e);
    }
    if (count_ == elements_.size()) elements_.emplace_back();
    at(count_).item = item;
    at(count_).blocker = InvalidWorkItemId;
    at(count_).files = files;
    ++count_;
    files_ += files;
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
    WorkItemPtr previous = std::move(item);  // goes after the lock: its end may wake takers
    std::unique_lock<SpinMutex> lock(mutex_);
    bool counted = false;  // among the blocked takers, which an item completing elsewhere wakes
    auto uncount = [&] {
        if (!counted) return;
        --blocked_;
        g_blockedTakers.fetch_sub(1);
    };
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
                const size_t before = files_;
                files_ -= at(found).files;
                for (size_t i = found; i + 1 < count_; ++i) at(i) = std::move(at(i + 1));
                --count_;
                // Producers wait for a batch of free places, not for each one: one wake-up
                // then lets a producer put several entries without waiting again.
                // A waiting producer may need more places than that: it is woken once they are free.
                const size_t room = std::min(capacity_, std::max(refill_, wantRoom_));
                if (before + room > capacity_ && files_ + room <= capacity_) {
                    wantRoom_ = 0;
                    not_full_.notify_all();
                }
                // Wake one more taker only when there is more ready work for it.
                if (another) not_empty_.notify_one();
                if (count_ == 0) empty_timer_.start();
                uncount();
                return true;
            }
            if (!counted) {
                // Counted first, then scanned again: an item that completes after the scan
                // finds this taker counted, and its wake-up waits for the lock held here.
                counted = true;
                ++blocked_;
                g_blockedTakers.fetch_add(1);
                continue;
            }
        } else if (closed_) {
            uncount();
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
        files_ = 0;
        not_full_.notify_all();
    }
}
