/*
 * Stamps outgoing packets with the session and a count that rises by one per call. The increment
 * comes before the use, so the first packet carries 1; a ControlIntake starts at 0 and would
 * refuse a 0 as stale.
 */
#include "RemoteShared/Protocol/ControlTransmitter.hpp"

#include <utility>

namespace morlane {

ControlTransmitter::ControlTransmitter(std::string session) : session_(std::move(session)) {}

void ControlTransmitter::reset(std::string session) {
    session_ = std::move(session);
    sent_ = 0;
}

ControlPacket ControlTransmitter::next(RemoteAction action, std::optional<InputCausalEnvelope> input) {
    ControlPacket packet;
    packet.session = session_;
    packet.sequence = ++sent_;
    packet.action = std::move(action);
    packet.input = std::move(input);
    return packet;
}

}  // namespace morlane
