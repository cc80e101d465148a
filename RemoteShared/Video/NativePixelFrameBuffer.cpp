/*
 * Wraps a stored picture as a WebRTC frame buffer that carries a crop rectangle and an output
 * size. CropAndScale() only computes a new rectangle over the same storage, and ToI420() does the
 * pixel work, cutting and scaling in one conversion. The rectangle is in storage pixels, while
 * callers give their offsets in output pixels.
 */
#include "RemoteShared/Video/NativePixelFrameBuffer.hpp"

#include <api/make_ref_counted.h>
#include <api/video/i420_buffer.h>

#include "Platform/Video/PixelConverter.hpp"

#include <algorithm>

namespace morlane {

rtc::scoped_refptr<NativePixelFrameBuffer> NativePixelFrameBuffer::make(std::shared_ptr<const PixelBuffer> pixels) {
    if (!pixels) return nullptr;
    // The size is read first, because the pointer is moved away in the call below.
    const int w = pixels->width();
    const int h = pixels->height();
    return rtc::make_ref_counted<NativePixelFrameBuffer>(std::move(pixels), 0, 0, w, h, w, h);
}

NativePixelFrameBuffer::NativePixelFrameBuffer(std::shared_ptr<const PixelBuffer> pixels, int cropX, int cropY,
                                               int cropWidth, int cropHeight, int width, int height)
    : pixels_(std::move(pixels)),
      cropX_(cropX),
      cropY_(cropY),
      cropWidth_(cropWidth),
      cropHeight_(cropHeight),
      width_(width),
      height_(height) {}

// Swaps picture and geometry without a lock, so no other thread may be reading the buffer at that
// moment.
void NativePixelFrameBuffer::show(std::shared_ptr<const PixelBuffer> pixels, int cropX, int cropY, int cropWidth,
                                  int cropHeight, int width, int height) {
    pixels_ = std::move(pixels);
    cropX_ = cropX;
    cropY_ = cropY;
    cropWidth_ = cropWidth;
    cropHeight_ = cropHeight;
    width_ = width;
    height_ = height;
}

bool NativePixelFrameBuffer::isUnchanged() const {
    return cropX_ == 0 && cropY_ == 0 && cropWidth_ == pixels_->width() && cropHeight_ == pixels_->height() &&
           width_ == cropWidth_ && height_ == cropHeight_;
}

rtc::scoped_refptr<webrtc::I420BufferInterface> NativePixelFrameBuffer::ToI420() {
    // One converter per thread, so conversions running at the same time do not share its state.
    thread_local PixelConverter converter;
    // Subsampled storage can only be cut at even offsets.
    int x = cropX_;
    int y = cropY_;
    if (pixels_->format() == PixelFormat::nv12 || pixels_->format() == PixelFormat::i420) {
        // Clearing the lowest bit moves an offset of 5 to 4. The size stays, so the rectangle
        // shifts by at most one pixel each way.
        x &= ~1;
        y &= ~1;
    }
    const auto src = PixelConverter::planes(*pixels_, x, y, cropWidth_, cropHeight_);
    if (!src) return nullptr;
    auto out = webrtc::I420Buffer::Create(width_, height_);
    PixelConverter::Planes dst;
    dst.format = PixelFormat::i420;
    dst.width = width_;
    dst.height = height_;
    dst.data[0] = out->MutableDataY();
    dst.data[1] = out->MutableDataU();
    dst.data[2] = out->MutableDataV();
    dst.stride[0] = out->StrideY();
    dst.stride[1] = out->StrideU();
    dst.stride[2] = out->StrideV();
    if (!converter.convert(*src, dst)) return nullptr;
    return out;
}

rtc::scoped_refptr<webrtc::VideoFrameBuffer> NativePixelFrameBuffer::CropAndScale(int offsetX, int offsetY,
                                                                                  int cropWidth, int cropHeight,
                                                                                  int scaledWidth, int scaledHeight) {
    // Map the crop (in this buffer's output pixels) back onto the storage.
    const double sx = static_cast<double>(cropWidth_) / width_;
    const double sy = static_cast<double>(cropHeight_) / height_;
    // A 1920 wide crop shown at 1280 gives sx = 1.5, so an offset of 100 becomes 150 and a width
    // of 640 covers 960 storage pixels.
    const int x = cropX_ + static_cast<int>(offsetX * sx);
    const int y = cropY_ + static_cast<int>(offsetY * sy);
    // The size is held to what the current crop has left beyond x and y, and to at least one
    // pixel, since a small crop can truncate to zero.
    const int w = std::max(1, std::min(static_cast<int>(cropWidth * sx), cropX_ + cropWidth_ - x));
    const int h = std::max(1, std::min(static_cast<int>(cropHeight * sy), cropY_ + cropHeight_ - y));
    return rtc::make_ref_counted<NativePixelFrameBuffer>(pixels_, x, y, w, h, scaledWidth, scaledHeight);
}

}  // namespace morlane
