#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/Json.hpp"
#include "RemoteShared/Records/GuestRelayFrame.hpp"
#include "RemoteShared/Records/ICEServerConfiguration.hpp"
#include "RemoteShared/Records/RenewalOffer.hpp"

namespace morlane {

// One message between the host and the signalling service (one WebSocket text frame, or one
// LAN frame). Only `type` is always present; the transport does not interpret it.
struct RelayMessage {
    std::string type;
    std::optional<GuestRelayFrame> guest;
    std::optional<std::int64_t> version;
    std::optional<std::string> role;
    std::optional<std::string> room;
    std::optional<std::string> token;
    std::optional<std::string> clientTokenHash;
    std::optional<std::string> payload;
    std::optional<bool> online;
    std::optional<std::string> code;
    std::optional<std::vector<ICEServerConfiguration>> servers;
    std::optional<std::string> policy;
    std::optional<std::vector<std::string>> features;
    std::optional<RenewalOffer> renew;
    std::optional<double> leaseSeconds;
    std::optional<double> renewAfterSeconds;
    std::optional<double> credentialSeconds;
    std::optional<std::string> access;
    std::optional<std::string> epoch;
    std::optional<std::int64_t> revision;
    std::optional<std::int64_t> expiresAt;

    // `type` always, every other field only when present (never as null).
    Json toJson() const;
    // Requires `type` as text; missing or null optionals are absent; a wrongly typed value or
    // a nested record that fails to decode fails the whole message; unknown keys are ignored.
    // Throws JsonDecodeError.
    static RelayMessage fromJson(const Json& json);

    // Compact JSON text (the plain form).
    std::string encode() const;
    // Parses and decodes one frame's bytes. Throws JsonDecodeError.
    static RelayMessage decode(std::string_view bytes);

    bool operator==(const RelayMessage&) const = default;
};

}  // namespace morlane
