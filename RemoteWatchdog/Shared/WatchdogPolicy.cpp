/*
 * Chooses what to do about the host from one observation, changing nothing but the ledger, which
 * the caller saves. A live host is judged by the age of its heartbeat, a dead one by how it ended
 * and how many unexpected exits came before.
 */
#include "RemoteWatchdog/Shared/WatchdogPolicy.hpp"

namespace morlane::watchdog {

using Action = WatchdogDecision::Action;

WatchdogDecision WatchdogPolicy::decide(const WatchdogObservation& o, WatchdogLedger& ledger) const {
    // A new boot starts a new ledger, whatever else this tick sees.
    if (!ledger.bootSession || *ledger.bootSession != o.bootSession) {
        ledger = WatchdogLedger{};
        ledger.bootSession = o.bootSession;
    }
    if (o.shuttingDown || !o.record) return WatchdogDecision::none();
    const HostRunRecord& record = *o.record;
    // Uptime restarts with each boot, so a heartbeat from an earlier one cannot be compared.
    if (record.bootSession != o.bootSession) return WatchdogDecision::none();
    // The closing slash keeps "/opt/app" from matching a program under "/opt/app2".
    const std::string prefix = WatchdogFiles::normalized(o.ownedBundlePath) + "/";
    if (!WatchdogFiles::normalized(record.executablePath).starts_with(prefix)) return WatchdogDecision::none();

    // The user resumed sharing after a crash-loop stop.
    if (record.crashLoopResetAt && ledger.stoppedAt && *record.crashLoopResetAt > *ledger.stoppedAt) {
        ledger.stoppedAt.reset();
        ledger.safeModeLaunchedAt.reset();
        ledger.unexpectedExits.clear();
    }

    if (o.recordProcessAlive) {
        if (record.cleanExit || o.recordProcessTraced || o.hangKillIssued || record.awayCoverUp.value_or(false))
            return WatchdogDecision::none();
        const double limit = record.curtainUp ? curtainHangTimeout : hangTimeout;
        const double silence = o.uptime - record.heartbeatUptime;
        if (limit < silence) return {Action::killHungHost, record.pid, ExitKind::crash};
        return WatchdogDecision::none();
    }

    if (o.otherInstanceRunning || record.cleanExit) return WatchdogDecision::none();
    if (ledger.handledLaunchID && *ledger.handledLaunchID == record.launchID) return WatchdogDecision::none();
    // Marks the exit as counted. Otherwise each tick before the new host writes its record would
    // count it again.
    ledger.handledLaunchID = record.launchID;
    const ExitKind kind = (o.hangKillIssued || (o.hangNoteLaunchID && *o.hangNoteLaunchID == record.launchID))
                              ? ExitKind::hang
                              : ExitKind::crash;
    ledger.lastExit = kind;
    ledger.lastExitAt = o.now;
    if (ledger.stoppedAt) return {Action::stayStopped, 0, kind};

    std::vector<WallTime> kept;
    for (WallTime t : ledger.unexpectedExits)
        if (t <= o.now && o.now - t < crashLoopWindow) kept.push_back(t);
    kept.push_back(o.now);
    ledger.unexpectedExits = std::move(kept);
    ledger.lastRelaunchAt = o.now;
    ledger.relaunches += 1;
    // The count includes the exit just added. With a limit of 3, two exits in the window bring
    // plain relaunches and the third brings safe mode and sets stoppedAt.
    if (static_cast<int>(ledger.unexpectedExits.size()) < crashLoopLimit) return {Action::relaunch, 0, kind};
    ledger.stoppedAt = o.now;
    ledger.safeModeLaunchedAt = o.now;
    return {Action::relaunchInSafeMode, 0, kind};
}

}  // namespace morlane::watchdog
