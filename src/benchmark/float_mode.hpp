#pragma once

#include <cstdint>

namespace matbench {

inline constexpr std::uint32_t FLUSH_TO_ZERO_BIT = 0x8000;
inline constexpr std::uint32_t DENORMALS_ARE_ZERO_BIT = 0x0040;
// What a processor supports when FXSAVE stores a mask of zero.
inline constexpr std::uint32_t DEFAULT_MXCSR_MASK = 0xFFBF;

// The control word with flush-to-zero set, and denormals-are-zero set only
// where the saved MXCSR_MASK says the processor has it. No other bit changes.
constexpr std::uint32_t with_flush_modes(std::uint32_t mxcsr, std::uint32_t saved_mask) {
    const std::uint32_t supported = saved_mask == 0 ? DEFAULT_MXCSR_MASK : saved_mask;
    return mxcsr | FLUSH_TO_ZERO_BIT | (supported & DENORMALS_ARE_ZERO_BIT);
}

std::uint32_t read_mxcsr();
// The MXCSR_MASK field as FXSAVE stores it.
std::uint32_t read_mxcsr_mask();
void write_mxcsr(std::uint32_t mxcsr);

// Puts the SSE unit into flush-to-zero / denormals-are-zero mode.
void set_float_mode();

}  // namespace matbench
