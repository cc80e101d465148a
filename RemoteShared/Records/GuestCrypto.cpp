/*
 * Turns lists of strings into one unambiguous byte form and builds signature checks, key agreement
 * and envelope decryption on it. The same form is what a signature covers, what is hashed into a
 * grant's salt and what an envelope's additional data holds, so a change to it alters all three.
 * The salt feeds both the session id and the signalling key, which ties them to the grant's signed
 * fields.
 */
#include "RemoteShared/Records/GuestCrypto.hpp"

#include <charconv>

#include "Platform/Crypto/Crypto.hpp"

namespace morlane::GuestCrypto {

namespace {

void appendField(Bytes& out, std::string_view field) {
    const auto size = static_cast<std::uint32_t>(field.size());
    // Most significant byte first: a 5-byte field is preceded by 00 00 00 05. The length prefix
    // keeps {"ab", "c"} and {"a", "bc"} from producing the same bytes.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(size >> shift));
    out.insert(out.end(), field.begin(), field.end());
}

// Strict Base64 that re-encodes to exactly the same text.
std::optional<Bytes> canonicalBase64(std::string_view text) {
    auto bytes = base64Decode(text);
    if (!bytes || base64Encode(*bytes) != text) return std::nullopt;
    return bytes;
}

[[noreturn]] void invalidMessage() { throw GuestValidationError(GuestValidation::Failure::invalidMessage); }

// 32 bytes, so the hexadecimal form has the 64 characters that GuestValidation::token() asks of a
// session id in open().
Bytes grantSalt(const GuestGrant& grant) { return crypto::sha256(canonical(grant.signedFields())); }

}  // namespace

Bytes canonical(const std::vector<std::string>& fields) {
    Bytes out;
    appendField(out, domainLabel);
    for (const auto& field : fields) appendField(out, field);
    return out;
}

bool verify(const std::vector<std::string>& fields, std::string_view signature, std::string_view publicKey) {
    // The limits come before any decoding or hashing, so an oversized list costs no cryptography.
    // The domain label that canonical() adds is not counted.
    if (fields.size() > maxSignedFields) return false;
    for (const auto& field : fields) {
        if (field.size() > maxSignedFieldBytes) return false;
    }
    const auto keyBytes = canonicalBase64(publicKey);
    if (!keyBytes || keyBytes->size() != 65 || (*keyBytes)[0] != 0x04) return false;
    const auto signatureBytes = canonicalBase64(signature);
    if (!signatureBytes || signatureBytes->size() != 64) return false;
    try {
        // The size and first byte do not prove that the point lies on the curve. A CryptoError
        // from here becomes false, whereas sharedKey() has no such catch.
        const auto key = crypto::P256PublicKey::fromX963(*keyBytes);
        return key.isValidSignature(*signatureBytes, canonical(fields));
    } catch (const crypto::CryptoError&) {
        return false;
    }
}

Bytes sharedKey(const crypto::P256PrivateKey& privateKey, std::string_view publicKey, const GuestGrant& grant) {
    if (!GuestValidation::keyText(publicKey)) invalidMessage();
    // keyText() has already decoded this text successfully, so the optional cannot be empty here.
    const auto peer = crypto::P256PublicKey::fromX963(*base64Decode(publicKey));
    const Bytes secret = privateKey.sharedSecret(peer);
    return crypto::hkdfSha256(secret, grantSalt(grant), asBytes(signalingInfo), 32);
}

std::string sessionID(const GuestGrant& grant) { return hexEncode(grantSalt(grant)); }

Bytes envelopeNonce(std::string_view direction, std::uint64_t sequence) {
    // The direction byte keeps host and guest nonces apart under one key when their sequences
    // match. Sequence 1 from the host gives 00 00 00 01 followed by 00 00 00 00 00 00 00 01.
    Bytes nonce{0, 0, 0, static_cast<std::uint8_t>(direction == "host" ? 0x01 : 0x02)};
    for (int shift = 56; shift >= 0; shift -= 8) nonce.push_back(static_cast<std::uint8_t>(sequence >> shift));
    return nonce;
}

Bytes envelopeAdditionalData(std::string_view grantID, std::string_view sessionID,
                             std::string_view direction, std::string_view sequence) {
    return canonical({"signal", std::string(grantID), std::string(sessionID), std::string(direction),
                      std::string(sequence)});
}

Bytes open(const GuestSignalEnvelope& envelope, ByteView key, std::string_view grantID,
           std::string_view sessionID, std::string_view direction) {
    // Direction, sequence, payload form and ranges, then the identifiers.
    envelope.validateFormat(direction);
    if (!GuestValidation::token(grantID) || !GuestValidation::token(sessionID)) invalidMessage();
    std::uint64_t sequence = 0;
    // validateFormat() has already parsed this text in full, so the result needs no second check.
    std::from_chars(envelope.sequence.data(), envelope.sequence.data() + envelope.sequence.size(), sequence);
    const Bytes payload = *base64Decode(envelope.payload);
    return crypto::aesGcmOpen(key, envelopeNonce(direction, sequence), payload,
                              envelopeAdditionalData(grantID, sessionID, direction, envelope.sequence));
}

}  // namespace morlane::GuestCrypto
