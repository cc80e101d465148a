/*
 * Checks the lookups that turn button and phase names into event values, then the gate that
 * decides whether a momentum frame may pass. The gate is fed in the order real scrolling uses:
 * gestureEnded makes a stream the candidate, admit with momentumBegan makes it active, and later
 * frames keep it alive or end it. Times are passed in, so no test waits.
 */
#include "RemoteHost/Input/RemoteInputEventSink.hpp"

#include <gtest/gtest.h>

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using Verdict = ScrollMomentumGate::Verdict;
using Phase = ScrollMomentumPhase;

// Names must match exactly: "Back" finds no button, and the partial word "momentum" gives no
// phase. Gesture phases fill the first number and momentum phases the second, so a known name sets
// just one of them.
TEST(RemoteInputEventSinkTest, ButtonsAndPhases) {
    EXPECT_EQ(RemoteMouseButtons::button(RemoteMouseButton::forward), 4);
    EXPECT_EQ(RemoteMouseButtons::downType(RemoteMouseButton::right), MouseEventType::rightMouseDown);
    EXPECT_EQ(RemoteMouseButtons::upType(RemoteMouseButton::back), MouseEventType::otherMouseUp);
    EXPECT_EQ(RemoteMouseButtons::auxiliary("back"), RemoteMouseButton::back);
    EXPECT_EQ(RemoteMouseButtons::auxiliary("Back"), std::nullopt);
    EXPECT_EQ(ScrollEventPhases::values("cancelled"), (ScrollEventPhases{8, 0}));
    EXPECT_EQ(ScrollEventPhases::values("momentumChanged"), (ScrollEventPhases{0, 2}));
    EXPECT_EQ(ScrollEventPhases::values("momentum"), (ScrollEventPhases{0, 0}));
}

TEST(ScrollMomentumGateTest, Admission) {
    struct Step {
        // ended and interrupt use no verdict; their unused fields are left at defaults.
        enum Kind { ended, admit, interrupt } kind;
        Phase phase;
        const char* stream;
        double at;
        Verdict verdict;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // The window after a gesture is exclusive at 0.35 s. The limit must be compared as end time
    // plus 0.35, since 10.35 - 10 in doubles comes out slightly below 0.35. Changed frames pass
    // after a gap of 0.4 s but not 0.5 s. An ended frame ignores the deadline so the scroll can
    // still be closed, and passes once.
    const Case cases[] = {
        {"began within the candidate window",
         {{Step::ended, {}, "s", 10, {}}, {Step::admit, Phase::momentumBegan, "s", 10.3, Verdict::pass}}},
        {"began when the window has closed (0.35 s exactly)",
         {{Step::ended, {}, "s", 10, {}}, {Step::admit, Phase::momentumBegan, "s", 10.35, Verdict::drop}}},
        {"began for another stream",
         {{Step::ended, {}, "s", 10, {}}, {Step::admit, Phase::momentumBegan, "t", 10.1, Verdict::drop}}},
        {"changed while frames keep coming, dropped after a pause",
         {{Step::ended, {}, "s", 10, {}},
          {Step::admit, Phase::momentumBegan, "s", 10.1, Verdict::pass},
          {Step::admit, Phase::momentumChanged, "s", 10.5, Verdict::pass},
          {Step::admit, Phase::momentumChanged, "s", 11.0, Verdict::drop}}},
        {"ended long after the deadline still passes",
         {{Step::ended, {}, "s", 10, {}},
          {Step::admit, Phase::momentumBegan, "s", 10.1, Verdict::pass},
          {Step::admit, Phase::momentumEnded, "s", 99, Verdict::pass},
          {Step::admit, Phase::momentumEnded, "s", 99, Verdict::drop}}},
        {"a second began while one is active",
         {{Step::ended, {}, "s", 10, {}},
          {Step::admit, Phase::momentumBegan, "s", 10.1, Verdict::pass},
          {Step::ended, {}, "t", 10.2, {}},
          {Step::admit, Phase::momentumBegan, "t", 10.3, Verdict::drop}}},
        {"interrupt clears candidate and active",
         {{Step::ended, {}, "s", 10, {}}, {Step::interrupt, {}, "", 10, {}},
          {Step::admit, Phase::momentumBegan, "s", 10.1, Verdict::drop}}},
    };
    for (const auto& c : cases) {
        // A new gate per case, since candidate and active stream survive between calls.
        ScrollMomentumGate gate;
        for (const auto& s : c.steps) {
            switch (s.kind) {
            case Step::ended: gate.gestureEnded(s.stream, s.at); break;
            case Step::interrupt: gate.interrupt(); break;
            case Step::admit: EXPECT_EQ(gate.admit(s.phase, s.stream, s.at), s.verdict) << c.name << " at " << s.at;
            }
        }
    }
    ScrollMomentumGate gate;
    // The result tells whether a momentum stream was active, so an idle gate gives false.
    EXPECT_FALSE(gate.interrupt());
    gate.active = "s";
    EXPECT_TRUE(gate.interrupt());
}

}  // namespace
}  // namespace morlane
