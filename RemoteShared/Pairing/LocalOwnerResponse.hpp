#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Foundation/Bytes.hpp"
#include "Foundation/Json.hpp"
#include "RemoteShared/Pairing/LocalOwnerChallenge.hpp"
#include "RemoteShared/Pairing/PairInvitation.hpp"

namespace morlane {

// The phone's answer to a LAN owner challenge: an HMAC-SHA256, keyed with the pairing key,
// over the challenge and a client nonce.
struct LocalOwnerResponse {
    // The admission protocol's version label at the start of the authenticated body (23 bytes).
    static constexpr std::string_view domainLabel = "morlane-lan-owner.v1.0|";

    LocalOwnerChallenge challenge;
    std::string clientNonce;  // 64 lowercase hex, fresh for each response
    Bytes authentication;     // 32 bytes

    // Phone side. Throws the challenge's RemoteError::stale, RemoteError::random, or
    // RemoteError::invalidPairing for a key that is not 32 bytes.
    static LocalOwnerResponse make(const LocalOwnerChallenge& challenge, const PairInvitation& invitation, double now);

    // Host side (and the phone, on the host's acknowledgement). Throws RemoteError::stale when
    // the embedded challenge is no longer valid, RemoteError::invalidMessage when it differs
    // from `expected`, the client nonce is malformed, the key is not 32 bytes or the code is wrong.
    void validate(const LocalOwnerChallenge& expected, const PairInvitation& invitation, double now) const;

    Json toJson() const;
    static LocalOwnerResponse fromJson(const Json& json);

    bool operator==(const LocalOwnerResponse&) const = default;

    // The code over the authenticated body. Throws RemoteError::invalidPairing unless the key
    // is 32 bytes.
    static Bytes mac(const LocalOwnerChallenge& challenge, std::string_view clientNonce, ByteView key);

    // Label, hostID, "|", ownerPairID, "|", epoch, "|", nonce, "|", the expiry in
    // milliseconds since 1970 (truncated toward zero), "|", clientNonce. Throws
    // RemoteError::invalidMessage for an expiry that does not fit a signed 64-bit count of
    // milliseconds (never the case for a challenge that passed validation).
    static std::string authenticatedBody(const LocalOwnerChallenge& challenge, std::string_view clientNonce);

    // `expires` (seconds since 2001-01-01) as milliseconds since 1970, truncated toward zero.
    static std::int64_t expiryMilliseconds(double expires);
};

}  // namespace morlane
