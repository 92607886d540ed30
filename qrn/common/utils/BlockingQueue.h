/*
 * Hands items from putting threads to taking threads under one mutex, with one condition variable
 * for takers and one for putters. Public calls take the lock and leave the work to private helpers
 * that expect it to be held. The type chosen at construction decides which of three containers is
 * used, while size_ counts the items for all of them and drives the full and empty tests. Every
 * accepted put goes through internalPush() and then notifyPut(), which also applies auto-close;
 * every removal goes through internalPop() and finishPop(), which frees room for a putter.
 */
#pragma once
// Thread-safe hand-over queue between producers and consumers: bounded (a ring on which
// putters wait), unbounded (a list) or priority (highest first, FIFO within one priority).
// A closed queue refuses puts at once and still delivers what it holds; takers then get
// false. closeWithError() marks the end as an error (tookError()). setAutoClose(n) closes
// the queue after n accepted puts; reset() reopens it empty.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "qrn/common/utils/CircularQueue.h"

enum class QUEUE_TYPE : int32_t { Bounded = 1, Unbounded = 2, Priority = 3 };

// Shared by both non-blocking calls: tryPut() can answer Full and tryTake() can answer Empty,
// while Success and Closed come from either.
enum class TAKE_RESULT : int32_t { Success = 1, Closed = 2, Empty = 3, Full = 4 };

template <typename T>
class BlockingQueue {
public:
    static constexpr size_t kNever = std::numeric_limits<size_t>::max();

    BlockingQueue() : BlockingQueue(QUEUE_TYPE::Unbounded, 0) {}
    explicit BlockingQueue(size_t capacity) : BlockingQueue(QUEUE_TYPE::Bounded, capacity) {}
    // capacity limits every type (0: no limit); a Bounded queue needs a non-zero one.
    BlockingQueue(QUEUE_TYPE type, size_t capacity)
        : type_(type),
          size_(0),
          capacity_(capacity),
          bounded_(type == QUEUE_TYPE::Bounded ? capacity : 1),
          bClosed_(false),
          tookError_(false),
          putCount_(0),
          autoCloseThreshold_(kNever) {}

    // Takes no lock and wakes nobody, so all threads have to be done with the queue before it is
    // destroyed.
    ~BlockingQueue() {
        priorities_.clear();
        unbounded_.clear();
        bounded_.clear();
    }

    BlockingQueue(const BlockingQueue&) = delete;
    BlockingQueue& operator=(const BlockingQueue&) = delete;

    // False when the queue is (or becomes, while waiting for room) closed; the item then
    // stays with the caller.
    bool put(const T& item, int priority = 0) { return putImpl(item, priority); }
    bool put(T&& item, int priority = 0) { return putImpl(std::move(item), priority); }

    TAKE_RESULT tryPut(const T& item, int priority = 0) { return tryPutImpl(item, priority); }
    TAKE_RESULT tryPut(T&& item, int priority = 0) { return tryPutImpl(std::move(item), priority); }

    // Waits for an item or the close; false only when closed and empty.
    bool take(T& item) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The loop tests again after each wake-up, because another taker may have got the item
        // first or the wake-up may be spurious.
        while (isEmpty() && !bClosed_) {
            notEmpty_.wait(lock);
        }
        // Tests for emptiness and not for the close, so a closed queue drains: with two items
        // left, two calls return true and the third returns false.
        if (isEmpty()) {
            return false;
        }
        item = internalPop();
        return true;
    }

    TAKE_RESULT tryTake(T& item) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (size_ != 0) {
            item = internalPop();
            return TAKE_RESULT::Success;
        }
        return bClosed_ ? TAKE_RESULT::Closed : TAKE_RESULT::Empty;
    }

    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        closeNolock();
    }

    void closeWithError() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the same lock as the close, so a taker that gets false because of it already
        // sees the error. Until reset() a plain close() does not clear the mark.
        tookError_ = true;
        closeNolock();
    }

    bool tookError() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return tookError_;
    }

    bool isClosed() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return bClosed_;
    }

    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        bounded_.clear();
        unbounded_.clear();
        priorities_.clear();
        size_ = 0;
        bClosed_ = false;
        // Waiting putters now find room. Waiting takers find the queue open and empty and wait
        // again. Both run after the lock is released, so they see the fields below already reset.
        notEmpty_.notify_all();
        notFull_.notify_all();
        tookError_ = false;
        putCount_ = 0;
        autoCloseThreshold_ = kNever;
    }

    // kNever switches auto-close off; a threshold already reached closes at once.
    void setAutoClose(size_t threshold) {
        std::lock_guard<std::mutex> lock(mutex_);
        autoCloseThreshold_ = threshold;
        // Compares accepted puts since construction or reset(), not the items now held: after
        // three puts and three takes, a threshold of 3 closes the queue at once.
        if (threshold != kNever && putCount_ >= threshold) {
            closeNolock();
        }
    }

    // A snapshot: other threads may change the count as soon as the lock is released.
    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return size_;
    }
    bool empty() const { return size() == 0; }

private:
    template <typename U>
    bool putImpl(U&& item, int priority) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (bClosed_) {
            return false;
        }
        while (isFull()) {
            notFull_.wait(lock);
            // Closing wakes putters even if the queue is still full. Without this test they would
            // wait again, or add an item after the close.
            if (bClosed_) {
                return false;
            }
        }
        // The item is forwarded here and not earlier, which is why a refused put leaves an rvalue
        // argument untouched.
        internalPush(std::forward<U>(item), priority);
        notifyPut();
        return true;
    }

    template <typename U>
    TAKE_RESULT tryPutImpl(U&& item, int priority) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Checked before the room, so a queue that is both closed and full answers Closed.
        if (bClosed_) {
            return TAKE_RESULT::Closed;
        }
        if (isFull()) {
            return TAKE_RESULT::Full;
        }
        internalPush(std::forward<U>(item), priority);
        notifyPut();
        return TAKE_RESULT::Success;
    }

    // Needs mutex_ held and room already checked. size_ grows after the container has taken the
    // item, so a push that throws leaves the count correct.
    template <typename U>
    void internalPush(U&& item, int priority) {
        switch (type_) {
        case QUEUE_TYPE::Bounded:
            bounded_.push(std::forward<U>(item));
            break;
        case QUEUE_TYPE::Unbounded:
            unbounded_.push_back(std::forward<U>(item));
            break;
        case QUEUE_TYPE::Priority: {
            // A failed push must not leave an empty list behind: the pop takes the first key.
            auto found = priorities_.find(priority);
            const bool made = found == priorities_.end();
            if (made) {
                found = priorities_.emplace(priority, std::list<T>()).first;
            }
            try {
                found->second.push_back(std::forward<U>(item));
            } catch (...) {
                // A list that was there before still holds other items and has to stay.
                if (made) {
                    priorities_.erase(found);
                }
                throw;
            }
            break;
        }
        default:
            throw std::invalid_argument("Invalid BlockingQueue type for internalPush");
        }
        ++size_;
    }

    // Needs mutex_ held and at least one item, since front() on an empty container is undefined.
    T internalPop() {
        switch (type_) {
        case QUEUE_TYPE::Bounded: {
            T item(std::move(bounded_.front()));
            bounded_.pop();
            return finishPop(std::move(item));
        }
        case QUEUE_TYPE::Unbounded: {
            T item(std::move(unbounded_.front()));
            unbounded_.pop_front();
            return finishPop(std::move(item));
        }
        case QUEUE_TYPE::Priority: {
            // The map sorts with std::greater, so begin() is the highest priority and the list's
            // front its oldest item. Puts of a at 1, b at 5 and c at 5 come out as b, c, a.
            auto it = priorities_.begin();
            T item(std::move(it->second.front()));
            it->second.pop_front();
            if (it->second.empty()) {
                priorities_.erase(it);
            }
            return finishPop(std::move(item));
        }
        default:
            throw std::invalid_argument("Invalid BlockingQueue type for internalPop");
        }
    }

    T finishPop(T&& item) {
        --size_;
        // One removal frees one place, so waking one putter is enough.
        notFull_.notify_one();
        return std::move(item);
    }

    // Applies to all three types. With capacity 2 the third put waits; capacity 0 switches the
    // limit off.
    bool isFull() const { return capacity_ != 0 && size_ >= capacity_; }
    bool isEmpty() const { return size_ == 0; }

    void notifyPut() {
        ++putCount_;
        // The put that reaches the threshold is already stored and will be delivered. With a
        // threshold of 2 the second put closes the queue and a third is refused. The close wakes
        // all takers, so it replaces the single notification.
        if (autoCloseThreshold_ != kNever && putCount_ >= autoCloseThreshold_) {
            closeNolock();
        } else {
            notEmpty_.notify_one();
        }
    }

    // For callers that hold mutex_; calling close() there would lock the same non-recursive mutex
    // twice. Everyone is woken, so that takers can see the end and putters can give up.
    void closeNolock() {
        bClosed_ = true;
        notEmpty_.notify_all();
        notFull_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    const QUEUE_TYPE type_;
    // Kept apart from the containers because the priority map's own size counts priorities, not
    // items.
    size_t size_;
    const size_t capacity_;
    // Used by the Bounded type, where its size equals capacity_ and isFull() holds puts back
    // before the ring overflows. Other types give it a single unused slot.
    CircularQueue<T> bounded_;
    std::list<T> unbounded_;
    // Each key present has at least one item, which lets the pop take the front of the first list
    // unchecked.
    std::map<int, std::list<T>, std::greater<int>> priorities_;
    bool bClosed_;
    bool tookError_;
    // Takes do not lower it; it returns to 0 in reset().
    size_t putCount_;
    size_t autoCloseThreshold_;
};
