#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Foundation/Clock.hpp"
#include "Platform/Audio/PulseMonitorSource.hpp"
#include "RemoteHost/Capture/SystemAudioCapture.hpp"

namespace morlane {

// The desktop's system audio feeding one session: the PulseAudio monitor source, recorded on
// its own thread, converted and submitted through a SystemAudioCapture. Without a reachable
// server the session runs without audio and says so once; when recording ends on its own (the
// server stops, the sink goes away) audio ends with one log line and the epoch is ended, while
// everything else of the session goes on.
//
// Threads: start() and stop() from the owner's thread (never from `onEnded`); the buffers run on
// the source's thread; `onEnded` is called there, once.
class SystemAudioStream {
public:
    explicit SystemAudioStream(std::shared_ptr<SystemAudioPeer> peer, const Clock* clock = nullptr);
    ~SystemAudioStream();
    SystemAudioStream(const SystemAudioStream&) = delete;
    SystemAudioStream& operator=(const SystemAudioStream&) = delete;

    // Begins a capture epoch and starts recording; the reason when audio cannot run (no epoch:
    // the device does not consent; no server).
    std::optional<std::string> start();
    // Stops recording and ends the epoch; nothing is submitted after it returns.
    void stop();

    SystemAudioCapture::Counts counts() const { return capture_.counts(); }
    std::string sourceName() const { return source_.sourceName(); }

    std::function<void(const std::string&)> onEnded;

private:
    SystemAudioCapture capture_;
    PulseMonitorSource source_;
    bool unavailableSaid_ = false;
};

}  // namespace morlane
