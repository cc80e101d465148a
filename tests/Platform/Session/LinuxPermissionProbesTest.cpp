/*
 * Checks how display extensions and the session type become permission answers, and how the probes
 * cache those answers and refresh them in the background. Each probe test puts its own lambdas
 * into PermissionChecks, moves time with a ManualClock, and can hold a background check on a
 * promise until the test has read the earlier answer. Background work runs in real time, so its
 * results are awaited by polling.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "Platform/Session/LinuxPermissionProbes.hpp"

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

// Polls against the real clock, since a ManualClock stands still while a background check
// finishes. The condition is tried before the deadline is looked at, so one that already holds
// returns without sleeping.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(DisplayPermissionFacts, EveryCaptureAndPostingNeedDeniesWithAReason) {
    const DisplayExtensions all{true, true, true, true, true, true, true};
    struct Case {
        const char* what;
        DisplayExtensions extensions;
        const char* session;
        bool capture;
        bool posting;
        const char* reasonNames;  // in the denied fact's reason
    };
    // Clears one flag on a copy of the full set, so a denial in that row can only come from the
    // named extension.
    auto without = [&](bool DisplayExtensions::*field) {
        DisplayExtensions e = all;
        e.*field = false;
        return e;
    };
    const Case cases[] = {
        {"everything", all, "x11", true, true, ""},
        {"no session type", all, "", true, true, ""},
        {"MIT-SHM", without(&DisplayExtensions::mitShm), "x11", false, true, "MIT-SHM"},
        {"Composite", without(&DisplayExtensions::composite), "x11", false, true, "Composite"},
        {"DAMAGE", without(&DisplayExtensions::damage), "x11", false, true, "DAMAGE"},
        {"XFIXES", without(&DisplayExtensions::xfixes), "x11", false, true, "XFIXES"},
        {"RANDR", without(&DisplayExtensions::randr), "x11", false, true, "RANDR"},
        {"Wayland", all, "wayland", false, true, "Wayland"},
        {"XTEST", without(&DisplayExtensions::xtest), "x11", true, false, "XTEST"},
        {"XInput 2", without(&DisplayExtensions::xinput2), "x11", true, false, "XInput 2"},
    };
    for (const auto& c : cases) {
        const auto found = displayPermissions(c.extensions, c.session);
        EXPECT_EQ(found.screenCapture, c.capture) << c.what;
        EXPECT_EQ(found.inputPosting, c.posting) << c.what;
        // A reason is present exactly when its fact is denied. For XTEST, capture is true with no
        // reason, while posting is false and its reason names XTEST.
        EXPECT_EQ(found.screenCaptureReason.empty(), c.capture) << c.what;
        EXPECT_EQ(found.inputPostingReason.empty(), c.posting) << c.what;
        // No row denies both facts, so the joined text holds at most one reason and one search
        // serves either fact.
        const std::string reason = found.screenCaptureReason + found.inputPostingReason;
        EXPECT_NE(reason.find(c.reasonNames), std::string::npos) << c.what << ": " << reason;
    }
    // Two missing extensions must both appear in one reason, joined by "and".
    DisplayExtensions two = all;
    two.damage = false;
    two.randr = false;
    EXPECT_NE(displayPermissions(two, "x11").screenCaptureReason.find("DAMAGE and RANDR"), std::string::npos);
}

TEST(LinuxPermissionProbes, AccessibilityIsAskedInTheBackgroundAtMostOnceASecond) {
    ManualClock clock;
    std::atomic<int> asked{0};
    std::atomic<bool> answer{false};
    // The second ask waits until the test has read the cached answer.
    std::promise<void> release;
    // A shared_future can be copied, so the lambda that captures it by value can be copied too.
    std::shared_future<void> released = release.get_future().share();
    PermissionChecks checks;
    checks.accessibilityBus = [&asked, &answer, released] {
        if (++asked == 2) released.wait();
        return answer.load();
    };
    LinuxPermissionProbes probes(checks, clock);
    // The first ask must finish before the answer turns true, or it could already read true.
    ASSERT_TRUE(eventually([&] { return probes.accessibilityAnswered(); }));
    EXPECT_FALSE(probes.accessibilityAvailable());

    answer = true;
    // At 999 ms the first answer is still fresh, so fifty reads return the old false; one more
    // millisecond reaches the full second.
    clock.advance(999ms);
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(probes.accessibilityAvailable());
    clock.advance(1ms);
    EXPECT_FALSE(probes.accessibilityAvailable());  // the cached answer; the refresh is on its way
    release.set_value();
    ASSERT_TRUE(eventually([&] { return probes.accessibilityAvailable(); }));
    // The manual clock stays at 1000 ms while the line above polls, so those repeated reads must
    // not cause a third ask.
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
    // Each turn makes another second pass while the first check still hangs, and the reads must
    // still return at once.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(probes.accessibilityAvailable());
        clock.advance(1s);
    }
    // Tells "no answer yet" apart from a real no, which accessibilityAvailable() alone cannot do.
    EXPECT_FALSE(probes.accessibilityAnswered());
    release.set_value();
    EXPECT_TRUE(eventually([&] { return probes.accessibilityAvailable(); }));
}

TEST(LinuxPermissionProbes, TheDisplayIsReadAgainOnlyWhileItSaysNo) {
    ManualClock clock;
    std::atomic<int> opened{0};
    // The background round waits until the first answers were read, so a slow test thread
    // cannot see its answer instead.
    std::promise<void> firstAnswersRead;
    std::shared_future<void> gate = firstAnswersRead.get_future().share();
    PermissionChecks checks;
    // Counts openings to script three rounds: nothing, capture only, then both.
    checks.display = [&opened, gate]() -> std::optional<DisplayPermissions> {
        // Not reachable at first; then capture without XTest; then everything.
        const int n = ++opened;
        if (n == 1) return std::nullopt;
        if (n == 2) {
            gate.wait();
            return DisplayPermissions{true, false, {}, {}};
        }
        return DisplayPermissions{true, true, {}, {}};
    };
    LinuxPermissionProbes probes(checks, clock);
    EXPECT_FALSE(probes.screenCaptureAllowed());
    EXPECT_FALSE(probes.inputPostingAllowed());
    firstAnswersRead.set_value();
    // The count rises before the gate is waited on, so reaching 2 does not mean the answer has
    // arrived; the next line waits for that.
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
    // Once the third opening allows both facts, three more seconds of reads must not open the
    // display again.
    EXPECT_EQ(opened.load(), 3);
}

// Neither check is set here, and the probes must still be usable.
TEST(LinuxPermissionProbes, SettingsPanesAreOnlyRemembered) {
    PermissionChecks none;
    LinuxPermissionProbes probes(none);
    EXPECT_FALSE(probes.openSystemSettings("screenRecording"));
    EXPECT_EQ(probes.requestedPane(), "screenRecording");
}

}  // namespace
}  // namespace morlane
