#include "report/field.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

namespace matbench {

namespace {

// Room for the fixed-point digits of the largest double with any precision a
// layout uses.
constexpr int DIGIT_BUFFER = 400;

void fill_asterisks(std::span<char> field) { std::fill(field.begin(), field.end(), '*'); }

// Writes a number right-justified: the body, a "0" before a body that starts
// at the point while that leaves room for the sign, then the "-" if negative.
void place_number(std::span<char> field, bool negative, std::string_view body) {
    const std::size_t sign = negative ? 1 : 0;
    if (body.size() + sign > field.size()) {
        fill_asterisks(field);
        return;
    }
    std::size_t start = field.size() - body.size();
    std::copy(body.begin(), body.end(), field.begin() + static_cast<std::ptrdiff_t>(start));
    if (body.front() == '.' && start > sign) {
        field[--start] = '0';
    }
    if (negative) {
        field[start - 1] = '-';
    }
}

// Infinity and NaN, in both real forms: "Infinity" where it fits, else "Inf";
// NaN without sign. A reader of either form expects the same words.
void render_non_finite(double v, std::span<char> field) {
    if (std::isnan(v)) {
        place_number(field, false, "NaN");
        return;
    }
    const bool negative = v < 0;
    const std::size_t sign = negative ? 1 : 0;
    place_number(field, negative, field.size() >= 8 + sign ? "Infinity" : "Inf");
}

bool all_zero(std::string_view digits) { return digits.find_first_not_of("0.") == std::string_view::npos; }

}  // namespace

void render_integer(std::int32_t v, std::span<char> field) {
    char digits[16];
    const std::int64_t magnitude = v < 0 ? -static_cast<std::int64_t>(v) : v;
    const auto end = std::to_chars(digits, digits + sizeof digits, magnitude).ptr;
    place_number(field, v < 0, std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void render_fixed(double v, int d, std::span<char> field) {
    if (!std::isfinite(v)) {
        render_non_finite(v, field);
        return;
    }
    char digits[DIGIT_BUFFER];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, std::fabs(v), std::chars_format::fixed, d);
    if (error != std::errc{}) {
        fill_asterisks(field);
        return;
    }
    std::string_view body(digits, static_cast<std::size_t>(end - digits));
    if (d == 0) {
        // to_chars leaves out the point that Fw.0 still writes.
        *end = '.';
        body = std::string_view(digits, body.size() + 1);
    }
    // A zero integer part has no digits; the "0" is put back only where it fits.
    if (body.front() == '0') {
        body.remove_prefix(1);
    }
    place_number(field, std::signbit(v) && !all_zero(body), body);
}

void render_exponent(double v, int d, std::span<char> field) {
    if (!std::isfinite(v)) {
        render_non_finite(v, field);
        return;
    }
    // d significant digits as d1.d2...dd e x, which is 0.d1...dd times 10^(x+1);
    // the rounding carry is already in x.
    char scientific[DIGIT_BUFFER];
    const auto [end, error] =
        std::to_chars(scientific, scientific + sizeof scientific, std::fabs(v), std::chars_format::scientific, d - 1);
    if (error != std::errc{}) {
        fill_asterisks(field);
        return;
    }
    const std::string_view text(scientific, static_cast<std::size_t>(end - scientific));
    const std::size_t e_at = text.find('e');

    char body[DIGIT_BUFFER];
    std::size_t length = 0;
    body[length++] = '.';
    for (const char c : text.substr(0, e_at)) {
        if (c != '.') {
            body[length++] = c;
        }
    }
    int exponent = 0;
    std::from_chars(text.data() + e_at + 1 + (text[e_at + 1] == '+' ? 1 : 0), end, exponent);
    if (v != 0.0) {
        ++exponent;
    }
    // A double's decimal exponent lies within -323 to 309: at most three digits.
    const int magnitude = std::abs(exponent);
    if (magnitude <= 99) {
        body[length++] = 'D';
    }
    body[length++] = exponent < 0 ? '-' : '+';
    if (magnitude > 99) {
        body[length++] = static_cast<char>('0' + magnitude / 100);
    }
    body[length++] = static_cast<char>('0' + magnitude / 10 % 10);
    body[length++] = static_cast<char>('0' + magnitude % 10);
    place_number(field, std::signbit(v) && v != 0.0, std::string_view(body, length));
}

}  // namespace matbench
