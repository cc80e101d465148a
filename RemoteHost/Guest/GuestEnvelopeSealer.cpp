/*
 * Turns plaintexts into numbered AES-GCM envelopes for one grant and direction. seal checks its
 * inputs before it takes a sequence number, and a refusal throws with sent_ unchanged.
 */
#include "RemoteHost/Guest/GuestEnvelopeSealer.hpp"

#include "Platform/Crypto/Crypto.hpp"
#include "RemoteShared/Records/GuestCrypto.hpp"

namespace morlane {

GuestEnvelopeSealer::GuestEnvelopeSealer(Bytes key, std::string grantID, std::string sessionID, std::string direction)
    : key_(std::move(key)), grantID_(std::move(grantID)), sessionID_(std::move(sessionID)), direction_(std::move(direction)) {}

GuestSignalEnvelope GuestEnvelopeSealer::seal(ByteView plaintext) {
    const auto refuse = [] { throw GuestValidationError(GuestValidation::Failure::invalidMessage); };
    if (key_.size() != 32 || plaintext.size() > maxPlaintextBytes) refuse();
    if (!GuestValidation::token(grantID_) || !GuestValidation::token(sessionID_)) refuse();
    if (direction_ != "host" && direction_ != "guest") refuse();
    // Checked before adding one: with sent_ at maxSequence - 1 the last envelope is still sealed,
    // at maxSequence it throws.
    if (sent_ >= GuestSignalEnvelope::maxSequence) refuse();
    const std::uint64_t sequence = sent_ + 1;
    const std::string sequenceText = std::to_string(sequence);
    const Bytes sealed = crypto::aesGcmSeal(key_, GuestCrypto::envelopeNonce(direction_, sequence), plaintext,
                                            GuestCrypto::envelopeAdditionalData(grantID_, sessionID_, direction_, sequenceText));
    // Advanced only after sealing, so a throw from the cipher leaves the number for the next
    // envelope.
    sent_ = sequence;
    return GuestSignalEnvelope{direction_, sequenceText, base64Encode(sealed)};
}

}  // namespace morlane
