#include "benchmark/kernel.hpp"

#include "benchmark/workspace.hpp"

namespace matbench {

// Column j of A, inner products over k, strips of four rows. Each element is
// one scalar multiply and one scalar add, each rounded; the build keeps the
// compiler from packing, fusing or reordering them.
void run_kernel() {
    for (int j = 1; j <= N; ++j) {
        for (int k = 1; k <= N; ++k) {
            const double c = C(k, j);
            for (int l = 1; l <= N; l += 4) {
                for (int m = l; m <= l + 3; ++m) {
                    const double p = B(m, k) * c;
                    A(m, j) = p + A(m, j);
                }
            }
        }
    }
}

}  // namespace matbench
