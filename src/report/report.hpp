#pragma once

#include <cstdint>

namespace matbench {

// The report's three operations, called once each in this order. Each record
// is on standard output, in one write with its line feed, when it returns.
void write_size_and_header(std::int32_t n);
void write_result_row(float seconds, std::int32_t mod, double check);
void write_rate_line(double rate);

}  // namespace matbench
