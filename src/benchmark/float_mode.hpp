#pragma once

#include <cstdint>

namespace matbench {

// The bit arithmetic of both processors' modes is plain integer work, kept
// apart from the register access so that either can be checked anywhere.

// x86-64: the SSE control and status register (MXCSR).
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

// AArch64: the floating-point control register (FPCR). Its FZ bit flushes
// denormal operands and results alike, what the two x86-64 bits do together.
inline constexpr std::uint64_t FPCR_FLUSH_TO_ZERO_BIT = std::uint64_t{1} << 24;

// The control register with FZ set; rounding mode, trap enables and every
// other bit as they were.
constexpr std::uint64_t with_flush_to_zero(std::uint64_t fpcr) { return fpcr | FPCR_FLUSH_TO_ZERO_BIT; }

#if defined(__x86_64__)
std::uint32_t read_mxcsr();
// The MXCSR_MASK field as FXSAVE stores it.
std::uint32_t read_mxcsr_mask();
void write_mxcsr(std::uint32_t mxcsr);
#elif defined(__aarch64__)
std::uint64_t read_fpcr();
void write_fpcr(std::uint64_t fpcr);
#else
#error "matbench sets the floating-point mode on x86-64 and AArch64 only"
#endif

// Puts the floating-point unit into flush-to-zero / denormals-are-zero mode.
void set_float_mode();

}  // namespace matbench
