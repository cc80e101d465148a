#include <gtest/gtest.h>

#include "Foundation/Clock.hpp"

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
    EXPECT_EQ(clock.hostMillis(), std::chrono::duration_cast<std::chrono::milliseconds>(up).count() + 1500);
}
