#include "report/subnormal.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace matbench {

namespace {

constexpr std::uint64_t EXPONENT_BITS = 0x7FF0000000000000U;
constexpr std::uint64_t FRACTION_BITS = 0x000FFFFFFFFFFFFFU;
// A subnormal is its fraction field times 2^-1074, which is the fraction
// times 5^1074 over 10^1074: an integer of at most 767 digits, scaled.
constexpr int SCALE = 1074;
constexpr int MAX_DIGITS = 767;
// 5^13 is the largest power of five whose products with a limb below 10^9
// still fit in 64 bits.
constexpr std::uint64_t LIMB = 1000000000;
constexpr int LIMB_DIGITS = 9;
constexpr int FIVES_PER_STEP = 13;
constexpr std::uint64_t FIVE_POWER = 1220703125;  // 5^13

std::uint64_t bits_of(double v) { return std::bit_cast<std::uint64_t>(v); }

// Multiplies a number held in base-10^9 limbs, least significant first.
void multiply(std::uint64_t* limbs, int& count, std::uint64_t factor) {
    std::uint64_t carry = 0;
    for (int i = 0; i < count; ++i) {
        const std::uint64_t product = limbs[i] * factor + carry;
        limbs[i] = product % LIMB;
        carry = product / LIMB;
    }
    while (carry != 0) {
        limbs[count++] = carry % LIMB;
        carry /= LIMB;
    }
}

// The decimal digits of fraction * 5^1074, without leading zeros; returns
// their count.
int exact_digits(std::uint64_t fraction, char* digits) {
    std::uint64_t limbs[MAX_DIGITS / LIMB_DIGITS + 2] = {fraction % LIMB, fraction / LIMB};
    int count = limbs[1] != 0 ? 2 : 1;
    int fives = SCALE;
    for (; fives >= FIVES_PER_STEP; fives -= FIVES_PER_STEP) {
        multiply(limbs, count, FIVE_POWER);
    }
    std::uint64_t rest = 1;
    for (; fives > 0; --fives) {
        rest *= 5;
    }
    multiply(limbs, count, rest);
    const auto top = std::to_chars(digits, digits + LIMB_DIGITS, limbs[count - 1]).ptr;
    int length = static_cast<int>(top - digits);
    for (int i = count - 2; i >= 0; --i) {
        std::uint64_t limb = limbs[i];
        for (int d = LIMB_DIGITS - 1; d >= 0; --d) {
            digits[length + d] = static_cast<char>('0' + limb % 10);
            limb /= 10;
        }
        length += LIMB_DIGITS;
    }
    return length;
}

// Rounds digits[0, length) to its first `kept` digits, to nearest and on an
// exact tie to an even last digit; `before`, a 0 in front of them, takes a
// carry out of the first.
void round_to(char* digits, int length, int kept, char& before) {
    if (kept >= length) {
        return;
    }
    const char first_dropped = digits[kept];
    const bool rest_nonzero = std::any_of(digits + kept + 1, digits + length, [](char c) { return c != '0'; });
    const char last = kept > 0 ? digits[kept - 1] : before;
    const bool up = first_dropped > '5' || (first_dropped == '5' && (rest_nonzero || (last - '0') % 2 == 1));
    if (!up) {
        return;
    }
    for (int i = kept - 1; i >= 0; --i) {
        if (digits[i] != '9') {
            ++digits[i];
            return;
        }
        digits[i] = '0';
    }
    ++before;
}

char* write_fixed(char* out, const char* digits, int length, int precision) {
    // The value is 0.(SCALE - length zeros)(digits): its fraction digits.
    char fraction[SCALE];
    const int zeros = SCALE - length;
    std::memset(fraction, '0', static_cast<std::size_t>(zeros));
    std::memcpy(fraction + zeros, digits, static_cast<std::size_t>(length));
    const int kept = std::min(precision, SCALE);
    char integer = '0';
    round_to(fraction, SCALE, kept, integer);
    *out++ = integer;
    if (precision > 0) {
        *out++ = '.';
        out = std::copy(fraction, fraction + kept, out);
        out = std::fill_n(out, precision - kept, '0');
    }
    return out;
}

char* write_scientific(char* out, char* digits, int length, int precision) {
    int exponent = length - 1 - SCALE;
    const int kept = std::min(precision + 1, length);
    char before = '0';
    round_to(digits, length, kept, before);
    if (before != '0') {
        // 9...9 rounded up to 10...0: one digit more in front.
        digits[0] = '1';
        std::fill(digits + 1, digits + kept, '0');
        ++exponent;
    }
    *out++ = digits[0];
    if (precision > 0) {
        *out++ = '.';
        out = std::copy(digits + 1, digits + kept, out);
        out = std::fill_n(out, precision + 1 - kept, '0');
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    return std::to_chars(out, out + 4, exponent < 0 ? -exponent : exponent).ptr;
}

}  // namespace

bool is_subnormal(double v) {
    const std::uint64_t bits = bits_of(v);
    return (bits & EXPONENT_BITS) == 0 && (bits & FRACTION_BITS) != 0;
}

bool is_zero(double v) { return (bits_of(v) & (EXPONENT_BITS | FRACTION_BITS)) == 0; }

char* subnormal_to_chars(char* first, double v, std::chars_format format, int precision) {
    char digits[MAX_DIGITS + 1];
    const int length = exact_digits(bits_of(v) & FRACTION_BITS, digits);
    if (format == std::chars_format::fixed) {
        return write_fixed(first, digits, length, precision);
    }
    return write_scientific(first, digits, length, precision);
}

}  // namespace matbench
