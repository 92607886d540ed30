#pragma once
// Elapsed time in microseconds on the monotonic clock.

#include <cstdint>

class Timer {
public:
    Timer() : start_(0) {}
    void start();
    // Microseconds since the last start(); the timer keeps running.
    int64_t stop() const;

private:
    // constexpr, so ticksPerMicro_ is set before any dynamic initialiser can use a Timer.
    static constexpr int64_t GetTicksPerMicro() { return 1000; }
    static int64_t GetCurrentTickCount();  // nanoseconds, arbitrary origin

    int64_t start_;
    static const int64_t ticksPerMicro_;
};

class AutoStartTimer : public Timer {
public:
    AutoStartTimer() { start(); }
};
