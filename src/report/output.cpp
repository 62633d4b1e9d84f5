#include "report/output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace matbench {

namespace {

// Whether standard output was open at start: set once, before any output,
// and read when a write fails.
bool standard_output_open = true;

// One diagnostic line, assembled in place and written in one call.
class Diagnostic {
public:
    // Text that does not fit is cut: one byte stays reserved for the line feed, so 501 characters
    // fit after the 10-character prefix.
    Diagnostic& operator<<(std::string_view text) {
        const std::size_t room = sizeof text_ - 1 - length_;
        const std::size_t taken = text.size() < room ? text.size() : room;
        std::memcpy(text_ + length_, text.data(), taken);
        length_ += taken;
        return *this;
    }

    Diagnostic& operator<<(long number) {
        char digits[24];
        // to_chars adds no terminator, so the length comes from its end pointer.
        const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
        return *this << std::string_view(digits, static_cast<std::size_t>(end - digits));
    }

    void write_line() {
        text_[length_++] = '\n';
        static_cast<void>(::write(STDERR_FILENO, text_, length_));
    }

private:
    char text_[512] = "matbench: ";
    std::size_t length_ = std::strlen("matbench: ");
};

// The terminal's device path when standard output is a terminal.
std::string_view output_name() {
    // Static, because the returned view still refers to it after the function ends.
    static char path[256];
    if (isatty(STDOUT_FILENO) == 1 && ttyname_r(STDOUT_FILENO, path, sizeof path) == 0) {
        return path;
    }
    return "stdout";
}

// After a short write to a regular file (cut by the file-size limit or a
// full disk) the file ends with part of a record: it is cut back to where
// that record began, so that the file holds whole records only. Only where
// the bytes past that point are this write's own: not in append mode, where
// others may have added to the file, nor when the file goes on beyond what
// was written. A pipe or a terminal cannot take bytes back.
void take_back_partial_record(ssize_t written) {
    struct stat output {};
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (fstat(STDOUT_FILENO, &output) != 0 || !S_ISREG(output.st_mode) || flags == -1 || (flags & O_APPEND) != 0) {
        return;
    }
    const off_t end = lseek(STDOUT_FILENO, 0, SEEK_CUR);
    if (end == output.st_size && end >= written) {
        static_cast<void>(ftruncate(STDOUT_FILENO, end - written));
    }
}

[[noreturn]] void end_on_failed_write(std::string_view name, ssize_t written, std::size_t size, int error) {
    Diagnostic cause;
    // Only a negative result comes with an error number; a short write reports its byte counts
    // instead.
    if (written < 0) {
        cause << std::strerror(error);
    } else {
        cause << "short write: " << static_cast<long>(written) << " of " << static_cast<long>(size) << " bytes";
    }
    cause.write_line();
    if (!standard_output_open) {
        (Diagnostic{} << "cannot write the " << name << ": standard output was not open at start").write_line();
        std::_Exit(EXIT_NO_STANDARD_OUTPUT);
    }
    (Diagnostic{} << "cannot write the " << name << " to " << output_name()).write_line();
    std::_Exit(EXIT_WRITE_FAILED);
}

}  // namespace

// F_GETFD fails on a closed descriptor and outputs nothing.
void note_standard_output() { standard_output_open = fcntl(STDOUT_FILENO, F_GETFD) != -1; }

void write_record(std::string_view line, std::string_view name) {
    const ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
    if (written < 0 || static_cast<std::size_t>(written) != line.size()) {
        const int error = errno;
        if (written > 0) {
            take_back_partial_record(written);
        }
        end_on_failed_write(name, written, line.size(), error);
    }
}

}  // namespace matbench
