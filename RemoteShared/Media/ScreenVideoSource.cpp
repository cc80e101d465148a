/*
 * Builds the ref-counted source and turns each captured picture into a video frame: the adapter
 * chooses crop and size, a pooled buffer carries them with the pixels, and the frame goes to the
 * sinks.
 */
#include "RemoteShared/Media/ScreenVideoSource.hpp"

#include <algorithm>

#include <api/video/video_frame.h>
#include <rtc_base/ref_counted_object.h>


namespace morlane {

rtc::scoped_refptr<ScreenVideoSource> ScreenVideoSource::make() {
    return rtc::scoped_refptr<ScreenVideoSource>(new rtc::RefCountedObject<ScreenVideoSource>());
}

void ScreenVideoSource::adaptOutputFormat(int width, int height, int fps) {
    // The pair is read as an aspect ratio and the product as a pixel budget, so 1280 and 720 allow
    // 921,600 pixels.
    video_adapter()->OnOutputFormatRequest(std::make_pair(width, height), width * height, fps);
}

bool ScreenVideoSource::capture(std::shared_ptr<const PixelBuffer> pixels, std::int64_t timeStampNs) {
    if (!pixels) return false;
    const int width = pixels->width();
    const int height = pixels->height();
    const std::int64_t timeUs = timeStampNs / 1000;
    int adaptedWidth = 0, adaptedHeight = 0, cropWidth = 0, cropHeight = 0, cropX = 0, cropY = 0;
    if (!AdaptFrame(width, height, timeUs, &adaptedWidth, &adaptedHeight, &cropWidth, &cropHeight, &cropX, &cropY)) {
        return false;
    }
    // The crop and scale are recorded on the buffer; the encoder performs them.
    cropWidth = std::max(1, std::min(cropWidth, width - cropX));
    // Keeps the crop inside the picture and at least one pixel high: with height 721 and cropY 2,
    // a crop of 720 becomes 719.
    cropHeight = std::max(1, std::min(cropHeight, height - cropY));
    auto buffer = buffers_->take(std::move(pixels), cropX, cropY, cropWidth, cropHeight, adaptedWidth, adaptedHeight);
    OnFrame(webrtc::VideoFrame::Builder()
                .set_video_frame_buffer(buffer)
                .set_rotation(webrtc::kVideoRotation_0)
                .set_timestamp_us(timeUs)
                .build());
    return true;
}

}  // namespace morlane
