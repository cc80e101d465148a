#pragma once

#include <map>
#include <optional>

#include "RemoteShared/Media/LadderPolicy.hpp"
#include "RemoteShared/Records/BusyState.hpp"

namespace morlane {

// Tells the phone how loaded the Mac is: busy when the ladder is at its lowest rung and a load
// reason persists, or when capture or encoding stays too slow for 5 s; strained for a while
// after the ladder stepped down for heat or low power; ok otherwise.
// Times are seconds of system uptime. A plain value owned by the load monitor (main thread).
class BusyPolicy {
public:
    explicit BusyPolicy(LadderRules rules = {}) : rules_(rules) {}

    // `ladder` is the state in effect (after any governor cap); `longEdge` the capture's long
    // edge at full size. The new state when it differs from the last one.
    std::optional<BusyState> evaluate(const LadderState& ladder, const LadderInputs& inputs, std::int64_t longEdge,
                                      double at);

    const BusyState& state() const { return state_; }

    // Reasons that are conditions of a device rather than load.
    static bool isConditionReason(std::string_view reason);

private:
    BusyState state_;
    std::optional<std::int64_t> targetFPS_;
    std::int64_t lastRung_ = 0;
    std::optional<double> steppedDownAt_;
    std::optional<double> captureBehindSince_;
    std::optional<double> encodeSlowSince_;
    std::map<LadderReason, double> floorSince_;
    std::optional<double> busyAt_;
    std::optional<LadderReason> busyReason_;
    LadderRules rules_;
};

}  // namespace morlane
