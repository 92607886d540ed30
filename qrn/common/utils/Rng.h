#pragma once
// The process-wide pseudo-random generator for draws nobody outside the process sees
// (test fault injection and the like). Anything a peer sees takes its randomness from
// RAND_bytes or getrandom instead.

#include <mutex>
#include <random>

namespace rng {

inline std::mt19937& getRngEngine() {
    static std::mt19937 engine([] {
        std::random_device rd("default");
        return rd();
    }());
    return engine;
}

inline std::mutex& getMutex() {
    static std::mutex m;
    return m;
}

// Uniform in [min, max], both included.
template <typename T>
T getRandomNumber(T min, T max) {
    std::lock_guard<std::mutex> lock(getMutex());
    std::uniform_int_distribution<T> dist(min, max);
    return dist(getRngEngine());
}

}  // namespace rng
