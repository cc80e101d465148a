#pragma once

#include <memory>
#include <optional>

#include "Foundation/Bytes.hpp"
#include "Platform/Video/PixelBuffer.hpp"
#include "RemoteShared/Video/VideoRefinementIdentity.hpp"

namespace morlane {

// PNG coding of refinement pictures. The content check hashes the same bytes on both sides:
// opaque BGRA rows of the region, top row first, roiWidth * 4 bytes each.
namespace VideoRefinementPNG {

inline constexpr std::size_t maximumBytes = 262'144;

// The PNG of a region given as packed BGRA rows; nullopt when the identity is invalid, the
// pixel count is wrong, encoding fails or the file would exceed 262,144 bytes (the write
// stops as soon as it would).
std::optional<Bytes> encode(ByteView pixels, const VideoRefinementIdentity& identity);

// The decoded region as a new BGRA buffer; nullptr when the PNG is unusable, has another
// size, or its pixels do not hash to identity.content.
std::shared_ptr<PixelBuffer> decode(const VideoRefinementImage& image);

// SHA-256 of `rows` rows of `rowBytes` bytes starting `stride` bytes apart, as 64 lowercase
// hex characters.
std::string hashRows(const std::uint8_t* first, std::size_t stride, std::size_t rowBytes, std::size_t rows);

}  // namespace VideoRefinementPNG

}  // namespace morlane
