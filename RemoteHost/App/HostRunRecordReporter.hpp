#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

#include "Foundation/Clock.hpp"
#include "Foundation/Executor.hpp"
#include "Foundation/RepeatingTimer.hpp"
#include "Foundation/SerialQueue.hpp"
#include "RemoteHost/Model/HostModelServices.hpp"
#include "RemoteWatchdog/Shared/WatchdogRecords.hpp"

namespace morlane {

// The application's half of the file protocol with the watchdog helper: keeps "host.json" (the run
// record and its heartbeat) current, reads what the previous run of this install left behind once
// at launch, and makes the hang handler that notes a hang in "hang.json" before ending the process.
// Lives on the main executor; every write of "host.json" runs on its own serial queue.
class HostRunRecordReporter final : public HostWatchdogReporter {
public:
    struct Facts {
        watchdog::WatchdogFiles files;
        std::string executablePath;
        std::string bootSession;
        pid_t pid = 0;
        // The launch asked for safe mode (--morlane-safe-mode).
        bool safeModeArgument = false;
        // The executable of a running process; none when it does not run.
        std::function<std::optional<std::string>(pid_t)> executableOf = watchdog::process::executablePath;
    };

    // The lock calls and process end the hang handler uses.
    struct HangCalls {
        std::function<bool()> requestLock;
        std::function<bool()> isLocked;
        std::function<void(double seconds)> wait;
        std::function<void()> terminate;
    };

    // Reads the previous run's files; writes nothing (the first write is persist()).
    HostRunRecordReporter(Executor& main, const Clock& clock, Facts facts);
    ~HostRunRecordReporter() override;
    HostRunRecordReporter(const HostRunRecordReporter&) = delete;
    HostRunRecordReporter& operator=(const HostRunRecordReporter&) = delete;

    // The reporter of this install: the install folder holding the running executable (the parent
    // of its "bin" when that holds share/morlane/Info.json with an identifier), the folder under
    // $XDG_DATA_HOME, this boot and this process. None when any of them is missing.
    static std::shared_ptr<HostRunRecordReporter> live(Executor& main, bool safeModeArgument,
                                                       const std::string& executable = "/proc/self/exe");
    // What the files left by the previous run say about this launch.
    static HostLaunchAssessment assess(const std::optional<watchdog::HostRunRecord>& previous, bool previousStillRunning,
                                       const std::optional<watchdog::WatchdogLedger>& ledger,
                                       const std::optional<watchdog::HostHangNote>& hang, const std::string& bootSession,
                                       bool safeModeArgument);
    // Whether the previous record's process is alive with the same executable (a second instance).
    static bool stillRunning(const watchdog::HostRunRecord& previous, pid_t ownPid,
                             const std::function<std::optional<std::string>(pid_t)>& executableOf);
    // The hang handler of one launch: acts only while "host.json" still belongs to it. Touches no
    // reporter; callable from any thread.
    static std::function<bool(double)> hangHandler(const watchdog::WatchdogFiles& files, std::string launchID,
                                                   std::string bootSession, HangCalls calls, const Clock& clock);
    // The defaults: logind's lock (own bus connections, 100 ms per call), a sleep, _exit(3).
    static HangCalls systemHangCalls();

    // HostWatchdogReporter
    void persist() override;
    void scheduleHeartbeat() override;
    HostLaunchAssessment assessment() const override { return assessment_; }
    void resetCrashLoop(double wallDate) override;
    void markCleanExit() override;
    void setCurtainUp(bool up) override;
    bool setAwayCoverUp(bool up) override;
    std::optional<double> launchedAt() const override { return launchedAt_; }
    std::function<bool(double)> hangHandler() override;
    std::optional<std::string> bootSession() const override { return record_.bootSession; }
    std::optional<HostWatchdogLedgerFacts> ledger() const override;

    const watchdog::WatchdogFiles& files() const { return files_; }
    const watchdog::HostRunRecord& record() const { return record_; }
    // The heartbeat's period; none before scheduleHeartbeat() and after markCleanExit().
    std::optional<std::chrono::nanoseconds> heartbeatInterval() const { return interval_; }
    // Waits until every queued write of "host.json" has finished.
    void flush();

private:
    void beat();

    Executor& main_;
    const Clock& clock_;
    watchdog::WatchdogFiles files_;
    HostLaunchAssessment assessment_;
    double launchedAt_ = 0;  // uptime
    watchdog::HostRunRecord record_;
    std::shared_ptr<RepeatingTimer> timer_;
    std::optional<std::chrono::nanoseconds> interval_;
    SerialQueue writer_{"Morlane.watchdog-record"};
};

}  // namespace morlane
