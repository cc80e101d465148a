/*
 * Covers three parts of the encoder's rate and latency handling: when a raised bit rate justifies
 * a restart, how completed frames are matched to submitted ones, and how a stored on/off switch is
 * read. The policy and trace tests write the public fields directly and pass in the time, seconds
 * for the policy and milliseconds for the trace, so the thresholds are tested without a clock.
 */
#include <gtest/gtest.h>

#include "RemoteShared/Video/EncoderLatencyTrace.hpp"
#include "RemoteShared/Video/EncoderRestartPolicy.hpp"
#include "RemoteShared/Video/NewestFrameWinsSwitch.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;

// Target and baseline start equal, so nothing counts as a rise until the target is changed.
EncoderRestartPolicy started(double kbps, double floor, std::optional<double> budget = std::nullopt) {
    EncoderRestartPolicy p;
    p.minimumKbps = floor;
    p.keyFrameBudgetMs = budget;
    p.targetKbps = p.baselineKbps = kbps;
    return p;
}

// The baseline follows a cut at once but ignores a raise; otherwise the two would stay equal and
// no rise could be seen.
void setTarget(EncoderRestartPolicy& p, double kbps) {
    p.targetKbps = kbps;
    p.baselineKbps = std::min(p.baselineKbps, kbps);
}

TEST(EncoderRestartPolicy, BelowTheFloorNeverRestarts) {
    auto p = started(1000, 5000);
    setTarget(p, 4000);
    // 4000 is four times the baseline but under the floor of 5000, and a full minute of asking
    // does not change that.
    for (double t = 0; t < 60; t += 0.5) EXPECT_FALSE(p.shouldRestart(t));
}

TEST(EncoderRestartPolicy, RiseSettlesThenRestartsAndRebases) {
    auto p = started(2000, 3000);
    setTarget(p, 4500);
    EXPECT_FALSE(p.shouldRestart(10.0));  // first eligible frame
    EXPECT_FALSE(p.shouldRestart(10.74));
    EXPECT_TRUE(p.shouldRestart(10.75));
    EXPECT_EQ(p.restarts, 1);
    EXPECT_EQ(p.baselineKbps, 4500);
    EXPECT_FALSE(p.eligibleSince);
    // A later restart needs 9000 and comes no sooner than 15 s after this one.
    setTarget(p, 8999);
    EXPECT_FALSE(p.shouldRestart(30));
    setTarget(p, 9000);
    // Moves the last restart from 10.75 to 20, so 34.9 is 14.9 s later and 35.0 exactly 15 s.
    // Settling runs during this wait: from 34.9 to 35.0 alone would be less than 0.75 s.
    p.lastRestartAt = 20.0;
    EXPECT_FALSE(p.shouldRestart(21));
    EXPECT_FALSE(p.shouldRestart(34.9));
    EXPECT_TRUE(p.shouldRestart(35.0));
}

TEST(EncoderRestartPolicy, ACutLowersTheBaseline) {
    // The cut brings the baseline to 1000, so 2000 is a doubling although it is below the starting
    // 3000. It also equals the floor, which is enough.
    auto p = started(3000, 2000);
    setTarget(p, 1000);
    setTarget(p, 2000);
    EXPECT_FALSE(p.shouldRestart(0));
    EXPECT_TRUE(p.shouldRestart(1));
}

TEST(EncoderRestartPolicy, KeyFrameBudget) {
    auto p = started(2000, 3000, 250.0);
    setTarget(p, 6000);  // 1,600,000 bits / 6000 kbps = 267 ms > 250
    EXPECT_FALSE(p.shouldRestart(0));
    EXPECT_FALSE(p.shouldRestart(5));
    // The smaller measured key frame fits the budget, so settling starts only at 6, not at the
    // earlier refused calls.
    p.lastKeyFrameBytes = 150'000;  // 1,200,000 bits / 6000 = 200 ms
    EXPECT_FALSE(p.shouldRestart(6));
    EXPECT_TRUE(p.shouldRestart(7));
}

TEST(EncoderLatencyTrace, CompletionsCountSilentDropsAndPrune) {
    EncoderLatencyTrace trace;
    trace.pending = {{10, 0, 1}, {20, 5, 2}, {30, 8, 3}, {40, 9, 4}};
    // Key 30 was submitted at 8, hence 12 ms. The older entries 10 and 20 are counted as silent
    // drops and removed, leaving only 40.
    const auto sample = trace.completed(30, 20);
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->latencyMs, 12);
    EXPECT_EQ(sample->inFlight, 3);
    EXPECT_EQ(trace.silentDrops, 2);
    ASSERT_EQ(trace.pending.size(), 1u);
    // An unknown key stands for the oldest entry.
    EXPECT_EQ(trace.completed(99, 20)->inFlight, 4);
    EXPECT_FALSE(trace.completed(1, 20));
    // Entries older than 1000 ms disappear without counting.
    trace.pending = {{1, 0, 1}, {2, 500, 2}};
    trace.silentDrops = 0;
    // The entry from 0 is 1000.5 ms old and goes; the one from 500 stays.
    trace.prune(1000.5);
    ASSERT_EQ(trace.pending.size(), 1u);
    EXPECT_EQ(trace.pending[0].key, 2);
    EXPECT_EQ(trace.silentDrops, 0);
}

TEST(NewestFrameWinsSwitch, AbsentOrNotABooleanMeansOn) {
    MemoryDefaults defaults;
    NewestFrameWinsSwitch::load(defaults);
    EXPECT_TRUE(NewestFrameWinsSwitch::stored());
    defaults.set(NewestFrameWinsSwitch::defaultsKey, std::string("no"));
    NewestFrameWinsSwitch::load(defaults);
    EXPECT_TRUE(NewestFrameWinsSwitch::stored());
    NewestFrameWinsSwitch::set(false, defaults);
    EXPECT_FALSE(NewestFrameWinsSwitch::stored());
    EXPECT_EQ(defaults.boolValue(NewestFrameWinsSwitch::defaultsKey), false);
    // Loading from an empty store brings the value back to on, so the earlier false does not
    // linger.
    NewestFrameWinsSwitch::load(MemoryDefaults{});
    EXPECT_TRUE(NewestFrameWinsSwitch::stored());
}

}  // namespace
