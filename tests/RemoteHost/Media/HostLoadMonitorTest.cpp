/*
 * Checks the decisions behind the adaptation loop with plain samples and times given as numbers,
 * so no clock or executor is needed. A monitor is fed through tick(), which returns a ladder or
 * busy state only when that changed, while the governor's status and shedding are asked for
 * separately. A monitor keeps state from tick to tick, so each case makes its own and passes
 * rising times. The last tests cover the sample itself: how it is built from a report, which
 * inputs are left out as stale or reduced, and how it survives a trace line.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "RemoteHost/Media/HostLoadMonitor.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using Level = BusyState::Level;

// The base sample, with nothing in it that calls for a step; a test changes just the field it is
// about.
HostLoadSample quiet(std::int64_t target = 60) {
    HostLoadSample s;
    s.targetFPS = target;
    s.encodedFPS = 240;
    s.encoderSessionAgeS = 100;
    s.routeDetail = "relay";
    s.availableKbps = 10000;
    s.sentKbps = 3000;
    s.senderQueueMs = 5;
    s.networkQueueMs = 5;
    return s;
}

HostLoadSample with(HostLoadSample s, const std::function<void(HostLoadSample&)>& change) {
    change(s);
    return s;
}

// One tick and what it must hand out: a ladder state (or none) and a busy level (or none).
struct Tick {
    // Seconds, handed to tick() as the current time.
    double at;
    HostLoadSample sample;
    std::optional<LadderState> ladder;
    std::optional<Level> busy;
};

struct Scenario {
    const char* name;
    bool governor;
    bool apply;
    std::vector<Tick> ticks;
    const char* status;  // the governor status after the last tick
};

// An empty expectation is a check too: the tick must return nothing, even while a step made
// earlier is still in force. The queued scenarios show the governor's timing: ticks 0 to 3 change
// nothing and the cap comes at t=4, the fifth. One quiet tick does not lift it, but a proven local
// link does so at once.
TEST(HostLoadMonitor, OnlyChangesAreReturned) {
    const auto queued = with(quiet(), [](auto& s) { s.senderQueueMs = 150; });
    const auto backlog = with(quiet(), [](auto& s) { s.encodeInFlightMax = 3; });
    const auto hotPhone = with(quiet(), [](auto& s) { s.phoneLoad = PhoneLoadFeedback{{}, {}, {}, 3, {}}; });
    const auto hotMac = with(quiet(), [](auto& s) { s.hostThermalState = "critical"; });
    const LadderState capped{1, 30, 1.0, "network"};
    const Scenario scenarios[] = {
        {"a quiet session hands out nothing", false, false,
         {{0, quiet(), {}, {}}, {1, quiet(), {}, {}}}, "off"},
        {"a step down is handed out once", false, false,
         {{0, backlog, LadderState{1, 30, 1.0, "encoding"}, {}}, {1, quiet(), {}, {}}}, "off"},
        {"the phone's heat arrives as its thermal digit", false, false,
         {{0, hotPhone, LadderState{1, 30, 1.0, "phone"}, {}}}, "off"},
        {"a thermal step is strained", false, false,
         {{0, hotMac, LadderState{1, 30, 1.0, "thermal"}, Level::strained}}, "off"},
        {"a governor in shadow changes only its status", true, false,
         {{0, queued, {}, {}}, {1, queued, {}, {}}, {2, queued, {}, {}}, {3, queued, {}, {}}, {4, queued, {}, {}}},
         "shadow, would cap: 30 fps"},
        {"an applied governor caps the ladder state", true, true,
         {{0, queued, {}, {}}, {1, queued, {}, {}}, {2, queued, {}, {}}, {3, queued, {}, {}},
          {4, queued, capped, {}}, {5, quiet(), {}, {}}},
         "applied: 30 fps"},
        {"a proven local link lifts an applied cap", true, true,
         {{0, queued, {}, {}}, {1, queued, {}, {}}, {2, queued, {}, {}}, {3, queued, {}, {}},
          {4, queued, capped, {}}, {5, with(quiet(), [](auto& s) { s.provenLocalLink = true; }),
                                     LadderState{0, 60, 1.0, std::nullopt}, {}}},
         "LAN, inactive"},
    };
    for (const auto& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        // A new monitor for each scenario, so no warm-up, rung or cap carries over from the one
        // before.
        HostLoadMonitor monitor(60, scenario.governor, scenario.apply);
        for (const auto& tick : scenario.ticks) {
            const auto result = monitor.tick(tick.sample, tick.at);
            EXPECT_EQ(result.ladder, tick.ladder) << "t=" << tick.at;
            // Compares the level only; the frame rate, edge and reason of a busy state are checked
            // in BusyEdgeKeepsTheLastFullSizeEdge.
            EXPECT_EQ(result.busy ? std::optional(result.busy->level) : std::nullopt, tick.busy) << "t=" << tick.at;
        }
        EXPECT_EQ(monitor.governorStatus(), scenario.status);
    }
}

TEST(HostLoadMonitor, SheddingOnlyWhenTheQueueCapIsApplied) {
    const auto queued = with(quiet(), [](auto& s) { s.senderQueueMs = 150; });
    for (bool apply : {false, true}) {
        HostLoadMonitor monitor(60, true, apply);
        // Five queued ticks bring the governor to its cap in both modes; in shadow it only reports
        // the cap, so nothing may be shed.
        for (int t = 0; t < 5; ++t) monitor.tick(queued, t);
        EXPECT_EQ(monitor.governorShedding(), apply);
    }
}

TEST(HostLoadMonitor, BusyEdgeKeepsTheLastFullSizeEdge) {
    HostLoadMonitor monitor(60, false, false);
    // Only this sample carries an edge. The hot ones that follow have none, so the monitor has to
    // remember the 2000 for the busy state.
    monitor.tick(with(quiet(), [](auto& s) { s.longEdge = 2000; }), 0);
    const auto hot = with(quiet(), [](auto& s) { s.hostThermalState = "serious"; });
    std::optional<BusyState> busy;
    // A tick without a change returns no busy state, so the nested value_or carries the last one
    // forward, or a default one before the first. Four hot ticks ten seconds apart are enough to
    // reach rung 3.
    for (int t = 10; t <= 40; t += 10) busy = monitor.tick(hot, t).busy.value_or(busy.value_or(BusyState{}));
    // Stepped down to the floor (30 fps at half size) for heat: busy at the floor, at half the edge.
    EXPECT_EQ(monitor.applied(), (LadderState{3, 30, 0.5, "thermal"}));
    ASSERT_TRUE(busy);
    // The remembered edge times the rung's scale: 2000 × 0.5 = 1000.
    EXPECT_EQ(*busy, (BusyState{Level::busy, 30, 1000, "thermal"}));
}

TEST(HostLoadSample, FreshnessAndFullSizeEdge) {
    const PhoneLoadFeedback load{5, 10.0, 30.0, 1, false};
    const struct {
        std::optional<double> arrived;
        double now;
        bool kept;
    } loads[] = {{10, 12.5, true}, {10, 12.51, false}, {10, 10, true}, {10, 9.9, false}, {std::nullopt, 10, false}};
    // Feedback is kept from 0 to 2.5 s after its arrival, both ends included: 12.5 - 10 is kept,
    // 12.51 - 10 is not. An arrival later than now (10 against 9.9) is refused, as is feedback
    // with no arrival time.
    for (const auto& row : loads) {
        EXPECT_EQ(HostLoadSample::freshPhoneLoad(load, row.arrived, row.now).has_value(), row.kept) << row.now;
    }
    const LadderState top{0, 60, 1.0, std::nullopt};
    const LadderState reduced{2, 30, 0.75, "encoding"};
    // The longer side counts, whichever it is, and one known side will do. No ladder state is
    // taken as full size. On a reduced rung the sent size is not the full one, so there is no
    // answer.
    EXPECT_EQ(HostLoadSample::fullSizeLongEdge(1920, 1080, std::nullopt), 1920);
    EXPECT_EQ(HostLoadSample::fullSizeLongEdge(1080, 1920, top), 1920);
    EXPECT_EQ(HostLoadSample::fullSizeLongEdge(std::nullopt, 1080, top), 1080);
    EXPECT_EQ(HostLoadSample::fullSizeLongEdge(1920, 1080, reduced), std::nullopt);
}

TEST(HostLoadSample, ObservedFromAReport) {
    // The report's numbers all differ, so a value copied into the wrong field makes the comparison
    // fail. The picture is upright, so the long edge has to come from the height.
    StreamStatsReport report;
    report.sentWidth = 1280;
    report.sentHeight = 2000;
    report.captureFPS = 1;
    report.captureLatencyP90Ms = 2;
    report.encodedFPS = 3;
    report.encodeLatencyP90Ms = 4;
    report.encodeInFlightMax = 5;
    report.droppedBeforeEncode = 6;
    report.pacerDelayMs = 7;
    report.targetKbps = 8;
    report.availableOutgoingKbps = 9;
    report.qualityLimitation = "cpu";
    report.sentKbps = 10;
    report.senderQueueMs = 11;
    report.networkQueueMs = 12;
    report.routeDetail = "lan";
    report.sentFPS = 13;
    report.encoderSessionAgeS = 14;
    report.sourceFPS = 15;
    report.lanTrusted = true;
    FixedPowerConditions power(HostThermalState::serious, true);
    const PhoneLoadFeedback load{1, 2.0, 3.0, 2, true};

    // The feedback arrived at 99 and now is 100, so at 1 s old it is kept.
    const auto s = HostLoadSample::observed(report, 60, std::nullopt, power, load, 99, true, 100);
    // Filled by position in the order the fields are declared: a field added or moved in
    // HostLoadSample has to be followed here and in the trace test below.
    HostLoadSample expected{60,   2000, 1.0,  2.0,          3.0, 4.0,  5,    6,     7.0,  8.0,  9.0,  "cpu",
                            "serious", true, load, 10.0, 11.0, 12.0, "lan", true, 13.0, 14.0, 15.0, true};
    EXPECT_EQ(s, expected);

    // Stale phone feedback, a reduced ladder and a report without trust.
    report.lanTrusted.reset();
    // Arrived at 97, the feedback is now 3 s old and dropped. Rung 1 still has scale 1.0, yet the
    // edge is left out: being below the top rung is enough.
    const auto later = HostLoadSample::observed(report, 60, LadderState{1, 30, 1.0, "encoding"}, power, load, 97,
                                                false, 100);
    EXPECT_EQ(later.phoneLoad, std::nullopt);
    EXPECT_EQ(later.longEdge, std::nullopt);
    EXPECT_FALSE(later.lanTrusted);
    EXPECT_FALSE(later.provenLocalLink);
}

// A trace line holds the sample exactly: every field, doubles to the last bit, absent fields absent.
TEST(HostLoadSample, TraceLineReadsBackAsTheSameSample) {
    const PhoneLoadFeedback load{1, 2.0, 3.0, 2, true};
    // 0.1, 2.0 / 3 and 1e-7 have no exact binary form, so they come back equal only if the writer
    // prints enough digits.
    const HostLoadSample full{60,   2000, 0.1,  2.0 / 3, 3.0, 4.0,  5,    6,     7.0,  8.0,  9.0,  "bandwidth",
                              "fair", true, load, 1e-7, 11.5, 12.0, "relay", true, 13.0, 14.0, 15.0, true};
    HostLoadSample sparse;
    sparse.targetFPS = 30;
    sparse.lowPowerMode = false;
    for (const auto& sample : {full, sparse}) {
        const std::string line = writeJson(sample.toJson());
        EXPECT_EQ(HostLoadSample::fromJson(parseJson(line)), sample) << line;
    }
    // Equality after reading back would also hold if an unset field were written as null, so the
    // missing key is checked by itself.
    EXPECT_FALSE(sparse.toJson().contains("captureFPS"));
}

}  // namespace
}  // namespace morlane
