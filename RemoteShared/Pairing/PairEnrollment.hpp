#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/Bytes.hpp"
#include "Foundation/Json.hpp"
#include "Platform/Crypto/X25519.hpp"
#include "RemoteShared/Pairing/PairInvitation.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Records/MacShareBlocker.hpp"

namespace morlane {

// Enrollment turns a one-time invitation into lasting trust. The phone commits to a fresh
// X25519 key before it sees the host's; both reveal their keys, agree on a shared secret and
// derive from it, bound to a transcript of everything exchanged, a session key, a trust key
// and service token that replace the invitation's once the owner approves, a confirmation key
// and a six-digit comparison code. Stateless: the session coordinator keeps the records.
struct PairEnrollment {
    static constexpr std::size_t maxBodyBytes = 4096;

    // Protocol labels, identical on host and phone.
    static constexpr std::string_view commitmentLabel = "morlane.enrollment.commitment.v2.0";
    static constexpr std::string_view transcriptLabel = "morlane.enrollment.transcript.v2";
    static constexpr std::string_view confirmationLabel = "morlane.enrollment.confirm.v2";
    static constexpr std::string_view keyDerivationPrefix = "morlane.enroll.key.v2|";
    static constexpr std::string_view sessionKeyLabel = "session-cipher";
    static constexpr std::string_view trustKeyLabel = "saved-trust-key";
    static constexpr std::string_view trustTokenLabel = "saved-service-token";
    static constexpr std::string_view confirmationKeyLabel = "key-confirmation";
    static constexpr std::string_view comparisonCodeLabel = "comparison-code";

    static constexpr std::string_view phoneRole = "phone";
    static constexpr std::string_view hostRole = "host";

    struct Reveal {
        Bytes publicKey;  // raw 32-byte X25519 public key
        Bytes nonce;      // 32 random bytes

        Json toJson() const;
        static Reveal fromJson(const Json& json);
        bool operator==(const Reveal&) const = default;
    };

    // Phone to host.
    struct Request {
        std::int64_t version = 2;
        Bytes commitment;  // 32 bytes
        MacShareBlocker::Handshake handshake;
        std::optional<std::string> phoneName;  // already in cleaned form

        Json toJson() const;
        static Request fromJson(const Json& json);
        bool operator==(const Request&) const = default;
    };

    // Host to phone.
    struct Challenge {
        std::int64_t version = 2;
        Reveal reveal;  // the host's

        Json toJson() const;
        static Challenge fromJson(const Json& json);
        bool operator==(const Challenge&) const = default;
    };

    // Phone to host.
    struct Proof {
        Reveal reveal;       // the phone's, the one the commitment covered
        Bytes confirmation;  // 32 bytes

        Json toJson() const;
        static Proof fromJson(const Json& json);
        bool operator==(const Proof&) const = default;
    };

    // A fresh key pair and nonce for one agreement (never sent, never stored).
    struct Ephemeral {
        crypto::X25519PrivateKey privateKey;
        Reveal reveal;

        // Throws RemoteError::random (the nonce) or the key generator's CryptoError.
        static Ephemeral make();
    };

    struct Keys {
        Bytes sessionKey;        // 32 bytes
        Bytes trustKey;          // 32 bytes
        std::string trustToken;  // 64 lowercase hex
        std::string comparisonCode;  // "123 456"
        Bytes confirmationKey;   // 32 bytes
        Bytes transcriptHash;    // 32 bytes

        // From the shared secret and the transcript bytes. Throws RemoteError::invalidMessage
        // when no comparison code can be drawn.
        static Keys make(ByteView sharedSecret, ByteView transcript);

        // HMAC-SHA256 under confirmationKey over (label, role, transcript hash): 32 bytes.
        Bytes confirmation(std::string_view role) const;
        // Constant-time check of a received confirmation for the peer's role.
        bool confirms(ByteView received, std::string_view role) const;
    };

    // Canonical JSON: sorted keys, no whitespace, "/" escaped.
    static Bytes encoded(const Json& value);
    template <class Record>
    static Bytes encoded(const Record& record) {
        return encoded(record.toJson());
    }
    // An absent text is the JSON null, a present one a JSON string.
    static Bytes encoded(const std::optional<std::string>& text);

    // Throws RemoteError::invalidMessage for an absent body or one over 4096 bytes, the JSON
    // decoding error when it does not decode.
    template <class Record>
    static Record decode(const std::optional<Bytes>& body) {
        if (!body || body->size() > maxBodyBytes) throw RemoteError::invalidMessage();
        const Json json = parseJson(toString(*body));
        return Record::fromJson(json);
    }

    // Throws RemoteError::invalidMessage at the first failed check.
    static void validate(const Request& request);

    // SHA-256 of the canonical list (label, invitation, request ID, reveal, handshake, phone name).
    static Bytes commitment(const PairInvitation& invitation, std::string_view requestID, const Reveal& reveal,
                            const MacShareBlocker::Handshake& handshake, const std::optional<std::string>& phoneName);

    // Both sides derive the same keys from their own ephemeral and the peer's reveal. Throws
    // RemoteError::invalidPairing (the invitation at `now`), RemoteError::invalidMessage, or a
    // key-agreement CryptoError.
    static Keys derive(const PairInvitation& invitation, std::string_view requestID, std::string_view sessionID,
                       const Request& request, const Challenge& challenge, const Reveal& phone,
                       const Ephemeral& ephemeral, bool isHost, double now);

    // The transcript bytes that the keys are bound to.
    static Bytes transcript(const PairInvitation& invitation, std::string_view requestID, std::string_view sessionID,
                            const Request& request, const Challenge& challenge, const Reveal& phone);

    // Each element as a 4-byte big-endian length followed by its bytes.
    static Bytes canonical(const std::vector<Bytes>& elements);

    // "%03u %03u" of the first of eight big-endian 32-bit values below 4,294,000,000, taken
    // modulo 1,000,000. Throws RemoteError::invalidMessage when none is below the bound.
    static std::string comparisonCode(ByteView output);
};

}  // namespace morlane
