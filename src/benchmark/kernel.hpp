#pragma once

namespace matbench {

// The measured work: A := A + B * C over the full order, in the scalar
// loop order whose rate the benchmark reports.
void run_kernel();

}  // namespace matbench
