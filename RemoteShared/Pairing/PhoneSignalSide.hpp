#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Bytes.hpp"
#include "RemoteShared/Pairing/PairEnrollment.hpp"
#include "RemoteShared/Pairing/PairInvitation.hpp"
#include "RemoteShared/Pairing/ProtectedMessage.hpp"
#include "RemoteShared/Pairing/SignalCipher.hpp"
#include "RemoteShared/Signaling/RelayMessage.hpp"

namespace morlane {

// The phone's side of the sealed exchange (sender "client"): seals what the phone sends under
// the current key and opens what the host sends. Used by the phone simulator and by tests that
// play the phone. Plain value; lives on whatever thread drives the phone.
struct PhoneSignalSide {
    std::optional<SignalCipher> cipher;
    std::string request;
    std::string session;
    std::uint64_t sequence = 0;

    explicit PhoneSignalSide(const PairInvitation& invitation) : cipher(std::in_place, invitation.key, invitation.room) {}

    // A "signal" relay message carrying `kind`; `number` replaces the next sequence number.
    RelayMessage message(const std::string& kind, std::optional<Bytes> body = std::nullopt,
                         std::optional<std::uint64_t> number = {});
    // Opens a host message; throws when it does not open.
    ProtectedMessage open(const RelayMessage& message) const;
};

// A phone that enrols with an invitation: commitment, reveal, key derivation and confirmation
// with our own key schedule in the phone role.
struct PhoneEnrollmentRun {
    PairInvitation invitation;
    PhoneSignalSide side;
    PairEnrollment::Ephemeral ephemeral = PairEnrollment::Ephemeral::make();
    PairEnrollment::Request request;
    std::optional<PairEnrollment::Challenge> challenge;
    std::optional<PairEnrollment::Keys> keys;

    PhoneEnrollmentRun(const PairInvitation& invitation, const std::string& name, std::vector<std::string> features = {});
    RelayMessage requestMessage();
    // Takes the host's "enrollmentChallenge" and derives the keys (at `now`, seconds since 2001).
    void challenged(const ProtectedMessage& message, double now);
    // `tamperConfirmation` flips one bit of the confirmation (for tests of the host's check).
    RelayMessage proofMessage(bool tamperConfirmation = false);
    // From here on the exchange is sealed under the enrollment's session key.
    void useSessionKey();
};

}  // namespace morlane
