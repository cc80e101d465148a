#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <functional>

#include "RemoteHost/Views/HostArt.hpp"
#include "RemoteShared/Views/HostArtScene.hpp"
#include "ViewsTestSupport.hpp"

#include <QWindow>

// The backdrop's own conditions, off screen (no portal, no power daemon: motion stays on). What
// the window manager and the desktop add is checked under Xvfb by the art window's tests.

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

// Runs the event loop until `condition` holds or `ms` pass.
bool waitFor(const std::function<bool()>& condition, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// A view made without a parent, put into a container that only later goes into its window (the
// popover's strip): the art still follows the window it ends up in.
TEST(HostArtBackdrop, FollowsTheWindowItEndsUpInThroughAnAncestor) {
    testing::offscreenApplication();
    auto* view = new HostArtView(HostArtView::stripStyle(), true, [](HalftoneLayers& layers, double time) {
        HostArtScenes::strip(layers, time, HostArtMood::live);
    });
    auto* container = new QWidget;
    view->setParent(container);
    QWidget window;
    container->setParent(&window);
    window.resize(360, 96);
    view->resize(360, 96);
    window.show();
    ASSERT_TRUE(waitFor([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }, 5000));
    EXPECT_TRUE(waitFor([&] { return view->backdrop().running(); }, 5000));
    window.hide();
    EXPECT_TRUE(waitFor([&] { return !view->backdrop().running(); }, 5000));
}

TEST(HostArtBackdrop, RunsOnlyWhenAnimatedAndShown) {
    testing::offscreenApplication();
    double seen = -1;
    HostArtView view(HostArtView::stripStyle(), true, [&seen](HalftoneLayers& layers, double time) {
        seen = time;
        HostArtScenes::strip(layers, time, HostArtMood::live);
    });
    view.resize(360, 96);
    EXPECT_FALSE(view.backdrop().running());  // never before it has been shown
    EXPECT_TRUE(view.testAttribute(Qt::WA_TransparentForMouseEvents));

    view.show();
    ASSERT_TRUE(waitFor([&] { return view.windowHandle() && view.windowHandle()->isExposed(); }, 5000));
    EXPECT_TRUE(waitFor([&] { return view.backdrop().running(); }, 5000));
    // Running, frames keep coming and the clock moves.
    int frames = 0;
    QObject::connect(&view, &HostArtView::frameDrawn, [&frames] { ++frames; });
    EXPECT_TRUE(waitFor([&] { return frames >= 3; }, 10000));
    EXPECT_GT(seen, 0);

    struct Step {
        const char* name;
        std::function<void()> apply;
        bool running;
    };
    const Step steps[] = {
        {"not animated", [&] { view.backdrop().setAnimated(false); }, false},
        {"animated again", [&] { view.backdrop().setAnimated(true); }, true},
        {"hidden", [&] { view.hide(); }, false},
        {"shown again", [&] { view.show(); }, true},
        {"minimised", [&] { view.showMinimized(); }, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.apply();
        EXPECT_TRUE(waitFor([&] { return view.backdrop().running() == step.running; }, 5000));
    }

    // Still: the picture at time 0, drawn only when asked.
    view.showNormal();
    view.backdrop().setAnimated(false);
    ASSERT_TRUE(waitFor([&] { return !view.backdrop().running(); }, 5000));
    waitFor([] { return false; }, 200);  // the repaint asked for by the change
    QImage still = view.grab().toImage();
    EXPECT_EQ(seen, 0);
    frames = 0;
    waitFor([] { return false; }, 300);
    EXPECT_EQ(frames, 0);
    EXPECT_EQ(view.grab().toImage(), still);
}

}  // namespace
}  // namespace morlane
