#pragma once

#include <cstdint>

namespace matbench {

// Rows of a double column in one 64-byte cache line.
inline constexpr int ROWS_PER_LINE = 8;
// B streams from memory wherever it is larger than the last-level cache, so
// the kernel asks for each line of B, once, this far ahead of its loads. One
// copy alone is as fast at 24 KB as at 6 KB (24 KB / 6 KB: 1.019, 95% CI
// 1.000 to 1.062, paired runs). With a copy on each of many cores memory
// answers later, and 6 KB ahead no longer hides it: in paired rounds, 14
// streams of B reached a median 75 GF-eq at 24 KB against 62 at 6 KB (ahead
// in 5 of 6 rounds, and so at 8 streams), 14 copies 53.8 GFLOPS against 49.5.
inline constexpr std::uintptr_t PREFETCH_AHEAD_BYTES = 24576;

// Asks for the cache line PREFETCH_AHEAD_BYTES beyond element (i, k) of a
// matrix. Nothing is read: a line beyond the end of the matrix costs nothing
// and cannot fault. The address is formed as an integer, since pointer
// arithmetic may not reach beyond the matrix.
template <typename Matrix>
void prefetch_ahead(Matrix& matrix, int i, int k) {
    const auto ahead = reinterpret_cast<std::uintptr_t>(&matrix(i, k)) + PREFETCH_AHEAD_BYTES;
    __builtin_prefetch(reinterpret_cast<const void*>(ahead));  // NOLINT(performance-no-int-to-ptr)
}

// A := A + B * C for matrices of the given order: column j of A, inner
// products over k, strips of four rows. Each element is one scalar multiply
// and one scalar add, each rounded and stored back at once; the build keeps
// the compiler from packing, fusing or reordering them. Written once over
// its matrices, so that the order of its accesses can be watched on small
// ones; the shipped kernel is this code on the workspace.
template <int Order, typename Accumulator, typename Left, typename Right>
[[gnu::always_inline]] inline void multiply(Accumulator& A, Left& B, Right& C) {
    static_assert(Order % ROWS_PER_LINE == 0, "the strips are taken a cache line of B at a time");
    for (int j = 1; j <= Order; ++j) {
        for (int k = 1; k <= Order; ++k) {
            const double c = C(k, j);
            for (int line = 1; line <= Order; line += ROWS_PER_LINE) {
                prefetch_ahead(B, line, k);
                for (int l = line; l < line + ROWS_PER_LINE; l += 4) {
                    for (int m = l; m <= l + 3; ++m) {
                        const double p = B(m, k) * c;
                        A(m, j) = p + A(m, j);
                    }
                }
            }
        }
    }
}

// The measured work: A := A + B * C over the full order, in the scalar
// loop order whose rate the benchmark reports.
void run_kernel();

}  // namespace matbench
