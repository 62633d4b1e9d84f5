/*
 * Compares the report's output with literal text, byte for byte. Standard output is pointed at a
 * pipe while the write functions run, and the collected bytes are checked afterwards. The text
 * constants are also measured on their own, so a changed length or bar position shows directly.
 */
#include "report/report.hpp"

#include "report/layouts.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <limits>
#include <string>

using namespace matbench;

namespace {

// Runs the operations with standard output on a pipe and returns the bytes.
std::string captured_output(const std::function<void()>& operations) {
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    const int saved = dup(STDOUT_FILENO);
    dup2(ends[1], STDOUT_FILENO);
    // Leaves descriptor 1 as the only write end here, so that restoring it below closes the pipe
    // for writing and the read loop meets end of file instead of blocking.
    close(ends[1]);
    // Nothing reads the pipe until this returns, so the output must fit in the pipe's buffer; a
    // longer one would block the write.
    operations();
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string bytes;
    char buffer[1024];
    for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) {
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    close(ends[0]);
    return bytes;
}

TEST(ReportTexts, HaveTheirExactLengths) {
    EXPECT_EQ(SIZE_LABEL.size(), 13U);
    EXPECT_EQ(HEADER_TEXT.size(), 45U);
    EXPECT_EQ(ROW_LABEL.size(), 19U);
    EXPECT_EQ(RATE_UNIT.size(), 9U);
    // Positions count from 0 within the constant; in the printed line each bar stands one column
    // further right, after the leading blank.
    EXPECT_EQ(HEADER_TEXT.find('|'), 14U);
    EXPECT_EQ(HEADER_TEXT.rfind('|'), 26U);
}

TEST(Report, WorkedExampleByteForByte) {
    const std::string bytes = captured_output([] {
        write_size_and_header(2048);
        write_result_row(12.34F, 0, 2048.0);
        write_rate_line((17179869184.0 / static_cast<double>(12.34F)) * 1.0e-9);
    });
    EXPECT_EQ(bytes,
              " matrix_size = 2048\n"
              "  p_name       |  user(sec)|   mod       check\n"
              "  ravoxi_kelmi_7q  |    12.340 |     0       0.204800000000000D+04\n"
              "     1.392 (GFlops)\n");
    // Newlines included, the four lines take 20 + 47 + 67 + 20 bytes.
    EXPECT_EQ(bytes.size(), 154U);
}

TEST(Report, ZeroSecondsGiveAnInfiniteRate) {
    const std::string bytes = captured_output([] {
        write_result_row(0.0F, 0, 2048.0);
        write_rate_line(std::numeric_limits<double>::infinity());
    });
    EXPECT_EQ(bytes,
              "  ravoxi_kelmi_7q  |     0.000 |     0       0.204800000000000D+04\n"
              "  Infinity (GFlops)\n");
}

// Only the overflowing field changes; the rest of the row stays in place.
TEST(Report, OverflowingFieldsShowAsterisks) {
    const std::string bytes = captured_output([] {
        write_size_and_header(123456);
        // 1000000.000 needs 11 characters in a field of 10, and -100000 needs 7 in a field of 6.
        write_result_row(1000000.0F, -100000, -2048.0);
        // Rounds to zero at three decimals, and the minus sign goes with it.
        write_rate_line(-0.0001);
    });
    EXPECT_EQ(bytes,
              " matrix_size =*****\n"
              "  p_name       |  user(sec)|   mod       check\n"
              "  ravoxi_kelmi_7q  |********** |******      -0.204800000000000D+04\n"
              "     0.000 (GFlops)\n");
}

}  // namespace
