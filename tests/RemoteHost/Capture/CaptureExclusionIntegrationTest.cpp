#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "Platform/Capture/X11CaptureStream.hpp"
#include "RemoteHost/Capture/CurtainVerification.hpp"
#include "Support/XvfbSupport.hpp"
#include "Support/TestServices.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

// Leaving windows out of the root capture on a private Xvfb: the screen as xwd reads it shows the
// dark cover, the captured picture shows what lies beneath it.

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

// The next new frame of the stream (BGRA), polling for up to two seconds.
std::shared_ptr<PixelBuffer> nextFrame(X11CaptureStream& stream) {
    for (int i = 0; i < 200; ++i) {
        auto sample = stream.poll();
        if (sample.status == CaptureFrameStatus::complete) return sample.buffer;
        std::this_thread::sleep_for(10ms);
    }
    return nullptr;
}

CaptureLumaSignature signatureOf(X11CaptureStream& stream) {
    const auto frame = nextFrame(stream);
    if (!frame) return {};
    return CaptureLumaSignature::make(*frame).value_or(CaptureLumaSignature{});
}

// The signature of the picture once the screen has stopped changing: the last frame before the
// stream went half a second without a new one (up to ten seconds).
CaptureLumaSignature settledSignature(X11CaptureStream& stream) {
    std::shared_ptr<PixelBuffer> last;
    const auto until = std::chrono::steady_clock::now() + 10s;
    auto quietSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
        const auto sample = stream.poll();
        const auto now = std::chrono::steady_clock::now();
        if (sample.status == CaptureFrameStatus::complete) {
            last = sample.buffer;
            quietSince = now;
        } else if (last && now - quietSince >= 500ms) {
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    if (!last) return {};
    return CaptureLumaSignature::make(*last).value_or(CaptureLumaSignature{});
}

// Whether the picture comes to look like the curtain within ten seconds.
bool curtainComesIntoThePicture(X11CaptureStream& stream) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until)
        if (CurtainCanary::looksLikeCurtain(signatureOf(stream))) return true;
    return false;
}

// A line in the test's output before each step, so that a run stopped by its time limit shows
// the step it was stuck in.
void step(const char* what) {
    std::fprintf(stderr, "[step] %s\n", what);
    std::fflush(stderr);
}

// An opaque window of the 32-bit (ARGB) visual, whose contents cannot be copied into a picture
// of the root's depth on the server; it lives as long as the connection.
struct ArgbWindow {
    Display* display = nullptr;
    explicit ArgbWindow(const std::string& name, int x, int y, int width, int height) {
        display = XOpenDisplay(name.c_str());
        if (!display) return;
        XVisualInfo visual{};
        if (!XMatchVisualInfo(display, DefaultScreen(display), 32, TrueColor, &visual)) return;
        XSetWindowAttributes a{};
        a.colormap = XCreateColormap(display, DefaultRootWindow(display), visual.visual, AllocNone);
        a.background_pixel = 0xff30d050;
        a.border_pixel = 0;
        a.override_redirect = True;
        const Window window = XCreateWindow(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                                            static_cast<unsigned>(height), 0, 32, InputOutput, visual.visual,
                                            CWColormap | CWBackPixel | CWBorderPixel | CWOverrideRedirect, &a);
        XMapWindow(display, window);
        XSync(display, False);
        mapped = true;
    }
    ~ArgbWindow() {
        if (display) XCloseDisplay(display);
    }
    bool mapped = false;
};

void excludedCoverLeavesTheScreenBeneath(bool argbBeneath, const std::string& rootColour);

TEST(CaptureExclusionIntegrationTest, ExcludedCoverLeavesTheScreenBeneathInThePicture) {
    // The area is put together on the server from windows of the root's depth; a 32-bit window
    // among them makes it read and paint each window's part here instead. Where no window lies
    // beneath the cover, the picture shows the root's own background, dark or light.
    for (const bool argbBeneath : {false, true}) {
        for (const std::string rootColour : {"black", "#d0d0d0"}) {
            SCOPED_TRACE((argbBeneath ? "with a 32-bit window beneath" : "windows of the root's depth") +
                         std::string(" on a root of ") + rootColour);
            excludedCoverLeavesTheScreenBeneath(argbBeneath, rootColour);
        }
    }
}

void excludedCoverLeavesTheScreenBeneath(bool argbBeneath, const std::string& rootColour) {
    step("starting Xvfb");
    testing::PrivateXServer x(640, 480);
    MORLANE_REQUIRE_SERVICE(display, x.running(), "Xvfb did not start");
    step("painting the root and mapping the windows beneath");
    x.run("xsetroot -solid '" + rootColour + "'");
    x.spawn({"xterm", "-geometry", "60x20+0+0", "-bg", "#c0c0c0", "-T", "beneath one", "-e", "sleep 600"});
    x.spawn({"xterm", "-geometry", "40x30+300+100", "-bg", "#ff4000", "-T", "beneath two", "-e", "sleep 600"});
    ASSERT_TRUE(x.waitForWindow("beneath one") && x.waitForWindow("beneath two"));
    std::optional<ArgbWindow> argb;
    if (argbBeneath) {
        argb.emplace(x.display(), 60, 260, 300, 200);
        ASSERT_TRUE(argb->mapped) << "no 32-bit visual";
    }
    x.run("xdotool mousemove 639 479");

    step("starting the capture");
    X11CaptureStream stream(x.display(), CaptureSource{CaptureSource::Kind::display, 0, 0, 640, 480});
    CaptureStreamConfiguration configuration{640, 480, std::nullopt, false, PixelFormat::bgra};
    std::string error;
    ASSERT_TRUE(stream.start(configuration, error)) << error;
    step("waiting for the screen to settle");
    const auto before = settledSignature(stream);
    ASSERT_EQ(before.samples.size(), 64u) << "no picture of the settled screen";
    ASSERT_FALSE(CurtainCanary::looksLikeCurtain(before));

    // The cover: a borderless-looking dark window over the whole screen, text and cursor dark too.
    step("mapping the cover");
    x.spawn({"xterm", "-geometry", "120x60+0+0", "-bg", "#050505", "-fg", "#050505", "-cr", "#050505", "-T",
             "cover", "-e", "sleep 600"});
    const auto cover = x.waitForWindow("cover");
    ASSERT_NE(cover, 0u);
    EXPECT_TRUE(curtainComesIntoThePicture(stream)) << "the cover is not on the screen";

    step("leaving the cover out");
    ASSERT_TRUE(stream.excludeWindows({static_cast<std::uint32_t>(cover)}));
    EXPECT_EQ(signatureOf(stream), before);
    step("reading the screen with xwd");
    const auto screenLuma = testing::xwdMeanLuma(x);
    ASSERT_TRUE(screenLuma);
    EXPECT_LE(*screenLuma, 5.0) << "xwd sees more than the cover";

    // What changes beneath the cover reaches the picture.
    step("moving a window beneath the cover");
    x.run("xdotool search --name '^beneath two$' windowmove 0 0");
    const auto moved = nextFrame(stream);
    ASSERT_TRUE(moved);
    const auto movedSignature = CaptureLumaSignature::make(*moved);
    EXPECT_NE(movedSignature, before);

    // Showing everything again brings the cover back into the picture.
    step("showing every window again");
    ASSERT_TRUE(stream.excludeWindows({}));
    EXPECT_TRUE(CurtainCanary::looksLikeCurtain(signatureOf(stream)));

    stream.setExclusionSupported(false);
    EXPECT_FALSE(stream.excludeWindows({static_cast<std::uint32_t>(cover)}));
    step("stopping");
}

}  // namespace
}  // namespace morlane
