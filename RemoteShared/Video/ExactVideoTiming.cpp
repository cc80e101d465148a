/*
 * Builds a frame's timing record stage by stage and later files it with its decode time.
 * CaptureSourceTiming opens the record under a source ID, HostExactVideoTimingLog::pushed stamps
 * it against a pixel buffer, and submitted takes it out again, restamps it and validates it.
 * ExactVideoTimingReceiver validates once more and keeps the record under generation plus nonce
 * behind its own mutex, whereas the push log has no lock of its own.
 */
#include "RemoteShared/Video/ExactVideoTiming.hpp"

#include <algorithm>
#include <cmath>

#include "Foundation/Clock.hpp"
#include "RemoteShared/Pairing/RemoteError.hpp"
#include "RemoteShared/Video/VideoHex.hpp"
#include "RemoteShared/Wire/WireFields.hpp"

namespace morlane {

double HostTimingClock::nowMs() {
    return std::chrono::duration<double, std::milli>(Clock::system().uptime()).count();
}

void ExactVideoTiming::validate() const {
    if (!VideoHex::isLowerHex(sourceID, 32)) throw RemoteError::invalidMessage();
    for (const double t : {displayMs, capturedMs, pushedMs, submittedMs, encodedMs}) {
        if (!std::isfinite(t) || t <= 0 || t >= 10'000'000'000'000.0) throw RemoteError::invalidMessage();
    }
    // Equal neighbours pass, which matters because a fresh record holds the same time for several
    // stages.
    if (!(displayMs <= capturedMs && capturedMs <= pushedMs && pushedMs <= submittedMs && submittedMs <= encodedMs)) {
        throw RemoteError::invalidMessage();
    }
    if (encodedMs - displayMs > 10'000.0) throw RemoteError::invalidMessage();
}

namespace {

const auto& timingFields() {
    // Built once, on the first call, and then shared by encoding and decoding, so both use the
    // same key names.
    static const auto table = wire::makeTable<ExactVideoTiming>(
        wire::field<&ExactVideoTiming::sourceID>("sourceID"), wire::field<&ExactVideoTiming::displayMs>("displayMs"),
        wire::field<&ExactVideoTiming::capturedMs>("capturedMs"), wire::field<&ExactVideoTiming::pushedMs>("pushedMs"),
        wire::field<&ExactVideoTiming::submittedMs>("submittedMs"),
        wire::field<&ExactVideoTiming::encodedMs>("encodedMs"), wire::field<&ExactVideoTiming::resend>("resend"));
    return table;
}

}  // namespace

Json ExactVideoTiming::toJson() const { return timingFields().encode(*this); }

ExactVideoTiming ExactVideoTiming::fromJson(const Json& json) { return timingFields().decode(json, "timing"); }

std::optional<ExactVideoTiming> CaptureSourceTiming::captured(std::uint64_t displayTicks, double atMs) {
    const double displayMs = HostTimingClock::ticksToMs(displayTicks);
    // Zero ticks, a capture time before the display time or a gap above 10 s also clears latest,
    // so no older record lingers as the current one.
    if (displayTicks == 0 || !std::isfinite(atMs) || atMs < displayMs || atMs - displayMs > 10'000.0) {
        latest.reset();
        return std::nullopt;
    }
    std::string id;
    // Capturing the same display time again reuses its ID, which is how later stages recognise a
    // repeat of one source frame.
    const auto found = std::find_if(sources.begin(), sources.end(),
                                    [&](const Source& s) { return s.ticks == displayTicks; });
    if (found != sources.end()) {
        id = found->id;
    } else {
        id = VideoHex::newIdentifier();
        sources.push_back({displayTicks, id});
        if (sources.size() > 512) sources.pop_front();
    }
    // The later stages start out at the capture time, so the record is already in order before
    // they are stamped.
    latest = ExactVideoTiming{id, displayMs, atMs, atMs, atMs, atMs, false};
    return latest;
}

void HostExactVideoTimingLog::pushed(const std::optional<ExactVideoTiming>& timing,
                                     const std::shared_ptr<const PixelBuffer>& buffer, double atMs) {
    const PixelBuffer* key = buffer.get();
    // Expired buffers go first, because a new buffer may reuse their address and would then look
    // like a repeat. Entries from the future or older than 5 s go too.
    std::erase_if(pushes_, [&](const Entry& e) {
        return e.buffer.expired() || e.pushedAtMs > atMs || atMs - e.pushedAtMs > 5000.0;
    });
    bool repeat = false;
    for (const Entry& e : pushes_) {
        if (e.identity != key) continue;
        // A buffer still logged without timing, or with the same source ID, counts as a repeat and
        // gets an entry without timing; a different source ID starts afresh.
        if (!e.timing || (timing && e.timing->sourceID == timing->sourceID)) repeat = true;
    }
    // Leaves at most one entry per buffer, so submitted cannot find an outdated one.
    std::erase_if(pushes_, [&](const Entry& e) { return e.identity == key; });
    Entry entry{buffer, key, std::nullopt, atMs};
    if (!repeat && timing) {
        ExactVideoTiming t = *timing;
        t.pushedMs = atMs;
        t.submittedMs = atMs;
        t.encodedMs = atMs;
        entry.timing = t;
    }
    pushes_.push_back(std::move(entry));
    if (pushes_.size() > 16) pushes_.pop_front();
}

std::optional<ExactVideoTiming> HostExactVideoTimingLog::submitted(const PixelBuffer* buffer, double atMs) {
    // A live entry's identity pointer cannot have been reused by another buffer; an expired
    // one could, so it never matches.
    const auto found = std::find_if(pushes_.begin(), pushes_.end(), [&](const Entry& e) {
        return e.identity == buffer && !e.buffer.expired();
    });
    if (found == pushes_.end()) return std::nullopt;
    Entry entry = *found;
    // The entry is consumed even if the checks below fail, so a second submission of the same push
    // yields nothing.
    pushes_.erase(found);
    // The negated comparison also rejects a NaN time.
    if (!entry.timing || !(atMs >= entry.pushedAtMs) || atMs - entry.pushedAtMs > 5000.0) return std::nullopt;
    entry.timing->submittedMs = atMs;
    entry.timing->encodedMs = atMs;
    try {
        // Catches records whose push was stamped before their capture time, since only the push
        // and later stages were rewritten.
        entry.timing->validate();
    } catch (const RemoteError&) {
        return std::nullopt;
    }
    return entry.timing;
}

void ExactVideoTimingReceiver::decoded(const ExactVideoTiming& timing, const std::string& generation,
                                       const std::string& nonce, double atMs) {
    try {
        timing.validate();
    } catch (const RemoteError&) {
        return;
    }
    if (!VideoHex::isLowerHex(generation, 32) || !VideoHex::isLowerHex(nonce, 32)) return;
    if (!std::isfinite(atMs) || atMs <= 0) return;
    // Both parts are exactly 32 characters by now, so two different pairs cannot join into the
    // same key.
    const std::string key = generation + nonce;
    std::lock_guard guard(lock_);
    // A key that is already pending keeps its first decode time and is not counted twice.
    if (std::find(seen_.begin(), seen_.end(), key) != seen_.end() || pending_.contains(key)) return;
    // The map is sorted by key and not by time, so making room at 128 entries takes a scan for the
    // earliest decode.
    if (pending_.size() >= 128) {
        auto oldest = std::min_element(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) {
            return a.second.decodedMs < b.second.decodedMs;
        });
        pending_.erase(oldest);
    }
    pending_.emplace(key, Pending{timing, atMs});
    result_.decoded += 1;
}

ExactVideoTimingReceiver::Drain ExactVideoTimingReceiver::drain() {
    std::lock_guard guard(lock_);
    // The latency windows are filled only by a viewer's presentation step, which this system
    // does not run; their percentiles stay absent.
    Drain out = result_;
    // Counts start again from zero for the next interval, while pending records stay.
    result_ = Drain{};
    return out;
}

void ExactVideoTimingReceiver::reset() {
    std::lock_guard guard(lock_);
    pending_.clear();
    seen_.clear();
    sources_.clear();
    result_ = Drain{};
}

std::size_t ExactVideoTimingReceiver::pendingCount() const {
    std::lock_guard guard(lock_);
    return pending_.size();
}

}  // namespace morlane
