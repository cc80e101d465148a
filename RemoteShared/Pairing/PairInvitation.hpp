#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Bytes.hpp"
#include "Foundation/Json.hpp"

namespace morlane {

// What the QR code carries: where the signalling service is, which room to join, which
// token to present, which key seals the first messages, when the offer ends, the computer's
// name and, for LAN use, its durable identifiers. After approval the same record, rewritten,
// is the lasting trust between this computer and the phone.
struct PairInvitation {
    // The far-future date of a lasting trust, in seconds since 2001-01-01.
    static constexpr double distantFuture = 63113904000.0;
    // A fresh invitation can enrol a phone for this long.
    static constexpr double offerLifetime = 120.0;
    // An offer that claims to last longer than this is refused.
    static constexpr double maxOfferLifetime = 180.0;
    // Names are cut to this many grapheme clusters and then to this many UTF-8 bytes.
    static constexpr std::size_t nameGraphemes = 100;
    static constexpr std::size_t nameBytes = 128;

    std::int64_t version = 2;  // 2: can enrol a phone; 1: lasting trust
    std::string server;        // the signalling service address
    std::string room;          // 64 lowercase hex: hex SHA-256 of the host token
    std::string token;         // 64 lowercase hex: the token the phone presents
    Bytes key;                 // 32 bytes: the pair key
    double expires = 0;        // seconds since 2001-01-01
    std::string name;          // the computer's name, 1 to 128 bytes
    std::optional<std::string> durableHostID;
    std::optional<std::string> ownerPairID;
    std::optional<std::string> localServiceName;

    // Throws RemoteError::invalidPairing at the first failed check. With `enrollment` the
    // offer must not have expired and may not last more than 180 s from now.
    void validate(double now, bool enrollment) const;

    // A signalling address: "wss" to any host, or "ws" to this machine only, with the path
    // "/signal", optionally a port, and no user, password, query or fragment.
    static bool validServer(std::string_view text);

    // Plain JSON form: absent optionals are left out.
    Json toJson() const;
    // Strict on required keys and types; does not validate.
    static PairInvitation fromJson(const Json& json);

    // "quillbox:" followed by Base64 of the plain JSON form.
    std::string pairingCode() const;
    static constexpr std::string_view pairingCodePrefix = "quillbox:";

    bool operator==(const PairInvitation&) const = default;
};

// The parts of a signalling address, as the checks see them.
struct ServerAddress {
    std::string scheme;
    std::string host;  // without the brackets of an IPv6 literal
    bool bracketedHost = false;
    std::optional<std::string> port;
    std::string path;
    bool hasUser = false;
    bool hasQuery = false;
    bool hasFragment = false;

    // Parses an absolute URL with an authority ("scheme://[user@]host[:port]path[?q][#f]").
    // Nothing when the text is not such a URL.
    static std::optional<ServerAddress> parse(std::string_view text);
};

}  // namespace morlane
