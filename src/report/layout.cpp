#include "report/layout.hpp"

#include "report/field.hpp"
#include "report/record.hpp"

#include <algorithm>

namespace matbench {

namespace {

// Renders one value-taking code; a value of the wrong type shows as a field
// of asterisks like any other value that does not fit.
void render_value(const FieldCode& code, const FieldValue& value, Record& record) {
    if (code.kind == FieldKind::TEXT) {
        const auto* text = std::get_if<std::string_view>(&value);
        const std::string_view shown = text != nullptr ? *text : std::string_view("*");
        const auto field = record.field(static_cast<int>(shown.size()));
        std::copy_n(shown.begin(), field.size(), field.begin());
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

void apply_layout(const Layout& layout, std::span<const FieldValue> values, RecordSink sink) {
    Record record;
    std::size_t next_value = 0;
    std::size_t next_record = 0;
    const auto record_name = [&] {
        return next_record < layout.records.size() ? layout.records[next_record] : std::string_view("record");
    };
    for (const auto& code : layout.fields) {
        switch (code.kind) {
        case FieldKind::MOVE_RIGHT:
            record.move_right(code.width);
            break;
        case FieldKind::LITERAL: {
            const auto field = record.field(static_cast<int>(code.literal.size()));
            std::copy_n(code.literal.begin(), field.size(), field.begin());
            break;
        }
        case FieldKind::RECORD_BREAK:
            sink(record.line(), record_name());
            ++next_record;
            record = Record{};
            break;
        default:
            render_value(code, next_value < values.size() ? values[next_value] : FieldValue{}, record);
            ++next_value;
            break;
        }
    }
    sink(record.line(), record_name());
}

}  // namespace matbench
