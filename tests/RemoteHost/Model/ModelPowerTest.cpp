/*
 * Runs the model with SystemPowerAssertions over counting backends, to see when it holds the
 * computer and the display awake. PoweredSharing builds a paired, sharing host whose power source
 * the test switches by hand. A test changes the power value or sends a phone action, runs the
 * queued work, and then reads the two counts.
 */
#include <gtest/gtest.h>

#include <QDBusConnection>

#include "ModelTestSupport.hpp"
#include "RemoteHost/Model/SystemPowerAssertions.hpp"

namespace morlane::testing {
namespace MORLANE_FILE_NAMESPACE {

struct Counting {
    int held = 0;
    // Acquiring returns the new count as the id, so the first is 1. Releasing ignores the id and
    // counts down, so one release too many would leave -1 and fail a check for 0. The lambdas keep
    // a pointer to this object, so it must not move afterwards.
    HostKeepAwakeBackend backend() {
        return {[this]() -> std::optional<std::uint32_t> { return ++held; }, [this](std::uint32_t) {
                    --held;
                    return true;
                }};
    }
};

// Changing value tells nobody: the test must also call onChange() on the watch. The first member
// set to false means running on battery.
struct SwitchablePower final : HostPowerSourceReading {
    HostPowerSnapshot value{true, 90, false};
    HostPowerSnapshot snapshot() const override { return value; }
};

// The model over the system assertions (with counting backends) while sharing with keep-awake on.
struct PoweredSharing : ModelHarness {
    Counting system, display;
    std::shared_ptr<SwitchablePower> power = std::make_shared<SwitchablePower>();
    // No bus is opened under this name, so the connection stays unconnected and power changes come
    // from the tests. The watch takes power in its initializer, so power must be declared first.
    std::shared_ptr<HostBatteryWatch> watch =
        std::make_shared<HostBatteryWatch>(power, QDBusConnection(QStringLiteral("morlane-no-bus")));
    PoweredSharing() {
        defaults.set("keepAwakeWhileSharing", true);
        h.storePaired();
        auto modelServices = services.make();
        // Replaces the journal's fake power service before the model is built with it.
        modelServices.power = std::make_shared<SystemPowerAssertions>(system.backend(), display.backend(), watch);
        build(std::move(modelServices));
        listDisplays();
    }
};

TEST(RemoteHostModelPower, KeepAwakeFollowsSharingBatteryAndQuit) {
    {
        PoweredSharing t;
        ASSERT_TRUE(t.m().active());
        EXPECT_EQ(t.system.held, 1);
        EXPECT_TRUE(t.m().keepAwakeActive());
        EXPECT_EQ(t.display.held, 0) << "no phone connected";

        t.power->value = {false, 50, false};
        t.watch->onChange();  // what the watch calls after a power notice changed its value
        t.h.run();
        EXPECT_EQ(t.system.held, 0) << "keep-awake pauses on battery";
        EXPECT_FALSE(t.m().keepAwakeActive());
        EXPECT_TRUE(t.m().onBattery());

        // The charge stays at 50, so the return to mains power alone brings the assertion back.
        t.power->value = {true, 50, false};
        t.watch->onChange();
        t.h.run();
        EXPECT_EQ(t.system.held, 1);

        t.m().stopSharing();
        t.h.run();
        EXPECT_EQ(t.system.held, 0) << "stopping sharing releases";
    }
    {
        // A second host, because the first has already released its assertion and could not show
        // that quitting does so.
        PoweredSharing t;
        EXPECT_EQ(t.system.held, 1);
        t.m().stopForTermination();
        t.h.run();
        EXPECT_EQ(t.system.held, 0) << "quitting releases";
    }
}

// A phone that paused is not looking: the display may sleep again until it resumes.
TEST(RemoteHostModelPower, APausedPhoneDoesNotHoldTheDisplayAwake) {
    PoweredSharing t;
    t.h.registerHost();
    t.h.cloud->deliver(t.h.routeMessage("remote"));
    auto side = t.h.openSession();
    t.h.connectMedia(side);
    ASSERT_TRUE(t.h.c().connected());
    EXPECT_EQ(t.display.held, 1) << "the phone watches";
    // Reads the input epoch anew at each send, so the resume does not carry the one the pause
    // used. The run() lets the effects settle before the counts are read.
    const auto send = [&t](const std::string& word) {
        RemoteAction action;
        action.action = word;
        action.epoch = t.m().inputEpoch();
        t.m().receiveControl(action);
        t.h.run();
    };
    send("pause");
    ASSERT_TRUE(t.m().phonePauseSince());
    EXPECT_EQ(t.display.held, 0) << "paused";
    EXPECT_EQ(t.system.held, 1) << "sharing still keeps the computer awake";
    send("resume");
    ASSERT_FALSE(t.m().phonePauseSince());
    EXPECT_EQ(t.display.held, 1) << "resumed";
}

}  // namespace
}  // namespace morlane::testing
