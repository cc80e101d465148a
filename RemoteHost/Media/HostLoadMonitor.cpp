/*
 * Gathers one moment's load figures into a sample and decides from it what the stream should do.
 * observed() builds a sample from a live report, while toJson() and fromJson() carry one through
 * JSON. tick() runs the ladder, then the governor if there is one, then the busy check, each step
 * using the result before it. Between ticks the monitor remembers the last known long edge and the
 * last effective ladder state, so it can report a ladder state only when it changes.
 */
#include "RemoteHost/Media/HostLoadMonitor.hpp"

#include <algorithm>
#include <charconv>

namespace morlane {

LadderInputs HostLoadSample::ladderInputs() const {
    LadderInputs in;
    in.targetFPS = targetFPS;
    in.captureFPS = captureFPS;
    in.captureLatencyP90Ms = captureLatencyP90Ms;
    in.encodedFPS = encodedFPS;
    in.encodeLatencyP90Ms = encodeLatencyP90Ms;
    in.encodeInFlightMax = encodeInFlightMax;
    in.droppedBeforeEncode = droppedBeforeEncode;
    in.pacerDelayMs = pacerDelayMs;
    in.targetKbps = targetKbps;
    in.availableKbps = availableKbps;
    in.qualityLimitation = qualityLimitation;
    in.hostThermalState = hostThermalState;
    in.hostLowPowerMode = lowPowerMode;
    // Without a phone load the phone inputs keep their defaults, so the ladder can tell "not
    // reported" from a reported figure.
    if (phoneLoad) {
        in.phoneSupersededPerSecond = phoneLoad->supersededPerSecond;
        in.phoneDecodeMs = phoneLoad->decodeMs;
        in.phonePresentedFPS = phoneLoad->presentedFPS;
        // The phone's thermal state is a number and is passed on as digits, so 2 becomes "2"; an
        // absent one stays unset.
        if (phoneLoad->thermalState) in.phoneThermalState = std::to_string(*phoneLoad->thermalState);
        in.phoneLowPowerMode = phoneLoad->lowPowerMode;
    }
    in.sentFPS = sentFPS;
    in.encoderSessionAgeS = encoderSessionAgeS;
    in.sourceFPS = sourceFPS;
    in.lanTrusted = lanTrusted;
    return in;
}

// Power conditions are read at the moment of the call, while the stream figures come from the
// report with their gaps kept. `ladder` must be the state the report was measured under, since it
// decides whether the sent size can stand for the full size.
HostLoadSample HostLoadSample::observed(const StreamStatsReport& report, std::int64_t targetFPS,
                                        const std::optional<LadderState>& ladder, HostPowerConditions& power,
                                        const std::optional<PhoneLoadFeedback>& phoneLoad,
                                        std::optional<double> phoneLoadArrivedAt, bool provenLocalLink, double now) {
    HostLoadSample s;
    s.targetFPS = targetFPS;
    s.longEdge = fullSizeLongEdge(report.sentWidth, report.sentHeight, ladder);
    s.captureFPS = report.captureFPS;
    s.captureLatencyP90Ms = report.captureLatencyP90Ms;
    s.encodedFPS = report.encodedFPS;
    s.encodeLatencyP90Ms = report.encodeLatencyP90Ms;
    s.encodeInFlightMax = report.encodeInFlightMax;
    s.droppedBeforeEncode = report.droppedBeforeEncode;
    s.pacerDelayMs = report.pacerDelayMs;
    s.targetKbps = report.targetKbps;
    s.availableKbps = report.availableOutgoingKbps;
    s.qualityLimitation = report.qualityLimitation;
    s.hostThermalState = std::string(thermalStateText(power.thermalState()));
    s.lowPowerMode = power.lowPowerMode();
    // Staleness is settled here, so whoever receives the sample, a trace as well as the ladder,
    // sees the same phone load.
    s.phoneLoad = freshPhoneLoad(phoneLoad, phoneLoadArrivedAt, now);
    s.sentKbps = report.sentKbps;
    s.senderQueueMs = report.senderQueueMs;
    s.networkQueueMs = report.networkQueueMs;
    s.routeDetail = report.routeDetail;
    s.provenLocalLink = provenLocalLink;
    s.sentFPS = report.sentFPS;
    s.encoderSessionAgeS = report.encoderSessionAgeS;
    s.sourceFPS = report.sourceFPS;
    s.lanTrusted = report.lanTrusted.value_or(false);
    return s;
}

std::optional<PhoneLoadFeedback> HostLoadSample::freshPhoneLoad(const std::optional<PhoneLoadFeedback>& load,
                                                                std::optional<double> arrivedAt, double now) {
    if (!load || !arrivedAt) return std::nullopt;
    const double age = now - *arrivedAt;
    // Both ends count: a load that arrived at 10.0 is used at 12.5 but not at 12.6. An arrival
    // later than `now` is refused, and the negated test refuses a NaN age too.
    if (!(age >= 0 && age <= 2.5)) return std::nullopt;
    return load;
}

std::optional<std::int64_t> HostLoadSample::fullSizeLongEdge(std::optional<std::int64_t> sentWidth,
                                                             std::optional<std::int64_t> sentHeight,
                                                             const std::optional<LadderState>& ladder) {
    // On any rung but 0 the picture may have been sent scaled down, so its size says nothing sure
    // about the full size. No ladder state yet counts as full size.
    if (ladder && ladder->rung != 0) return std::nullopt;
    // One missing side yields the other, and two missing sides yield nothing; 1080 by 1920 gives
    // 1920.
    if (!sentWidth) return sentHeight;
    if (!sentHeight) return sentWidth;
    return std::max(*sentWidth, *sentHeight);
}

// The counterpart of toJson(), so the key names must match there. Only targetFPS is read as a
// required value; an absent optional stays empty, and the two link flags fall back to false.
HostLoadSample HostLoadSample::fromJson(const Json& json) {
    const JsonObject o(json, "sample");
    HostLoadSample s;
    s.targetFPS = o.get<std::int64_t>("targetFPS");
    s.longEdge = o.optional<std::int64_t>("longEdge");
    s.captureFPS = o.optional<double>("captureFPS");
    s.captureLatencyP90Ms = o.optional<double>("captureLatencyP90Ms");
    s.encodedFPS = o.optional<double>("encodedFPS");
    s.encodeLatencyP90Ms = o.optional<double>("encodeLatencyP90Ms");
    s.encodeInFlightMax = o.optional<std::int64_t>("encodeInFlightMax");
    s.droppedBeforeEncode = o.optional<std::int64_t>("droppedBeforeEncode");
    s.pacerDelayMs = o.optional<double>("pacerDelayMs");
    s.targetKbps = o.optional<double>("targetKbps");
    s.availableKbps = o.optional<double>("availableKbps");
    s.qualityLimitation = o.optional<std::string>("qualityLimitation");
    s.hostThermalState = o.optional<std::string>("hostThermalState");
    s.lowPowerMode = o.optional<bool>("lowPowerMode");
    if (o.has("phoneLoad")) s.phoneLoad = PhoneLoadFeedback::fromJson(o.json().at("phoneLoad"));
    s.sentKbps = o.optional<double>("sentKbps");
    s.senderQueueMs = o.optional<double>("senderQueueMs");
    s.networkQueueMs = o.optional<double>("networkQueueMs");
    s.routeDetail = o.optional<std::string>("routeDetail");
    s.provenLocalLink = o.optional<bool>("provenLocalLink").value_or(false);
    s.sentFPS = o.optional<double>("sentFPS");
    s.encoderSessionAgeS = o.optional<double>("encoderSessionAgeS");
    s.sourceFPS = o.optional<double>("sourceFPS");
    s.lanTrusted = o.optional<bool>("lanTrusted").value_or(false);
    return s;
}

Json HostLoadSample::toJson() const {
    Json o = Json::object();
    // Tests whether a value is present, not what it is: a lowPowerMode of false is written, while
    // an empty one leaves no key and reads back as empty.
    auto put = [&o](const char* key, const auto& value) {
        if (value) o[key] = *value;
    };
    o["targetFPS"] = targetFPS;
    put("longEdge", longEdge);
    put("captureFPS", captureFPS);
    put("captureLatencyP90Ms", captureLatencyP90Ms);
    put("encodedFPS", encodedFPS);
    put("encodeLatencyP90Ms", encodeLatencyP90Ms);
    put("encodeInFlightMax", encodeInFlightMax);
    put("droppedBeforeEncode", droppedBeforeEncode);
    put("pacerDelayMs", pacerDelayMs);
    put("targetKbps", targetKbps);
    put("availableKbps", availableKbps);
    put("qualityLimitation", qualityLimitation);
    put("hostThermalState", hostThermalState);
    put("lowPowerMode", lowPowerMode);
    if (phoneLoad) o["phoneLoad"] = phoneLoad->toJson();
    put("sentKbps", sentKbps);
    put("senderQueueMs", senderQueueMs);
    put("networkQueueMs", networkQueueMs);
    put("routeDetail", routeDetail);
    // The two link flags are plain bools that cannot go through `put`, which dereferences its
    // value, so they are written every time.
    o["provenLocalLink"] = provenLocalLink;
    put("sentFPS", sentFPS);
    put("encoderSessionAgeS", encoderSessionAgeS);
    put("sourceFPS", sourceFPS);
    o["lanTrusted"] = lanTrusted;
    return o;
}

std::string ladderEventText(const LadderState& state) {
    char fraction[32];
    const auto [end, ec] = std::to_chars(fraction, fraction + sizeof fraction, state.sizeFraction);
    std::string size(fraction, ec == std::errc() ? end : fraction);
    // to_chars gives the shortest text, so 1.0 comes out as "1" and becomes "1.0", while 0.75
    // stays as it is. Exponent forms, "inf" and "nan" contain an e or n and are left alone.
    if (size.find_first_of(".en") == std::string::npos) size += ".0";
    // A state without a reason is logged as "headroom".
    return "Ladder rung " + std::to_string(state.rung) + ": " + std::to_string(state.fps) + " fps \u00d7 " + size +
           " (" + state.reason.value_or("headroom") + ")";
}

// The governor exists whenever its own switch is on, but changes the ladder only if the apply
// switch is on too; otherwise it just observes and reports its status. applied_ starts from the
// ladder's first state, so the first tick reports only a real change. ladder_ must be declared
// before applied_, because members are initialised in declaration order.
HostLoadMonitor::HostLoadMonitor(std::int64_t targetFPS, bool senderQueueGovernor, bool applyGovernor,
                                 LadderRules rules)
    : ladder_(targetFPS, rules),
      busy_(rules),
      applyGovernor_(senderQueueGovernor && applyGovernor),
      applied_(ladder_.state()) {
    if (senderQueueGovernor) governor_.emplace();
}

HostLoadMonitor::Result HostLoadMonitor::tick(const HostLoadSample& sample, double at) {
    // A missing or zero edge keeps the last known one, so the busy check still has the full size
    // while a lower rung hides it.
    if (sample.longEdge && *sample.longEdge > 0) longEdge_ = *sample.longEdge;
    const LadderInputs inputs = sample.ladderInputs();
    ladder_.evaluate(inputs, at);
    // Fed on every tick, even when its result is not applied, so its status follows the traffic.
    if (governor_) {
        governor_->observe(SenderQueueGovernor::Window{sample.routeDetail, sample.availableKbps, sample.sentKbps,
                                                       sample.senderQueueMs, sample.networkQueueMs,
                                                       sample.provenLocalLink});
    }
    // The governed state is kept apart from ladder_, which goes on from its own state at the next
    // tick.
    const LadderState effective = applyGovernor_ && governor_ ? governor_->apply(ladder_.state()) : ladder_.state();
    Result result;
    // Compared with the last effective state, not the ladder's own: a change made by the governor
    // alone is reported, and a ladder move that the governor cancels out is not.
    if (effective != applied_) result.ladder = effective;
    applied_ = effective;
    // Busy is judged on the state in force after the governor, with the same inputs the ladder
    // saw.
    result.busy = busy_.evaluate(effective, inputs, longEdge_, at);
    return result;
}

// "off" means there is no governor at all; one that only observes still gives its own status.
std::string HostLoadMonitor::governorStatus() const { return governor_ ? governor_->status(applyGovernor_) : "off"; }

bool HostLoadMonitor::governorShedding() const {
    // False at level 0 and for a governor that only observes, even if its queueShedding is set,
    // because no cap is then in force.
    return applyGovernor_ && governor_ && governor_->level > 0 && governor_->queueShedding;
}

}  // namespace morlane
