/*
 * Synthesizes numbered BGRA test frames in which the same number gives the same picture, because
 * everything is computed from the frame number and an integer hash. frame() allocates a buffer and
 * hands it to draw(), which paints the title bar, copies in the scrolled page and paints the
 * moving block last, over the page. Page rows come from a ring of cached rows, shared by
 * concurrent callers under a lock and filled on demand by drawPageRow().
 */
#include "Platform/Video/SyntheticScreen.hpp"

#include <cstring>

namespace morlane {

namespace {

// A fixed pseudo-random value per glyph cell, so the "text" stays put while it scrolls.
std::uint32_t hash(std::uint32_t x) {
    // Unsigned arithmetic wraps, so the multiplications are well defined and give the same value
    // on every platform.
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

void put(std::uint8_t* pixel, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    pixel[0] = b;
    pixel[1] = g;
    pixel[2] = r;
    pixel[3] = 255;
}

}  // namespace

void SyntheticScreen::drawPageRow(int pageY, std::uint8_t* row) const {
    const int line = pageY / 18;  // 18-pixel text lines
    const int inLine = pageY % 18;
    const bool glyphRow = inLine >= 4 && inLine < 15;
    // Text lines end raggedly: the last inked cell lies between 40 and 159, fixed by the line
    // number.
    const int lastCell = static_cast<int>(40 + hash(static_cast<std::uint32_t>(line)) % 120);
    for (int x = 0; x < width_; ++x) {
        const int cell = x / 8;  // 8-pixel glyph cells
        const int inCell = x % 8;
        bool ink = false;
        if (glyphRow && cell <= lastCell && inCell < 6) {
            const std::uint32_t h = hash(static_cast<std::uint32_t>(line * 4099 + cell));
            if ((h & 7) != 0) {
                // A glyph: a few strokes chosen by the cell's hash.
                const bool vertical = ((h >> 3) & 1) && (inCell == 1 || inCell == 4);
                // inLine runs from 4 to 14 here, so the quotient is 0 to 3 and the two hash bits
                // always pick one existing band; row 11 gives 7 / 3 = 2.
                const bool horizontal = ((h >> 4) & 3) == static_cast<std::uint32_t>((inLine - 4) / 3);
                const bool diagonal = ((h >> 6) & 1) && inCell == (inLine - 4) / 2;
                ink = vertical || horizontal || diagonal;
            }
        }
        if (ink) put(row + 4 * x, 30, 30, 30);
        else put(row + 4 * x, 246, 246, 244);
    }
}

std::shared_ptr<PixelBuffer> SyntheticScreen::frame(std::int64_t n) const {
    auto buffer = PixelBuffer::make(width_, height_, PixelFormat::bgra);
    if (!buffer || !draw(n, *buffer)) return nullptr;
    return buffer;
}

bool SyntheticScreen::draw(std::int64_t n, PixelBuffer& buffer) const {
    // The cached rows are width_ pixels long, so a buffer of another size could not take the
    // copies below.
    if (buffer.format() != PixelFormat::bgra || buffer.width() != width_ || buffer.height() != height_) return false;
    buffer.tagBt709();
    const int scroll = static_cast<int>((n * 3) % 100000);
    const int bar = std::min(height_, 28);
    const int blockX = static_cast<int>((n * 7) % std::max(1, width_));
    const std::size_t rowBytes = static_cast<std::size_t>(width_) * 4;
    for (int y = 0; y < bar; ++y) {
        std::uint8_t* row = buffer.plane(0) + static_cast<std::ptrdiff_t>(y) * buffer.stride(0);
        for (int x = 0; x < width_; ++x) put(row + 4 * x, 40, 90, 160);
    }
    {
        // Held through the copy as well, since another thread drawing a distant frame could
        // overwrite a slot between its check and its use.
        std::lock_guard hold(lock_);
        // Slots for a screen of page rows and a few frames of scrolling, so that the rows of the
        // next frames are still there.
        const int slots = height_ - bar + 64;
        if (pageRows_.empty()) {
            // No page row is numbered -1 while n is not negative, so each slot is drawn on first
            // use.
            pageRows_.assign(static_cast<std::size_t>(slots), -1);
            pageCache_.resize(static_cast<std::size_t>(slots) * rowBytes);
        }
        for (int y = bar; y < height_; ++y) {
            const int pageY = y - bar + scroll;
            // Visible rows are consecutive and fewer than the slots, so no two share one. At
            // height 1080 there are 1116 slots, and row 1116 replaces row 0.
            const auto slot = static_cast<std::size_t>(pageY % slots);
            std::uint8_t* cached = pageCache_.data() + slot * rowBytes;
            if (pageRows_[slot] != pageY) {
                drawPageRow(pageY, cached);
                pageRows_[slot] = pageY;
            }
            std::memcpy(buffer.plane(0) + static_cast<std::ptrdiff_t>(y) * buffer.stride(0), cached, rowBytes);
        }
    }
    // The block is cut off at the right edge, not wrapped: at width 1920, frame 270 starts it at
    // 1890 and shows 30 columns.
    const int blockRight = std::min(width_, blockX + 64);
    for (int y = height_ / 2; y < std::min(height_, height_ / 2 + 64); ++y) {
        std::uint8_t* row = buffer.plane(0) + static_cast<std::ptrdiff_t>(y) * buffer.stride(0);
        for (int x = blockX; x < blockRight; ++x) put(row + 4 * x, 220, 60, 40);
    }
    return true;
}

}  // namespace morlane
