#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "Foundation/Uuid.hpp"
#include "Platform/Video/PixelBuffer.hpp"
#include "RemoteShared/Video/VideoFrameTag.hpp"

namespace morlane {

// The receiving half's bookkeeping inside the video feedback context (guarded by the
// context's lock): tagged frames handed to the decoder, wire ids that must not be tracked
// again, and recently decoded frames with their tags. Wire ids are RTP timestamps.
struct VideoFeedbackDecoderState {
    static constexpr std::size_t capacity = 128;
    static constexpr double lifetimeSeconds = 5.0;

    struct Pending {
        VideoFrameTag tag;
        double received = 0;
        Uuid decoderGeneration;
    };
    // A decoded frame, held weakly through its pixels: the list never keeps a picture alive.
    struct Decoded {
        std::weak_ptr<const PixelBuffer> pixels;
        std::int64_t timestampNs = 0;
        VideoFrameTag tag;
        double at = 0;
    };

    Uuid decoderGeneration = Uuid::random();
    std::map<std::uint32_t, double> retired;
    std::map<std::uint32_t, Pending> pending;
    std::vector<Decoded> decoded;

    // Forgets everything under a new decoder generation.
    void reset();
    // Drops entries of `pending` and `retired` that do not survive at `now`.
    void expire(double now);
    // Records a wire id as retired at `now` while there is room.
    void retire(std::uint32_t wire, double now);

    static bool survives(double t, double now) { return t <= now && now - t <= lifetimeSeconds; }
};

}  // namespace morlane
