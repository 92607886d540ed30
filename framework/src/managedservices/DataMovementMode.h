#pragma once
#include <cstdint>

// How the data of a backup or restore job travels.
enum DATA_MOVEMENT_MODE : int32_t { UNKNOWN = 0, OUTOFBAND = 1, INBAND = 2 };
