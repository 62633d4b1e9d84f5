#include "benchmark/workspace.hpp"

#include <algorithm>

namespace matbench {

Matrix<double, LDA> A;
Matrix<double, LDA> B;
Matrix<float, LDC> C;
TimerRecord CP1;
TimerRecord CP2;

// Columns outer, rows inner, A then B then C for each element: this touches
// every used page of the three matrices before the measured interval.
void initialise_workspace() {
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
