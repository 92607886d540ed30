#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "qrn/common/utils/Clock.h"

namespace {

using std::chrono::milliseconds;

class ScaleEnv {
public:
    explicit ScaleEnv(const char* value) {
        if (value == nullptr) {
            ::unsetenv("KDR_TEST_TIMESCALE");
        } else {
            ::setenv("KDR_TEST_TIMESCALE", value, 1);
        }
    }
    ~ScaleEnv() { ::unsetenv("KDR_TEST_TIMESCALE"); }
};

TEST(Clock, ScaleFromEnvironment) {
    struct Case {
        const char* value;
        double factor;
        long long threeSeconds;  // 3,000 ms as scaled
    };
    const Case cases[] = {
        {nullptr, 1.0, 3000}, {"", 1.0, 3000},     {"0.01", 0.01, 30}, {"0", 0.0, 0},
        {"2", 2.0, 6000},     {"-1", 1.0, 3000},   {"abc", 1.0, 3000}, {"0.5x", 1.0, 3000},
        {"inf", 1.0, 3000},   {"nan", 1.0, 3000},  {"1e-3", 0.001, 3},
    };
    for (const Case& c : cases) {
        ScaleEnv env(c.value);
        const std::string name = c.value ? c.value : "(unset)";
        EXPECT_DOUBLE_EQ(c.factor, Clock::timeScale()) << name;
        EXPECT_EQ(c.threeSeconds, Clock::scaled(milliseconds(3000)).count()) << name;
    }
}

TEST(Clock, SleepWaitsTheScaledTime) {
    ScaleEnv env("0.01");
    const auto start = std::chrono::steady_clock::now();
    Clock::sleepSeconds(5);  // 50 ms
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, milliseconds(50));

    ScaleEnv none("0");
    Clock::sleepFor(milliseconds(-5));
    Clock::sleepSeconds(3600);  // returns at once
}

}  // namespace
