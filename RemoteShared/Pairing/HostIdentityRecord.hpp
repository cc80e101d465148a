#pragma once

#include <cstdint>
#include <string>

#include "Foundation/Json.hpp"

namespace morlane {

// The host's durable identity, outliving every pairing: the host ID that invitations carry
// and the name under which the LAN signalling service is advertised.
struct HostIdentityRecord {
    static constexpr std::string_view serviceNamePrefix = "morlane-";

    std::int64_t version = 1;
    std::string hostID;            // 64 lowercase hex digits
    std::string localServiceName;  // "morlane-" and 32 lowercase hex digits (40 bytes)

    // Throws RemoteError::invalidPairing.
    void validate() const;

    Json toJson() const;
    // Requires all three keys; does not validate.
    static HostIdentityRecord fromJson(const Json& json);

    bool operator==(const HostIdentityRecord&) const = default;
};

}  // namespace morlane
