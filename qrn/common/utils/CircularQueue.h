#pragma once
// Fixed-capacity ring buffer; the storage of a bounded BlockingQueue.

#include <cstddef>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

template <typename T>
class CircularQueue {
public:
    explicit CircularQueue(size_t capacity)
        : capacity_(checkedCapacity(capacity)),
          size_(0),
          back_(0),
          front_(0),
          rawElements_(allocate(capacity_)),
          elements_(static_cast<T*>(rawElements_)) {}

    ~CircularQueue() {
        clear();
        ::operator delete(rawElements_);
    }

    CircularQueue(const CircularQueue&) = delete;
    CircularQueue& operator=(const CircularQueue&) = delete;

    size_t capacity() const { return capacity_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    void clear() {
        while (size_ != 0) {
            pop();
        }
        front_ = back_ = 0;
    }

    // A full ring drops its oldest item to make room. The new item is made first: it may
    // be the oldest itself, and a failed copy then loses nothing.
    void push(const T& item) {
        if (size_ == capacity_) {
            T kept(item);
            pop();
            place(std::move(kept));
        } else {
            place(item);
        }
    }
    void push(T&& item) {
        if (size_ == capacity_) {
            T kept(std::move(item));
            pop();
            place(std::move(kept));
        } else {
            place(std::move(item));
        }
    }

    T& front() {
        if (size_ == 0) {
            throw std::range_error("front() called on an empty CircularQueue");
        }
        return elements_[front_];
    }

    void pop() {
        if (size_ == 0) {
            throw std::range_error("pop() called on an empty CircularQueue");
        }
        elements_[front_].~T();
        front_ = (front_ + 1) % capacity_;
        --size_;
    }

private:
    static size_t checkedCapacity(size_t capacity) {
        if (capacity == 0) {
            throw std::invalid_argument("CircularQueue requires a non-zero size");
        }
        return capacity;
    }
    // A slot count whose byte size wraps would get a block smaller than the ring.
    static void* allocate(size_t capacity) {
        if (capacity > std::numeric_limits<size_t>::max() / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        return ::operator new(sizeof(T) * capacity);
    }
    template <typename U>
    void place(U&& item) {
        new (&elements_[back_]) T(std::forward<U>(item));
        back_ = (back_ + 1) % capacity_;
        ++size_;
    }

    const size_t capacity_;
    size_t size_;
    size_t back_;
    size_t front_;
    void* rawElements_;
    T* elements_;
};
