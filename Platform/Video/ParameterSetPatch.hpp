#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace morlane::ParameterSetPatch {

// Removes emulation-prevention bytes (00 00 03 -> 00 00).
std::vector<std::uint8_t> unescape(std::span<const std::uint8_t> payload);
// Inserts emulation-prevention bytes where 00 00 is followed by 00, 01, 02 or 03.
std::vector<std::uint8_t> escape(std::span<const std::uint8_t> rbsp);

// An H.264 SPS (one-byte NAL header first) of a High-profile stream without B slices and with
// frame pictures only, given constraint_set4_flag and constraint_set5_flag, which is what the
// constrained High profile signals. Anything other than a High SPS comes back unchanged.
std::vector<std::uint8_t> h264ConstrainedHigh(std::span<const std::uint8_t> sps);

// An HEVC VPS or SPS (two-byte NAL header first) of a stream without frame packing, given
// general_non_packed_constraint_flag = 1. Other NAL units come back unchanged.
std::vector<std::uint8_t> hevcNonPacked(std::span<const std::uint8_t> nal);

}  // namespace morlane::ParameterSetPatch
