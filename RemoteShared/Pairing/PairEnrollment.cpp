/*
 * Carries out the calculations of a pairing in which each side contributes a fresh key. The
 * phone's Request holds a commitment, the host's Challenge reveals its key, and the phone's Proof
 * then reveals the committed one. derive() checks those records against each other, computes the
 * shared secret and passes it with the transcript to Keys::make(). Confirmations made from the
 * resulting keys let each side check that the other derived the same ones. Hash inputs go through
 * encoded() and canonical(), so any change to either alters every derived value.
 */
#include "RemoteShared/Pairing/PairEnrollment.hpp"

#include <algorithm>
#include <cstdio>

#include "Platform/Crypto/Crypto.hpp"
#include "RemoteShared/Pairing/HexText.hpp"
#include "RemoteShared/Pairing/PhoneIdentity.hpp"
#include "RemoteShared/Pairing/SecureRandom.hpp"
#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

// The labels are hash and key derivation inputs, so an edit on one side alone would make the two
// sides derive different values; these checks catch a change of length.
static_assert(PairEnrollment::commitmentLabel.size() == 34);
static_assert(PairEnrollment::transcriptLabel.size() == 32);
static_assert(PairEnrollment::confirmationLabel.size() == 29);
static_assert(PairEnrollment::keyDerivationPrefix.size() == 22 && PairEnrollment::keyDerivationPrefix.back() == '|');
static_assert(PairEnrollment::sessionKeyLabel.size() == 14);
static_assert(PairEnrollment::trustKeyLabel.size() == 15);
static_assert(PairEnrollment::trustTokenLabel.size() == 19);
static_assert(PairEnrollment::confirmationKeyLabel.size() == 16);
static_assert(PairEnrollment::comparisonCodeLabel.size() == 15);

namespace {

// Values from the bound up are discarded to keep the codes equally likely. Taking all 2^32 values
// modulo 10^6 would give codes below 967296 one more chance than the rest.
constexpr std::uint32_t kComparisonBound = 4294000000u;  // the largest multiple of 10^6 below 2^32

Bytes utf8(std::string_view text) { return toBytes(text); }

// The label is the only input that differs between the keys of one enrollment, so each key needs
// its own label.
Bytes derived(ByteView sharedSecret, ByteView salt, std::string_view label) {
    std::string info(PairEnrollment::keyDerivationPrefix);
    info.append(label);
    return crypto::hkdfSha256(sharedSecret, salt, asBytes(info), 32);
}

}  // namespace

// Records

namespace {

const auto& revealFields() {
    static const auto table = wire::makeTable<PairEnrollment::Reveal>(
        wire::field<&PairEnrollment::Reveal::publicKey>("publicKey"),
        wire::field<&PairEnrollment::Reveal::nonce>("nonce"));
    return table;
}

const auto& requestFields() {
    static const auto table = wire::makeTable<PairEnrollment::Request>(
        wire::field<&PairEnrollment::Request::version>("version"),
        wire::field<&PairEnrollment::Request::commitment>("commitment"),
        wire::field<&PairEnrollment::Request::handshake>("handshake"),
        wire::field<&PairEnrollment::Request::phoneName>("phoneName"));
    return table;
}

const auto& challengeFields() {
    static const auto table = wire::makeTable<PairEnrollment::Challenge>(
        wire::field<&PairEnrollment::Challenge::version>("version"),
        wire::field<&PairEnrollment::Challenge::reveal>("reveal"));
    return table;
}

}  // namespace

Json PairEnrollment::Reveal::toJson() const { return revealFields().encode(*this); }

PairEnrollment::Reveal PairEnrollment::Reveal::fromJson(const Json& json) { return revealFields().decode(json, "reveal"); }

Json PairEnrollment::Request::toJson() const { return requestFields().encode(*this); }

PairEnrollment::Request PairEnrollment::Request::fromJson(const Json& json) { return requestFields().decode(json, "request"); }

Json PairEnrollment::Challenge::toJson() const { return challengeFields().encode(*this); }

PairEnrollment::Challenge PairEnrollment::Challenge::fromJson(const Json& json) { return challengeFields().decode(json, "challenge"); }

Json PairEnrollment::Proof::toJson() const {
    Json json = Json::object();
    json["reveal"] = reveal.toJson();
    json["confirmation"] = jsonData(confirmation);
    return json;
}

PairEnrollment::Proof PairEnrollment::Proof::fromJson(const Json& json) {
    JsonObject object(json);
    return Proof{Reveal::fromJson(object.get<Json>("reveal")), object.get<Bytes>("confirmation")};
}

PairEnrollment::Ephemeral PairEnrollment::Ephemeral::make() {
    crypto::X25519PrivateKey key = crypto::X25519PrivateKey::generate();
    // The public key is read before the next line moves the private key away.
    Reveal reveal{key.publicKeyRaw(), SecureRandom::bytes()};
    return Ephemeral{std::move(key), std::move(reveal)};
}

// Encoding

Bytes PairEnrollment::encoded(const Json& value) { return toBytes(writeJson(value, JsonForm::canonical)); }

// Absent and empty stay distinct: no text encodes as null, an empty one as a pair of quotes, and
// the text "null" keeps its quotes.
Bytes PairEnrollment::encoded(const std::optional<std::string>& text) {
    return encoded(text ? Json(*text) : Json(nullptr));
}

// The length prefixes keep element boundaries in the hashed bytes. Without them {"ab", "c"} and
// {"a", "bc"} would both join to "abc"; with them the first starts with 0, 0, 0, 2 and the second
// with 0, 0, 0, 1.
Bytes PairEnrollment::canonical(const std::vector<Bytes>& elements) {
    Bytes joined;
    for (const Bytes& element : elements) {
        const auto length = static_cast<std::uint32_t>(element.size());
        joined.push_back(static_cast<std::uint8_t>(length >> 24));
        joined.push_back(static_cast<std::uint8_t>(length >> 16));
        joined.push_back(static_cast<std::uint8_t>(length >> 8));
        joined.push_back(static_cast<std::uint8_t>(length));
        joined.insert(joined.end(), element.begin(), element.end());
    }
    return joined;
}

// Checks and derivation

void PairEnrollment::validate(const Request& request) {
    // These limits apply to data chosen by the peer. derive() runs this check again before it uses
    // the request.
    if (request.version != 2) throw RemoteError::invalidMessage();
    if (request.commitment.size() != 32) throw RemoteError::invalidMessage();
    const MacShareBlocker::Handshake& handshake = request.handshake;
    if (handshake.features.size() > 8) throw RemoteError::invalidMessage();
    if (handshake.options && handshake.options->size() > 4) throw RemoteError::invalidMessage();
    for (const std::string& feature : handshake.features) {
        if (feature.empty() || feature.size() > 32) throw RemoteError::invalidMessage();
    }
    // A name that cleaning would change is refused, not repaired: the commitment covers the name
    // as sent, so a cleaned copy would no longer match it.
    if (request.phoneName && PhoneIdentity::sanitized(*request.phoneName) != request.phoneName) {
        throw RemoteError::invalidMessage();
    }
}

Bytes PairEnrollment::commitment(const PairInvitation& invitation, std::string_view requestID, const Reveal& reveal,
                                 const MacShareBlocker::Handshake& handshake,
                                 const std::optional<std::string>& phoneName) {
    // Covers the reveal together with the handshake and name, so the phone can change none of them
    // after it has seen the host's key. The element order is part of the result.
    return crypto::sha256(canonical({
        utf8(commitmentLabel),
        encoded(invitation),
        utf8(requestID),
        encoded(reveal),
        encoded(handshake),
        encoded(phoneName),
    }));
}

// Both sides must pass the same records here. A single differing field changes the transcript
// hash, and with it all keys and the comparison code.
Bytes PairEnrollment::transcript(const PairInvitation& invitation, std::string_view requestID,
                                 std::string_view sessionID, const Request& request, const Challenge& challenge,
                                 const Reveal& phone) {
    return canonical({
        utf8(transcriptLabel),
        encoded(invitation),
        utf8(requestID),
        utf8(sessionID),
        encoded(request),
        encoded(challenge),
        encoded(phone),
    });
}

PairEnrollment::Keys PairEnrollment::derive(const PairInvitation& invitation, std::string_view requestID,
                                            std::string_view sessionID, const Request& request,
                                            const Challenge& challenge, const Reveal& phone,
                                            const Ephemeral& ephemeral, bool isHost, double now) {
    // The flag turns on the expiry check, so an invitation that has run out can't start an
    // enrollment. All checks on the records come before the key agreement.
    invitation.validate(now, true);
    validate(request);
    if (invitation.version != 2 || challenge.version != 2) throw RemoteError::invalidMessage();
    if (!hexText::isLowercase(requestID, 64) || !hexText::isLowercase(sessionID, 64)) {
        throw RemoteError::invalidMessage();
    }
    for (const Reveal* reveal : {&phone, &challenge.reveal}) {
        if (reveal->publicKey.size() != 32 || reveal->nonce.size() != 32) throw RemoteError::invalidMessage();
    }
    // The transcript names this reveal as ours, so it must belong to the private key used below;
    // otherwise the peer would compute a different secret.
    const Reveal& own = isHost ? challenge.reveal : phone;
    if (!(ephemeral.reveal == own)) throw RemoteError::invalidMessage();
    // Recomputed from the phone's reveal, which shows that the key now revealed is the one
    // committed to in the request.
    const Bytes expected = commitment(invitation, requestID, phone, request.handshake, request.phoneName);
    if (!crypto::constantTimeEqual(request.commitment, expected)) throw RemoteError::invalidMessage();

    const Bytes& peerKey = isHost ? phone.publicKey : challenge.reveal.publicKey;
    Bytes shared;
    try {
        shared = ephemeral.privateKey.sharedSecret(peerKey);
    } catch (const crypto::CryptoError& error) {
        // This kind of failure is caused by the peer's public key, so it is reported as a bad
        // message; other crypto errors pass through unchanged.
        if (error.kind() == crypto::CryptoError::Kind::invalidSharedSecret) throw RemoteError::invalidMessage();
        throw;
    }
    // An all-zero X25519 result comes from a low-order peer key and does not depend on our private
    // key. An empty buffer is refused here too, since all_of is true for it.
    if (std::all_of(shared.begin(), shared.end(), [](std::uint8_t byte) { return byte == 0; })) {
        throw RemoteError::invalidMessage();
    }
    return Keys::make(shared, transcript(invitation, requestID, sessionID, request, challenge, phone));
}

std::string PairEnrollment::comparisonCode(ByteView output) {
    // Reads up to eight words and uses the first below the bound. A shorter output offers fewer
    // tries, and one under 4 bytes goes straight to the throw.
    for (std::size_t offset = 0; offset + 4 <= output.size() && offset < 32; offset += 4) {
        const std::uint32_t value = (std::uint32_t(output[offset]) << 24) | (std::uint32_t(output[offset + 1]) << 16) |
                                    (std::uint32_t(output[offset + 2]) << 8) | std::uint32_t(output[offset + 3]);
        if (value < kComparisonBound) {
            // For 1000007 the remainder is 7, which prints as "000 007". The zero padding makes
            // the text 7 characters, so with the terminator it fills the buffer exactly.
            const std::uint32_t v = value % 1000000u;
            char code[8];
            std::snprintf(code, sizeof code, "%03u %03u", v / 1000u, v % 1000u);
            return code;
        }
    }
    throw RemoteError::invalidMessage();
}

PairEnrollment::Keys PairEnrollment::Keys::make(ByteView sharedSecret, ByteView transcript) {
    Keys keys;
    // Must come first, because the hash is the salt of every derivation below and is later part of
    // the confirmations.
    keys.transcriptHash = crypto::sha256(transcript);
    keys.sessionKey = derived(sharedSecret, keys.transcriptHash, sessionKeyLabel);
    keys.trustKey = derived(sharedSecret, keys.transcriptHash, trustKeyLabel);
    keys.trustToken = hexEncode(derived(sharedSecret, keys.transcriptHash, trustTokenLabel));
    keys.confirmationKey = derived(sharedSecret, keys.transcriptHash, confirmationKeyLabel);
    keys.comparisonCode = PairEnrollment::comparisonCode(derived(sharedSecret, keys.transcriptHash, comparisonCodeLabel));
    return keys;
}

Bytes PairEnrollment::Keys::confirmation(std::string_view role) const {
    // The role is part of the input, so a side that gets its own confirmation echoed back will not
    // accept it as the peer's.
    return crypto::hmacSha256(confirmationKey, canonical({utf8(confirmationLabel), utf8(role), transcriptHash}));
}

// Pass the peer's role, not the caller's own: the host checks with phoneRole, the phone with
// hostRole.
bool PairEnrollment::Keys::confirms(ByteView received, std::string_view role) const {
    return crypto::hmacSha256IsValid(received, confirmationKey,
                                     canonical({utf8(confirmationLabel), utf8(role), transcriptHash}));
}

}  // namespace morlane
