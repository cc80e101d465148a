#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Foundation/Clock.hpp"
#include "Platform/Audio/AudioSampleBuffer.hpp"

namespace morlane {

// The desktop's system audio: the monitor of the default PulseAudio sink (also served by
// pipewire-pulse), recorded at 48 kHz, signed 16-bit stereo, in 10 ms fragments, each stamped
// with the host-clock time of its first frame. The host plays no sound into the session, so its
// own output needs no exclusion.
//
// Threads: libpulse's threaded main loop runs on its own thread; `onBuffer` and `onEnded` are
// called there. start() and stop() come from any other thread; once stop() returns no callback
// runs and none follows.
class PulseMonitorSource {
public:
    struct Callbacks {
        std::function<void(const AudioSampleBuffer&)> onBuffer;
        // Recording ended on its own (the server went away, the stream was killed): once, with
        // a one-line reason.
        std::function<void(const std::string&)> onEnded;
    };

    // The host-clock times come from `clock` (system uptime; Clock::system() when null).
    explicit PulseMonitorSource(const Clock* clock = nullptr);
    ~PulseMonitorSource();
    PulseMonitorSource(const PulseMonitorSource&) = delete;
    PulseMonitorSource& operator=(const PulseMonitorSource&) = delete;

    // Connects (never starting a server) and starts recording; the error text when no server
    // answers or the monitor cannot be recorded. The server is the one libpulse finds
    // ($PULSE_SERVER, the user's runtime folder).
    std::optional<std::string> start(Callbacks callbacks);
    void stop();

    // The source the stream records from once started ("<sink>.monitor").
    std::string sourceName() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace morlane
