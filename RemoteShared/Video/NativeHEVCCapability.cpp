/*
 * Decides whether HEVC Main may be offered, by combining two probe results with a count of failed
 * runs. Sessions report through beginRun(), failed() and ended(); the policy they change is read
 * by permits() under the same lock. The run's own lock is released before the policy's lock is
 * taken, so the two are not held together.
 */
#include "RemoteShared/Video/NativeHEVCCapability.hpp"

#include "RemoteShared/Video/HEVCProbeRuns.hpp"

namespace morlane {

NativeHEVCCapability::NativeHEVCCapability(CodecProbeEnvironment environment)
    : environment_(environment.resolved()),
      queue_(std::make_shared<SerialQueue>("morlane.codec.probe")),
      decode_([this] { return probe("decode", &HEVCProbeRuns::decodeMain); }, queue_),
      encode_([this] { return probe("encode", &HEVCProbeRuns::encodeMain); }, queue_) {}

std::string NativeHEVCCapability::cacheKey(const std::string& role) const {
    return "Morlane.HEVC.Main51.HighTier.probe.v1.RTC153." + role + "." + environment_.systemAndModel();
}

bool NativeHEVCCapability::probe(const std::string& role, bool (*test)(const CodecProbeEnvironment&)) {
    const std::string key = cacheKey(role);
    Defaults* defaults = environment_.defaults;
    if (defaults->boolValue(key).value_or(false)) return true;
    const CodecProbeEnvironment environment = environment_;
    // A true answer is saved from the callback, which holds the defaults pointer and the key by
    // value and so needs nothing of this object.
    const auto answer = CodecProbe::runWithTimeout([environment, test] { return test(environment); },
                                                   environment_.probeTimeout, [defaults, key](bool ok) {
                                                       if (ok) defaults->set(key, true);
                                                   });
    return answer.value_or(false);
}

bool NativeHEVCCapability::permits(bool isHost) {
    if (!environment_.hevcEnabled()) return false;
    if (environment_.compatibilityEncoderChosen()) return false;
    {
        std::lock_guard guard(lock_);
        if (policy_.lastFailure) {
            if (policy_.failures > 1) return false;
            // With one failure at uptime 1000, HEVC stays withheld up to uptime 1600; from then on
            // the probes decide again.
            if (policy_.failures == 1 && environment_.uptime() - *policy_.lastFailure < withdrawalSeconds) return false;
        }
    }
    if (decode_.value() != true) return false;
    if (!isHost) return true;
    return encode_.value() == true;
}

std::shared_ptr<HEVCRun> NativeHEVCCapability::beginRun() const {
    return std::make_shared<HEVCRun>(environment_.uptime());
}

void NativeHEVCCapability::failed(HEVCRun& run) {
    {
        std::lock_guard guard(run.lock_);
        // A run adds at most one failure, and a failure reported after its end does not count.
        if (run.failed_ || run.ended_) return;
        run.failed_ = true;
    }
    std::lock_guard guard(lock_);
    policy_.failures += 1;
    policy_.lastFailure = environment_.uptime();
}

void NativeHEVCCapability::ended(HEVCRun& run) {
    bool didFail = false;
    {
        std::lock_guard guard(run.lock_);
        if (run.ended_) return;
        run.ended_ = true;
        didFail = run.failed_;
    }
    std::lock_guard guard(lock_);
    // A run from uptime 100 to 160 without a failure resets the policy; one that ends at 159
    // leaves it as it was.
    if (!didFail && environment_.uptime() - run.startedAt() >= cleanRunSeconds) policy_ = HEVCFallbackPolicy{};
}

void NativeHEVCCapability::warmUp() {
    decode_.warmUp();
    encode_.warmUp();
}

HEVCFallbackPolicy NativeHEVCCapability::policy() const {
    std::lock_guard guard(lock_);
    return policy_;
}

}  // namespace morlane
