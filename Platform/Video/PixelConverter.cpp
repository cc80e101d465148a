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

bool PixelConverter::convert(const PixelBuffer& src, PixelBuffer& dst) {
    const AVPixelFormat sf = avFormat(src.format());
    const AVPixelFormat df = avFormat(dst.format());
    const int flags = (src.width() == dst.width() && src.height() == dst.height()) ? SWS_POINT : SWS_BILINEAR;
    context_ = sws_getCachedContext(context_, src.width(), src.height(), sf, dst.width(), dst.height(), df,
                                    flags, nullptr, nullptr, nullptr);
    if (!context_) return false;
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    if (sws_setColorspaceDetails(context_, bt709, isFullRange(src.format()) ? 1 : 0, bt709,
                                 isFullRange(dst.format()) ? 1 : 0, 0, 1 << 16, 1 << 16) < 0) {
        return false;
    }
    const std::uint8_t* srcPlanes[4] = {};
    int srcStrides[4] = {};
    for (int i = 0; i < src.planeCount(); ++i) {
        srcPlanes[i] = src.plane(i);
        srcStrides[i] = src.stride(i);
    }
    std::uint8_t* dstPlanes[4] = {};
    int dstStrides[4] = {};
    for (int i = 0; i < dst.planeCount(); ++i) {
        dstPlanes[i] = dst.plane(i);
        dstStrides[i] = dst.stride(i);
    }
    return sws_scale(context_, srcPlanes, srcStrides, 0, src.height(), dstPlanes, dstStrides) == dst.height();
}

std::shared_ptr<PixelBuffer> PixelConverter::transfer(const PixelBuffer& src, int width, int height,
                                                      PixelFormat format) {
    auto dst = PixelBuffer::make(width, height, format);
    if (!dst || !convert(src, *dst)) return nullptr;
    dst->tagBt709();
    return dst;
}

}  // namespace morlane
