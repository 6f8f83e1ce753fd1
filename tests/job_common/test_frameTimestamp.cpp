// Frame timestamps: exact conversion of rational seconds to microseconds.
#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

#include "jobs/common/frameTimestamp.h"

// Each case is numerator/denominator seconds. 1/30 s is 33333.3 µs and gives 33333, and -1/30
// gives -33333, so rounding goes toward zero for both signs. INT64_MAX/2 over 10^12 still gives
// 4611686018427, although the numerator times a million is beyond the 64-bit range.
TEST(FrameTimestamp, ConvertsExactlyAndTruncatesTowardZero) {
    const struct {
        std::int64_t numerator, denominator, micros;
    } cases[] = {
        {201, 25, 8040000},
        {1, 30, 33333},
        {-1, 30, -33333},
        {0, 1, 0},
        {1001, 30000, 33366},
        {7, 3, 2333333},
        {-7, 3, -2333333},
        {INT64_MAX / 2, 1000000000000, 4611686018427},
        {9223372036854, 1, 9223372036854000000},
        {INT64_MAX, 1000000, INT64_MAX},
        {INT64_MIN, 1000000, INT64_MIN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(frameTimestampMicros({c.numerator, c.denominator}), c.micros) << c.numerator << "/" << c.denominator;
    }
}

// A time whose microseconds leave the signed 64-bit range has none, as a zero denominator has none.
TEST(FrameTimestamp, NoMicrosecondsForAZeroDenominatorOrBeyondTheRange) {
    // 9223372036854 s is 9223372036854000000 µs and passes in the test above. 9223372036855 s is
    // beyond INT64_MAX (9223372036854775807) µs, and INT64_MIN/-1 is +2^63 s.
    const struct {
        std::int64_t numerator, denominator;
        const char* why;
    } cases[] = {
        {1, 0, "zero denominator in frame timestamp"},
        {0, 0, "zero denominator in frame timestamp"},
        {10000000000000, 1, "frame timestamp out of range 10000000000000/1 s"},
        {-10000000000000, 1, "frame timestamp out of range -10000000000000/1 s"},
        {9223372036855, 1, "frame timestamp out of range 9223372036855/1 s"},
        {INT64_MAX, 999999, "frame timestamp out of range 9223372036854775807/999999 s"},
        {INT64_MIN, -1, "frame timestamp out of range -9223372036854775808/-1 s"},
    };
    for (const auto& c : cases) {
        // Labels each failure with the expected text. Both calls take the same fraction, so the
        // empty result and its message are checked together.
        SCOPED_TRACE(c.why);
        EXPECT_EQ(frameTimestampMicros({c.numerator, c.denominator}), std::nullopt);
        EXPECT_EQ(unusableTimestampText({c.numerator, c.denominator}), c.why);
    }
}
