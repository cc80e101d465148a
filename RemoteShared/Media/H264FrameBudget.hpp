#pragma once

#include <cstdint>

namespace morlane {

// Macroblock limits of an H.264 level.
struct H264FrameBudget {
    std::int64_t frameMacroblocks = 0;      // largest frame, 16x16 macroblocks
    std::int64_t macroblocksPerSecond = 0;  // largest macroblock rate
    std::int64_t maximumEdge = 4096;        // largest width or height, pixels

    bool operator==(const H264FrameBudget&) const = default;

    // The MaxFS and MaxMBPS of a level_idc; level 3.1's budget for an unknown level.
    static H264FrameBudget level(std::uint8_t levelIdc);
};

}  // namespace morlane
