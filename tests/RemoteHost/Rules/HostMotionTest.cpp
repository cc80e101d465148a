/*
 * Checks the motion rules as plain functions: elapsed time or progress goes in, and a value to
 * draw comes out, with no state kept between calls. A timing turns seconds into eased progress
 * from 0 to 1. The transitions, rolling digits and drain dots take a progress on that same scale,
 * so each rule can be tested at chosen points without running an animation.
 */
#include <gtest/gtest.h>

#include <QEasingCurve>
#include <QPointF>

#include <cmath>

#include "RemoteHost/Views/Rules/HostMotion.hpp"

// The windows' motion on a manual clock: curves refereed by Qt's own Bézier easing, the timings
// with and without Reduce Motion, the transitions, the breathing dot, the rolling digits, the
// drain dots and the caption that shrinks before it truncates.

namespace morlane {
namespace MORLANE_FILE_NAMESPACE {

namespace M = HostMotionRules;

TEST(HostMotion, CurvesAgreeWithQtsBezierEasing) {
    const M::TimingCurve curves[] = {M::settle, M::railSettle, M::easeInOut, M::easeOut, M::linear};
    for (const auto& c : curves) {
        QEasingCurve referee(QEasingCurve::BezierSpline);
        // Qt's spline starts at (0, 0) by itself; the last point closes it at (1, 1), which leaves
        // the two control points as the only input.
        referee.addCubicBezierSegment(QPointF(c.x1, c.y1), QPointF(c.x2, c.y2), QPointF(1, 1));
        for (int i = 0; i <= 50; ++i) {
            const double t = i / 50.0;
            // Two separate implementations of the curve need to agree only to 0.002, not to the
            // last bit.
            EXPECT_NEAR(c.at(t), referee.valueForProgress(t), 2e-3) << c.x1 << "," << c.y1 << " at " << t;
        }
        EXPECT_EQ(c.at(-1), 0);
        EXPECT_EQ(c.at(2), 1);
        // NaN fails every ordered comparison, so a plain clamp would let it through; 0 is the
        // required result.
        EXPECT_EQ(c.at(std::nan("")), 0);
    }
    EXPECT_NEAR(M::easeInOut.at(0.5), 0.5, 1e-9);
}

TEST(HostMotion, TimingsFollowReduceMotion) {
    struct Case {
        const char* what;
        M::Animation animation;
        int milliseconds;
        double halfway;  // the curve's value at half the duration
    };
    const double settleHalf = M::settle.at(0.5), railHalf = M::railSettle.at(0.5);
    // Reduce Motion acts in two ways here. The popover change stays but takes 200 ms and is half
    // done at half time; the reveal, setup page and setup rail become instant, with 0 ms and
    // progress 1. The headline, digits and drain dots take no such flag.
    const Case cases[] = {
        {"popover change", M::popoverChange(false), 320, settleHalf},
        {"popover change, reduced", M::popoverChange(true), 200, 0.5},
        {"headline", M::headlineChange(), 320, settleHalf},
        {"digits", M::digitRoll(), 320, settleHalf},
        {"drain dots", M::drainDots(), 320, settleHalf},
        {"reveal", M::codeReveal(false), 420, M::easeOut.at(0.5)},
        {"reveal, reduced", M::codeReveal(true), 0, 1},
        {"setup page", M::setupPage(false), 320, settleHalf},
        {"setup page, reduced", M::setupPage(true), 0, 1},
        {"setup rail", M::setupRail(false), 600, railHalf},
        {"setup rail, reduced", M::setupRail(true), 0, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.animation.milliseconds(), c.milliseconds) << c.what;
        // An instant animation has 0 seconds, so this asks for progress(0) and must get 1, without
        // dividing zero by zero.
        EXPECT_NEAR(c.animation.progress(c.animation.seconds / 2), c.halfway, 1e-9) << c.what;
        // One millisecond past the end must give exactly 1, or a finished animation would rest
        // slightly off its target.
        EXPECT_EQ(c.animation.progress(c.animation.seconds + 0.001), 1) << c.what;
        // An instant row compares 1 with 1 here, so this checks only that animations with a
        // duration start at 0.
        EXPECT_EQ(c.animation.instant() ? 1 : c.animation.progress(0), c.animation.instant() ? 1 : 0) << c.what;
    }
    // The settle curve does most of its travel early: past 80 % by a quarter of the time.
    EXPECT_GT(M::settle.at(0.25), 0.8);
}

TEST(HostMotion, TransitionsOfThePairingPanelAndTheStopCard) {
    struct Case {
        const char* what;
        M::TransitionFrame frame;
        M::TransitionFrame expected;
    };
    // The first value follows progress. The panel's second value is 0.05 + 0.95p, so 0.525 at one
    // half; the card's third is 4 · (1 − p), so 2 at one half. When reduced, those two stay at 1
    // and 0 and only the first one moves.
    const Case cases[] = {
        {"panel starts tiny and clear", M::pairingPanel(0, false), {0, 0.05, 0}},
        {"panel halfway", M::pairingPanel(0.5, false), {0.5, 0.525, 0}},
        {"panel whole", M::pairingPanel(1, false), {1, 1, 0}},
        {"panel only fades when reduced", M::pairingPanel(0.25, true), {0.25, 1, 0}},
        {"card starts 4 pt below", M::stopCard(0, false), {0, 1, 4}},
        {"card halfway", M::stopCard(0.5, false), {0.5, 1, 2}},
        {"card in place", M::stopCard(1, false), {1, 1, 0}},
        {"card only fades when reduced", M::stopCard(0.5, true), {0.5, 1, 0}},
        {"progress past the end is clamped", M::stopCard(1.5, false), {1, 1, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.frame, c.expected) << c.what;
}

TEST(HostMotion, TheCurrentDotBreathesSmoothly) {
    struct Case {
        double seconds;
        bool reduced;
        double opacity;
    };
    // The opacity falls from 0.85 to 0.3 in 1.2 s and climbs back in another 1.2 s, passing the
    // midpoint 0.575 at 0.6 s and 1.8 s. At 3.6 s the second breath is at its low. Negative time
    // and Reduce Motion both give 0.85.
    const Case cases[] = {
        {0, false, 0.85},   {0.6, false, 0.575}, {1.2, false, 0.3},  {1.8, false, 0.575},
        {2.4, false, 0.85}, {3.6, false, 0.3},   {1.2, true, 0.85},  {-1, false, 0.85},
    };
    for (const auto& c : cases) EXPECT_NEAR(M::breathOpacity(c.seconds, c.reduced), c.opacity, 1e-9) << c.seconds;
    // Smooth: no step between frames 1/60 s apart is larger than the ease-in-out's steepest slope allows.
    for (int i = 1; i < 300; ++i) {
        const double step = std::abs(M::breathOpacity(i / 60.0, false) - M::breathOpacity((i - 1) / 60.0, false));
        // A swing of 0.55 over 72 frames, times a steepest slope of 1.8, allows at most 0.01375 a
        // frame. The 300 frames cover two full breaths, including the turns and the joint between
        // them.
        EXPECT_LT(step, 0.55 * 1.8 / (1.2 * 60)) << i;
    }
}

TEST(HostMotion, DigitsRollColumnByColumnFromTheRight) {
    using G = M::RollingGlyph;
    // A column's first number is its place counted from the right, though columns are listed left
    // to right. At progress p a leaving glyph sits at −p with opacity 1 − p, and an entering one
    // at 1 − p with opacity p: at 0.25 that is −0.25 and 0.75 against 0.75 and 0.25.
    constexpr auto S = G::Kind::still, O = G::Kind::leaving, N = G::Kind::entering;
    // 19 → 23 halfway: both columns change; old digits rise out, new ones rise in.
    EXPECT_EQ(M::rollDigits(U"19", U"23", 0.5),
              (std::vector<M::RollingColumn>{{1, {G{O, U'1', -0.5, 0.5}, G{N, U'2', 0.5, 0.5}}},
                                             {0, {G{O, U'9', -0.5, 0.5}, G{N, U'3', 0.5, 0.5}}}}));
    // 23 → 28: the tens stay still.
    EXPECT_EQ(M::rollDigits(U"23", U"28", 0.25),
              (std::vector<M::RollingColumn>{{1, {G{S, U'2', 0, 1}}}, {0, {G{O, U'3', -0.25, 0.75}, G{N, U'8', 0.75, 0.25}}}}));
    // 9 → 10: a new column comes in; 100 → 99: one goes out.
    EXPECT_EQ(M::rollDigits(U"9", U"10", 0.5),
              (std::vector<M::RollingColumn>{{1, {G{N, U'1', 0.5, 0.5}}}, {0, {G{O, U'9', -0.5, 0.5}, G{N, U'0', 0.5, 0.5}}}}));
    // At the end the leaving digits are gone and the hundreds column is dropped, not left empty.
    // The new digits have arrived but still count as entering.
    EXPECT_EQ(M::rollDigits(U"100", U"99", 1),
              (std::vector<M::RollingColumn>{{1, {G{N, U'9', 0, 1}}}, {0, {G{N, U'9', 0, 1}}}}));
    // At the start only the old text shows; at the end only the new one.
    EXPECT_EQ(M::rollDigits(U"—", U"<1", 0), (std::vector<M::RollingColumn>{{0, {G{O, U'—', 0, 1}}}}));
    // Equal text is still at any progress, so an unchanged number does not flicker when it is set
    // again.
    EXPECT_EQ(M::rollDigits(U"12", U"12", 0.3), (std::vector<M::RollingColumn>{{1, {G{S, U'1', 0, 1}}}, {0, {G{S, U'2', 0, 1}}}}));
}

TEST(HostMotion, DrainDotsFadeOnlyTheDotThatChanges) {
    struct Case {
        int index, before, after;
        double p, bone;
    };
    // A dot is lit while its index is below the count. From 7 to 6 only index 6 changes, giving
    // 0.75 at a quarter; from 6 to 7 it gives 0.25 there. From 12 to 0 all dots fade together, so
    // index 3 is at 0.5 halfway.
    const Case cases[] = {
        {0, 7, 6, 0.5, 1},  {5, 7, 6, 0.5, 1},   {6, 7, 6, 0.25, 0.75}, {6, 7, 6, 1, 0}, {7, 7, 6, 0.5, 0},
        {6, 6, 7, 0.25, 0.25}, {3, 12, 0, 0.5, 0.5}, {11, 12, 12, 0.5, 1}, {0, 0, 0, 0.5, 0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(M::drainDotBone(c.index, c.before, c.after, c.p), c.bone) << c.index << " " << c.before << "→" << c.after;
}

TEST(HostMotion, ACaptionShrinksToFourFifthsBeforeItTruncates) {
    struct Case {
        double natural, available;
        M::CaptionFit fit;
    };
    // The scale is available / natural, kept between 0.8 and 1. At 250 in 200 it is exactly 0.8
    // and still fits; at 300 the text would need 240 even when shrunk, so it is also truncated. No
    // room at all gives 0.8 and truncation.
    const Case cases[] = {
        {100, 200, {1, false}}, {200, 200, {1, false}}, {250, 200, {0.8, false}},
        {220, 200, {200.0 / 220, false}}, {300, 200, {0.8, true}}, {100, 0, {0.8, true}},
    };
    for (const auto& c : cases) EXPECT_EQ(M::fitCaption(c.natural, c.available), c.fit) << c.natural << " in " << c.available;
}

}  // namespace
}  // namespace morlane
