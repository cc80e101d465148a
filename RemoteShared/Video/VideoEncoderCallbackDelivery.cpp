/*
 * Moves images from the encoder's thread to one queue through a single slot, pending_. Two locks
 * split the work, taken in the order fence_, then mailbox_: fence_ is held while the callback
 * runs, mailbox_ guards the slot and the flags. enqueue() takes only mailbox_, so a slow callback
 * doesn't block the encoder. activate() must come first, because the delivery starts closed and
 * enqueue() accepts only the epoch it returned.
 */
#include "RemoteShared/Video/VideoEncoderCallbackDelivery.hpp"

#include <algorithm>
#include <thread>

namespace morlane {

std::shared_ptr<VideoEncoderCallbackDelivery> VideoEncoderCallbackDelivery::make(
    std::weak_ptr<StreamCounters> counters) {
    return std::make_shared<VideoEncoderCallbackDelivery>(std::move(counters));
}

VideoEncoderCallbackDelivery::VideoEncoderCallbackDelivery(std::weak_ptr<StreamCounters> counters)
    : epoch_(Uuid::random()), counters_(std::move(counters)) {}

VideoEncoderCallbackDelivery::~VideoEncoderCallbackDelivery() {
    // The last reference may go away inside a delivery run, on the queue itself; the queue
    // cannot join its own thread, so another thread stops it once this run has returned.
    if (queue_->isCurrent()) std::thread([queue = std::move(queue_)] {}).detach();
}

void VideoEncoderCallbackDelivery::setCallback(RtcEncodedImageCallback callback) {
    std::lock_guard fence(fence_);
    callback_ = std::move(callback);
    std::lock_guard mailbox(mailbox_);
    pending_.reset();
}

Uuid VideoEncoderCallbackDelivery::activate() {
    std::lock_guard fence(fence_);
    std::lock_guard mailbox(mailbox_);
    epoch_ = Uuid::random();
    closed_ = false;
    pending_.reset();
    requiresRecovery_ = false;
    lossGeneration_ = 0;
    return epoch_;
}

void VideoEncoderCallbackDelivery::invalidate() {
    // Waiting for fence_ lets a running callback finish first. The mutex is recursive, so the
    // callback itself may call this on its own thread.
    std::lock_guard fence(fence_);
    std::lock_guard mailbox(mailbox_);
    closed_ = true;
    epoch_ = Uuid::random();
    pending_.reset();
}

bool VideoEncoderCallbackDelivery::requiresRecovery() const {
    std::lock_guard mailbox(mailbox_);
    return requiresRecovery_;
}

Uuid VideoEncoderCallbackDelivery::epoch() const {
    std::lock_guard mailbox(mailbox_);
    return epoch_;
}

bool VideoEncoderCallbackDelivery::closed() const {
    std::lock_guard mailbox(mailbox_);
    return closed_;
}

void VideoEncoderCallbackDelivery::enqueue(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo& info,
                                           const Uuid& epoch) {
    int dropped = 0;
    bool schedule = false;
    {
        std::lock_guard mailbox(mailbox_);
        if (closed_ || epoch_ != epoch) return;  // stale: dropped without counting
        // An image still waiting is replaced, which breaks the chain of frames. With a delta frame
        // waiting and another arriving, both are dropped and dropped becomes 2; if a key frame
        // arrives, dropped is 1 and the key frame waits.
        if (pending_) {
            pending_.reset();
            requiresRecovery_ = true;
            ++lossGeneration_;
            dropped = 1;
        }
        if (!requiresRecovery_ || isKeyFrame(image)) {
            pending_ = Output{epoch, image, info};
        } else {
            ++dropped;
            ++lossGeneration_;
        }
        // A run already scheduled or looping will pick the new image up, so at most one is
        // outstanding.
        if (!scheduled_ && pending_) {
            scheduled_ = true;
            schedule = true;
        }
    }
    if (dropped > 0) {
        if (auto counters = counters_.lock()) {
            counters->withLock([dropped](StreamCounters::State& s) { s.encoderDeliveryDrops += dropped; });
        }
    }
    if (schedule) {
        std::weak_ptr<VideoEncoderCallbackDelivery> weak = weak_from_this();
        queue_->async([weak] {
            if (auto self = weak.lock()) self->deliver();
        });
    }
}

void VideoEncoderCallbackDelivery::deliver() {
    std::unique_lock fence(fence_);
    std::unique_lock mailbox(mailbox_);
    while (pending_) {
        Output output = std::move(*pending_);
        pending_.reset();
        if (closed_ || output.epoch != epoch_) {
            mailbox.unlock();
        } else {
            // Remembers the loss count before the callback, since enqueue() can drop a frame while
            // it runs. If the count moved from 2 to 3 meanwhile, a delivered key frame leaves
            // recovery on.
            const std::uint64_t seen = lossGeneration_;
            const RtcEncodedImageCallback callback = callback_;
            mailbox.unlock();
            const bool ok = callback ? callback(output.image, output.info) : false;
            mailbox.lock();
            if (closed_ || output.epoch != epoch_) {
                mailbox.unlock();
            } else if (ok) {
                if (isKeyFrame(output.image) && lossGeneration_ == seen) requiresRecovery_ = false;
                mailbox.unlock();
                if (auto counters = counters_.lock()) {
                    counters->withLock([](StreamCounters::State& s) {
                        s.encodedFramesTotal = std::min(s.encodedFramesTotal + 1, StreamCounters::kTotalLimit);
                    });
                }
            } else {
                requiresRecovery_ = true;
                ++lossGeneration_;
                // A waiting delta frame would follow the refused image, so only a key frame may
                // stay.
                if (pending_ && !isKeyFrame(pending_->image)) pending_.reset();
                mailbox.unlock();
            }
        }
        // Between images a thread waiting in invalidate() or setCallback() gets a chance to take
        // the fence.
        fence.unlock();
        fence.lock();
        mailbox.lock();
    }
    // Cleared under the same hold of mailbox_ that saw the slot empty, so the next enqueue()
    // schedules a new run.
    scheduled_ = false;
}

}  // namespace morlane
