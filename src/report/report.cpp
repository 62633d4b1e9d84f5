#include "report/report.hpp"

#include "report/layouts.hpp"
#include "report/output.hpp"

#include <array>

namespace matbench {

// Each operation hands its layout exactly as many values as the layout takes.
static_assert(value_count(SIZE_AND_HEADER_FIELDS) == 3);
static_assert(value_count(RESULT_ROW_FIELDS) == 4);
static_assert(value_count(RATE_LINE_FIELDS) == 2);

void write_size_and_header(std::int32_t n) {
    apply_layout(SIZE_AND_HEADER_LAYOUT, std::array<FieldValue, 3>{SIZE_LABEL, n, HEADER_TEXT}, write_record);
}

void write_result_row(float seconds, std::int32_t mod, double check) {
    const std::array<FieldValue, 4> values{ROW_LABEL, static_cast<double>(seconds), mod, check};
    apply_layout(RESULT_ROW_LAYOUT, values, write_record);
}

void write_rate_line(double rate) {
    apply_layout(RATE_LINE_LAYOUT, std::array<FieldValue, 2>{rate, RATE_UNIT}, write_record);
}

}  // namespace matbench
