#pragma once

namespace matbench {

// Floating-point operations of one multiplication: one multiply and one add
// per inner update, 2 * 2048^3 = 2^34.
inline constexpr double FLOP_COUNT = 17179869184.0;
inline constexpr double GIGA_SCALE = 1.0e-9;

// GFLOPS for t processor seconds: the division first, then the scaling, both
// in double. t = 0 gives +infinity (floating-point exceptions stay masked).
constexpr double rate_of(float t) { return (FLOP_COUNT / static_cast<double>(t)) * GIGA_SCALE; }

}  // namespace matbench
