/*
 * Admits the control messages of one session. Both entry points decode, compare version and
 * session, then validate the action. Only the control path tracks a sequence, so receivePointer
 * changes no state and lets repeated or reordered packets through.
 */
#include "RemoteShared/Protocol/ControlIntake.hpp"

#include <utility>

#include "RemoteShared/Pairing/RemoteError.hpp"

namespace morlane {

ControlIntake::ControlIntake(std::string session) : session_(std::move(session)) {}

void ControlIntake::reset(std::string session) {
    session_ = std::move(session);
    lastAccepted_ = 0;
}

std::optional<ControlPacket> ControlIntake::receiveControl(std::string_view message) {
    if (message.size() > ControlPacket::maxBytes) return std::nullopt;
    ControlPacket packet = ControlPacket::decode(message);
    // The envelope is tested before the action, so a packet of an old session counts as stale even
    // if its action is invalid too. After 7, a second 7 is refused and 9 passes.
    if (packet.version != ControlPacket::currentVersion || packet.session != session_ ||
        packet.sequence <= lastAccepted_) {
        throw RemoteError::stale();
    }
    packet.validate();
    // Advanced only once validate() has returned, so an invalid packet does not use up its
    // sequence number.
    lastAccepted_ = packet.sequence;
    return packet;
}

std::optional<ControlPacket> ControlIntake::receivePointer(std::string_view message) const {
    ControlPacket packet = ControlPacket::decode(message);
    if (packet.version != ControlPacket::currentVersion || packet.session != session_) return std::nullopt;
    packet.validate();
    return packet;
}

}  // namespace morlane
