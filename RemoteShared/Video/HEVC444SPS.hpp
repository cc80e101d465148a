#pragma once

#include <cstdint>
#include <optional>

#include "Foundation/Bytes.hpp"

namespace morlane {

// A sequence parameter set that declares exactly HEVC Main 4:4:4 8-bit with full-size chroma.
struct HEVC444SPS {
    std::uint8_t tier = 0;
    std::uint8_t level = 0;
    int width = 0;
    int height = 0;
    int displayWidth = 0;
    int displayHeight = 0;

    bool operator==(const HEVC444SPS&) const = default;

    // Parses one SPS NAL unit with its two-byte header and no start code; nullopt unless it is
    // such a parameter set at level 1 to 5.1 with a picture of at most 4096 x 4096.
    static std::optional<HEVC444SPS> parse(ByteView nal);
};

}  // namespace morlane
