#include "benchmark/driver.hpp"

#include "benchmark/float_mode.hpp"
#include "benchmark/kernel.hpp"
#include "benchmark/workspace.hpp"
#include "timing/cpu_timer.hpp"

using namespace matbench;

// One measurement, in a fixed order; only the kernel lies between the two
// timer readings. Arguments and the environment are not consulted.
int main() {
    set_float_mode();
    initialise_workspace();
    const float t1 = etime(CP1);
    run_kernel();
    const float t2 = etime(CP2);
    const float t = t2 - t1;
    const double rate = rate_of(t);
    static_cast<void>(rate);
    return 0;
}
