#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "Platform/Power/KeepAwake.hpp"
#include "Platform/Power/LinuxPowerConditions.hpp"
#include "Platform/Power/UPowerPowerReading.hpp"
#include "RemoteHost/Vitals/MacVitalsMonitor.hpp"
#include "RemoteHost/Vitals/SharedPowerVitalsSources.hpp"
#include "Support/SystemBusSupport.hpp"

// The host's one power reading against python3-dbusmock's UPower and power-profiles-daemon on a
// private system bus: a laptop charging from a USB-C source is on external power for keep-awake
// and "ac" in the vitals record alike, unplugging reaches both, and the power-saver profile is
// low-power mode for the load samples and the vitals.

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

const std::string kUPower = "org.freedesktop.UPower";
const std::string kMock = "org.freedesktop.DBus.Mock";
const std::string kUsbC = "/org/freedesktop/UPower/devices/line_power_ucsi_source_psy_USBC000o001";

// Runs the event loop until `done`, at most 30 s; the failure names what was awaited.
::testing::AssertionResult waitFor(const char* what, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return ::testing::AssertionFailure() << "timed out waiting for " << what;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return ::testing::AssertionSuccess();
}

bool haveMock() { return std::system("/usr/bin/python3 -c 'import dbusmock' >/dev/null 2>&1") == 0; }

TEST(PowerReadingIntegration, UsbCPowerAndPowerSaverReachKeepAwakeLoadAndVitals) {
    ASSERT_TRUE(haveMock()) << "python3-dbusmock is part of the bootstrap";
    int argc = 1;
    char name[] = "power";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    testing::PrivateSystemBus bus;
    ASSERT_TRUE(bus.running()) << "needs dbus-daemon";
    auto connection = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), QStringLiteral("power"));

    // Started before UPower runs: the kernel's supplies (none here) stand in until it appears.
    auto reading = std::make_shared<UPowerPowerReading>(connection, PowerSupplyReader("/nonexistent"));
    reading->start();
    EXPECT_FALSE(reading->fromUPower());
    EXPECT_TRUE(reading->supplies().empty());

    testing::BusMock upower(bus, {"--template", "upower"}, kUPower);
    ASSERT_TRUE(upower.running());
    const std::string devices = "/org/freedesktop/UPower";
    ASSERT_TRUE(bus.call(kUPower, devices, kMock + ".AddChargingBattery", "BAT0 'Laptop battery' 60.0 3600"));
    // UPower lists a USB-C power source as line power.
    ASSERT_TRUE(bus.call(kUPower, devices, kMock + ".AddObject",
                         "'" + kUsbC + "' org.freedesktop.UPower.Device "
                         "\"{'Type': <uint32 1>, 'Online': <true>, 'PowerSupply': <true>, "
                         "'NativePath': <'ucsi-source-psy-USBC000:001'>}\" '@a(ssss) []'"));
    ASSERT_TRUE(bus.call(kUPower, devices, kMock + ".EmitSignal",
                         "org.freedesktop.UPower DeviceAdded o \"[<objectpath '" + kUsbC + "'>]\""));
    ASSERT_TRUE(waitFor("UPower's battery and USB-C source in the reading",
                        [&] { return reading->fromUPower() && reading->supplies().size() == 2; }));

    HostBatteryWatch battery(reading, connection);
    int batteryChanges = 0;
    battery.onChange = [&] { ++batteryChanges; };
    EXPECT_TRUE(battery.start());
    EXPECT_FALSE(battery.onBattery());
    EXPECT_EQ(reading->snapshot(), (HostPowerSnapshot{true, 60, false}));

    LinuxVitalsSources::Roots roots;
    roots.proc = roots.powerSupply = roots.thermal = "/nonexistent";
    SharedPowerVitalsSources vitals(std::make_shared<LinuxVitalsSources>(roots), reading);
    vitals.start();
    EXPECT_EQ(vitals.readPower(), (MacPowerReading{"ac", 60, true})) << "the power field on USB-C power";

    // Unplugged: the source goes off line and the battery discharges.
    const auto generation = vitals.powerGeneration();
    ASSERT_TRUE(bus.call(kUPower, devices, kMock + ".SetDeviceProperties",
                         "'" + kUsbC + "' \"{'Online': <false>}\""));
    ASSERT_TRUE(bus.call(kUPower, devices, kMock + ".SetDeviceProperties",
                         "'/org/freedesktop/UPower/devices/BAT0' \"{'State': <uint32 2>}\""));
    ASSERT_TRUE(waitFor("keep-awake's battery watch to see the unplugging", [&] { return battery.onBattery(); }));
    EXPECT_GE(batteryChanges, 1);
    ASSERT_TRUE(waitFor("the discharging battery in the reading",
                        [&] { return vitals.readPower() == MacPowerReading{"battery", 60, false}; }));
    EXPECT_GT(vitals.powerGeneration(), generation) << "the vitals re-read the power after a change";

    // power-profiles-daemon's power-saver is low-power mode everywhere the reading goes.
    LinuxPowerConditions conditions(ThermalZones("/nonexistent"), [reading] { return reading->powerSaver(); });
    EXPECT_FALSE(conditions.lowPowerMode());
    EXPECT_FALSE(vitals.lowPowerMode());
    testing::BusMock profiles(bus, {"--template", "power_profiles_daemon"}, "net.hadess.PowerProfiles");
    ASSERT_TRUE(profiles.running());
    ASSERT_TRUE(bus.call("net.hadess.PowerProfiles", "/net/hadess/PowerProfiles", "org.freedesktop.DBus.Properties.Set",
                         "net.hadess.PowerProfiles ActiveProfile \"<'power-saver'>\""));
    ASSERT_TRUE(waitFor("the power-saver profile in the reading", [&] { return reading->powerSaver(); }));
    EXPECT_TRUE(conditions.lowPowerMode());
    EXPECT_TRUE(vitals.lowPowerMode());
    EXPECT_TRUE(reading->snapshot().lowPowerMode) << "away mode's snapshot";
    vitals.stop();
}

}  // namespace
}  // namespace morlane
