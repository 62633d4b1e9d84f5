#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

namespace matbench {

enum class FieldKind {
    MOVE_RIGHT,
    TEXT,
    INTEGER,
    FIXED,
    EXPONENT,
    LITERAL,
    RECORD_BREAK,
};

struct FieldCode {
    FieldKind kind;
    int width = 0;   // w, or n for TRn
    int digits = 0;  // d
    std::string_view literal = {};
};

// The codes in the layout notation: TRn, A, Iw, Fw.d, Dw.d, a literal and /.
constexpr FieldCode move_right(int n) { return {FieldKind::MOVE_RIGHT, n}; }
constexpr FieldCode text_field() { return {FieldKind::TEXT}; }
constexpr FieldCode integer_field(int w) { return {FieldKind::INTEGER, w}; }
constexpr FieldCode fixed_field(int w, int d) { return {FieldKind::FIXED, w, d}; }
constexpr FieldCode exponent_field(int w, int d) { return {FieldKind::EXPONENT, w, d}; }
constexpr FieldCode literal(std::string_view text) { return {FieldKind::LITERAL, 0, 0, text}; }
constexpr FieldCode record_break() { return {FieldKind::RECORD_BREAK}; }

// A value for a value-taking code: text for A, an integer for Iw, a real for
// Fw.d and Dw.d (a single widens to double exactly).
using FieldValue = std::variant<std::string_view, std::int32_t, double>;

// A layout: its field codes in order and, for diagnostics, the names of the
// records it writes.
struct Layout {
    std::span<const FieldCode> fields;
    std::span<const std::string_view> records;
};

// Receives each complete record, line feed included, with its name.
using RecordSink = void (*)(std::string_view line, std::string_view name);

// Applies the layout once from start to end, consuming the values in order,
// and hands each record to the sink as soon as it is complete.
void apply_layout(const Layout& layout, std::span<const FieldValue> values, RecordSink sink);

// How many values a layout takes.
constexpr std::size_t value_count(std::span<const FieldCode> fields) {
    return static_cast<std::size_t>(std::count_if(fields.begin(), fields.end(), [](const FieldCode& code) {
        const auto k = code.kind;
        return k == FieldKind::TEXT || k == FieldKind::INTEGER || k == FieldKind::FIXED || k == FieldKind::EXPONENT;
    }));
}

// How many records a layout writes: one more than its record breaks.
constexpr std::size_t record_count(std::span<const FieldCode> fields) {
    return 1 + static_cast<std::size_t>(std::count_if(fields.begin(), fields.end(), [](const FieldCode& code) {
               return code.kind == FieldKind::RECORD_BREAK;
           }));
}

}  // namespace matbench
