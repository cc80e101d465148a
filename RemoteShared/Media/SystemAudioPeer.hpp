#pragma once

#include <cstdint>
#include <memory>

#include "RemoteShared/Media/SystemAudioPCMConverter.hpp"

namespace morlane {

class PeerMedia;

// What capture needs of a session's system-audio device: its consent, capture epochs and the
// submission of packets (each under the session's route and audio locks). Thread-safe.
class SystemAudioPeer {
public:
    virtual ~SystemAudioPeer() = default;
    virtual bool systemAudioConsent() const = 0;
    // 0 when no capture can begin.
    virtual std::uint64_t beginSystemAudioCapture() = 0;
    virtual void endSystemAudioCapture(std::uint64_t epoch) = 0;
    virtual bool submitSystemAudio(const SystemAudioPacket& packet, std::uint64_t epoch) = 0;
};

// A media session's device as capture sees it; a session that is gone refuses everything.
std::shared_ptr<SystemAudioPeer> systemAudioPeer(std::weak_ptr<PeerMedia> peer);

}  // namespace morlane
