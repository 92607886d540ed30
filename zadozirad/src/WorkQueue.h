#pragma once
// The bounded queue between the producer side and the I/O workers. Hands out the oldest
// queued item that is ready, blocks producers while full and takers while nothing is
// ready, and measures how long it stood empty.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "qrn/common/utils/Timer.h"
#include "zadozirad/src/SpinMutex.h"
#include "zadozirad/src/WorkItem.h"

class WorkQueue;
using WorkQueuePtr = std::shared_ptr<WorkQueue>;

class WorkQueue {
public:
    explicit WorkQueue(size_t capacity);
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    bool put(const WorkItemPtr& item);
    bool put(std::vector<WorkItemPtr>& items);
    // The first step of a small file's chain. Inside DeferredWakes the chains of a batch are
    // held and linked one after the other, and go into the queue as one entry when the
    // batch ends or waits: one crossing, one take and one wake-up per batch, not per file.
    bool putChained(const WorkItemPtr& head);
    bool take(WorkItemPtr& item);
    // A worker is done with `item` (it completes when the last reference goes): the item's
    // successor, for the worker to run next, when it is ready; otherwise null, the
    // successor going back into the queue without waiting for room, so that workers never
    // wait on each other through a full queue.
    WorkItemPtr finished(WorkItemPtr item);
    void notify();
    void notifyAll();
    void close();

    // While one lives, the items this thread puts into `queue` wake no worker until it ends
    // (or the thread waits: for room in the queue, or for items to complete), so that a
    // batch of entries costs the wake-ups of the workers it keeps busy, not one per item.
    class DeferredWakes {
    public:
        explicit DeferredWakes(WorkQueue& queue);
        ~DeferredWakes();
        DeferredWakes(const DeferredWakes&) = delete;
        DeferredWakes& operator=(const DeferredWakes&) = delete;

    private:
        WorkQueue* previous_;
    };
    // Queues the chain and gives the wake-up this thread holds back, if any; for a thread
    // about to wait. False when the queue was closed under a held chain.
    static bool wakeDeferred();
    // Whether the queue this thread is putting a batch into was closed: its workers are gone
    // (one failed, or the run ends), so what it holds will never complete.
    static bool deferringQueueClosed();
    bool isClosed() const;
    // An item went without passing through a worker's `finished` (its producer let go of it
    // last): the takers waiting for queued entries to become ready look again.
    static void itemCompleted();

    uint64_t getTotalTime() const;
    uint64_t getEmptyTime() const { return empty_time_; }
    size_t size() const;
    // Drops every queued item; the queue stays as open or closed as it was.
    void reset();

private:
    // `files`: how many files the entry's chain holds; the room of the queue is counted in files.
    bool putLocked(std::unique_lock<SpinMutex>& lock, const WorkItemPtr& item, size_t files = 1);
    void insertLocked(const WorkItemPtr& item, size_t files);
    bool putFiles(const WorkItemPtr& chain, size_t files);
    bool putHeld();
    // A queued item and the dependency it was last seen waiting for, so that a scan
    // usually needs one lookup per entry.
    struct Entry {
        WorkItemPtr item;
        WorkItemId_t blocker = InvalidWorkItemId;
        size_t files = 1;
    };
    Entry& at(size_t i) { return elements_[i]; }

    const size_t capacity_;
    const size_t refill_;  // free places that wake the waiting producers
    mutable SpinMutex mutex_;
    SpinCondition not_empty_;
    SpinCondition not_full_;
    std::vector<Entry> elements_;
    size_t count_ = 0;
    size_t files_ = 0;     // files of the queued entries
    size_t wantRoom_ = 0;  // the most places a waiting producer needs
    size_t blocked_ = 0;   // takers waiting while entries are queued
    bool closed_ = false;
    Timer total_timer_;
    Timer empty_timer_;
    uint64_t empty_time_ = 0;
};
