/*
 * Pins down the arithmetic that decides whether a captured picture shows the curtain. Buffers with
 * known pixels go through CaptureLumaSignature::make, which reduces a frame to 64 luma samples,
 * one from the centre of each cell of an 8 by 8 grid. CurtainCanary then judges such samples, here
 * filled in by hand to sit on either side of its limits. The coverage envelope is separate
 * rectangle arithmetic and uses no picture.
 */
#include <gtest/gtest.h>

#include "RemoteHost/Capture/CurtainVerification.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// Rows are found through the stride, not width times 4, because a row may end in padding bytes.
void setBgra(PixelBuffer& buffer, int x, int y, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    std::uint8_t* pixel = buffer.plane(0) + static_cast<std::size_t>(y) * buffer.stride(0) + 4 * x;
    pixel[0] = b;
    pixel[1] = g;
    pixel[2] = r;
    pixel[3] = 255;
}

TEST(CurtainVerificationTest, SignatureOfOnePixelRepeatsIt) {
    auto buffer = PixelBuffer::make(1, 1, PixelFormat::bgra);
    setBgra(*buffer, 0, 0, 10, 200, 50);  // (29*10 + 150*200 + 77*50) >> 8 = 133
    const auto signature = CaptureLumaSignature::make(*buffer);
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->samples, std::vector<std::uint8_t>(64, 133));
}

TEST(CurtainVerificationTest, SignatureSamplesCellCentresRowByRow) {
    // Luma plane values name their own position; padding bytes of each row are 255.
    auto buffer = PixelBuffer::make(16, 16, PixelFormat::nv12);
    for (int y = 0; y < 16; ++y) {
        std::uint8_t* row = buffer->plane(0) + static_cast<std::size_t>(y) * buffer->stride(0);
        std::fill(row, row + buffer->stride(0), 255);
        for (int x = 0; x < 16; ++x) row[x] = static_cast<std::uint8_t>(y * 16 + x);
    }
    const auto signature = CaptureLumaSignature::make(*buffer);
    ASSERT_TRUE(signature);
    std::vector<std::uint8_t> expected;
    // Cells are 2 pixels wide and high, so the centres fall on the odd coordinates 1 to 15. The
    // first sample is 1*16 + 1 = 17, the next 1*16 + 3 = 19.
    for (int y = 1; y < 16; y += 2)
        for (int x = 1; x < 16; x += 2) expected.push_back(static_cast<std::uint8_t>(y * 16 + x));
    EXPECT_EQ(signature->samples, expected);
}

TEST(CurtainVerificationTest, SignatureOfFullHdFrameReadsTheLastCentre) {
    auto buffer = PixelBuffer::make(1920, 1080, PixelFormat::bgra);
    std::fill(buffer->plane(0), buffer->plane(0) + buffer->stride(0) * 1080, 0);
    setBgra(*buffer, 1800, 1012, 255, 255, 255);  // x = 1920*15/16, y = floor(1080*15/16)
    // By the same formula cell 0 is read at x = 1920/16 = 120, y = floor(1080/16) = 67, so this
    // green pixel must not show; reading it would give 150*255 >> 8 = 149.
    setBgra(*buffer, 60, 33, 0, 255, 0);  // the first centre is (60, 67), not half a cell up
    const auto signature = CaptureLumaSignature::make(*buffer);
    ASSERT_TRUE(signature);
    ASSERT_EQ(signature->samples.size(), 64u);
    EXPECT_EQ(signature->samples[63], 255);
    EXPECT_EQ(signature->samples[0], 0);
}

TEST(CurtainVerificationTest, OtherFormatsGiveNoSignature) {
    for (const auto format : {PixelFormat::i420, PixelFormat::i444, PixelFormat::yuv444BiPlanar}) {
        auto buffer = PixelBuffer::make(16, 16, format);
        EXPECT_FALSE(CaptureLumaSignature::make(*buffer)) << fourCharCode(static_cast<std::uint32_t>(format));
    }
}

TEST(CurtainVerificationTest, Canary) {
    struct Row {
        int dark;
        std::uint8_t darkValue;
        std::uint8_t lightValue;
        bool expected;
    };
    // The rows bracket both limits: a sample is dark up to 40, and at least 58 of 64 must be dark.
    // With 58 samples at 40 and six at 41 the answer is yes, with 57 it is no.
    const Row rows[] = {
        {57, 0, 200, false}, {58, 0, 200, true},  {64, 40, 0, true},  {64, 41, 0, false},
        {58, 40, 41, true},  {57, 40, 41, false}, {0, 0, 0, true},  // empty signature
    };
    for (const auto& row : rows) {
        CaptureLumaSignature signature;
        if (row.dark > 0 || row.lightValue > 0) {
            signature.samples.assign(64, row.lightValue);
            std::fill_n(signature.samples.begin(), row.dark, row.darkValue);
        }
        EXPECT_EQ(CurtainCanary::looksLikeCurtain(signature), row.expected)
            << row.dark << " dark of " << signature.samples.size() << " at " << int(row.darkValue);
    }
}

TEST(CurtainVerificationTest, CoverageEnvelope) {
    struct Row {
        std::vector<Rect> frames;
        Size current, target;
        std::optional<Rect> expected;
    };
    // Expected margins per side are twice the size change on that axis plus 1, around the union of
    // the frames. From 1512 to 1800 wide is 288, so 2*288 + 1 = 577 left and right, while the
    // unchanged height gets 1.
    const Row rows[] = {
        {{}, {1512, 982}, {1800, 1169}, std::nullopt},
        {{Rect(0, 0, 1920, 1080)}, {1920, 1080}, {1920, 1080}, Rect(-1, -1, 1922, 1082)},
        {{Rect(0, 0, 1512, 982)}, {1512, 982}, {1800, 982}, Rect(-577, -1, 1512 + 1154, 984)},
        {{Rect(0, 0, 1920, 1080), Rect(1920, -200, 1280, 1024)},
         {1280, 1024},
         {1024, 768},
         Rect(-513, -713, 3200 + 1026, 1280 + 1026)},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(CurtainDisplayCoverage::envelope(row.frames, row.current, row.target), row.expected)
            << row.frames.size() << " frames";
    }
}

}  // namespace
}  // namespace morlane
