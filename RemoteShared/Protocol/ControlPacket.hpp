#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Json.hpp"
#include "RemoteShared/Protocol/InputSendTiming.hpp"
#include "RemoteShared/Protocol/RemoteAction.hpp"
#include "RemoteShared/Records/InputCausalEnvelope.hpp"

namespace morlane {

// The envelope of every message on the "control" and "pointer-causal-1" channels: protocol
// version, session, the sender's sequence number and exactly one action, with the causal input
// envelope and the phone's send timing of input packets.
struct ControlPacket {
    static constexpr std::int64_t currentVersion = 1;
    // Largest encoded packet either side sends or reads.
    static constexpr std::size_t maxBytes = 16384;

    std::int64_t version = currentVersion;
    std::string session;
    std::uint64_t sequence = 0;
    RemoteAction action;
    std::optional<InputCausalEnvelope> input;
    std::optional<InputSendTiming> inputTiming;

    // "version", "session", "sequence", "action", then "input" and "inputTiming" when present.
    Json toJson() const;
    // The four envelope keys are required; a present "input" must decode; an "inputTiming"
    // that does not decode is dropped without error; unknown keys are ignored.
    static ControlPacket fromJson(const Json& json);

    // The JSON text in the plain form.
    std::string encode() const;
    // Parses and decodes one message; throws JsonDecodeError.
    static ControlPacket decode(std::string_view text);

    // The action's validation plus the envelope's own rule: a "sessionEnd" never travels with
    // an input envelope. Throws RemoteError::invalidMessage.
    void validate() const;

    // The actions that must arrive inside an input envelope while a causal context is active.
    static bool isCausalInputAction(std::string_view action);

    bool operator==(const ControlPacket&) const = default;
};

// The bytes to send for a packet: when the encoding exceeds ControlPacket::maxBytes and the
// packet carries inputTiming, it is encoded again without it, and that is sent whatever its
// size (the channel refuses what is still too large).
std::string encodeControlPacketForSending(const ControlPacket& packet);

}  // namespace morlane
