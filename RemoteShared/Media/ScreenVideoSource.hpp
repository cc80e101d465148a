#pragma once

#include <memory>

#include <api/scoped_refptr.h>
#include <media/base/adapted_video_track_source.h>

#include "Platform/Video/PixelBuffer.hpp"
#include "RemoteShared/Video/NativeFrameBufferPool.hpp"

namespace morlane {

// The screen-cast video source of the "desktop" track. Captured pictures enter through
// `capture`, are cropped and scaled (recorded on the frame buffer, performed by the encoder) to
// the output format asked with `adaptOutputFormat`, and go to the track's sinks in frame
// buffers reused from a pool (a frame costs no allocation).
// Thread-safe: capture runs on the capture queue, the media engine reads state on its threads.
class ScreenVideoSource : public rtc::AdaptedVideoTrackSource {
public:
    static rtc::scoped_refptr<ScreenVideoSource> make();

    // Caps the output to width × height (either orientation) at fps frames per second.
    void adaptOutputFormat(int width, int height, int fps);
    // Hands one captured picture to the track's sinks; false when the adapter dropped it.
    bool capture(std::shared_ptr<const PixelBuffer> pixels, std::int64_t timeStampNs);

    SourceState state() const override { return kLive; }
    bool remote() const override { return false; }
    bool is_screencast() const override { return true; }
    absl::optional<bool> needs_denoising() const override { return false; }

protected:
    ScreenVideoSource() : rtc::AdaptedVideoTrackSource(/*required_alignment=*/2) {}

private:
    const std::shared_ptr<NativeFrameBufferPool> buffers_ = NativeFrameBufferPool::make();
};

}  // namespace morlane
