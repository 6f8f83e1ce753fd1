// Float to signed 32-bit integer, defined for every input.
#include "jobs/common/truncateInt32.h"

#include <cmath>
#include <limits>

std::int32_t truncateToInt32(float value) {
    // A float outside the int32 range (or NaN) has no defined conversion.
    if (std::isnan(value)) return 0;
    if (value >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    if (value < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}
