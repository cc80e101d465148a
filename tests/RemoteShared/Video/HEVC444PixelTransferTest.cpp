/*
 * Checks how BGRA pictures are cropped, scaled and converted to 4:4:4, and which colour tags and
 * sizes are accepted. A helper paints pictures whose bytes reveal their position, so a crop can be
 * checked by arithmetic. Refusals come back as empty results, not as exceptions.
 */
#include <gtest/gtest.h>

#include <api/make_ref_counted.h>

#include "RemoteShared/Video/HEVC444PixelTransfer.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;

// The first byte of each four-byte pixel holds x + y, at most 99 + 49 = 148 for the 100x50
// picture, so nothing wraps there. Rows are reached through the stride, which may be longer than 4
// * w.
std::shared_ptr<PixelBuffer> taggedBgra(int w, int h) {
    auto b = PixelBuffer::make(w, h, PixelFormat::bgra);
    b->tagBt709();
    b->attachments[PixelAttachment::cleanAperture] = "0 0 10 10";
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) b->plane(0)[y * b->stride(0) + 4 * x] = static_cast<std::uint8_t>(x + y);
    }
    return b;
}

TEST(HEVC444PixelTransfer, ScaledBgraCropsCopiesAndScales) {
    const auto pixels = taggedBgra(100, 50);
    const auto crop = rtc::make_ref_counted<NativePixelFrameBuffer>(pixels, 10, 5, 40, 20, 40, 20);
    const auto copy = HEVC444PixelTransfer::scaledBGRA(*crop, 40, 20);
    ASSERT_TRUE(copy);
    // Pixel (7, 3) of the crop is pixel (17, 8) of the source, so its byte is 25.
    EXPECT_EQ(copy->plane(0)[3 * copy->stride(0) + 4 * 7], static_cast<std::uint8_t>((10 + 7) + (5 + 3)));
    // The clean aperture is given in the source's coordinates and would be wrong for the crop; the
    // colour tags do carry over.
    EXPECT_EQ(copy->attachments.count(PixelAttachment::cleanAperture), 0u);
    EXPECT_TRUE(HEVC444PixelTransfer::sdr(*copy));
    const auto scaled = HEVC444PixelTransfer::scaledBGRA(*crop, 20, 10);
    ASSERT_TRUE(scaled);
    EXPECT_EQ(scaled->width(), 20);

    // The crop would end at column 61 + 40 = 101, one past the width of 100.
    EXPECT_FALSE(HEVC444PixelTransfer::scaledBGRA(*rtc::make_ref_counted<NativePixelFrameBuffer>(pixels, 61, 0, 40, 20, 40, 20), 40, 20));
    EXPECT_FALSE(HEVC444PixelTransfer::scaledBGRA(*crop, 4097, 20));
    // NV12 with the right tags and BGRA without tags both fail, so format and tags are each
    // required.
    auto nv12 = PixelBuffer::make(100, 50, PixelFormat::nv12);
    nv12->tagBt709();
    EXPECT_FALSE(HEVC444PixelTransfer::scaledBGRA(*rtc::make_ref_counted<NativePixelFrameBuffer>(nv12, 0, 0, 100, 50, 100, 50), 100, 50));
    auto untagged = PixelBuffer::make(100, 50, PixelFormat::bgra);
    EXPECT_FALSE(HEVC444PixelTransfer::scaledBGRA(*rtc::make_ref_counted<NativePixelFrameBuffer>(untagged, 0, 0, 100, 50, 100, 50), 100, 50));
}

TEST(HEVC444PixelTransfer, SdrFullColorAndTransfer) {
    auto b = PixelBuffer::make(8, 8, PixelFormat::bgra);
    EXPECT_FALSE(HEVC444PixelTransfer::sdr(*b));
    // Primaries and transfer function are enough here; no matrix has been set.
    b->attachments[PixelAttachment::colorPrimaries] = PixelAttachment::itu709;
    b->attachments[PixelAttachment::transferFunction] = PixelAttachment::sRGB;
    EXPECT_TRUE(HEVC444PixelTransfer::sdr(*b));
    b->attachments[PixelAttachment::transferFunction] = "PQ";
    EXPECT_FALSE(HEVC444PixelTransfer::sdr(*b));

    const auto full = HEVC444PixelTransfer::transfer(*taggedBgra(64, 32), 64, 32, PixelFormat::yuv444BiPlanar);
    ASSERT_TRUE(full);
    EXPECT_TRUE(HEVC444PixelTransfer::isFullColor(*full));
    // The result is YCbCr, which cannot be turned back into RGB correctly without knowing the
    // matrix.
    EXPECT_EQ(full->attachments.at(PixelAttachment::yCbCrMatrix), PixelAttachment::itu709);
    EXPECT_FALSE(HEVC444PixelTransfer::isFullColor(*PixelBuffer::make(64, 32, PixelFormat::nv12)));
    EXPECT_FALSE(HEVC444PixelTransfer::make(0, 10, PixelFormat::bgra));
    EXPECT_FALSE(HEVC444PixelTransfer::make(4097, 10, PixelFormat::bgra));
}

}  // namespace
