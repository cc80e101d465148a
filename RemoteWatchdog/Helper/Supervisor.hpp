#pragma once

#include <memory>
#include <optional>
#include <vector>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "Foundation/Clock.hpp"
#include "Foundation/Log.hpp"
#include "RemoteWatchdog/Helper/Relauncher.hpp"
#include "RemoteWatchdog/Shared/WatchdogPolicy.hpp"

namespace morlane::watchdog {

// The helper's working part: every tick reads the host's files, judges the host through the
// policy, keeps the ledger and carries out the decision. Single-threaded; driven by the loop.
class Supervisor {
public:
    // Nothing when the helper is not inside an install folder with a bundle identifier.
    static std::unique_ptr<Supervisor> make(const std::string& executablePath, const Clock& clock);

    struct TickResult {
        bool exitForUpdate = false;
        double nextTickAfter = 2;  // seconds
        pid_t watch = 0;           // the live host's pid to watch for its exit, or 0
    };
    TickResult tick();

    // Runs a relaunch step that is due now; the monotonic time it next needs waking, if any.
    void runDueRelaunch();
    std::optional<double> nextRelaunchStep() const { return relauncher_->nextDue(); }

    // The machine is powering off: no relaunch from now on.
    void setShuttingDown() {
        if (!shuttingDown_) log_.notice("The computer is powering off; the host will not be relaunched");
        shuttingDown_ = true;
    }
    const WatchdogFiles& files() const { return files_; }
    const std::string& bundlePath() const { return bundle_; }

private:
    explicit Supervisor(const Clock& clock) : clock_(&clock) {}
    bool otherInstanceRunning(pid_t recordPid) const;
    int spawnHost(const std::vector<std::string>& arguments);

    const Clock* clock_;
    std::string executable_;
    std::optional<struct stat> identity_;
    std::string bundle_;
    WatchdogFiles files_;
    std::string bootSession_;
    WatchdogLedger ledger_;
    WatchdogPolicy policy_;
    std::optional<std::string> hangKillIssuedFor_;
    bool shuttingDown_ = false;
    // The launch whose silence under the away cover was logged: once per launch.
    std::optional<std::string> awayCoverLoggedFor_;
    // The live host's display and session variables, handed on to a relaunched host.
    std::vector<std::string> hostEnvironment_;
    pid_t environmentOf_ = 0;
    std::unique_ptr<Relauncher> relauncher_;
    Log log_{"Watchdog"};
};

}  // namespace morlane::watchdog
