// Frame timestamps: the pipeline's exact seconds as the microseconds clients see.
#include "jobs/common/frameTimestamp.h"

// The 128-bit product cannot overflow.
std::int64_t frameTimestampMicros(const kvo::Rational& seconds) {
    __extension__ using Wide = __int128;
    const Wide micros = static_cast<Wide>(seconds.numerator) * 1000000 / seconds.denominator;
    return static_cast<std::int64_t>(micros);
}
