#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <new>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qrn/common/utils/BlockingQueue.h"

namespace {

using namespace std::chrono_literals;

TEST(CircularQueue, RingBehaviour) {
    EXPECT_THROW(CircularQueue<int>(0), std::invalid_argument);
    CircularQueue<std::string> q(2);
    EXPECT_THROW(q.front(), std::range_error);
    EXPECT_THROW(q.pop(), std::range_error);
    q.push("a");
    q.push(std::string("b"));
    q.push("c");  // full: the oldest is dropped
    EXPECT_EQ(2u, q.size());
    EXPECT_EQ("b", q.front());
    q.pop();
    EXPECT_EQ("c", q.front());
    q.push("d");  // wraps around
    q.pop();
    EXPECT_EQ("d", q.front());
    q.clear();
    EXPECT_TRUE(q.empty());
}

// Pushing the oldest item itself into a full ring: it is dropped to make room, so the
// new slot must not be made from the dropped one.
TEST(CircularQueue, PushOfTheDroppedItemKeepsItsValue) {
    const std::string a(100, 'a'), b(100, 'b');
    for (bool byMove : {false, true}) {
        CircularQueue<std::string> q(2);
        q.push(a);
        q.push(b);
        if (byMove) {
            q.push(std::move(q.front()));
        } else {
            q.push(q.front());
        }
        ASSERT_EQ(2u, q.size()) << byMove;
        EXPECT_EQ(b, q.front()) << byMove;
        q.pop();
        EXPECT_EQ(a, q.front()) << byMove;
    }
}

TEST(CircularQueue, DestroysLiveItemsOnly) {
    auto tracker = std::make_shared<int>(0);
    {
        CircularQueue<std::shared_ptr<int>> q(3);
        q.push(tracker);
        q.push(tracker);
        EXPECT_EQ(3, tracker.use_count());
    }
    EXPECT_EQ(1, tracker.use_count());
}

// A capacity whose storage size does not fit in size_t must be refused, not wrap to a
// small block that the pushes then write past.
TEST(CircularQueue, CapacityPastTheAddressSpaceRefused) {
    const size_t slots = sizeof(uint64_t);
    for (size_t capacity : {(size_t(1) << 61) + 1,
                            std::numeric_limits<size_t>::max() / slots + 5,
                            std::numeric_limits<size_t>::max()}) {
        EXPECT_THROW(
            {
                CircularQueue<uint64_t> q(capacity);
                q.push(1);
                q.push(2);
                q.push(3);
            },
            std::bad_alloc)
            << capacity;
        EXPECT_THROW(BlockingQueue<uint64_t>(QUEUE_TYPE::Bounded, capacity), std::bad_alloc) << capacity;
    }
}

TEST(BlockingQueue, ZeroCapacityBoundedRefused) {
    try {
        BlockingQueue<int> q(0);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ("CircularQueue requires a non-zero size", e.what());
    }
}

TEST(BlockingQueue, ClosedQueueDrainsThenReportsClosed) {
    for (QUEUE_TYPE type : {QUEUE_TYPE::Bounded, QUEUE_TYPE::Unbounded, QUEUE_TYPE::Priority}) {
        BlockingQueue<int> q(type, 5);
        for (int i = 1; i <= 3; ++i) {
            ASSERT_TRUE(q.put(i, 0));
        }
        q.close();
        EXPECT_FALSE(q.put(4, 0));
        EXPECT_EQ(TAKE_RESULT::Closed, q.tryPut(4, 0));
        int v = 0;
        for (int i = 1; i <= 3; ++i) {
            ASSERT_TRUE(q.take(v));
            EXPECT_EQ(i, v);
        }
        EXPECT_FALSE(q.take(v));
        EXPECT_EQ(TAKE_RESULT::Closed, q.tryTake(v));
    }
}

TEST(BlockingQueue, TryTakeAndTryPut) {
    BlockingQueue<int> q(1);
    int v = 0;
    EXPECT_EQ(TAKE_RESULT::Empty, q.tryTake(v));
    EXPECT_EQ(TAKE_RESULT::Success, q.tryPut(7, 0));
    EXPECT_EQ(TAKE_RESULT::Full, q.tryPut(8, 0));
    EXPECT_EQ(TAKE_RESULT::Success, q.tryTake(v));
    EXPECT_EQ(7, v);
}

TEST(BlockingQueue, PriorityOrder) {
    BlockingQueue<std::string> q(QUEUE_TYPE::Priority, 0);
    q.put("5a", 5);
    q.put("1", 1);
    q.put("5b", 5);
    q.put("3", 3);
    q.put("neg", -2);
    std::vector<std::string> got;
    std::string v;
    while (q.tryTake(v) == TAKE_RESULT::Success) {
        got.push_back(v);
    }
    EXPECT_EQ((std::vector<std::string>{"5a", "5b", "3", "1", "neg"}), got);
}

TEST(BlockingQueue, BoundedPutBlocksUntilRoom) {
    BlockingQueue<int> q(2);
    q.put(1, 0);
    q.put(2, 0);
    std::atomic<bool> done(false);
    std::thread producer([&] {
        EXPECT_TRUE(q.put(3, 0));
        done = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(done);  // still waiting for room
    int v = 0;
    ASSERT_TRUE(q.take(v));
    producer.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(2u, q.size());
}

TEST(BlockingQueue, LimitAppliesToEveryType) {
    for (QUEUE_TYPE type : {QUEUE_TYPE::Unbounded, QUEUE_TYPE::Priority}) {
        BlockingQueue<int> q(type, 1);
        EXPECT_EQ(TAKE_RESULT::Success, q.tryPut(1, 0));
        EXPECT_EQ(TAKE_RESULT::Full, q.tryPut(2, 0));
    }
}

TEST(BlockingQueue, CloseWakesEveryWaiter) {
    for (bool withError : {false, true}) {
        BlockingQueue<int> full(1);
        full.put(0, 0);
        BlockingQueue<int> empty(QUEUE_TYPE::Unbounded, 0);
        std::atomic<int> returned(0);
        std::vector<std::thread> threads;
        for (int i = 0; i < 3; ++i) {
            threads.emplace_back([&] {
                int item = 42;
                EXPECT_FALSE(full.put(std::move(item), 0));
                EXPECT_EQ(42, item);  // refused item stays with the caller
                ++returned;
            });
            threads.emplace_back([&] {
                int v;
                EXPECT_FALSE(empty.take(v));
                ++returned;
            });
        }
        std::this_thread::sleep_for(20ms);
        if (withError) {
            full.closeWithError();
            empty.closeWithError();
        } else {
            full.close();
            empty.close();
        }
        for (auto& t : threads) {
            t.join();
        }
        EXPECT_EQ(6, returned);
        EXPECT_EQ(withError, full.tookError());
        EXPECT_EQ(withError, empty.tookError());
        EXPECT_EQ(1u, full.size());  // the refused puts stored nothing
    }
}

TEST(BlockingQueue, MoveOnlyItemsAndRefusedMove) {
    BlockingQueue<std::unique_ptr<int>> q(QUEUE_TYPE::Unbounded, 0);
    ASSERT_TRUE(q.put(std::make_unique<int>(5), 0));
    std::unique_ptr<int> p;
    ASSERT_TRUE(q.take(p));
    EXPECT_EQ(5, *p);
    q.close();
    auto keep = std::make_unique<int>(6);
    EXPECT_FALSE(q.put(std::move(keep), 0));
    ASSERT_TRUE(keep);
}

TEST(BlockingQueue, AutoClose) {
    BlockingQueue<int> q(QUEUE_TYPE::Unbounded, 0);
    q.setAutoClose(4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(q.put(i, 0));
    }
    EXPECT_FALSE(q.put(4, 0));
    int v;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(q.take(v));
    }
    EXPECT_EQ(3, v);
    EXPECT_FALSE(q.take(v));

    BlockingQueue<int> late(QUEUE_TYPE::Unbounded, 0);
    for (int i = 0; i < 6; ++i) {
        late.put(i, 0);
    }
    EXPECT_FALSE(late.isClosed());
    late.setAutoClose(4);
    EXPECT_TRUE(late.isClosed());
    EXPECT_EQ(6u, late.size());
}

TEST(BlockingQueue, AutoCloseWakesWaitingTakers) {
    BlockingQueue<int> q(QUEUE_TYPE::Unbounded, 0);
    q.setAutoClose(1);
    std::atomic<int> results(0);
    std::vector<std::thread> takers;
    for (int i = 0; i < 3; ++i) {
        takers.emplace_back([&] {
            int v;
            if (q.take(v)) {
                results += 100;
            } else {
                results += 1;
            }
        });
    }
    std::this_thread::sleep_for(20ms);
    q.put(9, 0);
    for (auto& t : takers) {
        t.join();
    }
    EXPECT_EQ(102, results);  // one got the item, two learned of the close
}

TEST(BlockingQueue, ResetReopensEmpty) {
    auto tracker = std::make_shared<int>(0);
    BlockingQueue<std::shared_ptr<int>> q(QUEUE_TYPE::Priority, 0);
    q.put(tracker, 1);
    q.put(tracker, 2);
    q.setAutoClose(5);
    q.closeWithError();
    EXPECT_TRUE(q.tookError());
    q.reset();
    EXPECT_FALSE(q.tookError());
    EXPECT_FALSE(q.isClosed());
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(1, tracker.use_count());
    for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(q.put(tracker, 0));  // the threshold is gone too
    }
}

// An item whose copy fails: the put throws and leaves the queue as it was.
struct CopyMayFail {
    std::string text;
    explicit CopyMayFail(std::string t) : text(std::move(t)) {}
    CopyMayFail(const CopyMayFail& other) : text(other.text) {
        if (text == "fail") {
            throw std::runtime_error("copy failed");
        }
    }
    CopyMayFail(CopyMayFail&&) = default;
    CopyMayFail& operator=(CopyMayFail&&) = default;
};

TEST(BlockingQueue, FailedPutLeavesTheQueueAsItWas) {
    for (QUEUE_TYPE type : {QUEUE_TYPE::Bounded, QUEUE_TYPE::Unbounded, QUEUE_TYPE::Priority}) {
        BlockingQueue<CopyMayFail> q(type, 4);
        const CopyMayFail failing("fail");
        EXPECT_THROW(q.put(failing, 5), std::runtime_error);
        EXPECT_THROW(q.tryPut(failing, 7), std::runtime_error);
        EXPECT_EQ(0u, q.size());
        ASSERT_TRUE(q.put(CopyMayFail("low"), 1));
        ASSERT_TRUE(q.put(CopyMayFail("high"), 3));
        CopyMayFail got("none");
        ASSERT_TRUE(q.take(got));
        EXPECT_EQ(type == QUEUE_TYPE::Priority ? "high" : "low", got.text);
        ASSERT_EQ(TAKE_RESULT::Success, q.tryTake(got));
        EXPECT_EQ(type == QUEUE_TYPE::Priority ? "low" : "high", got.text);
        EXPECT_EQ(TAKE_RESULT::Empty, q.tryTake(got));
    }
}

TEST(BlockingQueue, ManyProducersAndConsumersLoseNothing) {
    BlockingQueue<int> q(4);
    const int perProducer = 500;
    std::atomic<long> sum(0);
    std::atomic<int> count(0);
    std::vector<std::thread> consumers;
    for (int c = 0; c < 3; ++c) {
        consumers.emplace_back([&] {
            int v;
            while (q.take(v)) {
                sum += v;
                ++count;
            }
        });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p) {
        producers.emplace_back([&] {
            for (int i = 1; i <= perProducer; ++i) {
                q.put(i, 0);
            }
        });
    }
    for (auto& t : producers) {
        t.join();
    }
    q.close();  // what is left is still delivered
    for (auto& t : consumers) {
        t.join();
    }
    EXPECT_EQ(3 * perProducer, count);
    EXPECT_EQ(3L * perProducer * (perProducer + 1) / 2, sum);
}

}  // namespace
