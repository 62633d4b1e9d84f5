#include "benchmark/workspace.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

namespace matbench {

Matrix<double, LDA> A;
Matrix<double, LDA> B;
Matrix<float, LDC> C;
TimerRecord CP1;
TimerRecord CP2;

namespace {

constexpr std::uintptr_t HUGE_PAGE_BYTES = std::uintptr_t{2} << 20;

// Asks for transparent huge pages over the whole 2 MB pages inside a matrix.
// First touching 84 MB in 4 KB pages costs some 20,000 page faults, most of
// the run's processor time outside the measured interval, and the kernel's
// stream through B crosses a 4 KB page every 512 elements. A system that
// declines the hint keeps 4 KB pages, and the matrices hold the same values.
void prefer_huge_pages(void* matrix, std::size_t bytes) {
    const auto start = reinterpret_cast<std::uintptr_t>(matrix);
    const std::uintptr_t first = (start + HUGE_PAGE_BYTES - 1) & ~(HUGE_PAGE_BYTES - 1);
    const std::uintptr_t last = (start + bytes) & ~(HUGE_PAGE_BYTES - 1);
    if (last > first) {
        static_cast<void>(madvise(static_cast<char*>(matrix) + (first - start), last - first, MADV_HUGEPAGE));
    }
}

}  // namespace

// Columns outer, rows inner, A then B then C for each element: this touches
// every used page of the three matrices before the measured interval.
void initialise_workspace() {
    prefer_huge_pages(&A, sizeof A);
    prefer_huge_pages(&B, sizeof B);
    prefer_huge_pages(&C, sizeof C);
    for (int j = 1; j <= N; ++j) {
        for (int i = 1; i <= N; ++i) {
            A(i, j) = 0.0;
            const int v = N + 1 - std::max(i, j);
            B(i, j) = static_cast<double>(v);
            C(i, j) = static_cast<float>(v);
        }
    }
}

}  // namespace matbench
