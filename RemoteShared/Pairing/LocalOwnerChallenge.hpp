#pragma once

#include <string>

#include "Foundation/Json.hpp"
#include "RemoteShared/Pairing/PairInvitation.hpp"

namespace morlane {

// The one-time challenge the host sends on a new LAN connection. Valid from its issue until
// 20 s later.
struct LocalOwnerChallenge {
    static constexpr double lifetime = 20.0;

    std::string hostID;       // the invitation's durableHostID: 64 lowercase hex
    std::string ownerPairID;  // the invitation's ownerPairID: 64 lowercase hex
    std::string epoch;        // 32 lowercase hex, fresh for each challenge
    std::string nonce;        // 64 lowercase hex, fresh for each challenge
    double expires = 0;       // seconds since 2001-01-01: time of issue plus 20 s

    // Throws RemoteError::invalidPairing when the invitation lacks a well-formed durable host
    // ID or owner pair ID, RemoteError::random when the random source fails.
    static LocalOwnerChallenge make(const PairInvitation& invitation, double now);

    // Throws RemoteError::stale for every failure, mismatched identifiers included.
    void validate(const PairInvitation& invitation, double now) const;

    Json toJson() const;
    static LocalOwnerChallenge fromJson(const Json& json);

    bool operator==(const LocalOwnerChallenge&) const = default;
};

// The host's record of the challenge issued on the current connection.
struct LocalOwnerAdmission {
    LocalOwnerChallenge challenge;
    bool consumed = false;  // true once a response for it was accepted

    bool operator==(const LocalOwnerAdmission&) const = default;
};

}  // namespace morlane
