#pragma once

#include <stdexcept>
#include <string>

namespace morlane::crypto {

// The one error of the cryptographic layer. Callers that need to tell failures apart use
// kind(); the text is for logs only and never holds key material.
class CryptoError : public std::runtime_error {
public:
    enum class Kind {
        // AES-GCM: the tag does not authenticate the ciphertext, nonce, key and additional data.
        authenticationFailure,
        // A key of the wrong size, a scalar out of range, a point that is not on the curve or a
        // public key encoding that does not parse.
        invalidKey,
        // A nonce, length or sealed form that the operation cannot take (wrong size, too short).
        invalidParameter,
        // Key agreement produced an all-zero secret (a low-order X25519 public key).
        invalidSharedSecret,
        // The system's secure random generator failed.
        randomFailure,
        // Any other failure inside the crypto library.
        internal,
    };

    CryptoError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

}  // namespace morlane::crypto
