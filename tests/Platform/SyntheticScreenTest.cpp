#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Platform/Video/SyntheticScreen.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;

constexpr int kWidth = 333;
constexpr int kHeight = 121;
constexpr int kBar = 28;

bool sameRow(const PixelBuffer& a, int rowA, const PixelBuffer& b, int rowB) {
    return std::memcmp(a.plane(0) + static_cast<std::ptrdiff_t>(rowA) * a.stride(0),
                       b.plane(0) + static_cast<std::ptrdiff_t>(rowB) * b.stride(0),
                       static_cast<std::size_t>(a.width()) * 4) == 0;
}

bool samePicture(const PixelBuffer& a, const PixelBuffer& b) {
    for (int y = 0; y < a.height(); ++y) {
        if (!sameRow(a, y, b, y)) return false;
    }
    return true;
}

// The page rows kept between frames must never show in a frame they do not belong to: whatever
// order the frames are drawn in, into fresh or reused buffers, each equals the frame a new
// screen draws from nothing.
TEST(SyntheticScreen, FramesDrawnInAnyOrderMatchAFreshScreen) {
    const std::vector<std::vector<std::int64_t>> orders{
        {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},  // scrolling on: the kept rows serve
        {40, 5000, 41, 3, 2},                // jumps past what is kept, and backwards
        {33332, 33333, 33334, 33335},        // the scroll wraps around
    };
    for (const auto& order : orders) {
        const SyntheticScreen screen(kWidth, kHeight);
        auto reused = PixelBuffer::make(kWidth, kHeight, PixelFormat::bgra);
        for (const auto n : order) {
            const auto expected = SyntheticScreen(kWidth, kHeight).frame(n);
            const auto fresh = screen.frame(n);
            ASSERT_TRUE(expected && fresh && screen.draw(n, *reused));
            EXPECT_TRUE(samePicture(*fresh, *expected)) << "frame " << n;
            EXPECT_TRUE(samePicture(*reused, *expected)) << "frame " << n << " drawn into a reused buffer";
        }
    }
    auto wrongSize = PixelBuffer::make(kWidth + 1, kHeight, PixelFormat::bgra);
    auto wrongFormat = PixelBuffer::make(kWidth, kHeight, PixelFormat::nv12);
    const SyntheticScreen screen(kWidth, kHeight);
    EXPECT_FALSE(screen.draw(0, *wrongSize));
    EXPECT_FALSE(screen.draw(0, *wrongFormat));
}

// Below the title bar the page scrolls up three rows a frame (the moving block aside).
TEST(SyntheticScreen, ThePageScrollsThreeRowsAFrame) {
    const SyntheticScreen screen(kWidth, kHeight);
    const auto before = screen.frame(7);
    const auto after = screen.frame(8);
    ASSERT_TRUE(before && after);
    EXPECT_FALSE(samePicture(*before, *after));
    int compared = 0;
    for (int y = kBar; y + 3 < kHeight; ++y) {
        if (y + 3 >= kHeight / 2 && y < kHeight / 2 + 64) continue;  // the block's rows
        EXPECT_TRUE(sameRow(*after, y, *before, y + 3)) << "row " << y;
        ++compared;
    }
    EXPECT_GT(compared, 20);
    for (int y = 0; y < kBar; ++y) EXPECT_TRUE(sameRow(*after, y, *before, y)) << "title bar row " << y;
}

}  // namespace
