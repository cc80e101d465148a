/*
 * Tests the animated mark in two layers: a pure function that computes a frame from a time, and a
 * glyph that calls for frames as its state, taps and the clock change. Time moves only when a test
 * advances the ManualExecutor, so frames land at known instants. The glyph tests use the pure
 * function as their reference for what should be published.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>

#include "Foundation/ManualExecutor.hpp"
#include "RemoteHost/Diagnostics/HostActivityFeed.hpp"
#include "RemoteHost/Views/Rules/HostMarkFrame.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;

// One twelfth of a second, cut to whole nanoseconds; the one-minute test counts on 12 of these per
// second.
constexpr auto kTick = std::chrono::nanoseconds(83333333);

TEST(HostMarkFrame, FrameFunction) {
    struct Case {
        const char* name;
        double now;
        std::optional<double> liveSince, flashAt;
        std::optional<double> halo;  // checked when given
        std::optional<double> wave, flash;
    };
    // The halo rows lie a quarter and three quarters into a 2.8 s period and fit 0.34375 + 0.15625
    // · sin. Their phase comes from now alone, as nothing is live. Wave and flash start at 0 and
    // are already gone at exactly 0.5 s and 0.28 s. The start times subtract without rounding, so
    // those end points are tested sharply.
    const Case cases[] = {
        {"halo at sin = 1", 2.8 * 100 + 0.7, {}, {}, 0.5, {}, {}},
        {"halo at sin = -1", 2.8 * 100 + 2.1, {}, {}, 0.1875, {}, {}},
        {"wave at the start", 10, 10, {}, {}, 0.0, {}},
        {"wave at 0.25 s", 10.25, 10, {}, {}, 0.7, {}},
        {"wave gone at 0.5 s", 10.5, 10, {}, {}, {}, {}},
        {"no wave before going live", 9.75, 10, {}, {}, {}, {}},
        {"flash at the tap", 0, {}, 0.0, {}, {}, 0.0},
        {"flash at 0.14 s", 0.14, {}, 0.0, {}, {}, 0.5},
        {"flash gone at 0.28 s", 0.28, {}, 0.0, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto frame = HostMarkFrame::at(c.now, c.liveSince, c.flashAt);
        if (c.halo) {
            EXPECT_DOUBLE_EQ(frame.halo, *c.halo);
        }
        // Presence is compared first, and the value only when both sides have one, so a mismatch
        // is a plain failure instead of a read of an empty optional.
        EXPECT_EQ(frame.wave.has_value(), c.wave.has_value());
        if (c.wave && frame.wave) {
            EXPECT_DOUBLE_EQ(*frame.wave, *c.wave);
        }
        EXPECT_EQ(frame.flash.has_value(), c.flash.has_value());
        if (c.flash && frame.flash) {
            EXPECT_DOUBLE_EQ(*frame.flash, *c.flash);
        }
    }
}

class HostMenuBarGlyphTest : public testing::Test {
protected:
    // Order matters: glyph takes references to main and feed and a lambda over reduceMotion, so it
    // must be built after them and destroyed before them.
    ManualExecutor main;
    HostActivityFeed feed{main};
    bool reduceMotion = false;
    HostMenuBarGlyph glyph{main, main.clock(), feed, [this] { return reduceMotion; }};

    void tap() {
        feed.record("click", main.clock().wallDate());
        // Runs the work queued on the executor, so the tap is delivered before the test moves the
        // clock.
        main.runUntilIdle();
    }
};

TEST_F(HostMenuBarGlyphTest, TapsFlashOnlyWhileLive) {
    for (auto state : {HostMarkState::idle, HostMarkState::paused}) {
        glyph.setState(state);
        main.advance(std::chrono::seconds(1));
        tap();
        main.advance(kTick);
        EXPECT_FALSE(glyph.frame().flash.has_value());
        EXPECT_FALSE(glyph.animating());
    }
    glyph.setState(HostMarkState::live);
    // A second outlasts the 0.5 s wave, so going live is well past when the tap comes.
    main.advance(std::chrono::seconds(1));
    tap();
    main.advance(kTick);
    ASSERT_TRUE(glyph.frame().flash.has_value());
    // A tick is about 0.083 s, short of the 0.14 s at which the flash reads 0.5.
    EXPECT_LT(*glyph.frame().flash, 0.5);
    main.advance(std::chrono::milliseconds(300));
    EXPECT_FALSE(glyph.frame().flash.has_value());
}

TEST_F(HostMenuBarGlyphTest, LiveTwiceKeepsTheWaveAndReduceMotionStops) {
    glyph.setState(HostMarkState::live);
    const auto since = glyph.liveSince();
    ASSERT_TRUE(since);
    // No time has passed yet, so setState itself has to produce the first frame.
    EXPECT_TRUE(glyph.frame().wave.has_value());
    main.advance(std::chrono::milliseconds(200));
    // 200 ms is still inside the wave; setting live again must keep the old start, or the wave
    // would jump back to 0.
    glyph.setState(HostMarkState::live);
    EXPECT_EQ(glyph.liveSince(), since);

    reduceMotion = true;
    // Changing the bool notifies no one. The glyph finds out when it asks on its next tick, so the
    // clock has to move first.
    main.advance(kTick);
    EXPECT_FALSE(glyph.animating());
    EXPECT_FALSE(glyph.liveSince());
    EXPECT_EQ(glyph.frame(), HostMarkFrame::rest());
    // Turning it off again starts nothing until the state changes.
    reduceMotion = false;
    main.advance(std::chrono::seconds(1));
    EXPECT_FALSE(glyph.animating());
}

TEST_F(HostMenuBarGlyphTest, UnderReduceMotionLiveRests) {
    reduceMotion = true;
    glyph.setState(HostMarkState::live);
    EXPECT_FALSE(glyph.animating());
    EXPECT_EQ(glyph.frame(), HostMarkFrame::rest());
}

TEST_F(HostMenuBarGlyphTest, PublishesOnlyChangedFramesOverAMinute) {
    std::vector<std::pair<double, HostMarkFrame>> published;
    // Registered before setState, because going live publishes a frame at once and that frame is
    // counted too.
    glyph.onFrame([&](const HostMarkFrame& f) { published.emplace_back(main.clock().wallDate(), f); });
    glyph.setState(HostMarkState::live);
    const double start = main.clock().wallDate();
    int changes = 1;  // the first frame differs from the rest frame
    HostMarkFrame last = HostMarkFrame::at(start, glyph.liveSince(), std::nullopt);
    for (int i = 0; i < 12 * 60; ++i) {
        main.advance(kTick);
        // Recomputed at the same instants as the glyph's ticks, with no flash as nothing is
        // tapped. The count rises only when the frame differs, so a glyph that published repeats
        // would exceed it.
        const auto expected = HostMarkFrame::at(main.clock().wallDate(), glyph.liveSince(), std::nullopt);
        if (expected != last) ++changes;
        last = expected;
    }
    EXPECT_EQ(static_cast<int>(published.size()), changes);
    std::map<long, int> perSecond;
    for (std::size_t i = 0; i < published.size(); ++i) {
        if (i > 0) {
            EXPECT_NE(published[i].second, published[i - 1].second);
        }
        // Groups frames by whole seconds since going live, to cap the rate at 12 a second.
        ++perSecond[static_cast<long>(published[i].first - start)];
    }
    for (const auto& [second, count] : perSecond) EXPECT_LE(count, 12) << second;
}

TEST(HostMarkState, EveryStatusHasItsMark) {
    using S = HostStatus;
    using M = HostMarkState;
    // Viewing and controlling share the live mark, so moving between them sets live twice and, as
    // tested above, does not restart the wave.
    const std::pair<S, M> table[] = {
        {S::needsScreenRecording, M::attention}, {S::captureNeedsApproval, M::attention}, {S::needsPhone, M::attention},
        {S::pairing, M::idle},                   {S::approvalRequested, M::attention},    {S::starting, M::idle},
        {S::reconnecting, M::idle},              {S::ready, M::idle},                     {S::paused, M::paused},
        {S::unavailable, M::attention},          {S::viewing, M::live},                   {S::controlling, M::live},
    };
    for (const auto& row : table) EXPECT_EQ(hostMarkState(row.first), row.second) << rawValue(row.first);
}

TEST_F(HostMenuBarGlyphTest, ObserversComeAndGo) {
    int first = 0, second = 0;
    const auto token = glyph.onFrame([&](const HostMarkFrame&) { ++first; });
    // The token is dropped here, yet this observer keeps being called: registration ends by
    // removeFrameObserver, not by losing the token.
    glyph.onFrame([&](const HostMarkFrame&) { ++second; });
    glyph.setState(HostMarkState::live);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    glyph.removeFrameObserver(token);
    glyph.setState(HostMarkState::idle);
    EXPECT_EQ(first, 1);
    // Going idle publishes one more frame without a tick, and it reaches only the observer that is
    // left.
    EXPECT_EQ(second, 2);
}

}  // namespace
