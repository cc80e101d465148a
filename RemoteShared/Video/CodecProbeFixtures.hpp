#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "Foundation/Bytes.hpp"

namespace morlane {

// The codec probes' test frames: Annex-B access units, each stored as raw DEFLATE in Base64.
namespace CodecProbeFixtures {

// H.264 High profile, level 5.2, 3840x2160: exactly one SPS, one PPS and one IDR slice.
inline constexpr std::size_t h264Level52Size = 1597;
extern const std::string_view h264Level52;

// HEVC Main, High tier, level 5.1 (153), 3840x2160 4:2:0 8-bit: VPS, SPS, PPS, one IDR slice.
inline constexpr std::size_t hevcMainSize = 2044;
extern const std::string_view hevcMain;

// HEVC format range extensions (profile 4) with the Main 4:4:4 8-bit constraints, Main tier,
// level 1 (30), 64x64 4:4:4: VPS, SPS, PPS, one IDR slice.
inline constexpr std::size_t hevc444Size = 98;
extern const std::string_view hevc444;

// The Base64 text decoded and inflated; nullopt unless that gives exactly `size` bytes.
std::optional<Bytes> inflate(std::string_view base64, std::size_t size);

}  // namespace CodecProbeFixtures

}  // namespace morlane
