#include "report/field.hpp"

#include "report/subnormal.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

namespace matbench {

namespace {

// A double's exact decimal value has at most 309 integer digits, 1074
// fraction digits and 767 significant digits; every digit beyond those is a
// zero. The digits are asked for up to those counts, and further zeros are
// written into the field directly, so a field of any width and any digit
// count renders by the same rules.
constexpr int MAX_FRACTION_DIGITS = 1074;
constexpr int MAX_SIGNIFICANT_DIGITS = 767;
constexpr int DIGIT_BUFFER = 309 + 1 + MAX_FRACTION_DIGITS + 16;

void fill_asterisks(std::span<char> field) { std::fill(field.begin(), field.end(), '*'); }

// A number's characters: head, then a run of zero digits, then tail. The head
// is never empty.
struct Body {
    std::string_view head;
    std::size_t zeros = 0;
    std::string_view tail = {};

    [[nodiscard]] std::size_t size() const { return head.size() + zeros + tail.size(); }
};

// Writes a number right-justified: the body, a "0" before a body that starts
// at the point while that leaves room for the sign, then the "-" if negative.
void place_number(std::span<char> field, bool negative, const Body& body) {
    const std::size_t sign = negative ? 1 : 0;
    if (body.size() > field.size() || field.size() - body.size() < sign) {
        fill_asterisks(field);
        return;
    }
    std::size_t start = field.size() - body.size();
    auto at = field.begin() + static_cast<std::ptrdiff_t>(start);
    at = std::copy(body.head.begin(), body.head.end(), at);
    at = std::fill_n(at, body.zeros, '0');
    std::copy(body.tail.begin(), body.tail.end(), at);
    if (body.head.front() == '.' && start > sign) {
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
        place_number(field, false, {"NaN"});
        return;
    }
    const bool negative = v < 0;
    const std::size_t sign = negative ? 1 : 0;
    place_number(field, negative, {field.size() >= 8 + sign ? "Infinity" : "Inf"});
}

// The digits of |v|: the standard library's, except for subnormals, whose
// digits it loses while denormals are treated as zero (as they are while the
// report is written).
char* magnitude_to_chars(char* first, char* last, double v, std::chars_format format, int precision) {
    if (is_subnormal(v)) {
        return subnormal_to_chars(first, v, format, precision);
    }
    return std::to_chars(first, last, std::fabs(v), format, precision).ptr;
}

bool all_zero(std::string_view digits) { return digits.find_first_not_of("0.") == std::string_view::npos; }

}  // namespace

void render_integer(std::int32_t v, std::span<char> field) {
    char digits[16];
    const std::int64_t magnitude = v < 0 ? -static_cast<std::int64_t>(v) : v;
    const auto end = std::to_chars(digits, digits + sizeof digits, magnitude).ptr;
    place_number(field, v < 0, {std::string_view(digits, static_cast<std::size_t>(end - digits))});
}

void render_fixed(double v, int d, std::span<char> field) {
    if (d < 0) {
        fill_asterisks(field);
        return;
    }
    if (!std::isfinite(v)) {
        render_non_finite(v, field);
        return;
    }
    const int asked = std::min(d, MAX_FRACTION_DIGITS);
    char digits[DIGIT_BUFFER];
    char* end = magnitude_to_chars(digits, digits + sizeof digits, v, std::chars_format::fixed, asked);
    if (d == 0) {
        // to_chars leaves out the point that Fw.0 still writes.
        *end++ = '.';
    }
    std::string_view head(digits, static_cast<std::size_t>(end - digits));
    // A zero integer part has no digits; the "0" is put back only where it fits.
    if (head.front() == '0') {
        head.remove_prefix(1);
    }
    const bool negative = std::signbit(v) && !all_zero(head);
    place_number(field, negative, {head, static_cast<std::size_t>(d - asked)});
}

void render_exponent(double v, int d, std::span<char> field) {
    if (d < 1) {
        fill_asterisks(field);
        return;
    }
    if (!std::isfinite(v)) {
        render_non_finite(v, field);
        return;
    }
    // d significant digits as d1.d2...dd e x, which is 0.d1...dd times 10^(x+1);
    // the rounding carry is already in x.
    const int asked = std::min(d, MAX_SIGNIFICANT_DIGITS);
    char scientific[DIGIT_BUFFER];
    const char* end =
        magnitude_to_chars(scientific, scientific + sizeof scientific, v, std::chars_format::scientific, asked - 1);
    const std::string_view text(scientific, static_cast<std::size_t>(end - scientific));
    const std::size_t e_at = text.find('e');

    char digits[MAX_SIGNIFICANT_DIGITS + 1];
    std::size_t length = 0;
    digits[length++] = '.';
    for (const char c : text.substr(0, e_at)) {
        if (c != '.') {
            digits[length++] = c;
        }
    }
    int exponent = 0;
    std::from_chars(text.data() + e_at + 1 + (text[e_at + 1] == '+' ? 1 : 0), end, exponent);
    if (!is_zero(v)) {
        ++exponent;
    }
    // A double's decimal exponent lies within -323 to 309: at most three digits.
    char exponent_part[5];
    std::size_t exponent_length = 0;
    const int magnitude = std::abs(exponent);
    if (magnitude <= 99) {
        exponent_part[exponent_length++] = 'D';
    }
    exponent_part[exponent_length++] = exponent < 0 ? '-' : '+';
    if (magnitude > 99) {
        exponent_part[exponent_length++] = static_cast<char>('0' + magnitude / 100);
    }
    exponent_part[exponent_length++] = static_cast<char>('0' + magnitude / 10 % 10);
    exponent_part[exponent_length++] = static_cast<char>('0' + magnitude % 10);
    place_number(field, std::signbit(v) && !is_zero(v),
                 {std::string_view(digits, length), static_cast<std::size_t>(d - asked),
                  std::string_view(exponent_part, exponent_length)});
}

}  // namespace matbench
