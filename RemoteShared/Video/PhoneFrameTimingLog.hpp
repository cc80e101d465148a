#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "Foundation/Defaults.hpp"

namespace morlane {

// One received coded frame on the viewing side.
struct PhoneFrameRecord {
    std::uint32_t wireRtp = 0;
    std::int64_t bytes = 0;
    double arrivalMs = 0;
    std::optional<double> decodedMs;

    bool operator==(const PhoneFrameRecord&) const = default;
};

// The host-clock milliseconds of one decode's steps: submission, the decoder's callback,
// ownership on the decode queue and delivery.
struct PhoneDecodeTrace {
    double submitMs = 0;
    double callbackMs = 0;
    double ownershipMs = 0;
    double deliveryMs = 0;

    bool operator==(const PhoneDecodeTrace&) const = default;
};

// When each coded frame arrived and was decoded on the viewing side, and the decode traces of
// the HEVC decoder. Thread-safe.
class PhoneFrameTimingLog {
public:
    static constexpr std::size_t kCapacity = 512;
    static constexpr const char* renderTimingDisabledKey = "phoneRenderTimingDisabled";

    struct DecodeEntry {
        std::int32_t rtp = 0;
        std::int64_t timeStampNs = 0;
        PhoneDecodeTrace trace;
        bool operator==(const DecodeEntry&) const = default;
    };

    // Decode traces are kept unless the defaults hold true under "phoneRenderTimingDisabled".
    explicit PhoneFrameTimingLog(const Defaults& defaults);
    explicit PhoneFrameTimingLog(bool renderTimingEnabled) : renderTimingEnabled_(renderTimingEnabled) {}

    void received(std::uint32_t wireRtp, std::int64_t bytes, double atMs);
    void decoded(std::int32_t rtp, double atMs);
    void decodedDelivery(std::int32_t rtp, std::int64_t timeStampNs, const PhoneDecodeTrace& trace);

    bool renderTimingEnabled() const { return renderTimingEnabled_; }
    void setActive(bool active);

    // Snapshots for the owner and tests.
    std::vector<PhoneFrameRecord> ring() const;
    std::size_t next() const;
    std::vector<DecodeEntry> decodeTraces() const;
    std::int64_t receivedFrames() const;
    std::int64_t decodedFrames() const;

private:
    mutable std::mutex lock_;
    std::vector<PhoneFrameRecord> ring_;
    std::size_t next_ = 0;
    bool active_ = true;
    const bool renderTimingEnabled_;
    std::vector<DecodeEntry> decodeTraces_;
    std::int64_t receivedFrames_ = 0;
    std::int64_t decodedFrames_ = 0;
};

}  // namespace morlane
