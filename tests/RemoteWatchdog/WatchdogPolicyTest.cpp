/*
 * Feeds hand-built observations and ledgers to WatchdogPolicy::decide and checks both the returned
 * decision and what it did to the ledger, which it updates in place. A live host can only lead to
 * a hang kill, judged by uptime since the last heartbeat; an ended one can lead to a relaunch,
 * judged by the wall times of earlier exits. The helpers build a quiet baseline of one host, one
 * bundle and one boot, and each case changes just the facts it is about.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>

#include "Foundation/Clock.hpp"
#include "RemoteWatchdog/Shared/WatchdogPolicy.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;
using namespace morlane::watchdog;
using Action = WatchdogDecision::Action;

// Wall times are seconds since the Unix epoch, with fractions allowed.
constexpr WallTime kT0 = 1714979289;
const std::string kBoot = "boot-1";
const std::string kBundle = "/opt/Example";

// The heartbeat uptime of 1000 is the zero point for silence: observation() adds its silence to
// the same number.
HostRunRecord record(const std::string& launch = "L1") {
    HostRunRecord r;
    r.pid = 500;
    r.launchID = launch;
    r.bootSession = kBoot;
    r.executablePath = kBundle + "/bin/morlane";
    r.startedAt = kT0;
    r.heartbeatAt = kT0;
    r.heartbeatUptime = 1000;
    return r;
}

// Silence moves only the uptime and now moves only the wall clock, so a case can shift one without
// the other.
WatchdogObservation observation(bool alive, double silence = 0, WallTime now = kT0) {
    WatchdogObservation o;
    o.record = record();
    o.ownedBundlePath = kBundle;
    o.recordProcessAlive = alive;
    o.bootSession = kBoot;
    o.now = now;
    o.uptime = 1000 + silence;
    return o;
}

// Already stamped with the observed boot, so decide keeps its contents instead of starting a fresh
// ledger.
WatchdogLedger ledgerOfThisBoot() {
    WatchdogLedger l;
    l.bootSession = kBoot;
    return l;
}

// The pid has to match the one in record(). The kind stays crash even for a hang kill; hang
// appears in the decision made once the process has ended.
WatchdogDecision kill() { return {Action::killHungHost, 500, ExitKind::crash}; }
WatchdogDecision act(Action a, ExitKind k = ExitKind::crash) { return {a, 0, k}; }

TEST(WatchdogPolicy, HangTest) {
    // The limits are 45 s, or 6 s with the curtain up, and silence must exceed them: uptime 1045 -
    // 1000 = 45 does nothing, 1045.001 kills. An unset away cover counts like one that is down. A
    // NaN heartbeat must not pass for a hang. "/opt/Example2" begins with the owned path as text,
    // so ownership has to be compared by whole path components.
    const struct {
        const char* name;
        std::function<void(WatchdogObservation&)> change;
        WatchdogDecision expected;
    } cases[] = {
        {"45 s silence", [](auto& o) { o.uptime = 1045; }, WatchdogDecision::none()},
        {"a little over 45 s", [](auto& o) { o.uptime = 1045.001; }, kill()},
        {"curtain, 6 s", [](auto& o) { o.uptime = 1006; o.record->curtainUp = true; }, WatchdogDecision::none()},
        {"curtain, over 6 s", [](auto& o) { o.uptime = 1006.001; o.record->curtainUp = true; }, kill()},
        {"traced", [](auto& o) { o.uptime = 1e6; o.recordProcessTraced = true; }, WatchdogDecision::none()},
        {"clean exit said", [](auto& o) { o.uptime = 1e6; o.record->cleanExit = true; }, WatchdogDecision::none()},
        {"away cover up", [](auto& o) { o.uptime = 1e6; o.record->awayCoverUp = true; }, WatchdogDecision::none()},
        {"away cover down", [](auto& o) { o.uptime = 1e6; o.record->awayCoverUp = false; }, kill()},
        {"kill already sent", [](auto& o) { o.uptime = 1e6; o.hangKillIssued = true; }, WatchdogDecision::none()},
        {"heartbeat not a number", [](auto& o) { o.record->heartbeatUptime = std::numeric_limits<double>::quiet_NaN(); }, WatchdogDecision::none()},
        {"shutting down", [](auto& o) { o.uptime = 1e6; o.shuttingDown = true; }, WatchdogDecision::none()},
        {"no record", [](auto& o) { o.record.reset(); }, WatchdogDecision::none()},
        {"record of another boot", [](auto& o) { o.uptime = 1e6; o.record->bootSession = "boot-0"; }, WatchdogDecision::none()},
        {"sibling bundle", [](auto& o) { o.uptime = 1e6; o.record->executablePath = "/opt/Example2/bin/morlane"; }, WatchdogDecision::none()},
        {"bundle path spelt loosely", [](auto& o) { o.uptime = 1e6; o.ownedBundlePath = "/opt/./Example/"; }, kill()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = observation(true);
        c.change(o);
        auto ledger = ledgerOfThisBoot();
        EXPECT_EQ(WatchdogPolicy{}.decide(o, ledger), c.expected);
        // Even a kill decision leaves the ledger alone; the exit is counted later, when the
        // process is seen to be gone.
        EXPECT_EQ(ledger, ledgerOfThisBoot());
    }
}

TEST(WatchdogPolicy, ExitTest) {
    // An exit counts as a hang if the helper sent the kill, or if a hang note names this very
    // launch. A note for L0 says nothing about L1, which stays a crash.
    const struct {
        const char* name;
        std::function<void(WatchdogObservation&)> change;
        WatchdogDecision expected;
    } cases[] = {
        {"crash", [](auto&) {}, act(Action::relaunch)},
        {"after our hang kill", [](auto& o) { o.hangKillIssued = true; }, act(Action::relaunch, ExitKind::hang)},
        {"hang note of this launch", [](auto& o) { o.hangNoteLaunchID = "L1"; }, act(Action::relaunch, ExitKind::hang)},
        {"hang note of another launch", [](auto& o) { o.hangNoteLaunchID = "L0"; }, act(Action::relaunch)},
        {"clean quit", [](auto& o) { o.record->cleanExit = true; }, WatchdogDecision::none()},
        {"other instance runs", [](auto& o) { o.otherInstanceRunning = true; }, WatchdogDecision::none()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = observation(false);
        c.change(o);
        auto ledger = ledgerOfThisBoot();
        const auto decision = WatchdogPolicy{}.decide(o, ledger);
        EXPECT_EQ(decision, c.expected);
        // A clean quit or another running instance is not entered in the ledger at all, not even
        // as a handled launch.
        if (decision.action == Action::nothing) {
            EXPECT_EQ(ledger, ledgerOfThisBoot());
            continue;
        }
        EXPECT_EQ(ledger.handledLaunchID, "L1");
        EXPECT_EQ(ledger.lastExit, decision.kind);
        EXPECT_EQ(ledger.relaunches, 1);
        // The same ended launch on a later tick is counted once.
        const auto before = ledger;
        // handledLaunchID now equals the record's launch, and that is what keeps a dead host from
        // being relaunched on every tick.
        o.now += 1;
        EXPECT_EQ(WatchdogPolicy{}.decide(o, ledger), WatchdogDecision::none());
        EXPECT_EQ(ledger, before);
    }
}

TEST(WatchdogPolicy, CrashLoops) {
    // The third unexpected exit within 300 s brings safe mode, and the next one stops relaunching.
    // With exits at 0, 100 and 300, the first is exactly 300 s old and no longer counts, which
    // leaves two. With 0, -50 and 100, the entry at 0 is in the future when -50 is judged and
    // goes, so the exit at 100 is only the second.
    const struct {
        const char* name;
        std::vector<double> exitsAt;  // seconds after kT0, one launch each
        std::vector<Action> expected;
    } cases[] = {
        {"third inside the window", {0, 100, 200, 250}, {Action::relaunch, Action::relaunch, Action::relaunchInSafeMode, Action::stayStopped}},
        {"first exactly 300 s old", {0, 100, 300}, {Action::relaunch, Action::relaunch, Action::relaunch}},
        {"clock set back", {0, -50, 100}, {Action::relaunch, Action::relaunch, Action::relaunch}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ledger = ledgerOfThisBoot();
        WatchdogLedger atSafeMode;
        for (size_t i = 0; i < c.exitsAt.size(); ++i) {
            auto o = observation(false, 0, kT0 + c.exitsAt[i]);
            // Each exit needs its own launch ID, or decide would take it for one already handled.
            o.record->launchID = "L" + std::to_string(i);
            const auto before = ledger;
            EXPECT_EQ(WatchdogPolicy{}.decide(o, ledger).action, c.expected[i]) << i;
            if (c.expected[i] == Action::relaunchInSafeMode) {
                // The safe mode launch is itself the third relaunch, and the stop is recorded at
                // the same moment, so one more exit finds the loop already stopped.
                EXPECT_EQ(ledger.stoppedAt, o.now);
                EXPECT_EQ(ledger.safeModeLaunchedAt, o.now);
                EXPECT_EQ(ledger.relaunches, 3);
            }
            if (c.expected[i] == Action::stayStopped) {
                // While stopped, an exit is marked as handled and dated, but adds neither a
                // relaunch nor an entry to the window.
                EXPECT_EQ(ledger.relaunches, before.relaunches);
                EXPECT_EQ(ledger.unexpectedExits, before.unexpectedExits);
                EXPECT_EQ(ledger.handledLaunchID, o.record->launchID);
                EXPECT_EQ(ledger.lastExitAt, o.now);
            }
        }
        if (std::string(c.name) == "clock set back") {
            // The entry at 0 s lay after the clock's new now and was dropped.
            EXPECT_EQ(ledger.unexpectedExits, (std::vector<WallTime>{kT0 - 50, kT0 + 100}));
        }
    }
}

TEST(WatchdogPolicy, UserResumeLiftsTheStop) {
    // Only a reset later than the stop lifts it. At kT0 + 20 it equals stoppedAt and changes
    // nothing; at kT0 + 21 it clears the stop.
    const struct {
        const char* name;
        double resetAfterStop;
        Action next;
    } cases[] = {
        {"reset at the stop", 0, Action::stayStopped},
        {"reset a second later", 1, Action::relaunch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ledger = ledgerOfThisBoot();
        ledger.unexpectedExits = {kT0, kT0 + 10, kT0 + 20};
        ledger.relaunches = 3;
        ledger.stoppedAt = kT0 + 20;
        ledger.safeModeLaunchedAt = kT0 + 20;
        auto o = observation(false, 0, kT0 + 30);
        o.record->crashLoopResetAt = kT0 + 20 + c.resetAfterStop;
        EXPECT_EQ(WatchdogPolicy{}.decide(o, ledger).action, c.next);
        if (c.next == Action::relaunch) {
            EXPECT_EQ(ledger.stoppedAt, std::nullopt);
            EXPECT_EQ(ledger.safeModeLaunchedAt, std::nullopt);
            // Without the reset this would be the fourth exit within 300 s. The reset empties the
            // window, so only the new exit remains, while the relaunch total is not cleared and
            // goes from 3 to 4.
            EXPECT_EQ(ledger.unexpectedExits, std::vector<WallTime>{kT0 + 30});
            EXPECT_EQ(ledger.relaunches, 4);
        }
    }
}

TEST(WatchdogPolicy, BootSessionStartsAFreshLedger) {
    WatchdogLedger stopped = ledgerOfThisBoot();
    stopped.bootSession = "boot-0";
    stopped.stoppedAt = kT0;
    stopped.relaunches = 3;
    stopped.unexpectedExits = {kT0};
    // The ledger is replaced before any reason to do nothing takes effect: with no record, during
    // shutdown or beside a live host, the old stop and counts are gone even though the decision is
    // none.
    const struct {
        const char* name;
        WatchdogLedger ledger;
        std::function<void(WatchdogObservation&)> change;
    } cases[] = {
        {"ledger without boot session", WatchdogLedger{}, [](auto& o) { o.record.reset(); }},
        {"earlier boot, shutting down", stopped, [](auto& o) { o.shuttingDown = true; }},
        {"earlier boot, host alive", stopped, [](auto& o) { o.recordProcessAlive = true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ledger = c.ledger;
        auto o = observation(false);
        c.change(o);
        EXPECT_EQ(WatchdogPolicy{}.decide(o, ledger), WatchdogDecision::none());
        EXPECT_EQ(ledger, ledgerOfThisBoot());
    }
}

// The host stamps its heartbeat and the helper reads its uptime from the same clock: a machine
// that slept for an hour has not hung.
TEST(WatchdogPolicy, SleepIsNotSilence) {
    ManualClock clock;
    HostRunRecord r = record();
    r.beat(clock);
    clock.advance(std::chrono::seconds(2));
    clock.advanceAsleep(std::chrono::hours(1));
    clock.advance(std::chrono::seconds(2));
    auto o = observation(true);
    o.record = r;
    o.uptime = uptimeSeconds(clock);
    // The clock's wall date counts from a different epoch, so the constant shifts it to Unix time.
    o.now = clock.wallDate() + kUnixToReferenceDateSeconds;
    auto ledger = ledgerOfThisBoot();
    // Awake time since the beat is 2 + 2 = 4 s, since the hour asleep does not enter the uptime.
    // Another 42 s makes 46, just past the 45 s limit, and the same heartbeat now means a hang.
    EXPECT_EQ(WatchdogPolicy{}.decide(o, ledger), WatchdogDecision::none());
    clock.advance(std::chrono::seconds(42));
    o.uptime = uptimeSeconds(clock);
    EXPECT_EQ(WatchdogPolicy{}.decide(o, ledger), kill());
}

}  // namespace
