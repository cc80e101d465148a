#pragma once

#include <memory>

#include <api/scoped_refptr.h>
#include <api/video/video_frame_buffer.h>

#include "Platform/Video/PixelBuffer.hpp"

namespace morlane {

// A WebRTC frame buffer over shared pixel storage (a captured picture with its colour tags).
// Cropping and scaling are recorded, not performed: the buffer keeps the same storage, and
// pixels are converted only when someone asks for I420. The storage's identity (`identity()`)
// therefore survives every crop and scale, so a coded frame can be matched to its capture.
class NativePixelFrameBuffer : public webrtc::VideoFrameBuffer {
public:
    // The whole picture; nullptr without pixels.
    static rtc::scoped_refptr<NativePixelFrameBuffer> make(std::shared_ptr<const PixelBuffer> pixels);

    NativePixelFrameBuffer(std::shared_ptr<const PixelBuffer> pixels, int cropX, int cropY, int cropWidth,
                           int cropHeight, int width, int height);

    Type type() const override { return Type::kNative; }
    int width() const override { return width_; }
    int height() const override { return height_; }
    rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override;
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> CropAndScale(int offsetX, int offsetY, int cropWidth, int cropHeight,
                                                              int scaledWidth, int scaledHeight) override;

    const std::shared_ptr<const PixelBuffer>& pixels() const { return pixels_; }
    const void* identity() const { return pixels_.get(); }
    // The rectangle of the storage this buffer shows, in storage pixels.
    int cropX() const { return cropX_; }
    int cropY() const { return cropY_; }
    int cropWidth() const { return cropWidth_; }
    int cropHeight() const { return cropHeight_; }
    // True when the buffer shows the whole storage at its own size.
    bool isUnchanged() const;

protected:
    // Shows another rectangle of other storage (a reused buffer).
    void show(std::shared_ptr<const PixelBuffer> pixels, int cropX, int cropY, int cropWidth, int cropHeight, int width,
              int height);

private:
    std::shared_ptr<const PixelBuffer> pixels_;
    int cropX_, cropY_, cropWidth_, cropHeight_;
    int width_, height_;
};

}  // namespace morlane
