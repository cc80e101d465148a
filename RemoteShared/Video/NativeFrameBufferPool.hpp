#pragma once

#include <memory>
#include <vector>

#include <api/scoped_refptr.h>

#include "Foundation/Mutex.hpp"
#include "RemoteShared/Video/NativePixelFrameBuffer.hpp"

namespace morlane {

// Frame buffers for one source, reused so that handing a captured picture to the encoder does
// not allocate. A buffer goes back to the pool when the last holder (the encoder, a sink) drops
// it; at that moment it lets go of its picture, exactly as an unpooled buffer would be freed.
// A buffer in use holds the pool, so buffers may outlive the pool's owner; the pool ends with
// the last of them and frees the idle ones.
// Thread-safe: buffers are taken on the capture queue and come back on the encoder's threads.
class NativeFrameBufferPool : public std::enable_shared_from_this<NativeFrameBufferPool> {
public:
    static std::shared_ptr<NativeFrameBufferPool> make();
    ~NativeFrameBufferPool();

    // A buffer showing the rectangle (cropX, cropY, cropWidth, cropHeight) of `pixels` at
    // width × height; nullptr without pixels. Allocates only when no returned buffer is free.
    rtc::scoped_refptr<NativePixelFrameBuffer> take(std::shared_ptr<const PixelBuffer> pixels, int cropX, int cropY,
                                                    int cropWidth, int cropHeight, int width, int height);
    // The whole picture at its own size.
    rtc::scoped_refptr<NativePixelFrameBuffer> take(std::shared_ptr<const PixelBuffer> pixels);

    // Buffers waiting to be taken again.
    std::size_t idle() const;

private:
    class Pooled;
    NativeFrameBufferPool() = default;
    // Keeps a returned buffer; false when the pool is full (the caller deletes it).
    bool giveBack(Pooled* buffer);

    mutable Mutex lock_;
    std::vector<Pooled*> idle_ MORLANE_GUARDED_BY(lock_);
};

}  // namespace morlane
