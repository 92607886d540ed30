/*
 * Checks that the semaphore keeps posts made before anyone waits, hands each one out once and
 * wakes a waiter in another thread.
 */
#include "qrn/common/utils/KdrSemaphore.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace {

TEST(Semaphore, PostsAreKeptUntilTaken) {
    semaphore s(0);
    s.post();
    s.wait();
    EXPECT_FALSE(s.try_wait());

    s.post();
    s.post();
    s.post();
    s.wait();
    EXPECT_TRUE(s.try_wait());
    EXPECT_TRUE(s.try_wait());
    EXPECT_FALSE(s.try_wait());

    semaphore primed(2);
    EXPECT_TRUE(primed.try_wait());
    EXPECT_TRUE(primed.try_wait());
    EXPECT_FALSE(primed.try_wait());
}

TEST(Semaphore, WaitForTimesOutOrTakesAPost) {
    semaphore s(0);
    EXPECT_FALSE(s.wait_for(std::chrono::seconds(0)));
    s.post();
    EXPECT_TRUE(s.wait_for(std::chrono::seconds(0)));
    EXPECT_FALSE(s.try_wait());

    std::thread poster([&s] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        s.post();
    });
    // The 30 seconds are only an upper limit: the post comes after about 100 ms, which normally
    // lets the wait begin first.
    EXPECT_TRUE(s.wait_for(std::chrono::seconds(30)));
    poster.join();

    std::thread waker([&s] { s.post(); });
    s.wait();
    waker.join();
}

}  // namespace
