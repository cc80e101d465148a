#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Platform/Video/PixelConverter.hpp"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;

std::shared_ptr<PixelBuffer> solid(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    auto buffer = PixelBuffer::make(w, h, PixelFormat::bgra);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = buffer->plane(0) + y * buffer->stride(0) + 4 * x;
            p[0] = b;
            p[1] = g;
            p[2] = r;
            p[3] = 255;
        }
    }
    return buffer;
}

// Video-range BT.709 Y, Cb, Cr of a full-range RGB colour, from the standard's coefficients.
std::array<double, 3> bt709(double r, double g, double b) {
    constexpr double kr = 0.2126, kb = 0.0722;
    r /= 255;
    g /= 255;
    b /= 255;
    const double y = kr * r + (1 - kr - kb) * g + kb * b;
    return {16 + 219 * y, 128 + 224 * (b - y) / (2 * (1 - kb)), 128 + 224 * (r - y) / (2 * (1 - kr))};
}

// The Y, Cb and Cr sample at (x, y) of a converted picture.
std::array<int, 3> sample(const PixelBuffer& p, int x, int y) {
    const int luma = p.plane(0)[y * p.stride(0) + x];
    switch (p.format()) {
    case PixelFormat::nv12: {
        const std::uint8_t* c = p.plane(1) + (y / 2) * p.stride(1) + 2 * (x / 2);
        return {luma, c[0], c[1]};
    }
    case PixelFormat::yuv444BiPlanar: {
        const std::uint8_t* c = p.plane(1) + y * p.stride(1) + 2 * x;
        return {luma, c[0], c[1]};
    }
    case PixelFormat::i420: return {luma, p.plane(1)[(y / 2) * p.stride(1) + x / 2], p.plane(2)[(y / 2) * p.stride(2) + x / 2]};
    case PixelFormat::i444: return {luma, p.plane(1)[y * p.stride(1) + x], p.plane(2)[y * p.stride(2) + x]};
    default: return {0, 0, 0};
    }
}

TEST(PixelConverter, Bt709VideoRangeForEveryTarget) {
    const std::array<std::array<std::uint8_t, 3>, 6> colours{{{255, 0, 0}, {0, 255, 0}, {0, 0, 255},
                                                               {255, 255, 255}, {0, 0, 0}, {30, 144, 200}}};
    PixelConverter converter;
    for (const auto format : {PixelFormat::nv12, PixelFormat::i420, PixelFormat::i444, PixelFormat::yuv444BiPlanar}) {
        for (const auto& c : colours) {
            SCOPED_TRACE(fourCharCode(static_cast<std::uint32_t>(format)) + " " + std::to_string(c[0]) + "," +
                         std::to_string(c[1]) + "," + std::to_string(c[2]));
            const auto out = converter.transfer(*solid(64, 32, c[0], c[1], c[2]), 64, 32, format);
            ASSERT_TRUE(out);
            EXPECT_EQ(out->attachments.at(PixelAttachment::yCbCrMatrix), PixelAttachment::itu709);
            const auto expected = bt709(c[0], c[1], c[2]);
            const auto got = sample(*out, 10, 10);
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[static_cast<std::size_t>(k)], expected[static_cast<std::size_t>(k)], 1.5) << k;
        }
    }
}

TEST(PixelConverter, PlanesOfARectangle) {
    const auto buffer = PixelBuffer::make(64, 32, PixelFormat::nv12);
    EXPECT_TRUE(PixelConverter::planes(*buffer, 2, 2, 62, 30));
    EXPECT_FALSE(PixelConverter::planes(*buffer, 1, 2, 10, 10));   // odd offset in subsampled storage
    EXPECT_FALSE(PixelConverter::planes(*buffer, 2, 2, 63, 10));   // one pixel beyond the edge
    EXPECT_FALSE(PixelConverter::planes(*buffer, 0, 0, 0, 10));
    EXPECT_FALSE(PixelBuffer::make(0, 10, PixelFormat::bgra));
}

TEST(PixelConverter, BandsGiveTheSamePicture) {
    // A picture with detail everywhere, converted whole and in four parallel bands.
    auto source = PixelBuffer::make(640, 360, PixelFormat::bgra);
    for (int y = 0; y < 360; ++y) {
        for (int x = 0; x < 640; ++x) {
            std::uint8_t* p = source->plane(0) + y * source->stride(0) + 4 * x;
            p[0] = static_cast<std::uint8_t>(x * 7 + y);
            p[1] = static_cast<std::uint8_t>(x ^ y);
            p[2] = static_cast<std::uint8_t>(y * 3);
            p[3] = 255;
        }
    }
    for (const auto format : {PixelFormat::nv12, PixelFormat::i444}) {
        PixelConverter whole(1);
        PixelConverter banded(4);
        const auto a = whole.transfer(*source, 640, 360, format);
        const auto b = banded.transfer(*source, 640, 360, format);
        ASSERT_TRUE(a && b);
        for (int i = 0; i < a->planeCount(); ++i) {
            for (int y = 0; y < a->planeHeight(i); ++y) {
                const int bytes = a->planeWidth(i) * (format == PixelFormat::nv12 && i == 1 ? 2 : 1);
                ASSERT_EQ(0, std::memcmp(a->plane(i) + y * a->stride(i), b->plane(i) + y * b->stride(i),
                                         static_cast<std::size_t>(bytes)))
                    << "plane " << i << " row " << y;
            }
        }
    }
}

// Shrunk BGRA is converted at its own size and then scaled; the result stays what libswscale
// gives for the same pair in one pass (its own conversion and scaling), within rounding, for
// every target format, at odd sizes, and when one converter meets several shapes in turn. A
// shrink to half or less is halved first. The luma of an exact halving must still be libswscale's
// bilinear picture within rounding: a sharper one costs the encoder more bits for the same screen
// (2x2 averages are 2.1 levels off here; libswscale's own BGRA to BGRA scaling is no such
// reference, it takes a detour through YCbCr). Every plane of a shrink to half or less must stay within
// 2.5 levels of one of libswscale's own shrinks, bilinear or area averaging (halving and then
// scaling weighs the source's pixels a little differently from either).
TEST(PixelConverter, ScaledConversionAgreesWithLibswscaleInOnePass) {
    const auto detailed = [](int w, int h) {
        auto buffer = PixelBuffer::make(w, h, PixelFormat::bgra);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                std::uint8_t* p = buffer->plane(0) + y * buffer->stride(0) + 4 * x;
                const bool ink = (x / 3 + y / 5) % 7 == 0;  // thin strokes over gradients
                p[0] = ink ? 20 : static_cast<std::uint8_t>(x * 255 / w);
                p[1] = ink ? 20 : static_cast<std::uint8_t>(y * 255 / h);
                p[2] = ink ? 240 : static_cast<std::uint8_t>((x + y) * 255 / (w + h));
                p[3] = 255;
            }
        }
        return buffer;
    };
    const auto avFormat = [](PixelFormat f) {
        return f == PixelFormat::nv12   ? AV_PIX_FMT_NV12
               : f == PixelFormat::i420 ? AV_PIX_FMT_YUV420P
               : f == PixelFormat::bgra ? AV_PIX_FMT_BGRA
                                        : AV_PIX_FMT_YUV444P;
    };
    struct Case {
        int fromW, fromH, toW, toH;
        PixelFormat format;
    };
    const Case cases[] = {{640, 360, 480, 270, PixelFormat::nv12},  {640, 360, 480, 270, PixelFormat::i420},
                          {640, 360, 480, 270, PixelFormat::i444},  {641, 359, 322, 182, PixelFormat::nv12},
                          {1280, 720, 960, 528, PixelFormat::nv12}, {1280, 720, 1280, 360, PixelFormat::nv12},
                          // Shrunk in height only (the rows are weighed here, not by libswscale),
                          // also after a halving (1920x1080 to the ladder's 960x528).
                          {960, 540, 960, 528, PixelFormat::nv12},  {962, 542, 962, 529, PixelFormat::i420},
                          {640, 360, 640, 301, PixelFormat::i444},  {1920, 1080, 960, 528, PixelFormat::nv12},
                          // Halved once exactly (odd and even), halved then scaled (3840x2160 to
                          // 1280x720 in small), halved twice.
                          {1280, 720, 640, 360, PixelFormat::i420},  {1282, 722, 641, 361, PixelFormat::bgra},
                          {1280, 720, 426, 240, PixelFormat::nv12},
                          {1920, 1080, 480, 270, PixelFormat::i444}, {1920, 1080, 640, 360, PixelFormat::bgra}};
    const auto libswscale = [&](const PixelBuffer& source, int w, int h, PixelFormat format, int flags) {
        auto theirs = PixelBuffer::make(w, h, format);
        SwsContext* sws = sws_getContext(source.width(), source.height(), AV_PIX_FMT_BGRA, w, h, avFormat(format),
                                         flags, nullptr, nullptr, nullptr);
        EXPECT_TRUE(sws);
        if (!sws) return theirs;
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        sws_setColorspaceDetails(sws, bt709, 1, bt709, format == PixelFormat::bgra ? 1 : 0, 0, 1 << 16, 1 << 16);
        const std::uint8_t* in[4] = {source.plane(0), nullptr, nullptr, nullptr};
        const int inStride[4] = {source.stride(0), 0, 0, 0};
        std::uint8_t* out[4] = {};
        int outStride[4] = {};
        for (int i = 0; i < theirs->planeCount(); ++i) {
            out[i] = theirs->plane(i);
            outStride[i] = theirs->stride(i);
        }
        EXPECT_EQ(sws_scale(sws, in, inStride, 0, source.height(), out, outStride), h);
        sws_freeContext(sws);
        return theirs;
    };
    // Mean absolute difference of one plane, per byte.
    const auto difference = [](const PixelBuffer& a, const PixelBuffer& b, int i) {
        const int bytes = a.planeWidth(i) * (a.format() == PixelFormat::bgra                   ? 4
                                             : a.format() == PixelFormat::nv12 && i == 1 ? 2
                                                                                           : 1);
        double total = 0;
        for (int y = 0; y < a.planeHeight(i); ++y) {
            for (int x = 0; x < bytes; ++x) total += std::abs(a.plane(i)[y * a.stride(i) + x] - b.plane(i)[y * b.stride(i) + x]);
        }
        return total / (static_cast<double>(bytes) * a.planeHeight(i));
    };
    PixelConverter converter(4);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fromW) + "x" + std::to_string(c.fromH) + " to " + std::to_string(c.toW) + "x" +
                     std::to_string(c.toH) + " " + fourCharCode(static_cast<std::uint32_t>(c.format)));
        const auto source = detailed(c.fromW, c.fromH);
        const auto ours = converter.transfer(*source, c.toW, c.toH, c.format);
        ASSERT_TRUE(ours);
        const auto bilinear = libswscale(*source, c.toW, c.toH, c.format, SWS_BILINEAR);
        const bool halved = c.toW * 2 <= c.fromW && c.toH * 2 <= c.fromH;
        const bool exactHalf = c.toW * 2 == c.fromW && c.toH * 2 == c.fromH;
        const auto area = halved ? libswscale(*source, c.toW, c.toH, c.format, SWS_AREA) : nullptr;
        for (int i = 0; i < ours->planeCount(); ++i) {
            if (!halved) {
                EXPECT_LT(difference(*ours, *bilinear, i), 2.0) << "plane " << i;
                continue;
            }
            if (exactHalf && i == 0 && c.format != PixelFormat::bgra) {
                EXPECT_LT(difference(*ours, *bilinear, i), 1.0) << "the luma of an exact halving";
            }
            EXPECT_LT(std::min(difference(*ours, *bilinear, i), difference(*ours, *area, i)), 2.5) << "plane " << i;
        }
    }
}

}  // namespace
