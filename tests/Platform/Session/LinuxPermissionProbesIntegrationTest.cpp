#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "Platform/Session/LinuxPermissionProbes.hpp"
#include "Support/CommandSupport.hpp"
#include "Support/XvfbSupport.hpp"

namespace morlane {
namespace {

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

}  // namespace
}  // namespace morlane
