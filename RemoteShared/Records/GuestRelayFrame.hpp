#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/Json.hpp"
#include "RemoteShared/Records/GuestGrant.hpp"
#include "RemoteShared/Records/GuestSignalEnvelope.hpp"
#include "RemoteShared/Records/ICEServerConfiguration.hpp"

namespace morlane {

// One guest operation (the "guest" member of a "guest" relay message).
struct GuestRelayFrame {
    std::string operation;
    std::optional<std::string> grantID;
    std::optional<std::string> inviteHash;
    std::optional<std::string> publicKey;
    std::optional<std::string> hostID;
    std::optional<std::string> ownerSessionID;
    std::optional<std::string> scopeEpoch;
    std::optional<std::string> geometryEpoch;
    std::optional<std::string> scopeKind;
    std::optional<std::string> origin;
    std::optional<std::string> mode;
    std::optional<std::int64_t> issuedAt;
    std::optional<std::int64_t> expiresAt;
    std::optional<std::string> requestID;
    std::optional<std::string> agreementKey;
    std::optional<std::string> nonce;
    std::optional<std::string> signature;
    std::optional<GuestGrant> grant;
    std::optional<std::string> ticket;
    std::optional<std::string> sessionID;
    std::optional<std::vector<ICEServerConfiguration>> servers;
    std::optional<GuestSignalEnvelope> envelope;
    std::optional<std::string> code;

    // "servers" of a "ready" frame: 1 to 8 entries of 1 to 8 URLs, each at most 2048 bytes and
    // starting with "stun:", "turn:" or "turns:".
    static bool serversWellFormed(const std::vector<ICEServerConfiguration>& servers);

    // The JSON keys this frame writes, in order.
    std::vector<std::string> presentKeys() const;

    // "operation" always; the others only when present. Only "operation" is required.
    Json toJson() const;
    static GuestRelayFrame fromJson(const Json& json);  // throws JsonDecodeError

    bool operator==(const GuestRelayFrame&) const = default;
};

// The link a guest opens: "<origin>/guest#<base64url of this record's JSON>".
struct GuestInviteLink {
    std::int64_t version = 1;
    std::string room;
    std::string grantID;
    std::string secret;
    std::string publicKey;
    std::int64_t expiresAt = 0;

    // Throws GuestValidationError(invalidMessage) when the link or the origin is malformed.
    std::string url(std::string_view origin) const;

    Json toJson() const;
    static GuestInviteLink fromJson(const Json& json);  // throws JsonDecodeError

    bool operator==(const GuestInviteLink&) const = default;
};

// Lets a "serviceReset" notice through once per nonce for the current route epoch.
struct GuestServiceResetGate {
    static constexpr std::size_t maxSeen = 32;
    std::deque<std::string> seen;

    bool accept(const GuestRelayFrame& frame, const std::optional<std::string>& currentEpoch);
};

}  // namespace morlane
