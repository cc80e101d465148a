/*
 * Decides when away mode arms, when the screen gets its cover and when a lock must be requested.
 * update stores the latest conditions and reacts to them at once, tick moves the phase on as time
 * passes using those stored conditions, and localInput, end and turnOff handle single events. A
 * method that wants a lock returns an AwayEffect, which the caller has to carry out. The lock
 * counts as confirmed when a later update reports a locked screen; without that, tick leaves the
 * locking phase once the confirmation time is over.
 */
#include "RemoteHost/Away/AwayModeMachine.hpp"

#include <cmath>

namespace morlane {

namespace {

// Times are in seconds and are compared with atLeast, so each limit is reached at its exact value:
// 120 seconds after the last input counts, 119.9 does not.
constexpr double kCoverAfter = 120;
constexpr double kBatteryGrace = 300;
constexpr double kPhoneExpiry = 86400;
constexpr double kLockConfirmation = 2;
constexpr int kLowBatteryPercent = 20;

// At least `seconds` since `since`; a `since` later than now (a clock that ran backwards) never
// counts.
bool atLeast(double now, double since, double seconds) { return since <= now && now - since >= seconds; }

// Keeps NaN, infinite and negative times out of the stored timestamps; one stored NaN would make
// every later atLeast comparison with it false.
bool usable(double now) { return std::isfinite(now) && now >= 0; }

// A missing charge reading counts as low. With a phone connected on battery, 21 percent carries
// on, while 20 percent or no reading ends away mode.
bool lowOrUnknown(const std::optional<int>& percent) { return !percent || *percent <= kLowBatteryPercent; }

}  // namespace

std::string_view awayEndReasonText(AwayEndReason reason) {
    switch (reason) {
    case AwayEndReason::touched: return "touched";
    case AwayEndReason::screensChanged: return "screensChanged";
    case AwayEndReason::phoneRequest: return "phoneRequest";
    case AwayEndReason::stopSharing: return "stopSharing";
    case AwayEndReason::quit: return "quit";
    case AwayEndReason::expiry: return "expiry";
    case AwayEndReason::battery: return "battery";
    case AwayEndReason::lostRequirement: return "lostRequirement";
    case AwayEndReason::relaunchedAfterExit: return "relaunchedAfterExit";
    }
    return {};
}

std::string_view awayUnavailableReasonText(AwayUnavailableReason reason) {
    switch (reason) {
    case AwayUnavailableReason::sharingOff: return "sharingOff";
    case AwayUnavailableReason::macLocked: return "macLocked";
    case AwayUnavailableReason::needsAccessibility: return "needsAccessibility";
    case AwayUnavailableReason::managed: return "managed";
    case AwayUnavailableReason::onBattery: return "onBattery";
    case AwayUnavailableReason::safeMode: return "safeMode";
    case AwayUnavailableReason::needsRecovery: return "needsRecovery";
    case AwayUnavailableReason::needsRecoveryRecord: return "needsRecoveryRecord";
    case AwayUnavailableReason::needsInputMonitoring: return "needsInputMonitoring";
    }
    return {};
}

std::string_view awayModeStateText(AwayModeState state) {
    switch (state) {
    case AwayModeState::off: return "off";
    case AwayModeState::armed: return "armed";
    case AwayModeState::covered: return "covered";
    }
    return {};
}

// Searches with the same function that writes the words, so reading and writing cannot drift
// apart. The match is exact and case-sensitive; other text gives nullopt.
std::optional<AwayModeState> awayModeStateFromText(std::string_view text) {
    for (const auto state : {AwayModeState::off, AwayModeState::armed, AwayModeState::covered}) {
        if (awayModeStateText(state) == text) return state;
    }
    return std::nullopt;
}

// The first failed condition wins, so the order decides which reason is reported: a locked
// computer that is also on battery gives macLocked, not onBattery.
std::optional<AwayUnavailableReason> AwayModeMachine::unavailableReason(const AwayConditions& c) {
    if (!(c.sharingWanted && c.sharingActive)) return AwayUnavailableReason::sharingOff;
    if (c.screenLocked) return AwayUnavailableReason::macLocked;
    if (!c.accessibility) return AwayUnavailableReason::needsAccessibility;
    if (c.managed) return AwayUnavailableReason::managed;
    if (!c.onACPower) return AwayUnavailableReason::onBattery;
    if (c.safeMode) return AwayUnavailableReason::safeMode;
    if (!c.recoveryRunning) return AwayUnavailableReason::needsRecovery;
    if (!c.recoveryRecordReady) return AwayUnavailableReason::needsRecoveryRecord;
    if (!c.inputMonitoring) return AwayUnavailableReason::needsInputMonitoring;
    return std::nullopt;
}

std::optional<AwayEffect> AwayModeMachine::startLock(AwayEndReason reason, double now, std::optional<bool> covers) {
    // Must read the phase before the next line replaces it. Without an explicit choice, the cover
    // stays during the lock exactly when it was already up.
    lockCovers = covers.value_or(phase.kind == AwayPhase::Case::armedCovered);
    phase = AwayPhase::locking(reason);
    lockRequestedAt = now;
    return AwayEffect{reason};
}

std::optional<AwayEffect> AwayModeMachine::update(const AwayConditions& c, double now) {
    if (!usable(now)) return std::nullopt;
    // Also stamps the update that reports a disconnect, so the 24 hours run from that moment. This
    // needs the previous conditions and has to come before they are overwritten.
    if (c.phoneConnected || conditions.phoneConnected) lastPhoneAt = now;
    conditions = c;
    // Remembers the first moment on battery. Further updates on battery leave it alone, otherwise
    // each one would restart the 5 minutes of grace.
    if (c.onACPower) {
        onBatterySince.reset();
    } else if (!onBatterySince) {
        onBatterySince = now;
    }
    switch (phase.kind) {
    case AwayPhase::Case::off:
        if (c.enabled && !unavailableReason(c)) {
            // Both timestamps restart on arming. Values left from an earlier run could make the
            // next tick cover the screen or expire at once.
            phase = AwayPhase::armedPresent();
            lastLocalInputAt = now;
            lastPhoneAt = now;
        }
        return std::nullopt;
    case AwayPhase::Case::armedPresent:
    case AwayPhase::Case::armedCovered:
        if (c.screenLocked) {
            goOff();
            return std::nullopt;
        }
        if (!c.enabled) {
            // With the cover up, switching away mode off still requests a lock, so the cover does
            // not simply vanish from an unlocked screen. Without a cover it ends with no lock.
            if (phase.kind == AwayPhase::Case::armedCovered) return startLock(AwayEndReason::touched, now, true);
            goOff();
            return std::nullopt;
        }
        // Arming needs sharing to be active as well, but staying armed needs it only to be wanted,
        // so an interruption in active sharing does not end away mode here.
        if (!c.sharingWanted) return startLock(AwayEndReason::stopSharing, now);
        if (!c.accessibility || c.managed || c.safeMode || !c.recoveryRunning || !c.recoveryRecordReady ||
            !c.inputMonitoring) {
            return startLock(AwayEndReason::lostRequirement, now);
        }
        if (c.onACPower) return std::nullopt;
        // A connected phone replaces the time limit with a charge limit: away mode goes on past 5
        // minutes on battery as long as the charge is known and above 20 percent.
        if (c.phoneConnected) {
            if (lowOrUnknown(c.batteryPercent)) return startLock(AwayEndReason::battery, now);
            return std::nullopt;
        }
        if (onBatterySince && atLeast(now, *onBatterySince, kBatteryGrace)) return startLock(AwayEndReason::battery, now);
        return std::nullopt;
    case AwayPhase::Case::locking:
    case AwayPhase::Case::lockFailed:
        // A locked screen confirms the request, even a late one after lockFailed. goOff also
        // clears lockCovers, which lets the cover go.
        if (c.screenLocked) goOff();
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<AwayEffect> AwayModeMachine::tick(double now) {
    if (!usable(now)) return std::nullopt;
    switch (phase.kind) {
    case AwayPhase::Case::off:
    case AwayPhase::Case::lockFailed:
        return std::nullopt;
    case AwayPhase::Case::armedPresent:
    case AwayPhase::Case::armedCovered: {
        if (conditions.phoneConnected) {
            // Renewed on each tick while connected, so the expiry time cannot build up during a
            // long connection.
            lastPhoneAt = now;
            if (onBatterySince && lowOrUnknown(conditions.batteryPercent)) return startLock(AwayEndReason::battery, now);
        } else {
            if (atLeast(now, lastPhoneAt, kPhoneExpiry)) return startLock(AwayEndReason::expiry, now);
            if (onBatterySince && atLeast(now, *onBatterySince, kBatteryGrace)) {
                return startLock(AwayEndReason::battery, now);
            }
        }
        // With the last input at 1000, a tick at 1119 stays armedPresent and one at 1120 covers.
        // Returning no effect is right here, as covering needs no lock.
        if (phase.kind == AwayPhase::Case::armedPresent && atLeast(now, lastLocalInputAt, kCoverAfter)) {
            phase = AwayPhase::armedCovered();
        }
        return std::nullopt;
    }
    case AwayPhase::Case::locking:
        if (lockRequestedAt && atLeast(now, *lockRequestedAt, kLockConfirmation)) {
            // The lock was not confirmed within 2 seconds. The failure is kept if the phone asked
            // for it or the cover is up, since going off would hide it or drop the cover; other
            // requests just end.
            if (phase.reason == AwayEndReason::phoneRequest || lockCovers) {
                phase = AwayPhase::lockFailed(phase.reason);
            } else {
                goOff();
            }
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<AwayEffect> AwayModeMachine::localInput(double now) {
    switch (phase.kind) {
    case AwayPhase::Case::armedPresent:
        lastLocalInputAt = now;
        return std::nullopt;
    case AwayPhase::Case::armedCovered:
        return startLock(AwayEndReason::touched, now, true);
    case AwayPhase::Case::lockFailed:
        // Input after a failed lock retries it with the same reason. The phase is set directly
        // because startLock would see lockFailed, not armedCovered, and clear lockCovers.
        phase = AwayPhase::locking(phase.reason);
        lockRequestedAt = now;
        return AwayEffect{phase.reason};
    case AwayPhase::Case::off:
    case AwayPhase::Case::locking:
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<AwayEffect> AwayModeMachine::end(AwayEndReason reason, double now) {
    switch (phase.kind) {
    // A lock is already pending, so its reason and its confirmation time stay as they are.
    case AwayPhase::Case::locking:
        return std::nullopt;
    case AwayPhase::Case::lockFailed:
        phase = AwayPhase::locking(reason);
        lockRequestedAt = now;
        return AwayEffect{reason};
    case AwayPhase::Case::armedPresent:
    case AwayPhase::Case::armedCovered:
        return startLock(reason, now);
    case AwayPhase::Case::off:
        // Two reasons can lock even when away mode is off: a relaunch after an exit raises the
        // cover meanwhile, a phone request does not.
        if (reason == AwayEndReason::relaunchedAfterExit) return startLock(reason, now, true);
        if (reason == AwayEndReason::phoneRequest) return startLock(reason, now, false);
        return std::nullopt;
    }
    return std::nullopt;
}

void AwayModeMachine::coverNow(double now) {
    if (!usable(now)) return;
    // Skips the idle wait. Other phases are left alone, so this can neither arm away mode nor
    // disturb a pending lock.
    if (phase.kind == AwayPhase::Case::armedPresent) phase = AwayPhase::armedCovered();
}

std::optional<AwayEffect> AwayModeMachine::turnOff(double now) {
    if (phase.kind == AwayPhase::Case::armedPresent) {
        goOff();
        return std::nullopt;
    }
    if (phase.kind == AwayPhase::Case::armedCovered) return startLock(AwayEndReason::touched, now, true);
    return std::nullopt;
}

AwayModeState AwayModeMachine::wireState() const {
    switch (phase.kind) {
    case AwayPhase::Case::off: return AwayModeState::off;
    case AwayPhase::Case::armedPresent: return AwayModeState::armed;
    case AwayPhase::Case::armedCovered: return AwayModeState::covered;
    case AwayPhase::Case::locking:
    // The phone knows just three states, so a pending or failed lock is reported as covered or
    // armed, depending on the cover.
    case AwayPhase::Case::lockFailed: return lockCovers ? AwayModeState::covered : AwayModeState::armed;
    }
    return AwayModeState::off;
}

bool AwayModeMachine::wantsCover() const {
    switch (phase.kind) {
    case AwayPhase::Case::off:
    case AwayPhase::Case::armedPresent: return false;
    case AwayPhase::Case::armedCovered: return true;
    case AwayPhase::Case::locking:
    case AwayPhase::Case::lockFailed: return lockCovers;
    }
    return false;
}

bool AwayModeMachine::holdsDisplayAwake() const {
    // A failed lock no longer holds the display awake, although its cover may still be wanted.
    return armed() || phase.kind == AwayPhase::Case::locking;
}

HostAwayReadout::Phase AwayModeMachine::readoutPhase() const {
    switch (phase.kind) {
    case AwayPhase::Case::off: return HostAwayReadout::Phase::off;
    case AwayPhase::Case::armedPresent: return HostAwayReadout::Phase::armed;
    case AwayPhase::Case::armedCovered: return HostAwayReadout::Phase::covered;
    case AwayPhase::Case::locking: return HostAwayReadout::Phase::locking;
    case AwayPhase::Case::lockFailed: return HostAwayReadout::Phase::lockFailed;
    }
    return HostAwayReadout::Phase::off;
}

}  // namespace morlane
