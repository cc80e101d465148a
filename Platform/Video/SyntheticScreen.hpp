#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "Platform/Video/PixelBuffer.hpp"

namespace morlane {

// A moving, screen-like BGRA picture for encoder tools, tests and benchmarks: a light page
// with rows of dark glyph-like strokes that scroll up by a few pixels per frame, a coloured
// title bar and a moving block, so that every frame differs and has fine detail.
class SyntheticScreen {
public:
    SyntheticScreen(int width, int height) : width_(width), height_(height) {}

    // The picture of frame number n, tagged BT.709 SDR; nullptr for an impossible size.
    std::shared_ptr<PixelBuffer> frame(std::int64_t n) const;

private:
    int width_;
    int height_;
};

}  // namespace morlane
