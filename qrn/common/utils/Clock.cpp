#include "qrn/common/utils/Clock.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <thread>

double Clock::timeScale() {
#ifdef KDR_TEST_BUILD
    const char* text = std::getenv("KDR_TEST_TIMESCALE");
    if (text == nullptr || *text == '\0') {
        return 1.0;
    }
    char* end = nullptr;
    errno = 0;
    const double factor = std::strtod(text, &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(factor) || factor < 0) {
        return 1.0;
    }
    return factor;
#else
    return 1.0;
#endif
}

std::chrono::milliseconds Clock::scaled(std::chrono::milliseconds wait) {
    const double factor = timeScale();
    if (factor == 1.0 || wait.count() <= 0) {
        return wait;
    }
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::llround(wait.count() * factor)));
}

void Clock::sleepFor(std::chrono::milliseconds wait) {
    const std::chrono::milliseconds w = scaled(wait);
    if (w.count() > 0) {
        // sleep_for resumes after a signal, so the whole wait is kept.
        std::this_thread::sleep_for(w);
    }
}
