#include "report/record.hpp"

#include <algorithm>

namespace matbench {

std::span<char> Record::field(int w) {
    // The line feed needs the last column; a field past it is cut short.
    const int first = std::min(position_, CAPACITY);
    const int last = std::min(position_ + w - 1, CAPACITY - 1);
    position_ += w;
    high_water_ = std::max(high_water_, last);
    if (last < first) {
        return {};
    }
    return std::span<char>(columns_).subspan(static_cast<std::size_t>(first - 1),
                                             static_cast<std::size_t>(last - first + 1));
}

std::string_view Record::line() {
    columns_[static_cast<std::size_t>(high_water_)] = '\n';
    return std::string_view(columns_.data(), static_cast<std::size_t>(high_water_) + 1);
}

}  // namespace matbench
