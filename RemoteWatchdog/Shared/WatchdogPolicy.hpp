#pragma once

#include <optional>
#include <string>

#include "RemoteWatchdog/Shared/WatchdogRecords.hpp"

namespace morlane::watchdog {

// One tick's facts, gathered by the supervisor.
struct WatchdogObservation {
    std::optional<HostRunRecord> record;
    std::string ownedBundlePath;
    bool recordProcessAlive = false;   // the record's pid runs the record's executable
    bool recordProcessTraced = false;  // a debugger is attached to it
    bool otherInstanceRunning = false;
    std::string bootSession;           // read once at the helper's start
    WallTime now = 0;
    double uptime = 0;                 // uptimeSeconds(), the clock of heartbeatUptime
    bool shuttingDown = false;         // shutting down, or a relaunch is still under way
    bool hangKillIssued = false;       // the hang kill went to the record's launch
    std::optional<std::string> hangNoteLaunchID;
};

struct WatchdogDecision {
    enum class Action { killHungHost, relaunch, relaunchInSafeMode, stayStopped, nothing };
    Action action = Action::nothing;
    pid_t pid = 0;                   // killHungHost
    ExitKind kind = ExitKind::crash;  // relaunch, relaunchInSafeMode, stayStopped

    static WatchdogDecision none() { return {}; }
    bool operator==(const WatchdogDecision&) const = default;
};

// The helper's judgement: a pure function of the observation and the ledger it updates.
struct WatchdogPolicy {
    double hangTimeout = 45;
    double curtainHangTimeout = 6;
    int crashLoopLimit = 3;
    double crashLoopWindow = 300;

    WatchdogDecision decide(const WatchdogObservation& observation, WatchdogLedger& ledger) const;
};

}  // namespace morlane::watchdog
