/*
 * Answers a LAN challenge and checks the answer. make() validates the challenge, adds a client
 * nonce and computes an HMAC over one text body; validate() rebuilds that body from the received
 * fields and verifies the code against it. Both sides must therefore produce the body byte for
 * byte alike.
 */
#include "RemoteShared/Pairing/LocalOwnerResponse.hpp"

#include <cmath>

#include "Foundation/Clock.hpp"
#include "Platform/Crypto/Crypto.hpp"
#include "RemoteShared/Pairing/HexText.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

namespace {

const auto& fields() {
    static const auto table = wire::makeTable<LocalOwnerResponse>(
        wire::field<&LocalOwnerResponse::challenge>("challenge"),
        wire::field<&LocalOwnerResponse::clientNonce>("clientNonce"),
        wire::field<&LocalOwnerResponse::authentication>("authentication"));
    return table;
}

}  // namespace

// The label carries its own separator, which is why authenticatedBody() appends none after it.
static_assert(LocalOwnerResponse::domainLabel.size() == 23 && LocalOwnerResponse::domainLabel.back() == '|');

std::int64_t LocalOwnerResponse::expiryMilliseconds(double expires) {
    // An expires of 20.5 becomes 978307220500. The result enters the authenticated body as decimal
    // digits, so a different rounding on one side would make the code fail.
    const double milliseconds = std::trunc((expires + kUnixToReferenceDateSeconds) * 1000.0);
    // 2^63 is exactly representable; anything at or beyond it (or NaN) does not fit.
    if (!(milliseconds >= -9223372036854775808.0) || !(milliseconds < 9223372036854775808.0)) {
        throw RemoteError::invalidMessage();
    }
    return static_cast<std::int64_t>(milliseconds);
}

std::string LocalOwnerResponse::authenticatedBody(const LocalOwnerChallenge& challenge, std::string_view clientNonce) {
    std::string body(domainLabel);
    body.append(challenge.hostID).append("|");
    body.append(challenge.ownerPairID).append("|");
    body.append(challenge.epoch).append("|");
    body.append(challenge.nonce).append("|");
    body.append(std::to_string(expiryMilliseconds(challenge.expires))).append("|");
    body.append(clientNonce);
    return body;
}

Bytes LocalOwnerResponse::mac(const LocalOwnerChallenge& challenge, std::string_view clientNonce, ByteView key) {
    if (key.size() != 32) throw RemoteError::invalidPairing();
    return crypto::hmacSha256(key, asBytes(authenticatedBody(challenge, clientNonce)));
}

LocalOwnerResponse LocalOwnerResponse::make(const LocalOwnerChallenge& challenge, const PairInvitation& invitation,
                                            double now) {
    // Checked first, so no code is computed for a challenge that is stale or belongs to another
    // pairing.
    challenge.validate(invitation, now);
    LocalOwnerResponse response;
    response.challenge = challenge;
    response.clientNonce = hexText::random();
    response.authentication = mac(challenge, response.clientNonce, invitation.key);
    return response;
}

void LocalOwnerResponse::validate(const LocalOwnerChallenge& expected, const PairInvitation& invitation,
                                  double now) const {
    challenge.validate(invitation, now);
    // The embedded challenge came from the peer, so being valid is not enough: it must equal the
    // expected one, or an answer to another challenge for the same pairing would pass.
    if (!(challenge == expected)) throw RemoteError::invalidMessage();
    if (!hexText::isLowercase(clientNonce, 64)) throw RemoteError::invalidMessage();
    // This path does not go through mac(), so the key length is checked here, and reported as
    // invalidMessage instead of invalidPairing.
    if (invitation.key.size() != 32) throw RemoteError::invalidMessage();
    if (!crypto::hmacSha256IsValid(authentication, invitation.key, asBytes(authenticatedBody(challenge, clientNonce)))) {
        throw RemoteError::invalidMessage();
    }
}

Json LocalOwnerResponse::toJson() const { return fields().encode(*this); }

LocalOwnerResponse LocalOwnerResponse::fromJson(const Json& json) {
    return fields().decode(json, "response");
}

}  // namespace morlane
