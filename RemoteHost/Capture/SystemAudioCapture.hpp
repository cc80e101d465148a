#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "Foundation/Mutex.hpp"
#include "Platform/Audio/AudioSampleBuffer.hpp"
#include "RemoteShared/Media/SystemAudioPCMConverter.hpp"
#include "RemoteShared/Media/SystemAudioPeer.hpp"

namespace morlane {

// The audio half of a capture: holds one capture epoch of the session's audio device, converts
// each captured buffer into 10 ms packets and submits them while the device consents. Buffers
// arrive on the audio source's thread; begin and fence come from any thread. `lock_` is taken
// before the session's route and audio locks and is never held while calling the media engine.
class SystemAudioCapture {
public:
    struct Counts {
        std::uint64_t submitted = 0;
        std::uint64_t refused = 0;
        bool operator==(const Counts&) const = default;
    };

    explicit SystemAudioCapture(std::shared_ptr<SystemAudioPeer> peer);
    ~SystemAudioCapture();

    // Begins an epoch when the device consents and none is held, and starts the converter's
    // time line again; true when an epoch is held afterwards.
    bool begin();
    // Ends the held epoch: no packet of it is submitted or delivered after this returns.
    void fence();
    // One captured buffer: nothing without an epoch or consent.
    void receive(const AudioSampleBuffer& buffer);

    std::optional<std::uint64_t> epoch() const;
    Counts counts() const;

private:
    const std::shared_ptr<SystemAudioPeer> peer_;
    mutable Mutex lock_;
    SystemAudioPCMConverter converter_ MORLANE_GUARDED_BY(lock_);
    std::optional<std::uint64_t> epoch_ MORLANE_GUARDED_BY(lock_);
    Counts counts_ MORLANE_GUARDED_BY(lock_);
};

}  // namespace morlane
