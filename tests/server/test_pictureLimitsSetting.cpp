// The picture limits the server takes from its two settings.
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "server/hubWrappers.h"

TEST(PictureLimitsSetting, MegapixelsCountInMillionsAndValuesBelowOneCountAsOne) {
    constexpr std::int64_t kMost = std::numeric_limits<std::int32_t>::max();
    constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max();
    const struct {
        std::int64_t megapixels;
        std::int64_t side;
        std::int64_t maxPixels;
        int maxSide;
    } cases[] = {
        {100, 32768, 100'000'000, 32768},
        {1, 1, 1'000'000, 1},
        // Below one: one megapixel and one pixel a side, never one pixel in all.
        {0, 0, 1'000'000, 1},
        {-7, -3, 1'000'000, 1},
        {kMost, kMost, kMost * 1'000'000, std::numeric_limits<int>::max()},
        // Beyond what a setting holds: the most that does not overflow.
        {kHuge, kHuge, kHuge / 1'000'000 * 1'000'000, std::numeric_limits<int>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.megapixels) + " megapixels, " + std::to_string(c.side) + " a side");
        const kvo::ffmpeg::PictureLimits limits = configuredPictureLimits(c.megapixels, c.side);
        EXPECT_EQ(limits.maxPixels, c.maxPixels);
        EXPECT_EQ(limits.maxSide, c.maxSide);
    }
}
