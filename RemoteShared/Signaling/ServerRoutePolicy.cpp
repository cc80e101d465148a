/*
 * Turns a "route" message into a policy only after a chain of checks, where the first failure
 * refuses the message and leaves the caller's previous policy untouched. The caller passes the
 * last accepted policy back in, which is how order within an epoch is kept.
 */
#include "RemoteShared/Signaling/ServerRoutePolicy.hpp"

#include "RemoteShared/Pairing/HexText.hpp"

namespace morlane {

std::string_view ServerRoutePolicy::rawValue(Access access) {
    return access == Access::local ? "local" : "remote";
}

std::optional<ServerRoutePolicy::Access> ServerRoutePolicy::accessFromRaw(std::string_view raw) {
    if (raw == "local") return Access::local;
    if (raw == "remote") return Access::remote;
    return std::nullopt;
}

std::optional<ServerRoutePolicy> ServerRoutePolicy::accept(const RelayMessage& message, std::string_view room,
                                                           const std::optional<ServerRoutePolicy>& previous,
                                                           double now) {
    if (message.type != "route") return std::nullopt;
    if (message.version != 1) return std::nullopt;
    if (!message.room || *message.room != room) return std::nullopt;
    if (!message.epoch || !hexText::isLowercase(*message.epoch, 32)) return std::nullopt;
    if (!message.revision) return std::nullopt;
    // Without a previous policy the first revision must be at least 1. After revision 7, a
    // repeated 7 or a late 6 is refused and 8 is accepted, with gaps allowed.
    if (*message.revision <= (previous ? previous->revision : 0)) return std::nullopt;
    if (previous && *message.epoch != previous->epoch) return std::nullopt;
    if (!message.access) return std::nullopt;
    const auto access = accessFromRaw(*message.access);
    if (!access) return std::nullopt;
    if (!message.expiresAt || *message.expiresAt < 1) return std::nullopt;
    const double expiry = static_cast<double>(*message.expiresAt) / 1000.0;
    // The negated comparison also refuses a NaN `now`. An expiry exactly 86400 seconds ahead is
    // still accepted.
    if (!(expiry > now) || expiry - now > maximumLifetime) return std::nullopt;
    return ServerRoutePolicy{std::string(room), *message.epoch, *message.revision, *access, expiry};
}

}  // namespace morlane
