// Frame timestamps: the pipeline's exact seconds as the microseconds clients see.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kvo/engine/Variant.hpp"

// Microseconds of an exact number of seconds, truncated toward zero; none
// when the denominator is 0 or the microseconds do not fit in a signed 64-bit
// integer. Never throws.
std::optional<std::int64_t> frameTimestampMicros(const kvo::Rational& seconds);

// Why frameTimestampMicros gives none for `seconds`, for the reader's error
// line. Throws only bad_alloc.
std::string unusableTimestampText(const kvo::Rational& seconds);
