/*
 * Orders recording around the capture epoch: start takes the epoch before the source runs, so the
 * first buffer already finds one, and stop ends the source before it fences.
 */
#include "RemoteHost/Capture/SystemAudioStream.hpp"

#include "Foundation/Log.hpp"

namespace morlane {

namespace {
const Log& audioLog() {
    static const Log log("SystemAudio");
    return log;
}
}  // namespace

SystemAudioStream::SystemAudioStream(std::shared_ptr<SystemAudioPeer> peer, const Clock* clock)
    : capture_(std::move(peer)), source_(clock) {}

SystemAudioStream::~SystemAudioStream() { stop(); }

std::optional<std::string> SystemAudioStream::start() {
    // Ends any earlier recording and its epoch, so start also serves as a restart.
    stop();
    if (!capture_.begin()) return std::string("system audio not shared: no consent");
    PulseMonitorSource::Callbacks callbacks;
    callbacks.onBuffer = [this](const AudioSampleBuffer& buffer) { capture_.receive(buffer); };
    callbacks.onEnded = [this](const std::string& reason) {
        audioLog().error("system audio ended: {}; the session goes on without it", {pub(reason)});
        capture_.fence();
        if (onEnded) onEnded(reason);
    };
    if (auto error = source_.start(std::move(callbacks))) {
        capture_.fence();
        // The flag is not reset, so repeated failing starts log one notice, while each caller
        // still gets the error.
        if (!unavailableSaid_) {
            unavailableSaid_ = true;
            audioLog().notice("system audio unavailable: {}; the session runs without audio", {pub(*error)});
        }
        return error;
    }
    audioLog().info("system audio from {}", {pub(source_.sourceName())});
    return std::nullopt;
}

void SystemAudioStream::stop() {
    source_.stop();
    capture_.fence();
}

}  // namespace morlane
