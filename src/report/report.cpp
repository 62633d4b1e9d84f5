#include "report/report.hpp"

#include "report/layouts.hpp"
#include "report/output.hpp"

#include <array>

namespace matbench {

namespace {

// Applies a layout to the values an operation passes. The count of those
// values is checked against the layout's value-taking codes when this is
// compiled, so an operation and its layout cannot drift apart.
template <const Layout& LAYOUT, typename... Values>
void write_layout(const Values&... values) {
    static_assert(sizeof...(Values) == value_count(LAYOUT.fields), "the layout takes another number of values");
    const std::array<FieldValue, sizeof...(Values)> list{FieldValue{values}...};
    apply_layout(LAYOUT, list, write_record);
}

}  // namespace

void write_size_and_header(std::int32_t n) { write_layout<SIZE_AND_HEADER_LAYOUT>(SIZE_LABEL, n, HEADER_TEXT); }

void write_result_row(float seconds, std::int32_t mod, double check) {
    write_layout<RESULT_ROW_LAYOUT>(ROW_LABEL, static_cast<double>(seconds), mod, check);
}

void write_rate_line(double rate) { write_layout<RATE_LINE_LAYOUT>(rate, RATE_UNIT); }

}  // namespace matbench
