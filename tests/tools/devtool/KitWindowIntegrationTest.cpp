#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Foundation/Json.hpp"
#include "Support/AccessibilityBusSupport.hpp"
#include "Support/CommandSupport.hpp"
#include "Support/XvfbSupport.hpp"

// `morlane-devtool kit --window` on a private Xvfb, read through AT-SPI by pyatspi and clicked by
// xdotool. Qt 6.4 reaches the accessibility bus only through a session bus that serves
// org.a11y.Bus (it ignores AT_SPI_BUS_ADDRESS), so the test runs a private session bus with the
// accessibility bus launcher on it.

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

std::string devtool() { return std::string(MORLANE_BINARY_DIR) + "/tools/devtool/morlane-devtool"; }
std::string referee() { return std::string(MORLANE_SOURCE_DIR) + "/tests/tools/devtool/data/kit_atspi.py"; }

struct KitWindow : ::testing::Test {
    testing::PrivateXServer x{1280, 800};
    std::optional<testing::PrivateAccessibilityBus> accessibility;
    std::filesystem::path output;

    void SetUp() override {
        if (!x.running()) GTEST_SKIP() << "Xvfb is not available";
        if (!testing::PrivateAccessibilityBus::available()) GTEST_SKIP() << "at-spi2-core or python3-pyatspi is missing";
        accessibility.emplace(x);
        ASSERT_TRUE(accessibility->running());
        output = std::filesystem::path(MORLANE_BINARY_DIR) / "test-scratch" / ("kit-window-" + std::to_string(getpid()));
        std::filesystem::create_directories(output.parent_path());
        x.spawn({"/bin/sh", "-c", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 exec " + devtool() + " kit --window > " + output.string()});
    }

    void TearDown() override {
        accessibility.reset();
    }

    Json tree() const {
        const std::string out = x.run("/usr/bin/python3 " + referee() + " morlane-devtool 2>/dev/null");
        try {
            return parseJson(out);
        } catch (const std::exception&) {
            return Json::array();
        }
    }

    // The gallery's toggle row of `title` (the section's switches share titles, not descriptions).
    static std::optional<Json> toggleRow(const Json& elements, const std::string& title) {
        for (const auto& e : elements)
            if (e["name"] == title && e["description"] == "Applies to the next session.") return e;
        return std::nullopt;
    }

    template <typename Predicate>
    Json waitForTree(Predicate done, std::chrono::seconds deadline = 30s) const {
        const auto until = std::chrono::steady_clock::now() + deadline;
        Json elements = tree();
        while (!done(elements) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(200ms);
            elements = tree();
        }
        return elements;
    }
};

TEST_F(KitWindow, ControlsAreNamedElementsAndARowClickedBesideItsSwitchFlips) {
    Json elements = waitForTree([](const Json& e) { return toggleRow(e, "Allow control").has_value(); });
    ASSERT_TRUE(toggleRow(elements, "Allow control")) << elements.dump();

    // Buttons: push buttons named by their titles, with nothing inside.
    for (const char* title : {"Continue", "Open Settings", "Stop Sharing", "Not now", "Learn more", "Get Started"}) {
        SCOPED_TRACE(title);
        bool found = false;
        for (const auto& e : elements) {
            if (e["name"] != title) continue;
            found = true;
            EXPECT_EQ(e["role"], "push button");
            EXPECT_EQ(e["children"], 0);
        }
        EXPECT_TRUE(found);
    }
    // No decoration: every element is a container, a heading, a control or a named label.
    for (const auto& e : elements) {
        const std::string role = e["role"];
        EXPECT_TRUE(role == "filler" || role == "heading" || role == "push button" || role == "check box" ||
                    role == "label")
            << e.dump();
        if (role != "filler") {
            EXPECT_NE(e["name"], "") << e.dump();
        }
    }

    const Json row = *toggleRow(elements, "Allow control");
    EXPECT_EQ(row["role"], "check box");
    EXPECT_EQ(row["children"], 0);
    EXPECT_EQ(row["checked"], false);
    // Click the spacer between the title and the switch: the row flips, and again.
    const int x0 = row["extents"][0], y0 = row["extents"][1], w = row["extents"][2], h = row["extents"][3];
    const std::string click = "xdotool mousemove " + std::to_string(x0 + w - 40 - 12 - 6) + " " + std::to_string(y0 + h / 2) + " click 1";
    for (bool expected : {true, false}) {
        x.run(click);
        elements = waitForTree([&](const Json& e) {
            const auto r = toggleRow(e, "Allow control");
            return r && (*r)["checked"] == expected;
        });
        const auto now = toggleRow(elements, "Allow control");
        ASSERT_TRUE(now);
        EXPECT_EQ((*now)["checked"], expected);
    }
    std::ifstream lines(output);
    std::string all((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find(R"({"event":"toggled","on":true,"title":"Allow control"})"), std::string::npos) << all;
}

}  // namespace
}  // namespace morlane
