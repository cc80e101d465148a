/*
 * Checks the computer name and the main display against independent sources. The name must be the
 * kernel's while no hostname service is on the bus, and the service's once a mock owns that name.
 * The display must agree with what xrandr lists. Both tests share the X server and bus of
 * sessionServices(), so the order of steps and the cleanup matter.
 */
#include <gtest/gtest.h>

#include <QDBusConnection>

#include <sstream>
#include <string>
#include <unistd.h>

#include "Platform/Session/HostFacts.hpp"
#include "SessionServicesSupport.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using testing::runLoopUntil;
using testing::sessionServices;

TEST(HostFactsIntegration, TheComputerNameIsHostnamedsElseTheKernels) {
    auto& s = sessionServices();
    if (!s.app || !s.bus.running()) GTEST_SKIP() << "needs Xvfb and dbus-daemon";
    auto bus = QDBusConnection::connectToBus(QString::fromStdString(s.bus.address()), QStringLiteral("morlane-hostnamed"));
    // One byte less is offered than the array has, so the text stays terminated even if the name
    // is cut short.
    char kernel[256] = {};
    ASSERT_EQ(::gethostname(kernel, sizeof kernel - 1), 0);
    {
        ComputerName name(bus);  // nobody owns hostnamed's name yet
        ASSERT_TRUE(runLoopUntil([&] { return name.answered(); }));
        EXPECT_EQ(name.name(), kernel);
    }

    const std::string hostnamed = "org.freedesktop.hostname1";
    testing::BusMock mock(s.bus, {hostnamed, "/org/freedesktop/hostname1", hostnamed}, hostnamed);
    ASSERT_TRUE(mock.running());
    ASSERT_TRUE(s.bus.call(hostnamed, "/org/freedesktop/hostname1", "org.freedesktop.DBus.Mock.AddProperties",
                           "org.freedesktop.hostname1 \"{'PrettyHostname': <\\\"Ana's Desk\\\">, 'Hostname': <'ana-desk'>}\""));
    // With both properties set the pretty name wins. Once it is emptied below, this same object
    // must move on to "ana-desk" without being made anew.
    ComputerName name(bus);
    ASSERT_TRUE(runLoopUntil([&] { return name.answered(); }));
    EXPECT_EQ(name.name(), "Ana's Desk");
    ASSERT_TRUE(s.bus.call(hostnamed, "/org/freedesktop/hostname1", "org.freedesktop.DBus.Properties.Set",
                           "org.freedesktop.hostname1 PrettyHostname \"<''>\""));
    EXPECT_TRUE(runLoopUntil([&] { return name.name() == "ana-desk"; }));
}

// The primary monitor as `xrandr --listmonitors` names it: "N: [+]*NAME W/mmxH/mm+X+Y" ('+' marks
// a monitor made for an output, '*' the primary one).
TEST(HostFactsIntegration, TheMainDisplayIsThePrimaryMonitor) {
    auto& s = sessionServices();
    if (!s.x.running()) GTEST_SKIP() << "needs Xvfb";
    int status = -1;
    // The star makes this monitor the primary one: 640 by 400 pixels, 169 by 106 mm, at 320,200.
    s.x.run("xrandr --setmonitor '*morlane-main' 640/169x400/106+320+200 none", &status);
    ASSERT_EQ(status, 0);
    const std::string listed = s.x.run("xrandr --listmonitors | grep -E '^ *[0-9]+: \\+?\\*'");
    const auto main = mainDisplay(s.x.display());
    // Removed before the first assertion on the result, so a failure cannot leave the monitor to
    // later tests.
    s.x.run("xrandr --delmonitor morlane-main");
    ASSERT_TRUE(main.has_value());
    std::istringstream in(listed);
    std::string index, geometry, name;
    in >> index >> name >> geometry;
    ASSERT_FALSE(name.empty()) << listed;
    // Cutting after the star turns "*morlane-main" into "morlane-main", with or without a plus
    // before it.
    EXPECT_EQ(name.substr(name.find('*') + 1), main->name);
    EXPECT_EQ(geometry, std::to_string(main->width) + "/169x" + std::to_string(main->height) + "/106+" +
                            std::to_string(main->x) + "+" + std::to_string(main->y));
    EXPECT_TRUE(main->primary);
    EXPECT_EQ(main->name, "morlane-main");
}

}  // namespace
}  // namespace morlane
