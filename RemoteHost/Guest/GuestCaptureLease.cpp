/*
 * Gates captured frames by time, with all changing state under one mutex. permitsLocked holds the
 * whole rule, and both permitsFrame and the header's withPermittedFrame call it with mutex_
 * already held. permitUntil_ starts at 0, so frames wait for the first extendPermit.
 */
#include "RemoteHost/Guest/GuestCaptureLease.hpp"

#include <algorithm>
#include <cmath>

namespace morlane {

GuestCaptureLease::GuestCaptureLease(std::string grantID, std::string ownerSessionID, std::string scopeEpoch,
                                     std::string geometryEpoch, double expiresAt, Clock clock)
    : clock_(std::move(clock)),
      grantID_(std::move(grantID)),
      ownerSessionID_(std::move(ownerSessionID)),
      scopeEpoch_(std::move(scopeEpoch)),
      geometryEpoch_(std::move(geometryEpoch)),
      expiresAt_(expiresAt) {}

bool GuestCaptureLease::permitsLocked() const {
    if (closed_ || !clock_) return false;
    const double now = clock_();
    return std::isfinite(now) && std::isfinite(expiresAt_) && now < expiresAt_ && now < permitUntil_;
}

bool GuestCaptureLease::permitsFrame() {
    std::lock_guard lock(mutex_);
    return permitsLocked();
}

void GuestCaptureLease::extendPermit(double until) {
    std::lock_guard lock(mutex_);
    if (closed_ || !std::isfinite(until)) return;
    // The new time replaces the old one, so a call can also shorten the permit: with an end of
    // 100, 130 gives 100 and a later 90 gives 90.
    permitUntil_ = std::min(until, expiresAt_);
}

void GuestCaptureLease::withdrawPermit() {
    std::lock_guard lock(mutex_);
    permitUntil_ = 0;
}

void GuestCaptureLease::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    permitUntil_ = 0;
}

double GuestCaptureLease::permitUntil() const {
    std::lock_guard lock(mutex_);
    return permitUntil_;
}

bool GuestCaptureLease::isClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace morlane
