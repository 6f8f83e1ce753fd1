// Box text: six decimals of each widened float, no blanks.
#include <limits>

#include <gtest/gtest.h>

#include "jobs/common/boxText.h"

TEST(BoxToString, SixDecimalsNoBlanks) {
    const struct {
        kvo::Rect<float> box;
        const char* text;
    } cases[] = {
        {{10, 20.5f, 30, 40.25f}, "[10.000000,20.500000,30.000000,40.250000]"},
        {{0, 0, 0, 0}, "[0.000000,0.000000,0.000000,0.000000]"},
        {{-1.5f, 2, 3.25f, 4}, "[-1.500000,2.000000,3.250000,4.000000]"},
        // The float's own value, widened, then rounded to six decimals.
        {{0.1f, 1.0f / 3, 1e-7f, 123456.789f}, "[0.100000,0.333333,0.000000,123456.789062]"},
        {{std::numeric_limits<float>::max(), 0, 0, 0},
         "[340282346638528859811704183484516925440.000000,0.000000,0.000000,0.000000]"},
    };
    for (const auto& c : cases) EXPECT_EQ(boxToString(c.box), c.text);
}
