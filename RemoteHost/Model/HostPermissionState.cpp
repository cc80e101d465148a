/*
 * Keeps the last probed input grants, picks the words for two enums and chooses a display. The
 * cache runs its probe at construction and on each refresh, then hands the posting status and the
 * clock's time to the snapshot. The snapshot's mutex keeps status and time paired for readers on
 * another thread, so a grant holds there only while refreshes keep renewing it.
 */
#include "RemoteHost/Model/HostPermissionState.hpp"

#include <algorithm>
#include <cmath>

namespace morlane {

void HostPostingGrantSnapshot::record(HostPermissionStatus status, double now) {
    MutexLock lock(mutex_);
    if (std::isfinite(now)) {
        status_ = status;
        observedAt_ = now;
    } else {
        // Drops an earlier grant too, since its age could no longer be judged against this clock.
        status_ = HostPermissionStatus::unchecked;
        observedAt_.reset();
    }
}

bool HostPostingGrantSnapshot::isGranted(double now) const {
    MutexLock lock(mutex_);
    if (!std::isfinite(now) || status_ != HostPermissionStatus::granted || !observedAt_) return false;
    // A grant seen at 10.0 holds at 10.4 but not at 10.5; a time before the observation gives a
    // negative age and is refused.
    const double age = now - *observedAt_;
    return age >= 0 && age < kFreshness;
}

// Ignores age, so it can still say granted after isGranted() has turned false.
HostPermissionStatus HostPostingGrantSnapshot::status() const {
    MutexLock lock(mutex_);
    return status_;
}

std::optional<double> HostPostingGrantSnapshot::observedAt() const {
    MutexLock lock(mutex_);
    return observedAt_;
}

HostInputAccessCache::HostInputAccessCache(Probe probe, std::shared_ptr<HostPostingGrantSnapshot> postingGrant, Now clock)
    : probe_(std::move(probe)), postingGrant_(std::move(postingGrant)), clock_(std::move(clock)) {
    const double now = clock_();
    current_ = probe_();
    if (postingGrant_) postingGrant_->record(current_.postEvents, now);
}

bool HostInputAccessCache::refresh() {
    // Read before the probe, so a slow probe uses up freshness instead of making the grant look
    // newer.
    const double now = clock_();
    const HostInputAccess access = probe_();
    if (postingGrant_) postingGrant_->record(access.postEvents, now);
    const bool changed = access != current_;
    current_ = access;
    return changed;
}

const char* rawValue(HostAvailabilityNote note) {
    switch (note) {
    case HostAvailabilityNote::displayAsleep: return "displayAsleep";
    case HostAvailabilityNote::asleep: return "asleep";
    case HostAvailabilityNote::locked: return "locked";
    case HostAvailabilityNote::switchedUser: return "switchedUser";
    }
    return "";
}

const char* rawValue(HostPresence presence) {
    switch (presence) {
    case HostPresence::displayAsleep: return "displayAsleep";
    case HostPresence::sleeping: return "sleeping";
    case HostPresence::locked: return "locked";
    case HostPresence::switchedUser: return "switchedUser";
    }
    return "";
}

std::uint32_t HostDisplayChoice::preferred(const std::vector<std::uint32_t>& available, std::uint32_t previous,
                                           std::uint32_t main) {
    if (available.empty()) return 0;
    const auto listed = [&](std::uint32_t id) { return std::find(available.begin(), available.end(), id) != available.end(); };
    // With 3 and 7 listed and 5 previous, main 7 gives 7, while an unlisted main 9 gives 3.
    if (listed(previous)) return previous;
    if (listed(main)) return main;
    return available.front();
}

}  // namespace morlane
