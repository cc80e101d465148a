#include "RemoteHost/Media/HostLoadMonitor.hpp"

#include <algorithm>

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
    if (phoneLoad) {
        in.phoneSupersededPerSecond = phoneLoad->supersededPerSecond;
        in.phoneDecodeMs = phoneLoad->decodeMs;
        in.phonePresentedFPS = phoneLoad->presentedFPS;
        if (phoneLoad->thermalState) in.phoneThermalState = std::to_string(*phoneLoad->thermalState);
        in.phoneLowPowerMode = phoneLoad->lowPowerMode;
    }
    in.sentFPS = sentFPS;
    in.encoderSessionAgeS = encoderSessionAgeS;
    in.sourceFPS = sourceFPS;
    in.lanTrusted = lanTrusted;
    return in;
}

std::optional<PhoneLoadFeedback> HostLoadSample::freshPhoneLoad(const std::optional<PhoneLoadFeedback>& load,
                                                                std::optional<double> arrivedAt, double now) {
    if (!load || !arrivedAt) return std::nullopt;
    const double age = now - *arrivedAt;
    if (!(age >= 0 && age <= 2.5)) return std::nullopt;
    return load;
}

std::optional<std::int64_t> HostLoadSample::fullSizeLongEdge(std::optional<std::int64_t> sentWidth,
                                                             std::optional<std::int64_t> sentHeight,
                                                             const std::optional<LadderState>& ladder) {
    if (ladder && ladder->rung != 0) return std::nullopt;
    if (!sentWidth) return sentHeight;
    if (!sentHeight) return sentWidth;
    return std::max(*sentWidth, *sentHeight);
}

HostLoadMonitor::HostLoadMonitor(std::int64_t targetFPS, bool senderQueueGovernor, bool applyGovernor,
                                 LadderRules rules)
    : ladder_(targetFPS, rules),
      busy_(rules),
      applyGovernor_(senderQueueGovernor && applyGovernor),
      applied_(ladder_.state()) {
    if (senderQueueGovernor) governor_.emplace();
}

HostLoadMonitor::Result HostLoadMonitor::tick(const HostLoadSample& sample, double at) {
    if (sample.longEdge && *sample.longEdge > 0) longEdge_ = *sample.longEdge;
    const LadderInputs inputs = sample.ladderInputs();
    ladder_.evaluate(inputs, at);
    if (governor_) {
        governor_->observe(SenderQueueGovernor::Window{sample.routeDetail, sample.availableKbps, sample.sentKbps,
                                                       sample.senderQueueMs, sample.networkQueueMs,
                                                       sample.provenLocalLink});
    }
    const LadderState effective = applyGovernor_ && governor_ ? governor_->apply(ladder_.state()) : ladder_.state();
    Result result;
    if (effective != applied_) result.ladder = effective;
    applied_ = effective;
    result.busy = busy_.evaluate(effective, inputs, longEdge_, at);
    return result;
}

std::string HostLoadMonitor::governorStatus() const { return governor_ ? governor_->status(applyGovernor_) : "off"; }

bool HostLoadMonitor::governorShedding() const {
    return applyGovernor_ && governor_ && governor_->level > 0 && governor_->queueShedding;
}

}  // namespace morlane
