#pragma once

#include <charconv>

namespace matbench {

// Whether v is subnormal, told from its bits: with denormals-are-zero or
// flush-to-zero set, every floating-point comparison sees such a value as 0.
bool is_subnormal(double v);

// Whether v is a zero of either sign, told from its bits.
bool is_zero(double v);

// What std::to_chars writes for the magnitude of a subnormal v in the fixed
// or scientific format with the given precision, formed from v's bits by
// integer arithmetic alone, so that the result does not depend on the
// floating-point mode (the standard library's conversion gives 0 for any
// subnormal when denormals are treated as zero). The buffer must take the
// value's whole text; returns the end of what was written.
char* subnormal_to_chars(char* first, double v, std::chars_format format, int precision);

}  // namespace matbench
