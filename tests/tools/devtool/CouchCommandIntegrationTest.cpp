#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Foundation/Json.hpp"
#include "DevtoolCommandSupport.hpp"
#include "Support/AccessibilityBusSupport.hpp"
#include "Support/CommandSupport.hpp"
#include "Support/SystemBusSupport.hpp"
#include "Support/XvfbSupport.hpp"

// `morlane-devtool couch panel|facts` against independent referees: the panel on a private Xvfb
// with openbox read back by xwininfo, xprop, xdotool, xwd and AT-SPI (pyatspi); the facts
// against busctl on python3-dbusmock's logind and against xrandr's monitors.

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

const char* const kSentence = "iPhone is steering this computer \u00b7 Couch mode, no picture shared";

using testing::devtool;
std::string data(const std::string& name) { return std::string(MORLANE_SOURCE_DIR) + "/tests/tools/devtool/data/" + name; }

using testing::waitFor;

using testing::jsonLines;

std::optional<Json> lineWith(const std::filesystem::path& path, const std::string& event) {
    for (const auto& l : jsonLines(path))
        if (l.value("event", "") == event) return l;
    return std::nullopt;
}

int xwininfoValue(const std::string& info, const std::string& label) {
    const auto at = info.find(label);
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + label.size());
}

std::filesystem::path scratch(const std::string& name) {
    auto folder = std::filesystem::path(MORLANE_BINARY_DIR) / "test-scratch" / (name + "-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    return folder;
}

// The panel over a full-screen GTK3 window under openbox, with an accessibility bus. Qt 6.4 finds
// the accessibility bus only through a session bus that serves org.a11y.Bus: a private one.
struct CouchPanelDesktop : ::testing::Test {
    testing::PrivateXServer x{1280, 800};
    std::optional<testing::PrivateAccessibilityBus> accessibility;

    void SetUp() override {
        if (!x.running()) GTEST_SKIP() << "Xvfb is not available";
        if (!testing::PrivateAccessibilityBus::available()) GTEST_SKIP() << "at-spi2-core or python3-pyatspi is missing";
        if (testing::runCommand("command -v openbox >/dev/null && command -v xdotool >/dev/null && echo y") != "y\n")
            GTEST_SKIP() << "openbox or xdotool is missing";
        accessibility.emplace(x);
        ASSERT_TRUE(accessibility->running());
        x.spawn({"openbox", "--sm-disable"});
        ASSERT_TRUE(waitFor([&] { return x.run("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") != std::string::npos; }, 30s));
    }

    void TearDown() override {
        accessibility.reset();
    }

    std::string names() const { return x.run("/usr/bin/python3 " + data("couch_atspi.py") + " names 2>/dev/null"); }
};

TEST_F(CouchPanelDesktop, AboveAFullScreenWindowItTakesNeitherFocusNorClicks) {
    x.spawn({"/usr/bin/python3", data("couch_below.py")});
    ASSERT_NE(x.waitForWindow("Couch below", 30), 0u);
    ASSERT_TRUE(waitFor([&] { return names().find("clicks 0") != std::string::npos; }, 30s));
    const std::string focusBefore = x.run("xdotool getwindowfocus");

    const auto folder = scratch("couch-panel");
    const auto output = folder / "panel.jsonl";
    // Three shows 2 s apart: up for 7 s, then hidden 3 s after the last one.
    const pid_t panel = x.spawn({"/bin/sh", "-c",
                                 "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 exec " + devtool() +
                                     " couch panel --shows 3 > " + output.string() + " 2>/dev/null"});
    ASSERT_GT(panel, 0);
    ASSERT_NE(x.waitForWindow("Morlane Couch mode", 30), 0u);
    // AT-SPI finds the sentence.
    EXPECT_TRUE(waitFor([&] { return names().find(kSentence) != std::string::npos; }, 6s))
        << x.run("/usr/bin/python3 " + data("couch_atspi.py") + " names 2>&1");

    // Placed by the X11 formula: centred, its top 15 % of the screen's height down.
    const std::string info = x.run("xwininfo -name 'Morlane Couch mode'");
    const int left = xwininfoValue(info, "Absolute upper-left X:");
    const int top = xwininfoValue(info, "Absolute upper-left Y:");
    const int width = xwininfoValue(info, "Width:");
    const int height = xwininfoValue(info, "Height:");
    EXPECT_GT(width, 300) << info;
    EXPECT_NEAR(left, (1280 - width) / 2.0, 0.5) << info;
    EXPECT_EQ(top, 120) << info;

    // On every workspace and above other windows, a notification.
    const std::string props = x.run("xprop -name 'Morlane Couch mode' _NET_WM_STATE _NET_WM_DESKTOP _NET_WM_WINDOW_TYPE");
    EXPECT_NE(props.find("_NET_WM_STATE_STICKY"), std::string::npos) << props;
    EXPECT_NE(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props;
    EXPECT_NE(props.find("_NET_WM_DESKTOP(CARDINAL) = 4294967295"), std::string::npos) << props;
    EXPECT_NE(props.find("_NET_WM_WINDOW_TYPE_NOTIFICATION"), std::string::npos) << props;
    EXPECT_EQ(x.run("xdotool getwindowfocus"), focusBefore) << "the panel took no focus";

    // Over the full-screen window the panel's own dark fill shows, beside the light button (the
    // screenshot is kept for the eye, ImageMagick reads it).
    const auto screenshot = folder / "couch-panel.png";
    x.run("xwd -root -silent | convert xwd:- " + screenshot.string());
    const auto luma = [&](int px, int py) {
        return std::atof(testing::runCommand("convert " + screenshot.string() + " -crop 4x4+" + std::to_string(px) + "+" +
                                             std::to_string(py) + " +repage -colorspace Gray -format '%[fx:255*mean]' info:")
                             .c_str());
    };
    const int midY = top + height / 2;
    EXPECT_LT(luma(left + 5, midY - 2), 60) << "the panel's fill (22, 22, 22)";
    EXPECT_GT(luma(left - 40, midY - 2), 120) << "the button below";

    // A click at the panel's centre reaches the button below.
    x.run("xdotool mousemove " + std::to_string(left + width / 2) + " " + std::to_string(midY) + " click 1");
    EXPECT_TRUE(waitFor([&] { return names().find("clicks 1") != std::string::npos; }, 30s)) << names();

    // Hidden 3 s after the last show (its own clock; the window is unmapped then).
    ASSERT_TRUE(waitFor([&] { return lineWith(output, "hidden").has_value(); }, 30s));
    const auto hidden = *lineWith(output, "hidden");
    EXPECT_GE(hidden.at("afterMs").get<double>(), 3000);
    EXPECT_LE(hidden.at("afterMs").get<double>(), 3300);
    int shownAgain = 0;
    for (const auto& l : jsonLines(output)) shownAgain += l.value("event", "") == "shownAgain" ? 1 : 0;
    EXPECT_EQ(shownAgain, 2);
}

// The login session as logind tells it: the facts agree with busctl; without the bus, locked.
TEST(CouchFacts, TheSessionComesFromLogind) {
    testing::PrivateSystemBus bus;
    if (!bus.running()) GTEST_SKIP() << "dbus-daemon is not available";
    testing::MockLogind logind(bus, "morlane7");
    if (!logind.running()) GTEST_SKIP() << "python3-dbusmock is not available";
    const auto facts = [&](const std::string& address) {
        const std::string out = testing::runCommand("DBUS_SYSTEM_BUS_ADDRESS='" + address + "' XDG_SESSION_ID=morlane7 DISPLAY= " +
                                                    devtool() + " couch facts 2>/dev/null");
        return parseJson(out);
    };
    const auto busctl = [&](const std::string& property) {
        // "b true" or "b false"
        return testing::runCommand("busctl --address='" + bus.address() + "' get-property org.freedesktop.login1 " +
                                   logind.sessionPath() + " org.freedesktop.login1.Session " + property) == "b true\n";
    };
    struct Case {
        const char* name;
        bool (testing::MockLogind::*change)(bool) const;
        bool value;
    };
    const Case cases[] = {
        {"unlocked, active", nullptr, false},
        {"locked", &testing::MockLogind::setLockedHint, true},
        {"locked and switched away", &testing::MockLogind::setActive, false},
        {"unlocked, switched away", &testing::MockLogind::setLockedHint, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.change) {
            ASSERT_TRUE((logind.*c.change)(c.value));
        }
        const Json f = facts(bus.address());
        ASSERT_TRUE(f.at("session").is_object()) << f.dump();
        const bool locked = busctl("LockedHint");
        const bool active = busctl("Active");
        EXPECT_EQ(f.at("session").at("locked"), locked) << f.dump();
        EXPECT_EQ(f.at("session").at("onConsole"), active) << f.dump();
        EXPECT_EQ(f.at("snapshot").at("locked"), locked);
        EXPECT_EQ(f.at("snapshot").at("onConsole"), active);
    }
    const Json gone = facts("unix:path=" + (scratch("couch-nobus") / "none").string());
    EXPECT_TRUE(gone.at("session").is_null()) << gone.dump();
    EXPECT_EQ(gone.at("snapshot"), (Json{{"locked", true}, {"onConsole", false}}));
}

// Two monitors made with xrandr: the couch rectangles are xrandr's monitors, the primary first,
// in points from the primary's corner.
TEST(CouchFacts, TheDisplaysAreTheMonitorsPrimaryFirst) {
    testing::PrivateXServer x{1280, 800};
    if (!x.running()) GTEST_SKIP() << "Xvfb is not available";
    x.run("xrandr --setmonitor left 640/169x800/211+0+0 none");
    x.run("xrandr --setmonitor '*right' 640/169x800/211+640+0 none");
    const Json f = parseJson(x.run(devtool() + " couch facts 2>/dev/null"));
    // " 0: *right 640/169x800/211+640+0  none"
    struct Monitor {
        bool primary;
        int x, y, w, h;
    };
    std::vector<Monitor> monitors;
    const std::regex pattern(R"(^\s*\d+: ([+*]*)\S+ (\d+)/\d+x(\d+)/\d+\+(-?\d+)\+(-?\d+))");
    std::istringstream listed(x.run("xrandr --listmonitors"));
    for (std::string line; std::getline(listed, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, pattern)) continue;
        monitors.push_back({m[1].str().find('*') != std::string::npos, std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[2]),
                            std::stoi(m[3])});
    }
    ASSERT_EQ(monitors.size(), 3u) << x.run("xrandr --listmonitors");
    std::stable_partition(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.primary; });
    ASSERT_TRUE(monitors.front().primary);
    const auto& rects = f.at("rects");
    ASSERT_EQ(rects.size(), monitors.size()) << f.dump();
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rects[i].at("x").get<double>() + monitors.front().x, monitors[i].x);
        EXPECT_EQ(rects[i].at("y").get<double>() + monitors.front().y, monitors[i].y);
        EXPECT_EQ(rects[i].at("width").get<double>(), monitors[i].w);
        EXPECT_EQ(rects[i].at("height").get<double>(), monitors[i].h);
    }
}

}  // namespace
}  // namespace morlane
