#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>

#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <regex>
#include <sstream>
#include <thread>

#include "Foundation/Clock.hpp"
#include "Foundation/SerialQueue.hpp"
#include "Platform/Capture/X11CaptureStream.hpp"
#include "Platform/Input/XTestPoster.hpp"
#include "Platform/Qt/QtMainExecutor.hpp"
#include "RemoteHost/Capture/HostCaptureScope.hpp"
#include "RemoteHost/Capture/RemoteCapture.hpp"
#include "RemoteHost/Curtain/QtPrivacyCurtainDesktop.hpp"
#include "Support/XvfbSupport.hpp"
#include "Support/TestServices.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

// The privacy curtain on a private Xvfb with its real parts: Qt cover windows, the XInput2 key
// monitor, the watch that keeps the covers on top and the X11 capture that leaves the covers
// out. Judged by xwininfo (the covers and their stacking), xwd (what a person at the machine
// sees) and xdotool (the keys they press).

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;
using Phase = PrivacyCurtainController::Phase;
using Result = PrivacyCurtainController::RaiseResult;

constexpr int screenWidth = 1280;
constexpr int screenHeight = 720;
constexpr const char* coverTitle = "Morlane privacy curtain";

// Runs the Qt event loop (the main thread's executor) until `done` holds or `seconds` pass.
template <typename Predicate>
bool pumpUntil(Predicate done, double seconds = 10) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The desktop under test, counting the Escape presses its key monitor hands to the controller.
class ObservedDesktop final : public PrivacyCurtainDesktop {
public:
    explicit ObservedDesktop(QtPrivacyCurtainDesktop& inner) : inner_(inner) {}
    std::atomic<int> escapes{0};

    std::vector<Rect> screenFrames() override { return inner_.screenFrames(); }
    bool screensSettled() override { return inner_.screensSettled(); }
    std::unique_ptr<PrivacyCurtainWindow> makeWindow(const Rect& frame, PrivacyCurtainStyle style) override {
        return inner_.makeWindow(frame, style);
    }
    bool startKeyMonitor(std::function<void(const LocalKeyPress&)> onKey) override {
        return inner_.startKeyMonitor([this, onKey = std::move(onKey)](const LocalKeyPress& press) {
            if (press.escape) ++escapes;
            onKey(press);
        });
    }
    void stopKeyMonitor() override { inner_.stopKeyMonitor(); }
    void startScreenObserver(std::function<void()> onChange) override { inner_.startScreenObserver(std::move(onChange)); }
    void stopScreenObserver() override { inner_.stopScreenObserver(); }
    void startKeepingOnTop(std::set<std::uint32_t> windows, std::function<void()> onLost) override {
        inner_.startKeepingOnTop(std::move(windows), std::move(onLost));
    }
    void stopKeepingOnTop() override { inner_.stopKeepingOnTop(); }

private:
    QtPrivacyCurtainDesktop& inner_;
};

struct NullSink : CaptureFrameSink {
    void pushFrame(const std::shared_ptr<PixelBuffer>&, std::int64_t, double, const std::optional<ExactVideoTiming>&) override {}
};

struct Box {
    int width, height, x, y;
    bool operator==(const Box&) const = default;
    bool operator<(const Box& o) const { return std::tie(x, y, width, height) < std::tie(o.x, o.y, o.width, o.height); }
    bool holds(const Box& o) const {
        return x <= o.x && y <= o.y && x + width >= o.x + o.width && y + height >= o.y + o.height;
    }
};

Box boxOf(const Rect& r) {
    return {static_cast<int>(r.width()), static_cast<int>(r.height()), static_cast<int>(r.minX()), static_cast<int>(r.minY())};
}

// A cover window as xwininfo lists it.
struct ListedCover {
    std::string id;
    Box box;
};

// A connection of the test's own to the server: it makes the windows that land above the
// curtain and watches the root window's children.
class TestClient {
public:
    explicit TestClient(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
        if (display_) XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    }
    ~TestClient() {
        if (display_) XCloseDisplay(display_);
    }
    bool open() const { return display_ != nullptr; }
    Display* display() const { return display_; }

    // A white window over the whole screen, mapped: override-redirect, or asking the window
    // manager for one of its states or types.
    Window map(bool overrideRedirect, const char* property = nullptr, const char* value = nullptr) {
        XSetWindowAttributes attributes{};
        attributes.background_pixel = WhitePixel(display_, DefaultScreen(display_));
        attributes.override_redirect = overrideRedirect;
        const Window window = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, screenWidth, screenHeight, 0,
                                            CopyFromParent, InputOutput, CopyFromParent,
                                            CWBackPixel | CWOverrideRedirect, &attributes);
        XStoreName(display_, window, "above the curtain");
        if (property) {
            const Atom atom = XInternAtom(display_, value, False);
            XChangeProperty(display_, window, XInternAtom(display_, property, False), XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&atom), 1);
        }
        XMapWindow(display_, window);
        XSync(display_, False);
        return window;
    }
    void destroy(Window window) {
        XDestroyWindow(display_, window);
        XSync(display_, False);
    }

    // Forgets the root window's events so far.
    void drain() {
        XSync(display_, False);
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
        }
    }
    // Waits for a window other than the covers to be mapped on the root window; when that was seen.
    std::optional<std::chrono::steady_clock::time_point> waitForMap(const std::set<std::uint32_t>& covers) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type == MapNotify && !covers.count(static_cast<std::uint32_t>(event.xmap.window)))
                    return std::chrono::steady_clock::now();
            }
            pollfd fd{ConnectionNumber(display_), POLLIN, 0};
            poll(&fd, 1, 100);
        }
        return std::nullopt;
    }
    // Whether the viewable windows at the top of the stack are the covers, and only they.
    bool coversOnTop(const std::set<std::uint32_t>& covers) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) return false;
        std::size_t seen = 0;
        bool onTop = true;
        for (unsigned int i = count; i-- > 0 && seen < covers.size();) {
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(display_, children[i], &attributes) || attributes.c_class != InputOutput ||
                attributes.map_state != IsViewable)
                continue;
            if (!covers.count(static_cast<std::uint32_t>(children[i]))) onTop = false;
            ++seen;
        }
        if (children) XFree(children);
        return onTop && seen == covers.size();
    }

private:
    Display* display_;
};

// A window that raises itself above every window that is stacked or mapped over it, for as
// long as it lives.
class RaisingWindow {
public:
    explicit RaisingWindow(const std::string& name) {
        thread_ = std::thread([this, name] {
            TestClient client(name);
            if (!client.open()) return;
            Display* display = client.display();
            const Window window = client.map(true);
            while (!stop_) {
                bool raise = false;
                while (XPending(display) > 0) {
                    XEvent event;
                    XNextEvent(display, &event);
                    if ((event.type == ConfigureNotify && event.xconfigure.window != window) ||
                        (event.type == MapNotify && event.xmap.window != window))
                        raise = true;
                }
                if (raise) {
                    XRaiseWindow(display, window);
                    XFlush(display);
                }
                pollfd fd{ConnectionNumber(display), POLLIN, 0};
                poll(&fd, 1, 20);
            }
        });
    }
    ~RaisingWindow() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// openbox on the test server for as long as this lives.
class WindowManager {
public:
    explicit WindowManager(testing::PrivateXServer& server)
        : server_(server), pid_(server.spawn({"openbox", "--sm-disable"})) {}
    ~WindowManager() { server_.kill(pid_); }
    // Waits until openbox names itself on the root window.
    bool ready() const {
        return pid_ > 0 && pumpUntil([&] {
                   return server_.run("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos;
               });
    }

private:
    testing::PrivateXServer& server_;
    pid_t pid_;
};

class PrivacyCurtainIntegrationTest : public ::testing::Test {
protected:
    // Qt joins one display per process: the server and the application live for the whole suite,
    // and the application goes before the server.
    static void SetUpTestSuite() {
        XInitThreads();  // the test's own connections live on threads of their own
        server = new testing::PrivateXServer(screenWidth, screenHeight);
        if (!server->running()) return;
        setenv("DISPLAY", server->display().c_str(), 1);
        qputenv("QT_QPA_PLATFORM", "xcb");
        static int argc = 1;
        static char name[] = "curtain";
        static char* argv[] = {name, nullptr};
        application = new QApplication(argc, argv);
        // A desktop of bright windows over a black root: the picture beneath the cover.
        server->run("xsetroot -solid black");
        server->spawn({"xterm", "-geometry", "100x50+0+0", "-bg", "#c0c0c0", "-T", "beneath one", "-e", "sleep 600"});
        server->spawn({"xterm", "-geometry", "60x30+500+200", "-bg", "#ff4000", "-T", "beneath two", "-e", "sleep 600"});
        desktopReady = server->waitForWindow("beneath one") && server->waitForWindow("beneath two");
        server->run("xdotool mousemove " + std::to_string(screenWidth - 1) + " " + std::to_string(screenHeight - 1));
    }
    static void TearDownTestSuite() {
        delete application;
        application = nullptr;
        delete server;
        server = nullptr;
    }

    void SetUp() override {
        MORLANE_REQUIRE_SERVICE(display, server->running() && application, "Xvfb did not start");
        ASSERT_TRUE(desktopReady);
    }
    void TearDown() override {
        for (const auto& name : madeMonitors) server->run("xrandr --delmonitor " + name + " 2>/dev/null");
        if (!madeMonitors.empty()) qtFollowsMonitorsAfter();
        controller.reset();
        desktop.reset();
        qtDesktop.reset();
        if (capture) {
            bool stopped = false;
            capture->stop(false, [&] { stopped = true; });
            pumpUntil([&] { return stopped; }, 5);
            capture.reset();
        }
        QCoreApplication::processEvents();
    }

    // Starts capturing the whole screen, with exclusion switched on or off.
    void startCapture(bool exclusion = true) {
        RemoteCaptureSession::Environment e;
        e.captureQueue = &captureQueue;
        e.main = &main;
        e.clock = &Clock::system();
        const std::string display = server->display();
        e.makeStream = [display, exclusion](const CaptureSource& source) {
            auto stream = std::make_unique<X11CaptureStream>(display, source);
            stream->setExclusionSupported(exclusion);
            return stream;
        };
        e.pixelFormat = PixelFormat::bgra;
        capture = std::make_unique<RemoteCapture>(e, [display] { return x11ShareableContent(display); });
        const auto content = x11ShareableContent(display);
        ASSERT_FALSE(content.displays.empty());
        std::optional<bool> started;
        capture->start(content.displays.front(), sink, false, std::nullopt, nullptr,
                       [&](std::optional<CaptureError> error, std::uint64_t) { started = !error; });
        ASSERT_TRUE(pumpUntil([&] { return started.has_value(); }));
        ASSERT_TRUE(*started);
        ASSERT_TRUE(signature()) << "no frame captured";
    }

    void makeController() {
        qtDesktop = std::make_unique<QtPrivacyCurtainDesktop>(server->display(), ledger);
        desktop = std::make_unique<ObservedDesktop>(*qtDesktop);
        controller = std::make_unique<PrivacyCurtainController>(main, *desktop);
        controller->onPhaseChange = [this](Phase phase) { phases.push_back(phase); };
        controller->onLocalLift = [this] { ++localLifts; };
        controller->onScreensChanged = [this] { ++screensChanged; };
        controller->onCoverLost = [this] { ++coversLost; };
    }

    std::optional<CaptureLumaSignature> signature() {
        std::optional<std::optional<CaptureLumaSignature>> answer;
        capture->lumaSignature([&](std::optional<CaptureLumaSignature> s) { answer = std::move(s); });
        if (!pumpUntil([&] { return answer.has_value(); })) return std::nullopt;
        return *answer;
    }

    PrivacyCurtainController::CaptureHooks hooks() {
        PrivacyCurtainController::CaptureHooks h;
        h.exclude = [this](std::set<std::uint32_t> windows, std::function<void(bool)> done) {
            capture->excludeWindows(std::move(windows), std::move(done));
        };
        h.signature = [this](std::function<void(std::optional<CaptureLumaSignature>)> done) {
            capture->lumaSignature(std::move(done));
        };
        return h;
    }

    // Raises with the host's timings and waits for the result.
    Result raise() {
        std::optional<Result> result;
        controller->raise(hooks(), 150ms, 500ms, [&](Result r) { result = r; });
        EXPECT_TRUE(pumpUntil([&] { return result.has_value(); }));
        return result.value_or(Result::cancelled);
    }

    // Lets every task the key monitor posted so far run on the main thread.
    void drainMain() {
        bool ran = false;
        main.post([&] { ran = true; });
        pumpUntil([&] { return ran; });
    }

    std::vector<ListedCover> listedCovers() const {
        const std::string tree = server->run("xwininfo -root -tree");
        // e.g.  0x400007 "Morlane privacy curtain": ("curtain" "curtain")  1280x720+0+0  +0+0
        const std::regex line(std::string(R"((0x[0-9a-f]+) ")") + coverTitle + R"(".*?\s(\d+)x(\d+)\+(-?\d+)\+(-?\d+))");
        std::vector<ListedCover> covers;
        std::istringstream in(tree);
        for (std::string text; std::getline(in, text);) {
            std::smatch m;
            if (std::regex_search(text, m, line))
                covers.push_back({m[1], {std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5])}});
        }
        return covers;
    }
    bool viewable(const ListedCover& cover) const {
        return server->run("xwininfo -id " + cover.id).find("Map State: IsViewable") != std::string::npos;
    }
    std::vector<ListedCover> shownCovers() const {
        std::vector<ListedCover> shown;
        for (const auto& cover : listedCovers())
            if (viewable(cover)) shown.push_back(cover);
        return shown;
    }
    std::vector<Box> shownCoverBoxes() const {
        std::vector<Box> boxes;
        for (const auto& cover : shownCovers()) boxes.push_back(cover.box);
        std::sort(boxes.begin(), boxes.end());
        return boxes;
    }
    // The ids of the root window's children as xwininfo lists them, top first.
    std::vector<std::uint32_t> stackedChildren() const {
        const std::regex line(R"(^\s+(0x[0-9a-f]+) )");
        std::vector<std::uint32_t> ids;
        std::istringstream in(server->run("xwininfo -root -children"));
        for (std::string text; std::getline(in, text);) {
            std::smatch m;
            if (std::regex_search(text, m, line)) ids.push_back(static_cast<std::uint32_t>(std::stoul(m[1], nullptr, 16)));
        }
        return ids;
    }
    // The monitors as xrandr lists them, left to right.
    std::vector<Box> monitors() const {
        const std::regex line(R"((\d+)/\d+x(\d+)/\d+\+(\d+)\+(\d+))");
        std::vector<Box> boxes;
        std::istringstream in(server->run("xrandr --listmonitors"));
        for (std::string text; std::getline(in, text);) {
            std::smatch m;
            if (std::regex_search(text, m, line))
                boxes.push_back({std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])});
        }
        std::sort(boxes.begin(), boxes.end());
        return boxes;
    }
    // Sets the monitors with xrandr (name, geometry, output), forgetting them when the test ends.
    void setMonitors(const std::vector<std::array<std::string, 3>>& set) {
        std::string command = "xrandr";
        for (const auto& [name, geometry, output] : set) {
            command += " --setmonitor " + name + " " + geometry + " " + output;
            madeMonitors.push_back(name);
        }
        server->run(command);
    }
    // Runs the main thread until Qt's screens are the ones xrandr lists.
    bool qtFollowsMonitors() {
        return pumpUntil([&] {
            std::vector<Box> screens;
            for (const Rect& frame : qtDesktop->screenFrames()) screens.push_back(boxOf(frame));
            std::sort(screens.begin(), screens.end());
            return screens == monitors();
        });
    }

    static inline testing::PrivateXServer* server = nullptr;
    static inline QApplication* application = nullptr;
    static inline bool desktopReady = false;

    QtMainExecutor main;
    SerialQueue captureQueue{"morlane.test.capture"};
    std::shared_ptr<NullSink> sink = std::make_shared<NullSink>();
    std::unique_ptr<RemoteCapture> capture;
    std::shared_ptr<OwnPostLedger> ledger = std::make_shared<OwnPostLedger>();
    std::unique_ptr<QtPrivacyCurtainDesktop> qtDesktop;
    std::unique_ptr<ObservedDesktop> desktop;
    std::unique_ptr<PrivacyCurtainController> controller;
    std::vector<Phase> phases;
    int localLifts = 0;
    int screensChanged = 0;
    int coversLost = 0;
    std::vector<std::string> madeMonitors;

private:
    void qtFollowsMonitorsAfter() {
        if (qtDesktop) {
            EXPECT_TRUE(qtFollowsMonitors());
        }
    }
};

TEST_F(PrivacyCurtainIntegrationTest, RaiseCoversTheScreenWhileThePictureShowsWhatIsBeneath) {
    startCapture();
    makeController();
    const auto before = signature();
    ASSERT_TRUE(before);
    ASSERT_FALSE(CurtainCanary::looksLikeCurtain(*before)) << "the desktop beneath is too dark to tell";
    const auto screenBefore = testing::xwdMeanLuma(*server);
    ASSERT_TRUE(screenBefore);

    EXPECT_EQ(raise(), Result::raised);
    EXPECT_EQ(controller->phase(), Phase::up);
    EXPECT_EQ(phases, std::vector<Phase>{Phase::up});

    const auto covers = shownCovers();
    ASSERT_EQ(covers.size(), 1u) << "one cover per screen";
    EXPECT_EQ(covers.front().box, (Box{screenWidth, screenHeight, 0, 0}));
    EXPECT_EQ(controller->windowIDs(), std::set<std::uint32_t>{static_cast<std::uint32_t>(std::stoul(covers.front().id, nullptr, 16))});

    // A person at the machine sees the cover and nothing of the desktop: the whole screen is no
    // brighter than the cover's dark field with its two lines of text.
    const auto screen = testing::xwdMeanLuma(*server);
    const auto field = testing::xwdMeanLuma(*server, 0, 0, screenWidth, screenHeight / 4);
    ASSERT_TRUE(screen && field);
    EXPECT_LE(*field, 5.5) << "the cover's field is not the palette's void";
    EXPECT_LE(*screen, 8.0) << "xwd sees more than the cover (before: " << *screenBefore << ")";
    // The phone sees the desktop as it was.
    EXPECT_EQ(signature(), before);

    controller->lift();
    EXPECT_EQ(phases, (std::vector<Phase>{Phase::up, Phase::down}));
    EXPECT_TRUE(pumpUntil([&] { return listedCovers().empty(); }, 5)) << "the cover outlives the lift";
    EXPECT_TRUE(pumpUntil([&] { return testing::xwdMeanLuma(*server).value_or(0) > 2 * 8.0; }, 5));
}

TEST_F(PrivacyCurtainIntegrationTest, ExclusionRefusedLeavesNoCover) {
    startCapture(false);
    makeController();
    EXPECT_EQ(raise(), Result::exclusionFailed);
    EXPECT_EQ(controller->phase(), Phase::down);
    EXPECT_TRUE(phases.empty());
    QCoreApplication::processEvents();
    EXPECT_TRUE(listedCovers().empty()) << server->run("xwininfo -root -tree");
    // The refused cover was never on the screen (nor, therefore, in the picture).
    EXPECT_GT(testing::xwdMeanLuma(*server).value_or(0), 2 * 8.0);
}

TEST_F(PrivacyCurtainIntegrationTest, OnlyThreeEscapesAtTheMachineWithinTwoSecondsLift) {
    startCapture();
    makeController();
    std::string error;
    auto poster = XTestPoster::open(server->display(), error, nullptr, ledger);
    ASSERT_TRUE(poster) << error;

    struct Case {
        const char* name;
        std::function<void()> press;
        int escapesSeen;  // how many Escape presses the monitor sees before the verdict
        bool lifts;
    };
    const auto xdotool = [](const std::string& arguments) { return [arguments] { server->run("xdotool " + arguments); }; };
    const Case cases[] = {
        {"two presses", xdotool("key Escape Escape"), 2, false},
        {"three presses, the first more than 2 s before the third",
         xdotool("key Escape sleep 1.1 key Escape sleep 1.1 key Escape"), 3, false},
        {"a held key repeating", xdotool("keydown Escape keydown Escape keydown Escape keyup Escape"), 3, false},
        {"three presses the host posted, then two at the machine",
         [&] {
             for (int i = 0; i < 3; ++i) ASSERT_TRUE(poster->key(XK_Escape, {}));
             poster->flush();
             server->run("xdotool key Escape Escape");
         },
         5, false},
        {"three presses within 2 s", xdotool("key Escape Escape Escape"), 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        phases.clear();
        localLifts = 0;
        ASSERT_EQ(raise(), Result::raised);
        desktop->escapes = 0;
        c.press();
        ASSERT_TRUE(pumpUntil([&] { return desktop->escapes >= c.escapesSeen; })) << "the monitor saw " << desktop->escapes;
        drainMain();
        EXPECT_EQ(controller->phase(), c.lifts ? Phase::down : Phase::up);
        EXPECT_EQ(localLifts, c.lifts ? 1 : 0);
        EXPECT_EQ(phases, c.lifts ? (std::vector<Phase>{Phase::up, Phase::down}) : std::vector<Phase>{Phase::up});
        EXPECT_EQ(shownCovers().size(), c.lifts ? 0u : 1u);
        controller->lift();
    }
}

// Monitor changes, made with xrandr --setmonitor and judged by xrandr --listmonitors and xwininfo.

TEST_F(PrivacyCurtainIntegrationTest, AnUnclaimedMonitorChangeLiftsASharingCurtain) {
    startCapture();
    makeController();
    ASSERT_EQ(raise(), Result::raised);
    setMonitors({{"left", "640/1x720/1+0+0", "screen"}, {"right", "640/1x720/1+640+0", "none"}});
    EXPECT_TRUE(pumpUntil([&] { return controller->phase() == Phase::down; }));
    EXPECT_EQ(phases, (std::vector<Phase>{Phase::up, Phase::down}));
    EXPECT_EQ(localLifts, 0);
    EXPECT_TRUE(listedCovers().empty());

    // Raised again, it covers each of the new screens.
    ASSERT_TRUE(qtFollowsMonitors());
    phases.clear();
    ASSERT_EQ(raise(), Result::raised);
    EXPECT_EQ(shownCoverBoxes(), monitors());
    EXPECT_EQ(monitors().size(), 2u);
}

TEST_F(PrivacyCurtainIntegrationTest, AClaimedDisplayChangeOnlyGrowsTheCoverUntilTheScreensSettle) {
    startCapture();
    makeController();
    ASSERT_EQ(raise(), Result::raised);
    controller->ownsScreenChange = [] { return true; };

    // The owner is about to narrow the screen to 1024 pixels.
    const auto coverage = CurtainDisplayCoverage::envelope(qtDesktop->screenFrames(), Size{screenWidth, screenHeight},
                                                           Size{1024, screenHeight});
    ASSERT_TRUE(coverage);
    controller->prepareForDisplayChange(*coverage);
    const Box grown = boxOf(*coverage);
    EXPECT_TRUE(pumpUntil([&] { return shownCoverBoxes() == std::vector<Box>{grown}; }))
        << "the cover does not hold the coverage before the change";

    setMonitors({{"narrow", "1024/1x720/1+0+0", "screen"}});
    ASSERT_TRUE(qtFollowsMonitors());
    drainMain();
    EXPECT_EQ(controller->phase(), Phase::up);
    EXPECT_EQ(phases, std::vector<Phase>{Phase::up});
    EXPECT_EQ(shownCoverBoxes(), std::vector<Box>{grown}) << "the cover shrank during the change";

    // The change is over and the screens agree with the server: the cover fits the new screen.
    controller->refitToScreens();
    EXPECT_TRUE(pumpUntil([&] { return shownCoverBoxes() == monitors(); })) << "the cover does not fit the screen";
    EXPECT_EQ(monitors(), (std::vector<Box>{Box{1024, screenHeight, 0, 0}}));
    EXPECT_EQ(controller->phase(), Phase::up);
    EXPECT_FALSE(controller->changeCoverage());
}

TEST_F(PrivacyCurtainIntegrationTest, AMonitorChangeRebuildsTheAwayCover) {
    startCapture();
    makeController();
    controller->setStyle(PrivacyCurtainStyle::away);
    ASSERT_EQ(raise(), Result::raised);
    const auto before = listedCovers();
    ASSERT_EQ(before.size(), 1u);

    setMonitors({{"left", "640/1x720/1+0+0", "screen"}, {"right", "640/1x720/1+640+0", "none"}});
    ASSERT_TRUE(qtFollowsMonitors());
    EXPECT_TRUE(pumpUntil([&] { return shownCoverBoxes() == monitors(); })) << "the away cover does not cover each screen";
    drainMain();
    EXPECT_EQ(controller->phase(), Phase::up);
    ASSERT_GE(phases.size(), 2u);
    EXPECT_TRUE(std::all_of(phases.begin(), phases.end(), [](Phase p) { return p == Phase::up; }));
    EXPECT_GE(screensChanged, 1);
    for (const auto& cover : listedCovers()) EXPECT_NE(cover.id, before.front().id) << "the old cover is still there";
}

// Windows mapped over a raised curtain, without and with a window manager: each is covered again,
// judged by the stacking xwininfo lists and the screen xwd reads. How long the covers took to be on
// top again after the map (read by the test's own connection) is printed.
TEST_F(PrivacyCurtainIntegrationTest, EveryWindowMappedOverTheCurtainIsCoveredAgain) {
    TestClient client(server->display());
    ASSERT_TRUE(client.open());
    startCapture();
    makeController();
    using Close = std::function<void()>;
    const auto mapped = [&](Window window) -> Close { return [&client, window] { client.destroy(window); }; };
    const struct {
        const char* name;
        std::function<Close()> map;
    } kinds[] = {
        {"an xterm",
         [&]() -> Close {
             const pid_t pid = server->spawn(
                 {"xterm", "-geometry", "200x60+0+0", "-bg", "white", "-T", "above the curtain", "-e", "sleep 600"});
             return [pid] { server->kill(pid); };
         }},
        {"an override-redirect window", [&] { return mapped(client.map(true)); }},
        {"a full-screen window", [&] { return mapped(client.map(false, "_NET_WM_STATE", "_NET_WM_STATE_FULLSCREEN")); }},
        {"a notification",
         [&] { return mapped(client.map(false, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NOTIFICATION")); }},
    };
    for (const bool withWindowManager : {false, true}) {
        const char* manager = withWindowManager ? "openbox" : "no window manager";
        SCOPED_TRACE(manager);
        std::optional<WindowManager> windowManager;
        if (withWindowManager) {
            windowManager.emplace(*server);
            ASSERT_TRUE(windowManager->ready()) << "openbox did not start";
        }
        phases.clear();
        ASSERT_EQ(raise(), Result::raised);
        const auto covers = controller->windowIDs();
        for (const auto& kind : kinds) {
            SCOPED_TRACE(kind.name);
            client.drain();
            const Close close = kind.map();
            const auto shown = client.waitForMap(covers);
            ASSERT_TRUE(shown) << "the window was never mapped";
            while (!client.coversOnTop(covers) && std::chrono::steady_clock::now() < *shown + 10s) {
                QCoreApplication::processEvents();
                std::this_thread::sleep_for(1ms);
            }
            const auto restacked = std::chrono::steady_clock::now();
            EXPECT_TRUE(pumpUntil([&] {
                const auto top = stackedChildren();
                return top.size() >= covers.size() &&
                       std::set<std::uint32_t>(top.begin(), top.begin() + covers.size()) == covers;
            })) << server->run("xwininfo -root -children");
            EXPECT_TRUE(pumpUntil([&] { return testing::xwdMeanLuma(*server).value_or(255) <= 8.0; }))
                << "xwd sees " << testing::xwdMeanLuma(*server).value_or(-1);
            const auto judged = std::chrono::steady_clock::now();
            const auto ms = [&](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
            std::printf("[  LATENCY ] %s, %s: covers on top %.1f ms after the map; xwininfo and xwd agreed at %.0f ms\n",
                        manager, kind.name, ms(restacked - *shown), ms(judged - *shown));
            close();
        }
        EXPECT_EQ(controller->phase(), Phase::up);
        EXPECT_EQ(phases, std::vector<Phase>{Phase::up});
        EXPECT_EQ(coversLost, 0);
        controller->lift();
    }
}

TEST_F(PrivacyCurtainIntegrationTest, ACoverThatCannotBeKeptOnTopLowersTheCurtainAndSaysSo) {
    startCapture();
    makeController();
    ASSERT_EQ(raise(), Result::raised);
    RaisingWindow fighter(server->display());
    EXPECT_TRUE(pumpUntil([&] { return controller->phase() == Phase::down; }, 30)) << "the curtain stays up";
    EXPECT_EQ(coversLost, 1);
    EXPECT_EQ(phases, (std::vector<Phase>{Phase::up, Phase::down}));
    EXPECT_TRUE(pumpUntil([&] { return listedCovers().empty(); }, 5)) << "the cover outlives the report";
}

// On a desktop at 2× Qt gives each screen's size in device-independent pixels, half what the
// server lists (its corner stays in pixels): the screens, the whole one and two halves,
// still count as settled when they match the monitors. Qt is set up at 2× in a process of its
// own (each test runs in one), after the suite above has closed its own.
TEST(ScaledCurtainDesktopIntegrationTest, ScreensAtTwiceTheDensityAreSettled) {
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    testing::PrivateXServer server(screenWidth, screenHeight);
    MORLANE_REQUIRE_SERVICE(display, server.running(), "Xvfb did not start");
    server.run("xrandr --setmonitor left 640/169x720/190+0+0 none");
    server.run("xrandr --setmonitor right 640/169x720/190+640+0 none");
    setenv("DISPLAY", server.display().c_str(), 1);
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("QT_SCALE_FACTOR", "2");
    int argc = 1;
    char name[] = "curtain";
    char* argv[] = {name, nullptr};
    {
        QApplication application(argc, argv);
        QtPrivacyCurtainDesktop desktop(server.display(), std::make_shared<OwnPostLedger>());
        const auto frames = desktop.screenFrames();
        ASSERT_EQ(frames.size(), 3u) << "Qt does not list the screen's monitor and the two halves";
        EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const Rect& f) { return f.width() == 320; }))
            << "Qt is not at 2×";
        EXPECT_TRUE(desktop.screensSettled());
    }
    qunsetenv("QT_SCALE_FACTOR");
}

}  // namespace
}  // namespace morlane
