#include "report/field.hpp"

#include "benchmark/float_mode.hpp"

#include <gtest/gtest.h>

#include <cfenv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

using namespace matbench;

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

enum class Form { I, F, D };

struct FieldCase {
    Form form;
    int w;
    int d;
    double value;
    const char* expected;
};

// 5^1074 in decimal, by schoolbook multiplication on its digits.
std::string five_to_the_1074() {
    std::string digits = "1";  // least significant first
    for (int i = 0; i < 1074; ++i) {
        int carry = 0;
        for (char& digit : digits) {
            const int product = (digit - '0') * 5 + carry;
            digit = static_cast<char>('0' + product % 10);
            carry = product / 10;
        }
        if (carry != 0) {
            digits.push_back(static_cast<char>('0' + carry));
        }
    }
    return {digits.rbegin(), digits.rend()};
}

// Puts the floating-point control register back as the test found it.
class FloatModeRestored {
public:
#if defined(__x86_64__)
    FloatModeRestored() : saved_(read_mxcsr()) {}
    ~FloatModeRestored() { write_mxcsr(saved_); }

private:
    std::uint32_t saved_;
#else
    FloatModeRestored() : saved_(read_fpcr()) {}
    ~FloatModeRestored() { write_fpcr(saved_); }

private:
    std::uint64_t saved_;
#endif
public:
    FloatModeRestored(const FloatModeRestored&) = delete;
    FloatModeRestored& operator=(const FloatModeRestored&) = delete;
};

std::string render(const FieldCase& c) {
    std::string field(static_cast<std::size_t>(c.w), ' ');
    switch (c.form) {
    case Form::I:
        render_integer(static_cast<std::int32_t>(c.value), field);
        break;
    case Form::F:
        render_fixed(c.value, c.d, field);
        break;
    case Form::D:
        render_exponent(c.value, c.d, field);
        break;
    }
    return field;
}

// clang-format off
const FieldCase CASES[] = {
    // Iw
    {Form::I, 5, 0, 2048, " 2048"},
    {Form::I, 6, 0, 0, "     0"},
    {Form::I, 1, 0, 0, "0"},
    {Form::I, 3, 0, -12, "-12"},
    {Form::I, 2, 0, -12, "**"},
    {Form::I, 5, 0, 99999, "99999"},
    {Form::I, 5, 0, 100000, "*****"},
    {Form::I, 11, 0, -2147483648.0, "-2147483648"},
    // Fw.d: the examples, the seconds as singles
    {Form::F, 10, 3, 12.34F, "    12.340"},
    {Form::F, 10, 3, 0.5, "     0.500"},
    {Form::F, 10, 3, 0.0, "     0.000"},
    {Form::F, 10, 3, 1717.9869568, "  1717.987"},
    {Form::F, 10, 3, 123456.78125, "123456.781"},
    {Form::F, 10, 3, 0.0625, "     0.062"},
    {Form::F, 10, 3, 0.1875, "     0.188"},
    {Form::F, 10, 3, 0.00013915, "     0.000"},
    {Form::F, 10, 3, 1000000.0, "**********"},
    {Form::F, 10, 3, 999999.9375F, "999999.938"},
    {Form::F, 10, 3, 1.392209803206292, "     1.392"},
    // Fw.d: carries, the exact binary value, signs
    {Form::F, 10, 3, 9.9995F, "    10.000"},
    {Form::F, 10, 3, 9.9995, "     9.999"},
    {Form::F, 10, 3, 999999.9995, "**********"},
    {Form::F, 10, 3, 0.9996, "     1.000"},
    {Form::F, 10, 3, -12.34, "   -12.340"},
    {Form::F, 10, 3, -0.5, "    -0.500"},
    {Form::F, 10, 3, -0.0, "     0.000"},
    {Form::F, 10, 3, -0.0004, "     0.000"},
    {Form::F, 10, 3, -0.0005, "    -0.001"},
    {Form::F, 10, 3, -999999.9, "**********"},
    {Form::F, 10, 3, -99999.9, "-99999.900"},
    {Form::F, 10, 3, 1.0e300, "**********"},
    {Form::F, 10, 3, 4.9406564584124654e-324, "     0.000"},
    // Fw.d: the leading "0" only where it fits beside the sign
    {Form::F, 5, 3, 0.5, "0.500"},
    {Form::F, 4, 3, 0.5, ".500"},
    {Form::F, 3, 3, 0.5, "***"},
    {Form::F, 6, 3, -0.5, "-0.500"},
    {Form::F, 5, 3, -0.5, "-.500"},
    {Form::F, 4, 3, -0.5, "****"},
    {Form::F, 4, 0, 2.5, "  2."},
    {Form::F, 4, 0, 0.4, "  0."},
    // Fw.d: infinity and NaN in every width class
    {Form::F, 10, 3, INF, "  Infinity"},
    {Form::F, 10, 3, -INF, " -Infinity"},
    {Form::F, 8, 3, INF, "Infinity"},
    {Form::F, 7, 3, INF, "    Inf"},
    {Form::F, 3, 1, INF, "Inf"},
    {Form::F, 2, 1, INF, "**"},
    {Form::F, 9, 3, -INF, "-Infinity"},
    {Form::F, 8, 3, -INF, "    -Inf"},
    {Form::F, 4, 1, -INF, "-Inf"},
    {Form::F, 3, 1, -INF, "***"},
    {Form::F, 10, 3, NOT_A_NUMBER, "       NaN"},
    {Form::F, 10, 3, -NOT_A_NUMBER, "       NaN"},
    {Form::F, 3, 1, NOT_A_NUMBER, "NaN"},
    {Form::F, 2, 1, NOT_A_NUMBER, "**"},
    // Dw.d: the examples
    {Form::D, 24, 15, 2048.0, "   0.204800000000000D+04"},
    {Form::D, 24, 15, 0.5, "   0.500000000000000D+00"},
    {Form::D, 24, 15, 0.0, "   0.000000000000000D+00"},
    {Form::D, 24, 15, 1.0e-5, "   0.100000000000000D-04"},
    {Form::D, 24, 15, 1.0e100, "   0.100000000000000+101"},
    // Dw.d: carries, signs, the range of doubles, the exponent forms
    {Form::D, 24, 15, 0.9999999999999999, "   0.100000000000000D+01"},
    {Form::D, 24, 15, 999.9999999999999, "   0.100000000000000D+04"},
    {Form::D, 24, 15, -2048.0, "  -0.204800000000000D+04"},
    {Form::D, 24, 15, -0.0, "   0.000000000000000D+00"},
    {Form::D, 24, 15, 0.1, "   0.100000000000000D+00"},
    {Form::D, 24, 15, 0.01, "   0.100000000000000D-01"},
    {Form::D, 24, 15, 1.0e98, "   0.100000000000000D+99"},
    {Form::D, 24, 15, 1.0e99, "   0.100000000000000+100"},
    {Form::D, 24, 15, 1.0e-99, "   0.100000000000000D-98"},
    {Form::D, 24, 15, 1.0e-100, "   0.100000000000000D-99"},
    {Form::D, 24, 15, 1.0e-101, "   0.100000000000000-100"},
    {Form::D, 24, 15, 2865409024.0, "   0.286540902400000D+10"},
    {Form::D, 24, 15, 4.9406564584124654e-324, "   0.494065645841247-323"},
    {Form::D, 24, 15, -2.2250738585072014e-308, "  -0.222507385850720-307"},
    {Form::D, 24, 15, 1.7976931348623157e308, "   0.179769313486232+309"},
    // Dw.d and Fw.d: subnormals, from the smallest to the largest
    {Form::D, 24, 15, -4.9406564584124654e-324, "  -0.494065645841247-323"},
    {Form::D, 24, 15, 1.5004773664198725e-320, "   0.150047736641987-319"},
    {Form::D, 24, 15, 2.2250738585072009e-308, "   0.222507385850720-307"},
    {Form::D, 24, 15, -2.2250738585072009e-308, "  -0.222507385850720-307"},
    {Form::D, 8, 1, 9.8813129168249309e-324, " 0.1-322"},
    {Form::F, 10, 3, -4.9406564584124654e-324, "     0.000"},
    {Form::F, 10, 3, -2.2250738585072009e-308, "     0.000"},
    // Dw.d: ties to even, the leading "0" and the asterisk fill
    {Form::D, 9, 2, 0.125, " 0.12D+00"},
    {Form::D, 9, 2, 0.375, " 0.38D+00"},
    {Form::D, 8, 2, 1.0, "0.10D+01"},
    {Form::D, 7, 2, 1.0, ".10D+01"},
    {Form::D, 6, 2, 1.0, "******"},
    {Form::D, 9, 2, -1.0, "-0.10D+01"},
    {Form::D, 8, 2, -1.0, "-.10D+01"},
    {Form::D, 7, 2, -1.0, "*******"},
    {Form::D, 8, 2, 1.0e200, "0.10+201"},
    // Dw.d: infinity and NaN as in Fw.d
    {Form::D, 24, 15, INF, "                Infinity"},
    {Form::D, 24, 15, -INF, "               -Infinity"},
    {Form::D, 24, 15, NOT_A_NUMBER, "                     NaN"},
};
// clang-format on

void expect_all_cases() {
    for (const auto& c : CASES) {
        EXPECT_EQ(render(c), c.expected) << "form " << static_cast<int>(c.form) << " w " << c.w << " d " << c.d
                                         << " value " << c.value;
    }
}

TEST(FieldRendering, RendersEveryCase) { expect_all_cases(); }

// Fields wider than any of the report's, and digit counts up to the limit of
// the interface: the same rules, or asterisks where the number does not fit.
void expect_wide_cases() {
    const std::string tenth_digits = "1000000000000000055511151231257827021181583404541015625";  // 0.1 exactly
    // The smallest subnormal, 2^-1074, is 5^1074 * 10^-1074 exactly: 751
    // digits ending in 5, the last of them a tie.
    const std::string smallest_digits = five_to_the_1074();
    struct WideCase {
        Form form;
        int w;
        int d;
        double value;
        std::string expected;
    };
    const auto blanks = [](std::size_t n) { return std::string(n, ' '); };
    const auto zeros = [](std::size_t n) { return std::string(n, '0'); };
    const WideCase cases[] = {
        {Form::F, 450, 3, 12.34F, blanks(444) + "12.340"},
        {Form::F, 450, 420, 0.5, blanks(28) + "0.5" + zeros(419)},
        {Form::F, 2000, 1100, -0.1, blanks(897) + "-0." + tenth_digits + zeros(1100 - 55)},
        {Form::F, 1200, 1100, 0.0, blanks(98) + "0." + zeros(1100)},
        {Form::F, 20, std::numeric_limits<int>::max(), 0.0, std::string(20, '*')},
        {Form::F, 20, std::numeric_limits<int>::max(), -1.5, std::string(20, '*')},
        {Form::F, 10, -1, 1.0, std::string(10, '*')},
        {Form::D, 900, 800, 2048.0, blanks(94) + "0.2048" + zeros(796) + "D+04"},
        {Form::D, 900, 800, 0.1, blanks(94) + "0." + tenth_digits + zeros(800 - 55) + "D+00"},
        {Form::D, 810, 800, -0.0, blanks(4) + "0." + zeros(800) + "D+00"},
        {Form::D, 30, std::numeric_limits<int>::max(), 0.0, std::string(30, '*')},
        {Form::D, 30, std::numeric_limits<int>::max(), 1.0e300, std::string(30, '*')},
        {Form::D, 10, 0, 1.0, std::string(10, '*')},
        {Form::F, 1080, 1074, 4.9406564584124654e-324, blanks(4) + "0." + zeros(323) + smallest_digits},
        {Form::F, 1080, 1073, -4.9406564584124654e-324,
         blanks(4) + "-0." + zeros(323) + smallest_digits.substr(0, 750)},
        {Form::D, 800, 750, -4.9406564584124654e-324, blanks(43) + "-0." + smallest_digits.substr(0, 750) + "-323"},
        {Form::D, 800, 760, 4.9406564584124654e-324, blanks(34) + "0." + smallest_digits + zeros(9) + "-323"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(render({c.form, c.w, c.d, c.value, ""}), c.expected)
            << "form " << static_cast<int>(c.form) << " w " << c.w << " d " << c.d << " value " << c.value;
    }
}

TEST(FieldRendering, AnyWidthAndDigitCount) { expect_wide_cases(); }

// The report is written with flush-to-zero and denormals-are-zero set, under
// which every comparison and the standard library's conversion see a
// subnormal as zero; the fields are rendered from the values' bits all the
// same.
TEST(FieldRendering, UnderTheProgramsFloatMode) {
    const FloatModeRestored restored;
    set_float_mode();
    expect_all_cases();
    expect_wide_cases();
}

// The digits come from the exact binary value, not from the processor's
// current rounding direction.
TEST(FieldRendering, IgnoresTheRoundingMode) {
    for (const int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(std::fesetround(mode), 0);
        expect_all_cases();
        std::fesetround(FE_TONEAREST);
    }
}

// A locale with a decimal comma and digit grouping leaves the fields alone.
TEST(FieldRendering, IgnoresTheLocale) {
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
        GTEST_SKIP() << "locale de_DE.UTF-8 is not available";
    }
    expect_all_cases();
    std::setlocale(LC_ALL, "C");
}

}  // namespace
