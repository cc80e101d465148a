/*
 * Runs the X11 listing, the scope chooser and the capture stream against a private X server with
 * real clients, then compares the result with what xrandr and xprop print or with the colours the
 * clients draw. Tests of a whole capture go through a LiveCapture, which owns a RemoteCapture on
 * real queues; frames and failures arrive there through the queues and the tests wait on its
 * condition variable. The capture is created, started, stopped and destroyed on the main queue.
 * Fixed sleeps give clients time to draw or give an unwanted event time to show up.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "Foundation/SerialQueue.hpp"
#include "Platform/Capture/X11CaptureStream.hpp"
#include "RemoteHost/Capture/RemoteCapture.hpp"
#include "RemoteShared/Records/HostDisplayCatalog.hpp"
#include "Support/XvfbSupport.hpp"
#include "Support/TestServices.hpp"

// Capture on a private Xvfb, judged by xrandr, xprop and the pixels X clients draw.

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

struct Geometry {
    int width, height, x, y;
    // Orders by size, then position, so geometries can sit in a std::set and two lists compare
    // equal whatever order the monitors came in.
    bool operator<(const Geometry& o) const { return std::tie(width, height, x, y) < std::tie(o.width, o.height, o.x, o.y); }
    bool operator==(const Geometry&) const = default;
};

TEST(X11CaptureIntegrationTest, DisplayListFollowsTheMonitors) {
    testing::PrivateXServer x(1920, 1080);
    MORLANE_REQUIRE_SERVICE(display, x.running(), "Xvfb did not start");
    // The tab at the end of the name is there for the later check that descriptor names are
    // cleaned.
    x.run("xrandr --setmonitor 'Left Side\t' 960/254x1080/286+0+0 none");
    x.run("xrandr --setmonitor right 960/254x1080/286+960+0 none");
    // Errors are discarded here because the primary monitor is optional: without one, primary
    // stays empty and its check is skipped.
    x.run("xrandr --output screen --primary 2>/dev/null");
    // xrandr's own list: " 0: +*screen 1920/508x1080/286+0+0  screen"
    const std::string listed = x.run("xrandr --listmonitors");
    std::set<Geometry> expected;
    std::optional<Geometry> primary;
    // For the line quoted above, the groups are *, the name screen, 1920, 1080, 0 and 0; the
    // millimetre sizes after the slashes are matched but not kept. The heading line has no index
    // and is skipped.
    const std::regex line(R"(^\s*\d+: [+]?([*]?)(.*?) (\d+)/\d+x(\d+)/\d+\+(\d+)\+(\d+))");
    std::istringstream lines(listed);
    std::string text;
    while (std::getline(lines, text)) {
        std::smatch m;
        if (!std::regex_search(text, m, line)) continue;
        const Geometry g{std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[6])};
        expected.insert(g);
        if (m[1] == "*") primary = g;
    }
    ASSERT_GE(expected.size(), 2u) << listed;

    const auto content = x11ShareableContent(x.display());
    const auto descriptors = HostDisplayCatalog::descriptors(catalogDisplays(content.displays));
    std::set<Geometry> ours;
    // Size and name are read from the descriptor but the position is taken from the content, so
    // the two are joined by display id.
    for (const auto& d : descriptors) {
        const auto it = std::find_if(content.displays.begin(), content.displays.end(),
                                     [&](const HostDisplay& h) { return h.id == d.id; });
        ASSERT_NE(it, content.displays.end());
        ours.insert({static_cast<int>(d.width), static_cast<int>(d.height), it->x, it->y});
        EXPECT_EQ(d.pixelWidth, it->pixelWidth);
        EXPECT_FALSE(d.name.empty());
        EXPECT_EQ(d.name.find('\t'), std::string::npos) << "names are cleaned";
    }
    EXPECT_EQ(ours, expected) << listed;
    ASSERT_FALSE(descriptors.empty());
    EXPECT_TRUE(descriptors.front().main);
    if (primary) {
        const auto main = std::find_if(content.displays.begin(), content.displays.end(),
                                       [&](const HostDisplay& h) { return h.id == descriptors.front().id; });
        EXPECT_EQ((Geometry{main->pixelWidth, main->pixelHeight, main->x, main->y}), *primary);
    }
    // Starts at 2 because the main display leads whatever its id; from the second entry on, ids
    // must rise.
    for (std::size_t i = 2; i < descriptors.size(); ++i) EXPECT_LT(descriptors[i - 1].id, descriptors[i].id);
    for (const auto& d : content.displays) EXPECT_FALSE(d.refreshHz) << "Xvfb reports no mode timing";
}

TEST(X11CaptureIntegrationTest, ChooserListsApplicationsAndWindowsAsXpropSeesThem) {
    testing::PrivateXServer x(1280, 800);
    MORLANE_REQUIRE_SERVICE(display, x.running(), "Xvfb did not start");
    x.spawn({"xterm", "-T", "first terminal", "-e", "sleep 600"});
    // A different class makes this a second application although the program is the same.
    x.spawn({"xterm", "-class", "OtherApp", "-T", "second one", "-e", "sleep 600"});
    const auto first = x.waitForWindow("first terminal");
    const auto second = x.waitForWindow("second one");
    ASSERT_TRUE(first && second);
    HostCaptureScope scope([&] { return x11ShareableContent(x.display()); }, getpid());
    const auto content = x11ShareableContent(x.display());
    const auto displayID = content.displays.front().id;
    scope.refresh(displayID);
    for (const unsigned long window : {first, second}) {
        // xprop: WM_NAME(STRING) = "first terminal" / WM_CLASS(STRING) = "xterm", "XTerm"
        const std::string props = x.run("xprop -id " + std::to_string(window) + " WM_NAME WM_CLASS");
        std::smatch name, cls;
        // The second string of WM_CLASS is the class, which names the application: from "xterm",
        // "OtherApp" the match keeps OtherApp. The type in brackets may be STRING or another word.
        const std::regex nameLine("WM_NAME\\(\\w+\\) = \"([^\"]*)\""), classLine("WM_CLASS\\(\\w+\\) = \"[^\"]*\", \"([^\"]*)\"");
        ASSERT_TRUE(std::regex_search(props, name, nameLine)) << props;
        ASSERT_TRUE(std::regex_search(props, cls, classLine)) << props;
        bool windowListed = false, appListed = false;
        for (const auto& t : scope.targets()) {
            if (t.kind == CaptureScopeFrame::Kind::window && t.windowID == window) {
                windowListed = true;
                EXPECT_EQ(t.name, name[1]);
            }
            if (t.kind == CaptureScopeFrame::Kind::application && t.name == cls[1]) appListed = true;
        }
        EXPECT_TRUE(windowListed) << name[1];
        EXPECT_TRUE(appListed) << cls[1];
    }
    const auto options = scope.options();
    EXPECT_EQ(options.front(), (HostCaptureScopeOption{"display", "Entire display"}));
    // One entry for the display, two windows and two applications.
    EXPECT_EQ(options.size(), 5u);
    // Identifiers survive a refresh.
    const auto before = scope.targets();
    scope.refresh(displayID);
    EXPECT_EQ(scope.targets(), before);
}

// Only ordinary application windows are offered: a dock, a notification, a splash screen or a
// window kept off the taskbar is not, and neither is its application.
TEST(X11CaptureIntegrationTest, ChooserOffersOnlyOrdinaryApplicationWindows) {
    testing::PrivateXServer x(1280, 800);
    if (!x.running()) GTEST_SKIP() << "Xvfb is not available";
    struct Case {
        const char* title;
        const char* property;  // set with xprop as a list of atoms; none for a plain window
        const char* value;
        bool offered;
    };
    const Case cases[] = {
        {"plain", nullptr, nullptr, true},
        {"dialog", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DIALOG", true},
        {"dock", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DOCK", false},
        {"notification", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NOTIFICATION", false},
        {"splash", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_SPLASH", false},
        {"off the taskbar", "_NET_WM_STATE", "_NET_WM_STATE_SKIP_TASKBAR", false},
    };
    std::set<unsigned long> expected;
    std::set<std::string> expectedApps;
    for (const auto& c : cases) {
        // The index in the table gives each xterm its own class, Case0 to Case5, so a case's
        // application is listed or missing independently of the others.
        const std::string cls = std::string("Case") + std::to_string(&c - cases);
        x.spawn({"xterm", "-class", cls, "-T", c.title, "-e", "sleep 600"});
        const auto window = x.waitForWindow(c.title);
        ASSERT_TRUE(window) << c.title;
        if (c.property) {
            // 32a tells xprop to store the value as a list of atoms. The property is set before
            // the scope is refreshed, since the chooser is judged on that one listing.
            x.run("xprop -id " + std::to_string(window) + " -f " + c.property + " 32a -set " + c.property + " " + c.value);
        }
        if (c.offered) {
            expected.insert(window);
            expectedApps.insert(cls);
        }
    }
    HostCaptureScope scope([&] { return x11ShareableContent(x.display()); }, getpid());
    scope.refresh(x11ShareableContent(x.display()).displays.front().id);
    std::set<unsigned long> windows;
    std::set<std::string> apps;
    for (const auto& t : scope.targets()) {
        if (t.kind == CaptureScopeFrame::Kind::window) windows.insert(*t.windowID);
        else apps.insert(t.name);
    }
    EXPECT_EQ(windows, expected);
    EXPECT_EQ(apps, expectedApps);
}

// A controller on real queues and the X11 stream, recording frames and failures.
struct LiveCapture;

// Hands frames to a LiveCapture it does not own. The capture session holds its sink strongly, so a
// sink that owned the capture would keep both alive, still capturing, past the test and its X
// server.
struct ForwardingSink final : CaptureFrameSink {
    explicit ForwardingSink(std::weak_ptr<LiveCapture> live) : target(std::move(live)) {}
    // Defined after LiveCapture, whose members it needs; here that type is still just declared.
    void pushFrame(const std::shared_ptr<PixelBuffer>& buffer, std::int64_t timeStampNs, double displayMs,
                   const std::optional<ExactVideoTiming>& timing) override;
    std::weak_ptr<LiveCapture> target;
};

// The capture is touched on main alone; lastFrame, failure, failedAt and started are guarded by
// lock, and changed is signalled when one of them is set. The queues are declared before the
// capture and so outlive it.
struct LiveCapture : CaptureFrameSink {
    SerialQueue main{"morlane.test.main"};
    SerialQueue queue{"Quillbox.capture"};
    std::unique_ptr<RemoteCapture> capture;
    std::mutex lock;
    std::condition_variable changed;
    std::shared_ptr<PixelBuffer> lastFrame;
    std::optional<std::chrono::steady_clock::time_point> failedAt;
    std::optional<CaptureError::Kind> failure;
    bool started = false;

    LiveCapture(const std::string& display) {
        RemoteCaptureSession::Environment e;
        e.captureQueue = &queue;
        e.main = &main;
        e.clock = &Clock::system();
        // display is copied into the function, as the environment keeps it beyond this
        // constructor's parameter.
        e.makeStream = [display](const CaptureSource& s) { return std::make_unique<X11CaptureStream>(display, s); };
        e.pixelFormat = PixelFormat::bgra;
        main.sync([&] {
            capture = std::make_unique<RemoteCapture>(e, [display] { return x11ShareableContent(display); });
            capture->onFailure = [this](const CaptureError& error) {
                std::lock_guard guard(lock);
                // The first failure and its time are kept, so a later one cannot shift the
                // measured delay.
                if (!failure) {
                    failure = error.kind;
                    failedAt = std::chrono::steady_clock::now();
                }
                changed.notify_all();
            };
        });
    }
    ~LiveCapture() override {
        std::mutex m;
        std::condition_variable cv;
        bool stopped = false;
        main.sync([&] {
            // Teardown has three steps: ask for the stop on main, wait up to five seconds for its
            // completion, then destroy the capture on main. The wait sits outside main.sync so
            // that main stays free for work the stop may put there.
            capture->stop(false, [&] {
                std::lock_guard g(m);
                stopped = true;
                cv.notify_all();
            });
        });
        std::unique_lock g(m);
        cv.wait_for(g, 5s, [&] { return stopped; });
        main.sync([&] { capture.reset(); });
    }
    void pushFrame(const std::shared_ptr<PixelBuffer>& buffer, std::int64_t, double,
                   const std::optional<ExactVideoTiming>&) override {
        std::lock_guard guard(lock);
        lastFrame = buffer;
        changed.notify_all();
    }
    bool start(const HostDisplay& display, const HostCaptureTarget& target, std::shared_ptr<LiveCapture> self) {
        main.sync([&] {
            capture->start(display, std::make_shared<ForwardingSink>(self), false, target, nullptr, [this](std::optional<CaptureError> e, std::uint64_t) {
                std::lock_guard guard(lock);
                started = !e;
                if (e) failure = e->kind;
                changed.notify_all();
            });
        });
        std::unique_lock guard(lock);
        // Wakes on either outcome of the start. The first frame is a separate wait, since it can
        // come before or after the start's answer; the result is true only with both.
        changed.wait_for(guard, 10s, [&] { return started || failure; });
        changed.wait_for(guard, 5s, [&] { return lastFrame != nullptr; });
        return started && lastFrame;
    }
};

void ForwardingSink::pushFrame(const std::shared_ptr<PixelBuffer>& buffer, std::int64_t timeStampNs, double displayMs,
                               const std::optional<ExactVideoTiming>& timing) {
    // Holding the shared pointer keeps the LiveCapture alive during the push; once it is gone,
    // frames are dropped.
    if (auto live = target.lock()) live->pushFrame(buffer, timeStampNs, displayMs, timing);
}

// Builds the target from the window's listing entry. A window target carries the window id; an
// application target leaves it empty but still carries the pid and launch date. An unlisted window
// yields a default target.
HostCaptureTarget targetFor(const ShareableContent& content, unsigned long window, CaptureScopeFrame::Kind kind) {
    for (const auto& w : content.windows) {
        if (w.id != window) continue;
        return HostCaptureTarget{"t", kind, content.displays.front().id,
                                 kind == CaptureScopeFrame::Kind::window ? std::optional<std::uint32_t>(w.id) : std::nullopt,
                                 w.pid, w.launchDate, w.title};
    }
    return {};
}

TEST(X11CaptureIntegrationTest, AWindowScopeEndsSoonAfterItsWindowCloses) {
    testing::PrivateXServer x(800, 600);
    MORLANE_REQUIRE_SERVICE(display, x.running(), "Xvfb did not start");
    const pid_t pid = x.spawn({"xterm", "-T", "doomed", "-e", "sleep 600"});
    const auto window = x.waitForWindow("doomed");
    ASSERT_NE(window, 0u);
    const auto content = x11ShareableContent(x.display());
    auto live = std::make_shared<LiveCapture>(x.display());
    ASSERT_TRUE(live->start(content.displays.front(), targetFor(content, window, CaptureScopeFrame::Kind::window), live));
    {
        std::lock_guard guard(live->lock);
        EXPECT_GT(live->lastFrame->width(), 100);
        EXPECT_FALSE(live->failure);
    }
    // Taken before the kill, so the 1.3 s limit covers the client's exit, the window's
    // disappearance and the report of it.
    const auto killedAt = std::chrono::steady_clock::now();
    x.kill(pid);
    // Declared after live, so the lock is released before live's destructor stops the capture,
    // which may still deliver frames.
    std::unique_lock guard(live->lock);
    live->changed.wait_for(guard, 5s, [&] { return live->failure.has_value(); });
    ASSERT_EQ(live->failure, CaptureError::Kind::targetUnavailable);
    EXPECT_LE(std::chrono::duration<double>(*live->failedAt - killedAt).count(), 1.3);
}

TEST(X11CaptureIntegrationTest, AnApplicationScopeNeverShowsAnotherApplicationsWindow) {
    testing::PrivateXServer x(800, 600);
    MORLANE_REQUIRE_SERVICE(display, x.running(), "Xvfb did not start");
    // One pure colour for each party: blue desktop, red shared terminal, green terminal of another
    // class laid over it from about 150, 100.
    x.run("xsetroot -solid '#0000ff'");
    x.spawn({"xterm", "-geometry", "40x12+50+50", "-bg", "#ff0000", "-T", "shared app", "-e", "sleep 600"});
    const auto shared = x.waitForWindow("shared app");
    x.spawn({"xterm", "-class", "Other", "-geometry", "40x12+150+100", "-bg", "#00ff00", "-T", "on top", "-e", "sleep 600"});
    ASSERT_TRUE(shared && x.waitForWindow("on top"));
    // Parks the pointer in the bottom right corner, away from both terminals.
    x.run("xdotool mousemove 790 590");
    std::this_thread::sleep_for(300ms);
    const auto content = x11ShareableContent(x.display());
    auto live = std::make_shared<LiveCapture>(x.display());
    ASSERT_TRUE(live->start(content.displays.front(), targetFor(content, shared, CaptureScopeFrame::Kind::application), live));
    std::this_thread::sleep_for(300ms);
    std::lock_guard guard(live->lock);
    const PixelBuffer& frame = *live->lastFrame;
    ASSERT_EQ(frame.width(), 800);
    int green = 0, blue = 0, redInOverlap = 0;
    for (int yy = 0; yy < frame.height(); ++yy) {
        // Rows are reached through the stride, which may exceed width times 4; within a pixel the
        // bytes are blue, green, red, then alpha.
        const std::uint8_t* row = frame.plane(0) + static_cast<std::ptrdiff_t>(yy) * frame.stride(0);
        for (int xx = 0; xx < frame.width(); ++xx) {
            const std::uint8_t b = row[xx * 4], g = row[xx * 4 + 1], r = row[xx * 4 + 2];
            if (g > 200 && r < 60 && b < 60) ++green;
            if (b > 200 && r < 60 && g < 60) ++blue;
            // Counts red where the green terminal covers the shared one on screen, which proves
            // the covered part was taken from the window itself and not from the visible desktop.
            if (r > 200 && g < 60 && b < 60 && xx >= 150 && yy >= 100) ++redInOverlap;
        }
    }
    EXPECT_EQ(green, 0) << "the other application's window shows";
    EXPECT_EQ(blue, 0) << "the desktop behind shows";
    EXPECT_GT(redInOverlap, 1000) << "the shared window's covered part is missing";
}

}  // namespace
}  // namespace morlane

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// The stream's change wake: nothing while the screen is still, one call once an X client draws
// between two polls (however much it draws), armed again by the next poll, none after stop().
TEST(X11CaptureIntegrationTest, ChangeWakeComesOnceBetweenPollsWhenTheScreenChanges) {
    testing::PrivateXServer x(320, 240);
    MORLANE_REQUIRE_SERVICE(display, x.running(), "Xvfb did not start");
    x.run("xsetroot -solid black");
    x.run("xdotool mousemove 319 239");
    std::mutex lock;
    std::condition_variable changed;
    // The wake may come from another thread than the test's, so the count is read and written
    // under lock.
    int wakes = 0;
    X11CaptureStream stream(x.display(), CaptureSource{CaptureSource::Kind::display, 0, 0, 320, 240});
    stream.setChangeWake([&] {
        std::lock_guard hold(lock);
        ++wakes;
        changed.notify_all();
    });
    std::string error;
    ASSERT_TRUE(stream.start(CaptureStreamConfiguration{320, 240, std::nullopt, false, PixelFormat::bgra}, error)) << error;
    auto wakesNow = [&] {
        std::lock_guard hold(lock);
        return wakes;
    };
    auto waitForWakes = [&](int count) {
        std::unique_lock hold(lock);
        // The count is compared with >=, so a wake that came before the wait began is not missed.
        return changed.wait_for(hold, 10s, [&] { return wakes >= count; });
    };
    ASSERT_EQ(stream.poll().status, CaptureFrameStatus::complete);
    // Polls until a still screen (the first read's own events drained), then a quiet while.
    for (int i = 0; i < 100 && stream.poll().status != CaptureFrameStatus::idle; ++i) std::this_thread::sleep_for(10ms);
    // Reading the first frames may itself have caused wakes, so the checks count from this
    // baseline and not from zero.
    const int settled = wakesNow();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(wakesNow(), settled) << "a wake while nothing changed";

    x.run("xsetroot -solid red");
    ASSERT_TRUE(waitForWakes(settled + 1)) << "no wake for the change";
    x.run("xsetroot -solid blue");  // before the next poll: no second wake
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(wakesNow(), settled + 1);

    // Red and blue were drawn since the last poll; one poll reports them as one complete frame and
    // arms the wake again.
    EXPECT_EQ(stream.poll().status, CaptureFrameStatus::complete);
    for (int i = 0; i < 100 && stream.poll().status != CaptureFrameStatus::idle; ++i) std::this_thread::sleep_for(10ms);
    const int rearmed = wakesNow();
    x.run("xsetroot -solid green");
    EXPECT_TRUE(waitForWakes(rearmed + 1)) << "the poll did not arm the wake again";

    stream.stop();
    const int stopped = wakesNow();
    // A change that would wake an armed stream; the pause gives a late call time to arrive before
    // the count is compared.
    x.run("xsetroot -solid white");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(wakesNow(), stopped) << "a wake after stop()";
}

}  // namespace
}  // namespace morlane
