#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "RemoteShared/Protocol/ControlPacket.hpp"

namespace morlane {

// The receiving side of one session's control channels: size limit, decoding, the envelope's
// version, session and sequence tests, and validation of the action.
class ControlIntake {
public:
    explicit ControlIntake(std::string session = {});

    // A new session: the last accepted sequence goes back to 0.
    void reset(std::string session);

    const std::string& session() const { return session_; }
    std::uint64_t lastAcceptedSequence() const { return lastAccepted_; }

    // One message of the "control" channel. Nothing (and no error) for a message longer than
    // ControlPacket::maxBytes, which is ignored undecoded. Otherwise the accepted packet, with
    // the last accepted sequence advanced; throws JsonDecodeError for an undecodable message,
    // RemoteError::stale for a foreign version, session or a sequence not above the last
    // accepted one, and the validation error of an invalid action. A failure changes nothing.
    std::optional<ControlPacket> receiveControl(std::string_view message);

    // One message of the "pointer-causal-1" channel: no sequence test, and a foreign version or
    // session is dropped silently (nothing returned). Decoding and validation errors throw.
    std::optional<ControlPacket> receivePointer(std::string_view message) const;

private:
    std::string session_;
    std::uint64_t lastAccepted_ = 0;
};

}  // namespace morlane
