#pragma once

#include <cstdint>

namespace morlane {

// BGRA (8-bit, full range) to BT.709 video-range YCbCr in fixed-point arithmetic, for the
// formats the encoders take. 4:2:0 chroma is the average of each 2x2 block (edge pixels
// repeated at odd sizes). The loops are written for the compiler to vectorise; an AVX2 build
// and a baseline build of each are chosen at run time.
namespace Bt709Converter {

// Luma plane plus interleaved CbCr at half size (NV12). Chroma rows hold (width + 1) / 2 pairs.
void bgraToNv12(const std::uint8_t* bgra, int bgraStride, int width, int height, std::uint8_t* luma,
                int lumaStride, std::uint8_t* chroma, int chromaStride);

// Converts only the rectangle [left, right) x [top, bottom) of the source into NV12 planes that
// already hold the rest of the picture, widened to whole 2x2 chroma blocks and clipped to the
// picture. Each block depends on its own four pixels only, so the planes end up bit-identical
// to a whole-frame bgraToNv12 of the same source.
void bgraToNv12Region(const std::uint8_t* bgra, int bgraStride, int width, int height, int left, int top,
                      int right, int bottom, std::uint8_t* luma, int lumaStride, std::uint8_t* chroma,
                      int chromaStride);

// Three planes, chroma at half size (I420).
void bgraToI420(const std::uint8_t* bgra, int bgraStride, int width, int height, std::uint8_t* luma,
                int lumaStride, std::uint8_t* cb, int cbStride, std::uint8_t* cr, int crStride);

// Three planes at full size (yuv444p).
void bgraToI444(const std::uint8_t* bgra, int bgraStride, int width, int height, std::uint8_t* luma,
                int lumaStride, std::uint8_t* cb, int cbStride, std::uint8_t* cr, int crStride);

}  // namespace Bt709Converter

}  // namespace morlane
