/*
 * Covers the arithmetic that turns a display's mode list into a short ladder of larger-text steps:
 * filtering against the baseline, thinning a long list, finding the step nearest to a requested
 * width and reading the modes of a turned display. Everything runs on hand-made values, with no
 * display server. Most tests are tables, and a failing row prints its name or its input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RemoteHost/BigText/BigTextSteps.hpp"
#include "RemoteHost/BigText/LiveDisplayModeSwitcher.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// Width and height are points; density multiplies them into pixels, so a density of 1 makes the
// two equal. The defaults describe a mode that can be a step of a 60 Hz double-density baseline.
DisplayModeInfo mode(std::int64_t id, int width, int height, double hz = 60, bool desktop = true, int density = 2) {
    return {id, width, height, width * density, height * density, hz, desktop};
}

std::vector<int> widths(const std::vector<DisplayModeInfo>& modes) {
    std::vector<int> out;
    for (const auto& m : modes) out.push_back(m.width);
    return out;
}

// The first and last items are kept and the rest lie at even distances, rounded. For 6 items to 4
// the distance is 5/3, so 0, 1.67, 3.33 and 5 become 0, 2, 3 and 5; for 9 to 4 it is 8/3, which
// gives 0, 3, 5 and 8.
TEST(BigTextSteps, SpreadPicksEvenPositions) {
    struct Case {
        int n;
        std::size_t count;
        std::vector<int> positions;
    };
    // The edges: a list no longer than the count is kept whole, a count of 1 keeps the first item,
    // where the distance (n − 1)/(count − 1) has no value, and a count of 0 or an empty list gives
    // nothing.
    const std::vector<Case> cases{
        {7, 4, {0, 2, 4, 6}}, {6, 4, {0, 2, 3, 5}}, {9, 4, {0, 3, 5, 8}}, {3, 4, {0, 1, 2}},
        {4, 4, {0, 1, 2, 3}}, {5, 1, {0}},          {5, 0, {}},           {0, 4, {}},
    };
    for (const Case& c : cases) {
        std::vector<int> items;
        // Each item equals its own position, so the result shows directly which positions were
        // picked.
        for (int i = 0; i < c.n; ++i) items.push_back(i);
        EXPECT_EQ(BigTextSteps::spread(items, c.count), c.positions) << c.n << " to " << c.count;
    }
}

TEST(BigTextSteps, LadderKeepsSharpModesOfTheBaselinesShapeAndRefresh) {
    const DisplayModeInfo baseline = mode(1, 1512, 982, 60, true, 2);
    struct Case {
        std::string name;
        DisplayModeInfo baseline;
        std::vector<DisplayModeInfo> modes;
        std::vector<int> widths;
        // Needed beside the widths: two modes can share a size and differ in refresh rate, and
        // only the id tells which one was kept.
        std::vector<std::int64_t> ids;
    };
    // The baseline's ratio is 1512/982 = 1.540. 1352 × 878 matches it, while 1280 × 720 has 1.778
    // and drops out. In the row on sizes, ids 3 and 5 are both 1352 × 878 and the earlier one
    // stands. On the 1× desktop, 1280 × 1024 fails on shape and 2560 × 1440 on being wider than
    // the baseline, which leaves ids 2, 3 and 5.
    const std::vector<Case> cases{
        {"only wider or as wide: none", baseline, {mode(2, 1512, 982), mode(3, 1800, 1169)}, {}, {}},
        {"16:10 shape within half a percent", baseline, {mode(2, 1352, 878), mode(3, 1280, 720)}, {1352}, {2}},
        {"non-desktop and not double density are never steps",
         baseline,
         {mode(2, 1352, 878, 60, false), mode(3, 1352, 878, 60, true, 1), mode(4, 1147, 745, 60, true, 1)},
         {},
         {}},
        {"refresh must match a 120 Hz baseline",
         mode(1, 1512, 982, 120),
         {mode(2, 1024, 665, 60), mode(3, 1024, 665, 120)},
         {1024},
         {3}},
        {"refresh must match a 60 Hz baseline",
         baseline,
         {mode(2, 1024, 665, 60), mode(3, 1024, 665, 120)},
         {1024},
         {2}},
        {"largest first, first of each size wins",
         baseline,
         {mode(2, 1024, 665), mode(3, 1352, 878), mode(4, 1147, 745), mode(5, 1352, 878, 60.2)},
         {1352, 1147, 1024},
         {3, 4, 2}},
        {"baseline itself is no step", baseline, {mode(1, 1512, 982), mode(2, 1352, 878)}, {1352}, {2}},
        // An ordinary 96-dpi desktop: a lower resolution of the same density is larger text.
        {"1× desktop: lower 1× modes are the steps",
         mode(1, 1920, 1080, 60, true, 1),
         {mode(2, 1600, 900, 60, true, 1), mode(3, 1280, 720, 60, true, 1), mode(4, 1280, 1024, 60, true, 1),
          mode(5, 1024, 576, 60, true, 1), mode(6, 2560, 1440, 60, true, 1)},
         {1600, 1280, 1024},
         {2, 3, 5}},
        {"1× desktop: a double-density mode is no step", mode(1, 1920, 1080, 60, true, 1), {mode(2, 960, 540)}, {}, {}},
    };
    for (const Case& c : cases) {
        const auto steps = BigTextSteps::steps(c.baseline, c.modes);
        EXPECT_EQ(widths(steps), c.widths) << c.name;
        std::vector<std::int64_t> ids;
        for (const auto& s : steps) ids.push_back(s.ioModeID);
        EXPECT_EQ(ids, c.ids) << c.name;
    }
}

TEST(BigTextSteps, LadderThinsNineCandidatesToFour) {
    // Nine 3:2 sizes from 1500 down, all double density.
    std::vector<DisplayModeInfo> modes;
    // Widths fall by 60 from 1500 to 1020, and each divides by 3, so the heights are exact and the
    // 3:2 shape of the 1800 × 1200 baseline holds. Positions 0, 3, 5 and 8 of the nine are 1500,
    // 1320, 1200 and 1020.
    for (int i = 0; i < 9; ++i) modes.push_back(mode(10 + i, 1500 - 60 * i, (1500 - 60 * i) * 2 / 3));
    const auto steps = BigTextSteps::steps(mode(1, 1800, 1200), modes);
    EXPECT_EQ(widths(steps), (std::vector<int>{1500, 1320, 1200, 1020}));
}

TEST(BigTextSteps, NearestStepWithinTenPercent) {
    const std::vector<DisplayModeInfo> ladder{mode(2, 1352, 878), mode(3, 1147, 745), mode(4, 1024, 665)};
    const std::vector<DisplayModeInfo> even{mode(5, 1200, 800), mode(6, 1100, 733)};
    struct Case {
        double request;
        const std::vector<DisplayModeInfo>* steps;
        int width;  // 0: none
    };
    // The ten percent is taken of the request: 1500 is 148 away from 1352, within 150 but beyond
    // the 135 that ten percent of the step would allow. 900 lies 124 from 1024, so it finds none.
    // 1150 is 50 away from both 1200 and 1100, and the tie goes to the wider step, listed first.
    // Zero, negative zero and negative requests find none, and nor does an empty ladder.
    const std::vector<Case> cases{
        {1150, &ladder, 1147}, {900, &ladder, 0},    {0, &ladder, 0},     {-0.0, &ladder, 0},
        {-1352, &ladder, 0},   {1500, &ladder, 1352}, {1190, &ladder, 1147}, {1150, &even, 1200},
        {1352, nullptr, 0},
    };
    const std::vector<DisplayModeInfo> none;
    for (const Case& c : cases) {
        const auto step = BigTextSteps::nearest(c.request, c.steps ? *c.steps : none);
        EXPECT_EQ(step ? step->width : 0, c.width) << c.request;
    }
}

// A display's modes as RandR lists them, read at 2×: a CRTC turned a quarter (90° or 270°) shows
// them on their side, so its baseline and steps are portrait; upside down keeps them as they are.
TEST(BigTextSteps, ATurnedDisplaysModesLieOnTheirSide) {
    struct Case {
        const char* name;
        int rotation;  // RandR's bits: 1 normal, 2 left, 4 inverted, 8 right
        int baselineWidth;
        std::vector<int> steps;
    };
    const Case cases[] = {
        {"normal", 1, 1512, {1352, 1147, 1024}},
        {"left", 2, 982, {878, 745, 665}},
        {"inverted", 4, 1512, {1352, 1147, 1024}},
        {"right", 8, 982, {878, 745, 665}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool turned = c.rotation == 2 || c.rotation == 8;
        RandrScreen screen;
        // Modes keep their unturned size, while the CRTC and the monitor below carry the turned
        // one. On its side 2704 × 1756 is 1756 pixels wide, which at 2× gives 878; 1490 and 1330
        // give 745 and 665. Mode 505 has another shape and must not appear either way.
        screen.modes = {{501, 3024, 1964, 60}, {502, 2704, 1756, 60}, {503, 2294, 1490, 60}, {504, 2048, 1330, 60},
                        {505, 1920, 1080, 60}};
        screen.crtcs = {{11, 0, 0, turned ? 1964 : 3024, turned ? 3024 : 1964, 501, c.rotation, {1}}};
        screen.outputs = {{1, "DUMMY0", true, 11, {501, 502, 503, 504, 505}}};
        screen.monitors = {{100, 0, 0, turned ? 1964 : 3024, turned ? 3024 : 1964, true, {1}}};
        // 100 is the monitor's id. It leads through output 1 and CRTC 11 to mode 501, the
        // baseline.
        const auto baseline = liveMode(screen, 100, 2.0);
        ASSERT_TRUE(baseline);
        EXPECT_EQ(baseline->width, c.baselineWidth);
        EXPECT_EQ(baseline->pixelWidth, c.baselineWidth * 2);
        std::vector<int> widths;
        for (const auto& step : BigTextSteps::steps(*baseline, displayModes(screen, 100, 2.0))) widths.push_back(step.width);
        EXPECT_EQ(widths, c.steps);
    }
}

}  // namespace
}  // namespace morlane
