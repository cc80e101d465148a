/*
 * Drives one policy object through timed ladder states and inputs and checks the busy level and
 * reason it settles on after each evaluation. The first test replays tables of runs, where history
 * carries from one run to the next, so the times within a scenario must keep rising. The second
 * test takes a fresh policy per row and checks the frame rate and scaled long edge in the state it
 * returns.
 */
#include <gtest/gtest.h>

#include <vector>

#include "RemoteShared/Media/BusyPolicy.hpp"
#include "tests/RemoteShared/Media/LadderScenarioSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace testing;
using Level = BusyState::Level;

// The same ladder state and inputs once a second from `from` to `to`; after each interval the
// busy state has `level` and `reason`.
struct BusyRun {
    // Both ends are included, so a run from 5 to 20 makes sixteen evaluations.
    double from;
    double to;
    LadderState ladder;
    LadderInputs inputs;
    Level level;
    const char* reason;
};

TEST(BusyPolicy, Scenarios) {
    // A 60 fps target: rung 3 is the floor.
    const LadderState floor{3, 30, 0.5, std::string("encoding")};
    const LadderState top{0, 60, 1.0, std::nullopt};
    // This state and the next differ only in their reason, so the strained result of one and the
    // ok result of the other come from that word alone.
    const LadderState thermalStep{1, 30, 1.0, std::string("thermal")};
    const LadderState encodingStep{1, 30, 1.0, std::string("encoding")};
    const auto behind = with(calm(), [](auto& i) { i.captureFPS = 20; i.captureLatencyP90Ms = 40; });
    const struct {
        const char* name;
        std::vector<BusyRun> runs;
    } scenarios[] = {
        {"slow encoding at the floor is busy after 5 s and held 10 s after its last confirmation",
         {{0, 4, floor, slowEncode(), Level::ok, ""}, {5, 20, floor, slowEncode(), Level::busy, "encoding"},
          {21, 29, floor, calm(), Level::busy, "encoding"}, {30, 30, floor, calm(), Level::ok, ""}}},
        {"host heat at the floor is busy at once", {{0, 0, floor, hot(), Level::busy, "thermal"}}},
        {"a thermal step down is strained for 8 s",
         {{0, 7, thermalStep, calm(), Level::strained, "thermal"}, {8, 8, thermalStep, calm(), Level::ok, ""}}},
        {"a step down for encoding is never strained", {{0, 3, encodingStep, calm(), Level::ok, ""}}},
        {"capture behind for 5 s is busy above the floor",
         {{0, 4, top, behind, Level::ok, ""}, {5, 6, top, behind, Level::busy, "capture"},
          {7, 15, top, calm(), Level::busy, "capture"}, {16, 16, top, calm(), Level::ok, ""}}},
        {"a new target starts the history over",
         {{0, 4, floor, slowEncode(), Level::ok, ""}, {5, 5, floor, slowEncode(30), Level::ok, ""}}},
    };
    for (const auto& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        // One policy serves all runs of a scenario: capture last confirmed behind at t=6 stays
        // busy through the calm run and clears at 16.
        BusyPolicy policy;
        for (const auto& run : scenario.runs) {
            for (double t = run.from; t <= run.to; t += 1) {
                // A copy taken before the call, to check below that evaluate returns a value
                // exactly when the state changed.
                const BusyState before = policy.state();
                const auto changed = policy.evaluate(run.ladder, run.inputs, 2000, t);
                SCOPED_TRACE("t=" + std::to_string(t));
                // A failed assertion leaves the whole test, so later scenarios don't run.
                ASSERT_EQ(policy.state().level, run.level);
                ASSERT_EQ(policy.state().reason, run.reason);
                ASSERT_EQ(changed.has_value(), before != policy.state());
            }
        }
    }
}

TEST(BusyPolicy, ReportsTheRateAndScaledEdge) {
    struct Row {
        LadderState ladder;
        std::int64_t longEdge;
        std::int64_t fps;
        std::int64_t edge;
    };
    // The edge is the long edge times the scale, held within 0 to 16384: 3024 at 0.75 gives 2268,
    // 30000 is capped and -10 becomes 0.
    const Row rows[] = {
        {{3, 30, 0.75, std::nullopt}, 3024, 30, 2268},
        {{3, 30, 1.0, std::nullopt}, 30000, 30, 16384},
        {{3, 30, 0.5, std::nullopt}, -10, 30, 0},
        {{3, 30, 0.5, std::nullopt}, 1001, 30, 501},  // 500.5 rounds away from zero
    };
    for (const auto& row : rows) {
        BusyPolicy policy;
        // Heat at the floor is busy on the first evaluation, so a new policy has a change to
        // return at time 0.
        const auto state = policy.evaluate(row.ladder, hot(), row.longEdge, 0);
        ASSERT_TRUE(state);
        EXPECT_EQ(state->fps, row.fps);
        EXPECT_EQ(state->longEdge, row.edge) << row.longEdge;
        EXPECT_NO_THROW(state->validate());
    }
}

}  // namespace
}  // namespace morlane
