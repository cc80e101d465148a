#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace morlane {

// Times of recorded frames and the gaps between them (milliseconds), the newest kCapacity
// gaps kept. Storage is fixed: a ring of gaps and a reused sort buffer.
class FrameCadenceWindow {
public:
    static constexpr std::size_t kCapacity = 1024;

    struct Summary {
        std::int64_t frames = 0;
        std::optional<double> p50;
        std::optional<double> p90;
        std::optional<double> max;

        bool operator==(const Summary&) const = default;
    };

    FrameCadenceWindow();

    // A frame at time `at` (seconds). A time earlier than the last one records no gap but
    // still becomes the last time and counts as a frame.
    void record(double at);
    // The gaps' p50, p90 and maximum and the frames since the last drain; empties the gaps and
    // the frame count but keeps the last time, so the next gap spans the boundary.
    Summary drain();

    std::optional<double> last() const { return last_; }
    std::int64_t frames() const { return frames_; }
    // The held gaps, oldest first.
    std::vector<double> gaps() const;

private:
    std::optional<double> last_;
    std::array<double, kCapacity> ring_{};
    std::size_t head_ = 0;  // index of the oldest gap
    std::size_t count_ = 0;
    std::int64_t frames_ = 0;
    std::vector<double> scratch_;
};

}  // namespace morlane
