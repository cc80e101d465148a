/*
 * Converts 32-bit BGRA pictures to video-range BT.709 luma and chroma in integer arithmetic, as
 * NV12, I420 or I444. The two half-resolution formats share one walk over pairs of rows, which
 * writes luma itself and leaves the chroma layout to a callback; I444 goes row by row. Row
 * functions do the pixel work, and odd widths and heights are completed by repeating the last
 * column or row. The caller owns all planes, and strides are in bytes.
 */
#include "Platform/Video/Bt709Converter.hpp"

#include <algorithm>
#include <cstddef>

namespace morlane::Bt709Converter {

namespace {

// Coefficients of full-range R'G'B' to video-range Y'CbCr (Kr 0.2126, Kb 0.0722), scaled
// by 2^15 and rounded so that each row of the matrix keeps its exact sum.
constexpr int kShift = 15;
constexpr double kKr = 0.2126;
constexpr double kKb = 0.0722;
constexpr double kKg = 1.0 - kKr - kKb;
constexpr double kYScale = 219.0 / 255.0 * (1 << kShift);
constexpr double kCScale = 224.0 / 255.0 * (1 << kShift);

// The cast cuts towards zero, so the half has to carry the sign of the value: -3297.89 becomes
// -3298, where adding 0.5 would give -3297.
constexpr int fixedPoint(double v) { return static_cast<int>(v < 0 ? v - 0.5 : v + 0.5); }

constexpr int kYR = fixedPoint(kKr * kYScale);
constexpr int kYG = fixedPoint(kKg * kYScale);
constexpr int kYB = fixedPoint(kKb * kYScale);
constexpr int kUR = fixedPoint(-kKr / (2 * (1 - kKb)) * kCScale);
constexpr int kUG = fixedPoint(-kKg / (2 * (1 - kKb)) * kCScale);
constexpr int kUB = -kUR - kUG;  // +0.5 x scale, so that grey gives exactly 128
constexpr int kVR = fixedPoint(0.5 * kCScale);
constexpr int kVB = fixedPoint(-kKb / (2 * (1 - kKr)) * kCScale);
// Derived from the other two so that the row sums to zero. Rounded by itself it would be -13073 in
// place of -13072, leaving a sum of -1.
constexpr int kVG = -kVR - kVB;

// The added half unit turns the cut of the right shift into rounding. White gives 28142 * 255 +
// 540672 = 7716882, which shifts down to 235; black gives 16.
constexpr int kYOffset = (16 << kShift) + (1 << (kShift - 1));
// The offset also keeps the sum positive before the shift: the lowest case, -14392 * 255 +
// 4210688, is 540728 and gives 16.
constexpr int kCOffset = (128 << kShift) + (1 << (kShift - 1));

// One pixel's channels from its little-endian B, G, R, A word.
inline int blue(std::uint32_t p) { return static_cast<int>(p & 0xFF); }
inline int green(std::uint32_t p) { return static_cast<int>((p >> 8) & 0xFF); }
inline int red(std::uint32_t p) { return static_cast<int>((p >> 16) & 0xFF); }

inline std::uint8_t clamp8(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Built byte by byte, so the row needs no alignment and the channel order does not depend on the
// machine's byte order.
inline std::uint32_t load(const std::uint8_t* row, int x) {
    const std::uint8_t* p = row + 4 * x;
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// An ifunc resolver runs during relocation, before ThreadSanitizer's runtime exists, and an
// instrumented one crashes the program at start: the sanitized build keeps one plain copy.
#if defined(__SANITIZE_THREAD__)
#define MORLANE_DISPATCH
#else
// The compiler builds an AVX2 and a plain copy of each marked function, and the one that suits the
// processor is chosen at load time. The arithmetic is all integer, so both give the same bytes.
#define MORLANE_DISPATCH __attribute__((target_clones("avx2", "default")))
#endif

// No clamp is needed: the three weights are positive and the result stays within 16 to 235. Source
// and destination must not overlap, as __restrict promises.
MORLANE_DISPATCH
void lumaRow(const std::uint8_t* __restrict src, int width, std::uint8_t* __restrict dst) {
    for (int x = 0; x < width; ++x) {
        const std::uint32_t p = load(src, x);
        dst[x] = static_cast<std::uint8_t>((kYR * red(p) + kYG * green(p) + kYB * blue(p) + kYOffset) >> kShift);
    }
}

MORLANE_DISPATCH
void chromaRow444(const std::uint8_t* __restrict src, int width, std::uint8_t* __restrict cb,
                  std::uint8_t* __restrict cr) {
    for (int x = 0; x < width; ++x) {
        const std::uint32_t p = load(src, x);
        const int r = red(p), g = green(p), b = blue(p);
        cb[x] = clamp8((kUR * r + kUG * g + kUB * b + kCOffset) >> kShift);
        cr[x] = clamp8((kVR * r + kVG * g + kVB * b + kCOffset) >> kShift);
    }
}

// Chroma of 2x2 blocks from two source rows, for `pairs` whole pairs of columns; writes Cb
// and Cr at cb[i * step], cr[i * step] (step 2 for interleaved NV12, 1 for planar).
template <int step>
inline void chromaPairs(const std::uint8_t* __restrict top, const std::uint8_t* __restrict bottom, int pairs,
                        std::uint8_t* __restrict cb, std::uint8_t* __restrict cr) {
    // The four pixels are summed, not averaged, and the two extra bits of shift divide by 4, so
    // rounding happens once. One full blue pixel among three black ones gives (14392 * 255 +
    // 16842752) >> 17 = 156 for Cb. The largest sums are near 31.5 million, well within an int.
    constexpr int offset = (128 << (kShift + 2)) + (1 << (kShift + 1));
    for (int i = 0; i < pairs; ++i) {
        const std::uint32_t a = load(top, 2 * i), b = load(top, 2 * i + 1);
        const std::uint32_t c = load(bottom, 2 * i), d = load(bottom, 2 * i + 1);
        const int r = red(a) + red(b) + red(c) + red(d);
        const int g = green(a) + green(b) + green(c) + green(d);
        const int bl = blue(a) + blue(b) + blue(c) + blue(d);
        cb[i * step] = clamp8((kUR * r + kUG * g + kUB * bl + offset) >> (kShift + 2));
        cr[i * step] = clamp8((kVR * r + kVG * g + kVB * bl + offset) >> (kShift + 2));
    }
}

// chromaPairs has no dispatch attribute of its own; inlined here, it is compiled for whichever
// copy it lands in.
MORLANE_DISPATCH
void chromaRowNv12(const std::uint8_t* __restrict top, const std::uint8_t* __restrict bottom, int pairs,
                   std::uint8_t* __restrict uv) {
    chromaPairs<2>(top, bottom, pairs, uv, uv + 1);
}

MORLANE_DISPATCH
void chromaRowI420(const std::uint8_t* __restrict top, const std::uint8_t* __restrict bottom, int pairs,
                   std::uint8_t* __restrict cb, std::uint8_t* __restrict cr) {
    chromaPairs<1>(top, bottom, pairs, cb, cr);
}

// The last chroma sample of an odd-width row: its single column counted twice.
void chromaEdge(const std::uint8_t* top, const std::uint8_t* bottom, int x, std::uint8_t* cb, std::uint8_t* cr) {
    // Doubling the two pixels gives a sum of four, so the offset and shift of the whole blocks
    // apply unchanged.
    const std::uint32_t a = load(top, x), c = load(bottom, x);
    const int r = 2 * (red(a) + red(c));
    const int g = 2 * (green(a) + green(c));
    const int b = 2 * (blue(a) + blue(c));
    constexpr int offset = (128 << (kShift + 2)) + (1 << (kShift + 1));
    *cb = clamp8((kUR * r + kUG * g + kUB * b + offset) >> (kShift + 2));
    *cr = clamp8((kVR * r + kVG * g + kVB * b + offset) >> (kShift + 2));
}

template <typename ChromaRows>
void convert420(const std::uint8_t* bgra, int bgraStride, int width, int height, std::uint8_t* luma,
                int lumaStride, ChromaRows chromaRows) {
    // With a height of 5, the last pass has y = 4: bottom is the same row as top, its luma is
    // written once, and chroma row 2 is made from that row counted twice.
    for (int y = 0; y < height; y += 2) {
        const std::uint8_t* top = bgra + static_cast<std::ptrdiff_t>(y) * bgraStride;
        const std::uint8_t* bottom = y + 1 < height ? top + bgraStride : top;
        lumaRow(top, width, luma + static_cast<std::ptrdiff_t>(y) * lumaStride);
        if (y + 1 < height) lumaRow(bottom, width, luma + static_cast<std::ptrdiff_t>(y + 1) * lumaStride);
        chromaRows(top, bottom, y / 2);
    }
}

}  // namespace

void bgraToNv12(const std::uint8_t* bgra, int bgraStride, int width, int height, std::uint8_t* luma,
                int lumaStride, std::uint8_t* chroma, int chromaStride) {
    convert420(bgra, bgraStride, width, height, luma, lumaStride,
               [&](const std::uint8_t* top, const std::uint8_t* bottom, int row) {
                   std::uint8_t* uv = chroma + static_cast<std::ptrdiff_t>(row) * chromaStride;
                   chromaRowNv12(top, bottom, width / 2, uv);
                   // With a width of 5, two pairs fill bytes 0 to 3 and the edge writes bytes 4
                   // and 5. An odd width therefore needs a chroma row of width + 1 bytes.
                   if (width % 2 != 0) chromaEdge(top, bottom, width - 1, uv + width - 1, uv + width);
               });
}

void bgraToNv12Region(const std::uint8_t* bgra, int bgraStride, int width, int height, int left, int top,
                      int right, int bottom, std::uint8_t* luma, int lumaStride, std::uint8_t* chroma,
                      int chromaStride) {
    // The region grows outwards to even coordinates so that no 2x2 block is split, which would
    // change its chroma. Columns 3 to 7 (right exclusive) become 2 to 8, or 2 to 7 if the picture
    // is 7 wide. The plane pointers are those of the whole picture.
    left = std::max(0, left) & ~1;
    top = std::max(0, top) & ~1;
    right = std::min(width, (right + 1) & ~1);
    bottom = std::min(height, (bottom + 1) & ~1);
    // An empty region, or one wholly outside the picture, writes nothing.
    if (left >= right || top >= bottom) return;
    // The aligned sub-rectangle is a picture of its own whose odd right or bottom edge (if any)
    // is the picture's edge, handled the same way as in the whole conversion.
    bgraToNv12(bgra + static_cast<std::ptrdiff_t>(top) * bgraStride + 4 * static_cast<std::ptrdiff_t>(left),
               bgraStride, right - left, bottom - top, luma + static_cast<std::ptrdiff_t>(top) * lumaStride + left,
               lumaStride, chroma + static_cast<std::ptrdiff_t>(top / 2) * chromaStride + left, chromaStride);
}

void bgraToI420(const std::uint8_t* bgra, int bgraStride, int width, int height, std::uint8_t* luma,
                int lumaStride, std::uint8_t* cb, int cbStride, std::uint8_t* cr, int crStride) {
    convert420(bgra, bgraStride, width, height, luma, lumaStride,
               [&](const std::uint8_t* top, const std::uint8_t* bottom, int row) {
                   std::uint8_t* u = cb + static_cast<std::ptrdiff_t>(row) * cbStride;
                   std::uint8_t* v = cr + static_cast<std::ptrdiff_t>(row) * crStride;
                   chromaRowI420(top, bottom, width / 2, u, v);
                   // With a width of 5, samples 0 and 1 come from pairs and sample 2 from the
                   // edge, so each chroma row needs (width + 1) / 2 bytes.
                   if (width % 2 != 0) chromaEdge(top, bottom, width - 1, u + width / 2, v + width / 2);
               });
}

void bgraToI444(const std::uint8_t* bgra, int bgraStride, int width, int height, std::uint8_t* luma,
                int lumaStride, std::uint8_t* cb, int cbStride, std::uint8_t* cr, int crStride) {
    // Each pixel keeps its own chroma, so odd sizes need no special case and all three planes have
    // the picture's full size.
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = bgra + static_cast<std::ptrdiff_t>(y) * bgraStride;
        lumaRow(row, width, luma + static_cast<std::ptrdiff_t>(y) * lumaStride);
        chromaRow444(row, width, cb + static_cast<std::ptrdiff_t>(y) * cbStride,
                     cr + static_cast<std::ptrdiff_t>(y) * crStride);
    }
}

}  // namespace morlane::Bt709Converter
