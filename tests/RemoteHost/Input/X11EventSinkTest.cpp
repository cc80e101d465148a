/*
 * Checks how pixel wheel deltas add up to whole clicks and how button numbers map to X ones,
 * without opening a display.
 */
#include "RemoteHost/Input/X11EventSink.hpp"

#include <gtest/gtest.h>

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using Clicks = WheelAccumulator::Clicks;

TEST(WheelAccumulatorTest, PixelsBecomeClicks) {
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> deltas;
        Clicks last;
    };
    // Forty pixels make a click: 15 + 15 + 15 = 45 gives one, and 3000 capped at 2000 gives 50.
    const Case cases[] = {
        {"one notch of -120 pixels", {{0, -120}}, {0, 3, 0, 0}},
        {"small deltas gather", {{0, 15}, {0, 15}, {0, 15}}, {1, 0, 0, 0}},
        {"a turn drops what was gathered", {{0, 30}, {0, -30}}, {0, 0, 0, 0}},
        {"horizontal: positive scrolls left", {{85, 0}}, {0, 0, 2, 0}},
        {"limited to 2000 per event", {{0, -3000}}, {0, 50, 0, 0}},
        {"fractions are dropped", {{0, 39.9}, {0, 0.9}}, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        WheelAccumulator wheel;
        Clicks clicks;
        // Only the final add's clicks are compared; earlier deltas count through the remainder
        // they leave.
        for (const auto& [dx, dy] : c.deltas) clicks = wheel.add(dx, dy);
        EXPECT_EQ(clicks, c.last) << c.name;
    }
}

TEST(X11EventSinkTest, ButtonNumbers) {
    EXPECT_EQ(X11EventSink::xButton(0), 1u);
    EXPECT_EQ(X11EventSink::xButton(1), 3u);
    EXPECT_EQ(X11EventSink::xButton(2), 2u);
    // X uses buttons 4 to 7 for scrolling, so numbering resumes at 8.
    EXPECT_EQ(X11EventSink::xButton(3), 8u);
    EXPECT_EQ(X11EventSink::xButton(4), 9u);
    EXPECT_EQ(X11EventSink::xButton(5), 0u);
}

}  // namespace
}  // namespace morlane
