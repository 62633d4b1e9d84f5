/*
 * Sets flush-to-zero in MXCSR, and denormals-are-zero where the FXSAVE mask allows it, by read, OR
 * and write back.
 */
#include "benchmark/float_mode.hpp"

#include <cstring>

namespace matbench {

namespace {
// Layout of the FXSAVE area: 512 bytes, 16-byte aligned, MXCSR_MASK at byte 28.
constexpr int FXSAVE_AREA_BYTES = 512;
constexpr int MXCSR_MASK_OFFSET = 28;
}  // namespace

std::uint32_t read_mxcsr() {
    std::uint32_t mxcsr = 0;
    asm volatile("stmxcsr %0" : "=m"(mxcsr));
    return mxcsr;
}

std::uint32_t read_mxcsr_mask() {
    // FXSAVE faults on an area not 16-byte aligned; zeroed, so a mask left unwritten reads as 0.
    alignas(16) unsigned char area[FXSAVE_AREA_BYTES] = {};
    asm volatile("fxsave %0" : "=m"(area));
    std::uint32_t mask = 0;
    std::memcpy(&mask, area + MXCSR_MASK_OFFSET, sizeof mask);
    return mask;
}

void write_mxcsr(std::uint32_t mxcsr) { asm volatile("ldmxcsr %0" : : "m"(mxcsr)); }

// 0x1F80 becomes 0x9FC0, or 0x9F80 without denormals-are-zero support.
void set_float_mode() { write_mxcsr(with_flush_modes(read_mxcsr(), read_mxcsr_mask())); }

}  // namespace matbench
