#include "Platform/Video/SyntheticScreen.hpp"

namespace morlane {

namespace {

// A fixed pseudo-random value per glyph cell, so the "text" stays put while it scrolls.
std::uint32_t hash(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

}  // namespace

std::shared_ptr<PixelBuffer> SyntheticScreen::frame(std::int64_t n) const {
    auto buffer = PixelBuffer::make(width_, height_, PixelFormat::bgra);
    if (!buffer) return nullptr;
    buffer->tagBt709();
    const int scroll = static_cast<int>((n * 3) % 100000);
    const int bar = std::min(height_, 28);
    const int blockX = static_cast<int>((n * 7) % std::max(1, width_));
    for (int y = 0; y < height_; ++y) {
        std::uint8_t* row = buffer->plane(0) + static_cast<std::ptrdiff_t>(y) * buffer->stride(0);
        for (int x = 0; x < width_; ++x) {
            std::uint8_t r = 246, g = 246, b = 244;
            if (y < bar) {
                r = 40;
                g = 90;
                b = 160;
            } else {
                const int docY = y - bar + scroll;
                const int line = docY / 18;       // 18-pixel text lines
                const int inLine = docY % 18;
                const int cell = x / 8;           // 8-pixel glyph cells
                const int inCell = x % 8;
                const std::uint32_t h = hash(static_cast<std::uint32_t>(line * 4099 + cell));
                const bool wordGap = (h & 7) == 0;
                const bool lineEnd = cell > static_cast<int>(40 + hash(static_cast<std::uint32_t>(line)) % 120);
                if (!wordGap && !lineEnd && inLine >= 4 && inLine < 15 && inCell < 6) {
                    // A glyph: a few strokes chosen by the cell's hash.
                    const bool vertical = ((h >> 3) & 1) && (inCell == 1 || inCell == 4);
                    const bool horizontal = ((h >> 4) & 3) == static_cast<std::uint32_t>((inLine - 4) / 3);
                    const bool diagonal = ((h >> 6) & 1) && inCell == (inLine - 4) / 2;
                    if (vertical || horizontal || diagonal) {
                        r = g = b = 30;
                    }
                }
            }
            if (x >= blockX && x < blockX + 64 && y >= height_ / 2 && y < height_ / 2 + 64) {
                r = 220;
                g = 60;
                b = 40;
            }
            row[4 * x + 0] = b;
            row[4 * x + 1] = g;
            row[4 * x + 2] = r;
            row[4 * x + 3] = 255;
        }
    }
    return buffer;
}

}  // namespace morlane
