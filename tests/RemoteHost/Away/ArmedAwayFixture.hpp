#pragma once

// Stand-ins that arm away mode at once, and the controller's dependencies built on them and on a
// manual clock. No test framework: the bench uses them too.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/ManualExecutor.hpp"
#include "RemoteHost/Away/AwayModeController.hpp"

namespace morlane::awaytesting {

// A session whose lock service takes the request but never confirms it.
struct SilentLocker final : HostScreenLocking {
    bool requestLock() override { return true; }
    bool isLocked() override { return false; }
};

// An input watch that installs at once and never reports input.
struct QuietMonitor final : AwayInputMonitoring {
    bool running = false;
    bool isRunning() const override { return running; }
    void start(std::function<void()>) override { running = true; }
    void stop() override { running = false; }
};

// A host whose every condition arms away mode (sharing, the phone connected); it keeps the log
// lines.
struct ArmingHost final : AwayModeHost {
    AwayConditions awayConditions() override {
        AwayConditions c;
        c.enabled = c.sharingWanted = c.sharingActive = c.accessibility = c.phoneConnected = c.recoveryRunning = true;
        return c;
    }
    void awayStateChanged() override {}
    void awayWillRequestLock() override {}
    void awayLog(const std::string& line) override { lines.push_back(line); }
    std::vector<std::string> lines;
};

// The controller's dependencies: the stand-ins above, on mains power and unmanaged, ticking on
// `main`, whose clock reads `clockOffset` seconds more than its own time.
inline AwayModeController::Dependencies armedDependencies(ManualExecutor& main, double clockOffset = 0) {
    AwayModeController::Dependencies d;
    d.locker = std::make_shared<SilentLocker>();
    d.power = [] { return HostPowerSnapshot{}; };
    d.isManaged = [] { return false; };
    d.inputMonitor = std::make_shared<QuietMonitor>();
    d.ticker = std::make_shared<ExecutorAwayTicker>(main);
    d.now = [&main, clockOffset] { return std::chrono::duration<double>(main.now()).count() + clockOffset; };
    d.wallClock = [] { return std::chrono::system_clock::now(); };
    return d;
}

}  // namespace morlane::awaytesting
