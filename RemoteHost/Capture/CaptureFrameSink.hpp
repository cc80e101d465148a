#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Video/PixelBuffer.hpp"
#include "RemoteShared/Records/StreamQuality.hpp"
#include "RemoteShared/Video/ExactVideoTiming.hpp"

namespace morlane {

class StreamCounters;
class TextClarityContext;

// Where captured frames go: the session's peer media object (its video sender's push, counters
// and still-screen state), or a recorder in tools and tests. pushFrame is called on the capture
// queue and must never block; the other calls come from the main thread.
class CaptureFrameSink {
public:
    virtual ~CaptureFrameSink() = default;

    virtual void pushFrame(const std::shared_ptr<PixelBuffer>& buffer, std::int64_t timeStampNs, double displayMs,
                           const std::optional<ExactVideoTiming>& timing) = 0;
    // The peer's stream counters and still-screen state, when it keeps them.
    virtual StreamCounters* counters() { return nullptr; }
    virtual TextClarityContext* textClarity() { return nullptr; }
    // Frames should stay BGRA (full-colour capture) instead of NV12.
    virtual bool fullColorCaptureEnabled() const { return false; }
    // How often a still screen's last frame is pushed again, when the sink needs it more often
    // than the capture's sparse idle repeats (a receiver that must always hold a recent frame).
    virtual std::optional<double> stillRepeatSeconds() const { return std::nullopt; }
    // A capture started: its frame rate, the display's refresh rate and description.
    virtual void applyCaptureRate(int /*targetFPS*/, std::optional<double> /*displayRefreshHz*/,
                                  const std::string& /*display*/) {}
    // The quality of the running stream changed.
    virtual void setStreamQuality(StreamQuality /*quality*/) {}
};

}  // namespace morlane
