#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include <X11/Xlib.h>

#include "Platform/Capture/X11CaptureStream.hpp"
#include "Support/TestServices.hpp"
#include "Support/XvfbSupport.hpp"

// A display capture that reads and converts only what changed must deliver, frame after frame,
// exactly what a capture started afresh reads and converts whole.

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

using namespace std::chrono_literals;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// The next complete frame of `stream`, waiting for the server's damage to arrive.
std::shared_ptr<PixelBuffer> nextFrame(CaptureStream& stream) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto sample = stream.poll();
        if (sample.status == CaptureFrameStatus::complete) return sample.buffer;
        std::this_thread::sleep_for(5ms);
    }
    return nullptr;
}

// The index of the first differing row of the two pictures' planes ("" when they are equal).
std::string difference(const PixelBuffer& a, const PixelBuffer& b) {
    if (a.width() != b.width() || a.height() != b.height() || a.format() != b.format()) return "shapes differ";
    for (int plane = 0; plane < a.planeCount(); ++plane) {
        const int bytesPerSample = a.format() == PixelFormat::bgra ? 4 : plane == 0 ? 1 : 2;
        const auto rowBytes = static_cast<std::size_t>(a.planeWidth(plane) * bytesPerSample);
        for (int row = 0; row < a.planeHeight(plane); ++row) {
            if (std::memcmp(a.plane(plane) + static_cast<std::ptrdiff_t>(row) * a.stride(plane),
                            b.plane(plane) + static_cast<std::ptrdiff_t>(row) * b.stride(plane), rowBytes) != 0)
                return "plane " + std::to_string(plane) + " row " + std::to_string(row);
        }
    }
    return "";
}

// A filled rectangle on the root, (window) a window placed there with that background, or
// (copy) the rectangle copied onto the root shifted by (dx, dy), as a terminal scrolls.
struct Drawing {
    int x, y, width, height;
    unsigned long colour;
    int pointerX = -1, pointerY = -1;  // the pointer moves here first, when set
    bool window = false;
    bool copy = false;
    int dx = 0, dy = 0;
};

class X11DamageCapture : public ::testing::TestWithParam<PixelFormat> {};

TEST_P(X11DamageCapture, EveryFrameEqualsAWholeCaptureWhileBuffersComeBackFramesLater) {
    testing::PrivateXServer x(kWidth, kHeight);
    MORLANE_REQUIRE_SERVICE(display, x.running(), "Xvfb did not start");
    Display* painter = XOpenDisplay(x.display().c_str());
    ASSERT_NE(painter, nullptr);
    const Window root = DefaultRootWindow(painter);
    GC gc = XCreateGC(painter, root, 0, nullptr);
    XSetSubwindowMode(painter, gc, IncludeInferiors);

    CaptureSource source;
    source.kind = CaptureSource::Kind::display;
    source.width = kWidth;
    source.height = kHeight;
    CaptureStreamConfiguration configuration;
    configuration.width = kWidth;
    configuration.height = kHeight;
    configuration.pixelFormat = GetParam();
    configuration.showsCursor = true;

    X11CaptureStream stream(x.display(), source);
    std::string error;
    ASSERT_TRUE(stream.start(configuration, error)) << error;
    std::deque<std::shared_ptr<PixelBuffer>> held;  // as an encoder holds its last frames
    ASSERT_TRUE(nextFrame(stream));

    // Small areas at odd places (half chroma blocks), a band across the screen, areas far apart
    // in one frame, the pointer moving over drawn areas and away, and one area drawn twice.
    const std::vector<std::vector<Drawing>> frames = {
        {{13, 7, 41, 23, 0xff0000}},
        {{301, 211, 1, 1, 0x00ff00, 305, 215}},
        {{0, 100, kWidth, 3, 0x0000ff}},
        {{5, 5, 9, 9, 0xffff00}, {600, 440, 39, 39, 0x00ffff}},
        {{120, 301, 77, 51, 0x808080, 130, 310}},
        {{121, 303, 20, 20, 0x102030}},
        {{400, 50, 200, 60, 0xff00ff, 639, 479}},
        {{13, 7, 41, 23, 0x123456, 20, 20}},
        {{333, 333, 2, 2, 0xabcdef}},
        {{0, 0, 3, 480, 0x654321, 1, 1}},
        {{200, 150, 101, 71, 0x00aa00, -1, -1, true}},
        {{230, 170, 101, 71, 0x00aa00, 240, 180, true}},
        {{31, 401, 150, 50, 0xaa0000, -1, -1, true}},
        // The whole screen drawn again unchanged, then scrolled, then a column over every row.
        {{0, 0, kWidth, kHeight, 0, 100, 100, false, true, 0, 0}},
        {{0, 3, kWidth, kHeight - 3, 0, -1, -1, false, true, 0, -3}},
        {{0, 0, kWidth, kHeight, 0, -1, -1, false, true, 0, 0}, {317, 0, 1, kHeight, 0x0f0f0f}},
    };
    Window window = None;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        for (const auto& d : frames[i]) {
            if (d.pointerX >= 0) XWarpPointer(painter, None, root, 0, 0, 0, 0, d.pointerX, d.pointerY);
            if (d.window) {
                // Mapped, then moved (uncovering what was beneath) and resized with a new background.
                if (window == None) {
                    window = XCreateSimpleWindow(painter, root, d.x, d.y, static_cast<unsigned>(d.width),
                                                 static_cast<unsigned>(d.height), 0, 0, d.colour);
                    XMapWindow(painter, window);
                } else {
                    XSetWindowBackground(painter, window, d.colour);
                    XMoveResizeWindow(painter, window, d.x, d.y, static_cast<unsigned>(d.width),
                                      static_cast<unsigned>(d.height));
                    XClearWindow(painter, window);
                }
                continue;
            }
            if (d.copy) {
                XCopyArea(painter, root, root, gc, d.x, d.y, static_cast<unsigned>(d.width),
                          static_cast<unsigned>(d.height), d.x + d.dx, d.y + d.dy);
                continue;
            }
            XSetForeground(painter, gc, d.colour);
            XFillRectangle(painter, root, gc, d.x, d.y, static_cast<unsigned>(d.width), static_cast<unsigned>(d.height));
        }
        XSync(painter, False);
        auto frame = nextFrame(stream);
        ASSERT_TRUE(frame) << "frame " << i;
        // Three buffers in turn: each is filled again three frames after it last was.
        held.push_back(frame);
        if (held.size() > 2) held.pop_front();

        X11CaptureStream whole(x.display(), source);
        ASSERT_TRUE(whole.start(configuration, error)) << error;
        const auto reference = nextFrame(whole);
        ASSERT_TRUE(reference);
        EXPECT_EQ(difference(*frame, *reference), "") << "frame " << i;
    }
    XFreeGC(painter, gc);
    XCloseDisplay(painter);
}

INSTANTIATE_TEST_SUITE_P(Formats, X11DamageCapture, ::testing::Values(PixelFormat::nv12, PixelFormat::bgra),
                         [](const ::testing::TestParamInfo<PixelFormat>& p) { return p.param == PixelFormat::nv12 ? "nv12" : "bgra"; });

}  // namespace
}  // namespace morlane
