/*
 * Wraps the platform's crypto layer: random bytes, with a generator failure turned into a
 * RemoteError, and a SHA-256 digest written as hex text.
 */
#include "RemoteShared/Pairing/SecureRandom.hpp"

#include "Platform/Crypto/Crypto.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"

namespace morlane::SecureRandom {

Bytes bytes() {
    Bytes out(32, 0);
    try {
        crypto::fillRandom(out);
    } catch (const crypto::CryptoError&) {
        throw RemoteError::random();
    }
    return out;
}

std::string digest(std::string_view text) { return hexEncode(crypto::sha256(asBytes(text))); }

}  // namespace morlane::SecureRandom
