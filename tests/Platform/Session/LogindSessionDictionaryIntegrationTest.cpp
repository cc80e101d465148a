// The login session's dictionary read from a logind that takes 2 s to find the session
// (python3-dbusmock on a private system bus): the main loop keeps turning meanwhile, the
// dictionary comes once logind has answered, and a lock later shows through the session's
// property changes.

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QTimer>

#include <chrono>
#include <optional>
#include <string>

#include "Foundation/Json.hpp"
#include "Platform/Session/LogindSessionDictionary.hpp"
#include "SessionServicesSupport.hpp"
#include "Support/MainLoopProbe.hpp"
#include "Support/SystemBusSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kSession = "/org/freedesktop/login1/session/slow";

TEST(LogindSessionDictionary, ASlowLogindNeverHoldsTheMainLoop) {
    if (!testing::sessionServices().app) GTEST_SKIP() << "needs Xvfb";
    testing::PrivateSystemBus bus;
    testing::BusMock logind(bus, {kLogind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager"}, kLogind);
    if (!logind.running()) GTEST_SKIP() << "needs dbus-daemon and python3-dbusmock";
    // The manager finds the session after 2 s; the session answers at once.
    ASSERT_TRUE(bus.call(kLogind, "/org/freedesktop/login1", "org.freedesktop.DBus.Mock.AddMethod",
                         std::string("'' GetSession s o \"import time; time.sleep(2); ret = dbus.ObjectPath('") + kSession +
                             "')\""));
    ASSERT_TRUE(bus.call(kLogind, "/org/freedesktop/login1", "org.freedesktop.DBus.Mock.AddObject",
                         std::string(kSession) +
                             " org.freedesktop.login1.Session \"{'Active': <true>, 'LockedHint': <false>}\" '@a(ssss) []'"));
    auto system = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), QStringLiteral("morlane-slow-logind"));
    ASSERT_TRUE(system.isConnected());

    testing::MainLoopProbe probe;
    LogindSessionDictionary session(system, "slow");
    // The couch rules read it on their own schedule; here every 10 ms.
    std::optional<Json> read;
    QTimer asker;
    QObject::connect(&asker, &QTimer::timeout, [&] { read = session.read(); });
    asker.start(10);
    const auto locked = [&] { return read && read->value("CGSSessionScreenIsLocked", false); };

    ASSERT_TRUE(testing::runMainLoopUntil([&] { return read.has_value(); }, 20s))
        << "the session's dictionary, after logind found the session in 2 s";
    EXPECT_EQ(*read, (Json{{"CGSSessionScreenIsLocked", false}, {"kCGSSessionOnConsoleKey", true}}));
    EXPECT_LT(probe.longestMs(), 50.0) << "the longest main-loop turn while logind took 2 s to answer"
        << " (by the clock, with waits for a processor: " << probe.longestByClockMs() << " ms)";

    ASSERT_TRUE(bus.call(kLogind, kSession, "org.freedesktop.DBus.Mock.UpdateProperties",
                         "org.freedesktop.login1.Session \"{'LockedHint': <true>}\""));
    probe.resume();
    EXPECT_TRUE(testing::runMainLoopUntil(locked, 20s)) << "the session's lock in the dictionary";
    EXPECT_LT(probe.longestMs(), 50.0) << "the longest main-loop turn while the lock came"
        << " (by the clock, with waits for a processor: " << probe.longestByClockMs() << " ms)";
}

}  // namespace
}  // namespace morlane
