#pragma once

#include <cstdint>

namespace matbench {

// Rows of a double column in one 64-byte cache line.
inline constexpr int ROWS_PER_LINE = 8;
// B streams from memory wherever it is larger than the last-level cache, so
// the kernel asks for each line of B, once, this far ahead of its loads.
// The distance is a trade. A column of A and one of B take 16 KB each, all of
// a 32 KB L1: every line asked for ahead and not yet read pushes out a line
// of A that the next k reads again, so a single copy loses by a longer
// distance; with a copy on each of many cores memory answers later, and a
// short distance no longer hides it. Paired runs on a 15-processor AMD EPYC
// virtual machine, its memory shared with other guests: on 2026-12-25 one
// copy was as fast at 24 KB as at 6 KB (1.019, 95% CI 1.000 to 1.062), 14
// streams of B reached a median 75 GF-eq at 24 KB against 62 at 6 KB, 14
// copies 53.8 GFLOPS against 49.5. On 2027-01-04, with no other work of
// ours on the machine, in paired rounds on one processor one copy was
// faster at 6 KB than at 8 KB in 10 of 10 rounds with g++ (median 1.04)
// and 8 of 10 with clang++ (1.03), and faster than at 24 KB in every round;
// 14 copies were as fast at 6 KB as at 8 KB (median 1.00, 6 rounds) and
// faster than at 24 KB (median 1.05, 1.00 to 1.10).
inline constexpr std::uintptr_t PREFETCH_AHEAD_BYTES = 6144;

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
