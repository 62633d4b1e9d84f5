#pragma once

// The processor's floating-point control register, read by the tests on
// their own, and the flush bits the program must have set in it: what the
// processor manuals say, not what the program's code does.

#include <cstdint>
#include <cstring>

namespace matbench_test {

#if defined(__x86_64__)

inline std::uint32_t control_register() {
    std::uint32_t mxcsr = 0;
    asm volatile("stmxcsr %0" : "=m"(mxcsr));
    return mxcsr;
}

// The bits that flush-to-zero and denormals-are-zero occupy in MXCSR.
inline constexpr std::uint32_t FLUSH_MASK = 0x8040;

// Flush-to-zero (bit 15), and denormals-are-zero (bit 6) where the processor
// has it: FXSAVE stores the MXCSR_MASK at byte 28 of its area, and a stored
// zero stands for the default mask, which lacks bit 6.
inline std::uint32_t expected_flush_bits() {
    alignas(16) unsigned char area[512] = {};
    asm volatile("fxsave %0" : "=m"(area));
    std::uint32_t mask = 0;
    std::memcpy(&mask, area + 28, sizeof mask);
    return 0x8000U | (mask & 0x0040U);
}

#elif defined(__aarch64__)

inline std::uint32_t control_register() {
    std::uint64_t fpcr = 0;
    asm volatile("mrs %0, fpcr" : "=r"(fpcr));
    return static_cast<std::uint32_t>(fpcr);
}

// FPCR.FZ, bit 24, flushes denormal inputs and results alike.
inline constexpr std::uint32_t FLUSH_MASK = 1U << 24;

inline std::uint32_t expected_flush_bits() { return FLUSH_MASK; }

#else
#error "the tests know the floating-point control register of x86-64 and AArch64 only"
#endif

}  // namespace matbench_test
