#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Json.hpp"
#include "Platform/Video/PixelBuffer.hpp"
#include "RemoteShared/Stats/FrameTimingDrains.hpp"

namespace morlane {

// Host clock for frame timing: milliseconds of the monotonic clock. Display times arrive as
// ticks of that clock, one tick per nanosecond.
namespace HostTimingClock {
double nowMs();
inline double ticksToMs(std::uint64_t ticks) { return static_cast<double>(ticks) / 1'000'000.0; }
}  // namespace HostTimingClock

// The timing of one source frame from display to coded output, in host milliseconds.
struct ExactVideoTiming {
    std::string sourceID;
    double displayMs = 0;
    double capturedMs = 0;
    double pushedMs = 0;
    double submittedMs = 0;
    double encodedMs = 0;
    bool resend = false;

    // Throws RemoteError::invalidMessage() unless the times are finite, positive, ordered and
    // span at most 10 s, and the source ID is 32 lowercase hex characters.
    void validate() const;

    Json toJson() const;
    // All seven keys required; unknown keys ignored; does not validate.
    static ExactVideoTiming fromJson(const Json& json);

    bool operator==(const ExactVideoTiming&) const = default;
};

// Names source frames on the capture queue and starts their timing records.
struct CaptureSourceTiming {
    struct Source {
        std::uint64_t ticks = 0;
        std::string id;
    };
    std::deque<Source> sources;  // oldest first, at most 512
    std::optional<ExactVideoTiming> latest;

    std::optional<ExactVideoTiming> captured(std::uint64_t displayTicks, double atMs);
};

// Hands timing from the media engine's frame push to the encoder's submission, matched by
// pixel buffer. Holds buffers weakly; used only under its owner's lock.
class HostExactVideoTimingLog {
public:
    struct Entry {
        std::weak_ptr<const PixelBuffer> buffer;
        const PixelBuffer* identity = nullptr;
        std::optional<ExactVideoTiming> timing;
        double pushedAtMs = 0;
    };

    void pushed(const std::optional<ExactVideoTiming>& timing, const std::shared_ptr<const PixelBuffer>& buffer,
                double atMs);
    std::optional<ExactVideoTiming> submitted(const PixelBuffer* buffer, double atMs);
    void removeAll() { pushes_.clear(); }
    std::size_t count() const { return pushes_.size(); }

private:
    std::deque<Entry> pushes_;  // oldest first, at most 16
};

// The viewing side's join of decoded frames with their timing. On the host only `decoded`
// changes; the presentation counts stay empty.
class ExactVideoTimingReceiver {
public:
    using Drain = ExactVideoTimingDrain;

    void decoded(const ExactVideoTiming& timing, const std::string& generation, const std::string& nonce,
                 double atMs);
    Drain drain();
    void reset();
    std::size_t pendingCount() const;

private:
    struct Pending {
        ExactVideoTiming timing;
        double decodedMs = 0;
    };
    mutable std::mutex lock_;
    std::map<std::string, Pending> pending_;
    std::vector<std::string> seen_;
    std::vector<std::string> sources_;
    Drain result_;
};

}  // namespace morlane
