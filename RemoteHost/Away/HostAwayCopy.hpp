#pragma once

#include <QLocale>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "RemoteHost/Away/AwayModeMachine.hpp"

namespace morlane {

// The warning that the computer locked while sharing was on.
struct HostLockWarning {
    enum class Case { lockedWhileSharing, screenSaverLocked };
    using Date = std::chrono::system_clock::time_point;
    Case kind = Case::lockedWhileSharing;
    Date at{};
    bool awayArmed = false;  // screenSaverLocked only

    static HostLockWarning lockedWhileSharing(Date at) { return {Case::lockedWhileSharing, at, false}; }
    static HostLockWarning screenSaverLocked(Date at, bool awayArmed) { return {Case::screenSaverLocked, at, awayArmed}; }
    bool operator==(const HostLockWarning& other) const {
        return kind == other.kind && at == other.at && (kind != Case::screenSaverLocked || awayArmed == other.awayArmed);
    }
};

// Tells a screen-saver lock from another one: the uptime at which the screen saver started,
// present while it runs.
struct HostLockWarningTracker {
    std::optional<double> screenSaverStartedAt;

    void screenSaverStarted(double uptime) { screenSaverStartedAt = uptime; }
    void screenSaverStopped() { screenSaverStartedAt.reset(); }

    // The warning for a lock noticed now, or none. `awayLockRequested`: away mode asked for this
    // lock; `idleSeconds`: time since the last local input of any kind (negative counts as 0).
    std::optional<HostLockWarning> screenLocked(bool sharingWanted, bool awayLockRequested, bool awayArmed,
                                                double idleSeconds, HostLockWarning::Date now) const;
};

// The host's sleep and screen events, as the desktop reports them.
struct HostSleepPolicy {
    enum class Event {
        systemWillSleep,
        systemDidWake,
        sessionResigned,
        sessionActivated,
        screenLocked,
        screenUnlocked,
        displaySlept,
        displayWoke
    };
};

// Away mode's and the lock warning's texts.
struct HostAwayCopy {
    // "m:ss" of whole minutes (not wrapped into hours) and seconds, rounded up; non-finite or
    // negative counts as 0.
    static std::string countdown(double seconds);
    // The explanation before away mode is first turned on: its title and three paragraphs.
    static std::string introTitle();
    static std::vector<std::string> introBody();
    // The one-line status under the away-mode controls, or none.
    static std::optional<std::string> warningLine(const HostAwayReadout& readout, HostAwayReadout::Date now);
    // The lock warning's full text; the time in the locale's short form.
    static std::string lockWarningText(const HostLockWarning& warning, bool awayAvailable,
                                       const QLocale& locale = QLocale::system());
    // The argument vector of the desktop's own screen-lock settings, by XDG_CURRENT_DESKTOP
    // (colon-separated names); empty where no such panel is known.
    static std::vector<std::string> lockScreenSettingsCommand(const std::string& currentDesktop);
    // Starts that panel detached, for this session's XDG_CURRENT_DESKTOP; false when none is
    // known or it could not start.
    static bool openLockScreenSettings();
};

}  // namespace morlane
