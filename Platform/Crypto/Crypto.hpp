#pragma once

// The cryptographic primitives of the system, over OpenSSL 3.
//
// Error convention: every function throws CryptoError (see CryptoError.hpp for the kinds)
// unless its comment says it returns false. Signature and MAC checks return false for any
// defect; AES-GCM opening throws CryptoError::Kind::authenticationFailure on a bad tag, so
// that callers can pass the cipher's error on unchanged.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "Foundation/Bytes.hpp"
#include "Platform/Crypto/CryptoError.hpp"
#include "Platform/Crypto/P256.hpp"
#include "Platform/Crypto/X25519.hpp"

namespace morlane::crypto {

inline constexpr std::size_t sha256Size = 32;

// SHA-256 (FIPS 180-4): 32 bytes.
Bytes sha256(ByteView data);

// A running SHA-256 over data fed in pieces. Movable, not copyable; one thread at a time.
class Sha256Hasher {
public:
    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(Sha256Hasher&&) noexcept;
    Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;

    void update(ByteView data);
    // The 32-byte digest; the hasher starts over afterwards.
    Bytes finish();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// HMAC-SHA256 (RFC 2104) with a key of any length (the empty key included): 32 bytes.
Bytes hmacSha256(ByteView key, ByteView data);

// True when `mac` is exactly the 32-byte HMAC-SHA256 of `data` under `key`; the comparison
// takes the same time wherever the bytes differ. Never throws for a wrong or wrong-sized mac.
bool hmacSha256IsValid(ByteView mac, ByteView key, ByteView data);

// HKDF-SHA256 (RFC 5869), extract then expand. An empty salt means 32 zero bytes.
// Throws CryptoError(invalidParameter) when `length` is 0 or above 255 * 32 = 8160.
Bytes hkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);

// Compares two byte strings in time that depends only on their lengths. False when the
// lengths differ.
bool constantTimeEqual(ByteView a, ByteView b) noexcept;

// Bytes from the system's secure random generator. Throws CryptoError(randomFailure).
Bytes randomBytes(std::size_t count);
void fillRandom(std::span<std::uint8_t> buffer);

// AES-GCM (NIST SP 800-38D) with a 16-, 24- or 32-byte key (AES-128/192/256) and a 16-byte
// tag. The system itself uses 32-byte keys and 12-byte nonces; other nonce lengths (at
// least 1 byte) are accepted as the standard allows.
inline constexpr std::size_t aesGcmNonceSize = 12;
inline constexpr std::size_t aesGcmTagSize = 16;

// Returns ciphertext || tag. Throws CryptoError(invalidKey) for a key of another size and
// CryptoError(invalidParameter) for an empty nonce.
Bytes aesGcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView additionalData = {});

// Opens ciphertext || tag. Throws CryptoError(authenticationFailure) when the tag does not
// verify, CryptoError(invalidParameter) when the input is shorter than the tag or the nonce
// is empty, CryptoError(invalidKey) for a key of another size. Nothing of an
// unauthenticated plaintext is returned.
Bytes aesGcmOpen(ByteView key, ByteView nonce, ByteView ciphertextAndTag, ByteView additionalData = {});

// The combined form: a fresh random 12-byte nonce || ciphertext || 16-byte tag.
Bytes aesGcmSealCombined(ByteView key, ByteView plaintext, ByteView additionalData = {});
// The same form sealed in place: `combined` holds room for the nonce, the plaintext, then room
// for the tag; the nonce and tag are written and the plaintext becomes the ciphertext. Throws
// CryptoError(invalidParameter) when it is shorter than 28 bytes.
void aesGcmSealCombinedInPlace(ByteView key, std::span<std::uint8_t> combined, ByteView additionalData = {});

// Opens the combined form. Throws CryptoError(invalidParameter) when it is shorter than
// 28 bytes (nonce and tag), otherwise as aesGcmOpen.
Bytes aesGcmOpenCombined(ByteView key, ByteView combined, ByteView additionalData = {});
// The same opened in place: returns the plaintext, which lies in `combined` where the ciphertext
// was. On a failed tag the ciphertext's place is wiped.
std::span<std::uint8_t> aesGcmOpenCombinedInPlace(ByteView key, std::span<std::uint8_t> combined,
                                                  ByteView additionalData = {});

}  // namespace morlane::crypto
