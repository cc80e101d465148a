#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>

#include <chrono>
#include <functional>

#include "RemoteHost/Vitals/UPowerVitalsWatch.hpp"
#include "Support/SystemBusSupport.hpp"

namespace morlane {
namespace {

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
        UPowerVitalsWatch none(connection);
        EXPECT_EQ(none.generation(), 0);
        EXPECT_FALSE(none.batteryWarning()) << "absent without UPower";
    }

    const std::string service = "org.freedesktop.UPower";
    testing::BusMock upower(bus, {"--template", "upower"}, service);
    ASSERT_TRUE(upower.running());
    UPowerVitalsWatch watch(connection);
    EXPECT_EQ(watch.batteryWarning(), 1);

    const std::string display = "/org/freedesktop/UPower/devices/DisplayDevice";
    struct Step {
        unsigned level;
        std::int64_t warning;
    };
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

}  // namespace
}  // namespace morlane
