/*
 * Table-driven tests pin down when the privacy curtain should be up and when a triple tap of the
 * escape control counts. The curtain decision takes its inputs plus whether the curtain is
 * currently up, so the same inputs can give different answers. The tap detector instead remembers
 * earlier presses, so its rows are sequences whose order and timestamps matter.
 */
#include <gtest/gtest.h>

#include "RemoteHost/Curtain/PrivacyCurtainPolicy.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using Desired = PrivacyCurtainPolicy::Desired;

// Baseline that yields up from either state. Rows start here and change what they test, so a down
// result can be traced to that change.
PrivacyCurtainInputs ready() {
    PrivacyCurtainInputs in;
    in.wanted = true;
    in.sessionLive = true;
    in.captureHealthy = true;
    in.accessibilityGranted = true;
    return in;
}

TEST(PrivacyCurtainPolicyTest, Desired) {
    struct Row {
        const char* name;
        // A plain function pointer, so the row lambdas cannot capture anything.
        void (*change)(PrivacyCurtainInputs&);
        bool currentlyUp;
        Desired expected;
    };
    using I = PrivacyCurtainInputs;
    // Unhealthy capture never raises a lowered curtain here, but a raised one gets a grace period:
    // 5 still gives up, 6 gives down. Display sleep or a display change keeps it raised even at 6.
    // The away row discards the baseline entirely, showing that away needs none of the ready
    // conditions and also beats a paused phone.
    const Row rows[] = {
        {"ready from down", [](I&) {}, false, Desired::up},
        {"ready while up", [](I&) {}, true, Desired::up},
        {"away overrides everything", [](I& in) { in = I{}; in.awayCommitted = true; in.phonePaused = true; },
         false, Desired::up},
        {"not wanted", [](I& in) { in.wanted = false; }, true, Desired::down},
        {"no session", [](I& in) { in.sessionLive = false; }, true, Desired::down},
        {"phone paused", [](I& in) { in.phonePaused = true; }, true, Desired::down},
        {"screen locked", [](I& in) { in.screenLocked = true; }, true, Desired::down},
        {"no accessibility", [](I& in) { in.accessibilityGranted = false; }, true, Desired::down},
        {"lifted locally", [](I& in) { in.locallyDismissed = true; }, true, Desired::down},
        {"raise failed", [](I& in) { in.raiseFailed = true; }, false, Desired::down},
        {"crash loop", [](I& in) { in.crashLoopStopped = true; }, true, Desired::down},
        {"unhealthy from down", [](I& in) { in.captureHealthy = false; }, false, Desired::down},
        {"unhealthy 4 s while up", [](I& in) { in.captureHealthy = false; in.unhealthyFor = 4; }, true, Desired::up},
        {"unhealthy 5 s while up", [](I& in) { in.captureHealthy = false; in.unhealthyFor = 5; }, true, Desired::up},
        {"unhealthy 6 s while up", [](I& in) { in.captureHealthy = false; in.unhealthyFor = 6; }, true, Desired::down},
        {"unhealthy 6 s, display asleep",
         [](I& in) { in.captureHealthy = false; in.unhealthyFor = 6; in.displayAsleep = true; }, true, Desired::up},
        {"unhealthy 6 s, display change",
         [](I& in) { in.captureHealthy = false; in.unhealthyFor = 6; in.displayChangeInProgress = true; }, true,
         Desired::up},
        {"display change from down, unhealthy",
         [](I& in) { in.captureHealthy = false; in.displayChangeInProgress = true; }, false, Desired::down},
    };
    for (const auto& row : rows) {
        PrivacyCurtainInputs in = ready();
        row.change(in);
        EXPECT_EQ(PrivacyCurtainPolicy::desired(in, row.currentlyUp), row.expected) << row.name;
    }
}

TEST(PrivacyCurtainPolicyTest, EscapeTripleTap) {
    struct Press {
        double t;
        // Defaults let {0.5} mean a genuine press, while {0.1, true} is an auto-repeat.
        bool isRepeat = false;
        bool injected = false;
    };
    struct Row {
        const char* name;
        std::vector<Press> presses;
        std::vector<bool> expected;
    };
    // The window runs from first to third press, inclusive: 10 to 12 fires, but 0, 1.9, 2.1 does
    // not, although each gap is under 2. Firing uses up its presses, so after 0.2 the next hit
    // comes at 0.5.
    const Row rows[] = {
        {"three within 2 s", {{0}, {0.5}, {1.0}}, {false, false, true}},
        {"first exactly 2 s before third", {{10}, {11}, {12}}, {false, false, true}},
        {"presses 2.1 s apart", {{0}, {2.1}, {4.2}, {6.3}}, {false, false, false, false}},
        {"first 2.1 s before third", {{0}, {1.9}, {2.1}}, {false, false, false}},
        {"a fourth press starts a new count", {{0}, {0.1}, {0.2}, {0.3}, {0.4}, {0.5}},
         {false, false, true, false, false, true}},
        {"auto-repeat never counts", {{0}, {0.1, true}, {0.2, true}, {0.3, true}}, {false, false, false, false}},
        {"posted presses never count", {{0, false, true}, {0.1, false, true}, {0.2, false, true}},
         {false, false, false}},
        {"posted presses leave the history alone", {{0}, {0.1}, {0.2, false, true}, {0.3}},
         {false, false, false, true}},
        {"a clock going back drops later presses", {{5}, {5.5}, {1}, {1.5}}, {false, false, false, false}},
    };
    for (const auto& row : rows) {
        // A new detector per row keeps one row's press history from leaking into the next.
        EscapeTripleTap escape;
        std::vector<bool> results;
        for (const auto& press : row.presses) results.push_back(escape.registerPress(press.t, press.isRepeat, press.injected));
        // Comparing whole vectors also catches a tap that fires too early or twice.
        EXPECT_EQ(results, row.expected) << row.name;
    }
}

}  // namespace
}  // namespace morlane
