/*
 * Decides when the centre of a frame has stood still long enough to be worth a lossless picture.
 * inspect() hashes the region outside the lock, compares its identity with stable_, and posts at
 * most one job, either an encoding or a repeat of cached_. lock_ guards the changing state, and
 * working_ stays set until the job ends, so jobs do not overlap. A job checks generation and
 * identity again before it emits, because reset() or a changed region may have overtaken it.
 */
#include "RemoteShared/Video/VideoRefinementProducer.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "Foundation/SerialQueue.hpp"
#include "RemoteShared/Video/VideoRefinementPNG.hpp"

namespace morlane {

namespace {

// One queue for the process; it lives until exit so that no job ever destroys its own queue.
Executor& sharedQueue() {
    static SerialQueue* queue = new SerialQueue("morlane.video.refinement-png");
    return *queue;
}

}  // namespace

// A queue given here is held by reference and must outlive the producer. The object has to be
// owned by a shared_ptr because inspect() uses weak_from_this().
std::shared_ptr<VideoRefinementProducer> VideoRefinementProducer::make(Executor* queue) {
    return std::shared_ptr<VideoRefinementProducer>(new VideoRefinementProducer(queue ? *queue : sharedQueue()));
}

VideoRefinementProducer::VideoRefinementProducer(Executor& queue)
    : queue_(queue), offeredAt_(-std::numeric_limits<double>::infinity()), generation_(Uuid::random()) {}

std::optional<VideoRefinementIdentity> VideoRefinementProducer::inspect(const PixelBuffer& frame,
                                                                        const VideoFrameTag& tag, double at,
                                                                        const Emit& emit) {
    Uuid generation;
    {
        // Remembers the generation before the slow hashing, which runs unlocked; a reset() in
        // between is then noticed at the second check.
        std::lock_guard guard(lock_);
        if (ended_) return std::nullopt;
        generation = generation_;
    }
    if (!std::isfinite(at)) return std::nullopt;
    if (frame.format() != PixelFormat::bgra) return std::nullopt;
    const auto primaries = frame.attachments.find(PixelAttachment::colorPrimaries);
    if (primaries == frame.attachments.end() || primaries->second != PixelAttachment::itu709) return std::nullopt;
    const auto transferTag = frame.attachments.find(PixelAttachment::transferFunction);
    if (transferTag == frame.attachments.end()) return std::nullopt;
    std::string transfer;
    if (transferTag->second == PixelAttachment::sRGB) {
        transfer = "srgb";
    } else if (transferTag->second == PixelAttachment::itu709) {
        transfer = "bt709";
    } else {
        return std::nullopt;
    }
    const int width = frame.width();
    const int height = frame.height();
    if (width < 1 || width > 4096 || height < 1 || height > 4096) return std::nullopt;
    const int roiWidth = std::min(width, 512);
    const int roiHeight = std::min(height, 512);
    // A 1920 x 1080 frame gives a 512 x 512 region at x 704, y 284; a frame 300 pixels wide gives
    // roiWidth 300 and x 0.
    const int x = (width - roiWidth) / 2;
    const int y = (height - roiHeight) / 2;
    const std::uint8_t* base = frame.plane(0);
    const auto stride = static_cast<std::size_t>(frame.stride(0));
    if (base == nullptr || stride < static_cast<std::size_t>(width) * 4) return std::nullopt;

    const std::size_t rowBytes = static_cast<std::size_t>(roiWidth) * 4;
    const std::uint8_t* first = base + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
    static_assert(std::endian::native == std::endian::little, "alpha is the high byte of a pixel word");
    for (int r = 0; r < roiHeight; ++r) {
        const std::uint8_t* row = first + static_cast<std::size_t>(r) * stride;
        // Every alpha byte (the high byte of each little-endian pixel word) must be 255.
        std::uint32_t all = 0xFFFFFFFFu;
        // ANDing the row's words lets one test cover the whole row: a single alpha of 254 among
        // 255s leaves 254 in the high byte.
        for (std::size_t i = 0; i < rowBytes; i += 4) {
            std::uint32_t word;
            std::memcpy(&word, row + i, 4);
            all &= word;
        }
        if ((all >> 24) != 0xFF) return std::nullopt;
    }
    const std::string content = VideoRefinementPNG::hashRows(first, stride, rowBytes, static_cast<std::size_t>(roiHeight));
    if (content.empty()) return std::nullopt;

    const VideoRefinementIdentity identity{tag.generation, tag.geometryEpoch, tag.scopeEpoch, content, width, height,
                                           x, y, roiWidth, roiHeight, transfer};
    bool startReEmit = false;
    bool startEncode = false;
    std::optional<VideoRefinementImage> image;
    {
        std::lock_guard guard(lock_);
        if (ended_ || generation_ != generation) return std::nullopt;
        // The identity includes the tag's generation and epochs, so a change in those restarts the
        // wait even when the pixels are equal.
        if (stable_ != identity) {
            stable_ = identity;
            stableAt_ = at;
            offered_.reset();
            cached_.reset();
        }
        // offeredAt_ is the time of the last encoding or repeat. A region stable since 10.0 is
        // encoded at 10.5 and, once cached_ is filled, repeated from 12.0 on.
        if (!working_ && cached_ && cached_->identity == identity && at - offeredAt_ >= 1.5) {
            offeredAt_ = at;
            working_ = true;
            startReEmit = true;
            image = cached_;
        }
        // offered_ is set when the job is started, not when it succeeds, so an identity that stays
        // unchanged is encoded once.
        if (!working_ && !startReEmit && offered_ != identity && stableAt_ <= at && at - stableAt_ >= 0.5) {
            offered_ = identity;
            working_ = true;
            offeredAt_ = at;
            startEncode = true;
        }
    }
    // A queued job must not keep the producer alive, hence the weak pointer. Posting happens after
    // the guard is gone because the jobs take lock_ themselves.
    std::weak_ptr<VideoRefinementProducer> weak = weak_from_this();
    if (startReEmit) {
        queue_.post([weak, generation, image = std::move(*image), emit] {
            if (auto self = weak.lock()) self->reEmit(generation, image, emit);
        });
    }
    if (startEncode) {
        // The job may run after this call has returned, so it gets its own copy of the pixels,
        // packed without stride padding as encode() expects; a full region takes 1,048,576 bytes.
        Bytes pixels(rowBytes * static_cast<std::size_t>(roiHeight));
        for (int r = 0; r < roiHeight; ++r) {
            std::memcpy(pixels.data() + static_cast<std::size_t>(r) * rowBytes,
                        first + static_cast<std::size_t>(r) * stride, rowBytes);
        }
        queue_.post([weak, generation, identity, pixels = std::move(pixels), emit] {
            if (auto self = weak.lock()) self->encodeJob(generation, identity, pixels, emit);
        });
    }
    return identity;
}

// Reads guarded state without locking, so call it with lock_ held.
bool VideoRefinementProducer::current(const Uuid& generation, const VideoRefinementIdentity& identity) const {
    return !ended_ && generation_ == generation && stable_ == identity;
}

void VideoRefinementProducer::reEmit(const Uuid& generation, const VideoRefinementImage& image, const Emit& emit) {
    bool send = false;
    {
        std::lock_guard guard(lock_);
        send = current(generation, image.identity);
    }
    // emit runs without lock_, so it may call inspect() or reset() without a deadlock.
    if (send && emit) emit(image);
    std::lock_guard guard(lock_);
    working_ = false;
}

void VideoRefinementProducer::encodeJob(const Uuid& generation, const VideoRefinementIdentity& identity,
                                        const Bytes& pixels, const Emit& emit) {
    bool go = false;
    {
        std::lock_guard guard(lock_);
        go = current(generation, identity);
    }
    if (go) {
        if (auto png = VideoRefinementPNG::encode(pixels, identity)) {
            VideoRefinementImage image{identity, std::move(*png)};
            bool send = false;
            {
                std::lock_guard guard(lock_);
                // Encoding ran unlocked, so the first check may be out of date; a stale picture
                // must reach neither cached_ nor emit.
                if (current(generation, identity)) {
                    cached_ = image;
                    send = true;
                }
            }
            if (send && emit) emit(image);
        }
    }
    std::lock_guard guard(lock_);
    working_ = false;
}

void VideoRefinementProducer::reset(bool terminal) {
    std::lock_guard guard(lock_);
    generation_ = Uuid::random();
    // Once ended, a later non-terminal reset does not revive the producer. working_ is left alone
    // here because a job still queued or running clears it itself.
    ended_ = ended_ || terminal;
    stable_.reset();
    offered_.reset();
    cached_.reset();
    stableAt_ = 0;
    offeredAt_ = -std::numeric_limits<double>::infinity();
}

bool VideoRefinementProducer::isWorking() const {
    std::lock_guard guard(lock_);
    return working_;
}

}  // namespace morlane
