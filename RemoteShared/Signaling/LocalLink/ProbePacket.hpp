#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Bytes.hpp"
#include "Foundation/Json.hpp"
#include "RemoteShared/Signaling/LocalLink/LocalProbeRejection.hpp"

namespace morlane {

// One datagram of the one-hop link proof: a challenge or the response that repeats its nonce,
// bound to the pairing room, the route epoch and the session, and signed with the pairing key.
struct ProbePacket {
    std::string kind;
    std::string room;
    std::string epoch;
    std::string session;
    std::string nonce;
    std::string mac;

    bool operator==(const ProbePacket&) const = default;

    static constexpr std::size_t kMaxEncodedSize = 512;

    // The plain JSON object (keys in field order, "/" escaped).
    std::string encode() const;
    // Throws JsonDecodeError unless the text is a JSON object with the six keys as text.
    static ProbePacket decode(std::string_view text);

    // "1|kind|room|epoch|session|nonce".
    static std::string signedText(std::string_view kind, std::string_view room, std::string_view epoch,
                                  std::string_view session, std::string_view nonce);
    // A packet of the kind and nonce with the binding fields and a fresh mac under the key.
    static ProbePacket sign(std::string_view kind, std::string_view room, std::string_view epoch,
                            std::string_view session, std::string_view nonce, ByteView key);

    // The field checks of a received packet, in order: binding, nonce, kind, hmac. Returns the
    // first failure, or nullopt when the packet is genuine for this room, epoch and session.
    std::optional<LocalProbeRejection> verify(std::string_view expectedRoom, std::string_view expectedEpoch,
                                              std::string_view expectedSession, ByteView key) const;
};

}  // namespace morlane
