/*
 * Checks colour tags on pixel buffers and produces new buffers by cropping, scaling or converting.
 * A captured BGRA frame is first cropped row by row into its own buffer, and goes through the
 * converter only when the requested size differs from the crop. Failures come back as nullptr, so
 * callers must test the result.
 */
#include "RemoteShared/Video/HEVC444PixelTransfer.hpp"

#include <cstring>

#include "Platform/Video/PixelConverter.hpp"

namespace morlane::HEVC444PixelTransfer {

namespace {

std::optional<std::string> tag(const PixelBuffer& buffer, const char* key) {
    const auto it = buffer.attachments.find(key);
    if (it == buffer.attachments.end()) return std::nullopt;
    return it->second;
}

}  // namespace

bool sdr(const PixelBuffer& buffer) {
    const auto primaries = tag(buffer, PixelAttachment::colorPrimaries);
    const auto transfer = tag(buffer, PixelAttachment::transferFunction);
    // A missing tag is nullopt, which compares unequal to the constants, so an untagged buffer
    // fails.
    return primaries == PixelAttachment::itu709 &&
           (transfer == PixelAttachment::itu709 || transfer == PixelAttachment::sRGB);
}

std::shared_ptr<PixelBuffer> make(int width, int height, PixelFormat format) {
    if (width < 1 || width > 4096 || height < 1 || height > 4096) return nullptr;
    return PixelBuffer::make(width, height, format);
}

std::shared_ptr<PixelBuffer> transfer(const PixelBuffer& source, int width, int height, PixelFormat format) {
    auto destination = make(width, height, format);
    if (!destination) return nullptr;
    PixelConverter converter;
    if (!converter.convert(source, *destination)) return nullptr;
    destination->tagBt709();
    return destination;
}

std::shared_ptr<PixelBuffer> scaledBGRA(const NativePixelFrameBuffer& frame, int width, int height) {
    const PixelBuffer& source = *frame.pixels();
    if (source.format() != PixelFormat::bgra) return nullptr;
    if (width < 1 || width > 4096 || height < 1 || height > 4096) return nullptr;
    const int x = frame.cropX(), y = frame.cropY(), w = frame.cropWidth(), h = frame.cropHeight();
    // A crop that overruns is rejected, not clamped: x = 100 with w = 1820 fits a source 1920
    // wide, w = 1821 does not.
    if (x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > source.width() || y + h > source.height()) return nullptr;
    if (!sdr(source)) return nullptr;
    auto copy = make(w, h, PixelFormat::bgra);
    if (!copy) return nullptr;
    for (int row = 0; row < h; ++row) {
        // Rows are copied one at a time because the two strides may differ; at 4 bytes per pixel,
        // x = 10 starts 40 bytes into the source row.
        std::memcpy(copy->plane(0) + static_cast<std::ptrdiff_t>(row) * copy->stride(0),
                    source.plane(0) + static_cast<std::ptrdiff_t>(y + row) * source.stride(0) + x * 4,
                    static_cast<std::size_t>(w) * 4);
    }
    copy->attachments = source.attachments;
    // The colour tags must survive because the same-size path returns this copy directly, but a
    // clean aperture described the uncropped picture.
    copy->attachments.erase(PixelAttachment::cleanAperture);
    if (width == w && height == h) return copy;
    return transfer(*copy, width, height, PixelFormat::bgra);
}

bool isFullColor(const PixelBuffer& buffer) {
    return (buffer.format() == PixelFormat::yuv444BiPlanar || buffer.format() == PixelFormat::yuv444BiPlanarFull) &&
           buffer.planeCount() == 2 && buffer.planeWidth(1) == buffer.width() && buffer.planeHeight(1) == buffer.height();
}

}  // namespace morlane::HEVC444PixelTransfer
