#include "RemoteShared/Video/NativeFrameBufferPool.hpp"

#include <atomic>

namespace morlane {

namespace {
// A few frames are in flight at once (the encoder's queue, a sink); more are not kept.
constexpr std::size_t kKeptBuffers = 8;
}  // namespace

// A frame buffer counting its own references: the last release gives it back to its pool.
class NativeFrameBufferPool::Pooled final : public NativePixelFrameBuffer {
public:
    Pooled() : NativePixelFrameBuffer(nullptr, 0, 0, 0, 0, 0, 0) {}

    void AddRef() const override { references_.fetch_add(1, std::memory_order_relaxed); }

    rtc::RefCountReleaseStatus Release() const override {
        if (references_.fetch_sub(1, std::memory_order_acq_rel) != 1) return rtc::RefCountReleaseStatus::kOtherRefsRemained;
        auto* self = const_cast<Pooled*>(this);
        self->show(nullptr, 0, 0, 0, 0, 0, 0);
        // Once given back the buffer belongs to the pool: it may be taken again on another
        // thread, or freed with the pool when `pool` is its last holder. Nothing below touches it.
        const std::shared_ptr<NativeFrameBufferPool> pool = std::move(self->pool_);
        if (!pool->giveBack(self)) delete self;
        return rtc::RefCountReleaseStatus::kDroppedLastRef;
    }

    void lend(std::shared_ptr<NativeFrameBufferPool> pool, std::shared_ptr<const PixelBuffer> pixels, int cropX,
              int cropY, int cropWidth, int cropHeight, int width, int height) {
        pool_ = std::move(pool);
        show(std::move(pixels), cropX, cropY, cropWidth, cropHeight, width, height);
    }

private:
    mutable std::atomic<int> references_{0};
    std::shared_ptr<NativeFrameBufferPool> pool_;  // set while the buffer is in use
};

std::shared_ptr<NativeFrameBufferPool> NativeFrameBufferPool::make() {
    auto pool = std::shared_ptr<NativeFrameBufferPool>(new NativeFrameBufferPool());
    MutexLock hold(pool->lock_);
    pool->idle_.reserve(kKeptBuffers);
    return pool;
}

NativeFrameBufferPool::~NativeFrameBufferPool() {
    MutexLock hold(lock_);
    for (Pooled* buffer : idle_) delete buffer;
}

rtc::scoped_refptr<NativePixelFrameBuffer> NativeFrameBufferPool::take(std::shared_ptr<const PixelBuffer> pixels,
                                                                       int cropX, int cropY, int cropWidth,
                                                                       int cropHeight, int width, int height) {
    if (!pixels) return nullptr;
    Pooled* buffer = nullptr;
    {
        MutexLock hold(lock_);
        if (!idle_.empty()) {
            buffer = idle_.back();
            idle_.pop_back();
        }
    }
    if (buffer == nullptr) buffer = new Pooled();
    buffer->lend(shared_from_this(), std::move(pixels), cropX, cropY, cropWidth, cropHeight, width, height);
    return rtc::scoped_refptr<NativePixelFrameBuffer>(buffer);
}

rtc::scoped_refptr<NativePixelFrameBuffer> NativeFrameBufferPool::take(std::shared_ptr<const PixelBuffer> pixels) {
    if (!pixels) return nullptr;
    const int w = pixels->width();
    const int h = pixels->height();
    return take(std::move(pixels), 0, 0, w, h, w, h);
}

bool NativeFrameBufferPool::giveBack(Pooled* buffer) {
    MutexLock hold(lock_);
    if (idle_.size() >= kKeptBuffers) return false;
    idle_.push_back(buffer);
    return true;
}

std::size_t NativeFrameBufferPool::idle() const {
    MutexLock hold(lock_);
    return idle_.size();
}

}  // namespace morlane
