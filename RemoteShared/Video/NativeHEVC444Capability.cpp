/*
 * Decides whether full-colour HEVC may be offered, from the user setting, two probe results and a
 * stop flag that is set once and not cleared. Both probes share one serial queue and go through
 * probe(), which returns a stored true answer at once and otherwise runs the real test under a
 * timeout.
 */
#include "RemoteShared/Video/NativeHEVC444Capability.hpp"

#include "RemoteShared/Video/HEVC444Policy.hpp"
#include "RemoteShared/Video/HEVCProbeRuns.hpp"

namespace morlane {

NativeHEVC444Capability::NativeHEVC444Capability(CodecProbeEnvironment environment)
    : environment_(environment.resolved()),
      queue_(std::make_shared<SerialQueue>("morlane.codec.probe")),
      decode_([this] { return probe("decode", &HEVCProbeRuns::decode444); }, queue_),
      encode_([this] { return probe("encode", &HEVCProbeRuns::encode444); }, queue_) {}

bool NativeHEVC444Capability::probe(const std::string& role, bool (*test)(const CodecProbeEnvironment&)) {
    const auto key = HEVC444Policy::cacheKey(role, environment_.systemAndModel());
    if (!key) return false;
    if (environment_.defaults->boolValue(*key).value_or(false)) return true;
    // The test works on its own copy of the environment, so a run that outlasts the timeout does
    // not reach back into this object.
    const CodecProbeEnvironment environment = environment_;
    const auto answer =
        CodecProbe::runWithTimeout([environment, test] { return test(environment); }, environment_.probeTimeout);
    // Just a true answer is stored. After a false or a timeout the key stays unset, so a new
    // process tests again.
    if (answer == true) environment_.defaults->set(*key, true);
    return answer.value_or(false);
}

bool NativeHEVC444Capability::permits(bool isHost) {
    if (!environment_.hevcEnabled()) return false;
    if (!setting()) return false;
    if (environment_.compatibilityEncoderChosen()) return false;
    if (stopped()) return false;
    if (decode_.value() != true) return false;
    if (!isHost) return true;
    return encode_.value() == true;
}

void NativeHEVC444Capability::warmUp() {
    if (!setting()) return;
    decode_.warmUp();
    encode_.warmUp();
}

void NativeHEVC444Capability::failed() {
    std::lock_guard guard(lock_);
    stopped_ = true;
}

bool NativeHEVC444Capability::stopped() const {
    std::lock_guard guard(lock_);
    return stopped_;
}

}  // namespace morlane
