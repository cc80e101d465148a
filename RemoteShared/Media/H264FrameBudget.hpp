#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace morlane {

// Macroblock limits of an H.264 level.
struct H264FrameBudget {
    std::int64_t frameMacroblocks = 0;      // largest frame, 16x16 macroblocks
    std::int64_t macroblocksPerSecond = 0;  // largest macroblock rate
    std::int64_t maximumEdge = 4096;        // largest width or height, pixels

    bool operator==(const H264FrameBudget&) const = default;

    // The MaxFS and MaxMBPS of a level_idc; level 3.1's budget for an unknown level.
    static H264FrameBudget level(std::uint8_t levelIdc);

    // The largest even size of the same shape that fits the budget at `fps`; (2, 2) for a side
    // outside 2…16384 or an fps below 1.
    std::pair<int, int> fitted(int width, int height, int fps) const;

    // The decoding limit an answer sets for the video it receives: from the first payload type
    // of its first video section (H.265 by level-id, H.264 by profile-level-id, level 3.1 when
    // that is absent or malformed); none for another codec or no video section.
    static std::optional<H264FrameBudget> receivingLimit(std::string_view sdp);
};

// The value of a text of hexadecimal digits (either case, no prefix or sign; at most eight
// digits); nullopt for an empty text or any other character.
std::optional<std::uint32_t> parseHexDigits(std::string_view text);

}  // namespace morlane
