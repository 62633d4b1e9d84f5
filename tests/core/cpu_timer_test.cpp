#include "timing/cpu_timer.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/times.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <thread>

using namespace matbench;

namespace {

// The clock as a case scripts it. This program defines times() and sysconf()
// itself, so the timer reads the scripted tick counts and tick rates instead
// of the process's own; REAL_CLOCK passes the real ones through.
struct Clock {
    bool real = true;
    clock_t user_ticks = 0;
    clock_t system_ticks = 0;
    // What successive queries of the tick rate answer; the last one repeats.
    std::array<long, 2> tick_rates = {100, 100};
    // A failed times() leaves the buffer as it finds it: here, holding the
    // scripted ticks, which a timer that misses the failure would read.
    bool times_fails = false;
    // What times() returns when it succeeds: elapsed ticks since some
    // moment, which may well be (clock_t)-1 without being a failure.
    clock_t elapsed = 1000;
};
Clock CLOCK;
std::size_t RATE_QUERIES = 0;

struct ScriptedClock {
    explicit ScriptedClock(const Clock& clock) {
        CLOCK = clock;
        RATE_QUERIES = 0;
    }
    ScriptedClock(const ScriptedClock&) = delete;
    ScriptedClock& operator=(const ScriptedClock&) = delete;
    ~ScriptedClock() { CLOCK = Clock{}; }
};

template <typename Function>
Function* next_definition(const char* name) {
    return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" clock_t times(tms* buffer) noexcept {
    if (CLOCK.real) {
        return next_definition<clock_t(tms*)>("times")(buffer);
    }
    *buffer = tms{CLOCK.user_ticks, CLOCK.system_ticks, 11, 13};
    if (CLOCK.times_fails) {
        errno = EFAULT;
        return static_cast<clock_t>(-1);
    }
    return CLOCK.elapsed;
}

extern "C" long sysconf(int name) noexcept {
    if (!CLOCK.real && name == _SC_CLK_TCK) {
        const std::size_t query = std::min(RATE_QUERIES++, CLOCK.tick_rates.size() - 1);
        return CLOCK.tick_rates[query];
    }
    return next_definition<long(int)>("sysconf")(name);
}

namespace {

// Expected readings as exact singles: each element is the tick count and the
// tick rate, each converted to single, divided in single; the result is the
// elements' single-precision sum. Children's times never count.
TEST(CpuTimer, ScriptedTickCounts) {
    struct Case {
        const char* what;
        Clock clock;
        float user;
        float system;
        float total;
    };
    const Case cases[] = {
        {"user and system seconds in their places", {false, 300, 7}, 3.0F, 0x1.1eb852p-4F, 0x1.88f5c2p+1F},
        // Past 2^24 a tick count loses precision as a single before the
        // division: 16777217 ticks read as 16777216.
        {"tick counts past 2^24", {false, 16777217, 16777219}, 0x1.47ae14p+17F, 0x1.47ae1ap+17F, 0x1.47ae18p+18F},
        {"large system seconds", {false, 2573, 16780247}, 0x1.9bae14p+4F, 0x1.47bd3ep+17F, 0x1.47ca1cp+17F},
        {"a fast clock", {false, 1, 3, {250000, 250000}}, 0x1.0c6f7ap-18F, 0x1.92a738p-17F, 0x1.0c6f7ap-16F},
        {"no time used", {false, 0, 0}, 0.0F, 0.0F, 0.0F},
        // A failed clock counts as no time, never as a negative or infinite
        // one, nor as what the failed call left in its buffer.
        {"times() fails", {false, 300, 7, {100, 100}, true}, 0.0F, 0.0F, 0.0F},
        {"no tick rate", {false, 300, 7, {-1, -1}}, 0.0F, 0.0F, 0.0F},
        {"a zero tick rate", {false, 300, 7, {0, 0}}, 0.0F, 0.0F, 0.0F},
        // The rate is asked for each element; one that cannot be had costs
        // that element alone.
        {"no tick rate for the user seconds", {false, 300, 7, {-1, 100}}, 0.0F, 0x1.1eb852p-4F, 0x1.1eb852p-4F},
        {"no tick rate for the system seconds", {false, 300, 7, {100, -1}}, 3.0F, 0.0F, 3.0F},
        {"a tick rate that differs between the elements",
         {false, 300, 7, {100, 1000}},
         3.0F,
         0x1.cac084p-8F,
         0x1.80e56p+1F},
        // Elapsed ticks of (clock_t)-1 are a reading like any other: only
        // with errno set is it a failure, whatever errno held before.
        {"elapsed ticks of -1",
         {false, 300, 7, {100, 100}, false, static_cast<clock_t>(-1)},
         3.0F,
         0x1.1eb852p-4F,
         0x1.88f5c2p+1F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ScriptedClock scripted(c.clock);
        TimerRecord record{-1.0F, -1.0F};
        errno = EINTR;  // left over from an earlier call
        const float total = etime(record);
        EXPECT_EQ(record.user, c.user);
        EXPECT_EQ(record.system, c.system);
        EXPECT_EQ(total, c.total);
    }
}

// The real clock: processor time advances with work and not with sleep.
TEST(CpuTimer, AdvancesWithBusyWork) {
    TimerRecord record{};
    const float start = etime(record);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    volatile double sink = 0.0;
    float now = start;
    while (now - start < 0.05F && std::chrono::steady_clock::now() < give_up) {
        for (int i = 0; i < 100000; ++i) {
            sink = sink + 1.0;
        }
        now = etime(record);
    }
    EXPECT_GE(now - start, 0.05F);
}

TEST(CpuTimer, DoesNotCountSleeping) {
    TimerRecord record{};
    const float start = etime(record);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const float end = etime(record);
    EXPECT_GE(end, start);
    EXPECT_LT(end - start, 0.1F);
}

}  // namespace
