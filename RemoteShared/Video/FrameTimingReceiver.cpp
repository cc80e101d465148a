/*
 * Under the lock, packs the latency window's percentiles and count, plus whether the join holds an
 * offset, into one result.
 */
#include "RemoteShared/Video/FrameTimingReceiver.hpp"

namespace morlane {

std::optional<FrameTimingReceiver::Drain> FrameTimingReceiver::drain() {
    std::lock_guard guard(lock_);
    if (!sawRecords_) return std::nullopt;
    const auto percentiles = window_.drainPercentiles();
    Drain result;
    result.p50Ms = percentiles.p50;
    result.p95Ms = percentiles.p95;
    result.maxMs = percentiles.max;
    result.timed = percentiles.count;
    result.joinLocked = join_.offset.has_value();
    return result;
}

}  // namespace morlane
