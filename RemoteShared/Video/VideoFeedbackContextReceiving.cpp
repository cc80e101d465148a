/*
 * Pairs each tagged access unit with the picture the decoder later returns for it, using the wire
 * id as the key. `received` parks a valid tag in `pending`; `decoded` takes it out again, records
 * the picture and acknowledges its token, while `rejected` drops it when decoding fails. Matched
 * and rejected ids go to `retired`, so a late repeat is not tracked again while that entry lasts.
 * `beginDecoder` separates decoder runs, and the current epochs decide which tags count.
 */
#include "RemoteShared/Video/VideoFeedbackContext.hpp"

#include <cmath>

#include "RemoteShared/Video/NativePixelFrameBuffer.hpp"

namespace morlane {

// The receiving half of the feedback context. Every operation holds the context's lock for
// its whole run; the feedback handler is copied under it and called after it is released.

void VideoFeedbackContext::setFeedback(FeedbackHandler handler) {
    std::lock_guard guard(lock_);
    // Ignored once the context has ended, so a late caller cannot install a new handler.
    if (!ended_) feedback_ = std::move(handler);
}

void VideoFeedbackContext::setTagObserver(TagObserver observer) {
    std::lock_guard guard(lock_);
    if (!ended_) tagObserver_ = std::move(observer);
}

void VideoFeedbackContext::beginDecoder() {
    std::lock_guard guard(lock_);
    const double now = clock_.uptimeSeconds();
    auto& d = decoder_;
    // Old entries go first because `retire` adds nothing when the map is full, and the ids still
    // pending need the room.
    std::erase_if(d.retired, [&](const auto& entry) { return !VideoFeedbackDecoderState::survives(entry.second, now); });
    // Units of the previous run may still come back under these ids, so they are barred from
    // tracking rather than just forgotten.
    for (const auto& entry : d.pending) d.retire(entry.first, now);
    d.pending.clear();
    d.decoded.clear();
    timingReceiver_.reset();
    d.decoderGeneration = Uuid::random();
}

void VideoFeedbackContext::received(const std::optional<VideoFrameTag>& tag, std::uint32_t wire, double at) {
    TagObserver observer;
    {
        // The observer is copied here and called after the block: `std::mutex` is not recursive,
        // so an observer that calls back into the context would deadlock under the lock.
        std::lock_guard guard(lock_);
        observer = tagObserver_;
        receivedLocked(tag, wire, at);
    }
    if (observer) observer(tag, wire);
}

void VideoFeedbackContext::receivedLocked(const std::optional<VideoFrameTag>& tag, std::uint32_t wire, double at) {
    // A time that is not finite fails `survives` for every entry, so letting it through would make
    // `expire` empty both maps.
    if (!active() || !std::isfinite(at)) return;
    auto& d = decoder_;
    d.expire(at);
    // Two units with one wire id cannot be told apart after decoding. If 9000 arrives twice, the
    // waiting tag is dropped and the decoded frame 9000 finds nothing to acknowledge.
    if (auto found = d.pending.find(wire); found != d.pending.end()) {
        d.pending.erase(found);
        d.retire(wire, at);
        return;
    }
    // With `retired` full, a later duplicate could not be recorded, so no new id is tracked until
    // `expire` makes room.
    if (d.retired.count(wire) > 0 || d.retired.size() >= VideoFeedbackDecoderState::capacity) return;
    if (!tag) return;
    try {
        // A malformed tag just leaves its frame untracked; the exception must not reach the decode
        // path.
        tag->validate();
    } catch (...) {
        return;
    }
    if (tag->geometryEpoch != geometry_ || tag->scopeEpoch != scope_) return;
    if (d.pending.size() >= VideoFeedbackDecoderState::capacity) return;
    d.pending[wire] = {*tag, at, d.decoderGeneration};
}

void VideoFeedbackContext::requestRefresh(const std::optional<VideoFrameTag>& tag) {
    FeedbackHandler handler;
    VideoFeedback message;
    std::uint64_t epoch = 0;
    {
        std::lock_guard guard(lock_);
        const double now = clock_.uptimeSeconds();
        if (!active() || !ltrAllowed_ || !tag || tag->geometryEpoch != geometry_ || tag->scopeEpoch != scope_) return;
        // After a request at 10.0, a call at 10.4 is dropped and one at 10.5 passes. The interval
        // is used up even when no handler is set.
        if (!(now - lastRefresh_ >= 0.5)) return;
        lastRefresh_ = now;
        message.version = 1;
        message.operation = VideoFeedback::Operation::refresh;
        message.generation = tag->generation;
        message.nonce = tag->nonce;
        message.scopeEpoch = tag->scopeEpoch;
        epoch = tag->geometryEpoch;
        handler = feedback_;
    }
    if (handler) handler(message, epoch);
}

void VideoFeedbackContext::rejected(std::uint32_t wire) {
    std::lock_guard guard(lock_);
    decoder_.pending.erase(wire);
    // The id is retired even if it was not pending, so a repeat of the failed unit is not tracked.
    decoder_.retire(wire, clock_.uptimeSeconds());
}

void VideoFeedbackContext::decoded(const webrtc::VideoFrame& frame, double at, double decodedAtMs) {
    FeedbackHandler handler;
    VideoFeedback message;
    std::uint64_t epoch = 0;
    {
        std::lock_guard guard(lock_);
        if (!active()) return;
        auto& d = decoder_;
        const std::uint32_t wire = frame.timestamp();
        auto found = d.pending.find(wire);
        if (found == d.pending.end()) return;
        // Moved out before the erase, because `tag` below refers to this entry until the end of
        // the block.
        const VideoFeedbackDecoderState::Pending entry = std::move(found->second);
        d.pending.erase(found);
        const VideoFrameTag& tag = entry.tag;
        // A picture from an earlier decoder run, from other epochs or more than 5 s after its
        // arrival is not acknowledged. Its pending entry is already gone by now.
        if (entry.decoderGeneration != d.decoderGeneration || tag.geometryEpoch != geometry_ ||
            tag.scopeEpoch != scope_ || !std::isfinite(at) || !VideoFeedbackDecoderState::survives(entry.received, at)) {
            return;
        }
        std::erase_if(d.decoded, [&](const VideoFeedbackDecoderState::Decoded& e) {
            return e.pixels.expired() || !VideoFeedbackDecoderState::survives(e.at, at);
        });
        // Entries are appended in decode order, so the first one is the oldest.
        if (d.decoded.size() >= VideoFeedbackDecoderState::capacity) d.decoded.erase(d.decoded.begin());
        VideoFeedbackDecoderState::Decoded item;
        // For any other buffer type `pixels` stays empty, which counts as expired, so
        // `recentlyDecoded` skips the entry.
        if (const auto* native = dynamic_cast<const NativePixelFrameBuffer*>(frame.video_frame_buffer().get())) {
            item.pixels = native->pixels();
        }
        item.timestampNs = frame.timestamp_us() * 1000;
        item.tag = tag;
        item.at = at;
        d.decoded.push_back(std::move(item));
        if (timingAllowed_ && tag.timing) timingReceiver_.decoded(*tag.timing, tag.generation, tag.nonce, decodedAtMs);
        d.retire(wire, at);
        // A frame without a token is still recorded and timed above; it just needs no
        // acknowledgement.
        if (!tag.ltrToken) return;
        message.version = 1;
        message.operation = VideoFeedback::Operation::ltrAck;
        message.generation = tag.generation;
        message.nonce = tag.nonce;
        message.token = tag.ltrToken;
        message.scopeEpoch = tag.scopeEpoch;
        epoch = geometry_;
        handler = feedback_;
    }
    if (handler) handler(message, epoch);
}

std::vector<VideoFrameTag> VideoFeedbackContext::recentlyDecoded() const {
    std::lock_guard guard(lock_);
    std::vector<VideoFrameTag> tags;
    for (const auto& e : decoder_.decoded) {
        // Pictures can be released between two decodes, so expiry is checked again here.
        if (!e.pixels.expired()) tags.push_back(e.tag);
    }
    return tags;
}

}  // namespace morlane
