/*
 * Pins down the arithmetic that turns tuning, display geometry and a client's viewport into a
 * frame rate, an output size and a source rectangle, and then the lifetime of a capture lease.
 * Most tests are tables whose expected values sit on or beside a limit, so a changed rounding or
 * threshold shows up as one named row. The sizing steps build on each other: a long-edge cap feeds
 * the whole-display output, and that output's area is the pixel budget for a native crop. The
 * lease test runs on a hand-set clock and never waits.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "RemoteHost/Capture/CaptureScopeLease.hpp"
#include "RemoteHost/Capture/RemoteCaptureConfiguration.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

namespace C = RemoteCaptureConfiguration;

TEST(RemoteCaptureConfigurationTest, TargetFrameRate) {
    struct Row {
        std::optional<std::int64_t> override;
        bool highRefresh;
        std::optional<double> refresh;
        int expected;
    };
    // Overrides of 30 and 120 are accepted, the latter even on a 60 Hz display. 29 and 121 are out
    // of range and count as no override, so 121 with high refresh still gives 120, but from the
    // display's rate. Without an override, 120 needs both the high-refresh flag and a known rate
    // of at least 100 Hz: 99.9 gives 60.
    const Row rows[] = {
        {29, false, 60.0, 60},  {121, false, 60.0, 60},  {121, true, 120.0, 120}, {30, false, 60.0, 30},
        {120, false, 60.0, 120}, {std::nullopt, true, 99.9, 60}, {std::nullopt, true, 100.0, 120},
        {std::nullopt, true, std::nullopt, 60}, {std::nullopt, false, 144.0, 60},
    };
    for (const auto& row : rows) {
        StreamTuning tuning = C::defaultCaptureTuning();
        tuning.targetFPSOverride = row.override;
        tuning.highRefreshCapture = row.highRefresh;
        EXPECT_EQ(C::targetFPS(tuning, row.refresh), row.expected)
            << (row.override ? *row.override : -1) << " " << row.highRefresh;
    }
}

TEST(RemoteCaptureConfigurationTest, WholeDisplayOutputSizes) {
    struct Row {
        double width, height, scale;
        StreamQuality quality;
        int fps;
        std::optional<std::int64_t> clientLongEdge;
        bool capToClient;
        std::optional<CapturePixelDimensions> expected;
    };
    using D = CapturePixelDimensions;
    const auto sharp = StreamQuality::sharp;
    const auto balanced = StreamQuality::balanced;
    // A client long edge counts only from 640 up and only with capToClient set, so 639 leaves 1920
    // × 1080 alone. Odd sizes drop to even ones (1365 × 767 becomes 1364 × 766), and a source that
    // is too narrow or a scale of zero or NaN gives no size at all.
    const Row rows[] = {
        {5120, 2880, 1, sharp, 60, {}, false, D{2560, 1440}},
        {5120, 2880, 1, sharp, 120, {}, false, D{2048, 1152}},
        {5120, 2880, 1, balanced, 60, {}, false, D{1920, 1080}},
        {2560, 1440, 2, balanced, 120, {}, false, D{1600, 900}},
        {1920, 1080, 1, sharp, 60, 639, true, D{1920, 1080}},
        {1920, 1080, 1, sharp, 60, 640, true, D{640, 360}},
        {1920, 1080, 1, sharp, 60, 640, false, D{1920, 1080}},
        {1366, 768, 1, balanced, 60, {}, false, D{1366, 768}},
        {1365, 767, 1, balanced, 60, {}, false, D{1364, 766}},
        // A very tall source: the long-edge cap leaves the width, the macroblock limit trims it.
        {4096, 4096, 1, sharp, 120, {}, false, D{2048, 2048}},
        {1.5, 1080, 1, balanced, 60, {}, false, std::nullopt},
        {1920, 1080, 0, balanced, 60, {}, false, std::nullopt},
        {1920, 1080, NAN, balanced, 60, {}, false, std::nullopt},
    };
    for (const auto& row : rows) {
        StreamTuning tuning = C::defaultCaptureTuning();
        tuning.capToClientPixels = row.capToClient;
        const auto cap = C::longEdgeCap(row.quality, row.fps, tuning, row.clientLongEdge);
        const auto size = C::wholeDisplayOutput(row.width, row.height, row.scale, cap, row.fps);
        EXPECT_EQ(size.has_value(), row.expected.has_value()) << row.width << "x" << row.height;
        if (size && row.expected) {
            EXPECT_EQ(*size, *row.expected) << row.width << "x" << row.height << " @" << row.fps;
            // Partly covered 16 × 16 blocks count as whole ones. The heaviest row, 2048 × 2048 at
            // 120, has 128 × 128 = 16384 blocks, or 1966080 per second, just under the limit.
            const auto mbs = (size->width + 15) / 16 * ((size->height + 15) / 16);
            EXPECT_LE(mbs * row.fps, 2073600);
        }
    }
}

TEST(RemoteCaptureConfigurationTest, LadderSizeFraction) {
    using D = CapturePixelDimensions;
    // A fraction strictly between 0 and 1 scales both sides and rounds them down to multiples of
    // 16, with 16 as the floor: 0.3 of 1080 is 324, which becomes 320. Any other value returns the
    // size untouched, so 1080 stays although it is not a multiple of 16.
    const struct {
        std::optional<double> fraction;
        D expected;
    } rows[] = {
        {0.3, {576, 320}}, {1.0, {1920, 1080}}, {1.5, {1920, 1080}}, {0.0, {1920, 1080}},
        {std::nullopt, {1920, 1080}}, {NAN, {1920, 1080}}, {0.001, {16, 16}},
    };
    for (const auto& row : rows) EXPECT_EQ(C::scaled({1920, 1080}, row.fraction), row.expected);
}

TEST(RemoteCaptureConfigurationTest, MinimumFrameInterval) {
    StreamTuning tuning = C::defaultCaptureTuning();
    EXPECT_DOUBLE_EQ(C::minimumFrameInterval(tuning, 60, 60.0), 1.0 / 60);
    // A target of 30 does not lengthen the interval: it stays at 1/60 s.
    EXPECT_DOUBLE_EQ(C::minimumFrameInterval(tuning, 30, std::nullopt), 1.0 / 60);
    EXPECT_DOUBLE_EQ(C::minimumFrameInterval(tuning, 120, 144.0), 1.0 / 120);
    // Zero means no minimum interval. A target of 120 gets it when the display runs at 120 Hz or
    // its rate is unknown, whereas at 144 Hz the interval is still needed to hold the stream to
    // 120.
    EXPECT_DOUBLE_EQ(C::minimumFrameInterval(tuning, 120, 120.0), 0);
    EXPECT_DOUBLE_EQ(C::minimumFrameInterval(tuning, 120, std::nullopt), 0);
    tuning.captureAtNativeRate = true;
    EXPECT_DOUBLE_EQ(C::minimumFrameInterval(tuning, 60, 60.0), 0);
}

ViewportRegion viewport(std::uint64_t epoch, double x, double y, double w, double h, double zoom) {
    return ViewportRegion{epoch, x, y, w, h, 1170, 2532, zoom};
}

TEST(RemoteCaptureConfigurationTest, ViewportPlans) {
    const DisplayGeometry retina{{1440, 900}, 2};
    const DisplayGeometry plain{{1920, 1080}, 1};
    // The fallback for every row without a usable viewport, marked by epoch 0. The display has
    // 2880 × 1800 px, and a long edge of 1920 brings the height to 1200.
    const CaptureRegion whole1440{0, 0, 0, 1440, 900, 1920, 1200};
    struct Row {
        const char* name;
        DisplayGeometry geometry;
        std::optional<ViewportRegion> viewport;
        std::optional<CaptureRegion> held;
        bool native;
        bool viewportCapture;
        CaptureRegion expected;
    };
    // The aspect crop is centred on the viewport's centre (720, 450). Its width is a quarter of
    // 1440, 360, and its height of 225 grows to 232, so it starts at 720 - 180 = 540 and 450 - 116
    // = 334; at scale 2 the output is 720 × 464. A held rectangle keeps its source and output but
    // takes the new viewport's epoch, here 8 instead of 7.
    const Row rows[] = {
        {"aspect crop", retina, viewport(5, 620, 400, 200, 100, 3), {}, false, true,
         {5, 540, 334, 360, 232, 720, 464}},
        {"no viewport", retina, std::nullopt, {}, false, true, whole1440},
        {"zoom 1", retina, viewport(5, 620, 400, 200, 100, 1), {}, false, true, whole1440},
        {"epoch 0", retina, viewport(0, 620, 400, 200, 100, 3), {}, false, true, whole1440},
        {"viewport capture off", retina, viewport(5, 620, 400, 200, 100, 3), {}, false, false, whole1440},
        {"outside the display", retina, viewport(5, 2000, 1000, 200, 100, 3), {}, false, true, whole1440},
        {"invalid viewport", retina, viewport(5, 620, 400, 0, 100, 3), {}, false, true, whole1440},
        // Native crop: 1.16 × 400 px = 464 -> 480 wide (the quarter minimum of 1920 px is 480).
        {"native crop", plain, viewport(7, 800, 500, 400, 200, 2), {}, true, true, {7, 760, 480, 480, 240, 480, 240}},
        // A pan of a few points inside the held rectangle keeps the source and output.
        {"held source kept", plain, viewport(8, 806, 503, 400, 200, 2), CaptureRegion{7, 760, 480, 480, 240, 480, 240},
         true, true, {8, 760, 480, 480, 240, 480, 240}},
        // Scale 2 at zoom 1.5: output is 0.75 of the crop's pixels, aligned to 16.
        {"native scaled output", retina, viewport(9, 400, 300, 400, 200, 1.5), {}, true, true,
         {9, 368, 284, 464, 232, 704, 352}},
    };
    for (const auto& row : rows) {
        StreamTuning tuning = C::defaultCaptureTuning();
        tuning.viewportCapture = row.viewportCapture;
        const auto plan = C::plan(CaptureInputs{}, row.geometry, 60, tuning, row.viewport, row.held, row.native);
        ASSERT_TRUE(plan) << row.name;
        EXPECT_EQ(plan->region, row.expected) << row.name << ": " << plan->region.toJson().dump();
    }
}

TEST(RemoteCaptureConfigurationTest, NativeCropSearchShrinksTheMarginUntilTheBudgetFits) {
    // A 1600 × 900 pt viewport at zoom 1.5 on a 3840 × 2160 display; the ladder's fraction sets the
    // budget (the whole-display output's area). The margin shrinks from 1.16 in steps of 0.01 until
    // the output fits; the 1.00 crop ends the search and the output is then shrunk to the budget.
    const struct {
        std::optional<double> fraction;
        CapturePixelDimensions whole;
        CaptureRegion expected;
    } rows[] = {
        {std::nullopt, {1920, 1080}, {3, 872, 922, 1856, 1056, 1856, 1056}},  // 1.16 fits at once
        {0.5, {960, 528}, {3, 1000, 994, 1600, 912, 928, 528}},
        {0.3, {576, 320}, {3, 1000, 994, 1600, 912, 560, 320}},
    };
    // In the 0.3 row the budget is 576 × 320 = 184320 px, while the 1.00 crop has 1600 × 912 =
    // 1459200. Both sides shrink by the square root of that ratio, about 0.355, to 568 × 324, and
    // then drop to multiples of 16: 560 × 320.
    for (const auto& row : rows) {
        CaptureInputs inputs;
        inputs.sizeFraction = row.fraction;
        const DisplayGeometry display{{3840, 2160}, 1};
        const auto plan = C::plan(inputs, display, 60, C::defaultCaptureTuning(), viewport(3, 1000, 1000, 1600, 900, 1.5),
                                  std::nullopt, true);
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->whole, row.whole);
        EXPECT_EQ(plan->region, row.expected) << plan->region.toJson().dump();
        EXPECT_LE(plan->region.outputWidth * plan->region.outputHeight, row.whole.width * row.whole.height);
    }
}

TEST(RemoteCaptureConfigurationTest, RegionChange) {
    const CaptureRegion whole{0, 0, 0, 1920, 1080, 1920, 1080};
    CaptureRegion crop{4, 10, 10, 480, 270, 480, 272};
    EXPECT_TRUE(C::regionChanged(whole, crop));
    // A new epoch over the same source and output is no change; a moved origin or another output
    // size is.
    EXPECT_FALSE(C::regionChanged(crop, CaptureRegion{5, 10, 10, 480, 270, 480, 272}));
    EXPECT_TRUE(C::regionChanged(crop, CaptureRegion{4, 12, 10, 480, 270, 480, 272}));
    EXPECT_TRUE(C::regionChanged(crop, CaptureRegion{4, 10, 10, 480, 270, 496, 272}));
    EXPECT_FALSE(C::regionChanged(whole, whole));
}

TEST(CaptureScopeLeaseTest, LifeOfALease) {
    double now = 100;
    auto clock = [&] { return now; };
    CaptureScopeLease display(false, clock);
    CaptureScopeLease scoped(true, clock);
    // The clock is shared by reference, so this ages both leases at once. Only the scoped one
    // expires with time.
    now = 1e9;
    EXPECT_TRUE(display.isCurrent());
    EXPECT_FALSE(scoped.isCurrent());
    now = 200;
    CaptureScopeLease renewed(true, clock);
    now = 200.9;
    renewed.renew();
    // 1.9 s after creation but 1.0 s after the renewal: the limit itself still counts as current,
    // and 0.01 s more does not.
    now = 201.9;
    EXPECT_TRUE(renewed.isCurrent());
    now = 201.91;
    EXPECT_FALSE(renewed.isCurrent());
    renewed.revoke();
    // Revoking is final: renewing afterwards does not bring the lease back, even 0.04 s later.
    renewed.renew();
    now = 201.95;
    EXPECT_FALSE(renewed.isCurrent());
    display.revoke();
    EXPECT_FALSE(display.isCurrent());
    EXPECT_FALSE(display.whileCurrent([] { ADD_FAILURE() << "ran on a revoked lease"; }));
    // With an unreadable time even a lease that never expires must report that it is not current.
    now = NAN;
    EXPECT_FALSE(CaptureScopeLease(false, clock).isCurrent());
}

}  // namespace
}  // namespace morlane
