#pragma once

#include <functional>
#include <optional>
#include <string>

#include "RemoteShared/Records/LadderInputs.hpp"

namespace morlane::testing {

// Interval inputs for scenario tables. `calm` is a quiet, fully served interval at any rung:
// the encoder keeps up, nothing queues and the encoder session is well past its warm-up.
inline LadderInputs calm(std::int64_t target = 60) {
    LadderInputs in;
    in.targetFPS = target;
    in.encodedFPS = 240;
    in.encoderSessionAgeS = 100;
    return in;
}

inline LadderInputs with(LadderInputs in, const std::function<void(LadderInputs&)>& change) {
    change(in);
    return in;
}

inline LadderInputs backlog(std::int64_t target = 60) {
    return with(calm(target), [](auto& i) { i.encodeInFlightMax = 3; });
}
inline LadderInputs slowEncode(std::int64_t target = 60) {
    return with(calm(target), [](auto& i) { i.encodeLatencyP90Ms = 500; });
}
inline LadderInputs hot(std::int64_t target = 60) {
    return with(calm(target), [](auto& i) { i.hostThermalState = "serious"; });
}
inline LadderInputs hostLowPower(LadderInputs in) {
    in.hostLowPowerMode = true;
    return in;
}

}  // namespace morlane::testing
