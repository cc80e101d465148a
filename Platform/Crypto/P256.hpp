#pragma once

#include <cstddef>
#include <memory>

#include "Foundation/Bytes.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace morlane::crypto {

// A NIST P-256 (secp256r1) public key, for ECDH key agreement and ECDSA-SHA256
// verification alike. Always a valid point on the curve, never the point at infinity.
// An immutable value; copies share the key.
class P256PublicKey {
public:
    static constexpr std::size_t x963Size = 65;        // 0x04 || x || y
    static constexpr std::size_t rawSize = 64;         // x || y
    static constexpr std::size_t compressedSize = 33;  // 0x02 or 0x03 || x

    // Each throws CryptoError(invalidKey) when the bytes are not that encoding of a point on
    // the curve.
    // The uncompressed ANSI X9.63 form: exactly 65 bytes starting with 0x04.
    static P256PublicKey fromX963(ByteView bytes);
    // The 64-byte raw form, x then y, big-endian.
    static P256PublicKey fromRaw(ByteView bytes);
    // The 33-byte compressed SEC 1 form.
    static P256PublicKey fromCompressed(ByteView bytes);
    // A DER SubjectPublicKeyInfo of an EC key on P-256 (named curve). Trailing bytes are refused.
    static P256PublicKey fromDer(ByteView bytes);

    Bytes x963Representation() const { return x963_; }
    Bytes rawRepresentation() const;
    Bytes compressedRepresentation() const;
    // DER SubjectPublicKeyInfo with the named curve and the uncompressed point.
    Bytes derRepresentation() const;

    // ECDSA with SHA-256 over `message`. False for any defect: a signature of the wrong
    // size or encoding, r or s out of range, or a signature that does not verify.
    // `rawSignature` is r || s, 32 bytes each, big-endian (IEEE P1363).
    bool isValidSignature(ByteView rawSignature, ByteView message) const;
    // `derSignature` is the strict DER SEQUENCE { r INTEGER, s INTEGER }; BER variants and
    // trailing bytes are refused.
    bool isValidDerSignature(ByteView derSignature, ByteView message) const;

    bool operator==(const P256PublicKey& other) const { return x963_ == other.x963_; }

private:
    friend class P256PrivateKey;
    P256PublicKey(std::shared_ptr<EVP_PKEY> key, Bytes x963) : key_(std::move(key)), x963_(std::move(x963)) {}
    // Builds the key from any SEC 1 point encoding; the caller has checked the form.
    static P256PublicKey fromEncodedPoint(ByteView encoded);

    std::shared_ptr<EVP_PKEY> key_;
    Bytes x963_;
};

// A NIST P-256 private key, for ECDH key agreement and ECDSA-SHA256 signing alike.
// An immutable value; copies share the key.
class P256PrivateKey {
public:
    static constexpr std::size_t rawSize = 32;

    // A new key from the secure random generator. Throws CryptoError.
    static P256PrivateKey generate();
    // The key with the 32-byte big-endian scalar `raw`. Throws CryptoError(invalidKey) unless
    // it is 32 bytes and the scalar lies in 1 ... n-1.
    static P256PrivateKey fromRaw(ByteView raw);

    // The 32-byte big-endian scalar.
    Bytes rawRepresentation() const;
    const P256PublicKey& publicKey() const { return publicKey_; }

    // The ECDH shared secret with a peer's public key: the 32-byte x-coordinate of the
    // shared point. Throws CryptoError.
    Bytes sharedSecret(const P256PublicKey& peer) const;

    // ECDSA with SHA-256 over `message` (randomized nonces). Throws CryptoError.
    // Raw form r || s, 64 bytes.
    Bytes signature(ByteView message) const;
    // Strict DER form.
    Bytes derSignature(ByteView message) const;

private:
    P256PrivateKey(std::shared_ptr<EVP_PKEY> key, P256PublicKey publicKey)
        : key_(std::move(key)), publicKey_(std::move(publicKey)) {}

    std::shared_ptr<EVP_PKEY> key_;
    P256PublicKey publicKey_;
};

}  // namespace morlane::crypto
