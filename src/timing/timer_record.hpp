#pragma once

namespace matbench {

// One reading of the process CPU timer, in seconds.
struct TimerRecord {
    float user;
    float system;
};

}  // namespace matbench
