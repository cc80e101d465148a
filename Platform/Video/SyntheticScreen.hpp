#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Video/PixelBuffer.hpp"

namespace morlane {

// A moving, screen-like BGRA picture for encoder tools, tests and benchmarks: a light page
// with rows of dark glyph-like strokes that scroll up by a few pixels per frame, a coloured
// title bar and a moving block, so that every frame differs and has fine detail.
// The page's rows are drawn once and kept while they stay on screen, so a frame costs a copy
// of the picture and the few rows that scrolled in (a 3840x2160 frame is 33 MB).
// Thread-safe.
class SyntheticScreen {
public:
    SyntheticScreen(int width, int height) : width_(width), height_(height) {}

    // The picture of frame number n, tagged BT.709 SDR; nullptr for an impossible size.
    std::shared_ptr<PixelBuffer> frame(std::int64_t n) const;
    // Draws frame number n into `buffer` and tags it; false unless it is BGRA of this size.
    bool draw(std::int64_t n, PixelBuffer& buffer) const;

private:
    // One row of the page (a document row, not a screen row) in BGRA.
    void drawPageRow(int pageY, std::uint8_t* row) const;

    int width_;
    int height_;
    mutable std::mutex lock_;
    // The page rows drawn so far, each slot holding the row whose number is in pageRows_.
    mutable std::vector<std::uint8_t> pageCache_;
    mutable std::vector<int> pageRows_;
};

}  // namespace morlane
