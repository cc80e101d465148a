#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Foundation/Json.hpp"

namespace morlane {

// The UDP endpoint of a proof socket, exchanged through signalling as {"address","port"}.
struct LocalProbeEndpoint {
    std::string address;
    std::uint16_t port = 0;

    bool operator==(const LocalProbeEndpoint&) const = default;

    Json toJson() const;
    std::string encode() const;
    // Checks only the types; a port outside 0...65535 fails. Throws JsonDecodeError.
    static LocalProbeEndpoint fromJson(const Json& json);
    static LocalProbeEndpoint decode(std::string_view text);
};

// The outcome of a successful proof: media may use the direct pair between these addresses.
struct ProvenLocalLink {
    std::string localAddress;
    std::string peerAddress;
    bool operator==(const ProvenLocalLink&) const = default;
};

}  // namespace morlane
