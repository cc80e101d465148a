/*
 * Checks how SenderRateControl turns stream settings, ladder state, route and network reports into
 * two kinds of writes: encoding settings for the video sender and bounds for the bandwidth
 * estimator. A recording link stands in for the connection, so a test reads back what was written
 * and, as often, that nothing was. The control remembers the rate, ceiling and floor it applied,
 * and this memory decides whether a later call writes again, which is why many tests make several
 * calls on one object. BitrateBounds and the priority summary are tested on their own at the end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "RemoteShared/Media/SenderRateControl.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;

// Records what the rate control writes.
struct RecordingLink final : SenderRateLink {
    // When false, configureEncodings fails and records nothing, as if no video sender existed yet.
    bool hasSender = true;
    std::vector<SenderEncodingSettings> encodings;
    // Kept in call order and recorded whether or not there is a sender. Tests clear this list to
    // count just the writes of the step that follows.
    std::vector<BitrateSettingsValue> bitrates;

    bool configureEncodings(const SenderEncodingSettings& settings) override {
        if (!hasSender) return false;
        encodings.push_back(settings);
        return true;
    }
    void setBitrate(const BitrateSettingsValue& bounds) override { bitrates.push_back(bounds); }
};

SenderRateControl::Inputs qualityInputs(StreamQuality quality = StreamQuality::balanced) {
    SenderRateControl::Inputs inputs;
    inputs.tuning = StreamTuning::tuned();
    // These fields are pinned so that the expected numbers below do not move with the tuned
    // defaults. With both headrooms at 1 the estimator's ceiling equals the encoder's: 12,000,000
    // for balanced and 25,000,000 for sharp.
    inputs.tuning.qualityBitrates = true;
    inputs.tuning.encoderCeilingKbps.reset();
    inputs.tuning.bandwidthHeadroom = 1;
    inputs.tuning.lanBandwidthHeadroom = 1.0;
    inputs.tuning.routeAwareSeed = false;
    inputs.quality = quality;
    return inputs;
}

LadderState ladder(std::int64_t rung, std::int64_t fps) { return LadderState{rung, fps, 1.0, std::nullopt}; }

// The library's own rule for a bitrate call: 0 ≤ min ≤ start ≤ max wherever present.
void expectOrdered(const BitrateSettingsValue& b) {
    // A fatal assertion leaves this helper at once, so the dereferences below never see a missing
    // minimum. Start and maximum may be absent, and a pair is compared just when both sides are
    // there.
    ASSERT_TRUE(b.minBps.has_value());
    EXPECT_GE(*b.minBps, 0);
    if (b.startBps) {
        EXPECT_LE(*b.minBps, *b.startBps);
    }
    if (b.maxBps) {
        EXPECT_LE(*b.minBps, *b.maxBps);
    }
    if (b.startBps && b.maxBps) {
        EXPECT_LE(*b.startBps, *b.maxBps);
    }
}

TEST(SenderRateControl, CurrentRate) {
    struct Case {
        const char* name;
        std::int64_t targetFPS;
        std::optional<LadderState> ladder;
        bool qualityBitrates;
        bool highRefreshNoAdaptation;
        bool legacy;
        StreamQuality quality;
        // Mostly 3, which differs from the 1 and 0 that the control picks by itself, so the row
        // shows whether the tuning value came through or was overridden.
        std::optional<int> tuningPreference;
        // The lower of target and ladder, with 1 as the least: target 60 with ladder 30 gives 30,
        // with ladder 90 gives 60, and a ladder or target of 0 gives 1 rather than a rate of zero.
        std::int64_t fps;
        std::optional<int> preference;
    };
    const auto sharp = StreamQuality::sharp;
    const auto balanced = StreamQuality::balanced;
    const Case cases[] = {
        {"no ladder: the target", 60, std::nullopt, true, false, false, balanced, 3, 60, 1},
        {"target 0 counts as 1", 0, std::nullopt, true, false, false, balanced, 3, 1, 1},
        {"ladder below target", 60, ladder(2, 30), true, false, false, balanced, 3, 30, 1},
        {"ladder fps 0 counts as 1", 60, ladder(5, 0), true, false, false, balanced, 3, 1, 1},
        {"ladder above target", 60, ladder(0, 90), true, false, false, balanced, 3, 60, 1},
        {"high refresh without adaptation", 120, std::nullopt, true, true, false, balanced, 3, 120, 0},
        {"high refresh with adaptation: tuning", 120, std::nullopt, true, false, false, balanced, 3, 120, 3},
        {"sharp: tuning", 60, std::nullopt, true, false, false, sharp, 2, 60, 2},
        {"legacy settings: tuning", 60, std::nullopt, true, false, true, balanced, 3, 60, 3},
        {"quality bitrates off: tuning", 60, std::nullopt, false, false, false, balanced, std::nullopt, 60, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto inputs = qualityInputs(c.quality);
        inputs.targetFPS = c.targetFPS;
        inputs.ladder = c.ladder;
        inputs.tuning.qualityBitrates = c.qualityBitrates;
        inputs.tuning.highRefreshNoAdaptation = c.highRefreshNoAdaptation;
        inputs.tuning.degradationPreference = c.tuningPreference;
        inputs.legacySettings = c.legacy;
        const auto rate = SenderRateControl::currentRate(inputs);
        EXPECT_EQ(rate.maxFramerate, c.fps);
        EXPECT_EQ(rate.degradationPreference, c.preference);
    }
}

TEST(SenderRateControl, ConfigureWritesEncodingsAndCeiling) {
    struct Case {
        const char* name;
        StreamQuality quality;
        std::optional<std::int64_t> encoderCeilingKbps;
        bool qualityBitrates;
        std::int64_t bandwidthHeadroom;
        // The encoder's limit leaves the headroom out: sharp with headroom 2 still encodes at up
        // to 25,000,000 while the estimator may go to 50,000,000. An encoder ceiling of 8,000
        // kbit/s brings both down to 8,000,000.
        std::int64_t maxBitrate;
        std::optional<int> ceiling;  // absent: the estimator is never touched
    };
    const Case cases[] = {
        {"balanced", StreamQuality::balanced, std::nullopt, true, 1, 12'000'000, 12'000'000},
        {"sharp", StreamQuality::sharp, std::nullopt, true, 1, 25'000'000, 25'000'000},
        {"sharp with headroom 2", StreamQuality::sharp, std::nullopt, true, 2, 25'000'000, 50'000'000},
        {"encoder ceiling", StreamQuality::sharp, 8'000, true, 1, 8'000'000, 8'000'000},
        {"quality bitrates off", StreamQuality::sharp, std::nullopt, false, 1, 12'000'000, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto inputs = qualityInputs(c.quality);
        inputs.tuning.encoderCeilingKbps = c.encoderCeilingKbps;
        inputs.tuning.qualityBitrates = c.qualityBitrates;
        inputs.tuning.bandwidthHeadroom = c.bandwidthHeadroom;
        // A value unrelated to quality or ceiling, to show that it is passed on to the encoding
        // unchanged in all rows.
        inputs.networkPriority = 3;
        SenderRateControl control;
        RecordingLink link;
        ASSERT_TRUE(control.configure(link, inputs));
        ASSERT_EQ(link.encodings.size(), 1u);
        EXPECT_EQ(link.encodings[0].maxBitrateBps, c.maxBitrate);
        EXPECT_EQ(link.encodings[0].networkPriority, 3);
        EXPECT_EQ(link.encodings[0].maxFramerate, 60);
        // configure must store the very rate that currentRate computes, or needsReconfigure would
        // go on asking for a write that has already been made.
        EXPECT_EQ(control.appliedRate, SenderRateControl::currentRate(inputs));
        if (c.ceiling) {
            ASSERT_EQ(link.bitrates.size(), 1u);
            // The bounds carry a minimum of 0 and no start value, so a plain configure sets the
            // ceiling without pushing the estimate anywhere. The extra parentheses keep the macro
            // from splitting its arguments at the commas inside the braces.
            EXPECT_EQ(link.bitrates[0], (BitrateSettingsValue{0, std::nullopt, *c.ceiling}));
            EXPECT_EQ(control.appliedBweMaxBps, *c.ceiling);
        } else {
            EXPECT_TRUE(link.bitrates.empty());
            // With quality bitrates off the ceiling stays unset, which tells later calls that the
            // estimator's bounds were never written.
            EXPECT_FALSE(control.appliedBweMaxBps);
        }
    }
}

TEST(SenderRateControl, ConfigureWithoutVideoSenderChangesNothing) {
    SenderRateControl control;
    RecordingLink link;
    link.hasSender = false;
    EXPECT_FALSE(control.configure(link, qualityInputs()));
    EXPECT_FALSE(control.appliedRate);
    EXPECT_TRUE(link.bitrates.empty());
    // The failed call must leave no applied rate behind. The control then still reports that it
    // needs configuring, and the caller can try again once a sender exists.
    EXPECT_TRUE(control.needsReconfigure(qualityInputs()));
}

// The preference is set while the rate has one, cleared once when it goes, then left alone.
TEST(SenderRateControl, DegradationPreferenceSetClearKeep) {
    using D = SenderEncodingSettings::Degradation;
    SenderRateControl control;
    RecordingLink link;
    auto inputs = qualityInputs();
    control.configure(link, inputs);  // balanced, 60 fps: maintain frame rate
    inputs.quality = StreamQuality::sharp;
    // Sharp takes its preference from the tuning, so emptying that field leaves the rate without
    // one. The first configure after this has an old value to clear, the second has nothing left
    // to do.
    inputs.tuning.degradationPreference.reset();
    control.configure(link, inputs);
    control.configure(link, inputs);
    ASSERT_EQ(link.encodings.size(), 3u);
    EXPECT_EQ(link.encodings[0].degradation, D::set);
    EXPECT_EQ(link.encodings[0].degradationPreference, 1);
    EXPECT_EQ(link.encodings[1].degradation, D::clear);
    EXPECT_EQ(link.encodings[2].degradation, D::keep);
}

TEST(SenderRateControl, ReconfigureOnlyWhenTheRateMoves) {
    SenderRateControl control;
    RecordingLink link;
    auto inputs = qualityInputs();
    control.configure(link, inputs);
    // The ladder state is new but its 60 fps equals the target, so the resulting rate is the same.
    // The comparison is on the rate and not on the inputs behind it.
    inputs.ladder = ladder(0, 60);
    EXPECT_FALSE(control.needsReconfigure(inputs)) << "the same rate through a ladder state";
    inputs.ladder = ladder(1, 30);
    EXPECT_TRUE(control.needsReconfigure(inputs));
    // Asking does not count as applying: the need ends once configure has written the 30 fps rate.
    control.configure(link, inputs);
    EXPECT_EQ(link.encodings.back().maxFramerate, 30);
    EXPECT_FALSE(control.needsReconfigure(inputs));
}

// The seed: never on the first eligible interval, once on the second, a repeat only while the
// estimate stays under half the seed without loss; nothing off the direct route.
TEST(SenderRateControl, SeedSequence) {
    struct Interval {
        std::string route;
        std::optional<double> availableKbps;
        std::optional<double> lossPercent;
        // The seed of 6,000,000 is half the balanced ceiling of 12,000,000. Half the seed is 3,000
        // kbit/s, so an estimate of 2,000 still counts as low and earns the repeat. The fourth
        // interval shows that there is no second repeat even though the estimate has not moved.
        std::optional<int> start;  // the seed written, or none
    };
    struct Case {
        const char* name;
        std::vector<Interval> intervals;
    };
    const Case cases[] = {
        {"repeat while low",
         {{"Direct", 1000, std::nullopt, std::nullopt},
          {"Direct", 1000, std::nullopt, 6'000'000},
          {"Direct", 2000, std::nullopt, 6'000'000},
          {"Direct", 2000, std::nullopt, std::nullopt}}},
        {"loss stops the repeat",
         {{"Direct", 1000, std::nullopt, std::nullopt},
          {"Direct", 1000, std::nullopt, 6'000'000},
          {"Direct", 2000, 1.0, std::nullopt}}},
        {"relay never seeds", {{"Relay", 1000, std::nullopt, std::nullopt}, {"Relay", 1000, std::nullopt, std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One control serves all intervals of a case, since it has to remember how many eligible
        // intervals and seeds came before.
        SenderRateControl control;
        RecordingLink link;
        const auto inputs = qualityInputs();
        for (std::size_t i = 0; i < c.intervals.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& interval = c.intervals[i];
            StreamStatsReport report;
            report.availableOutgoingKbps = interval.availableKbps;
            report.remoteLossPercent = interval.lossPercent;
            // Cleared for each interval, so a seed from the previous one cannot pass for a new
            // write.
            link.bitrates.clear();
            control.seedBandwidthEstimate(link, inputs, report, interval.route, "p2p");
            if (interval.start) {
                ASSERT_EQ(link.bitrates.size(), 1u);
                // The seed goes out as the start value together with the full ceiling. configure
                // was not called in this test, so the seeding itself has to supply the 12,000,000
                // and record it as applied.
                EXPECT_EQ(link.bitrates[0], (BitrateSettingsValue{0, *interval.start, 12'000'000}));
                EXPECT_EQ(control.appliedBweMaxBps, 12'000'000);
            } else {
                EXPECT_TRUE(link.bitrates.empty());
            }
        }
    }
}

// A trusted LAN sets the floor (capped by the ceiling), trust withdrawn drops it to 0; every
// call carries the ceiling in force, since each call replaces all of the estimator's bounds.
TEST(SenderRateControl, LANFloorFollowsTrust) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> encoderCeilingKbps;
        std::optional<std::int64_t> floorOverride;
        StreamQuality quality;
        // The floor is 6,000,000 for balanced and 10,000,000 for sharp unless overridden. An
        // override of 2,000 kbit/s gives 2,000,000, and an encoder ceiling of 4,000 kbit/s pulls
        // the balanced floor down to 4,000,000, since a minimum may not exceed the maximum.
        std::optional<int> floor;  // written while trusted; absent when the floor is off
        int ceiling;
    };
    const Case cases[] = {
        {"balanced default", std::nullopt, std::nullopt, StreamQuality::balanced, 6'000'000, 12'000'000},
        {"sharp default", std::nullopt, std::nullopt, StreamQuality::sharp, 10'000'000, 25'000'000},
        {"override", std::nullopt, 2'000, StreamQuality::sharp, 2'000'000, 25'000'000},
        {"override 0 disables", std::nullopt, 0, StreamQuality::sharp, std::nullopt, 25'000'000},
        {"ceiling below the floor", 4'000, std::nullopt, StreamQuality::balanced, 4'000'000, 4'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto inputs = qualityInputs(c.quality);
        inputs.tuning.encoderCeilingKbps = c.encoderCeilingKbps;
        SenderRateControl control;
        RecordingLink link;
        control.configure(link, inputs);
        // Drops the ceiling write made by configure, so the counts below cover floor writes alone.
        link.bitrates.clear();

        // One reporting interval with a short round trip and little pacer delay, where proof of
        // the link and loss are the variables. The report is new each time, so the memory of trust
        // lives in the control, and the verdict comes back through report.lanTrusted.
        auto interval = [&](bool proven, std::optional<double> loss) {
            StreamStatsReport report;
            report.rttMs = 3;
            report.pacerDelayMs = 1;
            report.remoteLossPercent = loss;
            control.followLANFloor(link, inputs, report, proven, true, c.floorOverride);
            return report.lanTrusted.value_or(false);
        };
        EXPECT_TRUE(interval(true, 0.0));
        EXPECT_TRUE(interval(true, 0.0));  // unchanged floor: not written again
        // An override of 0 switches off the floor but not the trust: both intervals above were
        // trusted, yet nothing was written.
        if (!c.floor) {
            EXPECT_TRUE(link.bitrates.empty());
            continue;
        }
        ASSERT_EQ(link.bitrates.size(), 1u);
        EXPECT_EQ(link.bitrates[0], (BitrateSettingsValue{*c.floor, std::nullopt, c.ceiling}));
        EXPECT_EQ(control.lanFloorBps, *c.floor);

        EXPECT_FALSE(interval(true, 5.0));  // one lossy sample withdraws trust
        ASSERT_EQ(link.bitrates.size(), 2u);
        // Trust is lost at 5 percent loss, and the floor is taken back by writing a minimum of 0
        // with the same ceiling.
        EXPECT_EQ(link.bitrates[1], (BitrateSettingsValue{0, std::nullopt, c.ceiling}));
        EXPECT_FALSE(control.lanFloorBps);
        // Trust does not return with the first clean sample. The five further clean intervals
        // below are enough to bring it and the floor back.
        EXPECT_FALSE(interval(true, 0.0));
        EXPECT_EQ(link.bitrates.size(), 2u) << "no floor, nothing to drop";

        // A later ceiling keeps the floor in force beneath it.
        for (int i = 0; i < 5; ++i) interval(true, 0.0);
        ASSERT_TRUE(control.lanFloorBps);
        control.configure(link, inputs);
        EXPECT_EQ(link.bitrates.back(), (BitrateSettingsValue{*c.floor, std::nullopt, c.ceiling}));
    }
}

TEST(SenderRateControl, RouteCeilingRewrittenOnlyWhenItMoves) {
    auto inputs = qualityInputs();
    // A LAN headroom of 1.5 lifts the balanced ceiling from 12,000,000 to 18,000,000. On the relay
    // route the plain headroom of 1 applies again and the ceiling returns to 12,000,000.
    inputs.tuning.lanBandwidthHeadroom = 1.5;
    SenderRateControl control;
    RecordingLink link;
    control.configure(link, inputs);
    link.bitrates.clear();

    control.followCeilingRoute(link, inputs, "lan", 3.0, true, true);
    ASSERT_EQ(link.bitrates.size(), 1u);
    EXPECT_EQ(link.bitrates[0].maxBps, 18'000'000);
    EXPECT_TRUE(control.lanCeilingApplied(inputs));
    // The measured value changes from 3.0 to 4.0 but the ceiling it leads to does not, so no
    // second write may appear.
    control.followCeilingRoute(link, inputs, "lan", 4.0, true, true);
    EXPECT_EQ(link.bitrates.size(), 1u) << "same route";
    control.followCeilingRoute(link, inputs, "relay", 40.0, false, true);
    ASSERT_EQ(link.bitrates.size(), 2u);
    EXPECT_EQ(link.bitrates[1].maxBps, 12'000'000);
    EXPECT_FALSE(control.lanCeilingApplied(inputs));

    // Two reasons to stay silent, tried on a control that was never configured: the last argument
    // is false in the first call, and quality bitrates are off in the second.
    SenderRateControl notReady;
    RecordingLink quiet;
    notReady.followCeilingRoute(quiet, inputs, "lan", 3.0, true, false);
    inputs.tuning.qualityBitrates = false;
    notReady.followCeilingRoute(quiet, inputs, "relay", 3.0, false, true);
    EXPECT_TRUE(quiet.bitrates.empty());
}

TEST(BitrateBounds, KeepsBoundsInForceAndOrdered) {
    struct Step {
        std::optional<std::int64_t> min;
        std::optional<std::int64_t> current;
        std::optional<std::int64_t> max;
        BitrateSettingsValue expected;
    };
    // 2 to the power of 40 is far above the largest int, so the bound has to be clamped instead of
    // cut off. The shift starts from a 64-bit 1 because shifting a plain int that far is
    // undefined.
    const std::int64_t huge = std::int64_t{1} << 40;
    const Step steps[] = {
        {std::nullopt, std::nullopt, 12'000'000, {0, std::nullopt, 12'000'000}},
        {6'000'000, std::nullopt, std::nullopt, {6'000'000, std::nullopt, 12'000'000}},
        {std::nullopt, 3'000'000, std::nullopt, {6'000'000, 6'000'000, 12'000'000}},  // start raised to min
        {std::nullopt, 20'000'000, std::nullopt, {6'000'000, 12'000'000, 12'000'000}},  // start lowered to max
        {std::nullopt, std::nullopt, 4'000'000, {4'000'000, std::nullopt, 4'000'000}},  // min above max
        {0, std::nullopt, huge, {0, std::nullopt, std::numeric_limits<int>::max()}},
        {-5, -5, std::nullopt, {0, 0, std::numeric_limits<int>::max()}},
    };
    // One object runs through all steps, so their order matters. A minimum or maximum left out
    // keeps its earlier value: step 2 gives no maximum and still gets 12,000,000. A start value is
    // not kept, as step 5 shows by having none after step 4 had one.
    BitrateBounds bounds;
    for (const auto& step : steps) {
        // The pointer difference gives the row's index. It works because step is a reference into
        // the array; a copy would have an unrelated address.
        SCOPED_TRACE(&step - steps);
        const auto value = bounds.apply(step.min, step.current, step.max);
        EXPECT_EQ(value, step.expected);
        expectOrdered(value);
    }
}

TEST(TransportPriorityRequest, Summary) {
    EXPECT_EQ((TransportPriorityRequest{true, 3}.summary()), "DSCP on \u00B7 priority high");
    EXPECT_EQ((TransportPriorityRequest{false, 2}.summary()), "DSCP off \u00B7 priority medium");
    EXPECT_EQ((TransportPriorityRequest{false, 0}.summary()), "DSCP off \u00B7 priority very-low");
    // A priority outside the named values yields a word too, so the summary has text for whatever
    // number it is given.
    EXPECT_EQ((TransportPriorityRequest{false, 7}.summary()), "DSCP off \u00B7 priority unknown");
}

}  // namespace
