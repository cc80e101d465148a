#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Foundation/Executor.hpp"
#include "Foundation/Uuid.hpp"
#include "Platform/Video/PixelBuffer.hpp"
#include "RemoteShared/Video/VideoFrameTag.hpp"
#include "RemoteShared/Video/VideoRefinementIdentity.hpp"

namespace morlane {

// Watches the centre region (at most 512 x 512) of every frame the encoder codes; when it has
// held still for 0.5 s, encodes it as PNG on its own serial queue and emits the picture, then
// re-emits the cached picture at most every 1.5 s while the region stays the same. Times are
// seconds of the caller's monotonic clock; the producer reads no clock itself.
class VideoRefinementProducer : public std::enable_shared_from_this<VideoRefinementProducer> {
public:
    using Emit = std::function<void(const VideoRefinementImage&)>;

    // Runs PNG work on `queue`, or on the process's "morlane.video.refinement-png" queue when
    // none is given.
    static std::shared_ptr<VideoRefinementProducer> make(Executor* queue = nullptr);

    // The identity of the frame's centre region, or nullopt when the frame cannot be refined
    // (format, colour tags, size, translucent pixels) or the producer is ended or was reset
    // meanwhile. May start a PNG encoding or a re-emit; `emit` then runs later on the queue.
    std::optional<VideoRefinementIdentity> inspect(const PixelBuffer& frame, const VideoFrameTag& tag, double at,
                                                   const Emit& emit);

    // Forgets everything under a new generation; a terminal reset ends the producer for good.
    void reset(bool terminal);

    bool isWorking() const;

private:
    explicit VideoRefinementProducer(Executor& queue);
    void reEmit(const Uuid& generation, const VideoRefinementImage& image, const Emit& emit);
    void encodeJob(const Uuid& generation, const VideoRefinementIdentity& identity, const Bytes& pixels,
                   const Emit& emit);
    bool current(const Uuid& generation, const VideoRefinementIdentity& identity) const;

    Executor& queue_;
    mutable std::mutex lock_;
    bool working_ = false;
    std::optional<VideoRefinementIdentity> stable_;
    double stableAt_ = 0;
    std::optional<VideoRefinementIdentity> offered_;
    double offeredAt_;
    std::optional<VideoRefinementImage> cached_;
    Uuid generation_;
    bool ended_ = false;
};

}  // namespace morlane
