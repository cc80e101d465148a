#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "RemoteShared/Records/FrameTimingRecords.hpp"
#include "RemoteShared/Stats/LatencyWindow.hpp"

namespace morlane {

// One coded frame's stages on the host clock (milliseconds).
struct HostFrameRecord {
    std::uint32_t localRtp = 0;
    std::int64_t bytes = 0;
    double displayMs = 0;
    double pushMs = 0;
    double encodedMs = 0;

    bool operator==(const HostFrameRecord&) const = default;
};

// The compact records of the newest 64 frames with finite times and a positive encode time;
// absent when none qualifies.
std::optional<FrameTimingRecords> makeFrameTimingRecords(const std::vector<HostFrameRecord>& records);

// The host's per-frame timing: push into the media engine, submission to the encoder and coded
// output, joined per frame; drained once per statistics interval.
class HostFrameTimingLog {
public:
    static constexpr std::size_t kPendingLimit = 16;
    static constexpr std::size_t kRecordLimit = 64;

    struct Drain {
        std::optional<double> p50Ms;
        std::optional<double> p95Ms;
        std::optional<double> maxMs;
        std::optional<FrameTimingRecords> records;

        bool operator==(const Drain&) const = default;
    };

    // A pushed frame: `buffer` is the pixel buffer's identity.
    void pushed(const void* buffer, double displayMs, double pushMs);
    // An encoder submitted the frame of `buffer` under `key` (its capture time in ms).
    void submitted(const void* buffer, std::int64_t key);
    // The frame submitted under `key` came out of the encoder at `atMs`.
    void encoded(std::int64_t key, std::uint32_t localRtp, std::int64_t bytes, double atMs);
    Drain drain();

private:
    struct Push {
        const void* id;
        double displayMs;
        double pushMs;
    };
    struct Submit {
        std::int64_t key;
        double displayMs;
        double pushMs;
    };

    std::mutex lock_;
    std::deque<Push> pushes_;
    std::deque<Submit> submits_;
    std::vector<HostFrameRecord> records_;
    LatencyWindow latency_;
};

}  // namespace morlane
