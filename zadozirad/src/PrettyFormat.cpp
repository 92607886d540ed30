/*
 * Turns sizes, durations and mean times into short texts, cutting fractions in all but the GiB
 * form.
 */
#include "zadozirad/src/PrettyFormat.h"

#include <cstdio>

std::string prettySize(uint64_t bytes) {
    // Cut, not rounded: 1023 bytes give "0 KiB" and 1048575 give "1023 KiB".
    if (bytes < 1048576ULL) return std::to_string(bytes >> 10) + " KiB";
    if (bytes < 1073741824ULL) return std::to_string(bytes >> 20) + " MiB";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f GiB", static_cast<double>(bytes) / 1073741824.0);
    return buf;
}

std::string prettyTime(long seconds) {
    std::string r;
    auto add = [&r](long v, const char* unit) {
        if (!r.empty()) r += ' ';
        r += std::to_string(v) + unit;
    };
    // Parts that are zero are left out: 3725 gives "1h 2m 5s", 3605 gives "1h 5s".
    if (seconds >= 3600) add(seconds / 3600, "h");
    long rest = seconds % 3600;
    if (rest >= 60) add(rest / 60, "m");
    if (rest % 60 != 0) add(rest % 60, "s");
    return r.empty() ? "0s" : r;
}

std::string avg(uint64_t totalMicroseconds, uint64_t count) {
    if (count == 0) return "0";
    // A mean of 1290 microseconds gives "1.2".
    uint64_t q = totalMicroseconds / count;
    return std::to_string(q / 1000) + "." + std::to_string((q % 1000) / 100);
}
