/*
 * Checks how a scroll coast starts, slows and ends once a velocity is handed to ScrollMomentum. A
 * coast begins with start at a clock time, and later step calls with newer times give back either
 * a Size to scroll by or Finished. Velocity and the residual not yet handed out stay in the object
 * between steps, so the tests read and set them directly and the order of calls matters.
 */
#include "RemoteShared/Records/ScrollMomentum.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

TEST(ScrollMomentumTest, StartThresholds) {
    struct Case {
        Vector velocity;
        bool started;
        Vector expected;
    };
    const double nan = std::nan("");
    // NaN and infinity are refused outright, so infinity is not capped to 7000 as an ordinary fast
    // velocity is.
    const Case cases[] = {
        {{150, 150}, false, {}},                 // speed ~212.1, below 220
        {{0, 220}, true, {0, 220}},
        {{7000, 7000}, true, {4949.747, 4949.747}},  // scaled to 7000
        {{nan, 300}, false, {}},
        {{INFINITY, 0}, false, {}},
    };
    for (const auto& c : cases) {
        ScrollMomentum m;
        // A leftover sample shows that start empties the list even when it refuses the velocity.
        m.samples.push_back({1, {1, 1}});
        EXPECT_EQ(m.start(c.velocity, 10), c.started) << c.velocity.dx << "," << c.velocity.dy;
        EXPECT_TRUE(m.samples.empty());
        if (c.started) {
            EXPECT_NEAR(m.velocity->dx, c.expected.dx, 1e-3);
            EXPECT_NEAR(m.velocity->dy, c.expected.dy, 1e-3);
        } else {
            EXPECT_FALSE(m.velocity);
        }
    }
}

TEST(ScrollMomentumTest, WorkedStep) {
    ScrollMomentum m;
    ASSERT_TRUE(m.start({0, 1000}, 5));
    EXPECT_FALSE(m.step(5));  // no time has passed
    EXPECT_FALSE(m.step(4));
    // Time still counts from 5, so the two empty steps did not move the clock. The distance of
    // about 8.2642 is cut to 528/64 = 8.25 and the rest stays in residual.
    const auto step = m.step(5 + 1.0 / 120);
    ASSERT_TRUE(step && std::holds_alternative<Size>(*step));
    EXPECT_EQ(std::get<Size>(*step), (Size{0, 8.25}));
    EXPECT_NEAR(m.residual.height, 0.0142, 1e-4);
    EXPECT_NEAR(m.velocity->dy, 983.46, 0.01);
}

TEST(ScrollMomentumTest, NegativeDistanceTruncatesTowardZero) {
    ScrollMomentum m;
    ASSERT_TRUE(m.start({0, -1000}, 0));
    m.residual = {0, -0.3};
    const auto step = m.step(1e-9);  // travels about -1e-6 more
    ASSERT_TRUE(step && std::holds_alternative<Size>(*step));
    // About -0.300001 is -19.2 sixty-fourths, cut to -19. Rounding down would give -20/64, further
    // than the coast has travelled.
    EXPECT_DOUBLE_EQ(std::get<Size>(*step).height, -19.0 / 64);
    EXPECT_NEAR(m.residual.height, -0.003125, 1e-5);
}

TEST(ScrollMomentumTest, FinishesBelowStopSpeedOrAtTheLongestCoast) {
    struct Case {
        double speed;
        double low, high;  // when it finishes
    };
    for (const Case c : {Case{220, 1.2, 1.3}, Case{7000, 2.49, 2.51}}) {
        ScrollMomentum m;
        ASSERT_TRUE(m.start({c.speed, 0}, 0));
        double t = 0;
        double speedAtEnd = 0;
        for (int i = 1; i < 1000; ++i) {
            t = i / 120.0;
            // Read before the step, because the finishing step empties velocity.
            speedAtEnd = m.velocity->dx;
            const auto step = m.step(t);
            ASSERT_TRUE(step);
            if (std::holds_alternative<ScrollMomentum::Finished>(*step)) break;
        }
        EXPECT_FALSE(m.velocity);
        EXPECT_GE(t, c.low) << c.speed;
        EXPECT_LE(t, c.high) << c.speed;
        if (c.speed == 7000) {
            EXPECT_GT(speedAtEnd, 40);  // still ~47/s when the clock runs out
        }
    }
}

TEST(ScrollMomentumTest, CancelAndPhases) {
    ScrollMomentum m;
    ASSERT_TRUE(m.start({0, 300}, 0));
    EXPECT_TRUE(m.cancel());
    EXPECT_FALSE(m.cancel());
    EXPECT_FALSE(m.step(1));
    EXPECT_EQ(scrollMomentumPhase("momentumBegan"), ScrollMomentumPhase::momentumBegan);
    EXPECT_EQ(scrollMomentumPhase("momentumChanged"), ScrollMomentumPhase::momentumChanged);
    EXPECT_EQ(scrollMomentumPhase("momentumEnded"), ScrollMomentumPhase::momentumEnded);
    EXPECT_FALSE(scrollMomentumPhase("momentum"));
    EXPECT_FALSE(scrollMomentumPhase("began"));
}

}  // namespace
}  // namespace morlane
