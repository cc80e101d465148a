/*
 * Checks the BGRA to BT.709 converter in two ways. Synthetic pictures are converted both directly
 * and through libswscale, and the planes may differ by at most 1 per sample. A second test
 * converts only damaged rectangles over an older frame and demands the exact bytes of a full
 * conversion. Both rely on the picture generator giving the same pixels for the same size and
 * pattern.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Video/Bt709Converter.hpp"
#include "Platform/Video/PixelBuffer.hpp"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;

enum class Pattern { gradient, text, noise };

// Builds a BGRA test picture. The generator is seeded from the size alone (64x32 gives 64 * 7919 +
// 32 = 506848), so noise is repeatable between runs and a failure can be reproduced.
std::shared_ptr<PixelBuffer> picture(int w, int h, Pattern pattern) {
    auto buffer = PixelBuffer::make(w, h, PixelFormat::bgra);
    std::mt19937 random(static_cast<unsigned>(w * 7919 + h));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = buffer->plane(0) + y * buffer->stride(0) + 4 * x;
            switch (pattern) {
            case Pattern::gradient:
                // Blue ramps from 0 to 255 across the width and green down the height. The max
                // keeps a picture one pixel wide or high from dividing by zero.
                p[0] = static_cast<std::uint8_t>(255 * x / std::max(1, w - 1));
                p[1] = static_cast<std::uint8_t>(255 * y / std::max(1, h - 1));
                p[2] = static_cast<std::uint8_t>((x + y) & 0xFF);
                break;
            case Pattern::text: {
                // Dark glyph strokes of one or two pixels on a light, tinted page.
                const bool ink = ((x / 2 + y / 3) % 5 == 0) || (x % 7 == 0 && y % 11 < 8);
                p[0] = ink ? 20 : 250;
                p[1] = ink ? 30 : 245;
                p[2] = ink ? 200 : 235;
                break;
            }
            case Pattern::noise: {
                // One 32-bit draw supplies all three colour bytes, its top byte going unused.
                const auto v = random();
                p[0] = static_cast<std::uint8_t>(v);
                p[1] = static_cast<std::uint8_t>(v >> 8);
                p[2] = static_cast<std::uint8_t>(v >> 16);
                break;
            }
            }
            p[3] = 255;
        }
    }
    return buffer;
}

AVPixelFormat avFormat(PixelFormat f) {
    switch (f) {
    case PixelFormat::nv12: return AV_PIX_FMT_NV12;
    case PixelFormat::i420: return AV_PIX_FMT_YUV420P;
    default: return AV_PIX_FMT_YUV444P;
    }
}

// libswscale's BT.709 conversion: full-range BGRA in, video-range YCbCr out.
void referee(const PixelBuffer& src, PixelBuffer& dst) {
    // Source and destination have the same size in the calls here, so nothing is rescaled and only
    // the colour conversion, plus any chroma reduction the format implies, takes place.
    SwsContext* context = sws_getContext(src.width(), src.height(), AV_PIX_FMT_BGRA, dst.width(), dst.height(),
                                         avFormat(dst.format()), SWS_POINT, nullptr, nullptr, nullptr);
    ASSERT_NE(context, nullptr);
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // The 1 marks the input as full range and the 0 the output as video range. Brightness 0 with
    // contrast and saturation of 1 << 16, which is 1.0 in 16.16 fixed point, leaves the picture
    // unadjusted.
    ASSERT_GE(sws_setColorspaceDetails(context, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16), 0);
    const std::uint8_t* in[4] = {src.plane(0), nullptr, nullptr, nullptr};
    const int inStride[4] = {src.stride(0), 0, 0, 0};
    std::uint8_t* out[4] = {};
    int outStride[4] = {};
    for (int i = 0; i < dst.planeCount(); ++i) {
        out[i] = dst.plane(i);
        outStride[i] = dst.stride(i);
    }
    // sws_scale returns the number of output rows written, so a short conversion shows up here.
    EXPECT_EQ(sws_scale(context, in, inStride, 0, src.height(), out, outStride), dst.height());
    sws_freeContext(context);
}

// The 4:2:0 picture the encoders expect: libswscale's full-resolution samples, chroma averaged
// over each 2x2 block (edge samples repeated at odd sizes).
std::shared_ptr<PixelBuffer> refereeSubsampled(const PixelBuffer& src, PixelFormat format) {
    // Works from a 4:4:4 conversion so that the averaging rule is spelled out below instead of
    // depending on how libswscale reduces chroma.
    auto full = PixelBuffer::make(src.width(), src.height(), PixelFormat::i444);
    referee(src, *full);
    auto out = PixelBuffer::make(src.width(), src.height(), format);
    for (int y = 0; y < src.height(); ++y) {
        // Luma is not subsampled, so its rows are copied as they are. Copying row by row lets the
        // two strides differ.
        std::copy_n(full->plane(0) + y * full->stride(0), src.width(), out->plane(0) + y * out->stride(0));
    }
    // Rounding up gives an odd size its last half-filled block: 201 rows make 101 chroma rows, the
    // last one drawn from row 200 alone.
    for (int cy = 0; cy < (src.height() + 1) / 2; ++cy) {
        for (int cx = 0; cx < (src.width() + 1) / 2; ++cx) {
            // Clamping repeats the edge sample. At width 333 the last block has x0 = 332 and x1 =
            // min(333, 332) = 332, so that column is counted twice and the divisor stays 4.
            const int x0 = 2 * cx, x1 = std::min(2 * cx + 1, src.width() - 1);
            const int y0 = 2 * cy, y1 = std::min(2 * cy + 1, src.height() - 1);
            for (int k = 1; k <= 2; ++k) {
                const auto at = [&](int x, int y) { return full->plane(k)[y * full->stride(k) + x]; };
                // Adding 2 before dividing rounds to nearest, with halves going up: a sum of 401
                // gives 100 and 402 gives 101.
                const auto v = static_cast<std::uint8_t>((at(x0, y0) + at(x1, y0) + at(x0, y1) + at(x1, y1) + 2) / 4);
                if (format == PixelFormat::nv12) {
                    // NV12 interleaves both chroma components in plane 1, so k - 1 puts Cb on even
                    // bytes and Cr on odd ones.
                    out->plane(1)[cy * out->stride(1) + 2 * cx + (k - 1)] = v;
                } else {
                    out->plane(k)[cy * out->stride(k) + cx] = v;
                }
            }
        }
    }
    return out;
}

// Picks the converter entry point from the destination's format, so the tests can treat the three
// layouts alike. Formats other than nv12 and i420 take the 4:4:4 path, as in avFormat.
void direct(const PixelBuffer& src, PixelBuffer& dst) {
    switch (dst.format()) {
    case PixelFormat::nv12:
        Bt709Converter::bgraToNv12(src.plane(0), src.stride(0), src.width(), src.height(), dst.plane(0),
                                   dst.stride(0), dst.plane(1), dst.stride(1));
        break;
    case PixelFormat::i420:
        Bt709Converter::bgraToI420(src.plane(0), src.stride(0), src.width(), src.height(), dst.plane(0),
                                   dst.stride(0), dst.plane(1), dst.stride(1), dst.plane(2), dst.stride(2));
        break;
    default:
        Bt709Converter::bgraToI444(src.plane(0), src.stride(0), src.width(), src.height(), dst.plane(0),
                                   dst.stride(0), dst.plane(1), dst.stride(1), dst.plane(2), dst.stride(2));
        break;
    }
}

// Every sample of the direct converter lies within 1 of libswscale's BT.709 conversion of the
// same picture (for 4:2:0, of libswscale's full-resolution chroma averaged over 2x2 blocks).
TEST(Bt709Converter, MatchesLibswscaleWithinOne) {
    struct Size {
        int w, h;
    };
    // The odd sizes exercise half-filled chroma blocks, down to 1x1, where a single pixel stands
    // in for all four samples of its block.
    for (const Size size : {Size{64, 32}, Size{1920, 1080}, Size{333, 201}, Size{17, 9}, Size{2, 2}, Size{1, 1}}) {
        for (const Pattern pattern : {Pattern::gradient, Pattern::text, Pattern::noise}) {
            const auto src = picture(size.w, size.h, pattern);
            for (const PixelFormat format : {PixelFormat::nv12, PixelFormat::i420, PixelFormat::i444}) {
                SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h) + " pattern " +
                             std::to_string(static_cast<int>(pattern)) + " " +
                             fourCharCode(static_cast<std::uint32_t>(format)));
                auto mine = PixelBuffer::make(size.w, size.h, format);
                direct(*src, *mine);
                std::shared_ptr<PixelBuffer> theirs;
                if (format == PixelFormat::i444) {
                    theirs = PixelBuffer::make(size.w, size.h, format);
                    referee(*src, *theirs);
                } else {
                    theirs = refereeSubsampled(*src, format);
                }
                for (int i = 0; i < mine->planeCount(); ++i) {
                    // In NV12's second plane one unit of planeWidth is a Cb/Cr pair, hence two
                    // bytes to compare.
                    const int bytes = format == PixelFormat::nv12 && i == 1 ? 2 : 1;
                    int worst = 0;
                    int worstX = 0;
                    int worstY = 0;
                    for (int y = 0; y < mine->planeHeight(i); ++y) {
                        for (int x = 0; x < mine->planeWidth(i) * bytes; ++x) {
                            // The bytes are promoted to int before subtracting, so the difference
                            // can go negative without wrapping.
                            const int d = std::abs(mine->plane(i)[y * mine->stride(i) + x] -
                                                   theirs->plane(i)[y * theirs->stride(i) + x]);
                            if (d > worst) {
                                worst = d;
                                worstX = x;
                                worstY = y;
                            }
                        }
                    }
                    // Only the worst sample is reported, which keeps a bad plane to one failure.
                    // In the interleaved plane the x shown is a byte offset, not a pixel column.
                    EXPECT_LE(worst, 1) << "plane " << i << " at " << worstX << "," << worstY;
                }
            }
        }
    }
}

// Converting only the damaged rectangles into planes that hold the previous frame gives the
// same bytes as converting the whole new frame: blocks cut by a rectangle's odd edges, the
// picture's odd right and bottom edges, rectangles reaching outside the picture, empty ones.
TEST(Bt709Converter, DamagedRegionsMatchWholeConversion) {
    // Right and bottom are exclusive: {7, 5, 8, 6} covers the single pixel (7, 5).
    struct Rect {
        int left, top, right, bottom;
    };
    struct Case {
        const char* name;
        std::vector<Rect> damage;
    };
    const std::vector<Case> cases = {
        {"one pixel at odd coordinates", {{7, 5, 8, 6}}},
        {"odd-edged band", {{3, 9, 120, 30}}},
        {"right and bottom edges", {{300, 190, 333, 201}}},
        {"last column and row only", {{332, 0, 333, 201}, {0, 200, 333, 201}}},
        {"outside the picture", {{-10, -4, 5, 3}, {320, 195, 500, 400}}},
        {"empty and inverted", {{10, 10, 10, 20}, {50, 40, 40, 50}}},
        {"overlapping", {{20, 20, 90, 60}, {61, 41, 140, 101}}},
        {"whole frame", {{0, 0, 333, 201}}},
    };
    // The rectangles were laid out for 333x201. At 64x32 several are clipped and some, such as the
    // one starting at (300, 190), miss the picture entirely, so the converter must then change
    // nothing.
    for (const auto& [w, h] : {std::pair{333, 201}, std::pair{64, 32}}) {
        const auto before = picture(w, h, Pattern::gradient);
        const auto fresh = picture(w, h, Pattern::noise);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(w) + "x" + std::to_string(h));
            auto after = PixelBuffer::make(w, h, PixelFormat::bgra);
            // Starts from the old frame and then overwrites only the damaged pixels, so everything
            // outside the rectangles is unchanged. The single copy needs both buffers to share a
            // stride; they have the same size and format.
            std::copy_n(before->plane(0), before->stride(0) * h, after->plane(0));
            for (const Rect& r : c.damage) {
                // Clamping confines the copy to the picture. An empty or inverted rectangle gives
                // a range with no steps, so it adds no damage.
                for (int y = std::max(0, r.top); y < std::min(h, r.bottom); ++y) {
                    for (int x = std::max(0, r.left); x < std::min(w, r.right); ++x) {
                        std::copy_n(fresh->plane(0) + y * fresh->stride(0) + 4 * x, 4,
                                    after->plane(0) + y * after->stride(0) + 4 * x);
                    }
                }
            }
            auto partial = PixelBuffer::make(w, h, PixelFormat::nv12);
            // The partial planes must hold the old frame first, because the region calls below
            // leave whatever lies outside their blocks as it was.
            direct(*before, *partial);
            for (const Rect& r : c.damage) {
                // Rectangles are passed unclamped, so clipping is left to the converter. The
                // source is the finished new frame: the pixel (7, 5) alone changes the chroma
                // block covering x 6 to 7 and y 4 to 5, whose average also needs the three
                // undamaged neighbours. Overlapping rectangles read the same final pixels, so
                // their order does not matter.
                Bt709Converter::bgraToNv12Region(after->plane(0), after->stride(0), w, h, r.left, r.top, r.right,
                                                 r.bottom, partial->plane(0), partial->stride(0), partial->plane(1),
                                                 partial->stride(1));
            }
            auto whole = PixelBuffer::make(w, h, PixelFormat::nv12);
            direct(*after, *whole);
            for (int i = 0; i < 2; ++i) {
                int differing = 0;
                for (int y = 0; y < whole->planeHeight(i); ++y) {
                    // The factor i + 1 gives one byte per unit for luma and two for interleaved
                    // chroma. Row padding beyond that is not compared.
                    differing += !std::equal(whole->plane(i) + y * whole->stride(i),
                                             whole->plane(i) + y * whole->stride(i) + whole->planeWidth(i) * (i + 1),
                                             partial->plane(i) + y * partial->stride(i));
                }
                EXPECT_EQ(differing, 0) << "rows differing in plane " << i;
            }
        }
    }
}

}  // namespace
