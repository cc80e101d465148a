/*
 * Pins the arithmetic that picks which pixels of a display to capture and how large to deliver
 * them. Lengths are rounded to multiples of 16 and origins to even pixels, and a region is pushed
 * back inside the display when it would stick out. The crop functions build on this and give no
 * result when cropping is pointless or the input is unusable.
 */
#include <gtest/gtest.h>

#include "RemoteShared/Records/ViewportCapturePolicy.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

namespace policy = ViewportCapturePolicy;

TEST(ViewportCapturePolicyTest, AlignPlaceShrink) {
    // A tiny excess counts as rounding noise and stays at 16, while a real one such as 0.01 goes
    // up to the next multiple.
    EXPECT_EQ(policy::alignedUp(16.0000005), 16);
    EXPECT_EQ(policy::alignedUp(16.01), 32);
    EXPECT_EQ(policy::alignedUp(0), 0);
    // Half the length is taken off the centre, 100 - 30 = 70. In the next cases 960 would end at
    // 1020, so it is held at 1000 - 60 = 940, and -20 is raised to 0.
    EXPECT_EQ(policy::placed(100, 60, 1000), 70);
    EXPECT_EQ(policy::placed(990, 60, 1000), 940);
    EXPECT_EQ(policy::placed(10, 60, 1000), 0);
    EXPECT_EQ(policy::placed(100.7, 61, 1000), 70);
    EXPECT_EQ(policy::placed(50, 120, 100), -20);  // longer than the limit
    // Half of 100 is 50, which goes down to 48; half of 30 is 15, which becomes 16 and not 0.
    EXPECT_EQ(policy::shrunk({100, 30}, 0.5), (CapturePixelDimensions{48, 16}));
}

// The origin goes down to an even pixel wherever the centred one falls on an odd pixel.
TEST(ViewportCapturePolicyTest, PlacedOriginIsEven) {
    struct Row {
        double center;
        std::int64_t length;
        double limit;
        std::int64_t origin;
    };
    // Evening comes after holding the region inside: 995 - 30.5 = 964.5 is first limited to 1000 -
    // 61 = 939 and then lowered to 938, which still fits.
    for (const Row& row : std::vector<Row>{
             {101, 60, 1000, 70},     // centred at 71
             {101.9, 60, 1000, 70},   // 71.9
             {995, 61, 1000, 938},    // held inside at 939
             {500, 1, 1000, 498},     // 499.5
         }) {
        EXPECT_EQ(policy::placed(row.center, row.length, row.limit), row.origin) << row.center;
    }
}

TEST(ViewportCapturePolicyTest, OutputSize) {
    // The optional third size is kept while it is close to the wanted one. At 1200 against 1000 it
    // is too far off, and the wanted size is used.
    EXPECT_EQ(policy::outputSize({1000, 600}, {1920, 1080}, CapturePixelDimensions{1008, 608}),
              (CapturePixelDimensions{1008, 608}));
    EXPECT_EQ(policy::outputSize({1000, 600}, {1920, 1080}, CapturePixelDimensions{1200, 608}),
              (CapturePixelDimensions{1000, 600}));
    EXPECT_EQ(policy::outputSize({3000, 2000}, {1920, 1080}, std::nullopt), (CapturePixelDimensions{1920, 1080}));
}

TEST(ViewportCapturePolicyTest, CropWithAspect) {
    const DisplayGeometry display{{1440, 900}, 2};
    const auto crop = policy::crop(Rect(620, 400, 200, 100), display, 1.6);
    ASSERT_TRUE(crop);
    // In pixels the viewport's centre is (720, 450) * 2 = (1440, 900), and the crop is centred
    // there: 1080 + 360 and 668 + 232. Both sides are multiples of 16, 45 and 29 times, so the
    // aspect is only close to 1.6.
    EXPECT_EQ(*crop, (policy::PixelRect{1080, 668, 720, 464}));
    EXPECT_EQ(policy::outputSize({crop->width, crop->height}, {1920, 1200}, std::nullopt),
              (CapturePixelDimensions{720, 464}));
    EXPECT_FALSE(policy::crop(Rect(0, 0, 1400, 880), display, 1.6));  // most of the display
    EXPECT_FALSE(policy::crop(Rect(620, 400, 200, 100), display, 0));
    EXPECT_FALSE(policy::crop(Rect(620, 400, 0, 100), display, 1.6));
}

TEST(ViewportCapturePolicyTest, CropWithExpansion) {
    const DisplayGeometry display{{1440, 900}, 2};
    const auto crop = policy::cropExpanded(Rect(620, 400, 200, 100), display, 1.5);
    ASSERT_TRUE(crop);
    EXPECT_EQ(crop->width % 16, 0);
    // The viewport covers the pixels from 620 * 2 = 1240 to 820 * 2 = 1640, and the crop has to
    // contain them all.
    EXPECT_LE(crop->x, 1240);
    EXPECT_GE(crop->x + crop->width, 1640);
    EXPECT_FALSE(policy::cropExpanded(Rect(620, 400, 200, 100), display, 0));
}

TEST(ViewportCapturePolicyTest, DeliveredSharpness) {
    const DisplayGeometry display{{1440, 900}, 2};
    ViewportRegion viewport{5, 0, 0, 400, 300, 800, 600, 2};
    const CaptureRegion region{5, 0, 0, 400, 300, 1600, 1200};
    // Delivered pixels per point of the region, relative to the display's own scale: 1600 / 400 /
    // 2 = 2.
    EXPECT_EQ(policy::deliveredSharpness(region, viewport, display), 2.0);
    const CaptureRegion whole{0, 0, 0, 400, 300, 2880, 1800};
    // For this region the width of the display is the divisor and not the 400 points listed in it,
    // which gives exactly 1.
    EXPECT_EQ(policy::deliveredSharpness(whole, viewport, display), 2880.0 / 1440 / 2);
    EXPECT_FALSE(policy::deliveredSharpness(region, std::nullopt, display));
    // A zoom of zero leaves no usable viewport, so there is no value instead of a division by
    // zero.
    viewport.zoom = 0;
    EXPECT_FALSE(policy::deliveredSharpness(region, viewport, display));
}

}  // namespace
}  // namespace morlane
