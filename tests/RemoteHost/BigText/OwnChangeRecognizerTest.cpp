/*
 * Checks how a display change the program asked for is told apart from one made elsewhere. A
 * snapshot keeps the frames and mode ids from before the change; the first two tests compare it
 * with a live state, one allowing for the requested mode on A, the other expecting nothing to have
 * changed. The last test builds a recognizer around such a snapshot, feeds it notices and asks for
 * a verdict at a given time.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RemoteHost/BigText/OwnChangeRecognizer.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using Verdict = OwnChangeRecognizer::Verdict;
using Event = DisplayReconfigurationEvent;

constexpr std::uint32_t A = 1;
constexpr std::uint32_t B = 2;
// Id 20 and the size 1352 by 878 are what a live state must show for A once the change is done.
const DisplayModeInfo target{20, 1352, 878, 2704, 1756, 60, true};

// A at x 0…1512, B at x 1512…3432.
BigTextScreenSnapshot sideBySide() {
    return {{{A, {0, 0, 1512, 982}}, {B, {1512, 0, 1920, 1080}}}, {{A, 10}, {B, 30}}};
}

// A shrinks from 1512 by 982 to 1352 by 878, so a neighbour on the right may shift by 1352 - 1512
// = -160 (x 1512 to 1352) or stay put, but not stop between, as at 1400. For one below, the shift
// is 878 - 982 = -104.
TEST(BigTextScreenSnapshot, MatchesChangeLetsDisplaysRightOfOrBelowFollow) {
    struct Case {
        std::string name;
        BigTextScreenSnapshot before;
        DisplayFrames live;
        DisplayModeIDs modes;
        bool expected;
    };
    // B sits above A, so A's new size gives it no reason to move: the case shifting it by 104 is
    // rejected, though that equals A's loss in height.
    const BigTextScreenSnapshot above{{{A, {0, 1080, 1512, 982}}, {B, {0, 0, 1920, 1080}}}, {{A, 10}, {B, 30}}};
    const BigTextScreenSnapshot below{{{A, {0, 0, 1512, 982}}, {B, {0, 982, 1920, 1080}}}, {{A, 10}, {B, 30}}};
    const std::vector<Case> cases{
        {"B pushed left to 1352", sideBySide(), {{A, {0, 0, 1352, 878}}, {B, {1352, 0, 1920, 1080}}}, {{A, 20}, {B, 30}}, true},
        {"B unmoved", sideBySide(), {{A, {0, 0, 1352, 878}}, {B, {1512, 0, 1920, 1080}}}, {{A, 20}, {B, 30}}, true},
        {"B at 1400", sideBySide(), {{A, {0, 0, 1352, 878}}, {B, {1400, 0, 1920, 1080}}}, {{A, 20}, {B, 30}}, false},
        {"A not in target mode", sideBySide(), {{A, {0, 0, 1352, 878}}, {B, {1352, 0, 1920, 1080}}}, {{A, 10}, {B, 30}}, false},
        {"A moved its origin", sideBySide(), {{A, {5, 0, 1352, 878}}, {B, {1352, 0, 1920, 1080}}}, {{A, 20}, {B, 30}}, false},
        {"B's mode changed too", sideBySide(), {{A, {0, 0, 1352, 878}}, {B, {1352, 0, 1920, 1080}}}, {{A, 20}, {B, 31}}, false},
        {"display above must not move", above, {{A, {0, 1080, 1352, 878}}, {B, {0, 104, 1920, 1080}}}, {{A, 20}, {B, 30}}, false},
        {"display below follows dH", below, {{A, {0, 0, 1352, 878}}, {B, {0, 878, 1920, 1080}}}, {{A, 20}, {B, 30}}, true},
        {"a third display", sideBySide(), {{A, {0, 0, 1352, 878}}, {B, {1352, 0, 1920, 1080}}, {3, {0, 0, 10, 10}}}, {{A, 20}, {B, 30}, {3, 1}}, false},
    };
    for (const Case& c : cases) {
        OnlineDisplays online;
        // Taken from the live frames, so the third-display case adds 3 to the online set as well.
        for (const auto& [d, f] : c.live) online.insert(d);
        EXPECT_EQ(c.before.matchesChange(A, target, online, c.live, c.modes), c.expected) << c.name;
    }
}

TEST(BigTextScreenSnapshot, MatchesWithinOnePoint) {
    const auto snap = sideBySide();
    const OnlineDisplays online{A, B};
    // Being 0.5 off in x and 0.9 in width passes, while exactly 1 on the next line fails: the
    // bound is exclusive.
    EXPECT_TRUE(snap.matches(online, {{A, {0.5, 0, 1512.9, 982}}, {B, {1512, 0, 1920, 1080}}}, snap.modeIDs));
    EXPECT_FALSE(snap.matches(online, {{A, {1, 0, 1512, 982}}, {B, {1512, 0, 1920, 1080}}}, snap.modeIDs));
    EXPECT_FALSE(snap.matches(online, snap.frames, {{A, 20}, {B, 30}}));
    // A alone still matches its old frame and mode; the absence of B is enough to fail.
    EXPECT_FALSE(snap.matches({A}, {{A, {0, 0, 1512, 982}}}, {{A, 10}}));
}

struct Step {
    std::string name;
    std::vector<Event> events;
    // While true, a set-mode notice for A is foreign; once false, the same notice fits the change.
    bool preparing;
    double now;
    DisplayFrames live;
    DisplayModeIDs modes;
    Verdict expected;
};

TEST(OwnChangeRecognizer, VerdictFollowsOneChange) {
    const DisplayFrames untouched = sideBySide().frames;
    const DisplayFrames changed{{A, {0, 0, 1352, 878}}, {B, {1352, 0, 1920, 1080}}};
    // A finished change wins over the clock: at 30 it is still own, while an untouched layout is
    // in progress at 1 and foreign at 10.5. New frames with A's old mode id 10 count as in
    // progress, but an unrelated id 11 is foreign at once.
    const std::vector<Step> steps{
        {"preparing, untouched", {}, true, 1, untouched, {{A, 10}, {B, 30}}, Verdict::own},
        {"preparing, set mode seen", {{A, Event::setMode}}, true, 1, untouched, {{A, 10}, {B, 30}}, Verdict::foreign},
        {"preparing, begin notice ignored", {{A, Event::beginConfiguration | Event::setMode}}, true, 1, untouched,
         {{A, 10}, {B, 30}}, Verdict::own},
        {"issued, not moved yet", {}, false, 1, untouched, {{A, 10}, {B, 30}}, Verdict::inProgress},
        {"issued, mode id missing", {}, false, 1, untouched, {{A, 10}, {B, 30}}, Verdict::inProgress},
        {"issued, geometry ahead of mode id", {{A, Event::setMode}}, false, 1, changed, {{A, 10}, {B, 30}}, Verdict::inProgress},
        {"issued, finished", {{A, Event::setMode}}, false, 1, changed, {{A, 20}, {B, 30}}, Verdict::own},
        {"finished even after the time limit", {}, false, 30, changed, {{A, 20}, {B, 30}}, Verdict::own},
        {"time limit", {}, false, 10.5, untouched, {{A, 10}, {B, 30}}, Verdict::foreign},
        {"another mode", {}, false, 1, untouched, {{A, 11}, {B, 30}}, Verdict::foreign},
        {"set mode on another display", {{B, Event::setMode}}, false, 1, untouched, {{A, 10}, {B, 30}}, Verdict::foreign},
        {"structural notice", {{B, Event::removed}}, false, 1, untouched, {{A, 10}, {B, 30}}, Verdict::foreign},
        {"moved notice is harmless", {{B, Event::moved}}, false, 1, untouched, {{A, 10}, {B, 30}}, Verdict::inProgress},
        {"third display without a notice", {}, false, 1,
         {{A, {0, 0, 1512, 982}}, {B, {1512, 0, 1920, 1080}}, {3, {0, 2000, 10, 10}}}, {{A, 10}, {B, 30}, {3, 1}},
         Verdict::foreign},
    };
    for (const Step& s : steps) {
        OwnChangeRecognizer r;
        r.display = A;
        r.target = target;
        r.onlineBefore = {A, B};
        r.preparing = s.preparing;
        r.before = sideBySide();
        for (const auto& e : s.events) r.observe(e);
        DisplayModeIDs modes = s.modes;
        // The row itself lists A's mode, so this erase alone sets the case apart. The name must
        // stay equal to the row's, or the case quietly repeats the one before it.
        if (s.name == "issued, mode id missing") modes.erase(A);
        OnlineDisplays online;
        for (const auto& [d, f] : s.live) online.insert(d);
        EXPECT_EQ(r.screenChangeVerdict(s.now, online, s.live, modes), s.expected) << s.name;
    }
}

}  // namespace
}  // namespace morlane
