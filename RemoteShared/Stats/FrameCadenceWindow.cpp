/*
 * Turns frame times into gaps held in a fixed ring and, on drain, sorts a copy of them for
 * nearest-rank percentiles. It takes no lock, so callers must serialise their calls.
 */
#include "RemoteShared/Stats/FrameCadenceWindow.hpp"

#include <algorithm>

#include "RemoteShared/Stats/LatencyWindow.hpp"

namespace morlane {

FrameCadenceWindow::FrameCadenceWindow() { scratch_.reserve(kCapacity); }

void FrameCadenceWindow::record(double at) {
    // A repeated time passes this test and records a gap of 0.
    if (last_ && at >= *last_) {
        const double gap = (at - *last_) * 1000.0;
        if (count_ == kCapacity) {
            ring_[head_] = gap;  // the oldest gives way
            // Until the ring is full head_ stays 0; from then on it steps past the overwritten
            // slot, wrapping from 1023 to 0.
            head_ = (head_ + 1) % kCapacity;
        } else {
            ring_[(head_ + count_) % kCapacity] = gap;
            ++count_;
        }
    }
    last_ = at;
    ++frames_;
}

std::vector<double> FrameCadenceWindow::gaps() const {
    std::vector<double> out;
    out.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) out.push_back(ring_[(head_ + i) % kCapacity]);
    return out;
}

FrameCadenceWindow::Summary FrameCadenceWindow::drain() {
    Summary summary;
    summary.frames = frames_;
    if (count_ > 0) {
        scratch_.clear();
        // Sorting a copy leaves the ring in arrival order.
        for (std::size_t i = 0; i < count_; ++i) scratch_.push_back(ring_[(head_ + i) % kCapacity]);
        std::sort(scratch_.begin(), scratch_.end());
        summary.p50 = LatencyWindow::rank(scratch_, 0.5);
        summary.p90 = LatencyWindow::rank(scratch_, 0.9);
        summary.max = scratch_.back();
    }
    head_ = 0;
    count_ = 0;
    frames_ = 0;
    return summary;
}

}  // namespace morlane
