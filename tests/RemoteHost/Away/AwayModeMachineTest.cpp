/*
 * Drives the away mode state machine with short scripts of timed events and checks the phase,
 * effect and derived values they lead to. A Step describes one call, the one-letter helpers build
 * steps, and run() turns each into the matching call on a machine. Time is passed in as plain
 * seconds with every event, so nothing waits and a script can jump a whole day or let the clock
 * run backwards. The script tables start every row from a new machine, so rows share only the
 * constant condition sets, which are copies of good() with a few fields changed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "RemoteHost/Away/AwayModeMachine.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using R = AwayEndReason;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Conditions under which away mode may arm.
AwayConditions good() {
    // Only the fields that must be switched on are set. The rest keep their defaults, which have
    // to describe a usable state as well: on AC power, screen unlocked, recovery record ready. If
    // such a default changed, U(0) would no longer arm.
    AwayConditions c;
    c.enabled = c.sharingWanted = c.sharingActive = c.accessibility = c.recoveryRunning = c.inputMonitoring = true;
    return c;
}
// Applies one change to a copy of good(), so a test names just what differs. The parameter is a
// plain function pointer, so the lambdas given to it can't capture anything.
AwayConditions with(void (*change)(AwayConditions&)) {
    auto c = good();
    change(c);
    return c;
}
const AwayConditions kBatteryAway = with([](AwayConditions& c) { c.onACPower = false; });
// 21 and 20 are the two sides of the low charge limit while the phone is connected: at 21 the
// machine stays armed, at 20 it asks for a lock.
const AwayConditions kBatteryPhone21 = with([](AwayConditions& c) {
    c.onACPower = false;
    c.phoneConnected = true;
    c.batteryPercent = 21;
});
const AwayConditions kBatteryPhone20 = with([](AwayConditions& c) {
    c.onACPower = false;
    c.phoneConnected = true;
    c.batteryPercent = 20;
});
// The charge stays unset here. Without AC power an unknown charge counts as a low one and locks,
// even with the phone connected.
const AwayConditions kBatteryPhoneUnknown = with([](AwayConditions& c) {
    c.onACPower = false;
    c.phoneConnected = true;
});
const AwayConditions kSharingOff = with([](AwayConditions& c) { c.sharingWanted = false; });
const AwayConditions kDisabled = with([](AwayConditions& c) { c.enabled = false; });
// Has two meanings in the scripts: while the machine is locking it confirms the lock, while armed
// it means that somebody else locked the screen. Both end in off.
const AwayConditions kLocked = with([](AwayConditions& c) { c.screenLocked = true; });
const AwayConditions kNoMonitor = with([](AwayConditions& c) { c.inputMonitoring = false; });

// One event for the machine. The conditions are read only for update and the reason only for end;
// for other operations both keep their defaults and are ignored.
struct Step {
    enum Op { update, tick, input, end, cover, off } op;
    double now;
    AwayConditions conditions{};
    R reason = R::touched;
};
// Without a second argument the update reports good(), in which the phone is not connected. U(100)
// after an update with a connected phone therefore also reports a disconnect at 100.
Step U(double now, AwayConditions c = good()) { return {Step::update, now, c}; }
Step T(double now) { return {Step::tick, now}; }
Step I(double now) { return {Step::input, now}; }
Step E(R reason, double now) { return {Step::end, now, {}, reason}; }
Step C(double now) { return {Step::cover, now}; }
Step O(double now) { return {Step::off, now}; }

// Returns what the called method returned. coverNow() has no result, so a cover step counts as one
// without an effect.
std::optional<AwayEffect> run(AwayModeMachine& m, const Step& s) {
    switch (s.op) {
    case Step::update: return m.update(s.conditions, s.now);
    case Step::tick: return m.tick(s.now);
    case Step::input: return m.localInput(s.now);
    case Step::end: return m.end(s.reason, s.now);
    case Step::cover: m.coverNow(s.now); return std::nullopt;
    case Step::off: return m.turnOff(s.now);
    }
    // Reached only if op holds a value outside the enum; each enumerator returns inside the
    // switch.
    return std::nullopt;
}

// A row of the table below. Effects of earlier steps are not checked, so a transition whose effect
// matters has to be the last step of its script.
struct Script {
    const char* name;
    std::vector<Step> steps;
    AwayPhase phase;                           // after the last step
    std::optional<R> lastEffect;               // of the last step
    bool covers = false;                       // lockCovers after the last step
};

TEST(AwayModeMachine, EventScripts) {
    // Limits are measured from the event that started them. Arming at 10 covers at 130, but input
    // at 100 restarts the count, so at 130 only 30 s have passed. Battery without the phone from 1
    // locks at 301. In the expiry row the battery has lasted 400 s, past its own limit, yet expiry
    // is the reason given. With a disconnect at 100, 86499 is only 86399 s later, so there is no
    // expiry. A lock requested at 1 is given up at 3, not at 2.9.
    const Script scripts[] = {
        {"arms on good conditions at time 0", {U(0)}, AwayPhase::armedPresent(), std::nullopt},
        {"disabled does not arm", {U(5, kDisabled)}, AwayPhase::off(), std::nullopt},
        {"unavailable (on battery) does not arm", {U(5, kBatteryAway)}, AwayPhase::off(), std::nullopt},
        {"covers 120 s after arming, not at 119.9", {U(10), T(129.9)}, AwayPhase::armedPresent(), std::nullopt},
        {"covers at 120 s after arming", {U(10), T(130)}, AwayPhase::armedCovered(), std::nullopt},
        {"local input restarts the cover countdown", {U(10), I(100), T(130)}, AwayPhase::armedPresent(), std::nullopt},
        {"touch while covered locks, covering", {U(0), C(1), I(2)}, AwayPhase::locking(R::touched), R::touched, true},
        {"phone on battery at 21 %: no lock", {U(0), U(1, kBatteryPhone21)}, AwayPhase::armedPresent(), std::nullopt},
        {"phone on battery at 20 %: lock", {U(0), U(1, kBatteryPhone20)}, AwayPhase::locking(R::battery), R::battery},
        {"phone on battery, unknown charge: lock", {U(0), U(1, kBatteryPhoneUnknown)}, AwayPhase::locking(R::battery),
         R::battery},
        {"phone away on battery: 299 s no lock", {U(0), U(1, kBatteryAway), T(300)}, AwayPhase::armedCovered(),
         std::nullopt},
        {"phone away on battery: 300 s lock", {U(0), U(1, kBatteryAway), T(301)}, AwayPhase::locking(R::battery),
         R::battery},
        {"phone away on battery: update at 300 s locks", {U(0), U(1, kBatteryAway), U(301, kBatteryAway)},
         AwayPhase::locking(R::battery), R::battery},
        {"expiry at 86400 s wins over battery",
         {U(0), U(86000, kBatteryAway), T(86400)}, AwayPhase::locking(R::expiry), R::expiry},
        {"no expiry at 86399.9 s", {U(0), C(1), T(86399.9)}, AwayPhase::armedCovered(), std::nullopt},
        {"disconnect moment counts for expiry",
         {U(0, with([](AwayConditions& c) { c.phoneConnected = true; })), U(100), T(86499)},
         AwayPhase::armedCovered(), std::nullopt},
        {"sharing off locks for stopSharing", {U(0), U(1, kSharingOff)}, AwayPhase::locking(R::stopSharing),
         R::stopSharing},
        {"lost requirement locks", {U(0), U(1, kNoMonitor)}, AwayPhase::locking(R::lostRequirement),
         R::lostRequirement},
        {"screen locked while armed: off", {U(0), U(1, kLocked)}, AwayPhase::off(), std::nullopt},
        {"disabled while present: off", {U(0), U(1, kDisabled)}, AwayPhase::off(), std::nullopt},
        {"disabled while covered: lock touched, covering", {U(0), C(1), U(2, kDisabled)},
         AwayPhase::locking(R::touched), R::touched, true},
        {"2 s unconfirmed from armedPresent: off", {U(0), U(1, kSharingOff), T(3)}, AwayPhase::off(), std::nullopt},
        {"1.9 s unconfirmed: still locking", {U(0), U(1, kSharingOff), T(2.9)}, AwayPhase::locking(R::stopSharing),
         std::nullopt},
        {"2 s unconfirmed from armedCovered: lockFailed",
         {U(0), C(1), U(1, kSharingOff), T(3)}, AwayPhase::lockFailed(R::stopSharing), std::nullopt, true},
        {"input after lockFailed requests again",
         {U(0), C(1), U(1, kSharingOff), T(3), I(4)}, AwayPhase::locking(R::stopSharing), R::stopSharing, true},
        {"end after lockFailed takes the new reason",
         {U(0), C(1), U(1, kSharingOff), T(3), E(R::quit, 4)}, AwayPhase::locking(R::quit), R::quit, true},
        {"phone request unconfirmed from off: lockFailed", {E(R::phoneRequest, 1), T(3)},
         AwayPhase::lockFailed(R::phoneRequest), std::nullopt},
        {"confirmed lock: off", {U(0), U(1, kSharingOff), U(2, kLocked)}, AwayPhase::off(), std::nullopt},
        {"input while locking: nothing", {U(0), C(1), I(2), I(3)}, AwayPhase::locking(R::touched), std::nullopt, true},
        {"end while locking: nothing", {U(0), U(1, kSharingOff), E(R::quit, 1.5)}, AwayPhase::locking(R::stopSharing),
         std::nullopt},
        {"end(quit) while off: nothing", {E(R::quit, 1)}, AwayPhase::off(), std::nullopt},
        {"end(relaunchedAfterExit) while off: covering lock", {E(R::relaunchedAfterExit, 1)},
         AwayPhase::locking(R::relaunchedAfterExit), R::relaunchedAfterExit, true},
        {"clock 5 s before the request: still locking", {U(0), U(10, kSharingOff), T(5)},
         AwayPhase::locking(R::stopSharing), std::nullopt},
        {"clock behind arming never covers", {U(100), T(50)}, AwayPhase::armedPresent(), std::nullopt},
        {"turnOff while present: off", {U(0), O(1)}, AwayPhase::off(), std::nullopt},
        {"turnOff while covered: lock touched, covering", {U(0), C(1), O(2)}, AwayPhase::locking(R::touched),
         R::touched, true},
        {"coverNow with NaN does nothing", {U(0), C(kNaN)}, AwayPhase::armedPresent(), std::nullopt},
    };
    for (const auto& s : scripts) {
        SCOPED_TRACE(s.name);
        AwayModeMachine m;
        // Overwritten by each step, so after the loop it holds the result of the last one. A step
        // without an effect resets it to nullopt.
        std::optional<AwayEffect> effect;
        for (const auto& step : s.steps) effect = run(m, step);
        EXPECT_EQ(m.phase, s.phase);
        EXPECT_EQ(effect, s.lastEffect ? std::optional<AwayEffect>(AwayEffect{*s.lastEffect}) : std::nullopt);
        // Checked apart from the phase, because the same locking phase occurs with and without a
        // cover, depending on whether the screen was covered before or the reason itself asks for
        // it.
        EXPECT_EQ(m.lockCovers, s.covers);
    }
}

// NaN, infinity and negative times must be rejected before anything is stored, otherwise later
// differences such as now minus the arming time would be meaningless. Zero is the lowest usable
// time and must not be mistaken for "not set".
TEST(AwayModeMachine, UnusableTimesChangeNothingAndZeroIsAccepted) {
    for (const double now : {kNaN, std::numeric_limits<double>::infinity(), -1.0}) {
        SCOPED_TRACE(now);
        AwayModeMachine m;
        EXPECT_EQ(m.update(good(), now), std::nullopt);
        EXPECT_EQ(m, AwayModeMachine{});  // not even the conditions are stored
        // Arms the machine at a usable time first, so that the bad tick has a running countdown it
        // could disturb.
        m.update(good(), 1);
        const auto armed = m;
        EXPECT_EQ(m.tick(now), std::nullopt);
        EXPECT_EQ(m, armed);
    }
    AwayModeMachine m;
    m.update(good(), 0);
    EXPECT_EQ(m.phase, AwayPhase::armedPresent());
    EXPECT_EQ(m.conditions, good());
}

// Checks the values that other parts read from the phase. The wire has only three words, so
// locking and lockFailed are sent as covered or armed, depending on whether a cover is up. A
// failed lock keeps its cover but stops holding the display awake.
TEST(AwayModeMachine, DerivedValuesByPhase) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        AwayModeState wire;
        bool cover, display;
        HostAwayReadout::Phase readout;
    };
    const Case cases[] = {
        {"off", {}, AwayModeState::off, false, false, HostAwayReadout::Phase::off},
        {"armedPresent", {U(0)}, AwayModeState::armed, false, true, HostAwayReadout::Phase::armed},
        {"armedCovered", {U(0), C(1)}, AwayModeState::covered, true, true, HostAwayReadout::Phase::covered},
        {"locking, covering", {U(0), C(1), I(2)}, AwayModeState::covered, true, true, HostAwayReadout::Phase::locking},
        {"locking, uncovered", {U(0), U(1, kSharingOff)}, AwayModeState::armed, false, true,
         HostAwayReadout::Phase::locking},
        {"lockFailed, covering", {U(0), C(1), I(2), T(4)}, AwayModeState::covered, true, false,
         HostAwayReadout::Phase::lockFailed},
        {"lockFailed, uncovered", {E(R::phoneRequest, 0), T(2)}, AwayModeState::armed, false, false,
         HostAwayReadout::Phase::lockFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AwayModeMachine m;
        // The effects are dropped on purpose; only the state that the steps leave behind matters
        // here.
        for (const auto& step : c.steps) run(m, step);
        EXPECT_EQ(m.wireState(), c.wire);
        EXPECT_EQ(m.wantsCover(), c.cover);
        EXPECT_EQ(m.holdsDisplayAwake(), c.display);
        EXPECT_EQ(m.readoutPhase(), c.readout);
    }
}

// Each row breaks one requirement of good() and names the reason expected for it. The local alias
// U hides the helper function U() in this test, so steps can't be built here.
TEST(AwayModeMachine, UnavailableReasonsInOrder) {
    using U = AwayUnavailableReason;
    struct Case {
        void (*change)(AwayConditions&);
        std::optional<U> reason;
    };
    const Case cases[] = {
        {[](AwayConditions&) {}, std::nullopt},
        {[](AwayConditions& c) { c.inputMonitoring = false; }, U::needsInputMonitoring},
        {[](AwayConditions& c) {
             // Two requirements fail at once, which fixes their order: missing sharing is reported
             // before the locked screen.
             c.sharingActive = false;
             c.screenLocked = true;
         },
         U::sharingOff},
        {[](AwayConditions& c) { c.screenLocked = true; }, U::macLocked},
        {[](AwayConditions& c) { c.accessibility = false; }, U::needsAccessibility},
        {[](AwayConditions& c) { c.managed = true; }, U::managed},
        {[](AwayConditions& c) { c.onACPower = false; }, U::onBattery},
        {[](AwayConditions& c) { c.safeMode = true; }, U::safeMode},
        {[](AwayConditions& c) { c.recoveryRunning = false; }, U::needsRecovery},
        {[](AwayConditions& c) { c.recoveryRecordReady = false; }, U::needsRecoveryRecord},
        {[](AwayConditions& c) {
             // Being disabled is not a reason for being unavailable, and neither is a charge of 3
             // % while AC power is still connected.
             c.enabled = false;
             c.phoneConnected = true;
             c.batteryPercent = 3;
         },
         std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(AwayModeMachine::unavailableReason(with(c.change)), c.reason);
}

TEST(AwayModeMachine, StateWordsDecodeOnlyTheirOwnText) {
    // Each state has to survive the way to text and back, so both tables must be changed together.
    for (const auto state : {AwayModeState::off, AwayModeState::armed, AwayModeState::covered}) {
        EXPECT_EQ(awayModeStateFromText(awayModeStateText(state)), state);
    }
    // Matching is exact: a capital letter already makes it another word, which gives nullopt and
    // not a default state.
    EXPECT_EQ(awayModeStateFromText("Armed"), std::nullopt);
    EXPECT_EQ(awayModeStateFromText(""), std::nullopt);
    EXPECT_EQ(awayEndReasonText(AwayEndReason::relaunchedAfterExit), "relaunchedAfterExit");
    EXPECT_EQ(awayUnavailableReasonText(AwayUnavailableReason::needsRecoveryRecord), "needsRecoveryRecord");
}

}  // namespace
}  // namespace morlane
