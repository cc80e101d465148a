#include <gtest/gtest.h>

#include "Platform/Capture/CaptureStream.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

TEST(PixelBufferPoolTest, ReusesBuffersOnceNobodyHoldsThem) {
    PixelBufferPool pool(3);
    auto a = pool.take(64, 32, PixelFormat::nv12);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->attachments.at(PixelAttachment::yCbCrMatrix), PixelAttachment::itu709);
    const PixelBuffer* first = a.get();
    auto b = pool.take(64, 32, PixelFormat::nv12);
    EXPECT_NE(b.get(), first) << "a held buffer is never handed out twice";
    a.reset();
    EXPECT_EQ(pool.take(64, 32, PixelFormat::nv12).get(), first);
    // Another shape: free buffers of the old one are dropped, held ones stay with their holder.
    auto c = pool.take(32, 16, PixelFormat::bgra);
    EXPECT_EQ(c->width(), 32);
    EXPECT_EQ(pool.size(), 2u);  // b (held) and c
    EXPECT_FALSE(pool.take(0, 16, PixelFormat::bgra));
    // Beyond the limit buffers are still made, just not kept.
    std::vector<std::shared_ptr<PixelBuffer>> held;
    for (int i = 0; i < 5; ++i) held.push_back(pool.take(32, 16, PixelFormat::bgra));
    EXPECT_LE(pool.size(), 3u);
}

}  // namespace
}  // namespace morlane
