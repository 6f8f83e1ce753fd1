// The number of connection loops for a setting and a processor count.
#include <gtest/gtest.h>

#include "server/connectionLoops.h"

// Settings of one or more are used as given up to 64, so 1000 gives 64; zero or less gives the
// processor count over four, held between 1 and 4, so 7 gives 1 and 128 gives 4.
TEST(ConnectionLoopCount, FollowsTheSettingOrOneLoopPerFourProcessors) {
    struct Case {
        std::int32_t configured;
        unsigned cores;
        std::size_t loops;
    };
    const Case cases[] = {
        {0, 0, 1},  {0, 1, 1},  {0, 7, 1}, {0, 8, 2}, {0, 12, 3},  {0, 16, 4},    {0, 128, 4},
        {-5, 8, 2}, {1, 64, 1}, {3, 1, 3}, {6, 8, 6}, {64, 8, 64}, {1000, 8, 64},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(connectionLoopCount(c.configured, c.cores), c.loops)
            << "configured " << c.configured << ", cores " << c.cores;
    }
}
