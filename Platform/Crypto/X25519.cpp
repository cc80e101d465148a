/*
 * Implements X25519 key agreement on OpenSSL's raw-key functions. Both factories wrap the private
 * key in a shared handle, from which the exports and sharedSecret work. Peer keys stay plain bytes
 * until sharedSecret turns them into a temporary handle for one derivation.
 */
#include "Platform/Crypto/X25519.hpp"

#include <algorithm>

#include <openssl/crypto.h>

#include "Platform/Crypto/OpenSsl.hpp"

namespace morlane::crypto {

using namespace detail;

X25519PrivateKey X25519PrivateKey::generate() {
    PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    if (!key) fail(CryptoError::Kind::internal, "X25519 key generation");
    return X25519PrivateKey(share(std::move(key)));
}

X25519PrivateKey X25519PrivateKey::fromRaw(ByteView raw) {
    if (raw.size() != keySize) throw CryptoError(CryptoError::Kind::invalidKey, "X25519 private key must be 32 bytes");
    // The size is checked above because any 32 bytes make a usable scalar, so length is the only
    // defect an input can have.
    PKeyPtr key(EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, raw.data(), raw.size()));
    if (!key) fail(CryptoError::Kind::invalidKey, "X25519 private key");
    return X25519PrivateKey(share(std::move(key)));
}

Bytes X25519PrivateKey::rawRepresentation() const {
    Bytes out(keySize);
    // length goes in as the buffer's capacity and comes back as the number of bytes written.
    std::size_t length = out.size();
    check(EVP_PKEY_get_raw_private_key(key_.get(), out.data(), &length), "X25519 private key export");
    out.resize(length);
    return out;
}

Bytes X25519PrivateKey::publicKeyRaw() const {
    Bytes out(keySize);
    std::size_t length = out.size();
    // The handle holds the public key along with the private one, so there is no need to store it
    // separately.
    check(EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &length), "X25519 public key export");
    out.resize(length);
    return out;
}

Bytes X25519PrivateKey::sharedSecret(ByteView peerPublicKeyRaw) const {
    if (peerPublicKeyRaw.size() != keySize) {
        throw CryptoError(CryptoError::Kind::invalidKey, "X25519 public key must be 32 bytes");
    }
    // Lives only for this call and is released on every exit, including the throwing ones.
    PKeyPtr peer(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, peerPublicKeyRaw.data(),
                                                peerPublicKeyRaw.size()));
    if (!peer) fail(CryptoError::Kind::invalidKey, "X25519 public key");

    PKeyCtxPtr ctx(checkPtr(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr), "X25519 context"));
    check(EVP_PKEY_derive_init(ctx.get()), "X25519 derive init");
    check(EVP_PKEY_derive_set_peer(ctx.get(), peer.get()), "X25519 peer");
    Bytes out(keySize);
    std::size_t length = out.size();
    // The library refuses to return an all-zero result; that is the only way a derivation
    // between two well-formed X25519 keys can fail.
    if (EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1) {
        fail(CryptoError::Kind::invalidSharedSecret, "X25519 shared secret is all zero");
    }
    out.resize(length);
    // Upholds the promise of a non-zero secret independently of the library's own refusal. An
    // empty result would be caught too, since all_of is true for an empty range.
    if (std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; })) {
        throw CryptoError(CryptoError::Kind::invalidSharedSecret, "X25519 shared secret is all zero");
    }
    return out;
}

}  // namespace morlane::crypto
