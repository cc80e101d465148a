/*
 * Builds the quality ladder for a target frame rate, checks single steps and converts them to and
 * from JSON. Decoding does not call validate(), so a caller that needs the bounds must run it on
 * the decoded value.
 */
#include "RemoteShared/Records/LadderState.hpp"

#include <algorithm>
#include <cmath>

#include "RemoteShared/Wire/WireChecks.hpp"
#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {
const auto& ladderTable() {
    static const auto table = wire::makeTable<LadderState>(
        wire::field<&LadderState::rung>("rung"),
        wire::field<&LadderState::fps>("fps"),
        wire::field<&LadderState::sizeFraction>("sizeFraction"),
        wire::field<&LadderState::reason>("reason"));
    return table;
}
}  // namespace

void LadderState::validate() const {
    wire::require(rung >= 0 && rung <= 16);
    wire::require(fps >= 1 && fps <= 240);
    wire::require(std::isfinite(sizeFraction) && sizeFraction > 0 && sizeFraction <= 1);
    wire::require(!reason || reason->size() <= 24);
}

std::vector<LadderState> LadderState::rungs(std::int64_t targetFPS) {
    // Clamping first keeps each generated frame rate within what validate() accepts; a target of 0
    // yields three rungs at 1 fps.
    const std::int64_t b = std::clamp<std::int64_t>(targetFPS, 1, 240);
    std::vector<std::pair<std::int64_t, double>> steps;
    if (b <= 30) {
        steps = {{b, 1.0}, {b, 0.75}, {b, 0.5}};
    } else if (b <= 60) {
        // A target of 45 gives 45 then 30 at full size, then 30 at 0.75 and 0.5, so rate drops
        // before size.
        steps = {{b, 1.0}, {30, 1.0}, {30, 0.75}, {30, 0.5}};
    } else {
        steps = {{b, 1.0}, {60, 1.0}, {60, 0.75}, {30, 0.75}, {30, 0.5}};
    }
    std::vector<LadderState> result;
    result.reserve(steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // The position becomes the rung number, so rung 0 is the full-quality step.
        result.push_back(LadderState{static_cast<std::int64_t>(i), steps[i].first, steps[i].second, std::nullopt});
    }
    return result;
}

Json LadderState::toJson() const { return ladderTable().encode(*this); }

LadderState LadderState::fromJson(const Json& json) { return ladderTable().decode(json, "ladder"); }

}  // namespace morlane
