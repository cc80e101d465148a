#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace morlane {

// The samples of one statistics interval (milliseconds, or bytes for coded sizes), drained
// into nearest-rank percentiles. At most kCapacity samples are kept per interval: the first
// ones; later samples and non-finite values are dropped. The storage is reserved once and
// reused across intervals.
class LatencyWindow {
public:
    static constexpr std::size_t kCapacity = 2048;

    struct Percentiles {
        std::optional<double> p50;
        std::optional<double> p90;
        std::optional<double> p95;
        std::optional<double> p99;
        std::optional<double> min;
        std::optional<double> max;
        std::int64_t count = 0;

        bool operator==(const Percentiles&) const = default;
    };

    struct Summary {
        std::optional<double> p50;
        std::optional<double> p90;
        std::int64_t count = 0;

        bool operator==(const Summary&) const = default;
    };

    LatencyWindow();

    void record(double value);
    // p50 and p90 and the count; empties the window.
    Summary drain();
    // p50, p90, p95, p99, min, max and the count; empties the window.
    Percentiles drainPercentiles();

    const std::vector<double>& samples() const { return samples_; }

    // Nearest rank over ascending samples: the value at ceil(fraction * n) - 1, limited to
    // the valid indexes. `sorted` must not be empty.
    static double rank(const std::vector<double>& sorted, double fraction);

private:
    std::vector<double> samples_;
};

}  // namespace morlane
