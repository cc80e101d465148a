/*
 * Runs the UPower watch against a mocked UPower on a private system bus. One test changes the
 * warning level step by step and waits for the watch's generation to rise; the other freezes the
 * mock's process and measures how long the main loop is held. Answers and signals arrive through
 * the Qt event loop, so a test has to keep it turning while it waits.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QTimer>

#include <csignal>

#include <chrono>
#include <functional>
#include <memory>

#include "RemoteHost/Vitals/UPowerVitalsWatch.hpp"
#include "Support/MainLoopProbe.hpp"
#include "Support/SystemBusSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// Checks the condition before the clock, so one that already holds returns true without a turn of
// the loop. The steady clock keeps the 30 s limit from moving with the system time.
bool runLoopUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

TEST(UPowerVitalsWatch, GenerationAndWarningFollowUPower) {
    int argc = 1;
    char name[] = "vitals";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    testing::PrivateSystemBus bus;
    if (!bus.running()) GTEST_SKIP() << "needs dbus-daemon";
    auto connection = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), QStringLiteral("vitals"));
    {
        // Made and destroyed before the mock starts, so this watch sees a bus with no UPower.
        UPowerVitalsWatch none(connection);
        EXPECT_EQ(none.generation(), 0);
        EXPECT_FALSE(none.batteryWarning()) << "absent without UPower";
    }

    const std::string service = "org.freedesktop.UPower";
    testing::BusMock upower(bus, {"--template", "upower"}, service);
    ASSERT_TRUE(upower.running());
    UPowerVitalsWatch watch(connection);
    EXPECT_TRUE(runLoopUntil([&] { return watch.batteryWarning() == 1; })) << "UPower's first answer";

    const std::string display = "/org/freedesktop/UPower/devices/DisplayDevice";
    struct Step {
        unsigned level;
        std::int64_t warning;
    };
    // Levels 4 and 5 both give 3, and 2 and 1 both give 1, so in two steps the warning does not
    // change. The loop therefore waits for the generation, which must rise all the same; a wait
    // for the warning would pass on the old value.
    const Step steps[] = {{3, 2}, {4, 3}, {5, 3}, {2, 1}, {1, 1}};
    std::int64_t seen = watch.generation();
    for (const auto& step : steps) {
        SCOPED_TRACE(step.level);
        ASSERT_TRUE(bus.call(service, display, "org.freedesktop.DBus.Properties.Set",
                             "org.freedesktop.UPower.Device WarningLevel '<uint32 " + std::to_string(step.level) + ">'"));
        ASSERT_TRUE(runLoopUntil([&] { return watch.generation() > seen; }));
        seen = watch.generation();
        EXPECT_EQ(watch.batteryWarning(), step.warning);
    }
}

// A capture starts (and with it the watch) while UPower takes 2 s to answer: the main loop keeps
// turning and the warning comes with the answer.
TEST(UPowerVitalsWatch, AUPowerThatAnswersLateNeverHoldsTheMainLoop) {
    int argc = 1;
    char name[] = "vitals";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    testing::PrivateSystemBus bus;
    if (!bus.running()) GTEST_SKIP() << "needs dbus-daemon";
    auto connection = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), QStringLiteral("vitals-late"));
    testing::BusMock upower(bus, {"--template", "upower"}, "org.freedesktop.UPower");
    ASSERT_TRUE(upower.running());

    // Stopped, UPower answers nothing until it goes on 2 s later.
    ASSERT_EQ(::kill(upower.pid(), SIGSTOP), 0);
    testing::MainLoopProbe probe;
    std::unique_ptr<UPowerVitalsWatch> watch;
    // Created from a timer, so the constructor runs inside the main loop and a blocking call in it
    // would show in the probe. Until then watch is null, which the condition below tests for.
    QTimer::singleShot(20, [&] { watch = std::make_unique<UPowerVitalsWatch>(connection, 10'000); });
    QTimer::singleShot(2000, [&] { ::kill(upower.pid(), SIGCONT); });
    const bool answered =
        testing::runMainLoopUntil([&] { return watch && watch->batteryWarning() == 1; }, std::chrono::seconds(30));
    ::kill(upower.pid(), SIGCONT);
    EXPECT_TRUE(answered) << "the warning from UPower's late answer";
    // A call that waited for the answer would hold one turn from about 20 ms to 2000 ms, some 1980
    // ms and far above this limit.
    EXPECT_LT(probe.longestMs(), 50.0) << "the longest main-loop turn while UPower took 2 s to answer"
        << " (by the clock, with waits for a processor: " << probe.longestByClockMs() << " ms)";
}

}  // namespace
}  // namespace morlane
