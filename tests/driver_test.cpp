#include "benchmark/driver.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

using namespace matbench;

namespace {

TEST(Rate, ConstantsAreTheExactDoubles) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(FLOP_COUNT), 0x4210000000000000U);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(GIGA_SCALE), 0x3E112E0BE826D695U);
}

TEST(Rate, DividesFirstThenScales) {
    const float t = 12.34F;
    EXPECT_EQ(rate_of(t), (17179869184.0 / static_cast<double>(t)) * 1.0e-9);
    EXPECT_NEAR(rate_of(t), 1.392209803206292, 1e-15);
}

TEST(Rate, ZeroSecondsGiveInfinity) {
    EXPECT_TRUE(std::isinf(rate_of(0.0F)));
    EXPECT_GT(rate_of(0.0F), 0.0);
}

}  // namespace
