#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Video/PixelBuffer.hpp"

namespace morlane {

// What a capture stream captures: one monitor of the screen, one window, or the windows of one
// process composited over black on the monitor's rectangle. Rectangles are in screen pixels.
struct CaptureSource {
    enum class Kind { display, window, application };
    Kind kind = Kind::display;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    std::uint32_t window = 0;  // window scope
    int pid = 0;               // application scope
    bool operator==(const CaptureSource&) const = default;
};

// One configuration of a running stream.
struct CaptureStreamConfiguration {
    int width = 0;   // output size in pixels
    int height = 0;
    // The part of the source to capture, in source pixels; the whole source when absent.
    struct Crop {
        double x = 0, y = 0, width = 0, height = 0;
        bool operator==(const Crop&) const = default;
    };
    std::optional<Crop> crop;
    bool showsCursor = true;
    PixelFormat pixelFormat = PixelFormat::nv12;  // nv12 (BT.709, video range) or bgra

    bool operator==(const CaptureStreamConfiguration&) const = default;
};

// The outcome of one frame poll.
enum class CaptureFrameStatus { complete, idle, blank, suspended, started, stopped };

struct CaptureSample {
    CaptureFrameStatus status = CaptureFrameStatus::stopped;
    std::shared_ptr<PixelBuffer> buffer;  // complete frames only
    std::uint64_t displayTicks = 0;       // host-clock nanoseconds of the read, 0 when none
};

// A source of captured frames, polled by its owner at the frame rate and, where the stream can
// tell, as soon as the source changes (setChangeWake). Every call comes from the
// one thread (queue) that owns the stream; the stream may keep connections confined to it.
class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    // Connects and takes the first configuration; false with a reason when capture cannot start.
    virtual bool start(const CaptureStreamConfiguration& configuration, std::string& error) = 0;
    virtual bool update(const CaptureStreamConfiguration& configuration) = 0;
    // The next frame: complete when the picture changed since the last poll (or the
    // configuration did), idle when nothing changed, stopped when the source is gone.
    virtual CaptureSample poll() = 0;
    // The stream confirms that it captures: connected, the last read worked, the source shows.
    virtual bool isCapturing() const = 0;
    virtual void stop() = 0;
    // Leaves these windows out of every frame from the next poll on, showing what lies beneath
    // them; an empty set shows everything again. False when this stream cannot leave them out.
    virtual bool excludeWindows(const std::set<std::uint32_t>& windows) { return windows.empty(); }
    // Set before start(): a stream that learns of changes as they happen calls `wake` (from a
    // thread of its own, at most once between two polls) when the source may have changed, so
    // its owner can poll at once instead of at the next frame slot. Never called after stop().
    // Streams that cannot tell ignore it and are polled at the frame rate.
    virtual void setChangeWake(std::function<void()> wake) { (void)wake; }
};

// Output buffers reused once nobody else holds them, so that the steady state allocates nothing.
class PixelBufferPool {
public:
    explicit PixelBufferPool(std::size_t limit = 8) : limit_(limit) {}
    // A buffer of this shape that nobody else holds; a new one when none is free.
    std::shared_ptr<PixelBuffer> take(int width, int height, PixelFormat format);
    std::size_t size() const { return buffers_.size(); }

private:
    std::size_t limit_;
    std::vector<std::shared_ptr<PixelBuffer>> buffers_;
};

}  // namespace morlane
