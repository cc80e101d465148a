/*
 * Checks on private D-Bus daemons that a lock request goes to logind first and to the screen saver
 * when logind is absent, and that the locked state follows logind's LockedHint. The mocks record
 * the calls they receive, and the test reads those records back to see who was asked. The blocks
 * share the buses and the logind mock, so their order matters: the refused case has to come before
 * any real lock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "Platform/Session/LinuxScreenLocker.hpp"
#include "Support/SystemBusSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

// Needed where a change reaches the locker through its watch, some time after the hint was set.
bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The calls a dbusmock object received, as gdbus prints them.
std::string callsOf(const testing::PrivateSystemBus& bus, const std::string& name, const std::string& path) {
    // A failed bus call reads as an empty record, so a check that expects a Lock call then fails.
    return bus.call(name, path, "org.freedesktop.DBus.Mock.GetCalls").value_or("");
}

// Every bus here is private: python3-dbusmock's logind with session c1, and a second bus standing
// in for the session bus with a mocked screen saver.
TEST(LinuxScreenLockerIntegration, LocksThroughLogindElseTheScreenSaverAndFollowsLockedHint) {
    testing::PrivateSystemBus system;
    testing::PrivateSystemBus session;
    ASSERT_TRUE(system.running() && session.running());
    testing::MockLogind logind(system, "c1");
    ASSERT_TRUE(logind.running());

    LinuxScreenLocker::Options options;
    options.systemBus = system.address();
    options.sessionBus = session.address();
    options.sessionId = "c1";
    options.refused = false;

    {
        SCOPED_TRACE("refused: nothing is asked");
        auto refused = options;
        refused.refused = true;
        EXPECT_FALSE(LinuxScreenLocker(refused).requestLock());
        // The quotes match gdbus's way of printing strings, so only the whole name Lock counts and
        // not a longer one such as LockedHint.
        EXPECT_EQ(callsOf(system, "org.freedesktop.login1", logind.sessionPath()).find("'Lock'"), std::string::npos);
    }
    {
        SCOPED_TRACE("logind locks session c1");
        LinuxScreenLocker locker(options);
        EXPECT_TRUE(locker.requestLock());
        EXPECT_NE(callsOf(system, "org.freedesktop.login1", logind.sessionPath()).find("'Lock'"), std::string::npos);

        EXPECT_FALSE(locker.isLocked()) << "read on demand";
        // From here the state comes from the watch, so each hint change below is awaited instead
        // of read once.
        ASSERT_TRUE(locker.startWatch());
        EXPECT_FALSE(locker.isLocked());
        ASSERT_TRUE(logind.setLockedHint(true));
        EXPECT_TRUE(waitFor([&] { return locker.isLocked(); }));
        ASSERT_TRUE(logind.setLockedHint(false));
        EXPECT_TRUE(waitFor([&] { return !locker.isLocked(); }));
        locker.stopWatch();
        // The watch last saw false, so a true answer now can only come from a fresh read.
        ASSERT_TRUE(logind.setLockedHint(true));
        EXPECT_TRUE(locker.isLocked()) << "read on demand after the watch";
    }
    {
        SCOPED_TRACE("no logind, no screen saver: refused");
        auto elsewhere = options;
        // Nobody owns logind's name on the session bus, so using its address as the system bus
        // gives a running bus without logind.
        elsewhere.systemBus = session.address();
        EXPECT_FALSE(LinuxScreenLocker(elsewhere).requestLock());

        SCOPED_TRACE("no logind: the screen saver locks");
        testing::BusMock saver(session,
                               {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver"},
                               "org.freedesktop.ScreenSaver");
        ASSERT_TRUE(saver.running());
        // The mock object offers Lock only after this call, so it must come before the request.
        ASSERT_TRUE(session.call("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                 "org.freedesktop.DBus.Mock.AddMethod", "'' Lock '' '' ''"));
        EXPECT_TRUE(LinuxScreenLocker(elsewhere).requestLock());
        EXPECT_NE(callsOf(session, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver").find("'Lock'"),
                  std::string::npos);
    }
}

}  // namespace
}  // namespace morlane
