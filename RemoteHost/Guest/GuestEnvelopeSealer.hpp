#pragma once

#include <cstdint>
#include <string>

#include "Foundation/Bytes.hpp"
#include "RemoteShared/Records/GuestSignalEnvelope.hpp"

namespace morlane {

// The sending half of one grant's signalling: numbers envelopes from 1 and seals each with the
// grant's key, a nonce of 00 00 00 then 01 ("host") or 02 ("guest") then the sequence as 8 bytes
// big-endian, and the canonical form of "signal", grant id, session id, direction and sequence
// as additional data. The receiving side opens it with GuestCrypto::open.
class GuestEnvelopeSealer {
public:
    static constexpr std::size_t maxPlaintextBytes = 131072;

    GuestEnvelopeSealer(Bytes key, std::string grantID, std::string sessionID, std::string direction);

    // Seals one plaintext (the JSON of a media signal) as the next envelope. Throws
    // GuestValidationError(invalidMessage) when the key is not 32 bytes, an identifier is not
    // a token, the direction is neither word, the plaintext is too long, or the sequence would
    // pass 2^53 - 1; a refused plaintext does not use up a sequence number.
    GuestSignalEnvelope seal(ByteView plaintext);

    // The sequence of the last envelope sealed (0 before the first).
    std::uint64_t sent() const { return sent_; }
    // For tests of the sequence limit.
    void setSentForTesting(std::uint64_t sent) { sent_ = sent; }

private:
    Bytes key_;
    std::string grantID_;
    std::string sessionID_;
    std::string direction_;
    std::uint64_t sent_ = 0;
};

}  // namespace morlane
