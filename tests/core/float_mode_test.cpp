#include "benchmark/float_mode.hpp"

#include "float_control.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>

using namespace matbench;

namespace {

TEST(FlushModes, SetsOnlyTheSupportedBits) {
    struct Case {
        std::uint32_t mxcsr;
        std::uint32_t saved_mask;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {0x1F80, 0xFFFF, 0x9FC0},  // both supported
        {0x1F80, 0x0000, 0x9F80},  // zero mask: the default, without denormals-are-zero
        {0x1F80, 0xFFBF, 0x9F80},  // explicit mask without denormals-are-zero
        {0x9FC0, 0xFFFF, 0x9FC0},  // already set: unchanged
        {0x7F80, 0xFFFF, 0xFFC0},  // rounding mode bits kept
        {0x1F3F, 0xFFFF, 0x9F7F},  // exception flags kept, masks kept
        {0x0000, 0x0040, 0x8040},  // unmasked exceptions stay unmasked
    };
    for (const auto& c : cases) {
        EXPECT_EQ(with_flush_modes(c.mxcsr, c.saved_mask), c.expected)
            << std::hex << c.mxcsr << " with mask " << c.saved_mask;
    }
}

TEST(FloatMode, ProcessorFlushesAfterwards) {
    const std::uint32_t before = read_mxcsr();
    set_float_mode();
    const std::uint32_t after = read_mxcsr();
    // The flush bits the processor has, found by the test on its own; no
    // other bit moves.
    EXPECT_EQ(after, before | matbench_test::expected_flush_bits());

    // A result below the normal range becomes zero under flush-to-zero.
    volatile double smallest_normal = std::numeric_limits<double>::min();
    volatile double quarter = 0.25;
    EXPECT_EQ(smallest_normal * quarter, 0.0);

    // Under denormals-are-zero a subnormal operand is read as zero.
    if ((after & DENORMALS_ARE_ZERO_BIT) != 0) {
        volatile double subnormal = std::bit_cast<double>(std::uint64_t{1});
        volatile double one = 1.0;
        EXPECT_EQ(subnormal * one, 0.0);
    }
    write_mxcsr(before);
}

}  // namespace
