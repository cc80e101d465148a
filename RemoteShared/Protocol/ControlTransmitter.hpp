#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "RemoteShared/Protocol/ControlPacket.hpp"

namespace morlane {

// The sending side's packet numbering: sequence 1 for the first packet of a session.
class ControlTransmitter {
public:
    explicit ControlTransmitter(std::string session = {});

    void reset(std::string session);
    std::uint64_t sent() const { return sent_; }

    // The next packet of this session; the host never attaches send timing.
    ControlPacket next(RemoteAction action, std::optional<InputCausalEnvelope> input = std::nullopt);

private:
    std::string session_;
    std::uint64_t sent_ = 0;
};

}  // namespace morlane
