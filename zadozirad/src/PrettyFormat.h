#pragma once
// Texts shared by the progress and summary lines of a copy run.

#include <cstdint>
#include <string>

// A byte count in whole KiB, whole MiB or GiB with two decimals.
std::string prettySize(uint64_t bytes);
// A duration as "1h 2m 3s"; "0s" when zero.
std::string prettyTime(long seconds);
// Mean of a microsecond total per operation, in milliseconds with one decimal cut.
std::string avg(uint64_t totalMicroseconds, uint64_t count);
