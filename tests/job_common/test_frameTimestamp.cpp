// Frame timestamps: exact conversion of rational seconds to microseconds.
#include <cstdint>

#include <gtest/gtest.h>

#include "jobs/common/frameTimestamp.h"

TEST(FrameTimestamp, ConvertsExactlyAndTruncatesTowardZero) {
    const struct {
        std::int64_t numerator, denominator, micros;
    } cases[] = {
        {201, 25, 8040000},   {1, 30, 33333},  {-1, 30, -33333},  {0, 1, 0},
        {1001, 30000, 33366}, {7, 3, 2333333}, {-7, 3, -2333333}, {INT64_MAX / 2, 1000000000000, 4611686018427},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(frameTimestampMicros({c.numerator, c.denominator}), c.micros) << c.numerator << "/" << c.denominator;
    }
}
