#pragma once

#include <string_view>

namespace matbench {

// Exit statuses at the output boundary.
inline constexpr int EXIT_WRITE_FAILED = 38;
inline constexpr int EXIT_NO_STANDARD_OUTPUT = 108;

// Notes whether standard output is open; called once at start, before any
// output, so that a first write that fails for that reason ends with its own
// status.
void note_standard_output();

// Hands one record, line feed included, to standard output in one write. A
// failed or short write ends the process with a diagnostic on standard error;
// it is never retried. A short write leaves no part of its record in a
// regular file that holds nothing past it (not in append mode).
void write_record(std::string_view line, std::string_view name);

}  // namespace matbench
