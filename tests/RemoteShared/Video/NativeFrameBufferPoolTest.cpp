#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "RemoteShared/Video/NativeFrameBufferPool.hpp"

namespace MORLANE_FILE_NAMESPACE {

using namespace morlane;

// A returned buffer lets go of its picture at once and is the one handed out next; a buffer
// still held keeps its picture and, when it outlives the pool's owner, ends the pool with it.
TEST(NativeFrameBufferPool, ReusesReturnedBuffersAndFreesPicturesWhenTheHolderLetsGo) {
    auto pool = NativeFrameBufferPool::make();
    std::shared_ptr<const PixelBuffer> first = PixelBuffer::make(64, 32, PixelFormat::bgra);
    const std::weak_ptr<const PixelBuffer> firstAlive = first;
    auto buffer = pool->take(std::move(first), 8, 4, 48, 24, 24, 12);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->width(), 24);
    EXPECT_EQ(buffer->cropX(), 8);
    EXPECT_EQ(buffer->cropHeight(), 24);
    const NativePixelFrameBuffer* reused = buffer.get();
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> encoderHold = buffer;  // a second holder
    buffer = nullptr;
    EXPECT_FALSE(firstAlive.expired()) << "the encoder still holds the frame";
    EXPECT_EQ(pool->idle(), 0u);
    encoderHold = nullptr;
    EXPECT_TRUE(firstAlive.expired()) << "the picture goes with its last holder";
    EXPECT_EQ(pool->idle(), 1u);

    auto whole = pool->take(PixelBuffer::make(40, 20, PixelFormat::nv12));
    EXPECT_EQ(whole.get(), reused);
    EXPECT_TRUE(whole->isUnchanged());
    EXPECT_EQ(whole->width(), 40);
    EXPECT_EQ(pool->take(nullptr), nullptr);

    const std::weak_ptr<NativeFrameBufferPool> poolAlive = pool;
    pool.reset();
    EXPECT_FALSE(poolAlive.expired()) << "a buffer in use keeps its pool";
    EXPECT_EQ(whole->pixels()->width(), 40);
    whole = nullptr;
    EXPECT_TRUE(poolAlive.expired());
}

// Buffers taken on one thread and dropped on others, as capture and the encoder do (run under
// the thread sanitizer to see races); the pool keeps only a few idle buffers.
TEST(NativeFrameBufferPool, TakenAndReturnedAcrossThreads) {
    auto pool = NativeFrameBufferPool::make();
    auto pixels = PixelBuffer::make(16, 16, PixelFormat::bgra);
    std::vector<std::thread> encoders;
    for (int round = 0; round < 8; ++round) {
        std::vector<rtc::scoped_refptr<NativePixelFrameBuffer>> frames;
        for (int i = 0; i < 32; ++i) frames.push_back(pool->take(pixels));
        encoders.emplace_back([frames = std::move(frames)]() mutable { frames.clear(); });
    }
    for (auto& t : encoders) t.join();
    EXPECT_LE(pool->idle(), 8u);
    EXPECT_GE(pool->idle(), 1u);
    EXPECT_EQ(pixels.use_count(), 1) << "every returned buffer let go of the picture";
}

}  // namespace
