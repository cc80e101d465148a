#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "RemoteShared/Signaling/RelayMessage.hpp"

namespace morlane {

// The service's authorisation of a session's route: local (the one-hop link proof must pass
// before local media) or remote, within a series named by `epoch`, valid until `expiresAt`.
struct ServerRoutePolicy {
    enum class Access { local, remote };
    static std::string_view rawValue(Access access);
    static std::optional<Access> accessFromRaw(std::string_view raw);

    std::string room;
    std::string epoch;
    std::int64_t revision = 0;
    Access access = Access::remote;
    double expiresAt = 0;  // seconds since 1970

    // The longest validity window a route may claim, in seconds.
    static constexpr double maximumLifetime = 86400;

    // The new policy for a "route" message, or nothing when it is refused: the version must
    // be 1, the room must match, the epoch must be 32 lowercase hex characters and stay the
    // previous one, the revision must grow, the access must be known, and the expiry (in
    // milliseconds since 1970) must lie after `now` by at most one day. `now` is seconds
    // since 1970.
    static std::optional<ServerRoutePolicy> accept(const RelayMessage& message, std::string_view room,
                                                   const std::optional<ServerRoutePolicy>& previous, double now);

    bool operator==(const ServerRoutePolicy&) const = default;
};

}  // namespace morlane
