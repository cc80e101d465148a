/*
 * Checks guest signatures and sealed signals with real keys generated on each run. Field lists are
 * turned into canonical bytes, signed, and passed to the verifier with single changes that must
 * make it fail. For signals, host and guest each derive the shared key from a grant, one side
 * seals and the other opens. The tests separate messages refused by validation from those refused
 * by the cipher, by the exception type they expect.
 */
#include <gtest/gtest.h>

#include "Platform/Crypto/Crypto.hpp"
#include "RemoteShared/Records/GuestCrypto.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using crypto::P256PrivateKey;

// The uncompressed form of a P-256 public key is 65 bytes, a 0x04 marker and two coordinates,
// written here as base64.
std::string keyText(const P256PrivateKey& key) { return base64Encode(key.publicKey().x963Representation()); }

TEST(GuestCryptoTest, CanonicalForm) {
    const Bytes empty = GuestCrypto::canonical({});
    // Even with no fields the label is present: a 4-byte length and its 15 bytes make 19.
    ASSERT_EQ(empty.size(), 19u);
    EXPECT_EQ(hexEncode(empty), "0000000f" + hexEncode(asBytes("Morlane/guest/1")));
    // Each field follows as a 4-byte big-endian length and its bytes, so "ab" becomes 00000002 and
    // then 6162.
    EXPECT_EQ(hexEncode(GuestCrypto::canonical({"ab"})),
              "0000000f" + hexEncode(asBytes("Morlane/guest/1")) + "000000026162");
    // Byte count, not character count.
    const Bytes accented = GuestCrypto::canonical({"\xC3\xA9\xC3\xA9"});
    EXPECT_EQ(hexEncode(ByteView(accented).subspan(19, 4)), "00000004");
}

TEST(GuestCryptoTest, Verify) {
    const auto signer = P256PrivateKey::generate();
    const std::vector<std::string> fields{"request", "https://guest.example.com", "room", "ab", "c"};
    const std::string signature = base64Encode(signer.signature(GuestCrypto::canonical(fields)));
    const std::string key = keyText(signer);
    EXPECT_TRUE(GuestCrypto::verify(fields, signature, key));

    auto changed = fields;
    changed[1] = "https://other.example.com";
    EXPECT_FALSE(GuestCrypto::verify(changed, signature, key));
    auto reordered = fields;
    std::swap(reordered[0], reordered[1]);
    EXPECT_FALSE(GuestCrypto::verify(reordered, signature, key));
    // "ab","c" and "a","bc" join to the same text. Only the length prefixes tell them apart, so
    // without them the old signature would still match.
    auto resplit = fields;
    resplit[3] = "a";
    resplit[4] = "bc";
    EXPECT_FALSE(GuestCrypto::verify(resplit, signature, key));

    // The signature is genuine for these 33 fields, so the refusal comes from the limit on the
    // count. Removing one field gives the accepted maximum of 32, which needs a new signature
    // because the signed bytes changed.
    std::vector<std::string> many(33, "x");
    const auto manySignature = base64Encode(signer.signature(GuestCrypto::canonical(many)));
    EXPECT_FALSE(GuestCrypto::verify(many, manySignature, key));
    many.pop_back();
    EXPECT_TRUE(GuestCrypto::verify(many, base64Encode(signer.signature(GuestCrypto::canonical(many))), key));
    // Correctly signed too, so it is the size of the field that is refused.
    const std::vector<std::string> big{std::string(4097, 'x')};
    EXPECT_FALSE(GuestCrypto::verify(big, base64Encode(signer.signature(GuestCrypto::canonical(big))), key));

    // The key text must be in exact base64 form. The 65 bytes encode with one padding character,
    // and neither dropping it nor adding a newline is tolerated.
    std::string unpadded = key;
    unpadded.pop_back();
    EXPECT_FALSE(GuestCrypto::verify(fields, signature, unpadded));
    EXPECT_FALSE(GuestCrypto::verify(fields, signature, key + "\n"));
    // 0x02 and 0x03 mark compressed points; the length stays 65, so only the first byte is wrong.
    for (std::uint8_t prefix : {0x02, 0x03}) {
        Bytes wrongPrefix = signer.publicKey().x963Representation();
        wrongPrefix[0] = prefix;
        EXPECT_FALSE(GuestCrypto::verify(fields, signature, base64Encode(wrongPrefix)));
    }
    // A raw P-256 signature is 64 bytes, so one byte fewer and one more are both tried.
    const Bytes raw = *base64Decode(signature);
    EXPECT_FALSE(GuestCrypto::verify(fields, base64Encode(ByteView(raw).first(63)), key));
    Bytes longer = raw;
    longer.push_back(0);
    EXPECT_FALSE(GuestCrypto::verify(fields, base64Encode(longer), key));
}

// The recipient's signing key is generated inside, so two calls never give equal grants. Both
// sides of a test have to share one.
GuestGrant grantFor(const P256PrivateKey& hostAgreement, const P256PrivateKey& recipientAgreement) {
    GuestGrant g;
    g.hostID = std::string(64, 'a');
    g.grantID = std::string(64, 'b');
    g.ownerSessionID = std::string(64, 'c');
    g.scopeEpoch = "1";
    g.geometryEpoch = "1";
    g.scopeKind = "display";
    g.requestID = std::string(64, 'd');
    g.recipientPublicKey = keyText(P256PrivateKey::generate());
    g.recipientAgreementKey = keyText(recipientAgreement);
    g.hostAgreementKey = keyText(hostAgreement);
    g.recipientNonce = std::string(64, 'e');
    g.hostNonce = std::string(64, 'f');
    g.origin = "https://guest.example.com";
    g.issuedAt = 1700000000000;
    g.expiresAt = 1700000060000;
    g.ticketHash = std::string(64, '0');
    return g;
}

// The sealing rule, as a sender applies it.
GuestSignalEnvelope seal(ByteView key, const std::string& grantID, const std::string& sessionID,
                         const std::string& direction, std::uint64_t sequence, std::string_view plaintext) {
    // The sequence is used twice, as a number in the nonce and as text in the authenticated data.
    const std::string sequenceText = std::to_string(sequence);
    const Bytes sealed = crypto::aesGcmSeal(key, GuestCrypto::envelopeNonce(direction, sequence), asBytes(plaintext),
                                            GuestCrypto::envelopeAdditionalData(grantID, sessionID, direction,
                                                                                sequenceText));
    return {direction, sequenceText, base64Encode(sealed)};
}

TEST(GuestCryptoTest, SharedKeyAndEnvelopes) {
    const auto host = P256PrivateKey::generate();
    const auto guest = P256PrivateKey::generate();
    const auto grant = grantFor(host, guest);
    // Each side combines its own private key with the other's public key, and both pass the same
    // grant, so the results must agree.
    const Bytes hostKey = GuestCrypto::sharedKey(host, grant.recipientAgreementKey, grant);
    const Bytes guestKey = GuestCrypto::sharedKey(guest, grant.hostAgreementKey, grant);
    ASSERT_EQ(hostKey.size(), 32u);
    EXPECT_EQ(hostKey, guestKey);
    const std::string session = GuestCrypto::sessionID(grant);
    EXPECT_TRUE(GuestValidation::token(session));
    EXPECT_THROW(GuestCrypto::sharedKey(host, grant.recipientAgreementKey + "\n", grant), GuestValidationError);

    const std::string signal = R"({"type":"offer"})";
    const auto envelope = seal(guestKey, grant.grantID, session, "guest", 1, signal);
    EXPECT_EQ(toString(GuestCrypto::open(envelope, hostKey, grant.grantID, session, "guest")), signal);

    // Sealed for another session, grant, direction or sequence: the cipher refuses it.
    const std::string otherID(64, '9');
    // The envelope does not carry the session or grant id. They are only bound in as authenticated
    // data, so a mismatch shows up as a failed decryption.
    EXPECT_THROW(GuestCrypto::open(seal(guestKey, grant.grantID, otherID, "guest", 1, signal), hostKey,
                                   grant.grantID, session, "guest"),
                 crypto::CryptoError);
    EXPECT_THROW(GuestCrypto::open(seal(guestKey, otherID, session, "guest", 1, signal), hostKey, grant.grantID,
                                   session, "guest"),
                 crypto::CryptoError);
    auto renumbered = envelope;
    renumbered.sequence = "2";
    EXPECT_THROW(GuestCrypto::open(renumbered, hostKey, grant.grantID, session, "guest"), crypto::CryptoError);
    auto turned = envelope;
    turned.direction = "host";
    // The caller expects "host" as well, so the direction check passes and the cipher has to
    // notice the change. On the next line the envelope and the caller disagree, which is refused
    // as a validation error instead.
    EXPECT_THROW(GuestCrypto::open(turned, hostKey, grant.grantID, session, "host"), crypto::CryptoError);
    EXPECT_THROW(GuestCrypto::open(envelope, hostKey, grant.grantID, session, "host"), GuestValidationError);
    // The grant id becomes "B" and 63 lowercase letters, which is not a valid token.
    EXPECT_THROW(GuestCrypto::open(envelope, hostKey, "B" + grant.grantID.substr(1), session, "guest"),
                 GuestValidationError);

    // Both sides may count from 1 under one key: their nonces differ.
    EXPECT_NE(GuestCrypto::envelopeNonce("host", 1), GuestCrypto::envelopeNonce("guest", 1));
    // The nonce is 12 bytes: a 4-byte number for the direction, then the sequence in 8 big-endian
    // bytes, where 258 is 0102.
    EXPECT_EQ(hexEncode(GuestCrypto::envelopeNonce("host", 258)), "000000010000000000000102");
}

}  // namespace
}  // namespace morlane
