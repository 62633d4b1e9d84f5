#include "timing/cpu_timer.hpp"

#include <sys/times.h>
#include <unistd.h>

#include <cerrno>

namespace matbench {

namespace {

// Ticks to seconds, both converted to single before the division. The tick
// rate is asked afresh for each element of the record. Without a usable rate
// the element counts as no time, never as a negative or infinite one.
float seconds_of(clock_t ticks) {
    const long rate = sysconf(_SC_CLK_TCK);
    if (rate <= 0) {
        return 0.0F;
    }
    return static_cast<float>(ticks) / static_cast<float>(rate);
}

}  // namespace

float etime(TimerRecord& record) {
    tms usage{};
    errno = 0;
    // (clock_t)-1 with errno set is a failure; the record then holds no time.
    if (times(&usage) == static_cast<clock_t>(-1) && errno != 0) {
        usage = tms{};
    }
    record.user = seconds_of(usage.tms_utime);
    record.system = seconds_of(usage.tms_stime);
    return record.user + record.system;
}

}  // namespace matbench
