#pragma once

// Internal helpers of the crypto layer: owning handles for OpenSSL objects and error
// reporting. Not for use outside Platform/Crypto.

#include <memory>
#include <string>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "Platform/Crypto/CryptoError.hpp"

namespace morlane::crypto::detail {

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const noexcept { Free(p); }
};

inline void freeBignum(BIGNUM* bn) { BN_clear_free(bn); }

using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX, EVP_MAC_CTX_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, freeBignum>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using EcGroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using EcPointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;

// A shared, immutable key: copies of a key value share one EVP_PKEY.
using SharedPKey = std::shared_ptr<EVP_PKEY>;
inline SharedPKey share(PKeyPtr key) { return SharedPKey(key.release(), EVP_PKEY_free); }

// Clears this thread's OpenSSL error queue and throws a CryptoError whose text names the
// operation and the library's first reported reason.
[[noreturn]] void fail(CryptoError::Kind kind, const char* what);

// Clears this thread's OpenSSL error queue (after an expected failure such as a bad tag).
void clearErrors() noexcept;

// Throws CryptoError(internal) unless the call reported success (1).
inline void check(int result, const char* what) {
    if (result != 1) fail(CryptoError::Kind::internal, what);
}

template <typename T>
T* checkPtr(T* p, const char* what) {
    if (p == nullptr) fail(CryptoError::Kind::internal, what);
    return p;
}

}  // namespace morlane::crypto::detail
