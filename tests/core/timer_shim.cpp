// Preloaded into the built program by the boundary tests, in place of its
// process clock: times() and the tick rate come from the environment where
// it scripts them, and every reading is logged with the floating-point
// control register as it stands at that moment.
//
//   MATBENCH_TEST_TICKS      "u1 s1 u2 s2 ...": user and system ticks that
//                            successive readings return
//   MATBENCH_TEST_TICK_RATE  the tick rate sysconf(_SC_CLK_TCK) returns
//   MATBENCH_TEST_CLOCK_LOG  a file that gets one line per reading:
//                            "reading N control 0xHEX"

#include "float_control.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/times.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace {

int READINGS = 0;

template <typename Function>
Function* next_definition(const char* name) {
    return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

// The index-th number of a blank-separated list, if it has one.
bool nth_number(const char* list, int index, long& value) {
    const char* at = list;
    const char* end = list + std::strlen(list);
    for (int i = 0; i <= index; ++i) {
        while (at < end && *at == ' ') {
            ++at;
        }
        const auto [next, error] = std::from_chars(at, end, value);
        if (error != std::errc{}) {
            return false;
        }
        at = next;
    }
    return true;
}

void log_reading(int reading) {
    const char* path = std::getenv("MATBENCH_TEST_CLOCK_LOG");
    if (path == nullptr) {
        return;
    }
    char line[64] = "reading ";
    char* at = std::to_chars(line + std::strlen(line), line + sizeof line, reading).ptr;
    std::memcpy(at, " control 0x", 11);
    at = std::to_chars(at + 11, line + sizeof line, matbench_test::control_register(), 16).ptr;
    *at++ = '\n';
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        static_cast<void>(write(fd, line, static_cast<std::size_t>(at - line)));
        close(fd);
    }
}

}  // namespace

extern "C" clock_t times(tms* buffer) noexcept {
    const int reading = ++READINGS;
    log_reading(reading);
    const clock_t elapsed = next_definition<clock_t(tms*)>("times")(buffer);
    const char* ticks = std::getenv("MATBENCH_TEST_TICKS");
    long user = 0;
    long system = 0;
    if (ticks != nullptr && nth_number(ticks, 2 * (reading - 1), user) &&
        nth_number(ticks, 2 * (reading - 1) + 1, system)) {
        buffer->tms_utime = user;
        buffer->tms_stime = system;
    }
    return elapsed;
}

extern "C" long sysconf(int name) noexcept {
    const char* rate = std::getenv("MATBENCH_TEST_TICK_RATE");
    long value = 0;
    if (name == _SC_CLK_TCK && rate != nullptr && nth_number(rate, 0, value)) {
        return value;
    }
    return next_definition<long(int)>("sysconf")(name);
}
