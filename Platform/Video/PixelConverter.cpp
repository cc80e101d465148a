#include "Platform/Video/PixelConverter.hpp"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace morlane {

namespace {

AVPixelFormat avFormat(PixelFormat f) {
    switch (f) {
    case PixelFormat::bgra: return AV_PIX_FMT_BGRA;
    case PixelFormat::nv12: return AV_PIX_FMT_NV12;
    case PixelFormat::yuv444BiPlanar:
    case PixelFormat::yuv444BiPlanarFull: return AV_PIX_FMT_NV24;
    case PixelFormat::i420: return AV_PIX_FMT_YUV420P;
    case PixelFormat::i444: return AV_PIX_FMT_YUV444P;
    }
    return AV_PIX_FMT_NONE;
}

bool isFullRange(PixelFormat f) { return f == PixelFormat::bgra || f == PixelFormat::yuv444BiPlanarFull; }

}  // namespace

PixelConverter::~PixelConverter() { sws_freeContext(context_); }

std::optional<PixelConverter::Planes> PixelConverter::planes(const PixelBuffer& buffer) {
    return planes(buffer, 0, 0, buffer.width(), buffer.height());
}

std::optional<PixelConverter::Planes> PixelConverter::planes(const PixelBuffer& buffer, int x, int y, int width,
                                                             int height) {
    if (x < 0 || y < 0 || width < 1 || height < 1 || x + width > buffer.width() || y + height > buffer.height()) {
        return std::nullopt;
    }
    const bool subsampled = buffer.format() == PixelFormat::nv12 || buffer.format() == PixelFormat::i420;
    if (subsampled && (x % 2 != 0 || y % 2 != 0)) return std::nullopt;
    Planes p;
    p.format = buffer.format();
    p.width = width;
    p.height = height;
    for (int i = 0; i < buffer.planeCount() && i < 3; ++i) {
        // Bytes per sample and subsampling of plane i.
        int bytes = 1;
        int shift = 0;
        switch (buffer.format()) {
        case PixelFormat::bgra: bytes = 4; break;
        case PixelFormat::nv12: bytes = i == 0 ? 1 : 2; shift = i == 0 ? 0 : 1; break;
        case PixelFormat::yuv444BiPlanar:
        case PixelFormat::yuv444BiPlanarFull: bytes = i == 0 ? 1 : 2; break;
        case PixelFormat::i420: shift = i == 0 ? 0 : 1; break;
        case PixelFormat::i444: break;
        }
        p.stride[i] = buffer.stride(i);
        p.data[i] = const_cast<std::uint8_t*>(buffer.plane(i)) +
                    static_cast<std::ptrdiff_t>(y >> shift) * buffer.stride(i) + static_cast<std::ptrdiff_t>(x >> shift) * bytes;
    }
    return p;
}

bool PixelConverter::convert(const PixelBuffer& src, PixelBuffer& dst) {
    const auto s = planes(src);
    const auto d = planes(dst);
    return s && d && convert(*s, *d);
}

bool PixelConverter::convert(const Planes& src, const Planes& dst) {
    const AVPixelFormat sf = avFormat(src.format);
    const AVPixelFormat df = avFormat(dst.format);
    const int flags = (src.width == dst.width && src.height == dst.height) ? SWS_POINT : SWS_BILINEAR;
    context_ = sws_getCachedContext(context_, src.width, src.height, sf, dst.width, dst.height, df, flags, nullptr,
                                    nullptr, nullptr);
    if (!context_) return false;
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    if (sws_setColorspaceDetails(context_, bt709, isFullRange(src.format) ? 1 : 0, bt709,
                                 isFullRange(dst.format) ? 1 : 0, 0, 1 << 16, 1 << 16) < 0) {
        return false;
    }
    const std::uint8_t* srcPlanes[4] = {src.data[0], src.data[1], src.data[2], nullptr};
    const int srcStrides[4] = {src.stride[0], src.stride[1], src.stride[2], 0};
    std::uint8_t* dstPlanes[4] = {dst.data[0], dst.data[1], dst.data[2], nullptr};
    const int dstStrides[4] = {dst.stride[0], dst.stride[1], dst.stride[2], 0};
    return sws_scale(context_, srcPlanes, srcStrides, 0, src.height, dstPlanes, dstStrides) == dst.height;
}

std::shared_ptr<PixelBuffer> PixelConverter::transfer(const PixelBuffer& src, int width, int height,
                                                      PixelFormat format) {
    auto dst = PixelBuffer::make(width, height, format);
    if (!dst || !convert(src, *dst)) return nullptr;
    dst->tagBt709();
    return dst;
}

}  // namespace morlane
