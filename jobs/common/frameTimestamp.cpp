// Frame timestamps: the pipeline's exact seconds as the microseconds clients see.
#include "jobs/common/frameTimestamp.h"

#include <limits>

// The 128-bit product cannot overflow; the quotient may not fit in 64 bits.
std::optional<std::int64_t> frameTimestampMicros(const kvo::Rational& seconds) {
    if (seconds.denominator == 0) return std::nullopt;
    __extension__ using Wide = __int128;
    const Wide micros = static_cast<Wide>(seconds.numerator) * 1000000 / seconds.denominator;
    if (micros < std::numeric_limits<std::int64_t>::min() || micros > std::numeric_limits<std::int64_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(micros);
}

std::string unusableTimestampText(const kvo::Rational& seconds) {
    if (seconds.denominator == 0) return "zero denominator in frame timestamp";
    return "frame timestamp out of range " + std::to_string(seconds.numerator) + "/" +
           std::to_string(seconds.denominator) + " s";
}
