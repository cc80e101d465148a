/*
 * Puts the popover and the setup window through state changes, clicks and key presses while
 * animation time stands still, then steps it by hand and compares opacities, frames and pixels
 * with the curves in HostMotionRules. The tests start the offscreen application first and create
 * the clock before the widgets, so the widgets are destroyed while it is still installed. A step
 * of 0 ms registers a new animation and shows its first frame; later steps land on a known
 * fraction of its duration. The cross-fade tests grab pictures before, during and after a change
 * and check that the middle one is a mix of the other two.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QFontMetricsF>
#include <QKeyEvent>

#include <cmath>
#include <optional>
#include <string>

#include "Foundation/ManualExecutor.hpp"
#include "RemoteHost/Views/HostPopover.hpp"
#include "RemoteHost/Views/HostSetupWindow.hpp"
#include "RemoteHost/Views/HostTheme.hpp"
#include "RemoteHost/Views/HostTransition.hpp"
#include "RemoteShared/Views/Palette.hpp"
#include "ViewsTestSupport.hpp"

// The windows' animations on a manual animation clock: what a change shows at its start, halfway
// and after its end, with and without Reduce Motion, read from the widgets and their pixels.
// (This file sorts after the font tests, as SetupWindowTest does, for the same reason.)

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

namespace M = HostMotionRules;

TEST(HostAnimationRun, FollowsItsCurveOnTheManualClock) {
    testing::offscreenApplication();
    testing::ManualAnimationClock clock;
    QObject owner;
    int frames = 0;
    HostAnimationRun run(&owner, [&] { ++frames; });
    // The run lasts 320 ms, so the two steps of 160 below land on half and on the end. The halfway
    // value is the settle curve at 0.5, not 0.5 itself, and the finished run must rest on exactly
    // 1.
    run.start(M::popoverChange(false));
    clock.advance(0);
    EXPECT_TRUE(run.running());
    EXPECT_NEAR(run.value(), 0, 1e-9);
    clock.advance(160);
    EXPECT_NEAR(run.value(), M::settle.at(0.5), 1e-3);
    clock.advance(160);
    EXPECT_FALSE(run.running());
    EXPECT_EQ(run.value(), 1);
    EXPECT_GE(frames, 2);
}

// The popover's own time in seconds, separate from the animation clock: deadlines in the states
// are offsets from it, and it moves only when a test calls setNow.
constexpr double kNow = 800000000;

// A finished setup with a paired phone, plus only what the given status needs. A pause ends 600 s
// after kNow, and a code runs out 61 s after it, just above a minute, so that a small move of the
// time crosses a countdown step.
HostViewState stateFor(HostStatus status) {
    HostViewState s;
    s.status = status;
    s.setupStep = HostSetupStep::done;
    s.hasPairedPhone = true;
    s.phoneName = "Your iPhone";
    if (status == HostStatus::paused) s.pausedUntil = kNow + 600;
    if (status == HostStatus::pairing) s.pairing = HostPairingState::showingCode(std::string(600, 'x'), kNow + 61);
    if (status == HostStatus::viewing || status == HostStatus::controlling) s.session = "direct";
    return s;
}

// A shown popover (the offscreen platform maps it) with its window's animations on `clock`.
struct ShownPopover {
    HostPopoverView view;
    ShownPopover(HostStatus status, bool reduceMotion) : view(stateFor(status), HostActions{}, kNow) {
        // Reduce Motion is set before the popover is shown and before a test changes its state, so
        // the first transition already follows the chosen rules.
        view.setReduceMotion(reduceMotion);
        view.resize(360, view.heightForWidth(360));
        view.show();
    }
    QImage picture() {
        // An overlay that has finished is removed by a deferred delete, which plain event
        // processing here does not deliver. Without this flush it could still be in the picture.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return view.grab().toImage().convertToFormat(QImage::Format_RGB32);
    }
};

// The largest difference in a single channel, not the sum: (10, 20, 30) against (13, 20, 25) gives
// 5.
int channelDistance(QColor a, QColor b) {
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

// Where `before` and `after` differ clearly inside `region`, `mid` is `before` at `opacity` over
// `after`: the two cross-fade. Answers how many pixels were compared.
int expectCrossFade(const QImage& before, const QImage& mid, const QImage& after, QRect region, double opacity) {
    int compared = 0;
    // The region is clipped to the first and last pictures, so the pixel reads on those two stay
    // in range; the middle picture must be at least as large.
    region &= after.rect() & before.rect();
    for (int y = region.top(); y <= region.bottom(); ++y) {
        for (int x = region.left(); x <= region.right(); ++x) {
            const QColor a = before.pixelColor(x, y), b = after.pixelColor(x, y);
            // Pixels that hardly change would match at almost any opacity and prove nothing, so
            // only those at least 60 apart in some channel count. For example, a channel going
            // from 200 to 100 at opacity 0.4 should read 140, and 137 to 143 passes.
            if (channelDistance(a, b) < 60) continue;
            ++compared;
            const int off = channelDistance(mid.pixelColor(x, y), testing::over(a, opacity, b));
            if (off > 3) {
                ADD_FAILURE() << "at " << x << "," << y << " off by " << off;
                // Stops at the first wrong pixel, so that a broken fade reports one failure and
                // not thousands. The count returned lets callers demand enough compared pixels;
                // without that, two equal pictures would pass.
                return compared;
            }
        }
    }
    return compared;
}

TEST(HostPopoverMotion, AStatusChangeCrossFadesTheColumn) {
    testing::offscreenApplication();
    struct Case {
        bool reduced;
        int duration;
        M::TimingCurve curve;
    };
    for (const Case& c : {Case{false, 320, M::settle}, Case{true, 200, M::easeInOut}}) {
        SCOPED_TRACE(c.reduced ? "reduced" : "full motion");
        testing::ManualAnimationClock clock;
        ShownPopover shown(HostStatus::ready, c.reduced);
        const QImage before = shown.picture();
        shown.view.setState(stateFor(HostStatus::paused));
        auto* overlay = shown.view.findChild<HostFadeOverlay*>();
        ASSERT_NE(overlay, nullptr);
        // The geometry is copied now, as the opacity is below, because the overlay is deleted
        // before the pictures are compared.
        const QRect column = overlay->geometry();
        clock.advance(0);
        EXPECT_NEAR(overlay->opacity(), 1, 1e-9);
        // A quarter of the duration: 80 ms of 320, or 50 ms of 200 when reduced. The overlay holds
        // the old content, so its opacity falls as one minus the curve.
        clock.advance(c.duration / 4);
        const double old = overlay->opacity();
        EXPECT_NEAR(old, 1 - c.curve.at(0.25), 1e-3);
        const QImage mid = shown.picture();
        clock.advance(c.duration);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(shown.view.findChild<HostFadeOverlay*>(), nullptr);
        const QImage after = shown.picture();
        // Where the two states differ, the picture a quarter in is their mix at the curve's value.
        EXPECT_GT(expectCrossFade(before, mid, after, column, old), 100);
    }
    // Another snapshot of the same status (a new session line) swaps the content without a fade.
    testing::ManualAnimationClock clock;
    ShownPopover shown(HostStatus::controlling, false);
    HostViewState s = stateFor(HostStatus::controlling);
    s.session = "relayed";
    shown.view.setState(s);
    // Checked with no step of the clock in between: a fade, had one started, would still be there
    // to be found.
    EXPECT_EQ(shown.view.findChild<HostFadeOverlay*>(), nullptr);
}

TEST(HostPopoverMotion, ThePairingPanelScalesInAndTheStopCardRises) {
    testing::offscreenApplication();
    for (bool reduced : {false, true}) {
        SCOPED_TRACE(reduced ? "reduced" : "full motion");
        const auto curve = reduced ? M::easeInOut : M::settle;
        const int duration = reduced ? 200 : 320;
        testing::ManualAnimationClock clock;
        ShownPopover shown(HostStatus::ready, reduced);
        shown.view.setState(stateFor(HostStatus::pairing));
        auto* panel = shown.view.pairingCode();
        ASSERT_NE(panel, nullptr);
        auto* effect = qobject_cast<HostTransitionEffect*>(panel->graphicsEffect());
        ASSERT_NE(effect, nullptr);
        clock.advance(0);
        EXPECT_EQ(effect->frame(), M::pairingPanel(0, reduced));
        // The panel grows from 0.05 to 1, so at curve value v its scale is 0.05 + 0.95 v. Under
        // Reduce Motion the scale stays 1 and only the opacity moves.
        EXPECT_EQ(effect->frame().scale, reduced ? 1 : 0.05);
        clock.advance(duration / 2);
        EXPECT_NEAR(effect->frame().opacity, curve.at(0.5), 1e-3);
        EXPECT_NEAR(effect->frame().scale, reduced ? 1 : 0.05 + 0.95 * curve.at(0.5), 1e-3);
        clock.advance(duration);
        EXPECT_EQ(panel->graphicsEffect(), nullptr);  // drawn plainly once in place

        shown.view.setState(stateFor(HostStatus::controlling));
        shown.view.findChild<QAbstractButton*>("morlane.popover.stopSharing")->click();
        auto* card = shown.view.findChild<QWidget*>("morlane.popover.stopConfirm");
        ASSERT_NE(card, nullptr);
        auto* rise = qobject_cast<HostTransitionEffect*>(card->graphicsEffect());
        ASSERT_NE(rise, nullptr);
        clock.advance(0);
        EXPECT_EQ(rise->frame(), M::stopCard(0, reduced));
        // The card starts 4 lower and rises to 0, so the remaining offset is 4 times one minus the
        // curve. Reduced, it stays in place and only fades.
        EXPECT_EQ(rise->frame().offsetY, reduced ? 0 : 4);
        clock.advance(duration / 2);
        EXPECT_NEAR(rise->frame().offsetY, reduced ? 0 : 4 * (1 - curve.at(0.5)), 1e-3);
        clock.advance(duration);
        EXPECT_EQ(card->graphicsEffect(), nullptr);
    }
    // A popover opened on a pairing state shows the panel without a transition.
    testing::ManualAnimationClock clock;
    ShownPopover opened(HostStatus::pairing, false);
    // Read straight after opening, before any step, when a transition's effect would still be
    // attached.
    EXPECT_EQ(opened.view.pairingCode()->graphicsEffect(), nullptr);
}

TEST(HostPopoverMotion, ThePanelAndTheCardLeaveByTheirTransitionsBackwards) {
    testing::offscreenApplication();
    // The leaving element's picture: the last one laid over the popover.
    auto leavingPicture = [](HostPopoverView& view) {
        const auto pictures = view.findChildren<HostFadeOverlay*>(QString(), Qt::FindDirectChildrenOnly);
        // Two overlays are expected, the column's fade and the leaving element's picture above it;
        // later children stack higher, so the last is the one wanted. Any other number gives null
        // and stops the test at its assertion.
        return pictures.size() == 2 ? pictures.back() : nullptr;
    };
    for (bool reduced : {false, true}) {
        SCOPED_TRACE(reduced ? "reduced" : "full motion");
        const auto curve = reduced ? M::easeInOut : M::settle;
        const int duration = reduced ? 200 : 320;
        testing::ManualAnimationClock clock;
        ShownPopover shown(HostStatus::pairing, reduced);
        auto* panel = shown.view.pairingCode();
        ASSERT_NE(panel, nullptr);
        // The panel's place is measured while it is still shown, in the popover's coordinates, to
        // check that the picture that leaves starts where the panel stood.
        const QRect place(panel->mapTo(&shown.view, QPoint()), panel->size());
        shown.view.setState(stateFor(HostStatus::ready));
        auto* shrinking = leavingPicture(shown.view);
        ASSERT_NE(shrinking, nullptr);
        EXPECT_EQ(shrinking->geometry().topLeft(), place.topLeft());
        clock.advance(0);
        // Leaving uses the same rule as entering with its progress reversed: it starts at the
        // frame for 1, and at curve value v shows the frame for 1 - v.
        EXPECT_EQ(shrinking->frame(), M::pairingPanel(1, reduced));
        clock.advance(duration / 2);
        EXPECT_NEAR(shrinking->frame().opacity, 1 - curve.at(0.5), 1e-3);
        EXPECT_NEAR(shrinking->frame().scale, reduced ? 1 : 0.05 + 0.95 * (1 - curve.at(0.5)), 1e-3);
        clock.advance(duration);
        EXPECT_EQ(shown.view.findChild<HostFadeOverlay*>(), nullptr);

        shown.view.setState(stateFor(HostStatus::controlling));
        // Lets the status change end before the click, and the next wait lets the card's entrance
        // end. An overlay left from either would upset the count of two in leavingPicture.
        clock.advance(duration + 10);
        shown.view.findChild<QAbstractButton*>("morlane.popover.stopSharing")->click();
        clock.advance(duration + 10);
        shown.view.findChild<QAbstractButton*>("morlane.popover.keepSharing")->click();
        auto* sinking = leavingPicture(shown.view);
        ASSERT_NE(sinking, nullptr);
        // No step of 0 is needed here, since the start frame is not read: advance registers the
        // new animation at the present time before it moves the clock.
        clock.advance(duration / 2);
        EXPECT_NEAR(sinking->frame().offsetY, reduced ? 0 : 4 * curve.at(0.5), 1e-3);
        EXPECT_NEAR(sinking->frame().opacity, 1 - curve.at(0.5), 1e-3);
        clock.advance(duration);
        EXPECT_EQ(shown.view.findChild<HostFadeOverlay*>(), nullptr);
    }
}

TEST(HostPopoverMotion, TheHeadlineCrossFadesAndTheDrainDotFadesOut) {
    testing::offscreenApplication();
    testing::ManualAnimationClock clock;
    ShownPopover shown(HostStatus::pairing, false);
    auto* strip = shown.view.strip();
    // The headline is copied, because setState replaces the presentation it comes from.
    const std::string before = shown.view.presentation().headline;
    shown.view.setState(stateFor(HostStatus::ready));
    ASSERT_NE(shown.view.presentation().headline, before);
    clock.advance(0);
    EXPECT_EQ(strip->previousHeadline(), before);
    EXPECT_NEAR(strip->headlineProgress(), 0, 1e-9);
    clock.advance(160);
    EXPECT_NEAR(strip->headlineProgress(), M::settle.at(0.5), 1e-3);
    clock.advance(200);
    EXPECT_EQ(strip->headlineProgress(), 1);

    // 61 s left lights seven dots; at 59 s the seventh fades to dim over 0.32 s.
    shown.view.setState(stateFor(HostStatus::pairing));
    clock.advance(400);
    auto* countdown = shown.view.findChild<QWidget*>("morlane.popover.countdown");
    ASSERT_NE(countdown, nullptr);
    auto dot = [&](int index) {
        const QImage image = countdown->grab().toImage();
        // The row of dots is 115 wide and centred, with a dot every 10, and the sample lies 2 in
        // and 2 down. In a countdown 315 wide, x0 is 100 and dot(6), the seventh from zero, is
        // read at x 162.
        const int x0 = static_cast<int>(std::round((countdown->width() - 115) / 2.0));
        return image.pixelColor(x0 + index * 10 + 2, 2);
    };
    EXPECT_LE(channelDistance(dot(6), Palette::bone), 2);
    // Moves the popover's time from 61 s left to 59 s, while the animation clock stands still; the
    // seventh dot must therefore still be lit until the clock steps.
    shown.view.setNow(kNow + 2);
    clock.advance(0);
    EXPECT_LE(channelDistance(dot(6), Palette::bone), 2);
    EXPECT_LE(channelDistance(dot(5), Palette::bone), 2);
    // 80 ms is a quarter of the 320 ms fade, so the dot is bone at one minus the curve's value
    // over dim. The sixth dot, still due, must not change.
    clock.advance(80);
    EXPECT_LE(channelDistance(dot(6), testing::over(Palette::bone, 1 - M::settle.at(0.25), Palette::dim)), 3);
    clock.advance(300);
    EXPECT_LE(channelDistance(dot(6), Palette::dim), 2);
    EXPECT_LE(channelDistance(dot(5), Palette::bone), 2);
}

TEST(HostPopoverMotion, ChangedMeterValuesRollIntoPlace) {
    testing::offscreenApplication();
    testing::ManualAnimationClock clock;
    HostSessionReadout from{HostSessionReadout::Route::direct, 19, 30};
    HostSessionReadout to{HostSessionReadout::Route::direct, 23, 30};
    auto meterPictures = [](HostLiveReadout& readout) {
        // The same width for old, new and rolling readouts makes their meter pictures the same
        // size, so they can be compared pixel for pixel.
        readout.resize(328, readout.sizeHint().height());
        std::vector<QImage> pictures;
        for (auto* m : readout.findChildren<QWidget*>("morlane.popover.meter")) pictures.push_back(m->grab().toImage());
        return pictures;
    };
    HostLiveReadout oldOnly(from, true, nullptr, false);
    HostLiveReadout newOnly(to, true, nullptr, false);
    // Built with the new values and the old meters to roll from. The two readouts above have
    // nothing to roll from and serve as the still pictures of its start and end.
    HostLiveReadout rolling(to, true, nullptr, false, HostPopoverLayout::meters(from));
    const auto a = meterPictures(oldOnly), b = meterPictures(newOnly);
    clock.advance(0);
    auto r = meterPictures(rolling);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0], b[0]);  // the route did not change: no roll
    EXPECT_EQ(r[1], a[1]);  // the latency starts at its old value
    EXPECT_EQ(r[2], b[2]);
    clock.advance(100);
    r = meterPictures(rolling);
    EXPECT_NE(r[1], a[1]);
    EXPECT_NE(r[1], b[1]);
    clock.advance(300);
    EXPECT_EQ(meterPictures(rolling)[1], b[1]);
}

// ---- the setup window ----

QImage windowPicture(QWidget& window) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return window.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

HostViewState helloState() {
    HostViewState s;
    // The step is already past the greeting, but the tests open the window on the hello page
    // explicitly, so that Return has a page to turn: from hello to permissions.
    s.setupStep = HostSetupStep::screenRecording;
    return s;
}

void pressReturn(QWidget& window) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    // sendEvent delivers the key before it returns, so callers can check the new page on the next
    // line without running the event loop.
    QApplication::sendEvent(&window, &press);
}

TEST(HostSetupMotion, PagesCrossFadeAndTheRailFollowsOnItsSlowerCurve) {
    testing::offscreenApplication();
    testing::ManualAnimationClock clock;
    ManualExecutor executor;
    HostSetupWindow window(helloState(), HostSetupPage::hello, HostActions{}, executor, false);
    window.show();
    clock.advance(0);
    const QImage before = windowPicture(window);
    pressReturn(window);
    ASSERT_EQ(window.shell().page(), HostSetupPage::permissions);
    auto* rail = window.findChild<QWidget*>("morlane.setup.rail");
    ASSERT_NE(rail, nullptr);
    // The column's overlay is a child of the window and the rail's a child of the rail. Searching
    // direct children only keeps the two apart.
    auto* columnFade = window.findChild<HostFadeOverlay*>(QString(), Qt::FindDirectChildrenOnly);
    auto* railFade = rail->findChild<HostFadeOverlay*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_TRUE(columnFade && railFade);
    EXPECT_EQ(columnFade->geometry(), QRect(280, 0, 520, 520));
    EXPECT_EQ(railFade->geometry(), QRect(0, 0, 280, 520));
    clock.advance(0);
    clock.advance(160);
    // One moment gives two opacities: 160 ms is half of the page's 320 but only about 0.27 of the
    // rail's 600. Both are copied here, since the overlays are gone by the time the pictures are
    // compared.
    const double columnOpacity = columnFade->opacity(), railOpacity = railFade->opacity();
    EXPECT_NEAR(columnOpacity, 1 - M::settle.at(0.5), 1e-3);
    EXPECT_NEAR(railOpacity, 1 - M::railSettle.at(160 / 600.0), 1e-3);
    const QImage mid = windowPicture(window);
    clock.advance(200);  // the page is in place; the rail still settles
    EXPECT_EQ(window.findChild<HostFadeOverlay*>(QString(), Qt::FindDirectChildrenOnly), nullptr);
    EXPECT_NE(rail->findChild<HostFadeOverlay*>(), nullptr);
    // 660 ms in all, past the rail's 600, so the last picture holds no trace of either fade.
    clock.advance(300);
    EXPECT_EQ(rail->findChild<HostFadeOverlay*>(), nullptr);
    const QImage after = windowPicture(window);
    // The column's dots breathe on their own; the page area below them is compared.
    EXPECT_GT(expectCrossFade(before, mid, after, QRect(280, 60, 520, 460), columnOpacity), 100);
    EXPECT_GT(expectCrossFade(before, mid, after, QRect(0, 0, 279, 520), railOpacity), 100);

    // Under Reduce Motion the page and the rail change at once.
    HostSetupWindow reduced(helloState(), HostSetupPage::hello, HostActions{}, executor, true);
    reduced.show();
    pressReturn(reduced);
    ASSERT_EQ(reduced.shell().page(), HostSetupPage::permissions);
    // This search goes through all descendants, so it covers the rail's overlay as well as the
    // column's.
    EXPECT_EQ(reduced.findChild<HostFadeOverlay*>(), nullptr);
}

TEST(HostSetupMotion, TheCurrentDotBreathesSmoothlyUnlessMotionIsReduced) {
    testing::offscreenApplication();
    ManualExecutor executor;
    for (bool reduced : {false, true}) {
        SCOPED_TRACE(reduced ? "reduced" : "full motion");
        testing::ManualAnimationClock clock;
        HostSetupWindow window(helloState(), HostSetupPage::hello, HostActions{}, executor, reduced);
        window.show();
        auto* dots = window.findChild<QWidget*>("morlane.setup.dotProgress");
        ASSERT_NE(dots, nullptr);
        // The current dot's centre: after the step text, 12 pt, then 10 pt per dot.
        const qreal stepWidth = QFontMetricsF(HostFonts::caption(11).drawn()).horizontalAdvance(
                                    QString::fromStdString(window.shell().stepLabel()).toUpper()) + 2;
        // The final 3 goes from the dot's left edge to its middle. With a step text 60 wide and
        // the first dot filled, the sample is at 60 + 12 + 0 + 3 = 75.
        const QPoint centre = dots->mapTo(&window, QPointF(stepWidth + 12 + window.shell().filledDot() * 10 + 3,
                                                           dots->height() / 2.0).toPoint());
        struct Sample {
            int advance;
            double opacity;
        };
        // The advances add up to 0, 600, 1200, 1500 and 2400 ms: one whole breath, from 0.85 down
        // to 0.3 and back. 0.575 is midway between the two, and the 1.5 passed to breathOpacity is
        // the same moment in seconds. Reduced, the dot stays at 0.85.
        const Sample samples[] = {{0, 0.85}, {600, reduced ? 0.85 : 0.575}, {600, reduced ? 0.85 : 0.3},
                                  {300, reduced ? 0.85 : M::breathOpacity(1.5, false)}, {900, 0.85}};
        for (const auto& sample : samples) {
            clock.advance(sample.advance);
            const QColor seen = windowPicture(window).pixelColor(centre);
            EXPECT_LE(channelDistance(seen, testing::over(Palette::bone, sample.opacity, HostTheme::windowBackground)), 2)
                << "after " << sample.advance << " ms: " << seen.name().toStdString();
        }
    }
}

}  // namespace
}  // namespace morlane
