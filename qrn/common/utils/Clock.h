#pragma once
// The one place where the agent waits a fixed time (a pause between retries, a settle
// time after a host command). Test builds scale every such wait by the factor in
// KDR_TEST_TIMESCALE (for instance 0.01 makes a 3-second pause last 30 ms), so that
// tests run the real code paths without their real delays. Release builds ignore it.

#include <chrono>

class Clock {
public:
    // Blocks the calling thread for `wait`, scaled in test builds.
    static void sleepFor(std::chrono::milliseconds wait);
    static void sleepSeconds(unsigned int seconds) { sleepFor(std::chrono::seconds(seconds)); }

    // `wait` as sleepFor would wait it; for time-outs of waits on a condition.
    static std::chrono::milliseconds scaled(std::chrono::milliseconds wait);

    // The factor in force: KDR_TEST_TIMESCALE read at each call in test builds (a
    // non-negative decimal number; missing or unreadable gives 1), always 1 otherwise.
    static double timeScale();
};
