#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Foundation/Clock.hpp"
#include "Platform/Power/HostPowerConditions.hpp"
#include "RemoteHost/Media/HostLoadMonitor.hpp"
#include "RemoteShared/Media/StreamTuning.hpp"

namespace morlane {

class PeerMedia;

// The host's adaptation around one capture: every sender statistics report of the session's peer
// (once a second) becomes a load sample that ticks the load monitor; a new ladder state goes to
// capture and to the peer's sender, a new busy state and the governor's status to the peer, and
// either change asks for the phone to be told again.
//
// Threads: main only (the peer publishes its reports there).
class HostAdaptationLoop {
public:
    struct Sinks {
        std::function<void(const LadderState&)> ladder;  // capture and the peer's sender
        std::function<void(const BusyState&)> busy;
        // The governor's status text and whether its cap sheds queued data, after every tick.
        std::function<void(const std::string& status, bool shedding)> governor;
        std::function<void()> healthChanged;              // send the capture-health message again
        std::function<void(const std::string&)> event;   // a "session" event for the event log
        // Each tick's load sample and its time, before the monitor sees it: what a trace records.
        std::function<void(const HostLoadSample&, double at)> sample;
    };

    // None while the tuning's ladder switch is off: then nothing adapts.
    static std::unique_ptr<HostAdaptationLoop> begin(std::int64_t targetFPS, const StreamTuning& tuning,
                                                     LadderRules rules, HostPowerConditions& power,
                                                     const Clock& clock, Sinks sinks);

    // Feeds the peer's sender reports into a new loop whose changes reach that peer
    // (applyLadder, busy and governor state) before `sinks`. The peer holds the loop weakly:
    // dropping the loop ends the adaptation.
    static std::shared_ptr<HostAdaptationLoop> attach(PeerMedia& peer, const StreamTuning& tuning, LadderRules rules,
                                                      HostPowerConditions& power, const Clock& clock, Sinks sinks);

    // The phone's load feedback, counted for 2.5 s from now.
    void phoneLoadArrived(const PhoneLoadFeedback& feedback);
    // A heartbeat without a load report: the last one no longer counts.
    void phoneLoadCleared() {
        phoneLoad_.reset();
        phoneLoadAt_.reset();
    }
    // One statistics report of the session's peer.
    void observe(const StreamStatsReport& report, bool provenLocalLink);

    const HostLoadMonitor& monitor() const { return monitor_; }
    const std::optional<LadderState>& ladderState() const { return ladderState_; }
    const std::optional<BusyState>& busyState() const { return busyState_; }

private:
    HostAdaptationLoop(std::int64_t targetFPS, const StreamTuning& tuning, LadderRules rules,
                       HostPowerConditions& power, const Clock& clock, Sinks sinks);
    double now() const;

    HostLoadMonitor monitor_;
    std::int64_t targetFPS_;
    HostPowerConditions& power_;
    const Clock& clock_;
    Sinks sinks_;
    std::optional<PhoneLoadFeedback> phoneLoad_;
    std::optional<double> phoneLoadAt_;
    std::optional<LadderState> ladderState_;
    std::optional<BusyState> busyState_;
};

}  // namespace morlane
