#pragma once

#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include "Foundation/Mutex.hpp"

namespace morlane {

// The validity window of one capture: current while active and the media clock has not passed
// `validUntil`. A whole-display capture is valid until revoked; a scoped capture lapses one
// second after its last renewal. Shared by the controller (main thread, renews) and the capture
// queue (checks before every frame, revokes when fencing); every access holds the lease's lock.
class CaptureScopeLease {
public:
    using MediaClock = std::function<double()>;
    static constexpr double renewal = 1.0;

    // scoped: the capture has an application or window target.
    CaptureScopeLease(bool scoped, MediaClock clock)
        : clock_(std::move(clock)),
          validUntil_(scoped ? clock_() + renewal : std::numeric_limits<double>::infinity()) {}

    bool isCurrent() const MORLANE_EXCLUDES(lock_) {
        MutexLock guard(lock_);
        return currentLocked();
    }

    // Runs `body` under the lease's lock when the lease is current; answers whether it ran.
    // Frames are delivered inside such a call, so once revoke() returns no delivery is running.
    template <class Body>
    bool whileCurrent(Body&& body) MORLANE_EXCLUDES(lock_) {
        MutexLock guard(lock_);
        if (!currentLocked()) return false;
        body();
        return true;
    }

    void renew() MORLANE_EXCLUDES(lock_) {
        const double now = clock_();
        MutexLock guard(lock_);
        if (active_) validUntil_ = now + renewal;
    }

    void revoke() MORLANE_EXCLUDES(lock_) {
        MutexLock guard(lock_);
        active_ = false;
    }

private:
    bool currentLocked() const MORLANE_REQUIRES(lock_) {
        const double now = clock_();
        return active_ && std::isfinite(now) && now <= validUntil_;
    }

    const MediaClock clock_;
    mutable Mutex lock_;
    bool active_ MORLANE_GUARDED_BY(lock_) = true;
    double validUntil_ MORLANE_GUARDED_BY(lock_);
};

}  // namespace morlane
