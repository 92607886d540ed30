/*
 * Runs the thread pool, its priority variant and the result queue with real worker threads and
 * checks results, exceptions, submission counts and behaviour at closing. Where the order of
 * events matters, tasks block on a Gate while the test arranges the state it wants, and opening
 * the gate lets them finish. Tasks capture local counters by reference, so a test has to wait for
 * its tasks, through a future, a result queue, reset(), shutdown() or the pool's destructor,
 * before it reads those counters or leaves their scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qrn/common/utils/ThreadPool.h"

namespace {

using namespace std::chrono_literals;

// A latch the tests open to let blocked tasks go on.
class Gate {
public:
    void open() {
        // The flag changes under the mutex, so a waiter cannot see it false and then miss the
        // notification. Nothing sets it back to false, so a gate stays open once opened.
        std::lock_guard<std::mutex> l(m_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> l(m_);
        // The predicate is tested before sleeping and after each wake-up, so a task that arrives
        // after open() passes at once and a spurious wake-up does no harm.
        cv_.wait(l, [this] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

TEST(ThreadPool, FutureResultsAndArguments) {
    ThreadPool pool(3);
    auto f1 = pool.submit([](int a, int b) { return a + b; }, 2, 3);
    auto f2 = pool.submit([] { return std::string("x"); });
    std::atomic<int> ran(0);
    auto f3 = pool.submit([&ran] { ++ran; });
    EXPECT_EQ(5, f1.get());
    EXPECT_EQ("x", f2.get());
    // Waits for the increment; without this, ran could still be 0 when it is compared.
    f3.join();
    EXPECT_EQ(1, ran);
    EXPECT_EQ(3u, pool.getSubmitCount());
}

TEST(ThreadPool, ExceptionReachesWaiterOnce) {
    ThreadPool pool(1);
    // The return type is written out because a lambda that only throws is deduced to return void,
    // and the future would then carry no int.
    auto f = pool.submit([]() -> int { throw std::runtime_error("boom"); });
    try {
        f.get();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("boom", e.what());
    }
    try {
        // The exception counts as the result, and the first get() used it up. A second "boom"
        // would be a runtime_error, which the logic_error handler does not catch, so the test
        // would fail.
        f.get();
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ("Task result was already returned", e.what());
    }
    // The worker survived.
    EXPECT_EQ(7, pool.submit([] { return 7; }).get());
}

// Two waiters already waiting when the task ends: the result is still had once.
TEST(ThreadPool, ResultGoesToOneOfTwoWaiters) {
    ThreadPool pool(1);
    Gate gate;
    const std::string text(100, 'x');
    Future<std::string> first = pool.submit([&] {
        gate.wait();
        return text;
    });
    // The copy refers to the same task, so the two threads compete for one result.
    Future<std::string> second = first;
    std::atomic<int> results(0), refusals(0), waiting(0);
    auto wait = [&](Future<std::string>& f) {
        // Counted before get(), so a count of 2 only shows that both threads are about to wait;
        // the sleep below gives them time to get inside. If one is late, the totals are still one
        // result and one refusal.
        ++waiting;
        try {
            EXPECT_EQ(text, f.get());
            ++results;
        } catch (const std::logic_error& e) {
            EXPECT_STREQ("Task result was already returned", e.what());
            ++refusals;
        }
    };
    std::thread a([&] { wait(first); });
    std::thread b([&] { wait(second); });
    while (waiting != 2) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(20ms);  // both inside get()
    gate.open();
    a.join();
    b.join();
    EXPECT_EQ(1, results);
    EXPECT_EQ(1, refusals);
}

TEST(ThreadPool, TaskRunsOnce) {
    detail::Task<int> task([] { return 1; });
    task();
    try {
        task();
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ("Task has already been run", e.what());
    }
    // The refused second run leaves the result of the first in place.
    EXPECT_EQ(1, task.blockForResultOrThrow());
    detail::Task<void> empty(nullptr);
    // The call itself must not throw: the bad_function_call from the empty function is kept and
    // comes out of join().
    empty();
    EXPECT_THROW(empty.join(), std::bad_function_call);
}

TEST(ThreadPool, CloseRunsQueuedTasksThenRefusesUntilReset) {
    std::atomic<int> setups(0), teardowns(0);
    ThreadPool pool(2, [&] { ++setups; }, [&] { ++teardowns; });
    Gate gate;
    std::atomic<int> ran(0);
    std::vector<Future<void>> futures;
    for (int i = 0; i < 10; ++i) {
        // Two workers can hold at most two of these tasks in the gate, so at least eight of the
        // ten are still queued when close() is called.
        futures.push_back(pool.submit([&] {
            gate.wait();
            ++ran;
        }));
    }
    pool.close();
    try {
        pool.submit([] {});
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("ThreadPool submission failed since the thread pool is already closed", e.what());
    }
    EXPECT_EQ(11u, pool.getSubmitCount());  // the refused one stays counted
    // Has to come before reset(), which waits for the workers and would otherwise never return.
    gate.open();
    pool.reset();  // waits for both workers to park and come back
    EXPECT_EQ(10, ran);
    EXPECT_EQ(42, pool.submit([] { return 42; }).get());
    pool.shutdown();
    // Still 2 after a close, a reset and a shutdown: the callbacks run once for each worker
    // thread, not once for each reopening.
    EXPECT_EQ(2, setups);
    EXPECT_EQ(2, teardowns);
    EXPECT_THROW(pool.submit([] {}), std::runtime_error);
    pool.shutdown();  // a second shutdown finds nothing to join
}

TEST(ThreadPool, RepeatedCloseResetBatches) {
    ThreadPool pool(3);
    for (int batch = 0; batch < 20; ++batch) {
        // Lives for one round only, so reset() must not return while a task of this round can
        // still touch it.
        std::atomic<int> ran(0);
        for (int i = 0; i < 5; ++i) {
            pool.submit([&] { ++ran; });
        }
        pool.close();
        pool.reset();
        EXPECT_EQ(5, ran) << batch;
    }
}

// A shutdown that comes while a reset waits for the workers to park: the reset must not
// reopen the queue under the shutdown, or the workers wait on it for good.
TEST(ThreadPool, ShutdownDuringResetEnds) {
    // Held by pointer so that the failing path below can return without destroying a pool whose
    // shutdown is still going on.
    auto* pool = new ThreadPool(2);
    Gate gate;
    pool->submit([&] { gate.wait(); });
    pool->close();
    std::thread resetter([&] { pool->reset(); });
    std::this_thread::sleep_for(20ms);  // the reset waits for the busy worker
    std::atomic<bool> ended(false);
    std::thread stopper([&] {
        pool->shutdown();
        ended = true;
    });
    std::this_thread::sleep_for(20ms);
    gate.open();
    resetter.join();
    // Polls for up to 200 times 10 ms, about two seconds, so that a hang is reported as a failure
    // instead of blocking the run in join().
    for (int i = 0; i < 200 && !ended; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    if (!ended) {
        stopper.detach();  // the pool is left to the process: its workers never end
        FAIL() << "shutdown still waits for its workers";
    }
    stopper.join();
    EXPECT_THROW(pool->submit([] {}), std::runtime_error);
    delete pool;
}

TEST(ThreadPool, DestructorRunsEverythingQueued) {
    std::atomic<int> ran(0), teardowns(0);
    {
        // The inner scope makes the destructor run before the checks, so the counts show what it
        // waited for.
        ThreadPool pool(2, {}, [&] { ++teardowns; });
        for (int i = 0; i < 50; ++i) {
            pool.submit([&] {
                // The delay lets the submitting loop outrun the two workers, so many of the 50
                // tasks are still queued when the destructor starts.
                std::this_thread::sleep_for(100us);
                ++ran;
            });
        }
    }
    EXPECT_EQ(50, ran);
    EXPECT_EQ(2, teardowns);
}

TEST(ThreadPool, BoundedPoolNeedsCapacity) {
    try {
        ThreadPool pool(2, size_t(0), {}, {});
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ("CircularQueue requires a non-zero size", e.what());
    }
    ThreadPool pool(1, size_t(1), {}, {});
    std::atomic<int> ran(0);
    for (int i = 0; i < 5; ++i) {
        pool.submit([&] { ++ran; });  // waits for room when full
    }
    pool.shutdown();
    EXPECT_EQ(5, ran);
}

TEST(PriorityThreadPool, HigherPriorityFirst) {
    PriorityThreadPool pool(1);
    Gate gate;
    std::atomic<bool> busy(false);
    auto blocker = pool.submit([&] {
        busy = true;
        gate.wait();
    });
    // The only worker must be inside the blocker before the others are submitted; otherwise one of
    // them could be started before the rest are queued. With all three waiting, submission order
    // 1, 7, 3 has to come out as 7, 3, 1.
    while (!busy) {
        std::this_thread::yield();
    }
    std::mutex m;
    std::vector<int> order;
    FutureQueue<void> results;
    for (int p : {1, 7, 3}) {
        pool.submit(p, results, [&, p] {
            std::lock_guard<std::mutex> l(m);
            order.push_back(p);
        });
    }
    gate.open();
    for (int i = 0; i < 3; ++i) {
        // Three results mean that three tasks have finished, so order can be read below without
        // the mutex.
        EXPECT_TRUE(results.take());
    }
    blocker.join();
    EXPECT_EQ((std::vector<int>{7, 3, 1}), order);
}

TEST(FutureQueue, ResultsInFinishingOrderAndClose) {
    ThreadPool pool(2);
    FutureQueue<int> results;
    Gate late;
    pool.submit(results, [&] {
        late.wait();
        return 1;
    });
    for (int i = 2; i <= 5; ++i) {
        pool.submit(results, [i] { return i; });
    }
    std::vector<int> got;
    int v = 0;
    // Takes exactly four results: a fifth take() would wait for the task that is still held by the
    // gate.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(results.take(v));
        got.push_back(v);
    }
    late.open();
    ASSERT_TRUE(results.take(v));
    EXPECT_EQ(1, v);  // the blocked task finished last
    EXPECT_EQ(4u, got.size());
    for (int x : got) {
        EXPECT_NE(1, x);
    }
    results.close();
    EXPECT_FALSE(results.take(v));
}

TEST(FutureQueue, AutoCloseEndsTheTakeLoop) {
    ThreadPool pool(2);
    FutureQueue<std::string> results;
    // Matches the number of tasks submitted below: after the fifth result the queue closes itself,
    // and take() returns false once it is drained.
    results.setAutoClose(5);
    for (int i = 0; i < 5; ++i) {
        pool.submit(results, [i] { return std::to_string(i); });
    }
    std::string s;
    int n = 0;
    while (results.take(s)) {
        ++n;
    }
    EXPECT_EQ(5, n);
}

TEST(FutureQueue, TaskExceptionComesOutOfTake) {
    ThreadPool pool(1);
    FutureQueue<int> results;
    pool.submit(results, []() -> int { throw std::out_of_range("range"); });
    int v;
    // The exception travels through the queue in place of a value and is thrown in the thread that
    // takes it; v is not read.
    EXPECT_THROW(results.take(v), std::out_of_range);
}

TEST(FutureQueue, BoundedResultQueueMakesWorkerWait) {
    ThreadPool pool(1);
    // Room for one finished result: the worker has to wait with the next one until a take() below
    // frees the place.
    FutureQueue<int> results(1);
    for (int i = 0; i < 3; ++i) {
        pool.submit(results, [i] { return i; });
    }
    int v;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(results.take(v));
        EXPECT_EQ(i, v);  // one worker: finishing order is submission order
    }
}

}  // namespace
