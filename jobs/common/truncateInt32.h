// Float to signed 32-bit integer, defined for every input.
#pragma once

#include <cstdint>

// Truncated toward zero; NaN gives 0, values beyond the int32 range
// (infinities included) saturate at its ends. Never throws.
std::int32_t truncateToInt32(float value);
