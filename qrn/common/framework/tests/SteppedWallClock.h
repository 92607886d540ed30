#pragma once
// Seconds added to the wall clock as this program reads it through gettimeofday: a time
// service's correction or a manual change of the date, within one test program only.
// Include it from one source file of a program: it defines gettimeofday for the program.

#include <sys/time.h>

#include <atomic>
#include <ctime>

inline std::atomic<long long> gWallClockStep{0};

extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict) noexcept {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tv->tv_sec = ts.tv_sec + static_cast<time_t>(gWallClockStep.load());
  tv->tv_usec = ts.tv_nsec / 1000;
  return 0;
}
