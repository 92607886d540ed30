/*
 * Reads the monotonic clock in nanoseconds and divides the time since start() by 1000, so 2,999 ns
 * comes back as 2 microseconds.
 */
#include "qrn/common/utils/Timer.h"

#include <time.h>

const int64_t Timer::ticksPerMicro_ = Timer::GetTicksPerMicro();

int64_t Timer::GetCurrentTickCount() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void Timer::start() {
    start_ = GetCurrentTickCount();
}

int64_t Timer::stop() const {
    return (GetCurrentTickCount() - start_) / ticksPerMicro_;
}
