#pragma once

#include <cstddef>
#include <memory>

#include "Foundation/Bytes.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace morlane::crypto {

// An X25519 (RFC 7748) key-agreement private key. An immutable value; copies share the key.
class X25519PrivateKey {
public:
    static constexpr std::size_t keySize = 32;

    // A new key from the secure random generator. Throws CryptoError.
    static X25519PrivateKey generate();
    // The key whose 32-byte raw scalar is `raw` (clamped by the curve as usual).
    // Throws CryptoError(invalidKey) unless it is 32 bytes.
    static X25519PrivateKey fromRaw(ByteView raw);

    // The 32-byte raw private scalar, as stored.
    Bytes rawRepresentation() const;
    // The 32-byte raw public key (little-endian u-coordinate).
    Bytes publicKeyRaw() const;

    // The 32-byte X25519 shared secret with a peer's raw public key. Throws
    // CryptoError(invalidKey) unless the public key is 32 bytes, and
    // CryptoError(invalidSharedSecret) when the secret is all zero (a low-order peer key),
    // which is never a usable secret.
    Bytes sharedSecret(ByteView peerPublicKeyRaw) const;

private:
    explicit X25519PrivateKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
    std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace morlane::crypto
