/*
 * Words the away-mode status and the lock warnings for the user, and opens the desktop's own lock
 * settings. When the screen locks, HostLockWarningTracker decides whether that deserves a warning,
 * and lockWarningText later turns the warning into a sentence. warningLine picks a single status
 * line from a readout and uses countdown for the time left on battery. openLockScreenSettings
 * starts the command that lockScreenSettingsCommand selects for the current desktop.
 */
#include "RemoteHost/Away/HostAwayCopy.hpp"

#include <QDateTime>
#include <QProcess>
#include <QStringList>

#include <cmath>
#include <cstdint>
#include <sstream>

namespace morlane {

std::optional<HostLockWarning> HostLockWarningTracker::screenLocked(bool sharingWanted, bool awayLockRequested,
                                                                    bool awayArmed, double idleSeconds,
                                                                    HostLockWarning::Date now) const {
    // A lock needs no warning if nobody wanted to share or if away mode requested it.
    if (!sharingWanted || awayLockRequested) return std::nullopt;
    // Comes before the idle test, so a lock under a running screen saver is reported whatever the
    // idle time.
    if (screenSaverStartedAt) return HostLockWarning::screenSaverLocked(now, awayArmed);
    // NaN, infinite and negative idle times become 0 and so lead to no warning.
    const double idle = std::isfinite(idleSeconds) && idleSeconds > 0 ? idleSeconds : 0;
    // A lock soon after input was probably made by the person at the computer: 29 seconds of
    // idleness stays silent, 30 warns.
    if (idle >= 30) return HostLockWarning::lockedWhileSharing(now);
    return std::nullopt;
}

std::string HostAwayCopy::introTitle() { return "Turn on Away mode?"; }

std::vector<std::string> HostAwayCopy::introBody() {
    return {
        "While Away mode and sharing are both on, Morlane prevents idle sleep while this computer is already "
        "unlocked so you can reach it from your iPhone. After 2 minutes with nobody using it, Morlane covers "
        "the screen. If anyone touches the keyboard, mouse or trackpad, Morlane requests a lock and keeps the "
        "cover until the lock is confirmed, and you unlock it with your password as usual.",
        "What it can’t do: keep a laptop awake with the lid closed (unless it’s on power with an external "
        "display, keyboard and mouse); survive a power cut, restart or a system update (after a restart, "
        "someone has to sign in at the computer); unlock a computer that’s already locked; or hide notification "
        "sounds. It never changes your security settings, and Morlane never sees your password.",
        "Away mode needs power. On battery it ends after 5 minutes and requests a lock. It also requests a lock after 24 "
        "hours without a phone connection.",
    };
}

std::string HostAwayCopy::countdown(double seconds) {
    std::int64_t whole = 0;
    if (std::isfinite(seconds)) {
        // Rounding up keeps the display from reaching 0:00 early: 299.2 becomes 300 and shows
        // 5:00, and 0.3 shows 0:01.
        const double up = std::ceil(seconds);
        // Converting a double outside the int64 range is undefined. 2^62 fits and is exact as a
        // double, so larger values are cut to it first.
        constexpr double cap = 4611686018427387904.0;  // 2^62
        whole = up <= 0 ? 0 : static_cast<std::int64_t>(up >= cap ? cap : up);
    }
    const std::int64_t rest = whole % 60;
    // The seconds are padded to two digits: 65 gives 1 and 5, shown as 1:05.
    return std::to_string(whole / 60) + ":" + (rest < 10 ? "0" : "") + std::to_string(rest);
}

std::optional<std::string> HostAwayCopy::warningLine(const HostAwayReadout& readout, HostAwayReadout::Date now) {
    if (!readout.available || !readout.enabled) return std::nullopt;
    // The running countdown goes before the unavailable reason; otherwise the grace time on
    // battery would show the plain request to connect power. A deadline already past shows 0:00.
    if (readout.batteryEndsAt) {
        const double seconds = std::chrono::duration<double>(*readout.batteryEndsAt - now).count();
        return "On battery — Away mode ends in " + countdown(seconds);
    }
    if (readout.unavailable) {
        switch (*readout.unavailable) {
        case AwayUnavailableReason::sharingOff: return "Starts when sharing is on";
        // Returns no line at all, so the power saver notice below is skipped too.
        case AwayUnavailableReason::macLocked: return std::nullopt;
        case AwayUnavailableReason::needsAccessibility: return "Needs Accessibility";
        case AwayUnavailableReason::managed:
            return "Your organisation manages this computer’s lock settings — Away mode unavailable";
        case AwayUnavailableReason::onBattery: return "Connect power to use Away mode";
        case AwayUnavailableReason::safeMode: return "Paused after repeated crashes";
        case AwayUnavailableReason::needsRecovery: return "Turn on automatic recovery to use Away mode";
        case AwayUnavailableReason::needsRecoveryRecord:
            return "Couldn’t prepare recovery. Turn Away mode off and on to retry.";
        case AwayUnavailableReason::needsInputMonitoring: return "Couldn’t watch local input — Away mode unavailable";
        }
    }
    if (readout.lowPowerMode) return "Power saver is on";
    return std::nullopt;
}

std::string HostAwayCopy::lockWarningText(const HostLockWarning& warning, bool awayAvailable, const QLocale& locale) {
    // The warning's time is cut to whole seconds and shown as local time of day, without a date.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(warning.at.time_since_epoch()).count();
    const std::string time =
        locale.toString(QDateTime::fromSecsSinceEpoch(seconds).time(), QLocale::ShortFormat).toStdString();
    if (warning.kind == HostLockWarning::Case::screenSaverLocked) {
        return "Your computer’s screen saver locked it at " + time +
               (warning.awayArmed ? " while Away mode was on" : "") +
               ". Unlock it at the computer to reconnect. Morlane keeps your existing security settings.";
    }
    return "Your computer locked at " + time +
           " while sharing, so your phone couldn’t reach it. Morlane can’t unlock it. To stay reachable, keep this "
           "computer awake and unlocked" +
           (awayAvailable ? ", or turn on Away mode." : ".");
}

std::vector<std::string> HostAwayCopy::lockScreenSettingsCommand(const std::string& currentDesktop) {
    std::istringstream names(currentDesktop);
    std::string name;
    // Names are tried from left to right and the first known one wins, with exact case:
    // "ubuntu:GNOME" is decided by "ubuntu". An empty or unknown list falls through to the empty
    // result.
    while (std::getline(names, name, ':')) {
        if (name == "GNOME" || name == "Unity" || name == "ubuntu") return {"gnome-control-center", "privacy"};
        if (name == "KDE") return {"systemsettings", "kcm_screenlocker"};
        if (name == "XFCE") return {"xfce4-screensaver-preferences"};
    }
    return {};
}

bool HostAwayCopy::openLockScreenSettings() {
    const auto command = lockScreenSettingsCommand(qEnvironmentVariable("XDG_CURRENT_DESKTOP").toStdString());
    // An empty vector has no front(), so this has to come before the program name is read.
    if (command.empty()) return false;
    QStringList arguments;
    // Starts at 1 because element 0 is the program. The arguments are passed as a list, so no
    // shell splits or interprets them.
    for (std::size_t i = 1; i < command.size(); ++i) arguments << QString::fromStdString(command[i]);
    return QProcess::startDetached(QString::fromStdString(command.front()), arguments);
}

}  // namespace morlane
