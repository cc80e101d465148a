/*
 * Checks how stored defaults become a StreamTuning and how that tuning then steers bandwidth. The
 * first tests put values in an in-memory store, resolve it, and look at the fields, the readable
 * summary and the WebRTC field trials. The later ones classify a route from its name and round
 * trip time, follow it over several observations, and compute the ceiling and the starting seed
 * from quality, route and tuning. Several of them change one tuning or tracker step by step, so
 * their lines depend on the order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "Foundation/Defaults.hpp"
#include "RemoteShared/Media/BandwidthPolicy.hpp"
#include "RemoteShared/Media/StreamTuning.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;

// Resolves a store that holds just this key, so a difference from StreamTuning::tuned() comes from
// it alone. The type of the value matters as well as its content: integer, double, boolean and
// text are stored as such.
StreamTuning resolved(const std::string& key, Defaults::Value value) {
    MemoryDefaults defaults;
    defaults.set(key, std::move(value));
    return StreamTuning::resolve(defaults);
}

TEST(StreamTuning, DefaultSummaryAndFieldTrials) {
    MemoryDefaults empty;
    const auto tuning = StreamTuning::resolve(empty);
    EXPECT_EQ(tuning, StreamTuning::tuned());
    // The bytes C2 B7 are the middle dot in UTF-8. The whole text is compared, so a new, dropped
    // or reordered part shows up here, whereas the later tests only search for a fragment.
    EXPECT_EQ(tuning.summary(),
              "playout 0-0ms \xC2\xB7 screen pacing 2.5,2875,80,40,-60,3 \xC2\xB7 pacer burst 20ms \xC2\xB7 mode bitrates \xC2\xB7 keep resolution \xC2\xB7 encoder restart \xC2\xB7 max refresh "
              "\xC2\xB7 max in-flight 1 \xC2\xB7 governor shadow");
    // WebRTC matches trial names and parses their values as text, so spelling and separators
    // count. The values are the same settings the summary shows: "playout 0-0ms" here becomes
    // "min_ms:0,max_ms:0".
    EXPECT_EQ(tuning.fieldTrials(), (std::map<std::string, std::string>{
                                        {"WebRTC-ForcePlayoutDelay", "min_ms:0,max_ms:0"},
                                        {"WebRTC-ProbingScreenshareBwe", "2.5,2875,80,40,-60,3"},
                                        {"WebRTC-BurstyPacer", "burst:20ms"},
                                    }));
    EXPECT_TRUE(StreamTuning::legacy().fieldTrials().empty());
}

TEST(StreamTuning, LegacySwitchWinsOverEveryOtherKey) {
    MemoryDefaults defaults;
    defaults.set("QuillboxLegacyStreamTuning", true);
    // Stored next to the legacy switch to show that it is not applied: ladder comes out false
    // although the store says true.
    defaults.set("QuillboxLadder", true);
    const auto tuning = StreamTuning::resolve(defaults);
    EXPECT_EQ(tuning, StreamTuning::legacy());
    EXPECT_FALSE(tuning.ladder);
    EXPECT_EQ(tuning.summary(), "legacy");
}

// Every numeric key at and beyond the edges of its accepted range.
TEST(StreamTuning, NumericOverridesAreClampedOrRefused) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* key;
        Defaults::Value value;
        // A predicate instead of an expected value, since the cases look at different fields and
        // some expect an empty optional.
        std::function<bool(const StreamTuning&)> holds;
    };
    // Out-of-range values are mostly refused, leaving a fallback: QP 52 gives 26, a floor of 299
    // gives 5000, and a frame rate of 121 gives no override. The LAN headroom is clamped instead,
    // so 0.5 becomes 1.0 and 3.0 becomes 2.0, but infinity falls back to 1.0 rather than to the
    // upper limit. A refused in-flight count leaves the field empty and does not bring back the
    // tuned 1.
    const Case cases[] = {
        {"QuillboxTargetFPS", std::int64_t{29}, [](const StreamTuning& t) { return !t.targetFPSOverride; }},
        {"QuillboxTargetFPS", std::int64_t{30}, [](const StreamTuning& t) { return t.targetFPSOverride == 30; }},
        {"QuillboxTargetFPS", std::int64_t{120}, [](const StreamTuning& t) { return t.targetFPSOverride == 120; }},
        {"QuillboxTargetFPS", std::int64_t{121}, [](const StreamTuning& t) { return !t.targetFPSOverride; }},
        {"QuillboxEncoderMaxQP", std::int64_t{0}, [](const StreamTuning& t) { return t.encoderMaximumQP == 26; }},
        {"QuillboxEncoderMaxQP", std::int64_t{1}, [](const StreamTuning& t) { return t.encoderMaximumQP == 1; }},
        {"QuillboxEncoderMaxQP", std::int64_t{51}, [](const StreamTuning& t) { return t.encoderMaximumQP == 51; }},
        {"QuillboxEncoderMaxQP", std::int64_t{52}, [](const StreamTuning& t) { return t.encoderMaximumQP == 26; }},
        {"QuillboxRestartFloorKbps", 299.0, [](const StreamTuning& t) { return t.restartFloorKbps == 5000; }},
        {"QuillboxRestartFloorKbps", 300.0, [](const StreamTuning& t) { return t.restartFloorKbps == 300; }},
        {"QuillboxRestartFloorKbps", inf, [](const StreamTuning& t) { return t.restartFloorKbps == 5000; }},
        {"QuillboxRestartKeyFrameBudgetMs", 0.0, [](const StreamTuning& t) { return !t.restartKeyFrameBudgetMs; }},
        {"QuillboxRestartKeyFrameBudgetMs", 0.5, [](const StreamTuning& t) { return t.restartKeyFrameBudgetMs == 0.5; }},
        {"QuillboxRestartKeyFrameBudgetMs", inf, [](const StreamTuning& t) { return !t.restartKeyFrameBudgetMs; }},
        {"QuillboxEncoderCeilingKbps", std::int64_t{999}, [](const StreamTuning& t) { return !t.encoderCeilingKbps; }},
        {"QuillboxEncoderCeilingKbps", std::int64_t{1000}, [](const StreamTuning& t) { return t.encoderCeilingKbps == 1000; }},
        {"QuillboxEncoderCeilingKbps", std::int64_t{60000}, [](const StreamTuning& t) { return t.encoderCeilingKbps == 60000; }},
        {"QuillboxEncoderCeilingKbps", std::int64_t{60001}, [](const StreamTuning& t) { return !t.encoderCeilingKbps; }},
        {"QuillboxEncoderMaxInFlight", std::int64_t{0}, [](const StreamTuning& t) { return !t.encoderMaxInFlight; }},
        {"QuillboxEncoderMaxInFlight", std::int64_t{8}, [](const StreamTuning& t) { return t.encoderMaxInFlight == 8; }},
        {"QuillboxEncoderMaxInFlight", std::int64_t{9}, [](const StreamTuning& t) { return !t.encoderMaxInFlight; }},
        {"QuillboxLANHeadroom", 0.5, [](const StreamTuning& t) { return t.lanBandwidthHeadroom == 1.0; }},
        {"QuillboxLANHeadroom", 1.5, [](const StreamTuning& t) { return t.lanBandwidthHeadroom == 1.5; }},
        {"QuillboxLANHeadroom", 3.0, [](const StreamTuning& t) { return t.lanBandwidthHeadroom == 2.0; }},
        {"QuillboxLANHeadroom", inf, [](const StreamTuning& t) { return t.lanBandwidthHeadroom == 1.0; }},
        // A stored value of another type counts as stored: the typed read gives nothing usable.
        {"QuillboxEncoderMaxInFlight", std::string("four"), [](const StreamTuning& t) { return !t.encoderMaxInFlight; }},
    };
    for (const auto& c : cases) {
        const auto tuning = resolved(c.key, c.value);
        // The position in the table is found by pointer difference, which works because c is a
        // reference into cases; with a copy the subtraction would be meaningless. Many cases share
        // a key, so the key alone would not tell which one failed.
        EXPECT_TRUE(c.holds(tuning)) << c.key << " case " << (&c - cases);
    }
}

TEST(StreamTuning, BooleanOverridesAndTheirSummaryParts) {
    struct Case {
        const char* key;
        bool value;
        const char* part;  // expected in the summary
    };
    // None of these parts occurs in the default summary, so finding one shows that the override
    // took effect. Keys that are on by default are therefore tested with false, and the others
    // with true.
    const Case cases[] = {
        {"QuillboxMergePointerMoves", false, "no move merge"},
        {"QuillboxCaptureNativeRate", true, "native capture rate"},
        {"QuillboxRouteAwareSeed", true, "route seed"},
        {"QuillboxLevel52ProbeCache", false, "no probe cache"},
        {"QuillboxHighRefreshCapture", false, "60 fps only"},
        {"QuillboxHighRefreshNoAdaptation", false, "webrtc adaptation at 120"},
        {"QuillboxCapToClientPixels", false, "no client cap"},
        {"QuillboxViewportCapture", false, "whole-display capture"},
        {"QuillboxLadder", false, "no ladder"},
        {"QuillboxSenderQueueGovernor", false, "governor off"},
        {"QuillboxSenderQueueGovernorApply", true, "governor apply"},
        {"QuillboxIdleVideoRefresh", false, "no idle refresh"},
        {"QuillboxFrameTiming", false, "no frame timing"},
        {"QuillboxHEVC", false, "no HEVC"},
        {"QuillboxEncoderPrioritizeSpeed", true, "encode speed priority"},
        {"QuillboxHEVCLowLatency", true, "HEVC low-latency"},
        {"QuillboxEncoderPeriodicKeyFrames", true, "periodic keys"},
    };
    for (const auto& c : cases) {
        const auto summary = resolved(c.key, c.value).summary();
        EXPECT_NE(summary.find(c.part), std::string::npos) << c.key << ": " << summary;
    }
    // The default summary says "governor shadow", but with the ladder off no governor part is
    // written at all.
    EXPECT_EQ(resolved("QuillboxLadder", false).summary().find("governor"), std::string::npos);
}

TEST(StreamTuning, NumericSummaryParts) {
    // C3 97 is the multiplication sign in UTF-8. The literal is split before the 2 because a hex
    // escape takes every hex digit that follows, so \x97 and 2 would otherwise be read as one
    // number. The value 3.0 has been clamped to 2 and prints without decimals.
    EXPECT_NE(resolved("QuillboxLANHeadroom", 3.0).summary().find("LAN ceiling \xC3\x97" "2"), std::string::npos);
    // 0.5 is clamped to 1.0, which raises nothing, so the summary leaves the part out.
    EXPECT_EQ(resolved("QuillboxLANHeadroom", 0.5).summary().find("LAN ceiling"), std::string::npos);
    EXPECT_NE(resolved("QuillboxLANHeadroom", 1.25).summary().find("LAN ceiling \xC3\x97" "1.25"), std::string::npos);
    // Fractions are cut, not rounded: 812.9 must not show as 813, nor 250.7 ms below as 251.
    EXPECT_NE(resolved("QuillboxRestartFloorKbps", 812.9).summary().find("restart floor 812"), std::string::npos);
    EXPECT_NE(resolved("QuillboxRestartKeyFrameBudgetMs", 250.7).summary().find("IDR budget 250ms"), std::string::npos);
    EXPECT_NE(resolved("QuillboxEncoderCeilingKbps", std::int64_t{8000}).summary().find("ceiling 8000"), std::string::npos);
    EXPECT_NE(resolved("QuillboxTargetFPS", std::int64_t{90}).summary().find("target 90 fps"), std::string::npos);
    EXPECT_NE(resolved("QuillboxEncoderMaxQP", std::int64_t{30}).summary().find("max QP 30"), std::string::npos);
    // The tuned in-flight 1 is lost to an out-of-range override.
    EXPECT_EQ(resolved("QuillboxEncoderMaxInFlight", std::int64_t{9}).summary().find("max in-flight"), std::string::npos);
}

TEST(StreamTuning, CurrentIsResolvedOncePerProcess) {
    MemoryDefaults first;
    first.set("QuillboxTargetFPS", std::int64_t{45});
    // The process-wide value may already have been resolved before this test runs, so it is not
    // compared with 45; only the equality of the two calls is certain.
    const auto a = StreamTuning::current(&first);
    MemoryDefaults second;
    second.set("QuillboxTargetFPS", std::int64_t{90});
    // Resolving again would give an override of 90, which no result from the first store could
    // equal.
    const auto b = StreamTuning::current(&second);
    EXPECT_EQ(a, b);
}

TEST(SeedRoute, Classification) {
    // A "lan" route counts as LAN only below 15 ms; from 15.0 it is treated as p2p, and without a
    // round trip time it cannot be classified. The names "p2p" and "relay" need no such check.
    // Names are case-sensitive, so "LAN" gives nothing.
    EXPECT_EQ(classifySeedRoute("lan", 14.9), SeedRoute::lan);
    EXPECT_EQ(classifySeedRoute("lan", 15.0), SeedRoute::p2p);
    EXPECT_EQ(classifySeedRoute("lan", std::nullopt), std::nullopt);
    EXPECT_EQ(classifySeedRoute("p2p", std::nullopt), SeedRoute::p2p);
    EXPECT_EQ(classifySeedRoute("relay", 200.0), SeedRoute::relay);
    EXPECT_EQ(classifySeedRoute("LAN", 1.0), std::nullopt);
    EXPECT_EQ(classifySeedRoute(std::nullopt, 1.0), std::nullopt);
}

TEST(CeilingRouteTracker, LanHoldsBelow25Milliseconds) {
    CeilingRouteTracker tracker;
    // The result of observe() says whether the route or the proof flag changed, so the first
    // sighting of a route reports true.
    EXPECT_TRUE(tracker.observe("lan", 5.0, true));
    EXPECT_EQ(tracker.route, SeedRoute::lan);
    // 24.9 ms would be p2p for classifySeedRoute, but a route already held as LAN stays so until
    // 25 ms. The gap between 15 and 25 keeps a wavering round trip time from flipping the ceiling
    // back and forth.
    EXPECT_FALSE(tracker.observe("lan", 24.9, true));
    EXPECT_EQ(tracker.route, SeedRoute::lan);
    EXPECT_TRUE(tracker.observe("lan", 25.0, true));
    EXPECT_EQ(tracker.route, SeedRoute::p2p);
    EXPECT_TRUE(tracker.observe("p2p", 30.0, false));  // the proof flag alone changed
    EXPECT_FALSE(tracker.provenLocal);
    // Losing the route is a change too and clears it; seeing no route a second time is not.
    EXPECT_TRUE(tracker.observe(std::nullopt, std::nullopt, false));
    EXPECT_EQ(tracker.route, std::nullopt);
    EXPECT_FALSE(tracker.observe(std::nullopt, std::nullopt, false));
}

TEST(BandwidthCeilingPolicy, CeilingFromQualityAndRoute) {
    StreamTuning tuning = StreamTuning::tuned();
    EXPECT_EQ(BandwidthCeilingPolicy::ceilingBps(StreamQuality::sharp, SeedRoute::lan, true, tuning), 25'000'000);
    EXPECT_EQ(BandwidthCeilingPolicy::ceilingBps(StreamQuality::balanced, SeedRoute::lan, true, tuning), 12'000'000);
    // The headroom needs both a LAN route and the proof: 25 Mbps x 1.5 = 37.5 Mbps in the first
    // check, while the unproven LAN and the p2p route stay at 25 Mbps.
    tuning.lanBandwidthHeadroom = 1.5;
    EXPECT_EQ(BandwidthCeilingPolicy::ceilingBps(StreamQuality::sharp, SeedRoute::lan, true, tuning), 37'500'000);
    EXPECT_EQ(BandwidthCeilingPolicy::ceilingBps(StreamQuality::sharp, SeedRoute::lan, false, tuning), 25'000'000);
    EXPECT_EQ(BandwidthCeilingPolicy::ceilingBps(StreamQuality::sharp, SeedRoute::p2p, true, tuning), 25'000'000);
    // The override is in kbps and the result in bps. The headroom of 1.5 set above still applies:
    // 8000 x 1000 x 1.5 = 12,000,000, in place of the 25 Mbps for sharp.
    tuning.encoderCeilingKbps = 8000;
    tuning.bandwidthHeadroom = 0;
    EXPECT_EQ(BandwidthCeilingPolicy::ceilingBps(StreamQuality::sharp, SeedRoute::lan, true, tuning), 12'000'000);
}

TEST(BandwidthSeedPolicy, SeedAmounts) {
    StreamTuning tuning = StreamTuning::tuned();
    // Without the route-aware setting the quality picks the amount, 10 Mbps for sharp and 6 Mbps
    // for balanced, and a relayed connection gets no seed.
    EXPECT_EQ(BandwidthSeedPolicy::seedBps(true, "Direct", "p2p", 40.0, StreamQuality::sharp, tuning), 10'000'000);
    EXPECT_EQ(BandwidthSeedPolicy::seedBps(true, "Direct", "p2p", 40.0, StreamQuality::balanced, tuning), 6'000'000);
    EXPECT_EQ(BandwidthSeedPolicy::seedBps(true, "Relay", "relay", 40.0, StreamQuality::sharp, tuning), std::nullopt);
    EXPECT_EQ(BandwidthSeedPolicy::seedBps(false, "Direct", "p2p", 40.0, StreamQuality::sharp, tuning), std::nullopt);
    // From here the route picks the amount, and even a relay is seeded, with 2.5 Mbps. A "lan"
    // route without a round trip time cannot be classified, as in the SeedRoute test, so it gets
    // none.
    tuning.routeAwareSeed = true;
    EXPECT_EQ(BandwidthSeedPolicy::seedBps(true, "Direct", "lan", 3.0, StreamQuality::sharp, tuning), 10'000'000);
    EXPECT_EQ(BandwidthSeedPolicy::seedBps(true, "Direct", "p2p", 3.0, StreamQuality::sharp, tuning), 3'000'000);
    EXPECT_EQ(BandwidthSeedPolicy::seedBps(true, "Relay", "relay", 3.0, StreamQuality::sharp, tuning), 2'500'000);
    EXPECT_EQ(BandwidthSeedPolicy::seedBps(true, "Direct", "lan", std::nullopt, StreamQuality::sharp, tuning),
              std::nullopt);
    // Turning off quality bitrates also ends seeding for a route that got 3 Mbps just above, with
    // route-aware seeding still on.
    tuning.qualityBitrates = false;
    EXPECT_EQ(BandwidthSeedPolicy::seedBps(true, "Direct", "p2p", 3.0, StreamQuality::sharp, tuning), std::nullopt);
}

TEST(BandwidthSeedPolicy, SeedsAtMostTwiceNeverOnTheFirstInterval) {
    struct Case {
        // In kbps, while the seed passed to shouldSeed() is in bps: 6'000'000 is 6000 kbps, so the
        // limit of one half lies at 3000.
        std::optional<double> available;
        std::optional<double> loss;
        bool secondSeed;
    };
    const Case cases[] = {
        {2000, std::nullopt, true},   // below half of 6000 kbps, loss unknown
        {2000, 0.5, true},            // loss below 1 %
        {2000, 1.0, false},           // loss of 1 % stops it
        {3000, std::nullopt, false},  // not below half
        {std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        // A new policy for each case, because it counts intervals and attempts across calls.
        BandwidthSeedPolicy policy;
        EXPECT_FALSE(policy.shouldSeed(c.available, c.loss, 6'000'000));
        // The second interval seeds whatever the measurements say, even with 3000 kbps available
        // or nothing known. Only the third call looks at the numbers.
        EXPECT_TRUE(policy.shouldSeed(c.available, c.loss, 6'000'000));
        EXPECT_EQ(policy.shouldSeed(c.available, c.loss, 6'000'000), c.secondSeed);
        // 1 kbps with unknown loss would pass the test for a second seed, yet the answer is no in
        // every case. A second chance that was turned down is used up as well, which is why
        // attempts is 2 even where only one seed was given.
        EXPECT_FALSE(policy.shouldSeed(1, std::nullopt, 6'000'000));
        EXPECT_EQ(policy.attempts, 2);
    }
}

TEST(BandwidthSeedRearmSwitch, OnUnlessAStoredBooleanSaysOff) {
    MemoryDefaults absent;
    EXPECT_TRUE(BandwidthSeedRearmSwitch::read(absent));
    MemoryDefaults text;
    // Text is not a stored boolean, so even "no" leaves the switch on, just as an absent key does.
    text.set("QuillboxSeedRearmOnResume", std::string("no"));
    EXPECT_TRUE(BandwidthSeedRearmSwitch::read(text));
    MemoryDefaults off;
    off.set("QuillboxSeedRearmOnResume", false);
    EXPECT_FALSE(BandwidthSeedRearmSwitch::read(off));
}

}  // namespace
