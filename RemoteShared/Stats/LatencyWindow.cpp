/*
 * Collects samples up to a fixed cap; either drain sorts them in place, reads percentiles by rank
 * and clears the window for the next interval. There is no lock, so callers must serialise access.
 */
#include "RemoteShared/Stats/LatencyWindow.hpp"

#include <algorithm>
#include <cmath>

namespace morlane {

namespace {
// Ascending order. An unstable in-place sort (no temporary buffer): equal samples cannot be
// told apart, so the percentiles are those of a stable sort.
void sortSamples(std::vector<double>& samples) { std::sort(samples.begin(), samples.end()); }
}  // namespace

LatencyWindow::LatencyWindow() { samples_.reserve(kCapacity); }

void LatencyWindow::record(double value) {
    // NaN must stay out: it has no place in an ascending order, and std::sort requires one.
    if (!std::isfinite(value) || samples_.size() >= kCapacity) return;
    samples_.push_back(value);
}

double LatencyWindow::rank(const std::vector<double>& sorted, double fraction) {
    const double n = static_cast<double>(sorted.size());
    // With 5 samples, 0.5 gives ceil(2.5) - 1 = 2, the middle value, and 0.9 gives index 4, the
    // largest.
    double index = std::ceil(fraction * n) - 1.0;
    index = std::min(index, n - 1.0);
    index = std::max(index, 0.0);
    return sorted[static_cast<std::size_t>(index)];
}

LatencyWindow::Summary LatencyWindow::drain() {
    Summary summary;
    if (!samples_.empty()) {
        // rank() relies on this order, and so do front() and back() as minimum and maximum in
        // drainPercentiles().
        sortSamples(samples_);
        summary.p50 = rank(samples_, 0.5);
        summary.p90 = rank(samples_, 0.9);
        summary.count = static_cast<std::int64_t>(samples_.size());
    }
    samples_.clear();  // keeps the capacity
    return summary;
}

LatencyWindow::Percentiles LatencyWindow::drainPercentiles() {
    Percentiles out;
    if (!samples_.empty()) {
        sortSamples(samples_);
        out.p50 = rank(samples_, 0.5);
        out.p90 = rank(samples_, 0.9);
        out.p95 = rank(samples_, 0.95);
        out.p99 = rank(samples_, 0.99);
        out.min = samples_.front();
        out.max = samples_.back();
        out.count = static_cast<std::int64_t>(samples_.size());
    }
    samples_.clear();
    return out;
}

}  // namespace morlane
