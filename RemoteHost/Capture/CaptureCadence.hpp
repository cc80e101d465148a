#pragma once

#include <algorithm>
#include <optional>

namespace morlane {

// When a capture session polls its stream. Polls follow one another a frame interval apart
// (they notice what the source cannot report, such as the pointer's moves), and a change the
// source reports moves the next poll up to that moment, so a picture is read as soon as it
// changes, not at the next slot. Reads (polls that found a new picture) stay at least a frame
// interval apart, so the rate never rises above the frame rate. Times are media seconds; the
// interval is measured between the times polls were due, so the time a poll takes does not slow
// the rate down. Pure; the session keeps it on its capture queue.
class CaptureCadence {
public:
    explicit CaptureCadence(double interval) : interval_(interval) {}

    // Polls start now, with no read before.
    void start(double now, double interval) {
        interval_ = interval;
        due_ = now;
        lastRead_.reset();
    }
    // A new frame rate from now on: the next poll is due one new interval from now.
    void restart(double now, double interval) {
        interval_ = interval;
        due_ = now + interval;
    }
    double due() const { return due_; }

    // A poll ran at `now` (it was due at due()); `read` when it read a new picture. Returns when
    // the next poll is due. A poll more than an interval late starts the count afresh, so a
    // stall is not followed by a burst.
    double polled(double now, bool read) {
        const double base = due_ >= now - interval_ ? std::min(due_, now) : now;
        if (read) lastRead_ = base;
        due_ = base + interval_;
        return due_;
    }

    // The source reported a change at `now`: the next poll is due as soon as a read is allowed.
    // Returns the new due time when it moved earlier, nothing when the due poll comes first.
    std::optional<double> changed(double now) {
        const double at = lastRead_ ? std::max(now, *lastRead_ + interval_) : now;
        if (at >= due_) return std::nullopt;
        due_ = at;
        return at;
    }

private:
    double interval_;
    double due_ = 0;
    std::optional<double> lastRead_;
};

}  // namespace morlane
