#pragma once

#include "report/layout.hpp"

#include <iterator>
#include <string_view>

namespace matbench {

inline constexpr std::string_view SIZE_LABEL = "matrix_size =";
inline constexpr std::string_view HEADER_TEXT = " p_name       |  user(sec)|   mod       check";
inline constexpr std::string_view ROW_LABEL = " ravoxi_kelmi_7q  |";
inline constexpr std::string_view RATE_UNIT = " (GFlops)";

// Size record, then header record: TR1, A, I5, /, TR1, A.
inline constexpr FieldCode SIZE_AND_HEADER_FIELDS[] = {
    move_right(1), text_field(), integer_field(5), record_break(), move_right(1), text_field(),
};
inline constexpr std::string_view SIZE_AND_HEADER_RECORDS[] = {"size record", "header record"};

// Result row: TR1, A, F10.3, " |", I6, TR4, D24.15.
inline constexpr FieldCode RESULT_ROW_FIELDS[] = {
    move_right(1),    text_field(),  fixed_field(10, 3),     literal(" |"),
    integer_field(6), move_right(4), exponent_field(24, 15),
};
inline constexpr std::string_view RESULT_ROW_RECORDS[] = {"result row"};

// Rate line: F10.3, A.
inline constexpr FieldCode RATE_LINE_FIELDS[] = {fixed_field(10, 3), text_field()};
inline constexpr std::string_view RATE_LINE_RECORDS[] = {"rate line"};

inline constexpr Layout SIZE_AND_HEADER_LAYOUT{SIZE_AND_HEADER_FIELDS, SIZE_AND_HEADER_RECORDS};
inline constexpr Layout RESULT_ROW_LAYOUT{RESULT_ROW_FIELDS, RESULT_ROW_RECORDS};
inline constexpr Layout RATE_LINE_LAYOUT{RATE_LINE_FIELDS, RATE_LINE_RECORDS};

// Every record a layout writes has its name.
static_assert(record_count(SIZE_AND_HEADER_FIELDS) == std::size(SIZE_AND_HEADER_RECORDS));
static_assert(record_count(RESULT_ROW_FIELDS) == std::size(RESULT_ROW_RECORDS));
static_assert(record_count(RATE_LINE_FIELDS) == std::size(RATE_LINE_RECORDS));

}  // namespace matbench
