/*
 * Follows a frame through three calls: pushed() files its times under the buffer address,
 * submitted() moves them to the encoder key, and encoded() makes them a record and a latency
 * sample. A call with no match in the stage before it has no effect, so a frame is recorded only
 * when the calls come in that order. One mutex guards the bounded lists. drain() leaves pending
 * frames alone, so one still in the encoder counts in the next interval.
 */
#include "RemoteShared/Stats/HostFrameTimingLog.hpp"

#include <algorithm>
#include <cmath>

namespace morlane {

namespace {

// A time difference in tenths of a millisecond, limited to 0...limit, rounded half away from zero.
std::int64_t tenths(double difference, double limit) {
    // The limit is in tenths too, so 600'000 means 60 s. A difference of 1.26 ms gives 12.6 and is
    // stored as 13.
    const double v = difference * 10.0;
    if (v <= 0) return 0;
    if (v >= limit) return static_cast<std::int64_t>(limit);
    return static_cast<std::int64_t>(std::round(v));
}

}  // namespace

std::optional<FrameTimingRecords> makeFrameTimingRecords(const std::vector<HostFrameRecord>& records) {
    const std::size_t first = records.size() > HostFrameTimingLog::kRecordLimit
                                  ? records.size() - HostFrameTimingLog::kRecordLimit
                                  : 0;
    std::optional<FrameTimingRecords> out;
    for (std::size_t i = first; i < records.size(); ++i) {
        const auto& r = records[i];
        if (!std::isfinite(r.encodedMs) || !std::isfinite(r.displayMs) || !std::isfinite(r.pushMs)) continue;
        if (!(r.encodedMs > 0)) continue;
        if (!out) {
            out.emplace();
            // The first kept record sets the base, so its own encoded offset is 0; a later record
            // with an earlier encode time is also held at 0.
            out->baseMs = r.encodedMs;
        }
        out->rtp.push_back(r.localRtp);
        out->bytes.push_back(std::clamp<std::int64_t>(r.bytes, 0, 50'000'000));
        out->encoded.push_back(tenths(r.encodedMs - out->baseMs, 600'000));
        // -1 marks a missing display time and cannot be mistaken for an offset, as tenths()
        // returns nothing below 0.
        out->display.push_back(r.displayMs <= 0 ? -1 : tenths(r.encodedMs - r.displayMs, 100'000));
        out->push.push_back(tenths(r.encodedMs - r.pushMs, 100'000));
    }
    return out;
}

void HostFrameTimingLog::pushed(const void* buffer, double displayMs, double pushMs) {
    std::lock_guard guard(lock_);
    // When a buffer address comes back for another frame, only its newest push may match.
    std::erase_if(pushes_, [&](const Push& p) { return p.id == buffer; });
    pushes_.push_back({buffer, displayMs, pushMs});
    if (pushes_.size() > kPendingLimit) pushes_.pop_front();
}

void HostFrameTimingLog::submitted(const void* buffer, std::int64_t key) {
    if (buffer == nullptr) return;
    std::lock_guard guard(lock_);
    for (auto it = pushes_.rbegin(); it != pushes_.rend(); ++it) {
        if (it->id != buffer) continue;
        const Push push = *it;
        // base() of a reverse iterator points one past its element, so the next one's base() is
        // the element itself. The entry is copied first because the erase invalidates it.
        pushes_.erase(std::next(it).base());
        std::erase_if(submits_, [&](const Submit& s) { return s.key == key; });
        submits_.push_back({key, push.displayMs, push.pushMs});
        if (submits_.size() > kPendingLimit) submits_.pop_front();
        return;
    }
}

void HostFrameTimingLog::encoded(std::int64_t key, std::uint32_t localRtp, std::int64_t bytes, double atMs) {
    std::lock_guard guard(lock_);
    auto it = std::find_if(submits_.begin(), submits_.end(), [&](const Submit& s) { return s.key == key; });
    if (it == submits_.end()) return;
    const Submit submit = *it;
    submits_.erase(it);
    records_.push_back({localRtp, bytes, submit.displayMs, submit.pushMs, atMs});
    if (records_.size() > kRecordLimit) records_.erase(records_.begin());
    const double latency = atMs - submit.displayMs;
    // A frame without a display time keeps its record but adds no latency sample.
    if (submit.displayMs > 0 && std::isfinite(latency) && latency >= 0) latency_.record(latency);
}

HostFrameTimingLog::Drain HostFrameTimingLog::drain() {
    std::lock_guard guard(lock_);
    const auto percentiles = latency_.drainPercentiles();
    Drain out;
    out.p50Ms = percentiles.p50;
    out.p95Ms = percentiles.p95;
    out.maxMs = percentiles.max;
    out.records = makeFrameTimingRecords(records_);
    records_.clear();
    return out;
}

}  // namespace morlane
