#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "Foundation/Json.hpp"
#include "Support/CommandSupport.hpp"
#include "Support/SystemBusSupport.hpp"
#include "Support/XvfbSupport.hpp"

// `morlane-devtool art --window` on a private X server with openbox: the art animates at up to
// 30 frames a second while its window can be seen, and draws nothing while the window is
// minimised, fully covered by an xterm or unmapped, under Reduce Motion (a mocked desktop portal,
// at the start or turned on while running) or under the power-saver profile (dbusmock's
// power-profiles-daemon). The tool prints the frames drawn in each second.

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

std::string devtool() { return std::string(MORLANE_BINARY_DIR) + "/tools/devtool/morlane-devtool"; }

struct Second {
    int frames = 0;
    bool running = false;
};

// One art window and the lines it prints.
class ArtWindow {
public:
    ArtWindow(testing::PrivateXServer& x, const std::string& sessionBus, const std::string& systemBus) : x_(x) {
        const auto folder = std::filesystem::path(MORLANE_BINARY_DIR) / "test-scratch" / ("art-window-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
        output_ = (folder / ("window-" + std::to_string(++count_) + ".jsonl")).string();
        std::filesystem::remove(output_);
        pid_ = x.spawn({"sh", "-c",
                        "exec env DBUS_SESSION_BUS_ADDRESS='" + sessionBus + "' DBUS_SYSTEM_BUS_ADDRESS='" + systemBus + "' " +
                            devtool() + " art --window --scene strip --mood live --size 360x96 >" + output_ + " 2>/dev/null"});
        window_ = x.waitForWindow("Morlane art", 20);
    }
    ~ArtWindow() {
        if (pid_ > 0) x_.kill(pid_);
    }

    bool shown() const { return pid_ > 0 && window_ != 0; }
    std::string id() const { return std::to_string(window_); }
    pid_t pid() const { return pid_; }

    std::vector<Second> seconds() const {
        std::vector<Second> out;
        std::ifstream in(output_);
        std::string line;
        while (std::getline(in, line)) {
            Json json;
            try {
                json = parseJson(line);
            } catch (const std::exception&) {
                continue;  // a line still being written
            }
            if (!json.is_object() || json.value("event", std::string()) != "frames") continue;
            out.push_back({json.value("frames", 0), json.value("running", false)});
        }
        return out;
    }

    // Waits (up to a generous deadline) until a second printed from now on reports `running`,
    // then returns the frames of the `count` whole seconds that follow it; empty when the state
    // never came or did not hold.
    std::vector<int> settleThen(bool running, int count) const {
        const std::size_t start = seconds().size();
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        std::size_t from = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto s = seconds();
            for (std::size_t k = start; from == 0 && k < s.size(); ++k)
                if (s[k].running == running) from = k + 1;  // skip the second in which it changed
            if (from != 0 && s.size() >= from + count) {
                std::vector<int> frames;
                for (std::size_t k = from; k < from + count; ++k) {
                    if (s[k].running != running) return {};
                    frames.push_back(s[k].frames);
                }
                return frames;
            }
            std::this_thread::sleep_for(200ms);
        }
        return {};
    }

private:
    testing::PrivateXServer& x_;
    std::string output_;
    pid_t pid_ = -1;
    unsigned long window_ = 0;
    static inline int count_ = 0;
};

// CPU ticks (user + system) of a process, from /proc.
long cpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int k = 3; k <= 15 && fields >> field; ++k) {
        if (k == 14) utime = std::stol(field);
        if (k == 15) stime = std::stol(field);
    }
    return utime + stime;
}

void expectAnimating(const std::vector<int>& frames) {
    ASSERT_EQ(frames.size(), 3u) << "the art never ran";
    std::vector<int> sorted(frames);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_GE(sorted[1], 25) << frames[0] << " " << frames[1] << " " << frames[2];
    for (int f : frames) EXPECT_LE(f, 31);
}

void expectStill(const std::vector<int>& frames) {
    ASSERT_EQ(frames.size(), 2u) << "the art never stopped";
    for (int f : frames) EXPECT_EQ(f, 0);
}

class ArtWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (testing::runCommand("command -v openbox xterm xdotool >/dev/null && /usr/bin/python3 -c 'import dbusmock' 2>/dev/null && echo y") !=
            "y\n")
            GTEST_SKIP() << "openbox, xterm, xdotool or python3-dbusmock is missing";
        ASSERT_TRUE(x_.running());
        ASSERT_TRUE(session_.running());
        ASSERT_TRUE(system_.running());
        openbox_ = x_.spawn({"openbox"});
        ASSERT_GT(openbox_, 0);
        // openbox owns the screen once it has set its supporting-WM check.
        for (int k = 0; k < 100 && x_.run("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") == std::string::npos; ++k)
            std::this_thread::sleep_for(100ms);
    }

    testing::PrivateXServer x_{1024, 768};
    testing::PrivateSystemBus session_;  // a bus of our own standing in for the session bus
    testing::PrivateSystemBus system_;
    pid_t openbox_ = -1;
};

TEST_F(ArtWindowTest, AnimatesOnlyWhileSeen) {
    ArtWindow art(x_, session_.address(), system_.address());
    ASSERT_TRUE(art.shown());
    x_.run("xdotool windowmove " + art.id() + " 0 0");
    expectAnimating(art.settleThen(true, 3));

    x_.run("xdotool windowminimize " + art.id());
    expectStill(art.settleThen(false, 2));
    // Still means idle: at most 0.5 % of a core over five seconds (100 ticks a second).
    const long before = cpuTicks(art.pid());
    std::this_thread::sleep_for(5s);
    EXPECT_LE(cpuTicks(art.pid()) - before, 3);
    x_.run("xdotool windowactivate " + art.id());
    expectAnimating(art.settleThen(true, 3));

    const pid_t xterm = x_.spawn({"xterm", "-geometry", "200x70+0+0", "-T", "cover"});
    ASSERT_NE(x_.waitForWindow("cover"), 0u);
    x_.run("xdotool search --name '^cover$' windowmove 0 0 windowraise");
    expectStill(art.settleThen(false, 2));
    x_.kill(xterm);
    expectAnimating(art.settleThen(true, 3));

    x_.run("xdotool windowunmap " + art.id());
    expectStill(art.settleThen(false, 2));
    x_.run("xdotool windowmap " + art.id());
    expectAnimating(art.settleThen(true, 3));
}

TEST_F(ArtWindowTest, StillUnderReduceMotion) {
    testing::BusMock portal(session_,
                            {"org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings"},
                            "org.freedesktop.portal.Desktop");
    ASSERT_TRUE(portal.running());
    // Read answers "reduced" (1) for any key; a number is no answer for GNOME's boolean key.
    ASSERT_TRUE(session_.call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                              "org.freedesktop.DBus.Mock.AddMethod",
                              "org.freedesktop.portal.Settings Read ss v 'ret = dbus.UInt32(1, variant_level=1)'"));
    ArtWindow art(x_, session_.address(), system_.address());
    ASSERT_TRUE(art.shown());
    expectStill(art.settleThen(false, 2));
}

// The desktop's Reduce Motion turned on and off again while the art runs: the portal's
// SettingChanged signal stops it and starts it again, with no new Read.
TEST_F(ArtWindowTest, FollowsReduceMotionWhileRunning) {
    testing::BusMock portal(session_,
                            {"org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings"},
                            "org.freedesktop.portal.Desktop");
    ASSERT_TRUE(portal.running());
    // Read answers "no preference" (0) at the start.
    ASSERT_TRUE(session_.call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                              "org.freedesktop.DBus.Mock.AddMethod",
                              "org.freedesktop.portal.Settings Read ss v 'ret = dbus.UInt32(0, variant_level=1)'"));
    ArtWindow art(x_, session_.address(), system_.address());
    ASSERT_TRUE(art.shown());
    expectAnimating(art.settleThen(true, 3));
    const auto reducedMotion = [&](int value) {
        return session_
            .call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Mock.EmitSignal",
                  "org.freedesktop.portal.Settings SettingChanged ssv \"[<'org.freedesktop.appearance'>, <'reduced-motion'>, "
                  "<uint32 " + std::to_string(value) + ">]\"")
            .has_value();
    };
    ASSERT_TRUE(reducedMotion(1));
    expectStill(art.settleThen(false, 2));
    ASSERT_TRUE(reducedMotion(0));
    expectAnimating(art.settleThen(true, 3));
}

TEST_F(ArtWindowTest, StillUnderPowerSaverAndResumesAfter) {
    testing::BusMock daemon(system_, {"--template", "power_profiles_daemon"}, "net.hadess.PowerProfiles");
    ASSERT_TRUE(daemon.running());
    ASSERT_TRUE(system_.call("net.hadess.PowerProfiles", "/net/hadess/PowerProfiles", "org.freedesktop.DBus.Properties.Set",
                             "net.hadess.PowerProfiles ActiveProfile \"<'power-saver'>\""));
    ArtWindow art(x_, session_.address(), system_.address());
    ASSERT_TRUE(art.shown());
    expectStill(art.settleThen(false, 2));
    ASSERT_TRUE(system_.call("net.hadess.PowerProfiles", "/net/hadess/PowerProfiles", "org.freedesktop.DBus.Properties.Set",
                             "net.hadess.PowerProfiles ActiveProfile \"<'balanced'>\""));
    expectAnimating(art.settleThen(true, 3));
}

}  // namespace
}  // namespace morlane
