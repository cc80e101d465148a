#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>

#include "Platform/Session/LinuxPermissionProbes.hpp"
#include "Support/CommandSupport.hpp"
#include "Support/SystemBusSupport.hpp"
#include "Support/XvfbSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

// The live probes against what independent tools read: xdpyinfo's extension list of a private
// Xvfb, and gdbus asking the session bus for the accessibility bus's address.
TEST(LinuxPermissionProbesIntegration, LiveAnswersMatchTheDisplayAndTheBus) {
    testing::PrivateXServer x(640, 480);
    if (!x.running()) GTEST_SKIP() << "needs Xvfb";
    int status = -1;
    const std::string extensions = x.run("xdpyinfo -queryExtensions", &status);
    ASSERT_EQ(status, 0);
    auto has = [&](const char* name) { return extensions.find(std::string("    ") + name + "  ") != std::string::npos; };

    bool busAnswers = false;
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) {
        testing::runCommand("gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus "
                            "--method org.a11y.Bus.GetAddress >/dev/null 2>&1",
                            &status);
        busAnswers = status == 0;
    }

    ManualClock clock;
    LinuxPermissionProbes probes(PermissionChecks::live(x.display(), 5.0), clock);
    EXPECT_EQ(probes.screenCaptureAllowed(), has("MIT-SHM") && has("Composite"));
    EXPECT_EQ(probes.inputPostingAllowed(), has("XTEST"));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!probes.accessibilityAnswered() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(probes.accessibilityAnswered());
    EXPECT_EQ(probes.accessibilityAvailable(), busAnswers);
}

// The connections this process holds on `bus`, as the bus itself lists them (gdbus asks).
int ownConnections(const testing::PrivateSystemBus& bus) {
    const auto names = bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames");
    if (!names) return -1;
    int own = 0;
    const std::regex unique("':[0-9.]+'");
    for (auto it = std::sregex_iterator(names->begin(), names->end(), unique); it != std::sregex_iterator(); ++it) {
        const auto pid = bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus.GetConnectionUnixProcessID", it->str());
        if (pid && pid->find("uint32 " + std::to_string(::getpid()) + ",") != std::string::npos) ++own;
    }
    return own;
}

// The check runs once a second for as long as the host runs: it keeps one connection to the
// accessibility bus and asks it again, and when that bus goes and another comes, it says no and
// then finds the new one. A private dbus-daemon stands in for the accessibility bus.
TEST(LinuxPermissionProbesIntegration, TheAccessibilityCheckKeepsOneConnectionAndFollowsANewBus) {
    const char* saved = std::getenv("AT_SPI_BUS_ADDRESS");
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    struct Restore {
        const std::optional<std::string>& value;
        ~Restore() { value ? ::setenv("AT_SPI_BUS_ADDRESS", value->c_str(), 1) : ::unsetenv("AT_SPI_BUS_ADDRESS"); }
    } restore{previous};

    auto bus = std::make_unique<testing::PrivateSystemBus>();
    if (!bus->running()) GTEST_SKIP() << "needs dbus-daemon";
    ::setenv("AT_SPI_BUS_ADDRESS", bus->address().c_str(), 1);
    const PermissionChecks checks = PermissionChecks::live({}, 5.0);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(checks.accessibilityBus()) << "check " << i;
    EXPECT_EQ(ownConnections(*bus), 1) << "four checks share one connection, still open";

    bus.reset();
    EXPECT_FALSE(checks.accessibilityBus()) << "the bus is gone";

    bus = std::make_unique<testing::PrivateSystemBus>();
    ASSERT_TRUE(bus->running());
    ::setenv("AT_SPI_BUS_ADDRESS", bus->address().c_str(), 1);
    EXPECT_TRUE(checks.accessibilityBus()) << "the new bus answers";
    EXPECT_TRUE(checks.accessibilityBus());
    EXPECT_EQ(ownConnections(*bus), 1);
}

}  // namespace
}  // namespace morlane
