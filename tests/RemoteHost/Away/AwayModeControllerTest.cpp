/*
 * Runs the away mode controller against a fake host, lock service and input watch, all on a manual
 * clock. The tests set conditions on the fakes, call refresh() or advance the clock, and then read
 * the phase, the calls the fakes counted and what the host was told. They centre on one rule: a
 * cover that is up comes down only when the screen is locked or the cover was refused, and a quit
 * must wait for that lock.
 */
#include "RemoteHost/Away/AwayModeController.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Foundation/ManualExecutor.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;
using Case = AwayPhase::Case;
using Origin = AwayModeController::QuitOrigin;

// Hands out whatever conditions the test has set and records what the controller reports. The
// controller is asked about the cover from inside the notification, so coverSeen also catches a
// state that lasts only for a moment.
struct FakeHost final : AwayModeHost {
    AwayConditions conditions;
    int stateChanges = 0;
    int willLock = 0;
    std::vector<std::string> lines;
    std::vector<std::string> errors;
    std::vector<bool> coverSeen;  // wantsCover at each state change
    std::function<bool()> wantsCover;
    AwayConditions awayConditions() override { return conditions; }
    void awayStateChanged() override {
        ++stateChanges;
        if (wantsCover) coverSeen.push_back(wantsCover());
    }
    void awayWillRequestLock() override { ++willLock; }
    void awayLog(const std::string& line) override { lines.push_back(line); }
    void awayLogError(const std::string& line) override { errors.push_back(line); }
    bool logged(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
};

// Accepting a request and being locked are separate switches, so a test can have a service that
// takes the request and never locks.
struct FakeLocker final : HostScreenLocking {
    bool accepts = true;
    bool locked = false;
    int requests = 0;
    bool requestLock() override {
        ++requests;
        return accepts;
    }
    bool isLocked() override { return locked; }
};

struct FakeMonitor final : AwayInputMonitoring {
    bool installs = true;
    bool running = false;
    int starts = 0;
    int stops = 0;
    std::function<void()> handler;
    bool isRunning() const override { return running; }
    void start(std::function<void()> onLocalInput) override {
        ++starts;
        // A failed installation shows only in isRunning() staying false; the controller gets no
        // other sign of it.
        if (!installs) return;
        running = true;
        handler = std::move(onLocalInput);
    }
    void stop() override {
        ++stops;
        running = false;
        // Drops the callback, so a test may call handler only while the watch is running.
        handler = nullptr;
    }
};

class AwayModeControllerTest : public ::testing::Test {
protected:
    // Sets every condition that away mode needs, so the first refresh arms it. A test then takes
    // away the one it is about.
    AwayModeControllerTest() {
        AwayModeController::Dependencies d;
        d.locker = locker;
        d.power = [this] { return power; };
        d.isManaged = [] { return false; };
        d.inputMonitor = monitor;
        d.ticker = std::make_shared<ExecutorAwayTicker>(main);
        // Starts at 1000 s, and the cover time is reckoned from this clock.
        d.now = [this] { return std::chrono::duration<double>(main.now()).count() + 1000; };
        d.wallClock = [this] {
            return AwayModeController::Date{} + 1000000s +
                   std::chrono::duration_cast<AwayModeController::Date::duration>(main.now());
        };
        controller = AwayModeController::create(d);
        host->wantsCover = [this] { return controller->wantsCover(); };
        controller->setHost(host);
        host->conditions.enabled = true;
        host->conditions.sharingWanted = true;
        host->conditions.sharingActive = true;
        host->conditions.accessibility = true;
        host->conditions.phoneConnected = true;
        host->conditions.recoveryRunning = true;
    }

    // The assertion leaves only this function, so a failure here is reported but the calling test
    // goes on.
    void arm(bool covered) {
        controller->refresh();
        ASSERT_EQ(controller->phase().kind, Case::armedPresent);
        if (covered) controller->coverNow();
    }

    // Quits and runs the ticker until the reply comes (or `limit` passes).
    std::optional<bool> quit(Origin origin, std::chrono::milliseconds limit = 5s) {
        std::optional<bool> answer;
        if (!controller->prepareForQuit([&answer](bool q) { answer = q; }, origin)) return true;
        for (auto waited = 0ms; !answer && waited < limit; waited += 100ms) main.advance(100ms);
        return answer;
    }

    // Comes first because the ticker and the clocks refer to it. The controller, declared last, is
    // destroyed before everything it uses.
    ManualExecutor main;
    HostPowerSnapshot power;
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    std::shared_ptr<FakeLocker> locker = std::make_shared<FakeLocker>();
    std::shared_ptr<FakeMonitor> monitor = std::make_shared<FakeMonitor>();
    std::shared_ptr<AwayModeController> controller;
};

TEST_F(AwayModeControllerTest, QuitWhileOffGoesAtOnceAndNeverReplies) {
    host->conditions.enabled = false;
    controller->refresh();
    bool replied = false;
    // False means that the quit may go ahead at once and the callback is not used; true means that
    // the answer comes later through the callback.
    EXPECT_FALSE(controller->prepareForQuit([&](bool) { replied = true; }));
    main.advance(5s);
    EXPECT_FALSE(replied);
    EXPECT_EQ(locker->requests, 0);
}

TEST_F(AwayModeControllerTest, QuitWaitsForTheLockAtMostTwoSeconds) {
    // Each row gives the way the quit starts and how the lock service behaves, then whether the
    // quit goes through and the phase one second after the answer is checked.
    struct Row {
        const char* name;
        bool covered;
        Origin origin;
        bool accepts;
        bool lockWithin2s;
        bool quits;
        Case after;
    };
    // An unconfirmed lock cancels a quit by the user only if a lock service took the request. A
    // quit by the session, or one with no lock service to wait for, goes ahead, and the cover
    // stays wanted until the end.
    const Row rows[] = {
        {"covered, locked in time", true, Origin::user, true, true, true, Case::off},
        {"covered, never locked: cancelled, cover stays", true, Origin::user, true, false, false, Case::lockFailed},
        // Off by the 2 s rule, then armed again by the next refresh, as away mode is still on.
        {"present, never locked: cancelled", false, Origin::user, true, false, false, Case::armedPresent},
        {"covered, SIGTERM, never locked: quits after the wait", true, Origin::session, true, false, true, Case::lockFailed},
        {"covered, no lock service: the user's quit goes ahead", true, Origin::user, false, false, true, Case::lockFailed},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        *this->host = FakeHost{};
        host->conditions = {};
        host->conditions.enabled = host->conditions.sharingWanted = host->conditions.sharingActive = true;
        host->conditions.accessibility = host->conditions.phoneConnected = host->conditions.recoveryRunning = true;
        host->wantsCover = [this] { return controller->wantsCover(); };
        locker->accepts = row.accepts;
        locker->locked = false;
        locker->requests = 0;
        // Each row gets a new controller and input watch, so no phase or pending quit passes from
        // one row to the next.
        controller = nullptr;
        AwayModeController::Dependencies d;
        d.locker = locker;
        d.power = [this] { return power; };
        d.isManaged = [] { return false; };
        d.inputMonitor = monitor = std::make_shared<FakeMonitor>();
        d.ticker = std::make_shared<ExecutorAwayTicker>(main);
        // The executor's time keeps running from row to row. Taking off the start lets each
        // controller begin at 1000 s again.
        const auto start = main.now();
        d.now = [this, start] { return std::chrono::duration<double>(main.now() - start).count() + 1000; };
        controller = AwayModeController::create(d);
        controller->setHost(host);
        arm(row.covered);

        std::optional<bool> answer;
        ASSERT_TRUE(controller->prepareForQuit([&answer](bool q) { answer = q; }, row.origin));
        EXPECT_EQ(locker->requests, 1);
        EXPECT_EQ(controller->phase(), AwayPhase::locking(AwayEndReason::quit));
        // A second quit while one waits: only the first reply is answered.
        int second = 0;
        EXPECT_TRUE(controller->prepareForQuit([&second](bool) { ++second; }, Origin::user));
        // The lock changes at 1.5 s and the answer is read at 2.5 s, on either side of the
        // two-second limit. Even without a lock service the answer does not come early.
        main.advance(1500ms);
        EXPECT_FALSE(answer.has_value()) << "answered before the 2 s wait";
        if (row.lockWithin2s) locker->locked = true;
        main.advance(1s);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, row.quits);
        EXPECT_EQ(second, 0);
        EXPECT_EQ(host->logged("Away mode: Quit cancelled while the lock is unconfirmed"), !row.quits);
        if (!row.lockWithin2s) locker->locked = false;
        // Gives the controller time to settle after the answer, which is when the uncovered row
        // arms again.
        main.advance(1s);
        EXPECT_EQ(controller->phase().kind, row.after);
        EXPECT_EQ(controller->wantsCover(), row.after == Case::lockFailed);
    }
}

TEST_F(AwayModeControllerTest, LocalInputMovesTheCoverTimeButTellsTheHostOnlyOnItsFiveSecondStep) {
    arm(false);
    ASSERT_TRUE(monitor->running);
    const int changes = host->stateChanges;
    const auto firstCover = controller->readout(false).coversAt;
    // Cover is due 120 s after the last input, at 1120 s. Input at 1001 s moves it to 1121 s,
    // within the same five-second step, so the host is not told. Input at 1006 s moves it to 1126
    // s, in the next step, and the host is told once.
    ASSERT_TRUE(firstCover);
    // 1000 s + 120 s sits on a step edge: input within the next 5 s stays on the step after it.
    main.advance(1s);
    monitor->handler();
    const auto moved = controller->readout(false).coversAt;
    ASSERT_TRUE(moved);
    EXPECT_NEAR(std::chrono::duration<double>(*moved - *firstCover).count(), 1.0, 0.01);
    EXPECT_EQ(host->stateChanges, changes);
    main.advance(5s);
    monitor->handler();
    EXPECT_EQ(host->stateChanges, changes + 1);
}

TEST_F(AwayModeControllerTest, TheMonitorStartsOnceStopsOnceAndFailingIsReportedOnce) {
    arm(false);
    controller->refresh();
    // The second refresh finds the watch running and must not install it again, and likewise the
    // later pair of refreshes stops it only once.
    EXPECT_EQ(monitor->starts, 1);
    host->conditions.enabled = false;
    controller->refresh();  // armedPresent, no longer enabled: off
    controller->refresh();
    EXPECT_EQ(controller->phase().kind, Case::off);
    EXPECT_EQ(monitor->stops, 1);

    monitor->installs = false;
    host->conditions.enabled = true;
    controller->refresh();
    controller->refresh();
    EXPECT_EQ(controller->unavailable(), AwayUnavailableReason::needsInputMonitoring);
    // Both refreshes fail to install the watch, but the log gets one line, because the reason has
    // not changed between them.
    EXPECT_EQ(std::count_if(host->lines.begin(), host->lines.end(),
                            [](const std::string& l) { return l.find("Away mode unavailable") != std::string::npos; }),
              1);
}

TEST_F(AwayModeControllerTest, WithTheHostGoneACoveredMachineLocksAndAnUncoveredOneEnds) {
    for (const bool covered : {true, false}) {
        SCOPED_TRACE(covered ? "covered" : "present");
        // Brings the controller back to off, as the covered row leaves it in the locking phase.
        controller->refuseUncommittedCover();
        host = std::make_shared<FakeHost>();
        FakeHost keep = *host;
        keep.conditions.enabled = keep.conditions.sharingWanted = keep.conditions.sharingActive = true;
        keep.conditions.accessibility = keep.conditions.phoneConnected = keep.conditions.recoveryRunning = true;
        *host = keep;
        controller->setHost(host);
        arm(covered);
        // Releases the last owner of the host. The controller does not keep it alive, and finds it
        // gone at the next refresh.
        host.reset();
        const int before = locker->requests;
        controller->refresh();
        // With no host to ask, a covered machine is treated as if it had been touched and gets
        // locked, while an uncovered one has nothing to protect and simply ends.
        EXPECT_EQ(controller->phase(), covered ? AwayPhase::locking(AwayEndReason::touched) : AwayPhase::off());
        EXPECT_EQ(locker->requests, before + (covered ? 1 : 0));
    }
}

TEST_F(AwayModeControllerTest, ARefusedCoverDropsAwayModeAtOnce) {
    arm(true);
    EXPECT_TRUE(controller->wantsCover());
    controller->refuseUncommittedCover();
    EXPECT_EQ(controller->phase().kind, Case::off);
    EXPECT_FALSE(controller->wantsCover());
    EXPECT_FALSE(monitor->running);
    // Nothing is left scheduled on the executor, so the ticker has stopped along with the phase.
    EXPECT_EQ(main.pendingCount(), 0u) << "the ticker still runs";
    // The host was told after the phase changed, so what it read at the last notification was
    // already the lowered cover.
    EXPECT_EQ(host->coverSeen.back(), false);
}

// After a run that ended under the cover, the lock at launch: the cover goes up only when a lock
// service took the request, so a session that nothing locks is never left covered.
TEST_F(AwayModeControllerTest, TheLockAtLaunchRaisesNoCoverWhenNoLockServiceAnswers) {
    // The lock at launch works with away mode switched off, since it follows from the previous run
    // and not from the present settings.
    host->conditions.enabled = false;
    for (const bool accepts : {true, false}) {
        SCOPED_TRACE(accepts ? "a lock service answers" : "none answers");
        // Ends the locking phase that the first row leaves behind, before the records are emptied,
        // so that its notification is not counted in this row.
        controller->refuseUncommittedCover();
        host->coverSeen.clear();
        host->errors.clear();
        locker->accepts = accepts;
        controller->end(AwayEndReason::relaunchedAfterExit);
        if (accepts) {
            EXPECT_EQ(controller->phase(), AwayPhase::locking(AwayEndReason::relaunchedAfterExit));
            ASSERT_FALSE(host->coverSeen.empty());
            // No notification saw the cover down, so there is no gap between the start of the lock
            // and the cover.
            EXPECT_TRUE(std::find(host->coverSeen.begin(), host->coverSeen.end(), false) == host->coverSeen.end());
            EXPECT_TRUE(host->errors.empty());
        } else {
            EXPECT_EQ(controller->phase().kind, Case::off);
            // The cover was not wanted at any notification, not even briefly before the refusal.
            // The list may also be empty here.
            EXPECT_TRUE(std::find(host->coverSeen.begin(), host->coverSeen.end(), true) == host->coverSeen.end());
            EXPECT_EQ(host->errors.size(), 1u);
            // Nothing holds a quit then.
            EXPECT_FALSE(controller->prepareForQuit([](bool) {}));
        }
    }
}

}  // namespace
}  // namespace morlane
