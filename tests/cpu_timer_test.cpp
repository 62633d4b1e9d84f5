#include "timing/cpu_timer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace matbench;

namespace {

TEST(CpuTimer, RecordPartsAddUpToTheResult) {
    TimerRecord record{-1.0F, -1.0F};
    const float total = etime(record);
    EXPECT_GE(record.user, 0.0F);
    EXPECT_GE(record.system, 0.0F);
    EXPECT_EQ(total, record.user + record.system);
}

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
