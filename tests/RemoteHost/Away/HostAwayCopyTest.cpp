/*
 * Checks the texts that the host shows about away mode and screen locks, and the decision which
 * lock deserves a warning. Most tests are tables that put a readout, warning or tracker next to
 * the exact expected result. Times are built from one fixed moment and passed in, so the results
 * do not depend on when the tests run. HostLockWarningTracker decides whether there is a warning,
 * and HostAwayCopy::lockWarningText() then words it.
 */
#include <gtest/gtest.h>

#include <QDateTime>

#include <chrono>
#include <cmath>
#include <limits>

#include "RemoteHost/Away/HostAwayCopy.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using Date = HostAwayReadout::Date;
using std::chrono::milliseconds;

// Part seconds are rounded up, so 299.2 becomes 300 and shows as 5:00, and 0:00 appears only when
// no time is left. Minutes are not split into hours. Negative values, NaN and infinity give 0:00.
// A huge finite value is capped before it is turned into an integer: the last row is 2^62 seconds,
// split into minutes and seconds.
TEST(HostAwayCopy, Countdown) {
    const struct {
        double seconds;
        const char* text;
    } cases[] = {{299.2, "5:00"}, {-3, "0:00"}, {59.01, "1:00"}, {std::nan(""), "0:00"}, {3600, "60:00"},
                 {65, "1:05"},    {0, "0:00"},  {-0.4, "0:00"},  {std::numeric_limits<double>::infinity(), "0:00"},
                 {1e300, "76861433640456465:04"}};
    for (const auto& c : cases) EXPECT_EQ(HostAwayCopy::countdown(c.seconds), c.text) << c.seconds;
}

TEST(HostAwayCopy, WarningLines) {
    using U = AwayUnavailableReason;
    const Date now{std::chrono::seconds(1'800'000'000)};
    HostAwayReadout base;
    // Away mode has to be both available and enabled before a reason or the power saver gets a
    // line, so the rows start from there and switch one off where needed.
    base.available = base.enabled = true;
    struct Case {
        const char* name;
        HostAwayReadout readout;
        std::optional<std::string> line;
    };
    // Changes a copy, so no row affects base or another row.
    auto make = [&](auto change) {
        auto r = base;
        change(r);
        return r;
    };
    const Case cases[] = {
        {"battery countdown", make([&](auto& r) { r.batteryEndsAt = now + milliseconds(299'500); }),
         "On battery — Away mode ends in 5:00"},
        {"battery wins over a reason", make([&](auto& r) {
             // 1000 ms left gives 0:01. The running countdown is shown instead of the text for the
             // reason set beside it.
             r.batteryEndsAt = now + milliseconds(1'000);
             r.unavailable = U::onBattery;
         }),
         "On battery — Away mode ends in 0:01"},
        {"not available", make([](auto& r) {
             r.available = false;
             r.unavailable = U::sharingOff;
         }),
         std::nullopt},
        {"not enabled", make([](auto& r) {
             // Power saver alone would give a line; it is set to show that a disabled away mode
             // stays silent.
             r.enabled = false;
             r.lowPowerMode = true;
         }),
         std::nullopt},
        {"sharingOff", make([](auto& r) { r.unavailable = U::sharingOff; }), "Starts when sharing is on"},
        {"macLocked", make([](auto& r) {
             // This reason has no text of its own, and it also holds back the power saver line
             // that would otherwise follow.
             r.unavailable = U::macLocked;
             r.lowPowerMode = true;
         }),
         std::nullopt},
        {"needsAccessibility", make([](auto& r) { r.unavailable = U::needsAccessibility; }), "Needs Accessibility"},
        {"managed", make([](auto& r) { r.unavailable = U::managed; }),
         "Your organisation manages this computer’s lock settings — Away mode unavailable"},
        {"onBattery", make([](auto& r) { r.unavailable = U::onBattery; }), "Connect power to use Away mode"},
        {"safeMode", make([](auto& r) { r.unavailable = U::safeMode; }), "Paused after repeated crashes"},
        {"needsRecovery", make([](auto& r) { r.unavailable = U::needsRecovery; }),
         "Turn on automatic recovery to use Away mode"},
        {"needsRecoveryRecord", make([](auto& r) { r.unavailable = U::needsRecoveryRecord; }),
         "Couldn’t prepare recovery. Turn Away mode off and on to retry."},
        {"needsInputMonitoring", make([](auto& r) { r.unavailable = U::needsInputMonitoring; }),
         "Couldn’t watch local input — Away mode unavailable"},
        {"low power", make([](auto& r) { r.lowPowerMode = true; }), "Power saver is on"},
        {"nothing to say", base, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(HostAwayCopy::warningLine(c.readout, now), c.line) << c.name;
}

TEST(HostAwayCopy, LockWarningTexts) {
    const Date at{std::chrono::seconds(1'800'000'000)};
    const QLocale locale(QLocale::English, QLocale::UnitedKingdom);
    // Formats the expected time with the same locale and the local time zone, so the test passes
    // in any zone.
    const std::string time =
        locale.toString(QDateTime::fromSecsSinceEpoch(1'800'000'000).time(), QLocale::ShortFormat).toStdString();
    // With an empty time, a text that left the time out could still match.
    ASSERT_FALSE(time.empty());
    // Advice to turn on away mode is added only to the warning about a lock while sharing. The
    // last row has it available too, but a screen saver warning doesn't mention it.
    const struct {
        HostLockWarning warning;
        bool awayAvailable;
        std::string text;
    } cases[] = {
        {HostLockWarning::lockedWhileSharing(at), false,
         "Your computer locked at " + time +
             " while sharing, so your phone couldn’t reach it. Morlane can’t unlock it. To stay reachable, keep this "
             "computer awake and unlocked."},
        {HostLockWarning::lockedWhileSharing(at), true,
         "Your computer locked at " + time +
             " while sharing, so your phone couldn’t reach it. Morlane can’t unlock it. To stay reachable, keep this "
             "computer awake and unlocked, or turn on Away mode."},
        {HostLockWarning::screenSaverLocked(at, true), false,
         "Your computer’s screen saver locked it at " + time +
             " while Away mode was on. Unlock it at the computer to reconnect. Morlane keeps your existing security "
             "settings."},
        {HostLockWarning::screenSaverLocked(at, false), true,
         "Your computer’s screen saver locked it at " + time +
             ". Unlock it at the computer to reconnect. Morlane keeps your existing security settings."},
    };
    for (const auto& c : cases) EXPECT_EQ(HostAwayCopy::lockWarningText(c.warning, c.awayAvailable, locale), c.text);
}

// A lock is worth a warning only while sharing and when away mode didn't ask for it. A running
// screen saver explains it even at idle 0; without one, at least 30 s of idle time are needed,
// since a shorter time suggests that the user locked it.
TEST(HostLockWarningTracker, TellsScreenSaverLocksFromOthers) {
    const Date now{std::chrono::seconds(1'800'000'000)};
    HostLockWarningTracker saverOn;
    saverOn.screenSaverStarted(12);
    const HostLockWarningTracker saverOff;
    const struct {
        const char* name;
        // The rows refer to the two trackers above instead of copying them. screenLocked() is
        // called through a const reference and so can't change what the next row sees.
        const HostLockWarningTracker& tracker;
        bool sharing, requested, armed;
        double idle;
        std::optional<HostLockWarning> warning;
    } cases[] = {
        {"screen saver, away armed", saverOn, true, false, true, 0, HostLockWarning::screenSaverLocked(now, true)},
        {"screen saver, sharing off", saverOn, false, false, false, 100, std::nullopt},
        {"away asked for the lock", saverOn, true, true, true, 100, std::nullopt},
        {"idle 30 s", saverOff, true, false, false, 30, HostLockWarning::lockedWhileSharing(now)},
        {"idle 29.9 s", saverOff, true, false, false, 29.9, std::nullopt},
        {"negative idle counts as 0", saverOff, true, false, false, -50, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.tracker.screenLocked(c.sharing, c.requested, c.armed, c.idle, now), c.warning) << c.name;
    }
}

TEST(HostAwayCopy, LockScreenSettingsByDesktop) {
    using V = std::vector<std::string>;
    // The desktop name may be a list split by colons, and one known entry is enough. An unknown
    // desktop gives an empty command. The extra parentheses keep the macro from splitting its
    // arguments at the comma inside the braces.
    EXPECT_EQ(HostAwayCopy::lockScreenSettingsCommand("ubuntu:GNOME"), (V{"gnome-control-center", "privacy"}));
    EXPECT_EQ(HostAwayCopy::lockScreenSettingsCommand("KDE"), (V{"systemsettings", "kcm_screenlocker"}));
    EXPECT_EQ(HostAwayCopy::lockScreenSettingsCommand("XFCE"), (V{"xfce4-screensaver-preferences"}));
    EXPECT_EQ(HostAwayCopy::lockScreenSettingsCommand("i3"), V{});
    EXPECT_EQ(HostAwayCopy::lockScreenSettingsCommand(""), V{});
}

}  // namespace
}  // namespace morlane
