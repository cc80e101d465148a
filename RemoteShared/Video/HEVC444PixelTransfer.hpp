#pragma once

#include <memory>

#include "Platform/Video/PixelBuffer.hpp"
#include "RemoteShared/Video/NativePixelFrameBuffer.hpp"

namespace morlane {

// Pixel preparation for full-colour (4:4:4) video: colour-tag checks, BT.709 conversion and
// scaling into new buffers, cropping of captured BGRA frames, and the full-colour test.
namespace HEVC444PixelTransfer {

// BT.709 primaries with a BT.709 or sRGB transfer function; false when a tag is missing.
bool sdr(const PixelBuffer& buffer);

// A new buffer; nullptr unless 1 <= width, height <= 4096.
std::shared_ptr<PixelBuffer> make(int width, int height, PixelFormat format);

// The source scaled and converted into a new buffer with BT.709 colour, tagged so.
std::shared_ptr<PixelBuffer> transfer(const PixelBuffer& source, int width, int height, PixelFormat format);

// The cropped (and, when the size differs, scaled) BGRA picture of a frame buffer; nullptr
// unless the storage is BGRA and SDR, the target is within 1...4096 and the crop lies inside.
std::shared_ptr<PixelBuffer> scaledBGRA(const NativePixelFrameBuffer& frame, int width, int height);

// 4:4:4 bi-planar with a chroma plane of the picture's full size.
bool isFullColor(const PixelBuffer& buffer);

}  // namespace HEVC444PixelTransfer

}  // namespace morlane
