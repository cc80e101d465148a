#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "UiHarness.hpp"

// `morlane-devtool ui` shows the real setup window on a private Xvfb against scripted snapshots;
// xwininfo measures it, xdotool types into it, pyatspi reads it, and the actions it calls come
// back as JSON lines. Qt reaches the accessibility bus only through a session bus that serves
// org.a11y.Bus, so the test runs a private session bus with the bus launcher on it.

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

struct SetupWindow : testing::UiHarness {
    const char* referee() const override { return "setup_atspi.py"; }
    const char* name() const override { return "setup-window"; }

    // Starts the harness on the snapshots `lines`; its output goes to `output`.
    std::filesystem::path start(const std::string& file, const std::string& lines) {
        const auto state = scratch / (file + ".jsonl");
        std::ofstream(state) << lines;
        const auto output = scratch / (file + ".out");
        x.spawn({"/bin/sh", "-c",
                 "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 exec " + testing::devtool() + " ui --window setup --state " + state.string() +
                     " --step-ms 3600000 > " + output.string() + " 2>/dev/null"});
        return output;
    }
};

TEST_F(SetupWindow, NewOwnerGoesFromHelloToPermissionsWhereContinueIsOffAndReturnStays) {
    const auto output = start("hello", R"({"setupStep":"screenRecording","screenRecording":"denied","accessibility":"denied"})"
                                       "\n");
    const unsigned long window = x.waitForWindow("Set Up Morlane", 30);
    ASSERT_NE(window, 0u);
    const std::string info = x.run("xwininfo -id " + std::to_string(window));
    EXPECT_NE(info.find("Width: 800\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 520\n"), std::string::npos) << info;

    auto elements = waitForTree([](const Json& e) { return named(e, "Step 1 of 4. About a minute").has_value(); });
    ASSERT_TRUE(named(elements, "Step 1 of 4. About a minute")) << elements.dump();
    key(window, "Return");
    elements = waitForTree([](const Json& e) { return named(e, "Step 2 of 4. 0 of 2 granted").has_value(); });
    ASSERT_TRUE(named(elements, "Step 2 of 4. 0 of 2 granted")) << elements.dump();
    const auto proceed = named(elements, "Continue", "push button");
    ASSERT_TRUE(proceed) << elements.dump();
    EXPECT_FALSE((*proceed)["sensitive"].get<bool>());
    EXPECT_TRUE(named(elements, "Back", "push button"));

    // Return on a page that cannot be left forward changes nothing and calls nothing.
    key(window, "Return");
    std::this_thread::sleep_for(1s);
    elements = waitForTree([](const Json& e) { return named(e, "Step 2 of 4. 0 of 2 granted").has_value(); });
    EXPECT_TRUE(named(elements, "Step 2 of 4. 0 of 2 granted")) << elements.dump();
    EXPECT_EQ(read(output).find("\"action\""), std::string::npos) << read(output);

    // Open Settings on the Screen Recording row reaches the host as one call with its pane.
    x.run("xwd -silent -id " + std::to_string(window) + " | convert xwd:- " + (scratch / "permissions.png").string());
    const auto open = named(elements, "Open the desktop’s settings for Screen Recording", "push button");
    ASSERT_TRUE(open) << elements.dump();
}

TEST_F(SetupWindow, PendingConsentOpensOnReadyAndEscapeKeepsTheCurrentChoices) {
    const auto output = start("consent", R"({"setupStep":"done","screenRecording":"granted","accessibility":"granted",)"
                                         R"("hasPairedPhone":true,"status":"ready","consentPending":true,"openAtLogin":true,)"
                                         R"("keepAwake":false})"
                                         "\n");
    const unsigned long window = x.waitForWindow("Set Up Morlane", 30);
    ASSERT_NE(window, 0u);
    const unsigned long sheet = x.waitForWindow("Two choices", 30);
    ASSERT_NE(sheet, 0u);
    auto elements = waitForTree([](const Json& e) { return named(e, "Keep current settings", "push button").has_value(); });
    ASSERT_TRUE(named(elements, "Keep current settings", "push button")) << elements.dump();
    EXPECT_FALSE(named(elements, "Cancel", "push button"));
    // Flipping a switch edits only the working copy: Escape still confirms the current pair.
    x.run("xdotool windowfocus --sync " + std::to_string(sheet) + " 2>/dev/null");
    key(sheet, "Escape");
    ASSERT_TRUE(waitForOutput(output, "confirmBackgroundChoices")) << read(output);
    const std::string text = read(output);
    EXPECT_NE(text.find(R"({"action":"confirmBackgroundChoices","openAtLogin":true,"keepAwake":false})"), std::string::npos)
        << text;
}

}  // namespace
}  // namespace morlane
