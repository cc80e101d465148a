/*
 * Drives LinuxDesktopEvents with real X requests and D-Bus messages and checks which handlers run,
 * in which order. Each test starts the events with a recorder that turns every handler call into a
 * string, causes a change, runs the event loop until enough strings have arrived and compares the
 * whole list. The X server and the private bus are shared by the tests, so each must cope with or
 * undo what others leave there. Where the steps come as a table, a running list of expected
 * strings grows with them, so that a late or extra call shows up in the next comparison.
 */
#include <gtest/gtest.h>

#include <QDBusConnection>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Platform/Session/LinuxDesktopEvents.hpp"
#include "SessionServicesSupport.hpp"

#include <QDBusConnectionInterface>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;
using Events = std::vector<std::string>;

using testing::runLoopUntil;
testing::SessionServices& services() { return testing::sessionServices(); }
bool waitFor(const std::function<bool()>& done) { return runLoopUntil(done); }

// Every handler writes its name (and the session state where it matters) into `events`.
DesktopEvents::Handlers recorder(Events& events, const DesktopEvents& source) {
    // The inner function copies the name, since the parameter is gone once add returns. The list
    // is held by reference and must still exist whenever a handler runs.
    auto add = [&events](std::string name) { return [&events, name] { events.push_back(name); }; };
    DesktopEvents::Handlers h;
    h.systemWillSleep = add("willSleep");
    h.systemDidWake = add("didWake");
    // The state is read inside the handler, so the recorded text shows that sessionState() had
    // already changed when the handler was called.
    h.sessionResigned = [&] { events.push_back(std::string("resigned active=") + (source.sessionState().active ? "1" : "0")); };
    h.sessionActivated = [&] { events.push_back(std::string("activated active=") + (source.sessionState().active ? "1" : "0")); };
    h.displaysSlept = add("displaysSlept");
    h.displaysWoke = add("displaysWoke");
    h.screenLocked = [&] { events.push_back(std::string("locked locked=") + (source.sessionState().locked ? "1" : "0")); };
    h.screenUnlocked = [&] { events.push_back(std::string("unlocked locked=") + (source.sessionState().locked ? "1" : "0")); };
    h.screenSaverStarted = add("saverStarted");
    h.screenSaverStopped = add("saverStopped");
    h.screenParametersChanged = add("screens");
    h.applicationActivated = [&events](std::optional<pid_t> pid) {
        events.push_back("app " + (pid ? std::to_string(*pid) : std::string("unknown")));
    };
    h.ownApplicationActivated = add("own");
    return h;
}

class LinuxDesktopEventsIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp() also keeps the test body from running, so the tests need not check for
        // the X server themselves.
        if (!services().x.running() || !services().app) GTEST_SKIP() << "needs Xvfb";
    }

    std::unique_ptr<LinuxDesktopEvents> makeEvents(QDBusConnection system,
                                                   QDBusConnection session = QDBusConnection(QStringLiteral("morlane-none"))) {
        // The default session argument names a connection that is not opened here, so it is a
        // disconnected one. Tests pass the same kind of connection as the system bus when they do
        // not need logind.
        LinuxDesktopEventsOptions options;
        options.display = services().x.display();
        options.sessionId = "morlane1";
        options.screenSettle = 1000ms;  // generous on a loaded machine: one change, one call
        // Without a session bus the screen saver is the X server's.
        return std::make_unique<LinuxDesktopEvents>(std::move(system), std::move(session), options);
    }
};

TEST_F(LinuxDesktopEventsIntegration, SleepTheLockAndUserSwitchingFollowLogind) {
    auto& s = services();
    if (!s.logind || !s.logind->running()) GTEST_SKIP() << "needs dbus-daemon and python3-dbusmock";
    auto system = QDBusConnection::connectToBus(QString::fromStdString(s.bus.address()), QStringLiteral("morlane-system"));
    ASSERT_TRUE(system.isConnected());
    auto events = makeEvents(system);
    Events seen;
    events->start(recorder(seen, *events));
    // The steps must wait for this: a signal sent before the session is being followed would be
    // missed, and the first comparison would fail.
    ASSERT_TRUE(waitFor([&] { return events->sessionFollowed(); }));
    EXPECT_EQ(events->sessionState(), (DesktopEvents::SessionState{true, false}));

    const testing::MockLogind& logind = *s.logind;
    struct Step {
        const char* what;
        std::function<bool()> act;
        Events adds;  // a step that adds nothing is checked by the next one's exact list
    };
    // Lock and hint are two routes to one state, and only a change of that state is reported.
    // While the hint is on, Lock and Unlock add nothing, so the list holds six entries after "hint
    // off": sleep, wake and two pairs of locked and unlocked. Had the Unlock under the hint been
    // reported, the comparison after "hint off" would find the extra entry.
    const Step steps[] = {
        {"sleep", [&] { return logind.prepareForSleep(true); }, {"willSleep"}},
        {"wake", [&] { return logind.prepareForSleep(false); }, {"didWake"}},
        {"Lock", [&] { return logind.lock(); }, {"locked locked=1"}},
        {"Unlock", [&] { return logind.unlock(); }, {"unlocked locked=0"}},
        {"hint on", [&] { return logind.setLockedHint(true); }, {"locked locked=1"}},
        {"Lock under the hint", [&] { return logind.lock(); }, {}},
        {"Unlock under the hint", [&] { return logind.unlock(); }, {}},
        {"hint off", [&] { return logind.setLockedHint(false); }, {"unlocked locked=0"}},
        {"switched away", [&] { return logind.setActive(false); }, {"resigned active=0"}},
        {"switched back", [&] { return logind.setActive(true); }, {"activated active=1"}},
    };
    Events expected;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_TRUE(step.act());
        if (step.adds.empty()) continue;
        expected.insert(expected.end(), step.adds.begin(), step.adds.end());
        // The wait accepts more entries than expected, so that a surplus call fails the comparison
        // and does not run into the time limit.
        EXPECT_TRUE(waitFor([&] { return seen.size() >= expected.size(); }));
        EXPECT_EQ(seen, expected);
    }
    events->stop();
    // Sent after stop(), a sleep and a wake must leave the list as it was; the pass of the event
    // loop gives a wrongly delivered call the chance to show.
    ASSERT_TRUE(logind.prepareForSleep(true));
    ASSERT_TRUE(logind.prepareForSleep(false));
    QCoreApplication::processEvents();
    EXPECT_EQ(seen, expected);
}

TEST_F(LinuxDesktopEventsIntegration, DisplaySleepFollowsTheXScreenSaver) {
    auto events = makeEvents(QDBusConnection(QStringLiteral("morlane-none")));
    Events seen;
    events->start(recorder(seen, *events));
    const auto& x = services().x;
    int status = -1;
    // Forces the X screen saver on without waiting for its timeout. With no screen saver service
    // on a session bus, this one change counts both as the saver starting and as the displays
    // going to sleep, in that order.
    x.run("xset s activate", &status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(waitFor([&] { return seen.size() >= 2; }));
    EXPECT_EQ(seen, (Events{"saverStarted", "displaysSlept"}));
    x.run("xset s reset", &status);
    ASSERT_TRUE(waitFor([&] { return seen.size() >= 4; }));
    EXPECT_EQ(seen, (Events{"saverStarted", "displaysSlept", "saverStopped", "displaysWoke"}));

    const auto idle = events->idleSeconds();
    ASSERT_TRUE(idle.has_value());
    // Only a plausible range is checked, as the exact idle time depends on how long the steps
    // before took.
    EXPECT_GE(*idle, 0.0);
    EXPECT_LT(*idle, 600.0);
}

// With org.freedesktop.ScreenSaver on the session bus (imitated here on the private bus), the
// screen saver is that service's and the X screen saver only sleeps and wakes the displays.
TEST_F(LinuxDesktopEventsIntegration, TheScreenSaverServiceTakesOverTheScreenSaver) {
    auto& s = services();
    if (!s.bus.running()) GTEST_SKIP() << "needs dbus-daemon";
    const std::string name = "org.freedesktop.ScreenSaver";
    const std::string path = "/org/freedesktop/ScreenSaver";
    testing::BusMock saver(s.bus, {name, path, name}, name);
    ASSERT_TRUE(saver.running());
    auto session = QDBusConnection::connectToBus(QString::fromStdString(s.bus.address()), QStringLiteral("morlane-saver"));
    auto events = makeEvents(QDBusConnection(QStringLiteral("morlane-none")), session);
    Events seen;
    events->start(recorder(seen, *events));
    // A round trip on the same connection: the bus has taken the subscriptions made at the start.
    ASSERT_TRUE(session.interface()->isServiceRegistered(QString::fromStdString(name)).value());
    // Has the mock send the signal; for true the arguments read org.freedesktop.ScreenSaver
    // ActiveChanged b '[<true>]'. The result only tells whether the call to the mock went through,
    // not whether the signal was received.
    auto activeChanged = [&](bool on) {
        return s.bus.call(name, path, "org.freedesktop.DBus.Mock.EmitSignal",
                          name + " ActiveChanged b '[<" + (on ? "true" : "false") + ">]'")
            .has_value();
    };
    const auto& x = services().x;
    struct Step {
        const char* what;
        std::function<bool()> act;
        Events adds;
    };
    // The X steps give one entry each here, where they give two without the service. Their actions
    // return true whatever xset does, so a failed command shows only as a missing entry.
    const Step steps[] = {
        {"service on", [&] { return activeChanged(true); }, {"saverStarted"}},
        {"X saver on", [&] { return x.run("xset s activate"), true; }, {"displaysSlept"}},
        {"X saver off", [&] { return x.run("xset s reset"), true; }, {"displaysWoke"}},
        {"service off", [&] { return activeChanged(false); }, {"saverStopped"}},
    };
    Events expected;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_TRUE(step.act());
        expected.insert(expected.end(), step.adds.begin(), step.adds.end());
        EXPECT_TRUE(waitFor([&] { return seen.size() >= expected.size(); }));
        EXPECT_EQ(seen, expected);
    }
    events->stop();
}

TEST_F(LinuxDesktopEventsIntegration, AMonitorChangeIsOneScreenParametersCall) {
    // Changes an earlier test made are already in the socket: Qt takes them in before the start.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    auto events = makeEvents(QDBusConnection(QStringLiteral("morlane-none")));
    Events seen;
    events->start(recorder(seen, *events));
    const auto& x = services().x;
    int status = -1;
    x.run("xrandr --setmonitor morlane-left 640/169x800/211+0+0 none", &status);
    ASSERT_EQ(status, 0);
    // The first call must arrive before the quiet period is measured. The two seconds watched
    // after it are twice the settle time of 1000 ms set in makeEvents(), long enough for a second
    // call to show itself.
    ASSERT_TRUE(waitFor([&] { return !seen.empty(); }));
    // Everything of the burst has settled into that one call: nothing follows.
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(seen, (Events{"screens"}));

    // Removing the monitor is a change of its own after the first has settled, so it brings
    // exactly one more call. It also gives the shared server back without the extra monitor.
    x.run("xrandr --delmonitor morlane-left", &status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(waitFor([&] { return seen.size() >= 2; }));
    EXPECT_EQ(seen, (Events{"screens", "screens"}));
}

TEST_F(LinuxDesktopEventsIntegration, TheFrontApplicationIsNamedByItsWindowsPid) {
    // A connection of the test's own, which plays the window manager's part by setting the active
    // window on the root window.
    Display* display = XOpenDisplay(services().x.display().c_str());
    ASSERT_NE(display, nullptr);
    const Window root = DefaultRootWindow(display);
    const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    // The pid is a long because Xlib takes format 32 data as an array of longs, even where a long
    // has 64 bits. Without a pid the property is left off, which is the case that must read as
    // unknown.
    auto window = [&](std::optional<long> pid) {
        const Window w = XCreateSimpleWindow(display, root, 0, 0, 10, 10, 0, 0, 0);
        if (pid) XChangeProperty(display, w, pidAtom, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&*pid), 1);
        return w;
    };
    // XSync() waits until the server has handled the request, so the property is set when this
    // returns. Window is an unsigned long and so fits format 32 as it is.
    auto activate = [&](Window w) {
        XChangeProperty(display, root, active, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&w), 1);
        XSync(display, False);
    };
    const Window other = window(4242);
    const Window otherAgain = window(4242);
    const Window ours = window(::getpid());
    const Window unnamed = window(std::nullopt);
    activate(other);  // in front before the start: the starting point, not a change

    auto events = makeEvents(QDBusConnection(QStringLiteral("morlane-none")));
    Events seen;
    events->start(recorder(seen, *events));
    struct Step {
        Window window;
        Events adds;
    };
    // What counts is the application and not the window: going from one window with pid 4242 to
    // the other adds nothing. The window without a pid still counts as a change, and coming back
    // to our own is reported again.
    const Step steps[] = {
        {ours, {"own"}},
        {other, {"app 4242"}},
        {otherAgain, {}},  // another window of the same application
        {unnamed, {"app unknown"}},
        {ours, {"own"}},
    };
    Events expected;
    for (const auto& step : steps) {
        activate(step.window);
        // There is nothing to wait for here, so a wrong call for this step is caught by the exact
        // list of the next one.
        if (step.adds.empty()) continue;
        expected.insert(expected.end(), step.adds.begin(), step.adds.end());
        EXPECT_TRUE(waitFor([&] { return seen.size() >= expected.size(); }));
        EXPECT_EQ(seen, expected);
    }
    events->stop();
    XCloseDisplay(display);
}

}  // namespace
}  // namespace morlane
