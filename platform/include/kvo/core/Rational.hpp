// An exact number of seconds, as frame timestamps carry it.
#pragma once

#include <cstdint>

namespace kvo {

// An exact number of seconds: numerator / denominator.
struct Rational {
    std::int64_t numerator = 0;
    std::int64_t denominator = 1;

    bool operator==(const Rational&) const = default;
};

}  // namespace kvo
