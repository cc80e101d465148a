/*
 * Lays out pictures of several pixel formats in one zero-filled allocation. make turns the format
 * into a list of plane shapes, then places the planes one after another, each with its own offset
 * and padded stride, which the accessors use to find rows.
 */
#include "Platform/Video/PixelBuffer.hpp"

namespace morlane {

namespace {

// Rounds up to a multiple of 64 by clearing the low six bits: 64 stays 64, 65 becomes 128.
int align64(int n) { return (n + 63) & ~63; }

}  // namespace

std::shared_ptr<PixelBuffer> PixelBuffer::make(int width, int height, PixelFormat format) {
    if (width < 1 || height < 1 || width > 16384 || height > 16384) return nullptr;
    auto buffer = std::make_shared<PixelBuffer>();
    buffer->width_ = width;
    buffer->height_ = height;
    buffer->format_ = format;
    // Rounded up so that an odd last column or row still has a chroma sample.
    const int halfW = (width + 1) / 2;
    const int halfH = (height + 1) / 2;
    // (plane width in samples, plane height, bytes per sample)
    struct Shape {
        int w, h, bytes;
    };
    std::vector<Shape> shapes;
    switch (format) {
    case PixelFormat::bgra: shapes = {{width, height, 4}}; break;
    case PixelFormat::nv12: shapes = {{width, height, 1}, {halfW, halfH, 2}}; break;
    case PixelFormat::yuv444BiPlanar:
    case PixelFormat::yuv444BiPlanarFull: shapes = {{width, height, 1}, {width, height, 2}}; break;
    case PixelFormat::i420: shapes = {{width, height, 1}, {halfW, halfH, 1}, {halfW, halfH, 1}}; break;
    case PixelFormat::i444: shapes = {{width, height, 1}, {width, height, 1}, {width, height, 1}}; break;
    }
    std::size_t offset = 0;
    for (const auto& s : shapes) {
        Plane p;
        p.offset = offset;
        p.stride = align64(s.w * s.bytes);
        p.width = s.w;
        p.height = s.h;
        // For 5x3 nv12, luma takes 3 rows of 64 bytes, so chroma starts at 192; its 2 rows bring
        // the total to 320.
        offset += static_cast<std::size_t>(p.stride) * static_cast<std::size_t>(s.h);
        buffer->planes_.push_back(p);
    }
    buffer->storage_.assign(offset, 0);
    return buffer;
}

void PixelBuffer::tagBt709() {
    attachments[PixelAttachment::colorPrimaries] = PixelAttachment::itu709;
    attachments[PixelAttachment::transferFunction] = PixelAttachment::itu709;
    attachments[PixelAttachment::yCbCrMatrix] = PixelAttachment::itu709;
}

std::string fourCharCode(std::uint32_t code) {
    std::string s(4, ' ');
    // Highest byte first: 0x42475241 gives "BGRA".
    for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
    return s;
}

}  // namespace morlane
