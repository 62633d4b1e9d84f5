#pragma once

#include "timing/timer_record.hpp"

namespace matbench {

// Fills the record with the user and system processor seconds this process
// has consumed so far and returns their sum. Resolution is one clock tick.
float etime(TimerRecord& record);

}  // namespace matbench
