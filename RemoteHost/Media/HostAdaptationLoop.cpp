/*
 * Turns sender statistics into load samples, ticks the monitor with them and passes the outcome to
 * the sinks. attach() wraps the caller's sinks so the peer is told first, has begin() make the
 * loop, then hooks observe() to the peer's reports. State feeds back between reports: the ladder
 * state stored by one shapes the next sample, and the phone's load is reused until it ages out or
 * is cleared.
 */
#include "RemoteHost/Media/HostAdaptationLoop.hpp"

#include <chrono>

#include "RemoteShared/Media/PeerMedia.hpp"

namespace morlane {

HostAdaptationLoop::HostAdaptationLoop(std::int64_t targetFPS, const StreamTuning& tuning, LadderRules rules,
                                       HostPowerConditions& power, const Clock& clock, Sinks sinks)
    : monitor_(targetFPS, tuning.senderQueueGovernor, tuning.senderQueueGovernorApply, rules),
      targetFPS_(targetFPS),
      power_(power),
      clock_(clock),
      sinks_(std::move(sinks)) {}

std::unique_ptr<HostAdaptationLoop> HostAdaptationLoop::begin(std::int64_t targetFPS, const StreamTuning& tuning,
                                                              LadderRules rules, HostPowerConditions& power,
                                                              const Clock& clock, Sinks sinks) {
    if (!tuning.ladder) return nullptr;
    std::unique_ptr<HostAdaptationLoop> loop(new HostAdaptationLoop(targetFPS, tuning, rules, power, clock, std::move(sinks)));
    // The governor sink hears a first status before any report arrives; through attach() this
    // reaches the peer with no busy state yet.
    if (loop->sinks_.governor) loop->sinks_.governor(loop->monitor_.governorStatus(), false);
    return loop;
}

std::shared_ptr<HostAdaptationLoop> HostAdaptationLoop::attach(PeerMedia& peer, const StreamTuning& tuning,
                                                               LadderRules rules, HostPowerConditions& power,
                                                               const Clock& clock, Sinks sinks) {
    // Weak, so the closures do not keep the peer alive. The peer must already be owned by a
    // shared_ptr, or this stays empty and the peer is skipped.
    const std::weak_ptr<PeerMedia> weak = peer.weak_from_this();
    auto busy = std::make_shared<std::optional<BusyState>>();
    // The event, sample and healthChanged sinks pass through this copy unchanged; the other three
    // are replaced below.
    Sinks wired = sinks;
    wired.ladder = [weak, next = sinks.ladder](const LadderState& state) {
        if (auto p = weak.lock()) p->applyLadder(state);
        if (next) next(state);
    };
    wired.busy = [busy, next = sinks.busy](const BusyState& state) {
        *busy = state;
        if (next) next(state);
    };
    // The governor's status comes after every tick, so it also carries the busy state to the peer.
    wired.governor = [weak, busy, next = sinks.governor](const std::string& status, bool shedding) {
        if (auto p = weak.lock()) p->setLoadState(*busy, status, shedding);
        if (next) next(status, shedding);
    };
    std::shared_ptr<HostAdaptationLoop> loop = begin(peer.targetFPS(), tuning, rules, power, clock, std::move(wired));
    // With the ladder switch off, the peer's statistics callback is left as it was.
    if (!loop) return nullptr;
    peer.onSenderStatistics = [weak, held = std::weak_ptr<HostAdaptationLoop>(loop)](const StreamStatsReport& report) {
        auto adaptation = held.lock();
        if (!adaptation) return;
        auto p = weak.lock();
        // The link counts as proven only while the peer exists, is on a local link and has its
        // path authorized.
        adaptation->observe(report, p && p->localLink() && p->localPathAuthorized());
    };
    return loop;
}

double HostAdaptationLoop::now() const { return std::chrono::duration<double>(clock_.uptime()).count(); }

void HostAdaptationLoop::phoneLoadArrived(const PhoneLoadFeedback& feedback) {
    phoneLoad_ = feedback;
    phoneLoadAt_ = now();
}

void HostAdaptationLoop::observe(const StreamStatsReport& report, bool provenLocalLink) {
    const double at = now();
    // ladderState_ is still the state from before this tick, the one the reported pictures were
    // sent under.
    const auto sample = HostLoadSample::observed(report, targetFPS_, ladderState_, power_, phoneLoad_, phoneLoadAt_,
                                                 provenLocalLink, at);
    if (sinks_.sample) sinks_.sample(sample, at);
    const auto result = monitor_.tick(sample, at);
    // Busy must go out before the governor: the sinks wired by attach() store it in the first call
    // and send it to the peer in the second, so the other order would send an outdated state.
    if (result.busy) {
        busyState_ = result.busy;
        if (sinks_.busy) sinks_.busy(*result.busy);
    }
    if (sinks_.governor) sinks_.governor(monitor_.governorStatus(), monitor_.governorShedding());
    if (result.ladder) {
        ladderState_ = result.ladder;
        if (sinks_.event) sinks_.event(ladderEventText(*result.ladder));
        if (sinks_.ladder) sinks_.ladder(*result.ladder);
    }
    // Runs last and at most once per report, so a handler reading ladderState() or busyState()
    // finds both up to date.
    if ((result.ladder || result.busy) && sinks_.healthChanged) sinks_.healthChanged();
}

}  // namespace morlane
