/*
 * Drives a RemoteInputDriver with hand-built actions and explicit times, then checks the outcome
 * it returns and the events that reach a recording sink. The driver tests build a DriverRig, whose
 * default input area starts at (100, 50) and measures 1000 by 800, with the live pointer at (400,
 * 300). Reading the recorder also empties it, so a read between two steps separates the events of
 * one action from those of the next. The second argument of handle marks an upgraded action, for
 * which hold identity and click count must match; plain actions are judged more loosely. Two small
 * tables at the end cover the hold lease and the limits of the double-click interval.
 */
#include "RemoteHost/Input/RemoteInputDriver.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "InputTestSupport.hpp"
#include "RemoteHost/Input/DoubleClickInterval.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using test::act;
using test::DriverRig;
using test::interaction;
using test::scrollFrame;
using test::with;
using HoldEvent = RemoteInputOutcome::HoldEvent;
using T = MouseEventType;

// Reduces each mouse event to its type and click count, in posting order, so that a whole sequence
// compares with one list. Position, button, flags and pencil data are dropped here and need checks
// of their own.
std::vector<std::pair<T, std::int64_t>> kinds(const std::vector<RemoteInputEventSink::MouseEvent>& events) {
    std::vector<std::pair<T, std::int64_t>> result;
    for (const auto& e : events) result.emplace_back(e.type, e.count);
    return result;
}

// The stream is the same 32-letter string that PencilStroke uses as its hold identity. The fixed
// tilt lets that test see which fields a cancelling frame keeps.
PencilFrame pencil(PencilFrame::Phase phase, double pressure = 0.5) {
    PencilFrame p;
    p.stream = std::string(32, 'a');
    p.phase = phase;
    p.pressure = pressure;
    p.tiltX = 0.25;
    return p;
}

// The area is half-open, [100, 1100) by [50, 850). moveTo counts from the area's corner and
// refuses a negative offset, while move counts from the pointer and stops at the edge however
// large the delta is.
TEST(RemoteInputDriverTest, InputAreaAndClamping) {
    // An offset of 1000 plus the left edge at 100 gives 1100, which is already outside, so the
    // expected x is the largest double below it.
    const double below = std::nextafter(1100.0, 0.0);
    struct Case {
        const char* name;
        RemoteAction action;
        bool accepted;
        Point at;
    };
    const Case cases[] = {
        {"moveTo at the width lands below maxX", act("moveTo", 1000, 10), true, {below, 60}},
        {"moveTo at a negative x is refused", act("moveTo", -0.5, 10), false, {}},
        {"move beyond the area stops at the edge", act("move", -5000, 9000), true, {100, std::nextafter(850.0, 0.0)}},
        {"non-finite deltas are refused", act("move", NAN, 0), false, {}},
    };
    for (const auto& c : cases) {
        // A fresh rig per case keeps the last point and the pointer of one case from feeding the
        // next.
        DriverRig rig;
        const auto outcome = rig.driver.handle(c.action, false, 1);
        EXPECT_EQ(outcome.accepted, c.accepted) << c.name;
        const auto events = rig.mouseEvents();
        // An accepted move posts exactly one event, and lastPoint must agree with it because later
        // relative moves may start from there. A refused one must leave no event behind.
        if (c.accepted) {
            ASSERT_EQ(events.size(), 1u) << c.name;
            EXPECT_EQ(events[0].point, c.at) << c.name;
            EXPECT_EQ(rig.driver.lastPoint(), c.at) << c.name;
        } else {
            EXPECT_TRUE(events.empty()) << c.name;
        }
    }
}

// Clamping chooses the nearest rectangle and moves the point to the closest position inside it.
// From (170, 50) the first display's right edge is 70 away and the second's left edge 30, so x
// becomes 200. A NaN coordinate has no distance to compare, hence the fixed fallback.
TEST(RemoteInputDriverTest, CouchDisplaysWithAGap) {
    const std::vector<Rect> displays{Rect(0, 0, 100, 100), Rect(200, 0, 100, 100)};
    struct Case {
        Point p;
        Point expected;
    };
    const Case cases[] = {
        {{170, 50}, {200, 50}},                                 // nearer the second
        {{NAN, 3}, {50, 50}},                                   // the first one's centre
        {{50, 50}, {50, 50}},
    };
    for (const auto& c : cases) EXPECT_EQ(RemoteInputDriver::clamp(c.p, displays), c.expected);
    // With no displays there is nothing to clamp to, and the point comes back unchanged.
    EXPECT_EQ(RemoteInputDriver::clamp({5, 5}, {}), (Point{5, 5}));
    // Equal distances: the first rectangle listed wins.
    EXPECT_EQ(RemoteInputDriver::clamp({0, 0}, {Rect(10, 0, 100, 100), Rect(0, 10, 100, 100)}), (Point{10, 0}));
    // Both rectangles are 10 away from the origin. Swapping them swaps the answer, which shows
    // that list order decides and not a preference for one axis.
    EXPECT_EQ(RemoteInputDriver::clamp({0, 0}, {Rect(0, 10, 100, 100), Rect(10, 0, 100, 100)}), (Point{0, 10}));

    DriverRig rig;
    // The zero-width rectangle must not disturb the layout: the bounds still run from 0 to 300 and
    // include the gap.
    rig.driver.configure({Rect(0, 0, 100, 100), Rect(0, 0, 0, 10), Rect(200, 0, 100, 100)});
    EXPECT_EQ(rig.driver.displayBounds(), Rect(0, 0, 300, 100));
    rig.recorder.setPointer({170, 50});
    // A move by zero still posts an event and still goes through clamping, so a pointer resting in
    // the gap lands on the second display.
    ASSERT_TRUE(rig.driver.handle(act("move", 0, 0), false, 1).accepted);
    EXPECT_EQ(rig.mouseEvents().at(0).point, (Point{200, 50}));
}

// A relative move starts from the driver's last posted point or from the live cursor. The post is
// used only while it is recent and the cursor is still close to it, so the half-point difference
// in the first case does not carry over into the new position.
TEST(RemoteInputDriverTest, RelativeMotionChainsOnItsOwnRecentPosts) {
    struct Case {
        // Seconds between the moveTo that sets the post and the move under test.
        double later;
        Point live;
        Point expected;
    };
    const Case cases[] = {
        {0.1, {500.5, 400}, {510, 400}},  // the live cursor sits on our post: continue from it
        {0.3, {500.5, 400}, {510.5, 400}},  // too old: start from the live cursor
        {0.1, {520, 400}, {530, 400}},      // somebody moved it: start from the live cursor
    };
    for (const auto& c : cases) {
        DriverRig rig;
        ASSERT_TRUE(rig.driver.handle(act("moveTo", 400, 350), false, 10).accepted);  // (500, 400)
        // Empties the recorder so that index 0 below is the move and not the moveTo.
        rig.recorder.take();
        // Set after the moveTo, so the driver sees a cursor that differs from what it posted: by
        // 0.5 in the first two cases and by 20 in the third.
        rig.recorder.setPointer(c.live);
        ASSERT_TRUE(rig.driver.handle(act("move", 10, 0), false, 10 + c.later).accepted);
        const auto events = rig.mouseEvents();
        EXPECT_EQ(events.at(0).point, c.expected) << c.later;
    }
}

// The rig's second argument decides how motion is reported. With event deltas on, the event
// carries (5, -3) and a count of 0; with them off, the delta is zero and the count is 1. The
// position and the shift flag are the same either way.
TEST(RemoteInputDriverTest, MoveEvents) {
    struct Case {
        bool eventDeltas;
        T type;
        std::int64_t count;
        Size delta;
    };
    for (const Case c : {Case{true, T::mouseMoved, 0, {5, -3}}, Case{false, T::mouseMoved, 1, {0, 0}}}) {
        DriverRig rig(true, c.eventDeltas);
        auto a = act("move", 5, -3);
        a.modifiers = {"shift"};
        ASSERT_TRUE(rig.driver.handle(a, false, 1).accepted);
        const auto e = rig.mouseEvents().at(0);
        EXPECT_EQ(e.type, c.type);
        EXPECT_EQ(e.count, c.count);
        EXPECT_EQ(e.delta, c.delta);
        EXPECT_EQ(e.flags, eventFlags::shift);
        // 400 + 5 and 300 - 3: the position moves by the delta even when the event does not carry
        // it.
        EXPECT_EQ(e.point, (Point{405, 297}));
    }
}

// Upgraded clicks state their own count, and the driver checks that count against the clicks it
// has already accepted. A count of 2 or 3 must continue an earlier click of the same kind near the
// same place; otherwise the action is refused and nothing is posted.
TEST(RemoteInputDriverTest, NativeClickSequences) {
    struct Step {
        RemoteAction action;
        double dx;  // offset of the live pointer from (400, 300)
        bool accepted;
        std::vector<std::pair<T, std::int64_t>> events;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        // What clicks() reports after the last step, refused steps included.
        std::int64_t clicks;
    };
    const auto click = [](std::int64_t n, const char* name = "click") { return with(act(name), interaction(n)); };
    // A second click 3 points away still counts as the same spot, while 6 points is too far.
    // Changing the action between clicks breaks the sequence too, even at the same place. A native
    // double carries count 1 but posts both pairs itself, so clicks() ends at 2. Count 4 is out of
    // range for a click, and a middle click takes only count 1.
    const Case cases[] = {
        {"double click",
         {{click(1), 0, true, {{T::leftMouseDown, 1}, {T::leftMouseUp, 1}}},
          {click(2), 3, true, {{T::leftMouseDown, 2}, {T::leftMouseUp, 2}}}},
         2},
        {"second click 6 pt away", {{click(1), 0, true, {{T::leftMouseDown, 1}, {T::leftMouseUp, 1}}}, {click(2), 6, false, {}}}, 1},
        {"second as right", {{click(1), 0, true, {{T::leftMouseDown, 1}, {T::leftMouseUp, 1}}}, {click(2, "right"), 0, false, {}}}, 1},
        {"second as double", {{click(1), 0, true, {{T::leftMouseDown, 1}, {T::leftMouseUp, 1}}}, {click(2, "double"), 0, false, {}}}, 1},
        {"native double", {{click(1, "double"), 0, true, {{T::leftMouseDown, 1}, {T::leftMouseUp, 1}, {T::leftMouseDown, 2}, {T::leftMouseUp, 2}}}}, 2},
        {"triple", {{click(1), 0, true, {{T::leftMouseDown, 1}, {T::leftMouseUp, 1}}},
                    {click(2), 0, true, {{T::leftMouseDown, 2}, {T::leftMouseUp, 2}}},
                    {click(3), 0, true, {{T::leftMouseDown, 3}, {T::leftMouseUp, 3}}}}, 3},
        {"count out of range", {{click(4), 0, false, {}}}, 0},
        {"right", {{click(1, "right"), 0, true, {{T::rightMouseDown, 1}, {T::rightMouseUp, 1}}}}, 1},
        {"middle needs count 1", {{click(2, "middle"), 0, false, {}}}, 0},
    };
    for (const auto& c : cases) {
        DriverRig rig;
        for (const auto& s : c.steps) {
            rig.recorder.setPointer({400 + s.dx, 300});
            // Time stays at 1 for each step, so a refusal can come only from the distance, the
            // action or the count.
            const auto outcome = rig.driver.handle(s.action, true, 1);
            EXPECT_EQ(outcome.accepted, s.accepted) << c.name;
            EXPECT_EQ(kinds(rig.mouseEvents()), s.events) << c.name;
            if (s.accepted) {
                // The click lands on the live pointer of this step, not on the point of the first
                // click in the sequence.
                EXPECT_EQ(outcome.clickPoint, (Point{400 + s.dx, 300})) << c.name;
            }
        }
        // A refused second click leaves 1 here, so the accepted first click stays on record. A
        // refused opening click leaves 0.
        EXPECT_EQ(rig.driver.clicks(), c.clicks) << c.name;
    }
}

// Plain clicks carry no count, so the driver derives one from the time between them.
TEST(RemoteInputDriverTest, PlainClicksCountWithinTheDoubleClickInterval) {
    DriverRig rig;
    std::vector<std::int64_t> states;
    for (double t : {100.0, 100.2, 100.4, 100.6, 101.5}) {
        // The rig's media time and the time passed to handle move together, so both give the same
        // interval.
        rig.media = t;
        ASSERT_TRUE(rig.driver.handle(act("click"), false, t).accepted);
        states.push_back(rig.mouseEvents().at(0).count);
    }
    // Gaps of 0.2 s extend the run, but the count stops at 3, so the fourth click at 100.6 is
    // posted as 3 again. The gap of 0.9 s before 101.5 starts a new run at 1.
    EXPECT_EQ(states, (std::vector<std::int64_t>{1, 2, 3, 3, 1}));

    rig.media = 200;
    ASSERT_TRUE(rig.driver.handle(act("double"), false, 200).accepted);
    // One double action posts two complete press and release pairs. It comes long after the last
    // click, so its counts start at 1.
    EXPECT_EQ(kinds(rig.mouseEvents()),
              (std::vector<std::pair<T, std::int64_t>>{{T::leftMouseDown, 1}, {T::leftMouseUp, 1}, {T::leftMouseDown, 2}, {T::leftMouseUp, 2}}));

    ASSERT_TRUE(rig.driver.handle(with(act("auxClick"), interaction(1)), false, 201).accepted == false);  // no key
    auto back = act("auxClick");
    // The key, not the action name, selects the auxiliary button; forward is posted as an "other"
    // button with number 4.
    back.key = "forward";
    ASSERT_TRUE(rig.driver.handle(back, false, 201).accepted);
    const auto events = rig.mouseEvents();
    EXPECT_EQ(events.at(0).type, T::otherMouseDown);
    EXPECT_EQ(events.at(0).button, 4);
}

// One hold is open at a time. dragDown opens it, move and holdRenew refresh it, and dragUp or
// release ends it. The hold event in the outcome tells the owner which of these happened, and a
// refused action reports none.
TEST(RemoteInputDriverTest, HoldsAndReleases) {
    struct Step {
        RemoteAction action;
        // Passed as handle's second argument; identity and click count are compared only when it
        // is true.
        bool upgraded;
        bool accepted;
        HoldEvent hold;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // The helpers build the same interaction for press and motion, so a case can change just the
    // hold name or the count to cause a mismatch.
    const auto down = [](const char* hold, std::int64_t n = 1) { return with(act("dragDown"), interaction(n, hold)); };
    const auto moved = [](const char* hold, std::int64_t n = 1) { return with(act("move", 3, 0), interaction(n, hold)); };
    // A spent hold name stays spent: after "h" is released, a second press with "h" is refused, so
    // a late duplicate cannot press the button again. release is accepted with nothing held and
    // still reports ended, whereas dragUp is refused. An upgraded move must match both name and
    // count, yet the same mismatching move sent as a plain action drags and refreshes the hold.
    // holdRenew works only when upgraded, and a press with count 2 needs a preceding click.
    const Case cases[] = {
        {"press, drag, renew, lift",
         {{down("h"), true, true, HoldEvent::began},
          {moved("h"), true, true, HoldEvent::refreshed},
          {with(act("holdRenew"), interaction(1, "h")), true, true, HoldEvent::refreshed},
          {with(act("dragUp"), interaction(1, "h")), true, true, HoldEvent::ended}}},
        {"a hold identity starts one press only",
         {{down("h"), true, true, HoldEvent::began}, {act("release"), false, true, HoldEvent::ended},
          {down("h"), true, false, HoldEvent::none}}},
        {"press while held", {{down("h"), true, true, HoldEvent::began}, {down("k"), true, false, HoldEvent::none}}},
        {"dragUp with nothing held", {{act("dragUp"), false, false, HoldEvent::none}}},
        {"release with nothing held", {{act("release"), false, true, HoldEvent::ended}}},
        {"move with another hold", {{down("h"), true, true, HoldEvent::began}, {moved("k"), true, false, HoldEvent::none}}},
        {"move with another click count", {{down("h"), true, true, HoldEvent::began}, {moved("h", 2), true, false, HoldEvent::none}}},
        {"the same move as a plain action drags", {{down("h"), true, true, HoldEvent::began}, {moved("k"), false, true, HoldEvent::refreshed}}},
        {"renew when not upgraded", {{down("h"), true, true, HoldEvent::began}, {with(act("holdRenew"), interaction(1, "h")), false, false, HoldEvent::none}}},
        {"double-click drag needs a click before", {{down("h", 2), true, false, HoldEvent::none}}},
        {"clicks are refused while held", {{down("h"), true, true, HoldEvent::began}, {act("click"), false, false, HoldEvent::none}}},
    };
    for (const auto& c : cases) {
        DriverRig rig;
        for (const auto& s : c.steps) {
            const auto outcome = rig.driver.handle(s.action, s.upgraded, 1);
            EXPECT_EQ(outcome.accepted, s.accepted) << c.name << ": " << s.action.action;
            EXPECT_EQ(outcome.holdEvent, s.hold) << c.name << ": " << s.action.action;
        }
    }

    DriverRig rig;
    ASSERT_TRUE(rig.driver.handle(with(act("click"), interaction(1)), true, 1).accepted);
    // Count 2 is accepted here because the click just before supplies the first half of a
    // double-click drag.
    ASSERT_TRUE(rig.driver.handle(with(act("dragDown"), interaction(2, "d")), true, 1).accepted);
    ASSERT_TRUE(rig.driver.handle(with(act("move", 0, 20), interaction(2, "d")), true, 1).accepted);
    // From here the sink rejects posts. The release therefore cannot deliver its button-up, and
    // dropping the hold would leave the button down with nobody to lift it.
    rig.recorder.setRefusing(true);
    EXPECT_FALSE(rig.driver.release());  // the hold stays so the owner can retry
    EXPECT_TRUE(rig.driver.held());
    rig.recorder.setRefusing(false);
    // Clears the earlier press and drag so that the comparison below sees only the retried
    // release.
    rig.recorder.take();
    EXPECT_TRUE(rig.driver.release());
    // The button-up repeats the count of the press, 2. Once the hold is gone the held count
    // returns to 1.
    EXPECT_EQ(kinds(rig.mouseEvents()), (std::vector<std::pair<T, std::int64_t>>{{T::leftMouseUp, 2}}));
    EXPECT_EQ(rig.driver.heldClickCount(), 1);
}

// While the button is held, a move is posted as a drag instead of a plain mouse move. The events
// come out in the order press, drag, release, each with count 1.
TEST(RemoteInputDriverTest, DragPostsPressMotionWithTheButtonAndRelease) {
    DriverRig rig;
    ASSERT_TRUE(rig.driver.handle(act("dragDown"), false, 1).accepted);
    ASSERT_TRUE(rig.driver.handle(act("move", 30, 0), false, 1.1).accepted);
    ASSERT_TRUE(rig.driver.handle(act("dragUp"), false, 1.2).accepted);
    const auto events = rig.mouseEvents();
    EXPECT_EQ(kinds(events), (std::vector<std::pair<T, std::int64_t>>{
                                 {T::leftMouseDown, 1}, {T::leftMouseDragged, 1}, {T::leftMouseUp, 1}}));
    // The start at x = 400 plus the drag of 30 gives 430; dragUp brings no position of its own.
    EXPECT_EQ(events[2].point, (Point{430, 300}));  // released where the drag ended
}

// A pencil stroke is a hold whose frames all carry pencil data. Once it is open, motion for it
// must be upgraded and must include a frame, or it is refused without ending the stroke.
TEST(RemoteInputDriverTest, PencilStroke) {
    DriverRig rig;
    // The hold identity equals the stream that pencil() writes into its frames.
    const auto stroke = interaction(1, std::string(32, 'a'));
    auto begin = with(act("dragDown"), stroke);
    begin.pencil = pencil(PencilFrame::Phase::began);
    ASSERT_TRUE(rig.driver.handle(begin, true, 1).accepted);
    auto draw = with(act("moveTo", 300, 300), stroke);
    draw.pencil = pencil(PencilFrame::Phase::moved, 0.8);
    ASSERT_TRUE(rig.driver.handle(draw, true, 1.1).accepted);
    EXPECT_FALSE(rig.driver.handle(with(act("move", 1, 1), stroke), true, 1.2).accepted);  // no pencil
    EXPECT_FALSE(rig.driver.handle(draw, false, 1.2).accepted);                           // not upgraded
    // A plain release brings no pencil frame, so the driver has to make the closing one from the
    // last frame it saw.
    ASSERT_TRUE(rig.driver.handle(act("release"), false, 1.3).accepted);
    const auto events = rig.mouseEvents();
    // Three events prove that the two refused moves posted nothing: press, one drag, and the
    // cancelling release.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].type, T::leftMouseDragged);
    EXPECT_EQ(events[1].pencil->pressure, 0.8);
    EXPECT_EQ(events[2].pencil->phase, PencilFrame::Phase::cancelled);
    // Pressure falls from 0.8 to 0 so that the stroke ends without ink, while the tilt of the last
    // frame is kept.
    EXPECT_EQ(events[2].pencil->pressure, 0);
    EXPECT_EQ(events[2].pencil->tiltX, 0.25);
    EXPECT_FALSE(rig.driver.activePencil());
}

// Text is limited by its length in UTF-16 units, not only in bytes, and needs a request id that is
// neither empty nor too long. The id is returned for refused text as well, so the sender can match
// the answer to its request. Key actions return no id.
TEST(RemoteInputDriverTest, TextAndKeys) {
    struct Case {
        const char* name;
        RemoteAction action;
        bool accepted;
        std::optional<std::string> requestID;
    };
    auto text = [](std::string key, std::string body) {
        auto a = act("text");
        a.key = std::move(key);
        a.text = std::move(body);
        return a;
    };
    auto key = [](std::string name, std::vector<std::string> modifiers = {}) {
        auto a = act("key");
        a.key = std::move(name);
        a.modifiers = std::move(modifiers);
        return a;
    };
    std::string thousandEmoji;
    for (int i = 0; i < 512; ++i) thousandEmoji += "\xF0\x9F\x98\x80";  // 1024 UTF-16 units, 2048 bytes
    // 512 emoji at two units each make exactly 1024 units and pass; one more letter makes 1025 and
    // is refused, though the text is then only 2049 bytes. Key names are case-sensitive, so "F1"
    // is unknown.
    const Case cases[] = {
        {"text", text("r1", "héllo"), true, "r1"},
        {"empty request id", text("", "x"), false, ""},
        {"33-byte request id", text(std::string(33, 'k'), "x"), false, std::string(33, 'k')},
        {"1024 units", text("r", thousandEmoji), true, "r"},
        {"1025 units", text("r", thousandEmoji + "x"), false, "r"},
        {"4097 bytes", text("r", std::string(4097, 'a')), false, "r"},
        {"unknown key", key("F1"), false, std::nullopt},
        {"key", key("left", {"shift"}), true, std::nullopt},
    };
    for (const auto& c : cases) {
        DriverRig rig;
        const auto outcome = rig.driver.handle(c.action, false, 1);
        EXPECT_EQ(outcome.accepted, c.accepted) << c.name;
        EXPECT_EQ(outcome.textRequestID, c.requestID) << c.name;
    }
    DriverRig rig;
    ASSERT_TRUE(rig.driver.handle(key("left", {"shift"}), false, 1).accepted);
    ASSERT_TRUE(rig.driver.handle(key("return", {"command", "shift"}), false, 1).accepted);
    const auto entries = rig.recorder.take();
    using eventFlags::numericPad, eventFlags::secondaryFn, eventFlags::shift, eventFlags::command;
    // The left arrow brings the numeric pad and function flags with it, and the requested shift is
    // added to them. Return has no flags of its own, so only the modifiers appear.
    EXPECT_EQ(std::get<RecordingEventSink::Key>(entries.at(0)), (RecordingEventSink::Key{123, numericPad | secondaryFn | shift}));
    EXPECT_EQ(std::get<RecordingEventSink::Key>(entries.at(1)), (RecordingEventSink::Key{36, command | shift}));
}

// Pointer actions need a target with known bounds, but keys do not. The later checks turn off one
// gate at a time to see which actions it stops.
TEST(RemoteInputDriverTest, WindowTargetsAndGates) {
    DriverRig rig;
    rig.driver.configure(InputCaptureTarget{InputCaptureTarget::Style::window, std::nullopt, 77});
    rig.window = Rect(10, 10, 200, 100);
    EXPECT_TRUE(rig.driver.handle(act("moveTo", 5, 5), false, 1).accepted);
    // The offset (5, 5) counts from the window's corner at (10, 10).
    EXPECT_EQ(rig.driver.lastPoint(), (Point{15, 15}));
    rig.window.reset();  // the window closed
    EXPECT_FALSE(rig.driver.handle(act("moveTo", 5, 5), false, 2).accepted);
    // Scrolling depends on the window in the same way as moveTo.
    EXPECT_FALSE(rig.driver.handle(scrollFrame("began", "s"), false, 2).accepted);
    auto k = act("key");
    k.key = "a";
    // Keys carry no position, so they still work after the window has gone.
    EXPECT_TRUE(rig.driver.handle(k, false, 2).accepted);

    rig.trusted = false;
    EXPECT_FALSE(rig.driver.handle(k, false, 3).accepted);
    // release must get through even when other input is blocked; otherwise a button held at that
    // moment could not be let go.
    EXPECT_TRUE(rig.driver.handle(act("release"), false, 3).accepted);
    // Restored first, so that the next refusal can come only from enabled.
    rig.trusted = true;
    rig.driver.enabled = false;
    EXPECT_FALSE(rig.driver.handle(k, false, 3).accepted);
}

// A burst of relative moves may be merged into one action that holds their sum. Merging is refused
// when the steps in between matter or when the moves do not belong together, and the caller then
// gets an empty result.
TEST(RemoteInputDriverTest, CouchMotionCoalescing) {
    DriverRig rig;
    rig.driver.configure({Rect(0, 0, 1000, 800), Rect(1000, 0, 1000, 800)});
    rig.recorder.setPointer({500, 400});
    ASSERT_TRUE(rig.driver.handle(with(act("click"), interaction(1)), true, 1).accepted);  // click at (500, 400)
    // Starts 3 points from the click. The burst goes to 513, which is 13 away, and returns to 503;
    // the merged sum of zero would hide that the pointer left the click circle.
    rig.recorder.setPointer({503, 400});
    const std::vector<RemoteAction> burst{act("move", 10, 0), act("move", -10, 0)};
    EXPECT_FALSE(rig.driver.coalescedCouchMotion(burst, 5));  // left the click circle and came back

    // Far from the click, the same burst has no circle to leave, so it merges. The base is the
    // live pointer and the sum is 10 - 10 = 0.
    rig.recorder.setPointer({100, 100});
    const auto merged = rig.driver.coalescedCouchMotion(burst, 5);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->base, (Point{100, 100}));
    EXPECT_EQ(merged->action.x, 0);
    EXPECT_EQ(merged->action.y, 0);

    auto withPencil = burst;
    // One pencil frame in the burst is enough to prevent merging, even in the hover phase.
    withPencil[1].pencil = pencil(PencilFrame::Phase::hover, 0);
    EXPECT_FALSE(rig.driver.coalescedCouchMotion(withPencil, 5));
    auto otherHold = burst;
    // Only the second move names a hold, so the two do not share one.
    otherHold[1].interaction = interaction(1, "x");
    EXPECT_FALSE(rig.driver.coalescedCouchMotion(otherHold, 5));
    auto tokensDiffer = std::vector<RemoteAction>{with(act("move", 1, 0), interaction(1)), with(act("move", 1, 0), interaction(1))};
    // Tokens may differ between moves of the same interaction; they are not part of the
    // comparison.
    tokensDiffer[1].interaction->token = "other";
    EXPECT_TRUE(rig.driver.coalescedCouchMotion(tokensDiffer, 5));
    // A single move has nothing to merge with.
    EXPECT_FALSE(rig.driver.coalescedCouchMotion({act("move", 1, 0)}, 5));
}

// A scroll stream must begin, may change, and ends once; momentum may follow only for the stream
// that has just ended. Frames that break this order or come too late are refused and post no wheel
// event.
TEST(RemoteInputDriverTest, NativeScrollStreams) {
    struct Step {
        RemoteAction action;
        double at;
        bool accepted;
        // Counts only the wheel events of this step, because wheels() empties the recorder on each
        // call.
        int posted;  // wheel events
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // The 0.5 s limit is exclusive: a change at 1.5 for a stream begun at 1 is already too late,
    // and a new stream may then begin. Momentum is accepted 0.3 s after the end but not after 0.4
    // s. In the slow case (150, 150) is a speed of about 212, below what starts a coast. The frame
    // after it carries no motion, like the start accepted in the 0.3 s case, so its refusal shows
    // that the first one used up the gate.
    const Case cases[] = {
        {"changed for a stream that is not open", {{scrollFrame("changed", "s", 0, 4), 1, false, 0}}},
        {"began twice", {{scrollFrame("began", "s", 0, 1), 1, true, 1}, {scrollFrame("began", "s", 0, 1), 1.1, false, 0}}},
        {"began for an ended stream",
         {{scrollFrame("began", "s"), 1, true, 1}, {scrollFrame("ended", "s"), 1.1, true, 1}, {scrollFrame("began", "s"), 1.2, false, 0}}},
        {"a stream lapses after 0.5 s",
         {{scrollFrame("began", "s"), 1, true, 1}, {scrollFrame("changed", "s", 0, 3), 1.5, false, 0},
          {scrollFrame("began", "t"), 1.6, true, 1}}},
        {"changed without motion posts nothing", {{scrollFrame("began", "s"), 1, true, 1}, {scrollFrame("changed", "s"), 1.1, true, 0}}},
        {"momentum 0.3 s after the end", {{scrollFrame("began", "s"), 1, true, 1}, {scrollFrame("ended", "s"), 1.1, true, 1},
                                          {scrollFrame("momentumBegan", "s"), 1.4, true, 1}}},
        {"momentum 0.4 s after the end", {{scrollFrame("began", "s"), 1, true, 1}, {scrollFrame("ended", "s"), 1.1, true, 1},
                                          {scrollFrame("momentumBegan", "s"), 1.5, false, 0}}},
        {"momentum for another stream", {{scrollFrame("began", "s"), 1, true, 1}, {scrollFrame("ended", "s"), 1.1, true, 1},
                                         {scrollFrame("momentumBegan", "t"), 1.2, false, 0}}},
        {"a slow host momentum start is refused and clears the gate",
         {{scrollFrame("began", "s"), 1, true, 1}, {scrollFrame("ended", "s"), 1.1, true, 1},
          {scrollFrame("momentumBegan", "s", 150, 150), 1.2, false, 0}, {scrollFrame("momentumBegan", "s"), 1.25, false, 0}}},
        {"an upgraded click retires the open stream",
         {{scrollFrame("began", "s"), 1, true, 1}, {with(act("click"), interaction(1)), 1.1, true, 0},
          {scrollFrame("changed", "s", 0, 3), 1.2, false, 0}}},
    };
    for (const auto& c : cases) {
        DriverRig rig;
        for (const auto& s : c.steps) {
            EXPECT_EQ(rig.driver.handle(s.action, true, s.at).accepted, s.accepted) << c.name << " at " << s.at;
            EXPECT_EQ(static_cast<int>(rig.wheels().size()), s.posted) << c.name << " at " << s.at;
        }
    }
}

// With host momentum on, the momentumBegan delta is taken as a speed and the driver makes the
// following wheel events itself. The owner calls stepHostMomentum with rising times until it
// returns false.
TEST(RemoteInputDriverTest, HostCoasting) {
    DriverRig rig;
    ASSERT_TRUE(rig.driver.handle(scrollFrame("began", "s", 0, 5), true, 1).accepted);
    ASSERT_TRUE(rig.driver.handle(scrollFrame("ended", "s"), true, 1.1).accepted);
    ASSERT_TRUE(rig.driver.handle(scrollFrame("momentumBegan", "s", 0, 300), true, 1.2).accepted);
    auto wheels = rig.wheels();
    ASSERT_EQ(wheels.size(), 3u);
    // The opening event has zero motion because the 300 is stored as velocity and not scrolled at
    // once.
    EXPECT_EQ(wheels[2], (RecordingEventSink::Wheel{{400, 300}, 0, 0, "momentumBegan"}));
    EXPECT_TRUE(rig.driver.coast().velocity);

    EXPECT_TRUE(rig.driver.stepHostMomentum(1.2 + 1.0 / 120));
    wheels = rig.wheels();
    ASSERT_EQ(wheels.size(), 1u);
    EXPECT_EQ(wheels[0].phase, "momentumChanged");
    // One step of 1/120 s at 300 points per second is about 2.5 points; the looser bound leaves
    // room for the slowdown.
    EXPECT_GT(wheels[0].dy, 2);

    // A renewal of a hold leaves the coast alone; a move ends it with one momentumEnded first.
    EXPECT_FALSE(rig.driver.handle(with(act("holdRenew"), interaction(1, "h")), true, 1.22).accepted);
    EXPECT_TRUE(rig.wheels().empty());
    EXPECT_TRUE(rig.driver.coast().velocity);
    ASSERT_TRUE(rig.driver.handle(act("move", 1, 0), false, 1.23).accepted);
    const auto entries = rig.recorder.take();
    // The order matters: the scroll has to be closed before the pointer moves, so the wheel event
    // comes first and the mouse event second.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(std::get<RecordingEventSink::Wheel>(entries[0]), (RecordingEventSink::Wheel{{400, 300}, 0, 0, "momentumEnded"}));
    EXPECT_TRUE(std::holds_alternative<RecordingEventSink::Mouse>(entries[1]));
    EXPECT_FALSE(rig.driver.coast().velocity);
    EXPECT_FALSE(rig.driver.stepHostMomentum(1.3));

    // Coasting runs out by itself and closes with momentumEnded.
    DriverRig slow;
    slow.driver.handle(scrollFrame("began", "s", 0, 5), true, 1);
    slow.driver.handle(scrollFrame("ended", "s"), true, 1.1);
    ASSERT_TRUE(slow.driver.handle(scrollFrame("momentumBegan", "s", 0, 220), true, 1.2).accepted);
    // Discards the opening frames, so the last wheel event read below comes from the coast itself.
    slow.wheels();
    double t = 1.2;
    int steps = 0;
    while (slow.driver.stepHostMomentum(t += 1.0 / 120)) ++steps;
    // More than 100 steps of 1/120 s means that even this slow start coasts for over 0.8 s.
    EXPECT_GT(steps, 100);
    EXPECT_EQ(slow.wheels().back().phase, "momentumEnded");
    EXPECT_FALSE(slow.driver.momentum().active);

    // A refused post during coasting stops it silently.
    DriverRig failing;
    failing.driver.handle(scrollFrame("began", "s", 0, 5), true, 1);
    failing.driver.handle(scrollFrame("ended", "s"), true, 1.1);
    failing.driver.handle(scrollFrame("momentumBegan", "s", 0, 3000), true, 1.2);
    failing.recorder.take();
    // Set after the coast has started, so the first refused post happens inside stepHostMomentum.
    // Both the velocity and the momentum gate must be cleared, or the next step would try again.
    failing.recorder.setRefusing(true);
    EXPECT_FALSE(failing.driver.stepHostMomentum(1.21));
    EXPECT_FALSE(failing.driver.coast().velocity);
    EXPECT_FALSE(failing.driver.momentum().active);
}

// With host momentum off, the sender supplies each momentum frame and its delta is posted
// unchanged; no coast is started.
TEST(RemoteInputDriverTest, PhoneMomentumWithHostMomentumOff) {
    DriverRig rig(false);
    rig.driver.handle(scrollFrame("began", "s", 0, 5), true, 1);
    rig.driver.handle(scrollFrame("ended", "s"), true, 1.1);
    EXPECT_TRUE(rig.driver.handle(scrollFrame("momentumBegan", "s", 0, 40), true, 1.2).accepted);
    EXPECT_TRUE(rig.driver.handle(scrollFrame("momentumChanged", "s", 0, 30), true, 1.6).accepted);
    // The previous frame came at 1.6, so this one is 0.6 s later and the momentum has lapsed. The
    // frame at 1.6 passed after a gap of 0.4 s.
    EXPECT_FALSE(rig.driver.handle(scrollFrame("momentumChanged", "s", 0, 20), true, 2.2).accepted);
    const auto wheels = rig.wheels();
    EXPECT_EQ(wheels.at(2), (RecordingEventSink::Wheel{{400, 300}, 0, 40, "momentumBegan"}));
    EXPECT_FALSE(rig.driver.coast().velocity);
}

// Without the detailed scroll closure, events still get through but carry no phase, even for a
// frame that says it began. The large plain scroll also shows that its delta is not limited.
TEST(RemoteInputDriverTest, PlainScrollWithoutDetailedClosure) {
    DriverRig rig(true, true, false);
    EXPECT_TRUE(rig.driver.handle(act("scroll", 0, -3000), false, 1).accepted);
    EXPECT_TRUE(rig.driver.handle(scrollFrame("began", "s", 0, 7), true, 1).accepted);
    const auto wheels = rig.wheels();
    ASSERT_EQ(wheels.size(), 2u);
    EXPECT_EQ(wheels[0], (RecordingEventSink::Wheel{{400, 300}, 0, -3000, std::nullopt}));
    EXPECT_EQ(wheels[1].phase, std::nullopt);
}

// An accepted dragDown starts the lease. Accepted moves and renewals extend it only if one is
// already running, and other actions leave the deadline alone, dragUp included.
TEST(RemoteInputLeaseTest, Record) {
    struct Case {
        std::optional<double> before;
        const char* action;
        bool accepted;
        std::optional<double> after;
    };
    const Case cases[] = {
        {std::nullopt, "dragDown", true, 12},  {std::nullopt, "dragDown", false, std::nullopt},
        {std::nullopt, "move", true, std::nullopt}, {5, "move", true, 12}, {5, "holdRenew", true, 12},
        {5, "click", true, 5},                 {5, "dragUp", true, 5},
    };
    for (const auto& c : cases) {
        RemoteInputLease lease{2.0, c.before};
        // Recorded at 10 with a length of 2, so a started or extended lease ends at 12, even if
        // the earlier deadline of 5 had already passed.
        lease.record(c.action, c.accepted, 10);
        EXPECT_EQ(lease.deadline, c.after) << c.action;
    }
}

// Values between 0.1 and 2.0 pass unchanged, both ends included. Zero becomes 0.1, so the interval
// cannot vanish.
TEST(DoubleClickInterval, TheDesktopsIntervalIsHeldToATenthOfASecondThroughTwoSeconds) {
    const std::pair<double, double> cases[] = {{3.0, 2.0}, {2.0, 2.0}, {0.4, 0.4}, {0.1, 0.1}, {0.05, 0.1}, {0.0, 0.1}};
    for (const auto& [given, used] : cases) EXPECT_EQ(clampedDoubleClickInterval(given), used) << given;
}

}  // namespace
}  // namespace morlane
