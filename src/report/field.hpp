#pragma once

#include <cstdint>
#include <span>

namespace matbench {

// Each renderer fills a blank field of w columns, right-justified; a value
// that needs more than w columns fills it with asterisks. Rendering depends
// neither on the locale nor on the floating-point rounding mode. Any width
// and digit count render by these rules; a digit count that the form cannot
// have (below 0 for Fw.d, below 1 for Dw.d) fills the field with asterisks.

// Iw: at least one digit, "-" for negative values.
void render_integer(std::int32_t v, std::span<char> field);

// Fw.d: d digits after the point, rounded from the exact binary value to
// nearest, ties to even; "0" before the point when there is room.
void render_fixed(double v, int d, std::span<char> field);

// Dw.d: 0.d1...dd with the exponent as D+dd, or +ddd without the letter when
// it has three digits.
void render_exponent(double v, int d, std::span<char> field);

}  // namespace matbench
