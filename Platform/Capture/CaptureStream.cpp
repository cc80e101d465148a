/*
 * Hands out pixel buffers, preferring one of the same shape that has come free over a new
 * allocation.
 */
#include "Platform/Capture/CaptureStream.hpp"

#include <algorithm>

namespace morlane {

std::shared_ptr<PixelBuffer> PixelBufferPool::take(int width, int height, PixelFormat format) {
    for (auto& buffer : buffers_) {
        // A use count of 1 means that only the pool still holds the buffer.
        if (buffer.use_count() == 1 && buffer->width() == width && buffer->height() == height &&
            buffer->format() == format)
            return buffer;
    }
    auto fresh = PixelBuffer::make(width, height, format);
    if (!fresh) return nullptr;
    if (format != PixelFormat::bgra) fresh->tagBt709();
    else fresh->attachments[PixelAttachment::colorPrimaries] = PixelAttachment::sRGB;
    // Buffers of another shape are of no more use once free.
    std::erase_if(buffers_, [&](const auto& b) {
        return b.use_count() == 1 && (b->width() != width || b->height() != height || b->format() != format);
    });
    // With the pool full, the caller still gets the new buffer, but it is not kept for reuse.
    if (buffers_.size() < limit_) buffers_.push_back(fresh);
    return fresh;
}

}  // namespace morlane
