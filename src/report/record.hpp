#pragma once

#include <array>
#include <span>
#include <string_view>

namespace matbench {

// One report record being built: blank columns numbered from 1, the position
// where the next field begins and the last column written so far. Only the
// columns up to that high-water mark go out, so there are no trailing blanks.
class Record {
public:
    // Wider than any record of the report, with room for the line feed.
    static constexpr int CAPACITY = 128;

    Record() { columns_.fill(' '); }

    // TRn: moves the position only.
    void move_right(int n) { position_ += n; }

    // The next w columns as a blank field; the position moves past them.
    std::span<char> field(int w);

    // Columns 1 to the high-water mark, then a line feed.
    std::string_view line();

private:
    std::array<char, CAPACITY> columns_{};
    int position_ = 1;
    int high_water_ = 0;
};

}  // namespace matbench
