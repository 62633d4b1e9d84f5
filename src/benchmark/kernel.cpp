/*
 * Gives the always-inlined multiply nest one callable body, on the workspace's matrices.
 */
#include "benchmark/kernel.hpp"

#include "benchmark/workspace.hpp"

namespace matbench {

void run_kernel() { multiply<N>(A, B, C); }

}  // namespace matbench
