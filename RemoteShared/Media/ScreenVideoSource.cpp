#include "RemoteShared/Media/ScreenVideoSource.hpp"

#include <api/video/video_frame.h>
#include <rtc_base/ref_counted_object.h>

#include "RemoteShared/Video/NativePixelFrameBuffer.hpp"

namespace morlane {

rtc::scoped_refptr<ScreenVideoSource> ScreenVideoSource::make() {
    return rtc::scoped_refptr<ScreenVideoSource>(new rtc::RefCountedObject<ScreenVideoSource>());
}

void ScreenVideoSource::adaptOutputFormat(int width, int height, int fps) {
    video_adapter()->OnOutputFormatRequest(std::make_pair(width, height), width * height, fps);
}

bool ScreenVideoSource::capture(std::shared_ptr<const PixelBuffer> pixels, std::int64_t timeStampNs) {
    auto buffer = NativePixelFrameBuffer::make(std::move(pixels));
    if (!buffer) return false;
    const std::int64_t timeUs = timeStampNs / 1000;
    int adaptedWidth = 0, adaptedHeight = 0, cropWidth = 0, cropHeight = 0, cropX = 0, cropY = 0;
    if (!AdaptFrame(buffer->width(), buffer->height(), timeUs, &adaptedWidth, &adaptedHeight, &cropWidth, &cropHeight,
                    &cropX, &cropY)) {
        return false;
    }
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> out = buffer;
    if (adaptedWidth != buffer->width() || adaptedHeight != buffer->height() || cropX || cropY) {
        out = buffer->CropAndScale(cropX, cropY, cropWidth, cropHeight, adaptedWidth, adaptedHeight);
    }
    OnFrame(webrtc::VideoFrame::Builder()
                .set_video_frame_buffer(out)
                .set_rotation(webrtc::kVideoRotation_0)
                .set_timestamp_us(timeUs)
                .build());
    return true;
}

}  // namespace morlane
