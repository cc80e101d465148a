/*
 * Runs one long scenario over a real D-Bus connection. The bus, the mock portal and the
 * environment variable come first, then the application and the windows, then signals whose effect
 * is awaited while the event loop runs. Later steps lean on earlier ones: the dot and the spinner
 * must be seen moving before motion is reduced, or their standing still would prove nothing.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdlib>
#include <functional>
#include <string>

#include "Foundation/ManualExecutor.hpp"
#include "RemoteHost/Views/HostArt.hpp"
#include "RemoteHost/Views/HostPopover.hpp"
#include "RemoteHost/Views/HostSetupParts.hpp"
#include "RemoteHost/Views/HostSetupWindow.hpp"
#include "Support/CommandSupport.hpp"
#include "Support/SystemBusSupport.hpp"
#include "ViewsTestSupport.hpp"

// The desktop's Reduce Motion, as python3-dbusmock's desktop portal answers and signals it on a
// private session bus, followed live by the popover and the setup window that were made before
// the desktop answered.

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// Polls the condition and runs the event loop in between, because bus signals, timers and repaints
// are delivered only there. A condition that already holds returns at once without handling
// events; otherwise it gives up with false after the time limit.
bool waitFor(const std::function<bool()>& condition, int milliseconds = 20000) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > milliseconds) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

HostViewState live() {
    HostViewState s;
    s.status = HostStatus::controlling;
    s.setupStep = HostSetupStep::done;
    s.hasPairedPhone = true;
    s.phoneName = "Your iPhone";
    s.session = "Direct · 60 fps · 23 ms network RTT";
    return s;
}

TEST(MotionPreference, ThePopoverAndTheSetupWindowFollowTheDesktopLive) {
    // Prints y only when the import succeeds, so a machine without the module skips before any bus
    // is started.
    if (testing::runCommand("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null && echo y") != "y\n")
        GTEST_SKIP() << "python3-dbusmock is missing";
    testing::PrivateSystemBus session;  // stands in for the session bus of this process
    ASSERT_TRUE(session.running());
    testing::BusMock portal(session,
                            {"org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings"},
                            "org.freedesktop.portal.Desktop");
    ASSERT_TRUE(portal.running());
    // Makes Read answer 0 for whatever setting is asked, so the scenario starts with motion
    // allowed and no preference for a light or dark look.
    ASSERT_TRUE(session.call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Mock.AddMethod",
                             "org.freedesktop.portal.Settings Read ss v 'ret = dbus.UInt32(0, variant_level=1)'"));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session.address().c_str(), 1);
    // The bus address is already in the environment here, ahead of the application and widgets,
    // because a session bus connection looks it up when it is opened.
    testing::offscreenApplication();

    ManualExecutor executor;
    HostPopoverView popover(live(), HostActions{});
    popover.show();
    HostSetupWindow setup(HostViewState{}, HostSetupPage::hello, HostActions{}, executor);
    setup.show();
    ASSERT_TRUE(waitFor([&] { return setup.breathing(); })) << "waited for the setup window's dot to breathe";
    // A permission row waiting for its switch turns its spinner.
    HostViewState waiting;
    waiting.screenRecordingSettingsOpened = true;
    HostSetupWindow permissions(waiting, HostSetupPage::permissions, HostActions{}, executor);
    permissions.show();
    // Widgets replaced during that build are deleted now, so the search below cannot pick a
    // spinner that is about to go.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the page's first build
    HostSetupParts::HostSpinner* spinner = nullptr;
    for (auto* s : permissions.findChildren<HostSetupParts::HostSpinner*>())
        if (s->isVisible()) spinner = s;
    ASSERT_NE(spinner, nullptr);
    // A changed angle shows real movement, which the spinning flag alone would not.
    const int angle = spinner->angle();
    EXPECT_TRUE(waitFor([&] { return spinner->angle() != angle; })) << "waited for the spinner to turn";

    // Emits SettingChanged with namespace, key and value. For "reduced-motion" and 1 the arguments
    // end in <'reduced-motion'>, <uint32 1>. The result says only that the mock took the call, so
    // callers still wait for the preference to change.
    const auto appearance = [&](const std::string& key, int value) {
        return session
            .call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Mock.EmitSignal",
                  "org.freedesktop.portal.Settings SettingChanged ssv \"[<'org.freedesktop.appearance'>, <'" + key + "'>, "
                  "<uint32 " + std::to_string(value) + ">]\"")
            .has_value();
    };
    const auto reducedMotion = [&](int value) { return appearance("reduced-motion", value); };
    ASSERT_TRUE(reducedMotion(1));
    // Waiting for the shared preference first separates a signal that never arrived from a widget
    // that ignored it.
    ASSERT_TRUE(waitFor([] { return HostMotionPreferences::shared().reduceMotion(); })) << "waited for the portal's signal";
    EXPECT_TRUE(waitFor([&] { return !setup.breathing(); })) << "waited for the breathing to stop";
    EXPECT_TRUE(waitFor([&] { return !spinner->spinning(); })) << "waited for the spinner to stand still";
    // Leaving live plays no power-down: the strip draws under Reduce Motion now.
    HostViewState paused = live();
    paused.status = HostStatus::paused;
    paused.pausedUntil = 900000000;
    popover.setState(paused);
    EXPECT_EQ(popover.strip()->powerDowns(), 0);
    EXPECT_FALSE(popover.strip()->lingerLive());

    ASSERT_TRUE(reducedMotion(0));
    ASSERT_TRUE(waitFor([] { return !HostMotionPreferences::shared().reduceMotion(); })) << "waited for the portal's signal";
    EXPECT_TRUE(waitFor([&] { return setup.breathing(); })) << "waited for the breathing to start again";
    EXPECT_TRUE(waitFor([&] { return spinner->spinning(); })) << "waited for the spinner to turn again";
    // The same step from live to paused, now with motion allowed, counts one power-down. The total
    // is 1 because the earlier pause added none.
    popover.setState(live());
    popover.setState(paused);
    EXPECT_EQ(popover.strip()->powerDowns(), 1);

    // The desktop's light or dark look, live (the tray mark takes its ink from it).
    EXPECT_FALSE(HostMotionPreferences::shared().prefersLight());
    // In the portal's color-scheme setting 2 asks for light and 1 for dark. Light goes first so
    // that the return to dark is a visible change.
    ASSERT_TRUE(appearance("color-scheme", 2));
    EXPECT_TRUE(waitFor([] { return HostMotionPreferences::shared().prefersLight(); })) << "waited for the light look";
    ASSERT_TRUE(appearance("color-scheme", 1));
    EXPECT_TRUE(waitFor([] { return !HostMotionPreferences::shared().prefersLight(); })) << "waited for the dark look";
}

}  // namespace
}  // namespace morlane
