#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "RemoteShared/Records/VideoEncoderEvidence.hpp"

namespace morlane {

// What the video encoder parts write into a peer's stream counters. The peer's counters
// implement it; each call takes the counters' own lock, so callers hold none of theirs.
class EncoderCounters {
public:
    virtual ~EncoderCounters() = default;

    virtual void addEncoderDeliveryDrops(int count) = 0;
    // +1, saturating at 1,000,000,000,000.
    virtual void addEncodedFrame() = 0;
    virtual void setEncoderEvidence(std::optional<VideoEncoderEvidence> evidence) = 0;
    virtual void setEncoderSessionStartedMs(double ms) = 0;
    virtual void addRateUpdate() = 0;
    virtual void addEncoderDropped() = 0;
    virtual void addEncoderSilentDrops(int count) = 0;
    // One coded frame: its encode latency (recorded only when finite and not negative), size,
    // the number of frames that were in the encoder with it, and whether it is a key frame.
    virtual void recordEncodedFrame(double latencyMs, std::int64_t bytes, int inFlight, bool key) = 0;
};

// A plain tally of the same fields, for tools and tests.
class EncoderTally final : public EncoderCounters {
public:
    struct Values {
        std::int64_t encoderDeliveryDrops = 0;
        std::int64_t encodedFramesTotal = 0;
        std::optional<VideoEncoderEvidence> encoderEvidence;
        std::optional<double> encoderSessionStartedMs;
        std::int64_t rateUpdates = 0;
        std::int64_t encoderDropped = 0;
        std::int64_t encoderSilentDrops = 0;
        std::int64_t encodedFrames = 0;  // recordEncodedFrame calls
        std::int64_t encodedBytes = 0;
        int encodeInFlightMax = 0;
        std::int64_t keyFrameBytesMax = 0;
    };

    Values values() const {
        std::lock_guard guard(lock_);
        return values_;
    }

    void addEncoderDeliveryDrops(int count) override {
        std::lock_guard guard(lock_);
        values_.encoderDeliveryDrops += count;
    }
    void addEncodedFrame() override {
        std::lock_guard guard(lock_);
        if (values_.encodedFramesTotal < 1'000'000'000'000) ++values_.encodedFramesTotal;
    }
    void setEncoderEvidence(std::optional<VideoEncoderEvidence> evidence) override {
        std::lock_guard guard(lock_);
        values_.encoderEvidence = std::move(evidence);
    }
    void setEncoderSessionStartedMs(double ms) override {
        std::lock_guard guard(lock_);
        values_.encoderSessionStartedMs = ms;
    }
    void addRateUpdate() override {
        std::lock_guard guard(lock_);
        ++values_.rateUpdates;
    }
    void addEncoderDropped() override {
        std::lock_guard guard(lock_);
        ++values_.encoderDropped;
    }
    void addEncoderSilentDrops(int count) override {
        std::lock_guard guard(lock_);
        values_.encoderSilentDrops += count;
    }
    void recordEncodedFrame(double, std::int64_t bytes, int inFlight, bool key) override {
        std::lock_guard guard(lock_);
        ++values_.encodedFrames;
        values_.encodedBytes += bytes;
        if (inFlight > values_.encodeInFlightMax) values_.encodeInFlightMax = inFlight;
        if (key && bytes > values_.keyFrameBytesMax) values_.keyFrameBytesMax = bytes;
    }

private:
    mutable std::mutex lock_;
    Values values_;
};

}  // namespace morlane
