/*
 * Builds a host model whose watchdog says the last run ended under the away cover, and checks that
 * construction asks for a lock and covers the screen only if the lock was accepted and the cover
 * could be recorded. Each table row gets a fresh harness; the locker, run record and curtain are
 * shared between test and model, so their counters can be read afterwards. The row then asks the
 * model to quit and, where the quit has to wait, reports the screen locked between two clock
 * steps.
 */
#include <gtest/gtest.h>

#include "ModelTestSupport.hpp"
#include "RemoteHost/Model/ControllerAwayMode.hpp"
#include "tests/RemoteHost/Away/ArmedAwayFixture.hpp"

namespace morlane::testing {
namespace MORLANE_FILE_NAMESPACE {

// Accepting a request does not lock anything: the test sets locked itself to play the moment the
// screen really locks.
struct AwayLocker final : HostScreenLocking {
    bool accepts = true;
    bool locked = false;
    int requests = 0;
    bool requestLock() override {
        ++requests;
        return accepts;
    }
    bool isLocked() override { return locked; }
};

// A run record that says the last run ended with the away cover up.
struct CoverReporter final : HostWatchdogReporter {
    // False plays a run record that cannot be written; the attempt still lands in recorded.
    bool saves = true;
    std::vector<bool> recorded;
    void persist() override {}
    void scheduleHeartbeat() override {}
    HostLaunchAssessment assessment() const override {
        HostLaunchAssessment a;
        a.awayCoverWasUp = true;
        return a;
    }
    void resetCrashLoop(double) override {}
    void markCleanExit() override {}
    void setCurtainUp(bool) override {}
    bool setAwayCoverUp(bool up) override {
        recorded.push_back(up);
        return saves;
    }
    std::function<bool(double)> hangHandler() override { return [](double) { return false; }; }
};

struct CoverCurtain final : HostCurtain {
    std::vector<bool> shown;
    void showAwayCover(bool up, bool) override { shown.push_back(up); }
};

bool logged(RemoteHostModel& m, HostEventLog::Kind kind, const std::string& text) {
    for (const auto& e : m.events().entries()) {
        if (e.kind == kind && e.message == text) return true;
    }
    return false;
}

// Looks at the whole history, so a cover that went up and came down again still counts.
bool everUp(const std::vector<bool>& shown) { return std::find(shown.begin(), shown.end(), true) != shown.end(); }

// The lock at launch after a run that ended under the away cover, and the quit that waits for it.
TEST(RemoteHostModelAway, TheLockAtLaunchCoversOnlyWhenALockServiceTakesIt) {
    struct Row {
        const char* name;
        bool lockService;
        bool recordSaves;
        bool covered;
        bool quitWaits;
    };
    const Row rows[] = {
        {"a lock service answers", true, true, true, true},
        {"no lock service answers: no cover, and quit goes at once", false, true, false, false},
        {"the cover cannot be recorded: refused", true, false, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ModelHarness t;
        auto locker = std::make_shared<AwayLocker>();
        locker->accepts = row.lockService;
        AwayModeController::Dependencies d;
        d.locker = locker;
        d.power = [] { return HostPowerSnapshot{}; };
        d.isManaged = [] { return false; };
        d.inputMonitor = std::make_shared<awaytesting::QuietMonitor>();
        d.ticker = std::make_shared<ExecutorAwayTicker>(t.h.main);
        // Follows the harness's manual clock, so away timing moves only when the test moves it.
        d.now = [&t] { return std::chrono::duration<double>(t.h.main.now()).count() + 100; };
        d.wallClock = [] { return std::chrono::system_clock::now(); };
        auto services = t.services.make();
        auto reporter = std::make_shared<CoverReporter>();
        reporter->saves = row.recordSaves;
        auto curtain = std::make_shared<CoverCurtain>();
        services.watchdog = reporter;
        services.curtain = curtain;
        services.away = std::make_shared<ControllerAwayMode>(AwayModeController::create(d));
        // The launch lock has been requested by the time build returns, so every service has to be
        // configured above this line.
        auto& m = t.build(std::move(services));

        EXPECT_TRUE(logged(m, HostEventLog::Kind::recovery, "Locking after an unexpected exit while Away mode covered the screen"));
        EXPECT_EQ(locker->requests, 1);
        EXPECT_EQ(everUp(curtain->shown), row.covered);
        // Together with the line above this tells a cover that is still up from one raised and
        // dropped again: a covered row must end on true.
        EXPECT_EQ(!curtain->shown.empty() && curtain->shown.back(), row.covered);
        EXPECT_EQ(m.viewState().away.available, false);
        if (!row.lockService) {
            EXPECT_TRUE(std::any_of(m.events().entries().begin(), m.events().entries().end(),
                                    [](const HostEventLog::Entry& e) { return e.kind == HostEventLog::Kind::error; }));
        }
        if (!row.recordSaves) {
            EXPECT_TRUE(logged(m, HostEventLog::Kind::curtain, "Away mode: Cover refused: recovery record could not be saved"));
        }

        std::optional<bool> answer;
        EXPECT_EQ(m.prepareForQuit([&answer](bool q) { answer = q; }, true), row.quitWaits);
        if (row.quitWaits) {
            // One second passes with the screen unlocked, then the lock is reported, and the next
            // second must bring the answer.
            t.advance(1);
            locker->locked = true;
            t.advance(1);
            EXPECT_EQ(answer, std::optional<bool>(true));
        }
    }
}

}  // namespace
}  // namespace morlane::testing
