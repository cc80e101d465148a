/*
 * Bounds the receiving half's tables by age and size, with the caller supplying the time.
 */
#include "RemoteShared/Video/VideoFeedbackDecoderState.hpp"

namespace morlane {

void VideoFeedbackDecoderState::reset() {
    decoderGeneration = Uuid::random();
    pending.clear();
    retired.clear();
    decoded.clear();
}

void VideoFeedbackDecoderState::expire(double now) {
    // Entries stamped later than `now` are dropped as well as old ones.
    std::erase_if(pending, [&](const auto& entry) { return !survives(entry.second.received, now); });
    std::erase_if(retired, [&](const auto& entry) { return !survives(entry.second, now); });
}

void VideoFeedbackDecoderState::retire(std::uint32_t wire, double now) {
    // At 128 entries even an id already present keeps its old time.
    if (retired.size() < capacity) retired[wire] = now;
}

}  // namespace morlane
