// The kernel's own nest on the workspace with its prefetch left out: a
// request for memory that g++ will not vectorise across. Built by the tests
// with the vectorisation that the kernel's build forbids, so that the
// disassembly check can show it rejects a packed kernel from either
// compiler. Only compiled, never linked or run.

#include "benchmark/kernel.hpp"
#include "benchmark/workspace.hpp"

namespace matbench {

namespace {

struct WithoutPrefetch {
    double& operator()(int i, int k) { return B(i, k); }
};

void prefetch_ahead(WithoutPrefetch& /*matrix*/, int /*i*/, int /*k*/) {}

}  // namespace

void run_kernel() {
    WithoutPrefetch left;
    multiply<N>(A, left, C);
}

}  // namespace matbench
