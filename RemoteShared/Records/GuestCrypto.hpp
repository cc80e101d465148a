#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Foundation/Bytes.hpp"
#include "Platform/Crypto/P256.hpp"
#include "RemoteShared/Records/GuestGrant.hpp"
#include "RemoteShared/Records/GuestSignalEnvelope.hpp"

namespace morlane {

// The byte forms, signature checks, key agreement and envelope opening shared by the host and
// a guest. Stateless; keys live with the guest controller.
namespace GuestCrypto {

inline constexpr std::string_view domainLabel = "Morlane/guest/1";
inline constexpr std::string_view signalingInfo = "Morlane/guest/1/signaling";
inline constexpr std::size_t maxSignedFields = 32;
inline constexpr std::size_t maxSignedFieldBytes = 4096;

// The domain label then each field, every one as a 4-byte big-endian length and its UTF-8 bytes.
Bytes canonical(const std::vector<std::string>& fields);

// True only for a valid P-256 ECDSA (SHA-256) signature, raw r || s in canonical Base64, by the
// canonical Base64 X9.63 key over the canonical form of at most 32 fields of at most 4096 bytes.
bool verify(const std::vector<std::string>& fields, std::string_view signature, std::string_view publicKey);

// The grant's 32-byte signalling key: HKDF-SHA256 over the ECDH secret, salted with the SHA-256
// of the grant's signed fields. Throws GuestValidationError(invalidMessage) for a malformed key
// text, and the crypto layer's error when the point or the agreement fails.
Bytes sharedKey(const crypto::P256PrivateKey& privateKey, std::string_view publicKey, const GuestGrant& grant);

// The grant's signalling session id: the salt above as 64 lowercase hexadecimal characters.
std::string sessionID(const GuestGrant& grant);

// The 12-byte nonce and the additional data of an envelope (the sealing rule uses the same).
Bytes envelopeNonce(std::string_view direction, std::uint64_t sequence);
Bytes envelopeAdditionalData(std::string_view grantID, std::string_view sessionID,
                             std::string_view direction, std::string_view sequence);

// Checks and decrypts an envelope sealed by `direction`. Throws GuestValidationError
// (invalidMessage) for a format defect and the cipher's error when it does not open.
Bytes open(const GuestSignalEnvelope& envelope, ByteView key, std::string_view grantID,
           std::string_view sessionID, std::string_view direction);

}  // namespace GuestCrypto

}  // namespace morlane
