#pragma once

#include <functional>
#include <mutex>
#include <string>

namespace morlane {

// Decides, frame by frame, whether one guest's peer may still receive captured video. Frames
// flow only while the lease is open, before its hard end and before the permit the guest
// controller keeps renewing; closing it is final.
//
// Touched from the capture queue (the per-frame check, which keeps the lock while the frame is
// handed to the peer) and the main thread (extend, withdraw, close). The lease's lock is always
// taken before the peer's, never after.
class GuestCaptureLease {
public:
    using Clock = std::function<double()>;  // seconds, the guest controller's monotonic clock

    GuestCaptureLease(std::string grantID, std::string ownerSessionID, std::string scopeEpoch,
                      std::string geometryEpoch, double expiresAt, Clock clock);

    GuestCaptureLease(const GuestCaptureLease&) = delete;
    GuestCaptureLease& operator=(const GuestCaptureLease&) = delete;

    // True when open, the clock and expiresAt are finite, and now is before both the hard end
    // and the permit.
    bool permitsFrame();

    // Runs `deliver` while holding the lease's lock, only when the lease permits a frame at
    // that moment; so no frame is delivered after a concurrent close() has returned. Returns
    // whether it ran. `deliver` must not wait on anything that may wait on this lease.
    template <class Deliver>
    bool withPermittedFrame(Deliver&& deliver) {
        std::lock_guard lock(mutex_);
        if (!permitsLocked()) return false;
        deliver();
        return true;
    }

    // Lets frames flow until `until` (cut to the hard end); ignored once closed or when
    // `until` is not finite.
    void extendPermit(double until);
    // Stops frames at once; a later extendPermit resumes them.
    void withdrawPermit();
    // Stops frames for good.
    void close();

    const std::string& grantID() const { return grantID_; }
    const std::string& ownerSessionID() const { return ownerSessionID_; }
    const std::string& scopeEpoch() const { return scopeEpoch_; }
    const std::string& geometryEpoch() const { return geometryEpoch_; }
    double expiresAt() const { return expiresAt_; }
    double permitUntil() const;
    bool isClosed() const;

private:
    bool permitsLocked() const;

    mutable std::mutex mutex_;
    const Clock clock_;
    const std::string grantID_;
    const std::string ownerSessionID_;
    const std::string scopeEpoch_;
    const std::string geometryEpoch_;
    const double expiresAt_;
    double permitUntil_ = 0;
    bool closed_ = false;
};

}  // namespace morlane
