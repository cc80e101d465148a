/*
 * Turns action names and round-trip times into short, bounded histories and tells observers which
 * property changed. An action is mapped to a kind, held to a rate per kind, then stored as a
 * pulse; a tap also advances its serial and joins the recent list. Recording and resetting must
 * happen on the main executor, which is asserted.
 */
#include "RemoteHost/Diagnostics/HostActivityFeed.hpp"

#include <cassert>

namespace morlane {

const char* rawValue(HostActivityKind kind) {
    switch (kind) {
    case HostActivityKind::tap: return "tap";
    case HostActivityKind::keys: return "keys";
    case HostActivityKind::scroll: return "scroll";
    }
    return "tap";
}

std::optional<HostActivityKind> hostActivityKind(std::string_view action) {
    if (action == "click" || action == "right" || action == "middle" || action == "double" || action == "dragDown") {
        return HostActivityKind::tap;
    }
    if (action == "text" || action == "key") return HostActivityKind::keys;
    if (action == "scroll") return HostActivityKind::scroll;
    return std::nullopt;
}

HostActivityFeed::HostActivityFeed(Executor& mainExecutor) : main_(mainExecutor) {}

void HostActivityFeed::record(std::string_view action, double at) {
    assert(main_.isCurrent());
    const auto kind = hostActivityKind(action);
    if (!kind) return;
    std::int64_t serial = 1;
    // With a pulse at 10.00, an action of the same kind at 10.05 is dropped and one at 10.11
    // passes, since a dropped action doesn't move the date. A dropped tap doesn't reach the tap
    // serial or recent list either.
    if (const auto previous = pulses_.find(*kind); previous != pulses_.end()) {
        // An earlier date than the last pulse's counts as too soon as well.
        if (at - previous->second.date < kPulseIntervalSeconds) return;
        serial = previous->second.serial + 1;
    }
    pulses_[*kind] = HostActivityPulse{serial, at};
    notify(Property::pulses);
    if (*kind == HostActivityKind::tap) {
        ++tapSerial_;
        notify(Property::tapSerial);
        recentTaps_.push_back(at);
        // The oldest go first: a seventh tap pushes out the first.
        if (recentTaps_.size() > kRecentTapLimit) {
            recentTaps_.erase(recentTaps_.begin(),
                              recentTaps_.begin() + static_cast<std::ptrdiff_t>(recentTaps_.size() - kRecentTapLimit));
        }
        notify(Property::recentTaps);
    }
}

void HostActivityFeed::record(std::optional<std::int64_t> roundTripMs) {
    assert(main_.isCurrent());
    if (!roundTripMs || *roundTripMs < 0) return;
    roundTrips_.push_back(*roundTripMs);
    if (roundTrips_.size() > kRoundTripLimit) {
        roundTrips_.erase(roundTrips_.begin(),
                          roundTrips_.begin() + static_cast<std::ptrdiff_t>(roundTrips_.size() - kRoundTripLimit));
    }
    notify(Property::roundTrips);
}

// Emptying the pulses also restarts their serials at 1 and lifts the rate limit for the next
// action. Observers are told even if nothing was stored.
void HostActivityFeed::reset() {
    assert(main_.isCurrent());
    pulses_.clear();
    notify(Property::pulses);
    recentTaps_.clear();
    notify(Property::recentTaps);
    roundTrips_.clear();
    notify(Property::roundTrips);
}

std::uint64_t HostActivityFeed::addObserver(Observer observer) {
    const auto token = nextToken_++;
    observers_.emplace(token, std::move(observer));
    return token;
}

void HostActivityFeed::removeObserver(std::uint64_t token) {
    observers_.erase(token);
}

void HostActivityFeed::notify(Property property) {
    // A copy, so that an observer may add or remove observers while being called.
    const auto observers = observers_;
    // An observer removed during this round is still called in it, and one added waits for the
    // next change.
    for (const auto& [token, observer] : observers) observer(property);
}

}  // namespace morlane
