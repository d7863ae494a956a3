#include "common/Rounding.h"

#include <cfenv>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "common/Errors.h"

namespace lark {
namespace {

const std::pair<double, std::int32_t> RoundingRows[] = {
    { 0.5, 0 },
    { 1.5, 2 },
    { 2.5, 2 },
    { 3.5, 4 },
    { -0.5, 0 },
    { -1.5, -2 },
    { -2.5, -2 },
    { 0.49999999999999994, 0 }, // the largest double below 0.5: adding 0.5 would give 1
    { -0.49999999999999994, 0 },
    { 2.4999999999999996, 2 },
    { 2.5000000000000004, 3 },
    { 0.0, 0 },
    { -0.0, 0 },
    { 1.2, 1 },
    { -1.7, -2 },
    { 495.5, 496 },
    { -3.5, -4 },
    { 2147483646.5, 2147483646 },
    { 2147483647.0, 2147483647 },
    { 2147483647.4, 2147483647 },
    { -2147483648.0, -2147483647 - 1 },
    { -2147483648.5, -2147483647 - 1 }, // half to the even neighbour stays in range
};

TEST(Rounding, HalvesGoToTheEvenNeighbour)
{
    for (const auto& [value, expected] : RoundingRows)
        EXPECT_EQ(RoundToInt32(value), expected) << value;
}

TEST(Rounding, DoesNotDependOnTheRoundingMode)
{
    const int oldMode = std::fegetround();
    for (int mode : { FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO }) {
        ASSERT_EQ(std::fesetround(mode), 0);
        for (const auto& [value, expected] : RoundingRows)
            EXPECT_EQ(RoundToInt32(value), expected) << value << " in mode " << mode;
    }
    std::fesetround(oldMode);
}

TEST(Rounding, RefusesWhatDoesNotFit)
{
    for (double value : { 2147483647.5, // rounds to 2147483648
                          2147483648.0, -2147483649.0, -2147483648.51, 1e300, -1e300,
                          std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity() }) {
        SCOPED_TRACE(value);
        EXPECT_THROW(RoundToInt32(value), EConvertError);
    }
    try {
        RoundToInt32(2147483647.5);
        FAIL() << "no error";
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "Value out of range: 2147483647.5");
    }
}

} // namespace
} // namespace lark
