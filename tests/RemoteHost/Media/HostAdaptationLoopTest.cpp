/*
 * Drives the host's adaptation loop without a peer and without real waiting: the reports are made
 * by hand and time is that of a manual executor. LoopRig begins a loop whose sinks record what it
 * hands out; run() then feeds it one report a virtual second, or a test calls observe() itself.
 * Loop and timer share the executor's clock, so the time of a step and the age of phone feedback
 * come out exact. The expectations read the recorded lists after the last tick.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/ManualExecutor.hpp"
#include "Foundation/RepeatingTimer.hpp"
#include "RemoteHost/Media/HostAdaptationLoop.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

// A report that gives no cause to step: a fast encoder, 3000 of 10000 kbps in use and short
// queues. Tests change one field of it, so a step can be put down to that field.
StreamStatsReport quietReport() {
    StreamStatsReport r;
    r.role = "host";
    r.encodedFPS = 240;
    r.encoderSessionAgeS = 100;
    r.routeDetail = "relay";
    r.availableOutgoingKbps = 10000;
    r.sentKbps = 3000;
    r.senderQueueMs = 5;
    r.networkQueueMs = 5;
    return r;
}

// Takes the report by value, so the change stays in the returned copy.
StreamStatsReport with(StreamStatsReport r, const std::function<void(StreamStatsReport&)>& change) {
    change(r);
    return r;
}

// Sets the ladder and both governor switches itself, so the tests do not depend on what tuned()
// chooses for them.
StreamTuning ladderTuning(bool governor = false, bool apply = false) {
    StreamTuning t = StreamTuning::tuned();
    t.ladder = true;
    t.senderQueueGovernor = governor;
    t.senderQueueGovernorApply = apply;
    return t;
}

// A loop fed once a virtual second by a timer on the manual executor, as the peer's statistics
// timer would, with everything it hands out recorded against the virtual time.
struct LoopRig {
    ManualExecutor main;
    FixedPowerConditions power;
    std::vector<std::pair<double, LadderState>> ladders;
    std::vector<std::pair<double, BusyState>> busy;
    std::vector<std::string> events;
    std::vector<std::pair<std::string, bool>> governor;
    int healthMessages = 0;
    // Declared after the executor and the lists, so it is destroyed before them; its sinks write
    // into those lists.
    std::unique_ptr<HostAdaptationLoop> loop;
    std::shared_ptr<RepeatingTimer> timer;

    // Seconds since the rig was made.
    double now() { return std::chrono::duration<double>(main.now() - start).count(); }
    // Initialized after main and before the constructor's body, so a sink called from within
    // begin() can already use now().
    const std::chrono::nanoseconds start = main.now();

    // The sinks capture this, so a rig has to stay where it was made.
    explicit LoopRig(const StreamTuning& tuning) {
        HostAdaptationLoop::Sinks sinks;
        sinks.ladder = [this](const LadderState& s) { ladders.emplace_back(now(), s); };
        sinks.busy = [this](const BusyState& s) { busy.emplace_back(now(), s); };
        sinks.governor = [this](const std::string& status, bool shedding) { governor.emplace_back(status, shedding); };
        sinks.healthChanged = [this] { ++healthMessages; };
        sinks.event = [this](const std::string& text) { events.push_back(text); };
        loop = HostAdaptationLoop::begin(60, tuning, {}, power, main.clock(), std::move(sinks));
    }

    // Reports from `script` (by whole virtual second) once a second for `seconds` seconds.
    void run(const std::function<StreamStatsReport(int)>& script, int seconds) {
        // The timer's callback holds this local by reference, which is why the timer is stopped
        // before run() returns. It is raised before use, so the script sees 1 at the first tick,
        // at t = 1 s.
        int second = 0;
        timer = RepeatingTimer::start(main, 1s, [&, this] { loop->observe(script(++second), false); });
        main.advance(std::chrono::seconds(seconds));
        timer->stop();
    }
};

TEST(HostAdaptationLoop, StepsDownAtOnceAndClimbsBackAfterCalm) {
    LoopRig rig(ladderTuning());
    ASSERT_TRUE(rig.loop);
    const auto backlog = with(quietReport(), [](auto& r) { r.encodeInFlightMax = 3; });
    // Only the first of the 40 reports shows a backlog; the 39 quiet ones after it give the ladder
    // time to climb back to rung 0.
    rig.run([&](int second) { return second == 1 ? backlog : quietReport(); }, 40);

    ASSERT_EQ(rig.ladders.size(), 2u);
    EXPECT_EQ(rig.ladders[0].first, 1.0);
    EXPECT_EQ(rig.ladders[0].second, (LadderState{1, 30, 1.0, "encoding"}));
    EXPECT_EQ(rig.ladders[1].second.rung, 0);
    EXPECT_GE(rig.ladders[1].first - rig.ladders[0].first, 10.0) << "climbs only after a calm period";
    EXPECT_EQ(rig.events.front(), "Ladder rung 1: 30 fps \u00d7 1.0 (encoding)");
    EXPECT_EQ(rig.loop->ladderState(), rig.ladders.back().second);
    // One health message goes with each ladder state and each busy state handed out.
    EXPECT_EQ(rig.healthMessages, static_cast<int>(rig.ladders.size() + rig.busy.size()));
    EXPECT_EQ(rig.governor.size(), 41u) << "the status once at the start and after every tick";
    EXPECT_EQ(rig.governor.back(), (std::pair<std::string, bool>{"off", false}));
}

TEST(HostAdaptationLoop, NothingWhileTheLadderIsOff) {
    StreamTuning tuning = ladderTuning();
    tuning.ladder = false;
    LoopRig rig(tuning);
    EXPECT_FALSE(rig.loop);
}

// The phone's feedback counts for 2.5 s after it arrived.
TEST(HostAdaptationLoop, PhoneFeedbackCountsWhileFresh) {
    struct Case {
        std::chrono::milliseconds age;
        bool steps;
    };
    // The limit itself still counts: feedback exactly 2500 ms old steps the ladder, at 2600 ms it
    // no longer does.
    for (const auto& c : {Case{500ms, true}, Case{2500ms, true}, Case{2600ms, false}}) {
        SCOPED_TRACE(c.age.count());
        LoopRig rig(ladderTuning());
        // The 3 is the phone's thermal digit, the only load it reports here, and enough for a step
        // by itself.
        rig.loop->phoneLoadArrived(PhoneLoadFeedback{{}, {}, {}, 3, {}});
        rig.main.advance(c.age);
        rig.loop->observe(quietReport(), false);
        EXPECT_EQ(!rig.ladders.empty(), c.steps);
        if (c.steps) {
            EXPECT_EQ(rig.ladders[0].second.reason, "phone");
        }
    }
}

TEST(HostAdaptationLoop, AppliedGovernorCapsAndSheds) {
    LoopRig rig(ladderTuning(true, true));
    const auto queued = with(quietReport(), [](auto& r) { r.senderQueueMs = 150; });
    // The cap needs several queued windows in a row; with this report on every tick it is in force
    // by the fifth, at half of the 60 fps target.
    rig.run([&](int) { return queued; }, 5);
    ASSERT_FALSE(rig.ladders.empty());
    EXPECT_EQ(rig.ladders.back().second, (LadderState{1, 30, 1.0, "network"}));
    EXPECT_EQ(rig.governor.back(), (std::pair<std::string, bool>{"applied: 30 fps", true}));
}

}  // namespace
}  // namespace morlane
