#include "report/layout.hpp"

#include "report/field.hpp"
#include "report/record.hpp"

#include <algorithm>

namespace matbench {

namespace {

void put_text(Record& record, std::string_view text) {
    const auto field = record.field(static_cast<int>(text.size()));
    std::copy_n(text.begin(), field.size(), field.begin());
}

// Renders one value-taking code; a value of the wrong type shows as a field
// of asterisks like any other value that does not fit.
void render_value(const FieldCode& code, const FieldValue& value, Record& record) {
    if (code.kind == FieldKind::TEXT) {
        const auto* text = std::get_if<std::string_view>(&value);
        put_text(record, text != nullptr ? *text : std::string_view("*"));
        return;
    }
    const auto field = record.field(code.width);
    const auto* integer = std::get_if<std::int32_t>(&value);
    const auto* real = std::get_if<double>(&value);
    if (code.kind == FieldKind::INTEGER && integer != nullptr) {
        render_integer(*integer, field);
    } else if (code.kind == FieldKind::FIXED && real != nullptr) {
        render_fixed(*real, code.digits, field);
    } else if (code.kind == FieldKind::EXPONENT && real != nullptr) {
        render_exponent(*real, code.digits, field);
    } else {
        std::fill(field.begin(), field.end(), '*');
    }
}

}  // namespace

// The layouts' value and record counts are checked where they are defined,
// so the values and the record names are taken without bounds checks.
void apply_layout(const Layout& layout, std::span<const FieldValue> values, RecordSink sink) {
    Record record;
    std::size_t next_value = 0;
    std::size_t next_record = 0;
    for (const auto& code : layout.fields) {
        switch (code.kind) {
        case FieldKind::MOVE_RIGHT:
            record.move_right(code.width);
            break;
        case FieldKind::LITERAL:
            put_text(record, code.literal);
            break;
        case FieldKind::RECORD_BREAK:
            sink(record.line(), layout.records[next_record++]);
            record = Record{};
            break;
        default:
            render_value(code, values[next_value++], record);
            break;
        }
    }
    sink(record.line(), layout.records[next_record]);
}

}  // namespace matbench
