#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Json.hpp"

namespace morlane {

// One step of the quality ladder: frame rate and the fraction of the capture's long edge.
struct LadderState {
    std::int64_t rung = 0;
    std::int64_t fps = 0;
    double sizeFraction = 0;
    std::optional<std::string> reason;

    // Throws RemoteError::invalidMessage when a field is out of range.
    void validate() const;

    // The ladder's rungs for a target frame rate (clamped to 1...240), full quality first.
    static std::vector<LadderState> rungs(std::int64_t targetFPS);

    Json toJson() const;
    static LadderState fromJson(const Json& json);

    bool operator==(const LadderState&) const = default;
};

}  // namespace morlane
