#include "benchmark/float_mode.hpp"

namespace matbench {

std::uint64_t read_fpcr() {
    std::uint64_t fpcr = 0;
    asm volatile("mrs %0, fpcr" : "=r"(fpcr));
    return fpcr;
}

// The clobber keeps floating-point work from being moved across the change.
void write_fpcr(std::uint64_t fpcr) { asm volatile("msr fpcr, %0" : : "r"(fpcr) : "memory"); }

void set_float_mode() { write_fpcr(with_flush_to_zero(read_fpcr())); }

}  // namespace matbench
