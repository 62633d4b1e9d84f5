#include "benchmark/float_mode.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>

using namespace matbench;

namespace {

TEST(FlushToZero, SetsFzAndNothingElse) {
    struct Case {
        std::uint64_t fpcr;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {0x00000000, 0x01000000},                  // the mode a Linux process starts in
        {0x01000000, 0x01000000},                  // already set: unchanged
        {0x00C00000, 0x01C00000},                  // rounding toward zero kept
        {0x00400000, 0x01400000},                  // rounding toward plus infinity kept
        {0x00009F00, 0x01009F00},                  // trap enables kept, input denormal trap too
        {0x06000000, 0x07000000},                  // alternative half precision, default NaN kept
        {0x00080000, 0x01080000},                  // half-precision flush bit left alone
        {0xFFFFFFFFFEFFFFFF, 0xFFFFFFFFFFFFFFFF},  // every other bit kept, reserved ones too
    };
    for (const auto& c : cases) {
        EXPECT_EQ(with_flush_to_zero(c.fpcr), c.expected) << std::hex << c.fpcr;
    }
}

// Products whose exact value lies below the normal range, and a subnormal
// operand: zero under flush-to-zero, not zero without it.
double tiny_product() {
    volatile double smallest_normal = std::numeric_limits<double>::min();
    volatile double quarter = 0.25;
    return smallest_normal * quarter;
}

double subnormal_times_one() {
    volatile double subnormal = std::bit_cast<double>(std::uint64_t{1});
    volatile double one = 1.0;
    return subnormal * one;
}

TEST(FloatMode, ProcessorFlushesAfterwards) {
    const std::uint64_t before = read_fpcr();
    ASSERT_EQ(before & FPCR_FLUSH_TO_ZERO_BIT, 0U) << "the process started in flush-to-zero mode";
    ASSERT_NE(tiny_product(), 0.0);
    ASSERT_NE(subnormal_times_one(), 0.0);

    set_float_mode();
    EXPECT_EQ(read_fpcr(), with_flush_to_zero(before));
    EXPECT_EQ(tiny_product(), 0.0);
    EXPECT_EQ(subnormal_times_one(), 0.0);
    write_fpcr(before);
}

}  // namespace
