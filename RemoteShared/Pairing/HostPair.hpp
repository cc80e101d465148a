#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Json.hpp"
#include "RemoteShared/Pairing/HostIdentityRecord.hpp"
#include "RemoteShared/Pairing/PairInvitation.hpp"

namespace morlane {

// The host's stored pairing: its own service token (never shown), the invitation as shown
// (later the lasting trust), whether the owner has approved a phone, and that phone's name.
struct HostPair {
    std::string hostToken;  // 64 lowercase hex; its hex SHA-256 is the invitation's room
    PairInvitation invitation;
    bool paired = false;
    std::optional<std::string> phoneName;

    // A new unpaired pair with a fresh invitation (version 2, expiring 120 s after `now`).
    // The name is cut to 100 grapheme clusters and then, on a cluster boundary, to 128 UTF-8
    // bytes. With an identity the invitation carries the durable host ID, the local service
    // name and a fresh owner pair ID. Does not validate. Throws RemoteError::random.
    static HostPair create(std::string_view server, std::string_view name,
                           const std::optional<HostIdentityRecord>& identity, double now);

    Json toJson() const;
    static HostPair fromJson(const Json& json);

    bool operator==(const HostPair&) const = default;
};

// The HTTPS origin of a signalling service, for reaching its push service.
namespace PushPairingTarget {
// "https://host[:port]" for a valid "wss" signalling address; nothing otherwise.
std::optional<std::string> origin(std::string_view server);
}  // namespace PushPairingTarget

}  // namespace morlane
