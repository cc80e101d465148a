// A peer's statistics: the once-a-second sample, the local-path check, the diagnostic line and
// the assembly of the interval's report and host summary.

#include <algorithm>
#include <cmath>

#include <api/stats/rtc_stats_collector_callback.h>
#include <rtc_base/ref_counted_object.h>

#include "Foundation/Log.hpp"
#include "RemoteShared/Media/LadderPolicy.hpp"
#include "RemoteShared/Media/MediaRoute.hpp"
#include "RemoteShared/Media/PeerMedia.hpp"
#include "RemoteShared/Signaling/MacNetworkLink.hpp"
#include "RemoteShared/Stats/StreamDebug.hpp"
#include "RemoteShared/Video/NewestFrameWinsSwitch.hpp"

namespace morlane {

namespace {

const Log& statisticsLog() {
    // Built on first use; C++ makes that initialization happen once even with several threads.
    static const Log log("session");
    return log;
}

class StatsCallback : public webrtc::RTCStatsCollectorCallback {
public:
    using Done = std::function<void(const rtc::scoped_refptr<const webrtc::RTCStatsReport>&)>;
    explicit StatsCallback(Done done) : done_(std::move(done)) {}
    // Runs on the thread WebRTC delivers on, so the function given here should hand the work over
    // rather than do it. The report may be null.
    void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override { done_(report); }

private:
    Done done_;
};

// The "transport" entry that carries the selected pair, or without a pair the first one that
// names none.
const StreamStatsEntry* transportEntry(const std::vector<StreamStatsEntry>& entries,
                                       const std::optional<StreamStatsEntry>& pair) {
    for (const auto& entry : entries) {
        if (entry.type != "transport") continue;
        const auto selected = entry.string("selectedCandidatePairId");
        // With a pair, the ids must match; a transport that names no pair does not match, because
        // an empty optional differs from any string. The returned pointer refers into the caller's
        // vector and is valid only as long as that vector is unchanged.
        if (pair ? selected == pair->id : !selected) return &entry;
    }
    return nullptr;
}

}  // namespace

void PeerMedia::startDiagnostics() {
    if (closed()) return;
    // The sampler is created once, and a later call just starts the existing one again.
    if (!statistics_) {
        // The peer owns the sampler, so strong pointers in these lambdas would form a cycle and
        // keep both alive.
        const std::weak_ptr<PeerMedia> weak = weak_from_this();
        statistics_ = std::make_unique<StatisticsSampler>(
            main_, clock_,
            [weak] {
                auto self = weak.lock();
                return self && !self->closed() && self->connection() != nullptr;
            },
            [weak](StatisticsSampler::Answer answer) {
                if (auto self = weak.lock()) self->requestStatistics(std::move(answer));
            },
            [weak](const StatisticsSampler::Entries& entries) {
                if (auto self = weak.lock()) self->handleStatistics(entries);
            });
    }
    statistics_->start();
}

void PeerMedia::requestStatistics(StatisticsSampler::Answer answer) {
    // A source in the environment replaces the connection's own statistics entirely and takes over
    // the duty to answer.
    if (environment_.statisticsSource) {
        environment_.statisticsSource(std::move(answer));
        return;
    }
    auto connection = this->connection();
    if (!connection) return;
    // The library's thread only moves the report to main.
    connection->GetStats(rtc::make_ref_counted<StatsCallback>(
                             [&main = main_, answer = std::move(answer)](
                                 const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) {
                                 // The report is captured by its counted pointer, so it lives
                                 // until main has converted it. A null report still answers, with
                                 // an empty list. The executor is captured by reference and must
                                 // outlive the delivery.
                                 main.post([answer, report] {
                                     answer(report ? StreamStatsEntry::fromReport(*report)
                                                   : StatisticsSampler::Entries{});
                                 });
                             })
                             .get());
}

void PeerMedia::handleStatistics(const std::vector<StreamStatsEntry>& entries) {
    // The answer arrives some time after the request, so the peer may have closed in between.
    if (closed()) return;
    const std::string role = isHost_ ? "host" : "phone";
    const auto selected = SelectedPairReading::read(entries);
    // Kept beyond this pass because takeHostSummary() uses both to work out which network link the
    // Mac is on.
    selectedLocalAddress_ = selected.localAddress;
    selectedLocalCandidateType_ = selected.localType;

    if (selected.pair) {
        auto description = MediaRoute::publicPairSummary(selected.localType, selected.remoteType,
                                                         selected.adapterType, selected.networkType);
        // Sampling repeats each second, so the pair is logged only when its description changes.
        if (description != lastPairLog_) {
            lastPairLog_ = description;
            statisticsLog().info("{} selected pair {}", {pub(role), pub(description)});
        }
    }

    if (localLink_) {
        // Sorts the pair into three cases: proven goes on to authorization, settling falls through
        // to the time limit below, and any other pair fails here. With no pair, the time limit
        // applies too.
        const bool proven = selected.pair && selected.matches(*localLink_);
        // A pair on the proven addresses still waiting for the phone's signalled candidate counts
        // as no pair yet (bounded by the same 6 s); any other pair ends the media at once.
        const bool settling = selected.pair && !proven && selected.awaitsSignalledPeer(*localLink_);
        if (selected.pair && !proven && !settling) {
            statisticsLog().error("{} media failed: selected pair is not the proven local link ({})",
                                  {pub(role), pub(lastPairLog_.value_or("?"))});
            // Returning at once leaves the route and the statistics unpublished for a session that
            // has just failed.
            fail();
            return;
        }
        if (proven) {
            // Authorizes the path (once cut, never again) and releases the control held until now.
            if (!authorizeLocalPath()) {
                statisticsLog().error("{} media failed: local path re-authorization refused", {pub(role)});
                fail();
                return;
            }
        } else if (localPathStartedAt_ && uptime() - *localPathStartedAt_ > 6.0) {
            // Reached with no pair or with one that is still settling. The clock runs only once
            // localPathStartedAt_ is set, and exactly 6.0 seconds still passes.
            statisticsLog().error("{} media failed: no selected pair 6 s after the data channel opened", {pub(role)});
            fail();
            return;
        }
    }

    // Stored before the diagnostic line is built, since that line takes the new route.
    lastRoute_ = MediaRoute::classify(selected.pair != nullptr, selected.localType, selected.remoteType);
    if (onDiagnostics) onDiagnostics(statisticsDiagnosticLine(lastRoute_, entries, selected));
    publishStreamStatistics(entries);
}

void PeerMedia::publishStreamStatistics(const std::vector<StreamStatsEntry>& entries) {
    // From here the order matters: the report compares this sample with the previous one, the
    // samplers and rate steps add to it, and the consumers receive it last.
    StreamStatsSample current(entries);

    // The control channel's backlog from its mirror: asking the channel itself would wait for
    // the signalling thread twice, and main does this every second.
    const auto drained = counters_->drain(controlBufferedAmount(), uptime());
    // The first pass has no earlier sample, so there is no interval for the counters to describe.
    // They are drained anyway, which keeps the time before it out of the second report.
    StreamStatsReport report(isHost_ ? "host" : "phone", previousSample_, current,
                             previousSample_ ? std::optional<StreamCounterSnapshot>(drained) : std::nullopt);

    report.tuning = tuning_.summary();
    // Dereferences the optional that the line above has just filled, so these two lines must keep
    // their order.
    if (tuning_.encoderMaxInFlight && !NewestFrameWinsSwitch::stored()) *report.tuning += " \u00B7 newest-frame-wins off";
    HostPowerConditions* power = environment_.power;
    // Without a source of power conditions, the report says thermal state 0 and no low-power mode.
    report.thermalState = power ? static_cast<std::int64_t>(power->thermalState()) : 0;
    report.lowPowerMode = power ? power->lowPowerMode() : false;

    const StreamStatsEntry* transport = transportEntry(entries, current.pair);
    std::optional<std::string> identity;
    // Both ids go into the identity, so T1 with pair P7 gives T1/P7. A switch to another pair
    // changes it even when the transport entry stays the same.
    if (transport && current.pair) identity = transport->id + "/" + current.pair->id;
    // The sampler is called even when there is no transport, with empty values, so it also learns
    // of the gap.
    const auto uplink = guestTransportSampler_.sample(
        identity, transport ? std::optional<double>(transport->timestamp) : std::nullopt,
        transport ? transport->number("bytesSent") : std::nullopt, report.rttMs);

    // One clock reading serves the usage sample and both observations below, so they carry the
    // same time.
    const double now = uptime();
    std::optional<std::string> pairId;
    if (current.pair) pairId = current.pair->id;
    report.transportUsage = transportUsageSampler_.sample(transport, pairId, entries, now);

    // Guest statistics concern the host's uplink, so a phone does not publish them even with a
    // callback set.
    if (isHost_ && onGuestTransportStatistics) {
        GuestTransportObservation observation;
        observation.at = now;
        observation.totalKbps = uplink.kbps;
        observation.capacityKbps = report.availableOutgoingKbps;
        observation.rttMs = report.rttMs;
        observation.baselineRTTMs = uplink.baselineRTT;
        observation.pacerDelayMs = report.pacerDelayMs;
        observation.controlBufferedBytes = controlBufferedAmount();
        onGuestTransportStatistics(observation);
    }

    // Read once, before the rate steps further down, so the budget and the report show the same
    // limit, the one found at the start of this pass.
    const auto senderMaxKbps = isHost_ ? appliedSenderMaxKbps() : std::nullopt;
    if (resourceBudget_) {
        MediaCapacityObservation observation;
        observation.at = now;
        observation.route = current.route;
        if (isHost_) observation.capacityKbps = report.availableOutgoingKbps;
        // Takes the transport's total when it is known, otherwise the report's sent rate. With an
        // uplink of 4200 both rates are 4200; without one and with 3900 sent, videoKbps is 3900
        // and the total stays empty.
        observation.videoKbps = uplink.kbps ? uplink.kbps : report.sentKbps;
        observation.totalTransportKbps = uplink.kbps;
        observation.rttMs = report.rttMs;
        observation.pacerDelayMs = report.pacerDelayMs;
        observation.routeDetail = current.routeDetail;
        observation.rttSampleMs = report.rttSampleMs;
        // These fields describe the host's sender, so a phone leaves them unset; the budget itself
        // is fed in both roles.
        if (isHost_) {
            observation.senderMaxKbps = senderMaxKbps;
            observation.senderQueueMs = report.senderQueueMs;
            observation.governorDegraded = governorShedding_;
        }
        resourceBudget_->observe(observation);
    }

    if (isHost_) {
        // One copy of the inputs serves the report and the rate steps, so a capture change halfway
        // through cannot split them.
        const auto inputs = senderInputs();
        report.maxKbps = senderMaxKbps;
        if (nativeDesktopCodecs_) {
            report.targetFPS = inputs.targetFPS;
            report.displayRefreshHz = displayRefreshHz_;
            report.captureDisplay = captureDisplay_;
            report.ladder = inputs.ladder;
            report.busy = busyState_;
            report.captureRegion = captureRegion_;
            report.sharpness = captureSharpness_;
            report.senderQueueGovernor = governorStatus_;
            report.transportPriorityRequested = transportPriority_.summary();

            // The sender's bounds follow the interval: route ceiling, seed, LAN floor.
            if (!closed()) {
                // Fetched before the link is used, so localRouteLock_ is already released when the
                // connection is called.
                const bool proven = provenLocal();
                const bool ready = remoteDescriptionReady_;
                withRateLink([&](SenderRateLink& link) {
                    // This step and the floor step run even before the remote description and are
                    // told so through ready; the seed is held back here instead.
                    rate_.followCeilingRoute(link, inputs, current.routeDetail, report.rttMs, proven, ready);
                    // Nothing reaches the estimator before the remote description, the seed included.
                    if (ready) rate_.seedBandwidthEstimate(link, inputs, report, current.route, current.routeDetail);
                    rate_.followLANFloor(link, inputs, report, proven, ready, LANBitrateFloor::processOverride(defaults_));
                });
            }
        }
        // The queueing delay is what the round trip adds to its baseline: 48 ms over a baseline of
        // 30 gives 18, and a reading below the baseline gives 0. The finite checks keep NaN and
        // infinity out of the report.
        if (report.rttMs && uplink.baselineRTT && std::isfinite(*report.rttMs) && std::isfinite(*uplink.baselineRTT)) {
            report.networkQueueMs = StreamStatsReport::roundedToTenth(std::max(*report.rttMs - *uplink.baselineRTT, 0.0));
        }
        if (tuning_.qualityBitrates && nativeDesktopCodecs_) {
            // Read after the rate steps above, so the report shows the bounds they have just set.
            // Dividing by 1000 turns 20000000 bps into 20000 kbps.
            if (rate_.appliedBweMaxBps) report.bweCeilingKbps = static_cast<double>(*rate_.appliedBweMaxBps) / 1000;
            report.lanCeilingApplied = rate_.lanCeilingApplied(inputs);
            if (rate_.lanFloorBps) report.lanFloorKbps = static_cast<double>(*rate_.lanFloorBps) / 1000;
        }
        std::optional<HostFrameTimingLog::Drain> timing;
        if (frameTimingLog_) {
            // The drained timing is held in a local because it is used twice: for the report now
            // and for the summary below. A second drain would not return the same records.
            timing = frameTimingLog_->drain();
            report.applyHostFrameTiming(*timing);
        }
        // Replaces a summary that nobody has taken, so the next take gets the latest interval. It
        // must follow the timing step above, which changes the report it is built from.
        latestHostSummary_ = report.hostSummary();
        if (timing && timing->records) applyFrameTiming(*latestHostSummary_, *timing);
    } else {
        if (frameTimingReceiver_) {
            if (auto timing = frameTimingReceiver_->drain()) report.applyPhoneFrameTiming(*timing);
        }
    }

    // Must come after the report is built, or the next interval would start from the wrong sample.
    previousSample_ = current;

    if (isHost_) {
        // The host records each report and also passes it to both callbacks. A phone records it
        // only when no stream callback is set.
        StreamDebug::record(report, defaults_);
        if (onStreamStatistics) onStreamStatistics(report);
        if (onSenderStatistics) onSenderStatistics(report);
    } else if (onStreamStatistics) {
        onStreamStatistics(report);
    } else {
        StreamDebug::record(report, defaults_);
    }
}

std::optional<HostStreamSummary> PeerMedia::takeHostSummary() {
    if (!latestHostSummary_) return std::nullopt;
    auto summary = *latestHostSummary_;
    // A summary is handed out once: a second call before the next sample returns nothing.
    latestHostSummary_.reset();
    if (nativeDesktopCodecs_ && tuning_.encoderRestart) {
        // The running total is capped at kTotalLimit, and it is filled in when taken, so it can be
        // newer than the rest of the summary.
        summary.framesEncodedTotal = std::min<std::int64_t>(counters_->encodedFramesTotal(), StreamCounters::kTotalLimit);
    }
    // Cleared first, so a link that cannot be resolved is reported as absent. The interface
    // addresses are read at this moment, while the selected address comes from the last sample.
    summary.macLink.reset();
    if (auto link = MacNetworkLinkResolver::resolve(selectedLocalAddress_, selectedLocalCandidateType_,
                                                    MacNetworkLinkResolver::interfaceAddresses(), linkInterfaces_)) {
        summary.macLink = std::string(rawValue(*link));
    }
    return summary;
}

void PeerMedia::setLoadState(std::optional<BusyState> busy, std::optional<std::string> governorStatus,
                             bool governorShedding) {
    // These values are only stored; the next statistics pass puts them in the host's report, and
    // the shedding flag in the budget's observation.
    busyState_ = std::move(busy);
    governorStatus_ = std::move(governorStatus);
    governorShedding_ = governorShedding;
}

void PeerMedia::setCaptureState(std::optional<CaptureRegion> region, std::optional<double> sharpness) {
    // Picked up by the next pass as well, and reported only by a host with native desktop codecs.
    captureRegion_ = std::move(region);
    captureSharpness_ = sharpness;
}

}  // namespace morlane
