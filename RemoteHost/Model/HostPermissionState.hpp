#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Foundation/Mutex.hpp"

namespace morlane {

// The state of one grant the desktop gives the host.
enum class HostPermissionStatus { unchecked, granted, denied };

// Posting input events and the accessibility bus, as last probed.
struct HostInputAccess {
    HostPermissionStatus postEvents = HostPermissionStatus::unchecked;
    HostPermissionStatus accessibility = HostPermissionStatus::unchecked;
    bool operator==(const HostInputAccess&) const = default;
};

// The post-event grant with the time it was seen, shared between the main thread (which
// records it) and the input posting queue (which asks whether it is known to be fresh). A grant
// is trusted for half a second after it was seen, so a withdrawn grant stops being trusted soon
// without a system call per posted event.
class HostPostingGrantSnapshot {
public:
    static constexpr double kFreshness = 0.5;

    explicit HostPostingGrantSnapshot(bool enabled) : enabled_(enabled) {}

    bool enabled() const { return enabled_; }
    // Records `status` seen at `now`; a time that is not finite records nothing trustworthy.
    void record(HostPermissionStatus status, double now);
    bool isGranted(double now) const;

    HostPermissionStatus status() const;
    std::optional<double> observedAt() const;

private:
    const bool enabled_;
    mutable Mutex mutex_;
    HostPermissionStatus status_ MORLANE_GUARDED_BY(mutex_) = HostPermissionStatus::unchecked;
    std::optional<double> observedAt_ MORLANE_GUARDED_BY(mutex_);
};

// The last known input grants; re-probes on request and says whether anything changed.
class HostInputAccessCache {
public:
    using Probe = std::function<HostInputAccess()>;
    using Now = std::function<double()>;

    // Probes once and records the posting grant in the snapshot when one is given.
    HostInputAccessCache(Probe probe, std::shared_ptr<HostPostingGrantSnapshot> postingGrant, Now clock);

    const HostInputAccess& current() const { return current_; }
    // Re-probes; true when either grant changed. The snapshot is written every time.
    bool refresh();

private:
    Probe probe_;
    std::shared_ptr<HostPostingGrantSnapshot> postingGrant_;
    Now clock_;
    HostInputAccess current_;
};

enum class HostDisplayRefreshStatus { notChecked, checking, ready, unavailable, permissionDenied, failed };

// A wait for the desktop to let capture start although reading the screen is allowed, in
// uptime seconds.
struct HostCaptureApproval {
    static constexpr double kInitialInterval = 5.0;
    static constexpr double kMaximumInterval = 60.0;
    std::optional<double> pendingSince;
    std::optional<double> nextCheckAt;
    double interval = kInitialInterval;
    bool operator==(const HostCaptureApproval&) const = default;
};

struct HostControlConsentState {
    bool isAllowed = true;
    bool operator==(const HostControlConsentState&) const = default;
};

struct HostAutoStartGate {
    bool suppressed = false;
    bool operator==(const HostAutoStartGate&) const = default;
};

// A generation that is never 0: 0 and the largest value advance to 1.
inline std::uint64_t advanceGeneration(std::uint64_t value) {
    return value == 0 || value == UINT64_MAX ? 1 : value + 1;
}

// Why the computer itself paused sharing.
enum class HostAvailabilityNote { displayAsleep, asleep, locked, switchedUser };
const char* rawValue(HostAvailabilityNote note);

// The presence words of the capture-health message and the event log.
enum class HostPresence { displayAsleep, sleeping, locked, switchedUser };
const char* rawValue(HostPresence presence);

// The state of a background item (login item, recovery agent).
enum class HostBackgroundItemState { on, off, needsApproval, unavailable };

// Where first-run setup stands.
enum class HostSetupStep { screenRecording, accessibility, pairPhone, done };

// The display to select after the list of displays changed: the previous one while it exists,
// else the main display, else the first listed; 0 when none is listed.
struct HostDisplayChoice {
    static std::uint32_t preferred(const std::vector<std::uint32_t>& available, std::uint32_t previous,
                                   std::uint32_t main);
};

}  // namespace morlane
