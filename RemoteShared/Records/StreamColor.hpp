#pragma once

#include <string_view>

#include "Platform/Video/PixelBuffer.hpp"

namespace morlane {

// The colour settings every screen capture uses, in the vocabulary of pixel-buffer
// attachments: the captured pixels are sRGB and are converted to YCbCr with the
// ITU-R BT.601 matrix.
namespace StreamColor {
inline constexpr std::string_view captureColorSpaceName = PixelAttachment::sRGB;
inline constexpr std::string_view captureYCbCrMatrix = "ITU_R_601_4";
}  // namespace StreamColor

}  // namespace morlane
