/*
 * Checks that a hand-driven clock moves its readings as told, and that the system clock agrees
 * with the kernel's.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "Foundation/Clock.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using namespace std::chrono_literals;

TEST(ManualClock, SleepMovesContinuousAndWallButNotUptime) {
    ManualClock clock(100.0);
    const auto up = clock.uptime();
    const auto cont = clock.continuous();
    clock.advanceAsleep(30s);
    EXPECT_EQ(clock.uptime(), up);
    EXPECT_EQ(clock.continuous(), cont + 30s);
    EXPECT_DOUBLE_EQ(clock.wallDate(), 130.0);
    clock.advance(1500ms);
    // Host milliseconds follow uptime: the 30 s asleep do not count, only the 1500 ms awake.
    EXPECT_EQ(clock.hostMillis(), std::chrono::duration_cast<std::chrono::milliseconds>(up).count() + 1500);
}

TEST(SystemClock, ReadsTheKernelClocks) {
    auto& clock = Clock::system();
    // Each kernel clock is read just before ours, and its whole seconds round down, so ours can
    // never be the smaller. The five seconds above leave room for a slow machine.
    timespec mono{}, boot{}, real{};
    ::clock_gettime(CLOCK_MONOTONIC, &mono);
    const auto up = clock.uptime();
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    const auto cont = clock.continuous();
    ::clock_gettime(CLOCK_REALTIME, &real);
    const double wall = clock.wallDate();

    EXPECT_GE(up, std::chrono::seconds(mono.tv_sec));
    EXPECT_LT(up, std::chrono::seconds(mono.tv_sec + 5));
    EXPECT_GE(cont, std::chrono::seconds(boot.tv_sec));
    EXPECT_LT(cont, std::chrono::seconds(boot.tv_sec + 5));
    // 2001-01-01T00:00:00Z is Unix time 978307200.
    EXPECT_NEAR(wall, static_cast<double>(real.tv_sec) - 978307200.0, 5.0);
    EXPECT_GT(wall, 0.0);
}

}  // namespace
