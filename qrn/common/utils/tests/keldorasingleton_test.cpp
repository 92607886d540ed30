/*
 * Checks when the singleton holders build, share and destroy their object, seen through counters
 * in the constructors and destructors. Counted and Shared use the same two counters, so the first
 * test sets them back to 0 before the shared-pointer test compares absolute values. An object is
 * built on first request, and after free() the next request builds a new one.
 */
#include "qrn/common/utils/KeldoraSingleton.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::atomic<int> g_built{0};
std::atomic<int> g_destroyed{0};

struct Counted {
    Counted() { ++g_built; }
    ~Counted() { ++g_destroyed; }
};

// Counts constructor calls including the one that throws, so only the first attempt fails.
std::atomic<int> g_attempts{0};
struct FailsFirst {
    FailsFirst() {
        if (g_attempts++ == 0) {
            throw std::runtime_error("first");
        }
    }
};

struct Inner {
    int value = 7;
};
// Asks for another singleton while its own is still being built. One non-recursive lock held for
// all types during construction would deadlock here.
struct Outer {
    Outer() : inner(KeldoraSingleton<Inner>::ref().value) {}
    int inner;
};

struct Shared {
    Shared() { ++g_built; }
    ~Shared() { ++g_destroyed; }
};

TEST(KeldoraSingleton, OneInstanceForAllThreads) {
    EXPECT_EQ(nullptr, KeldoraSingleton<Counted>::getIfExists());
    EXPECT_EQ(0, g_built.load());
    // Sized in advance so that each thread writes only to its own slot and no lock is needed.
    std::vector<Counted*> seen(16, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = &KeldoraSingleton<Counted>::ref(); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(1, g_built.load());
    for (Counted* p : seen) {
        EXPECT_EQ(seen[0], p);
    }
    EXPECT_EQ(seen[0], KeldoraSingleton<Counted>::get());
    EXPECT_EQ(seen[0], KeldoraSingleton<Counted>::instance());
    EXPECT_EQ(seen[0], KeldoraSingleton<Counted>::getIfExists());

    KeldoraSingleton<Counted>::free();
    EXPECT_EQ(1, g_destroyed.load());
    EXPECT_EQ(nullptr, KeldoraSingleton<Counted>::getIfExists());
    KeldoraSingleton<Counted>::free();  // nothing left: nothing happens
    EXPECT_EQ(1, g_destroyed.load());
    KeldoraSingleton<Counted>::get();
    EXPECT_EQ(2, g_built.load());
    KeldoraSingleton<Counted>::free();
    g_built = 0;
    g_destroyed = 0;
}

TEST(KeldoraSingleton, FailedConstructionIsRetried) {
    EXPECT_THROW(KeldoraSingleton<FailsFirst>::get(), std::runtime_error);
    // The failed attempt must leave no half-built instance behind.
    EXPECT_EQ(nullptr, KeldoraSingleton<FailsFirst>::getIfExists());
    EXPECT_NE(nullptr, KeldoraSingleton<FailsFirst>::get());
    EXPECT_EQ(2, g_attempts.load());
}

TEST(KeldoraSingleton, ConstructorMayUseAnotherSingleton) {
    EXPECT_EQ(7, KeldoraSingleton<Outer>::ref().inner);
    EXPECT_NE(nullptr, KeldoraSingleton<Inner>::getIfExists());
}

TEST(KeldoraSharedSingleton, FreeDropsOnlyTheHoldersReference) {
    std::shared_ptr<Shared> first = KeldoraSharedSingleton<Shared>::Get();
    std::shared_ptr<Shared> again = KeldoraSharedSingleton<Shared>::Get();
    EXPECT_EQ(first, again);
    // The two local pointers and the holder's own reference make three.
    EXPECT_EQ(3, first.use_count());
    again.reset();
    // free() drops only the holder's reference; first still keeps the object alive, and the next
    // Get() builds a separate one.
    KeldoraSharedSingleton<Shared>::free();
    EXPECT_EQ(0, g_destroyed.load()) << "a holder keeps the old object";
    std::shared_ptr<Shared> fresh = KeldoraSharedSingleton<Shared>::Get();
    EXPECT_NE(first, fresh);
    first.reset();
    EXPECT_EQ(1, g_destroyed.load());
    fresh.reset();
    KeldoraSharedSingleton<Shared>::free();
    EXPECT_EQ(2, g_destroyed.load()) << "no other holder: destroyed inside free()";
    KeldoraSharedSingleton<Shared>::free();
    EXPECT_EQ(2, g_destroyed.load());
}

}  // namespace
