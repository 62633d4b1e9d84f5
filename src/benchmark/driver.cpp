#include "benchmark/driver.hpp"

#include "benchmark/float_mode.hpp"
#include "benchmark/kernel.hpp"
#include "benchmark/signals.hpp"
#include "benchmark/workspace.hpp"
#include "report/output.hpp"
#include "report/report.hpp"
#include "timing/cpu_timer.hpp"

using namespace matbench;

// One measurement, in a fixed order; only the kernel lies between the two
// timer readings, and the first two records are out before the first one.
// Arguments and the environment are not consulted.
int main() {
    install_signal_handlers();
    note_standard_output();
    set_float_mode();
    initialise_workspace();
    write_size_and_header(N);
    const float t1 = etime(CP1);
    run_kernel();
    const float t2 = etime(CP2);
    const float t = t2 - t1;
    const double rate = rate_of(t);
    write_result_row(t, 0, A(N, N));
    write_rate_line(rate);
    return 0;
}
