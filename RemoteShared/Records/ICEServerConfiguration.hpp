#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Foundation/Json.hpp"

namespace morlane {

// One STUN or TURN server of the peer connection.
struct ICEServerConfiguration {
    std::vector<std::string> urls;
    std::optional<std::string> username;
    std::optional<std::string> credential;

    Json toJson() const;
    // Fails when "urls" is missing or any value has the wrong type.
    static ICEServerConfiguration fromJson(const Json& json);

    bool operator==(const ICEServerConfiguration&) const = default;
};

}  // namespace morlane
