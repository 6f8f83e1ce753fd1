// Frame timestamps: the pipeline's exact seconds as the microseconds clients see.
#pragma once

#include <cstdint>

#include "kvo/engine/Variant.hpp"

// Microseconds of an exact number of seconds, truncated toward zero; the
// denominator must not be 0. Never throws.
std::int64_t frameTimestampMicros(const kvo::Rational& seconds);
