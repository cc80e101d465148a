/*
 * Runs a quality ladder through timed input sequences and checks its parts one by one. In the
 * scenarios a single policy object gets one interval per second, so each run starts from the rung,
 * wait and calm time that the run before it left behind. The other tests look at the rungs built
 * from a target, at single triggers without history, at thermal text, at the gain and loss of LAN
 * trust, and at stored switches. Most inputs start from a calm interval and change a few fields,
 * which ties a result to those fields.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "Foundation/Defaults.hpp"
#include "RemoteShared/Media/LadderPolicy.hpp"
#include "RemoteShared/Records/StreamQuality.hpp"
#include "tests/RemoteShared/Media/LadderScenarioSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace testing;

// One row of a scenario: the same inputs once a second from `from` to `to` (inclusive, seconds of
// uptime); after every one of those intervals the ladder stands on `rung` with `reason`.
struct Run {
    double from;
    double to;
    LadderInputs inputs;
    // 0 is the top rung, and a step down raises the number.
    std::int64_t rung;
    const char* reason;  // nullptr: no reason
};

struct Scenario {
    const char* name;
    // This is only the starting target. The inputs carry their own, and a different one rebuilds
    // the ladder: calm(30) at t=1 returns to rung 0 at once. The back-off does not take that for a
    // climb, so the step down at 2 waits 10 s, not 20.
    std::int64_t target;
    LadderRules rules;
    std::vector<Run> runs;
};

// A failed ASSERT leaves only this function, so a scenario stops at its first wrong interval while
// the scenarios after it still run.
void play(const Scenario& scenario) {
    SCOPED_TRACE(scenario.name);
    LadderPolicy policy(scenario.target, scenario.rules);
    for (const auto& run : scenario.runs) {
        // Whole seconds are exact in a double, so adding 1 lands on run.to and the last interval
        // is not lost to rounding.
        for (double t = run.from; t <= run.to; t += 1) {
            // Kept as a copy, because evaluate may change the state that the check below compares
            // it with.
            const LadderState before = policy.state();
            const auto changed = policy.evaluate(run.inputs, t);
            SCOPED_TRACE("t=" + std::to_string(t));
            ASSERT_EQ(policy.state().rung, run.rung);
            // A null reason has to become an empty optional, since building a string from a null
            // pointer is undefined.
            ASSERT_EQ(policy.state().reason, run.reason ? std::optional<std::string>(run.reason) : std::nullopt);
            // A result comes exactly when the state changed, and it is the new state.
            ASSERT_EQ(changed.has_value(), before != policy.state());
            if (changed) {
                ASSERT_EQ(*changed, policy.state());
            }
        }
    }
}

const LadderRules on{};
// The false-load rule comes first and the LAN-trust rule second; both are bools, so swapped values
// would still compile.
const LadderRules falseLoadOff{false, true};
const LadderRules lanTrustOff{true, false};

// The wait before a climb runs from the last step and doubles when a step down soon follows a
// climb. In the back-off row the ladder goes down at 0, 11, 32, 73 and 134 and up at 10, 31, 72,
// 133 and 194: 10, 20, 40, then 60 twice. In the row after it, the climb at 31 is followed by 120
// s without a move, so the step down at 152 is undone at 162, after 10 s again.
TEST(LadderPolicy, Scenarios) {
    // The reported session age stays at 1, yet the hold ends: t=0 to 5 are held back, 6 counts as
    // the first slow interval and 7 as the second, which steps down. The limit of 6 s therefore
    // does not depend on the reported age moving on.
    const auto warming = with(slowEncode(), [](auto& i) { i.encoderSessionAgeS = 1; });
    // Three frames in flight step down in the same interval, even during warm-up, and again in
    // each following one until the bottom, which is rung 3 for a target of 60.
    const auto warmingBacklog = with(backlog(), [](auto& i) { i.encoderSessionAgeS = 1; });
    // A warming interval restarts the wait even when nothing is loaded: the climb due at t=10
    // moves to 20.
    const auto warmingCalm = with(calm(), [](auto& i) { i.encoderSessionAgeS = 1; });
    // 20 ms fits the 33.3 ms frame of rung 1 at 30 fps but not the 16.7 ms frame at 60 fps, so it
    // causes no step down and still holds the climb. Last seen at t=10, it moves the climb to 20;
    // with the false-load rules off the climb comes at 10.
    const auto steadyLatency = with(calm(), [](auto& i) { i.encodeLatencyP90Ms = 20; });
    // Still intervals do not prove that a rung can be held. After the climb at 10, moving
    // intervals let the step down at 31 keep the 10 s wait, so the ladder is back up at 41. Still
    // ones double the wait to 20 s, and it is back up at 51.
    const auto still = with(calm(), [](auto& i) { i.captureFPS = 0.5; });
    // A pacer delay needs two intervals in a row, as slow encoding does: t=0 changes nothing, t=1
    // steps down.
    const auto pacer = with(calm(), [](auto& i) { i.pacerDelayMs = 500; });
    const auto trustedPacer = with(pacer, [](auto& i) { i.lanTrusted = true; });
    // For a target of 120 the low-power rung is 1, reached in a single interval. Load can push the
    // ladder below it, but recovery stops there while low power lasts: in the host's row the climb
    // to 0 comes at 61, the first interval without it.
    const auto phoneLowPower = with(calm(120), [](auto& i) { i.phoneLowPowerMode = true; });

    // In the long thermal row the hold sets the first climb, not the calm time: the last heat is
    // at 30, but the climb waits until 30 s after the step at 20 and comes at 50. The other two
    // follow 10 s apart. The reason stays thermal on the way up and is cleared only at the top
    // rung.
    const Scenario scenarios[] = {
        {"slow encoding needs two intervals, a backlog one",
         60, on,
         {{0, 0, slowEncode(), 0, nullptr}, {1, 1, slowEncode(), 1, "encoding"}, {2, 2, backlog(), 2, "encoding"},
          {3, 3, backlog(), 3, "encoding"}, {4, 8, backlog(), 3, "encoding"}}},
        {"warm-up holds load back for at most 6 s, then two intervals step down",
         60, on,
         {{0, 5, warming, 0, nullptr}, {6, 6, warming, 0, nullptr}, {7, 7, warming, 1, "encoding"}}},
        {"a backlog acts during warm-up", 60, on, {{0, 0, warmingBacklog, 1, "encoding"}}},
        {"a warming interval is never calm",
         60, on,
         {{0, 0, backlog(), 1, "encoding"}, {1, 9, calm(), 1, "encoding"}, {10, 10, warmingCalm, 1, "encoding"},
          {11, 19, calm(), 1, "encoding"}, {20, 20, calm(), 0, nullptr}}},
        {"calm gate: a climb waits 10 calm seconds",
         60, on,
         {{0, 0, backlog(), 1, "encoding"}, {1, 9, calm(), 1, "encoding"}, {10, 10, calm(), 0, nullptr}}},
        {"calm gate: encode latency too slow for the rung above holds the climb",
         60, on,
         {{0, 0, backlog(), 1, "encoding"}, {1, 10, steadyLatency, 1, "encoding"}, {11, 19, calm(), 1, "encoding"},
          {20, 20, calm(), 0, nullptr}}},
        {"calm gate: without false-load rules that latency does not hold the climb",
         60, falseLoadOff,
         {{0, 0, backlog(), 1, "encoding"}, {1, 9, steadyLatency, 1, "encoding"},
          {10, 10, steadyLatency, 0, nullptr}}},
        {"climb back-off 10, 20, 40, 60, 60 s",
         60, on,
         {{0, 0, backlog(), 1, "encoding"},  {1, 9, calm(), 1, "encoding"},    {10, 10, calm(), 0, nullptr},
          {11, 11, backlog(), 1, "encoding"}, {12, 30, calm(), 1, "encoding"},  {31, 31, calm(), 0, nullptr},
          {32, 32, backlog(), 1, "encoding"}, {33, 71, calm(), 1, "encoding"},  {72, 72, calm(), 0, nullptr},
          {73, 73, backlog(), 1, "encoding"}, {74, 132, calm(), 1, "encoding"}, {133, 133, calm(), 0, nullptr},
          {134, 134, backlog(), 1, "encoding"}, {135, 193, calm(), 1, "encoding"}, {194, 194, calm(), 0, nullptr}}},
        {"back-off returns to 10 s after 120 s without a move",
         60, on,
         {{0, 0, backlog(), 1, "encoding"},  {1, 9, calm(), 1, "encoding"},   {10, 10, calm(), 0, nullptr},
          {11, 11, backlog(), 1, "encoding"}, {12, 30, calm(), 1, "encoding"}, {31, 151, calm(), 0, nullptr},
          {152, 152, backlog(), 1, "encoding"}, {153, 161, calm(), 1, "encoding"}, {162, 162, calm(), 0, nullptr}}},
        {"a step down after 10 moving intervals keeps the wait",
         60, on,
         {{0, 0, backlog(), 1, "encoding"}, {1, 9, calm(), 1, "encoding"}, {10, 30, calm(), 0, nullptr},
          {31, 31, backlog(), 1, "encoding"}, {32, 40, calm(), 1, "encoding"}, {41, 41, calm(), 0, nullptr}}},
        {"a step down within 120 s of a climb over a still screen doubles the wait",
         60, on,
         {{0, 0, backlog(), 1, "encoding"}, {1, 9, calm(), 1, "encoding"}, {10, 30, still, 0, nullptr},
          {31, 31, backlog(), 1, "encoding"}, {32, 50, calm(), 1, "encoding"}, {51, 51, calm(), 0, nullptr}}},
        {"thermal steps at most every 10 s and holds climbs for 30 s",
         60, on,
         {{0, 0, hot(), 1, "thermal"},   {1, 9, hot(), 1, "thermal"},    {10, 10, hot(), 2, "thermal"},
          {11, 19, hot(), 2, "thermal"}, {20, 20, with(hot(), [](auto& i) { i.hostThermalState = "Serious"; }), 3, "thermal"},
          {21, 30, hot(), 3, "thermal"}, {31, 49, calm(), 3, "thermal"}, {50, 50, calm(), 2, "thermal"},
          {51, 59, calm(), 2, "thermal"}, {60, 60, calm(), 1, "thermal"}, {61, 69, calm(), 1, "thermal"},
          {70, 70, calm(), 0, nullptr}}},
        {"the phone's heat steps down for the phone",
         60, on, {{0, 0, with(calm(), [](auto& i) { i.phoneThermalState = "3"; }), 1, "phone"}}},
        {"an unknown thermal text never fires",
         60, on, {{0, 5, with(calm(), [](auto& i) { i.hostThermalState = "warm"; }), 0, nullptr}}},
        {"low power jumps to the low-power rung and never climbs above it",
         120, on,
         {{0, 0, hostLowPower(calm(120)), 1, "power"}, {1, 30, hostLowPower(calm(120)), 1, "power"},
          {31, 31, hostLowPower(backlog(120)), 2, "encoding"}, {32, 40, hostLowPower(calm(120)), 2, "encoding"},
          {41, 60, hostLowPower(calm(120)), 1, "power"}, {61, 61, calm(120), 0, nullptr}}},
        {"the phone's low power", 120, on, {{0, 3, phoneLowPower, 1, "phonePower"}}},
        {"a 60 fps target has its low-power rung at the top", 60, on, {{0, 5, hostLowPower(calm()), 0, nullptr}}},
        {"network triggers are ignored on a trusted LAN", 60, on, {{0, 5, trustedPacer, 0, nullptr}}},
        {"without LAN-trust rules a trusted LAN still counts the pacer",
         60, lanTrustOff, {{0, 0, trustedPacer, 0, nullptr}, {1, 1, trustedPacer, 1, "network"}}},
        {"an untrusted path counts the pacer", 60, on, {{0, 0, pacer, 0, nullptr}, {1, 1, pacer, 1, "network"}}},
        {"a new target rebuilds the ladder with a fresh calm period",
         60, on,
         {{0, 0, backlog(), 1, "encoding"}, {1, 1, calm(30), 0, nullptr}, {2, 2, backlog(30), 1, "encoding"},
          {3, 11, calm(30), 1, "encoding"}, {12, 12, calm(30), 0, nullptr}}},
    };
    for (const auto& scenario : scenarios) play(scenario);
}

TEST(LadderPolicy, RungTables) {
    struct Row {
        std::int64_t target;
        std::vector<std::pair<std::int64_t, double>> rungs;
        std::int64_t lowPowerRung;
    };
    // The top rate is kept between 1 and 240: a target of 0 starts at 1 and 500 starts at 240. The
    // targets above 60 get a full-size rung at 60 fps below the top, and that is their low-power
    // rung; the others have it at 0.
    const Row rows[] = {
        {120, {{120, 1.0}, {60, 1.0}, {60, 0.75}, {30, 0.75}, {30, 0.5}}, 1},
        {60, {{60, 1.0}, {30, 1.0}, {30, 0.75}, {30, 0.5}}, 0},
        {0, {{1, 1.0}, {1, 0.75}, {1, 0.5}}, 0},
        {500, {{240, 1.0}, {60, 1.0}, {60, 0.75}, {30, 0.75}, {30, 0.5}}, 1},
    };
    for (const auto& row : rows) {
        LadderPolicy policy(row.target);
        std::vector<std::pair<std::int64_t, double>> shape;
        for (std::size_t i = 0; i < policy.rungs().size(); ++i) {
            const auto& rung = policy.rungs()[i];
            EXPECT_EQ(rung.rung, static_cast<std::int64_t>(i));
            EXPECT_FALSE(rung.reason);
            shape.emplace_back(rung.fps, rung.sizeFraction);
        }
        EXPECT_EQ(shape, row.rungs) << row.target;
        EXPECT_EQ(policy.lowPowerRung(), row.lowPowerRung) << row.target;
        // A new policy stands on the top rung, and the comparison covers rate, size and the empty
        // reason as well as the index.
        EXPECT_EQ(policy.state(), policy.rungs().front());
    }
}

TEST(LadderTrigger, Fires) {
    // Frame times to read the rows against: 16.7 ms at 60 fps, 33.3 ms at 30 and 66.7 ms at 15.
    const LadderState at60{0, 60, 1.0, std::nullopt};
    const LadderState at30{1, 30, 1.0, std::nullopt};
    const LadderState at15{2, 15, 1.0, std::nullopt};
    struct Row {
        const char* name;
        LadderInputs inputs;
        LadderState state;
        LadderRules rules;
        LadderTrigger trigger;
        // The phone rows fit a minimum sent rate of 10 fps or half the rung's rate, whichever is
        // smaller: at 30 fps 10 is enough and 9.9 is not, at 15 fps 7.5 is enough and 7.4 is not.
        // Below it even a decode time of 200 ms does not fire.
        bool fires;
    };
    // Sets the sent rate along with the two phone values, because it decides whether they are
    // judged at all.
    auto phone = [](std::int64_t superseded, double decodeMs, double sentFPS) {
        return with(calm(), [=](auto& i) {
            i.phoneSupersededPerSecond = superseded;
            i.phoneDecodeMs = decodeMs;
            i.sentFPS = sentFPS;
        });
    };
    // At 60 fps a capture latency of 20 ms fires and one of 10 ms does not. An idle source is
    // compared with its own rate, where 4 of 5 frames encoded is 80 %; with the false-load rules
    // off the same 4 is held against 60 captured. Two frames in flight fire when no encode latency
    // is given, and a latency of 10 ms clears them.
    const Row rows[] = {
        {"capture behind", with(calm(), [](auto& i) { i.captureFPS = 40; i.captureLatencyP90Ms = 20; }), at60, on,
         LadderTrigger::captureBehind, true},
        {"capture slow but quick", with(calm(), [](auto& i) { i.captureFPS = 40; i.captureLatencyP90Ms = 10; }), at60,
         on, LadderTrigger::captureBehind, false},
        {"shortfall against the source", with(calm(), [](auto& i) { i.sourceFPS = 60; i.encodedFPS = 47; }), at60, on,
         LadderTrigger::encodeShortfall, true},
        {"an idle source is no shortfall",
         with(calm(), [](auto& i) { i.sourceFPS = 5; i.captureFPS = 60; i.encodedFPS = 4; }), at60, on,
         LadderTrigger::encodeShortfall, false},
        {"without false-load rules capture is the reference",
         with(calm(), [](auto& i) { i.sourceFPS = 5; i.captureFPS = 60; i.encodedFPS = 4; }), at60, falseLoadOff,
         LadderTrigger::encodeShortfall, true},
        {"two in flight and slow", with(calm(), [](auto& i) { i.encodeInFlightMax = 2; }), at60, on,
         LadderTrigger::encodeQueue, true},
        {"two in flight but quick",
         with(calm(), [](auto& i) { i.encodeInFlightMax = 2; i.encodeLatencyP90Ms = 10; }), at60, on,
         LadderTrigger::encodeQueue, false},
        {"drops while encoding is quick are false load",
         with(calm(), [](auto& i) { i.droppedBeforeEncode = 10; i.encodeLatencyP90Ms = 10; }), at60, on,
         LadderTrigger::droppedBeforeEncode, false},
        {"drops count without false-load rules",
         with(calm(), [](auto& i) { i.droppedBeforeEncode = 10; i.encodeLatencyP90Ms = 10; }), at60, falseLoadOff,
         LadderTrigger::droppedBeforeEncode, true},
        {"cpu in any case", with(calm(), [](auto& i) { i.qualityLimitation = "CPU"; }), at60, on,
         LadderTrigger::cpuLimited, true},
        {"pacer over a still screen", with(calm(), [](auto& i) { i.pacerDelayMs = 500; i.captureFPS = 1; }), at60, on,
         LadderTrigger::pacerDelay, false},
        {"low estimate", with(calm(), [](auto& i) { i.availableKbps = 500; i.targetKbps = 1000; }), at60, on,
         LadderTrigger::lowEstimate, true},
        {"bandwidth on a trusted LAN", with(calm(), [](auto& i) { i.qualityLimitation = "bandwidth"; i.lanTrusted = true; }),
         at60, on, LadderTrigger::bandwidthLimited, false},
        {"two superseded frames are ignored", phone(2, 100, 60), at60, on, LadderTrigger::phoneSuperseded, false},
        {"superseded with slow decode", phone(20, 10, 60), at60, on, LadderTrigger::phoneSuperseded, true},
        {"superseded with quick decode is false load", phone(20, 8, 60), at60, on, LadderTrigger::phoneSuperseded,
         false},
        {"superseded while too few frames were sent", phone(20, 100, 9), at60, on, LadderTrigger::phoneSuperseded,
         false},
        {"superseded with few presented, rules off",
         with(phone(20, 0, 60), [](auto& i) { i.phonePresentedFPS = 40; }), at60, falseLoadOff,
         LadderTrigger::phoneSuperseded, true},
        {"slow phone decode", phone(0, 40, 30), at30, on, LadderTrigger::phoneDecode, true},
        {"phone decode judged at the rung's rate", phone(0, 30, 30), at30, on, LadderTrigger::phoneDecode, false},
        {"10 fps sent is measurable", phone(0, 101, 10), at30, on, LadderTrigger::phoneDecode, true},
        {"under 10 fps is not", phone(0, 200, 9.9), at30, on, LadderTrigger::phoneDecode, false},
        {"at a slow rung half its rate is measurable", phone(0, 140, 7.5), at15, on, LadderTrigger::phoneDecode, true},
        {"under half is not", phone(0, 200, 7.4), at15, on, LadderTrigger::phoneDecode, false},
    };
    // A trigger answers for one interval only; the wait for a second interval belongs to the
    // policy.
    for (const auto& row : rows) EXPECT_EQ(fires(row.trigger, row.inputs, row.state, row.rules), row.fires) << row.name;
}

TEST(LadderPolicy, ThermalLevels) {
    // Names match in any letter case and the digits 0 to 3 give the same levels. Other text, 4
    // included, gives no level instead of the nearest one.
    const std::pair<std::optional<std::string>, std::optional<int>> rows[] = {
        {"nominal", 0}, {"FAIR", 1}, {"Serious", 2}, {"critical", 3}, {"0", 0}, {"3", 3},
        {"4", std::nullopt}, {"hot", std::nullopt}, {"", std::nullopt}, {std::nullopt, std::nullopt},
    };
    for (const auto& [text, level] : rows) EXPECT_EQ(LadderPolicy::thermalLevel(text), level) << text.value_or("-");
}

TEST(LANTrustTracker, Sequences) {
    struct Sample {
        bool proven;
        // Loss needs no second sample: 1.99 keeps trust and 2.0 ends it at once. A missing loss or
        // pacer value is not held against the link, but a missing round trip is.
        std::optional<double> loss;
        std::optional<double> rtt;
        bool fresh;
        std::optional<double> pacer;
        bool trusted;
    };
    const Sample good{true, 0.0, 5.0, true, 10.0, true};
    // The expected answer changes together with the pacer, because the same 300 ms sample keeps
    // trust as the first strike and ends it as the second.
    auto withPacer = [](Sample s, double pacer, bool trusted) {
        s.pacer = pacer;
        s.trusted = trusted;
        return s;
    };
    const Sample slowPacer = withPacer(good, 300, true);
    const Sample slowPacerWithdraws = withPacer(good, 300, false);
    // The same clean inputs as good, but with trust still withdrawn: four of these and then good
    // make the five clean samples that restore it. A strike among them starts the count again.
    Sample restoring = good;
    restoring.trusted = false;
    // The last sample of a row shows whether trust was withdrawn or just not given yet. After two
    // fresh round trips of 101 ms a clean sample is still untrusted, since five are needed; if the
    // second was not fresh, one clean sample is enough. A single slow pacer sample leaves a new
    // tracker trusted, while a slow round trip does not.
    const struct {
        const char* name;
        std::vector<Sample> samples;
    } rows[] = {
        {"clean samples are trusted at once", {good, good}},
        {"off a proven link nothing is trusted", {{false, 0.0, 5.0, true, 10.0, false}}},
        {"one slow pacer sample keeps trust, two withdraw it, five clean restore it",
         {good, slowPacer, slowPacerWithdraws, restoring, restoring, restoring, restoring, good}},
        {"a strike inside the five starts the count again",
         {slowPacer, slowPacerWithdraws, restoring, restoring, withPacer(good, 300, false), restoring, restoring,
          restoring, restoring, good}},
        {"loss of exactly 2 % withdraws, 1.99 % is clean",
         {{true, 1.99, 5.0, true, 0.0, true}, {true, 2.0, 5.0, true, 0.0, false}}},
        {"a round trip of exactly 100 ms is clean", {{true, std::nullopt, 100.0, true, std::nullopt, true}}},
        {"two fresh slow round trips withdraw",
         {{true, 0.0, 101.0, true, 0.0, false}, {true, 0.0, 101.0, true, 0.0, false}, restoring}},
        {"a slow round trip that is not new is not a second strike",
         {{true, 0.0, 101.0, true, 0.0, false}, {true, 0.0, 101.0, false, 0.0, false}, good}},
        {"a round trip that is not finite is a strike",
         {{true, 0.0, std::numeric_limits<double>::infinity(), true, 0.0, false},
          {true, 0.0, std::numeric_limits<double>::quiet_NaN(), true, 0.0, false}, restoring}},
        {"no round trip is not clean", {{true, 0.0, std::nullopt, true, 0.0, false}}},
    };
    for (const auto& row : rows) {
        LANTrustTracker tracker;
        for (std::size_t i = 0; i < row.samples.size(); ++i) {
            const auto& s = row.samples[i];
            EXPECT_EQ(tracker.observe(s.proven, s.loss, s.rtt, s.fresh, s.pacer), s.trusted) << row.name << " #" << i;
            // The member has to agree with the returned value after each sample.
            EXPECT_EQ(tracker.trusted, s.trusted) << row.name << " #" << i;
        }
    }
}

TEST(LadderSwitches, ReadFromDefaults) {
    MemoryDefaults defaults;
    EXPECT_EQ(LadderRules::read(defaults), (LadderRules{true, true}));
    // An empty override means that nothing usable is stored, and kbps then takes the floor of the
    // stream quality.
    EXPECT_EQ(LANBitrateFloor::readOverride(defaults), std::nullopt);
    EXPECT_EQ(LANBitrateFloor::kbps(StreamQuality::sharp, std::nullopt), 10000);
    EXPECT_EQ(LANBitrateFloor::kbps(StreamQuality::balanced, std::nullopt), 6000);

    // Text in place of a boolean does not switch a rule off: this one keeps its default of true,
    // while the stored false below takes effect.
    defaults.set(LadderRules::falseLoadKey, std::string("no"));
    defaults.set(LadderRules::lanTrustKey, false);
    EXPECT_EQ(LadderRules::read(defaults), (LadderRules{true, false}));

    // An empty result here means no floor at all, which is what 0 and -5 give. 200000 is cut to
    // 100000, and the text 9000 counts as no override, so the balanced floor of 6000 applies.
    const std::pair<Defaults::Value, std::optional<std::int64_t>> floors[] = {
        {std::int64_t{0}, std::nullopt},
        {std::int64_t{200000}, 100000},
        {std::int64_t{-5}, std::nullopt},
        {std::int64_t{2500}, 2500},
        {std::string("9000"), 6000},
    };
    for (const auto& [stored, floor] : floors) {
        // Each pass overwrites the same key, so no row depends on the one before.
        defaults.set(LANBitrateFloor::overrideKey, stored);
        EXPECT_EQ(LANBitrateFloor::kbps(StreamQuality::balanced, LANBitrateFloor::readOverride(defaults)), floor);
    }
}

}  // namespace
}  // namespace morlane
