/*
 * Builds a new pairing with its invitation, converts pairings to and from JSON, and derives an
 * HTTPS origin from a signalling address. The invitation gets only a digest of the host token, as
 * its room, so sharing the invitation does not reveal the token.
 */
#include "RemoteShared/Pairing/HostPair.hpp"

#include "Foundation/Text.hpp"
#include "RemoteShared/Pairing/SecureRandom.hpp"
#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

HostPair HostPair::create(std::string_view server, std::string_view name,
                          const std::optional<HostIdentityRecord>& identity, double now) {
    HostPair pair;
    pair.hostToken = hexEncode(SecureRandom::bytes());
    PairInvitation& invitation = pair.invitation;
    // The digest covers the 64-character hex text, not the 32 raw bytes; code that recomputes the
    // room must hash the same text.
    invitation.room = SecureRandom::digest(pair.hostToken);
    invitation.token = hexEncode(SecureRandom::bytes());
    invitation.key = SecureRandom::bytes();
    invitation.expires = now + PairInvitation::offerLifetime;
    // Cutting by clusters alone would leave long non-Latin names over the byte limit, and
    // such a computer could never pair; the byte cut keeps whole clusters.
    invitation.name = text::prefix(name, PairInvitation::nameGraphemes, PairInvitation::nameBytes);
    // Without an identity these three fields keep their default values.
    if (identity) {
        invitation.ownerPairID = hexEncode(SecureRandom::bytes());
        invitation.durableHostID = identity->hostID;
        invitation.localServiceName = identity->localServiceName;
    }
    invitation.version = 2;
    invitation.server = std::string(server);
    pair.paired = false;
    return pair;
}

namespace {

const auto& pairFields() {
    static const auto table = wire::makeTable<HostPair>(
        wire::field<&HostPair::hostToken>("hostToken"),
        wire::field<&HostPair::invitation>("invitation"),
        wire::field<&HostPair::paired>("paired"),
        wire::field<&HostPair::phoneName>("phoneName"));
    return table;
}

}  // namespace

Json HostPair::toJson() const { return pairFields().encode(*this); }

HostPair HostPair::fromJson(const Json& json) { return pairFields().decode(json, "pair"); }

std::optional<std::string> PushPairingTarget::origin(std::string_view server) {
    if (!PairInvitation::validServer(server)) return std::nullopt;
    std::optional<ServerAddress> address = ServerAddress::parse(server);
    // The origin keeps only host and port, so an address with a user, a query, a fragment or
    // another path is refused rather than silently shortened.
    if (!address || address->scheme != "wss" || address->host.empty() || address->hasUser ||
        address->path != "/signal" || address->hasQuery || address->hasFragment) {
        return std::nullopt;
    }
    std::string origin = "https://";
    // An IPv6 host needs its brackets back, or its own colons would run into the port separator.
    origin += address->bracketedHost ? "[" + address->host + "]" : address->host;
    if (address->port && !address->port->empty()) origin += ":" + *address->port;
    return origin;
}

}  // namespace morlane
