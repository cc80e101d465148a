#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Foundation/Json.hpp"

namespace morlane {

// One signalling payload between the peers: a session description or an ICE candidate.
struct MediaSignal {
    std::string kind;  // "offer", "answer" or "candidate"
    std::optional<std::string> sdp;
    std::optional<std::string> candidate;
    std::optional<std::string> mid;
    std::optional<std::int32_t> line;

    Json toJson() const;
    // Fails when "kind" is missing or any value has the wrong type.
    static MediaSignal fromJson(const Json& json);

    bool operator==(const MediaSignal&) const = default;
};

}  // namespace morlane
