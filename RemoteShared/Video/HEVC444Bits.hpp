#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace morlane {

// Reads bits from an RBSP, most significant bit of byte 0 first.
struct HEVC444Bits {
    std::vector<std::uint8_t> bytes;
    std::size_t position = 0;  // index of the next bit

    // The next count bits; nullopt when count > 64 or fewer bits remain (position unchanged then).
    std::optional<std::uint64_t> read(int count);
    // One unsigned Exp-Golomb value, with at most 16 leading zero bits.
    std::optional<std::uint64_t> ue();
};

}  // namespace morlane
