#include <gtest/gtest.h>

#include "RemoteShared/Video/NativePixelFrameBuffer.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;

TEST(NativePixelFrameBuffer, CropAndScaleKeepTheStorageAndConvertLazily) {
    auto pixels = PixelBuffer::make(200, 100, PixelFormat::bgra);
    // Left half red, right half blue.
    for (int y = 0; y < 100; ++y) {
        for (int x = 0; x < 200; ++x) {
            std::uint8_t* p = pixels->plane(0) + y * pixels->stride(0) + 4 * x;
            p[0] = x < 100 ? 0 : 255;
            p[2] = x < 100 ? 255 : 0;
            p[3] = 255;
        }
    }
    auto whole = NativePixelFrameBuffer::make(pixels);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(whole->isUnchanged());
    EXPECT_EQ(whole->type(), webrtc::VideoFrameBuffer::Type::kNative);

    // The right half, scaled to 50x50, then its lower half: the storage stays the same.
    auto right = whole->CropAndScale(100, 0, 100, 100, 50, 50);
    auto* rightNative = static_cast<NativePixelFrameBuffer*>(right.get());
    EXPECT_EQ(rightNative->identity(), pixels.get());
    EXPECT_EQ(rightNative->cropX(), 100);
    EXPECT_EQ(right->width(), 50);
    auto lower = right->CropAndScale(0, 25, 50, 25, 20, 10);
    auto* lowerNative = static_cast<NativePixelFrameBuffer*>(lower.get());
    EXPECT_EQ(lowerNative->identity(), pixels.get());
    EXPECT_EQ(lowerNative->cropX(), 100);
    EXPECT_EQ(lowerNative->cropY(), 50);
    EXPECT_EQ(lowerNative->cropWidth(), 100);
    EXPECT_EQ(lowerNative->cropHeight(), 50);
    EXPECT_FALSE(lowerNative->isUnchanged());

    // Converting the blue crop gives blue in BT.709: Y near 32, Cb near 240.
    const auto i420 = lower->ToI420();
    ASSERT_TRUE(i420);
    EXPECT_EQ(i420->width(), 20);
    EXPECT_EQ(i420->height(), 10);
    EXPECT_NEAR(i420->DataY()[5 * i420->StrideY() + 10], 32, 2);
    EXPECT_NEAR(i420->DataU()[2 * i420->StrideU() + 5], 240, 2);
}

}  // namespace
