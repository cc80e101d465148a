/*
 * Keeps bounded records of when coded frames arrived and were decoded, plus step-by-step decode
 * traces, under one mutex. Arrivals fill a ring, and decoded later finds its arrival by RTP
 * timestamp to add the decode time. Traces are kept in a separate list, matched by RTP and frame
 * timestamp.
 */
#include "RemoteShared/Video/PhoneFrameTimingLog.hpp"

#include <algorithm>
#include <cmath>

namespace morlane {

PhoneFrameTimingLog::PhoneFrameTimingLog(const Defaults& defaults)
    : renderTimingEnabled_(!defaults.boolValue(renderTimingDisabledKey).value_or(false)) {}

void PhoneFrameTimingLog::received(std::uint32_t wireRtp, std::int64_t bytes, double atMs) {
    std::lock_guard guard(lock_);
    ++receivedFrames_;
    // The total counts frames even while recording is paused.
    if (!active_) return;
    PhoneFrameRecord record{wireRtp, bytes, atMs, std::nullopt};
    if (ring_.size() < kCapacity) {
        ring_.push_back(record);
    } else {
        // Once 512 records exist, next_ is the oldest slot: the 513th record overwrites slot 0.
        ring_[next_] = record;
    }
    next_ = (next_ + 1) % kCapacity;
}

void PhoneFrameTimingLog::decoded(std::int32_t rtp, double atMs) {
    std::lock_guard guard(lock_);
    ++decodedFrames_;
    if (!active_ || ring_.empty()) return;
    const std::size_t count = std::min<std::size_t>(32, ring_.size());
    std::size_t slot = next_;
    for (std::size_t i = 0; i < count; ++i) {
        // Walks back from the newest record, at most 32 steps. With 3 records and next_ at 3, the
        // first slot is (3 + 3 - 1) % 3 = 2.
        slot = (slot + ring_.size() - 1) % ring_.size();
        auto& record = ring_[slot];
        // Skipping records already decoded lets a repeated timestamp fill the next older match.
        if (record.wireRtp == static_cast<std::uint32_t>(rtp) && !record.decodedMs) {
            record.decodedMs = atMs;
            return;
        }
    }
}

void PhoneFrameTimingLog::decodedDelivery(std::int32_t rtp, std::int64_t timeStampNs, const PhoneDecodeTrace& trace) {
    if (!renderTimingEnabled_) return;
    const double times[] = {trace.submitMs, trace.callbackMs, trace.ownershipMs, trace.deliveryMs};
    for (double t : times) {
        if (!std::isfinite(t)) return;
    }
    // Equal times are accepted, but a step earlier than its predecessor discards the whole trace.
    if (!(0 <= trace.submitMs && trace.submitMs <= trace.callbackMs && trace.callbackMs <= trace.ownershipMs &&
          trace.ownershipMs <= trace.deliveryMs)) {
        return;
    }
    std::lock_guard guard(lock_);
    // A repeated trace replaces the old one and moves to the end, so the front stays the oldest.
    std::erase_if(decodeTraces_, [&](const DecodeEntry& e) { return e.rtp == rtp && e.timeStampNs == timeStampNs; });
    decodeTraces_.push_back({rtp, timeStampNs, trace});
    if (decodeTraces_.size() > kCapacity) decodeTraces_.erase(decodeTraces_.begin());
}

void PhoneFrameTimingLog::setActive(bool active) {
    std::lock_guard guard(lock_);
    active_ = active;
}

std::vector<PhoneFrameRecord> PhoneFrameTimingLog::ring() const {
    std::lock_guard guard(lock_);
    return ring_;
}

std::size_t PhoneFrameTimingLog::next() const {
    std::lock_guard guard(lock_);
    return next_;
}

std::vector<PhoneFrameTimingLog::DecodeEntry> PhoneFrameTimingLog::decodeTraces() const {
    std::lock_guard guard(lock_);
    return decodeTraces_;
}

std::int64_t PhoneFrameTimingLog::receivedFrames() const {
    std::lock_guard guard(lock_);
    return receivedFrames_;
}

std::int64_t PhoneFrameTimingLog::decodedFrames() const {
    std::lock_guard guard(lock_);
    return decodedFrames_;
}

}  // namespace morlane
