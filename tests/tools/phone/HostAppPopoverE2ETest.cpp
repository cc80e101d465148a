// The popover of the running application while the phone controls the computer. It opens from
// the tray through a StatusNotifierWatcher on the session bus (data/sni_watcher.py, which also
// reads the tray mark's pixmaps back as a panel does); its activity lights are read in pictures of
// the screen (ImageMagick), its places through AT-SPI.

#include <gtest/gtest.h>

#include <QRect>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "HostAppFixture.hpp"
#include "Support/CommandSupport.hpp"
#include "Support/PictureSupport.hpp"

namespace morlane::testsupport {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

class HostAppPopoverE2ETest : public HostAppSessionFixture {
protected:
    // The popover's window on the screen (a window named Morlane, 360 wide), waiting for it.
    std::optional<QRect> popoverWindow(std::chrono::seconds limit = 30s) const {
        const std::string label = "\"Morlane\": (\"morlane\" \"Morlane\")  360x";
        const auto deadline = std::chrono::steady_clock::now() + limit;
        do {
            const std::string tree = x.run("xwininfo -root -tree");
            if (const auto at = tree.find(label); at != std::string::npos) {
                int h = 0, left = 0, top = 0;
                if (std::sscanf(tree.c_str() + at + label.size(), "%d+%d+%d", &h, &left, &top) == 3) return QRect(left, top, 360, h);
            }
            std::this_thread::sleep_for(200ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return std::nullopt;
    }
    // A picture of this part of the screen in the test's folder; its path.
    std::string picture(const QRect& r, const std::string& name) const {
        const std::string path = folder.filePath(QString::fromStdString(name + ".png")).toStdString();
        x.run("import -window root -crop " + geometry(r) + " +repage '" + path + "'");
        return path;
    }
    // This part of a picture in the test's folder; its path.
    std::string cropped(const std::string& from, const QRect& r, const std::string& name) const {
        const std::string path = folder.filePath(QString::fromStdString(name + ".png")).toStdString();
        testing::runCommand("convert '" + from + "' -crop " + geometry(r) + " +repage '" + path + "'");
        return path;
    }
    static std::string geometry(const QRect& r) {
        return std::to_string(r.width()) + "x" + std::to_string(r.height()) + "+" + std::to_string(r.x()) + "+" + std::to_string(r.y());
    }
    // Keeps a picture under /tmp for the reader of the test.
    static void keep(const std::string& path, const std::string& name) {
        const auto kept = std::filesystem::temp_directory_path() / ("morlane-popover-" + name + ".png");
        std::filesystem::copy_file(path, kept, std::filesystem::copy_options::overwrite_existing);
        std::cout << "picture of the popover " << name << ": " << kept.string() << "\n";
    }
    // The steady clock's time in seconds, the watcher's monotonic clock on Linux.
    static double monotonic() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
};

TEST_F(HostAppPopoverE2ETest, ThePhonesInputLightsThePopoverAndFlashesTheTrayMark) {
    // The watcher script is the launcher; the build folder it is handed as a tool goes unread.
    JsonLineProcess watcher("", {}, {}, {"/usr/bin/python3", trayWatcher()});
    ASSERT_TRUE(watcher.waitFor("ready", {}, 30s)) << watcher.transcript();
    std::unique_ptr<JsonLineProcess> phone;
    startSession(phone, R"("allowControl": true)", {"--script", "-"});
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(watcher.waitFor("item", {}, 60s)) << watcher.transcript();

    // Opened from the tray, at the pointer (Activate's own point does not reach the application
    // through Qt).
    x.run("xdotool mousemove 500 5");
    watcher.write("activate 500 5");
    ASSERT_TRUE(watcher.waitFor("activated", {}, 30s)) << watcher.transcript();
    const auto opened = popoverWindow();
    ASSERT_TRUE(opened) << "the popover's window: " << x.run("xwininfo -root -tree");
    const double openedAt = monotonic();
    keep(picture(*opened, "opened"), "opened");
    const std::string lightsName = "Phone activity lights: taps, keys and scrolling";
    const auto lights = waitForElement([&](const std::string& n) { return n == lightsName; });
    ASSERT_TRUE(lights) << "the activity lights of a phone in control: " << elements().dump();

    // The idle live mark: it breathes with a period under three seconds, so three seconds of its
    // pixmaps show every look it takes without a tap. A second in, the popover has taken the
    // session's rows: none is cut short at the window's bottom.
    std::set<std::string> idle;
    bool keptLater = false;
    for (;;) {
        const auto icon = watcher.waitFor("icon", {}, 15s);
        ASSERT_TRUE(icon) << "the live tray mark's pixmap changing: " << watcher.transcript();
        const double at = icon->at("at").get<double>();
        if (at < openedAt) continue;
        idle.insert(icon->at("digest").get<std::string>());
        if (!keptLater && at >= openedAt + 1) {
            keptLater = true;
            const auto window = popoverWindow();
            ASSERT_TRUE(window) << x.run("xwininfo -root -tree");
            keep(picture(*window, "after-a-second"), "after-a-second");
            const auto quit = waitForElement([](const std::string& n) { return n == "Quit Morlane"; });
            ASSERT_TRUE(quit) << elements().dump();
            const auto& e = quit->at("extents");
            const QRect button(e.at(0).get<int>(), e.at(1).get<int>(), e.at(2).get<int>(), e.at(3).get<int>());
            EXPECT_TRUE(window->contains(button)) << "the footer's Quit button " << e.dump() << " inside the window at "
                                                  << window->x() << "," << window->y() << " " << window->height() << " tall";
        }
        if (at >= openedAt + 3) break;
    }

    // The Taps light: its dot and the room around it at the left of the lights, within the
    // popover's pictures.
    const auto window = popoverWindow();
    ASSERT_TRUE(window);
    const auto& e = lights->at("extents");
    const QRect taps = QRect(e.at(0).get<int>(), e.at(1).get<int>(), 14, e.at(3).get<int>()).translated(-window->topLeft());
    ASSERT_TRUE(QRect(QPoint(), window->size()).contains(taps)) << "the lights " << e.dump() << " inside the popover";
    const std::string before = cropped(picture(*window, "before"), taps, "taps-before");
    // The phone taps the popover's strip, which holds no control, again and again until the Taps
    // light shows lit in a picture and the tray mark has shown a look the idle mark never took.
    phone->write(writeJson(Json{{"action", "moveTo"}, {"x", window->x() + 180}, {"y", window->y() + 40}}, JsonForm::plain));
    const double tapsFrom = monotonic();
    bool lit = false;
    bool flashed = false;
    int tapsSent = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((!lit || !flashed) && std::chrono::steady_clock::now() < deadline) {
        phone->write(writeJson(Json{{"action", "click"}}, JsonForm::plain));
        ++tapsSent;
        if (!lit) {
            const std::string now = picture(*window, "now");
            if (const auto difference = testing::pictureDifference(cropped(now, taps, "taps-now"), before, 40)) {
                lit = true;
                std::cout << "the Taps light after " << tapsSent << " taps: " << *difference << "\n";
                keep(now, "lit");
            }
        }
        while (auto icon = watcher.waitFor("icon", {}, 0ms)) {
            if (flashed || icon->at("at").get<double>() <= tapsFrom || idle.contains(icon->at("digest").get<std::string>())) continue;
            flashed = true;
            std::cout << "a tray mark of its own after " << tapsSent << " taps, " << idle.size() << " looks when idle\n";
        }
        // Taps a little apart: the lights pulse at most once a kind every 0.1 s.
        if (!lit || !flashed) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(lit) << "the Taps light lit in a picture of the popover's " << geometry(taps) << " after " << tapsSent << " taps";
    EXPECT_TRUE(flashed) << "a tray mark pixmap not among the " << idle.size() << " of the idle live mark, after " << tapsSent
                         << " taps";
    if (!lit || !flashed) std::cerr << phone->transcript() << "\n";
    phone->kill();
}

}  // namespace
}  // namespace morlane::testsupport
