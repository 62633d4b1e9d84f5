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

// Rates as exact doubles for seconds where the order of the operations shows
// in the last bit: scaling the count first would give 0x1.1fd48cd79a199p+2
// for 3.82 seconds.
TEST(Rate, DividesFirstThenScales) {
    struct Case {
        float seconds;
        double rate;
    };
    const Case cases[] = {
        {0x1.e8f5c2p+1F, 0x1.1fd48cd79a19ap+2},  // 3.82 s, 382 ticks at 100 Hz
        {12.34F, 0x1.6467dc95f10e0p+0},          // the worked example's 1.392209803206292
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rate_of(c.seconds), c.rate) << c.seconds;
    }
}

TEST(Rate, ZeroSecondsGiveInfinity) {
    EXPECT_TRUE(std::isinf(rate_of(0.0F)));
    EXPECT_GT(rate_of(0.0F), 0.0);
}

}  // namespace
