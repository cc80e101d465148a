#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "Platform/Session/LinuxPermissionProbes.hpp"

namespace morlane {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(LinuxPermissionProbes, AccessibilityIsAskedInTheBackgroundAtMostOnceASecond) {
    ManualClock clock;
    std::atomic<int> asked{0};
    std::atomic<bool> answer{false};
    PermissionChecks checks;
    checks.accessibilityBus = [&] {
        ++asked;
        return answer.load();
    };
    LinuxPermissionProbes probes(checks, clock);
    ASSERT_TRUE(eventually([&] { return probes.accessibilityAnswered(); }));
    EXPECT_FALSE(probes.accessibilityAvailable());

    answer = true;
    clock.advance(999ms);
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(probes.accessibilityAvailable());
    clock.advance(1ms);
    EXPECT_FALSE(probes.accessibilityAvailable());  // the cached answer; the refresh is on its way
    ASSERT_TRUE(eventually([&] { return probes.accessibilityAvailable(); }));
    EXPECT_EQ(asked.load(), 2);
}

TEST(LinuxPermissionProbes, ABusThatHangsNeverHoldsTheCaller) {
    ManualClock clock;
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    PermissionChecks checks;
    checks.accessibilityBus = [gate] {
        gate.wait();
        return true;
    };
    LinuxPermissionProbes probes(checks, clock);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(probes.accessibilityAvailable());
        clock.advance(1s);
    }
    EXPECT_FALSE(probes.accessibilityAnswered());
    release.set_value();
    EXPECT_TRUE(eventually([&] { return probes.accessibilityAvailable(); }));
}

TEST(LinuxPermissionProbes, TheDisplayIsReadAgainOnlyWhileItSaysNo) {
    ManualClock clock;
    std::atomic<int> opened{0};
    PermissionChecks checks;
    checks.display = [&]() -> std::optional<DisplayPermissions> {
        // Not reachable at first; then capture without XTest; then everything.
        const int n = ++opened;
        if (n == 1) return std::nullopt;
        if (n == 2) return DisplayPermissions{true, false, {}, {}};
        return DisplayPermissions{true, true, {}, {}};
    };
    LinuxPermissionProbes probes(checks, clock);
    EXPECT_FALSE(probes.screenCaptureAllowed());
    EXPECT_FALSE(probes.inputPostingAllowed());
    ASSERT_TRUE(eventually([&] { return opened.load() == 2; }));  // the first background round
    ASSERT_TRUE(eventually([&] { return probes.screenCaptureAllowed(); }));
    EXPECT_FALSE(probes.inputPostingAllowed());
    clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return probes.inputPostingAllowed(); }));
    for (int i = 0; i < 3; ++i) {
        clock.advance(1s);
        EXPECT_TRUE(probes.screenCaptureAllowed());
    }
    EXPECT_TRUE(eventually([&] { return probes.accessibilityAnswered(); }));
    EXPECT_EQ(opened.load(), 3);
}

TEST(LinuxPermissionProbes, SettingsPanesAreOnlyRemembered) {
    PermissionChecks none;
    LinuxPermissionProbes probes(none);
    EXPECT_FALSE(probes.openSystemSettings("screenRecording"));
    EXPECT_EQ(probes.requestedPane(), "screenRecording");
}

}  // namespace
}  // namespace morlane
