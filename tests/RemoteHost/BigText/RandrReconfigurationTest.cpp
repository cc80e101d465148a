/*
 * Checks the notices derived from two RandR screen states, one before and one after. A shared
 * two-monitor layout is built anew and altered for each case, then compared with the untouched
 * one; the notices carry the monitor's id, not that of the output or CRTC that changed. Lists are
 * compared whole, so a different order or an extra notice fails too.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "RemoteHost/BigText/RandrReconfigurationMonitor.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using Event = DisplayReconfigurationEvent;

// Monitor 100 on output 1 / CRTC 11, monitor 200 on output 2 / CRTC 12 to its right.
RandrScreen twoDisplays() {
    RandrScreen s;
    s.crtcs = {{11, 0, 0, 3024, 1964, 501, 1, {1}}, {12, 3024, 0, 1920, 1080, 502, 1, {2}}};
    s.outputs = {{1, "DUMMY0", true, 11, {501, 503}}, {2, "DUMMY1", true, 12, {502}}};
    s.monitors = {{100, 0, 0, 3024, 1964, true, {1}}, {200, 3024, 0, 1920, 1080, false, {2}}};
    return s;
}

TEST(RandrReconfiguration, NoticesFollowWhatChanged) {
    struct Case {
        std::string name;
        std::function<void(RandrScreen&)> change;
        std::vector<Event> expected;
    };
    // Losing the CRTC's mode or the output's CRTC gives disabled; a disconnected output gives
    // removed even while its monitor is still listed.
    const std::vector<Case> cases{
        {"nothing", [](RandrScreen&) {}, {}},
        {"a mode, and the neighbour pushed",
         [](RandrScreen& s) {
             // Monitor 100 keeps its width of 3024 here, so the set-mode notice comes from the
             // mode id, not from a new size.
             s.crtcs[0].mode = 503;
             s.crtcs[1].x = 2704;
             s.monitors[1].x = 2704;
         },
         {{100, Event::setMode}, {200, Event::moved}}},
        {"switched off", [](RandrScreen& s) { s.crtcs[1].mode = 0; }, {{200, Event::disabled}}},
        {"output left its CRTC",
         [](RandrScreen& s) { s.outputs[1].crtc = 0; },
         {{200, Event::disabled}}},
        {"unplugged", [](RandrScreen& s) { s.outputs[1].connected = false; }, {{200, Event::removed}}},
        {"monitor gone", [](RandrScreen& s) { s.monitors.pop_back(); }, {{200, Event::removed}}},
        {"mirrored", [](RandrScreen& s) { s.crtcs[0].outputs = {1, 2}; }, {{100, Event::mirrored}}},
    };
    for (const Case& c : cases) {
        RandrScreen after = twoDisplays();
        c.change(after);
        EXPECT_EQ(reconfigurationEvents(twoDisplays(), after), c.expected) << c.name;
    }
    // With the altered state passed first, the changes run backwards: regaining a CRTC gives
    // enabled, a newly listed monitor added.
    RandrScreen off = twoDisplays();
    off.outputs[1].crtc = 0;
    EXPECT_EQ(reconfigurationEvents(off, twoDisplays()), (std::vector<Event>{{200, Event::enabled}}));
    RandrScreen fewer = twoDisplays();
    fewer.monitors.pop_back();
    EXPECT_EQ(reconfigurationEvents(fewer, twoDisplays()), (std::vector<Event>{{200, Event::added}}));
}

}  // namespace
}  // namespace morlane
